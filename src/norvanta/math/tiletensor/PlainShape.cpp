/*
 * Holds a shape as a list of sizes plus an optional batch index and validates it when either is
 * replaced, so that a -1 stands only at the batch index. setDimSize tests the one new size before
 * storing it, while setShape and setBatchDim build a whole new object through the validating
 * constructor and then assign it. load fills a temporary and validates that before assigning. The
 * image accessors share one mapping from order and channel layout to a dimension index.
 */
#include "norvanta/math/tiletensor/PlainShape.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/PrintUtils.h"

#include <cstdint>
#include <stdexcept>

namespace norvanta {

PlainShape::PlainShape(const std::vector<int>& shape, std::optional<int> batchDim)
    : shape(shape), batchDim(batchDim)
{
  validate();
}

// A dynamic batch size adds no factor, so {-1, 3, 4} gives 12. Each multiplication is checked,
// since a wrapped int could pass for a valid count.
int PlainShape::getNumElements() const
{
  int n = 1;
  for (int s : shape)
    if (__builtin_mul_overflow(n, s == -1 ? 1 : s, &n))
      throw std::invalid_argument("The shape " + PrintUtils::toString(shape, false, true) +
                                  " holds more than " + std::to_string(INT32_MAX) + " elements");
  return n;
}

std::vector<int> PlainShape::getShapeWithBatchSize(int batchSize) const
{
  always_assert(batchDim.has_value());
  // The bounds-checked at matters here: validate accepts a batch index at or beyond the order, and
  // such an index throws instead of reading past the sizes.
  always_assert(shape.at(*batchDim) == -1);
  std::vector<int> res = shape;
  res.at(*batchDim) = batchSize;
  return res;
}

// The batch index is compared with the order before shape is indexed, because it may lie beyond
// it. With batch index 0, {-1, 3} gives {2, 3} and {5, 3} comes back as it is.
std::vector<int> PlainShape::getShapeWithNonDegenerateBatchSize() const
{
  // Two samples, not one, so that a batch dimension never looks degenerate.
  if (batchDim.has_value() && *batchDim < getOrder() && shape[*batchDim] == -1)
    return getShapeWithBatchSize(2);
  return shape;
}

// Compares i with the batch index and nothing else, so checking the range of i is up to the
// caller. The message shows the shape as it stands, not the refused size.
void PlainShape::validateNewDimSize(int i, int size) const
{
  if (size > 0 || (size == -1 && isBatchDim(i)))
    return;
  throw std::runtime_error("Plain tensor metadata : dimension sizes must be positive, except the "
                           "batch dimension which may have a size of -1. Current values: " +
                           toString(VERBOSITY_REGULAR));
}

void PlainShape::validate() const
{
  if (batchDim.has_value() && *batchDim < 0)
    throw std::runtime_error("Plain tensor metadata: The specified batch dimension (" +
                             std::to_string(*batchDim) + ") is negative");
  for (int i = 0; i < getOrder(); ++i)
    validateNewDimSize(i, shape[i]);
}

void PlainShape::setDimSize(int i, int size)
{
  if (i < 0 || i >= getOrder())
    throw std::out_of_range("PlainShape::setDimSize: dimension " + std::to_string(i) +
                            " is outside the order " + std::to_string(getOrder()));
  validateNewDimSize(i, size);
  shape[i] = size;
}

void PlainShape::setShape(const std::vector<int>& newShape)
{
  *this = PlainShape(newShape, batchDim);
}

// The sizes are validated again under the new index: {-1, 3} with batch index 0 refuses a move to
// 1, since the -1 would then stand outside the batch dimension.
void PlainShape::setBatchDim(std::optional<int> newBatchDim)
{
  *this = PlainShape(shape, newBatchDim);
}

// A misplaced -1 stops at the assertion, while a 0 or a size below -1 passes the loop and is
// refused by the constructor with std::runtime_error.
PlainShape PlainShape::copyWithNewDimSizes(const std::vector<int>& sizes) const
{
  for (int i = 0; i < static_cast<int>(sizes.size()); ++i)
    if (sizes[i] == -1)
      always_assert(batchDim.has_value() && (*batchDim == i));
  return PlainShape(sizes, batchDim);
}

void PlainShape::padToDimNum(int n)
{
  if (n < getOrder())
    throw std::invalid_argument("Can not pad to a number of dimensions smaller than the current "
                                "order. The required number of dimensions is " +
                                std::to_string(n) + ", while the current order is " +
                                std::to_string(getOrder()));
  // A size of 1 is valid at every index, so no validation follows. {5, 3} padded to 4 becomes {5,
  // 3, 1, 1}.
  shape.resize(n, 1);
}

namespace {

enum ImageDim
{
  HEIGHT,
  WIDTH,
  CHANNELS
};

// Gives -1 for a dimension the order doesn't have, which the callers turn into an exception.
// channelsLast matters for order 4 alone: {8, 3, 32, 64} read channels first has 3 channels,
// height 32 and width 64.
int imageDim(int order, bool channelsLast, ImageDim which)
{
  switch (order) {
  case 2:
    return which == HEIGHT ? 1 : -1;
  case 3:
    return which == HEIGHT ? 1 : (which == WIDTH ? 2 : -1);
  case 4:
    if (channelsLast)
      return which == HEIGHT ? 1 : (which == WIDTH ? 2 : 3);
    return which == HEIGHT ? 2 : (which == WIDTH ? 3 : 1);
  default:
    return -1;
  }
}

} // namespace

int PlainShape::getHeightDim(bool channelsLast) const
{
  const int d = imageDim(getOrder(), channelsLast, HEIGHT);
  if (d < 0)
    throw std::runtime_error("No height dimension in plain tensor metadata " +
                             toString(VERBOSITY_REGULAR));
  return d;
}

int PlainShape::getWidthDim(bool channelsLast) const
{
  const int d = imageDim(getOrder(), channelsLast, WIDTH);
  if (d < 0)
    throw std::runtime_error("No width dimension in plain tensor metadata " +
                             toString(VERBOSITY_REGULAR));
  return d;
}

int PlainShape::getChannelsDim(bool channelsLast) const
{
  const int d = imageDim(getOrder(), channelsLast, CHANNELS);
  if (d < 0)
    throw std::runtime_error("No channels dimension in plain tensor metadata " +
                             toString(VERBOSITY_REGULAR));
  return d;
}

// A dynamic -1 equals only another -1, so {-1, 3} and {2, 3} differ.
bool PlainShape::operator==(const PlainShape& other) const
{
  return shape == other.shape && batchDim == other.batchDim;
}

void PlainShape::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty()) {
    PrintUtils::printTitle(out, "PlainShape", title);
    out << std::endl;
  }
  out << "[";
  for (int i = 0; i < getOrder(); ++i) {
    if (i > 0)
      out << ", ";
    out << shape[i];
    if (isBatchDim(i))
      out << " (batch)";
  }
  out << "]";
  if (batchDim.has_value() && shape.empty())
    out << " batchDim=" << *batchDim;
}

// load reads the sizes and then the batch index, so the order of these writes is part of the
// format. The stream is checked before its positions are used for the byte count.
std::streamoff PlainShape::save(std::ostream& out) const
{
  const auto start = out.tellp();
  BinIoUtils::writeDimIntVector(out, shape);
  BinIoUtils::writeOptionalDimInt(out, batchDim);
  BinIoUtils::checkStream(out, "PlainShape::save");
  return out.tellp() - start;
}

std::streamoff PlainShape::load(std::istream& in)
{
  const auto start = in.tellg();
  PlainShape res;
  res.shape = BinIoUtils::readDimIntVector(in, maxLoadDims);
  res.batchDim = BinIoUtils::readOptionalDimInt(in);
  // The fields were filled without the validating constructor, so the check has to be made here. A
  // refusal leaves this object alone, but the stream has already moved past the data.
  try {
    res.validate();
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("PlainShape::load: invalid saved plain shape: ") +
                             e.what());
  }
  *this = std::move(res);
  return in.tellg() - start;
}

} // namespace norvanta
