#pragma once

#include <cstdint>
#include <iosfwd>
#include <set>
#include <vector>

namespace norvanta {

class DoubleTensor;

/// One leaf of a plain completely random forest: the column sets that a sample must meet
/// to reach it and the numbers of training samples of label 0 and 1 that reached it.
class CrfLeafPlain
{
public:
  /// One set per level, root first: a sample reaches the leaf when it has a 1 among the
  /// columns of every set.
  std::vector<std::set<int>> condition;
  /// The counts of label 0 and of label 1.
  std::vector<int32_t> counters = {0, 0};

  /// Whether sample `sample` of input ([samples, columns]) reaches this leaf: false at an
  /// empty set or at a set whose columns sum to 0 (as CrfUtils::truncatedColumnSum), true
  /// when every set sums to 1. A leaf without sets is reached by every sample. The
  /// caller has checked the input's order and that the condition's columns lie in it.
  /// @throws std::invalid_argument "The given input tensor is invalid. The columns don't
  ///         form a one-hot representation of the predictors." for a sum that is negative
  ///         or above 1, or as CrfUtils::truncatedColumnSum.
  bool isLeafCorrect(const DoubleTensor& input, int sample) const;

  /// Writes the condition (CrfUtils::saveCondition) and the two counters as int32.
  void save(std::ostream& out) const;

  /// Reads the form written by save into this leaf; on a throw the leaf is unchanged.
  /// @throws std::runtime_error when a count exceeds its maximum, or on a short read.
  void load(std::istream& in);
};

} // namespace norvanta
