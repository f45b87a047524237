/*
 * Moves content between two dimensions of a tile tensor, or re-describes one dimension as several,
 * without multiplying. The two moving operations share one path: check the packing of both
 * dimensions, derive the new shape, fill a fresh tensor from copied and rotated tiles, then assign
 * it to the caller's tensor. One of them stacks whole tiles by rotating and adding, while the
 * other spreads slots over more tiles by rotating copies. The third changes metadata alone, so its
 * new sizes must match the slots as they already lie.
 */
#include "norvanta/math/TTRemapOps.h"

#include "norvanta/hebase/utils/AlwaysAssert.h"
#include "norvanta/hebase/utils/PrintUtils.h"
#include "norvanta/math/TensorIterator.h"

#include <functional>
#include <numeric>
#include <stdexcept>

namespace norvanta {

namespace {

int product(const std::vector<int>& v)
{
  return std::accumulate(v.begin(), v.end(), 1, std::multiplies<int>());
}

// Flat tile index of external coordinates, first dimension fastest.
int flatTile(const std::vector<int>& externalSizes, const std::vector<int>& cords)
{
  // Sizes {2, 3} and coordinates {1, 2} give 1 + 2 x 2 = 5.
  int res = 0;
  int mult = 1;
  for (size_t d = 0; d < externalSizes.size(); ++d) {
    res += cords[d] * mult;
    mult *= externalSizes[d];
  }
  return res;
}

} // namespace

void TTRemapOps::splitDimensionExcessLogical(CTileTensor& ctt, int srcDimIndex, int dstDimIndex)
{
  const TTShape& shape = ctt.getShape();
  shape.allowDimPacking(srcDimIndex, {BASIC_TILING_METHOD}, {}, "splitDimensionExcessLogical");
  shape.allowDimPacking(dstDimIndex, {BASIC_TILING_METHOD}, {}, "splitDimensionExcessLogical");
  const TTDim& srcDim = shape.getDim(srcDimIndex);
  const TTDim& dstDim = shape.getDim(dstDimIndex);
  if (srcDim.getTileSize() >= srcDim.getOriginalSize())
    return;
  // Each source tile becomes one full index of dstDim, so a partly filled last tile has no place
  // in the new shape.
  always_assert_msg(srcDim.getOriginalSize() % srcDim.getTileSize() == 0,
                    "src dim must not have unused slots that are unknown");
  always_assert_msg(dstDim.getOriginalSize() == 1, "Dst dim must have original size 1");
  // Rotated tiles are added into the other slots of dstDim, so those must hold zeros or the sums
  // would be spoiled.
  always_assert_msg(!dstDim.getAreUnusedSlotsUnknown(), "Dst dim must not have unknown slots");
  ctt.validatePacked();

  const int tSrc = srcDim.getTileSize();
  const int eSrc = srcDim.getOriginalSize() / tSrc;
  const int tDst = dstDim.getTileSize();
  const int r = shape.getRotateOffsetOfDim(dstDimIndex);
  TTShape newShape = shape;
  newShape.getDim(srcDimIndex).setOriginalSize(tSrc, false);
  newShape.getDim(dstDimIndex).setOriginalSize(eSrc, false);
  CTileTensor result(ctt.getHeContext(), newShape);

  const std::vector<int> oldExt = shape.getExternalSizes();
  const std::vector<int> newExt = newShape.getExternalSizes();
  std::vector<int> walk = oldExt;
  // Reduced to one step, because the inner loop visits the tiles of srcDim itself.
  walk[srcDimIndex] = 1;
  TensorIterator it(walk, true);
  do {
    std::vector<int> srcCords = it.getIndices();
    std::vector<int> dstCords = it.getIndices();
    // With original size 12, tile size 4 and tDst = 2 there are three source tiles: 0 and 1 share
    // target tile 0 at slots 0 and 1, and 2 opens target tile 1.
    for (int i = 0; i < eSrc; ++i) {
      srcCords[srcDimIndex] = i;
      dstCords[dstDimIndex] = i / tDst;
      const CTile& source = ctt.getTileByFlatIndex(flatTile(oldExt, srcCords));
      CTile& target = result.getTileByFlatIndex(flatTile(newExt, dstCords));
      const int m = i % tDst;
      // The first tile to reach a target has m = 0, since i climbs from 0 and each target begins
      // at a multiple of tDst; a plain copy is therefore already in position.
      if (target.isEmpty()) {
        target = source;
      } else {
        CTile shifted(source);
        // A negative offset moves the content up, from slot 0 of dstDim to slot m.
        shifted.rotate(-m * r);
        target.add(shifted);
      }
    }
  } while (it.next());
  result.internalSetPacked();
  // Comes last because the loop still reads the source tiles out of ctt.
  ctt = std::move(result);
}

void TTRemapOps::mergeLogicalDimensions(CTileTensor& ctt, int srcDimIndex, int dstDimIndex)
{
  const TTShape& shape = ctt.getShape();
  shape.allowDimPacking(srcDimIndex, {BASIC_TILING_METHOD}, {}, "mergeLogicalDimensions");
  shape.allowDimPacking(dstDimIndex, {BASIC_TILING_METHOD}, {}, "mergeLogicalDimensions");
  const TTDim& srcDim = shape.getDim(srcDimIndex);
  const TTDim& dstDim = shape.getDim(dstDimIndex);
  // The dstDim runs are laid end to end, one per srcDim element, so unused slots would leave gaps
  // between them.
  always_assert_msg(dstDim.getOriginalSize() % dstDim.getTileSize() == 0,
                    "dst dim must not have unused slots");
  if (srcDim.getOriginalSize() == 1)
    return;
  ctt.validatePacked();

  TTShape newShape = shape;
  newShape.getDim(dstDimIndex)
      .setOriginalSize(srcDim.getOriginalSize() * dstDim.getOriginalSize(), false);
  // Only index 0 of srcDim is meaningful afterwards; a tile size of 1 leaves no slot to
  // flag.
  newShape.getDim(srcDimIndex).setOriginalSize(1, false).setUnusedSlotsUnknown();
  CTileTensor result(ctt.getHeContext(), newShape);

  const int r = shape.getRotateOffsetOfDim(srcDimIndex);
  const int eDst = dstDim.getExternalSize();
  const int tSrc = srcDim.getTileSize();
  const std::vector<int> oldExt = shape.getExternalSizes();
  TensorIterator it(newShape.getExternalSizes(), true);
  do {
    const int m = it.getIndex(dstDimIndex);
    std::vector<int> cords = it.getIndices();
    // Target tile m takes tile m % eDst of dstDim and element m / eDst of srcDim. With eDst = 2
    // and tSrc = 2, m = 3 reads dstDim tile 1 and srcDim element 1, found in tile 0 at slot 1.
    cords[dstDimIndex] = m % eDst;
    cords[srcDimIndex] = (m / eDst) / tSrc;
    // getPos serves as the flat tile index, so the walk has to follow the same order as flatTile.
    CTile& target = result.getTileByFlatIndex(it.getPos());
    target = ctt.getTileByFlatIndex(flatTile(oldExt, cords));
    // Brings the chosen srcDim element down to slot 0; the other elements of the tile rotate along
    // and stay as leftovers.
    target.rotate(((m / eDst) % tSrc) * r);
  } while (it.next());
  result.internalSetPacked();
  ctt = std::move(result);
}

// Works because the last dimension runs fastest inside a tile. Splitting size 12 with tile size 8
// into sizes {3, 4} and tile sizes {2, 4} sends element 9 to (2, 1), which is tile 1, slot 1 both
// before and after.
void TTRemapOps::splitDimensionTile(CTileTensor& ctt, int dim, const std::vector<int>& newLogicalShape,
                                    const std::vector<int>& newTileShape)
{
  always_assert(newTileShape.size() == newLogicalShape.size());
  always_assert(newTileShape.size() > 1);
  const TTShape& shape = ctt.getShape();
  shape.allowDimPacking(dim, {BASIC_TILING_METHOD}, {}, "");
  const TTDim& d = shape.getDim(dim);
  if (product(newLogicalShape) != d.getOriginalSize())
    shape.reportError("Cannot split this dimension to logical sizes " +
                          PrintUtils::toString(newLogicalShape, false, false),
                      dim);
  if (product(newTileShape) != d.getTileSize())
    shape.reportError("Cannot split this dimension to tile sizes " +
                          PrintUtils::toString(newTileShape, false, false),
                      dim);
  // An inner dimension with spare slots or several tiles would no longer line up with the existing
  // consecutive slots.
  for (size_t k = 1; k < newTileShape.size(); ++k)
    if (newTileShape[k] != newLogicalShape[k])
      throw std::invalid_argument(
          "New tile shape must equal new logical shape for all but first dimension");
  TTShape newShape = shape;
  // New dimensions go in behind the old one, which is then removed. For dim 1 and two entries they
  // enter at 2 and 3 and end at 1 and 2.
  for (size_t k = 0; k < newTileShape.size(); ++k)
    newShape.insertDimAt(TTDim(newLogicalShape[k], newTileShape[k]), dim + 1 + static_cast<int>(k));
  newShape.removeDim(dim);
  ctt.internalChangeMetadata(newShape);
}

} // namespace norvanta
