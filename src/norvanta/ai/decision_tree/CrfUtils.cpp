/*
 * Saves and loads column sets and leaf conditions as a count followed by the elements, and sums
 * sample columns under int32 truncation. A condition is written through the column-set functions,
 * so a change to the layout of a set also changes that of a condition, and writer and reader must
 * change together.
 */
#include "norvanta/ai/decision_tree/CrfUtils.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/math/DoubleTensor.h"

#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace norvanta {

void CrfUtils::saveColumns(std::ostream& out, const std::set<int>& cols)
{
  BinIoUtils::writeSizeT(out, cols.size());
  for (int c : cols)
    BinIoUtils::writeInt32(out, c);
}

std::set<int> CrfUtils::loadColumns(std::istream& in)
{
  const uint64_t count = BinIoUtils::readSizeTChecked(in, maxSavedColumns);
  std::set<int> cols;
  for (uint64_t i = 0; i < count; ++i)
    cols.insert(BinIoUtils::readInt32(in));
  return cols;
}

void CrfUtils::saveCondition(std::ostream& out, const std::vector<std::set<int>>& condition)
{
  BinIoUtils::writeSizeT(out, condition.size());
  for (const auto& set : condition)
    saveColumns(out, set);
}

std::vector<std::set<int>> CrfUtils::loadCondition(std::istream& in)
{
  const uint64_t count = BinIoUtils::readSizeTChecked(in, maxSavedSets);
  std::vector<std::set<int>> condition;
  // Grows with what the stream delivers, so a forged count on a short stream
  // allocates nothing up front.
  for (uint64_t i = 0; i < count; ++i)
    condition.push_back(loadColumns(in));
  return condition;
}

// Both bounds are exclusive and one beyond the int32 limits, because the fraction is cut off
// afterwards: 2147483647.9 passes and gives 2147483647, while 2147483648.0 is rejected. The test
// is a negated "inside", so a NaN, for which both comparisons are false, throws too.
int32_t CrfUtils::truncateToInt32(double value, const std::string& what)
{
  // Converting a NaN or an out-of-range double to an integer is undefined behaviour.
  if (!(value > static_cast<double>(std::numeric_limits<int32_t>::min()) - 1.0 &&
        value < static_cast<double>(std::numeric_limits<int32_t>::max()) + 1.0)) {
    std::ostringstream msg;
    msg << what << " is " << value << ", which is not a finite number within the int32 range.";
    throw std::invalid_argument(msg.str());
  }
  return static_cast<int32_t>(value);
}

int32_t CrfUtils::truncatedColumnSum(const DoubleTensor& samples, int sample,
                                     const std::set<int>& cols)
{
  int32_t sum = 0;
  for (int c : cols) {
    const double value = samples.at(sample, c);
    // The addition runs in double and is checked before it becomes an int32 again, so it cannot
    // overflow. Values 1.7 and 1.7 give 1, then 2.7 cut to 2.
    sum = truncateToInt32(sum + value, "The sum of the values of sample #" +
                                           std::to_string(sample) + " up to column #" +
                                           std::to_string(c));
  }
  return sum;
}

std::optional<int> CrfUtils::firstColumnOutside(const std::vector<std::set<int>>& sets,
                                                int numCols)
{
  for (const auto& set : sets)
    for (int c : set)
      if (c < 0 || c >= numCols)
        return c;
  return std::nullopt;
}

} // namespace norvanta
