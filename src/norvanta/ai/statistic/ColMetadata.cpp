/*
 * Builds the encrypted record of one column from plain data, merges it with the records of other
 * chunks and stores it. The constructor scans the plain column once for its extremes and once for
 * its sum, derives the limits and the scale from the extremes, and only then encrypts the results.
 * Afterwards add changes nothing but the sum. The static helpers work on plain numbers, and save
 * and load must keep the same field order.
 */
#include "norvanta/ai/statistic/ColMetadata.h"

#include "norvanta/ai/statistic/AnalysisDataPlain.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/PrintUtils.h"
#include "norvanta/math/tiletensor/TTEncoder.h"
#include "norvanta/math/tiletensor/TTShape.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace norvanta {

ColMetadata::ColMetadata(const HeContext& he)
    : he(&he), sum(he), lowerLimit(he), upperLimit(he), scale(he)
{}

// Delegating first builds the encrypted members on the context, so the body only has to fill them.
ColMetadata::ColMetadata(const HeContext& he, const AnalysisDataPlain& data, int colIndex)
    : ColMetadata(he)
{
  const DoubleTensor& values = data.getData();
  if (colIndex < 0 || colIndex >= values.getDimSize(1))
    throw std::invalid_argument("ColMetadata: column index " + std::to_string(colIndex) +
                                " is not a column of the data, which has " +
                                std::to_string(values.getDimSize(1)) + " columns");
  this->colIndex = colIndex;
  const int rows = values.getDimSize(0);
  // The extremes start reversed, so the first value replaces both. The maximum starts at the
  // negated max() because numeric_limits<double>::min() is the smallest positive normal number,
  // which would hide a column of negatives.
  double min = std::numeric_limits<double>::max();
  double max = -std::numeric_limits<double>::max();
  for (int r = 0; r < rows; ++r) {
    const double v = values.at(r, colIndex);
    min = std::min(min, v);
    max = std::max(max, v);
  }
  Encoder(he).encodeEncrypt(sum, computeSum(values, colIndex), -1);
  const double lower = getHistogramLimit(min, 0);
  const double upper = getHistogramLimit(max, 1);
  const TTShape shape = getScalarShape(he.slotCount());
  TTEncoder enc(he, NONE);
  enc.encodeEncrypt(lowerLimit, shape, lower, -1);
  enc.encodeEncrypt(upperLimit, shape, upper, -1);
  // The division happens on plain numbers, so users of the record multiply by an encrypted factor.
  // Values from 10 to 20 give limits 9.5 and 21, hence a scale of 1 / 11.5, about 0.087.
  enc.encodeEncrypt(scale, shape, 1.0 / (upper - lower), -1);
}

double ColMetadata::computeSum(const DoubleTensor& values, int colIndex)
{
  // The statistics centre the values on the sum divided by the row count: summed with
  // the rounding of each addition carried (Neumaier), a column near 1e9 keeps its mean
  // to the last place rather than to as many places as it has rows.
  double total = 0, carried = 0;
  for (int r = 0; r < values.getDimSize(0); ++r) {
    const double v = values.at(r, colIndex);
    const double next = total + v;
    // The lost part is recovered by subtracting from the larger operand first. With total 1e16 and
    // v 1, next rounds to 1e16, and (1e16 - 1e16) + 1 carries the 1 that the addition dropped.
    carried += std::abs(total) >= std::abs(v) ? (total - next) + v : (v - next) + total;
    total = next;
  }
  return total + carried;
}

ColMetadata& ColMetadata::operator=(const ColMetadata& other)
{
  if (this == &other)
    return *this;
  colIndex = other.colIndex;
  sum = other.sum;
  lowerLimit = other.lowerLimit;
  upperLimit = other.upperLimit;
  scale = other.scale;
  return *this;
}

const CTileTensor& ColMetadata::getHistogramLimit(int limitIndex) const
{
  verifyLimitIndex(limitIndex);
  return limitIndex == 0 ? lowerLimit : upperLimit;
}

double ColMetadata::getHistogramLimit(double x, int limitIndex)
{
  verifyLimitIndex(limitIndex);
  // Widening by a share of |x| keeps the limits outside the values for negative
  // numbers too; a fixed half unit keeps a range of zeros from being empty.
  if (x == 0)
    return limitIndex == 0 ? -0.5 : 0.5;
  // For x = -10 the margin is 0.5, giving -10.5 and -9.5; a margin without the absolute value
  // would swap the two.
  const double margin = 0.05 * std::abs(x);
  return limitIndex == 0 ? x - margin : x + margin;
}

double ColMetadata::getScaleForHistogram(double min, double max)
{
  // Mirrors the constructor's formula on plain numbers, so a change to one belongs in the other. A
  // column of zeros gives 1 / (0.5 + 0.5) = 1 rather than a division by zero.
  return 1.0 / (getHistogramLimit(max, 1) - getHistogramLimit(min, 0));
}

void ColMetadata::verifyLimitIndex(int limitIndex)
{
  if (limitIndex != 0 && limitIndex != 1)
    throw std::invalid_argument("limitIndex must be 0 or 1, while a value of " +
                                std::to_string(limitIndex) + " is given.");
}

TTShape ColMetadata::getScalarShape(int slotCount)
{
  TTShape shape({slotCount, 1});
  // One logical value, which the duplication below repeats along the whole first dimension.
  shape.setOriginalSizes({1, 1});
  shape.getDim(0).setNumDuplicated(slotCount);
  return shape;
}

void ColMetadata::verifySameColumnIndex(const ColMetadata& other) const
{
  if (other.colIndex != colIndex)
    throw std::invalid_argument(
        "ColMetadata::add() failed: The column index of the given other ColMetadata (" +
        std::to_string(other.colIndex) +
        ") is different than the column index of this ColMetadta" + std::to_string(colIndex) +
        ".");
}

void ColMetadata::add(const ColMetadata& other)
{
  // Must come before the addition, which changes the sum in place.
  verifySameColumnIndex(other);
  sum.add(other.sum);
}

std::streamoff ColMetadata::save(std::ostream& out) const
{
  // The byte count is a difference of positions, so the stream has to support tellp.
  const std::streampos start = out.tellp();
  BinIoUtils::writeInt32(out, colIndex);
  sum.save(out);
  lowerLimit.save(out);
  upperLimit.save(out);
  scale.save(out);
  return out.tellp() - start;
}

ColMetadata ColMetadata::load(const HeContext& he, std::istream& in)
{
  ColMetadata res(he);
  // The lower bound of 0 excludes the -1 that a record holds until it is filled.
  res.colIndex = BinIoUtils::readInt32Checked(in, 0, std::numeric_limits<int32_t>::max());
  res.sum.load(in);
  res.lowerLimit.load(in);
  res.upperLimit.load(in);
  res.scale.load(in);
  return res;
}

void ColMetadata::debugPrint(const std::string& title, Verbosity verbosity,
                             std::ostream& out) const
{
  // Beyond the title only the sum is printed; the limits and the scale are left out.
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "ColMetadata", title);
  out << std::endl;
  sum.debugPrint("sum", verbosity, out);
}

} // namespace norvanta
