/*
 * Checks, converts and stores the link between a plain tensor's sizes, its dimension mapping and
 * its tile shape. Validation is the hub: the full constructor and the simple-shape builder demand
 * complete metadata, while saving and loading accept missing parts and only check that those
 * present agree. The fill methods carry sizes one way or the other through the mapping, and the
 * batch methods translate the batch dimension between plain and packed numbering. With no mapping
 * defined, these conversions use dimension numbers unchanged. Updates that can fail are built in a
 * local copy first and moved in at the end.
 */
#include "norvanta/math/tiletensor/HeTensorMetadata.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/PrintUtils.h"

#include <algorithm>
#include <stdexcept>

namespace norvanta {

HeTensorMetadata::HeTensorMetadata(const PlainShape& plainShape,
                                   const TensorDimensionMapping& mapping, const TTShape& ttShape,
                                   int chainIndex, double scaleFactor)
    : plainShape(plainShape), tensorDimensionMapping(mapping), ttShape(ttShape),
      chainIndex(chainIndex), scaleFactor(scaleFactor)
{
  validate(true);
}

// Each comparison runs only when both of its sides are present, so partly filled metadata passes
// with requireComplete false. The order checks come before the loops that index one part by the
// dimensions of another.
void HeTensorMetadata::validate(bool requireComplete) const
{
  const std::string prefix = "Illegal HE tensor metadata: ";
  const bool hasPlain = plainShape.getOrder() > 0;
  const bool hasMapping = tensorDimensionMapping.getOrder() > 0;
  const bool hasShape = ttShape.getNumDims() > 0;
  // The texts are lambdas so that the strings are built only when a check fails, not on every
  // successful validation.
  const auto plainText = [&] { return plainShape.toString(VERBOSITY_REGULAR); };
  const auto mapText = [&] { return tensorDimensionMapping.toString(VERBOSITY_REGULAR); };
  const auto shapeText = [&] { return ttShape.toString(VERBOSITY_REGULAR); };
  const auto metaText = [&] { return toString(VERBOSITY_REGULAR); };
  if (requireComplete) {
    if (!hasPlain)
      throw std::runtime_error(prefix + "plain tensor metadata is missing");
    if (!hasMapping)
      throw std::runtime_error(prefix + "tensor dimension mapping is missing");
    if (!hasShape)
      throw std::runtime_error(prefix + "TT shape is missing");
    if (ttShape.getNumIncompleteDims() > 1)
      throw std::runtime_error(prefix + "TT shape " + shapeText() +
                               " contains more than one incomplete dimension");
  }
  if (hasPlain && hasMapping) {
    if (tensorDimensionMapping.getOrigOrder() != plainShape.getOrder())
      throw std::runtime_error(prefix + "plain tensor metadata: " + plainText() +
                               " has order that mismatches the original order of tensor "
                               "dimension mapping: " +
                               mapText());
    // An unmapped plain dimension has no place in the tiles, so it can carry no data beyond a
    // single element. This also covers an unmapped batch dimension, which the product check
    // further down skips.
    for (int j = 0; j < plainShape.getOrder(); ++j)
      if (!tensorDimensionMapping.isOrigDimMapped(j) && plainShape.getDimSize(j) != 1)
        throw std::runtime_error(prefix + "plain tensor metadata: " + plainText() +
                                 " mismatches tensor dimension mapping: " + mapText() +
                                 ", unmapped original dimension " + std::to_string(j) +
                                 " must be of size 1 in the original tensor");
  }
  if (hasMapping && hasShape) {
    if (tensorDimensionMapping.getOrder() != ttShape.getNumDims())
      throw std::runtime_error(prefix + "TT shape: " + shapeText() +
                               " has number of dims that mismatches the order of tensor dimension "
                               "mapping: " +
                               mapText());
    for (int n = 0; n < ttShape.getNumDims(); ++n) {
      const int size = ttShape.getDim(n).getOriginalSize();
      // A packed dimension that no plain dimension feeds must have original size 1; -1 is let
      // through here as well.
      if (!tensorDimensionMapping.packedToOrigDim(n).has_value() && size != 1 && size != -1)
        throw std::runtime_error(prefix + metaText() + ", no original dimension is mapped into "
                                 "dimension " + std::to_string(n) +
                                 " of the TT shape and it should therefore have original size of 1");
    }
    // A plain dimension may be split over several packed ones, whose original sizes must multiply
    // to its size: 12 split into 3 and 4 passes, 3 and 5 gives 15 and throws. The batch dimension
    // is exempt, so its size may differ between the plain and the tile shape.
    if (hasPlain) {
      for (int i = 0; i < plainShape.getOrder(); ++i) {
        if (plainShape.isBatchDim(i))
          continue;
        // Starting at 1 makes an unmapped dimension, with nothing to multiply, require plain size
        // 1.
        long long product = 1;
        for (int p : tensorDimensionMapping.origToPackedDims(i))
          product *= ttShape.getDim(p).getOriginalSize();
        if (product != plainShape.getDimSize(i))
          throw std::runtime_error(prefix + metaText() + ", the size of plain dimension " +
                                   std::to_string(i) +
                                   " mismatches the size of the dimension(s) it is mapped to");
      }
    }
  } else if (hasShape && hasPlain) {
    // Reached only with requireComplete false, since a missing mapping has thrown otherwise. Sizes
    // are matched regardless of their order, and each tile shape dimension can be used once: plain
    // [5, 5] against [5, 3] fails on the second 5.
    std::vector<int> sizes = ttShape.getOriginalSizes(false);
    std::vector<bool> matched(sizes.size(), false);
    bool toleratedOne = false;
    for (int s : plainShape.getShape()) {
      bool found = false;
      for (std::size_t k = 0; k < sizes.size() && !found; ++k)
        if (!matched[k] && sizes[k] == s)
          matched[k] = found = true;
      if (found)
        continue;
      // One plain dimension of size 1 may lack a partner. Plain [1, 5, 1] against [5, 1] passes:
      // the first 1 and the 5 are matched, the last 1 is tolerated; a second such leftover would
      // throw.
      if (s == 1 && !toleratedOne) {
        toleratedOne = true;
        continue;
      }
      throw std::runtime_error(prefix + metaText() +
                               ", some dimension sizes of the plain tensor do not appear in the TT "
                               "shape");
    }
  }
}

void HeTensorMetadata::populateSimpleTtShape()
{
  // The work is done on a copy because both the build and the validation may throw, and this
  // object must then stay as it was.
  HeTensorMetadata res(*this);
  res.ttShape = tensorDimensionMapping.buildSimpleTtShape(plainShape, ttShape, true);
  res.validate(true);
  *this = std::move(res);
}

void HeTensorMetadata::fillOrigSizesFromPlain()
{
  const std::vector<int>& sizes = plainShape.getShape();
  TTShape res(ttShape);
  if (tensorDimensionMapping.getOrder() > 0) {
    // The split of a plain size over several packed dimensions depends on the tile sizes, so these
    // must be set before this call.
    res.setOriginalSizes(tensorDimensionMapping.defaultSplitSizes(sizes, ttShape.getTileSizes()),
                         true);
  } else {
    if (ttShape.getNumDims() < static_cast<int>(sizes.size()))
      throw std::invalid_argument("HeTensorMetadata::fillOrigSizesFromPlain: TT shape " +
                                  ttShape.toString(VERBOSITY_REGULAR) +
                                  " has fewer dimensions than plain shape " +
                                  plainShape.toString(VERBOSITY_REGULAR));
    // Without a mapping, plain dimension n goes to tile dimension n; any further tile dimensions
    // keep the original sizes they had.
    for (std::size_t n = 0; n < sizes.size(); ++n)
      res.getDim(static_cast<int>(n)).setOriginalSize(sizes[n], false);
  }
  ttShape = std::move(res);
}

void HeTensorMetadata::fillPlainFromOrigSizes()
{
  std::vector<int> sizes;
  if (tensorDimensionMapping.getOrder() > 0) {
    for (int i = 0; i < tensorDimensionMapping.getOrigOrder(); ++i) {
      // The inverse of the split: packed sizes 3 and 4 give back 12, and an unmapped dimension
      // gets size 1, the only size validation accepts for it.
      int size = 1;
      for (int p : tensorDimensionMapping.origToPackedDims(i))
        size *= ttShape.getDim(p).getOriginalSize();
      sizes.push_back(size);
    }
  } else {
    sizes = ttShape.getOriginalSizes(false);
  }
  plainShape.setShape(sizes);
}

std::optional<int> HeTensorMetadata::getPackedBatchDim() const
{
  const std::optional<int> batchDim = plainShape.getBatchDim();
  if (!batchDim.has_value() || tensorDimensionMapping.getOrder() == 0)
    return batchDim;
  const std::vector<int>& dims = tensorDimensionMapping.origToPackedDims(*batchDim);
  // An unmapped batch dimension of size 1 has no packed counterpart, so the result is the same as
  // for no batch dimension at all.
  if (dims.empty()) {
    always_assert(plainShape.getDimSize(*batchDim) == 1);
    return std::nullopt;
  }
  // One index can't describe a batch dimension split over several packed ones, so that case trips
  // the assertion.
  always_assert(dims.size() == 1);
  return dims[0];
}

void HeTensorMetadata::setBatchDimByPackedDim(int packedDim)
{
  if (tensorDimensionMapping.getOrder() == 0) {
    plainShape.setBatchDim(packedDim);
    return;
  }
  // Translated back because the batch dimension is stored in plain numbering; a packed dimension
  // without a plain source can't be expressed that way and is refused before anything changes.
  const std::optional<int> o = tensorDimensionMapping.packedToOrigDim(packedDim);
  if (!o.has_value())
    throw std::invalid_argument("The given packedDim (" + std::to_string(packedDim) +
                                ") is not mapped to any original dimension");
  plainShape.setBatchDim(*o);
}

// The result is the number of slots along the batch dimension in a tile, not the number of
// samples: 100 samples with tile size 16 give 16.
int HeTensorMetadata::getSystemBatchSize() const
{
  const std::optional<int> batchDim = plainShape.getBatchDim();
  if (!batchDim.has_value())
    return 1;
  int d = *batchDim;
  if (tensorDimensionMapping.getOrder() > 0) {
    if (!tensorDimensionMapping.isOrigDimMapped(d)) {
      always_assert(plainShape.getDimSize(*batchDim) == 1);
      return 1;
    }
    d = tensorDimensionMapping.origToPackedDim(d);
  }
  return ttShape.getDim(d).getTileSize();
}

void HeTensorMetadata::debugPrint(const std::string& title, Verbosity verbosity,
                                  std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty()) {
    PrintUtils::printTitle(out, "HeTensorMetadata", title);
    out << std::endl;
  }
  out << "Plain tensor metadata: " << plainShape << std::endl;
  out << "Tensor dimension mapping: " << tensorDimensionMapping << std::endl;
  out << "TT shape: " << ttShape << std::endl;
  out << "Chain index: " << chainIndex << ", scale factor: " << scaleFactor << std::endl;
}

std::streamoff HeTensorMetadata::save(std::ostream& out) const
{
  validate(false);
  const auto start = out.tellp();
  // The order of these five writes is the format; load must read them in the same order.
  plainShape.save(out);
  tensorDimensionMapping.save(out);
  ttShape.save(out);
  BinIoUtils::writeInt32(out, chainIndex);
  BinIoUtils::writeDouble(out, scaleFactor);
  BinIoUtils::checkStream(out, "HeTensorMetadata::save");
  return out.tellp() - start;
}

std::streamoff HeTensorMetadata::load(std::istream& in)
{
  const auto start = in.tellg();
  HeTensorMetadata res;
  res.plainShape.load(in);
  res.tensorDimensionMapping.load(in);
  res.ttShape.load(in);
  res.chainIndex = BinIoUtils::readInt32(in);
  res.scaleFactor = BinIoUtils::readDouble(in);
  // Checked before the move, so a stream whose parts disagree leaves the current metadata in
  // place.
  res.validate(false);
  *this = std::move(res);
  return in.tellg() - start;
}

} // namespace norvanta
