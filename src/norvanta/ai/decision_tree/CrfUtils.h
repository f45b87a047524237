#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace norvanta {

class DoubleTensor;

/// The column sets and one-hot sums that the random forests and their saved forms share.
class CrfUtils
{
public:
  /// Most columns in one saved column set, and most sets in one saved leaf condition.
  static constexpr uint64_t maxSavedColumns = 100000;
  static constexpr uint64_t maxSavedSets = 100000;

  /// Writes a column set: a uint64 count, then the columns as int32, ascending.
  static void saveColumns(std::ostream& out, const std::set<int>& cols);

  /// Reads a column set written by saveColumns; a repeated column collapses into one.
  /// @throws std::runtime_error when the count exceeds maxSavedColumns, or on a short read.
  static std::set<int> loadColumns(std::istream& in);

  /// Writes a leaf condition: a uint64 count of sets, then each set as saveColumns.
  static void saveCondition(std::ostream& out, const std::vector<std::set<int>>& condition);

  /// Reads a condition written by saveCondition.
  /// @throws std::runtime_error when a count exceeds its maximum, or on a short read.
  static std::vector<std::set<int>> loadCondition(std::istream& in);

  /// The sum of samples(sample, c) over the columns c of cols, ascending, kept as an
  /// int32 that is truncated toward zero after every addition (so 0.6 + 0.6 gives 0).
  /// The caller has checked that samples has order 2 and that sample and every column
  /// lie inside it.
  /// @throws std::invalid_argument when a value or a running sum is not a finite number
  ///         within the int32 range.
  static int32_t truncatedColumnSum(const DoubleTensor& samples, int sample,
                                    const std::set<int>& cols);

  /// value truncated toward zero to an int32.
  /// @throws std::invalid_argument "<what> is <value>, which is not a finite number
  ///         within the int32 range." otherwise.
  static int32_t truncateToInt32(double value, const std::string& what);

  /// The first column, set by set, that lies outside [0, numCols); none when all lie
  /// inside.
  static std::optional<int> firstColumnOutside(const std::vector<std::set<int>>& sets,
                                               int numCols);
};

} // namespace norvanta
