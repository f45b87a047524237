#pragma once

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace norvanta {

/// What a plain model states of the values its encrypted run holds, for the integer
/// bits that compile takes: a context of n integer bits holds values within 2^(n - 1),
/// and a value past them comes back wrong by a multiple of 2^n.
struct ModelValueBounds
{
  enum class Holds
  {
    /// For every input: a tree ensemble's margins follow from its leaves.
    EVERY_INPUT,
    /// For every input each of whose elements lies within its range in `inputLow` and
    /// `inputHigh`: the range recorded, carried through the model with its weights.
    INPUTS_IN_RANGE,
    /// For the inputs recorded only: a part of the model (`why`) states no bounds, and
    /// `largest` is the most the inputs recorded gave.
    ROWS_RECORDED,
    /// For the model's weights only: nothing was recorded (`why`).
    WEIGHTS_ONLY,
  };
  Holds holds = Holds::WEIGHTS_ONLY;
  /// The largest magnitude of a value the encrypted run holds: its weights, and, beyond
  /// WEIGHTS_ONLY, every layer's values and partial sums. Infinite where one is not finite.
  double largest = 0;
  /// The lowest and the highest output that the bounds give (EVERY_INPUT,
  /// INPUTS_IN_RANGE); NaN otherwise.
  double outputLow = NAN;
  double outputHigh = NAN;
  /// Where the bounds come from, in words ("the base score plus the smallest and the
  /// largest leaf of each tree").
  std::string source;
  /// The lowest and the highest output of the inputs recorded, where some were.
  std::optional<std::pair<double, double>> recordedOutputs;
  /// Why the values are not bounded for every input in a range, in words (ROWS_RECORDED,
  /// WEIGHTS_ONLY).
  std::string why;
  /// Per input, the lowest and the highest value of each element of a sample that the
  /// bounds hold for (INPUTS_IN_RANGE) or that the inputs recorded held (ROWS_RECORDED),
  /// in the element order of HeldInputRange; empty otherwise.
  std::vector<std::vector<double>> inputLow;
  std::vector<std::vector<double>> inputHigh;
};

} // namespace norvanta
