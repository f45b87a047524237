#pragma once

#include <cstdint>
#include <vector>

namespace norvanta {

/// The record of comparisons of decrypted results with their expected values: the
/// largest errors seen, the errors of each comparison folded in, and the ranks of
/// checked argmax results among the expected logits.
class AccuracyMetrics
{
public:
  AccuracyMetrics() = default;
  /// A record of one comparison, with all lists empty.
  AccuracyMetrics(double maxAbsError, double maxRelError, double normalizedMse)
      : maxAbsError(maxAbsError), maxRelError(maxRelError), totalNormalizedMse(normalizedMse)
  {}

  /// Folds another record into this one: the maxima grow (a NaN never replaces a
  /// value), the other's three numbers are appended to the lists, its normalised
  /// error is added to the total, and its argmax ranks are appended.
  void aggregate(const AccuracyMetrics& other);

  double maxAbsError = 0;
  std::vector<double> absErrors;
  double maxRelError = 0;
  std::vector<double> relErrors;
  double totalNormalizedMse = 0;
  std::vector<double> normalizedMses;
  std::vector<int32_t> argmaxRanks;
};

} // namespace norvanta
