/*
 * Folds tiles of a tile tensor into vacant slots and unfolds them again. Compression picks a
 * dimension that spans several tiles, finds or splits off a vacant dimension, and rotates and adds
 * the tiles into its slots. The mapping records the packed dimensions that make up an original
 * dimension, high-order part first, and decompression reads it to plan merges before flattening
 * the split tile dimensions. Folding needs zeros in the vacant slots, while merging leaves
 * leftovers that are flagged as unknown and cleared later.
 */
#include "norvanta/math/tiletensor/TTRemapOps.h"

#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/PrintUtils.h"
#include "norvanta/math/tiletensor/TensorDimensionMapping.h"
#include "norvanta/math/TensorIterator.h"
#include "norvanta/math/impl/FlatIndex.h"

#include <functional>
#include <numeric>
#include <stdexcept>

namespace norvanta {

using flatindex::flatIndex;

namespace {

int product(const std::vector<int>& v)
{
  return std::accumulate(v.begin(), v.end(), 1, std::multiplies<int>());
}

// The number of doublings that reach x: 0 for 1, 1 for 2, 3 for 5 or 8.
int ceilLog2(int x)
{
  int n = 0;
  while ((1 << n) < x)
    ++n;
  return n;
}

} // namespace

// Moves the tile index of the source into slots of the destination. A source of size 32 in tiles
// of 8 has 4 tiles; a destination of tile size 4 takes them all, so the sizes become 8 and 4 in a
// single tile. With destination tile size 2, two tiles remain.
void TTRemapOps::splitDimensionExcessLogical(CTileTensor& ctt, int srcDimIndex, int dstDimIndex)
{
  const TTShape& shape = ctt.getShape();
  shape.allowDimPacking(srcDimIndex, {BASIC_TILING_METHOD}, {}, "splitDimensionExcessLogical");
  shape.allowDimPacking(dstDimIndex, {BASIC_TILING_METHOD}, {}, "splitDimensionExcessLogical");
  const TTDim& srcDim = shape.getDim(srcDimIndex);
  const TTDim& dstDim = shape.getDim(dstDimIndex);
  if (srcDim.getTileSize() >= srcDim.getOriginalSize())
    return;
  always_assert_msg(srcDim.getOriginalSize() % srcDim.getTileSize() == 0,
                    "src dim must not have unused slots that are unknown");
  // Tiles are added together below, which needs data at index 0 of the destination and zeros in
  // its other slots.
  always_assert_msg(dstDim.getOriginalSize() == 1, "Dst dim must have original size 1");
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
  walk[srcDimIndex] = 1;
  TensorIterator it(walk, true);
  do {
    std::vector<int> srcCords = it.getIndices();
    std::vector<int> dstCords = it.getIndices();
    for (int i = 0; i < eSrc; ++i) {
      srcCords[srcDimIndex] = i;
      dstCords[dstDimIndex] = i / tDst;
      const CTile& source = ctt.getTileByFlatIndex(flatIndex(oldExt, srcCords));
      CTile& target = result.getTileByFlatIndex(flatIndex(newExt, dstCords));
      const int m = i % tDst;
      // Since i ascends, the first source to reach a target has m equal to 0 and needs no
      // rotation.
      if (target.isEmpty()) {
        target = source;
      } else {
        CTile shifted(source);
        shifted.rotate(-m * r);
        target.add(shifted);
      }
    }
  } while (it.next());
  result.internalSetPacked();
  ctt = std::move(result);
}

// Makes the source index the high-order part of the destination: new index = source index *
// destination size + destination index. The source stays as a dimension of size 1, so dimension
// numbers do not change.
void TTRemapOps::mergeLogicalDimensions(CTileTensor& ctt, int srcDimIndex, int dstDimIndex)
{
  const TTShape& shape = ctt.getShape();
  shape.allowDimPacking(srcDimIndex, {BASIC_TILING_METHOD}, {}, "mergeLogicalDimensions");
  shape.allowDimPacking(dstDimIndex, {BASIC_TILING_METHOD}, {}, "mergeLogicalDimensions");
  const TTDim& srcDim = shape.getDim(srcDimIndex);
  const TTDim& dstDim = shape.getDim(dstDimIndex);
  // With full destination tiles the next source index starts on a tile border, so whole tiles can
  // be copied.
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
    // For source size 3, destination size 8 and tile sizes of 4, eDst is 2 and m runs to 5. Tile 5
    // comes from destination tile 1 and source index 2, which a rotation by 2 * r brings to index
    // 0.
    const int m = it.getIndex(dstDimIndex);
    std::vector<int> cords = it.getIndices();
    cords[dstDimIndex] = m % eDst;
    cords[srcDimIndex] = (m / eDst) / tSrc;
    CTile& target = result.getTileByFlatIndex(it.getPos());
    target = ctt.getTileByFlatIndex(flatIndex(oldExt, cords));
    target.rotate(((m / eDst) % tSrc) * r);
  } while (it.next());
  result.internalSetPacked();
  ctt = std::move(result);
}

// Describes one dimension as several without moving data. Size 32 in tiles of 16 can become sizes
// {4, 8} with tile sizes {2, 8}: index a * 8 + b is then in tile a / 2 at slot (a % 2) * 8 + b,
// the place it already had. This holds because just the first part may span several tiles.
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
  for (size_t k = 1; k < newTileShape.size(); ++k)
    if (newTileShape[k] != newLogicalShape[k])
      throw std::invalid_argument(
          "New tile shape must equal new logical shape for all but first dimension");
  TTShape newShape = shape;
  // The new dimensions go in behind the old one before it is removed, because TTShape::removeDim
  // refuses a shape of fewer than three dimensions. Two or more insertions bring even a single
  // dimension up to three.
  for (size_t k = 0; k < newTileShape.size(); ++k)
    newShape.insertDimAt(TTDim(newLogicalShape[k], newTileShape[k]), dim + 1 + static_cast<int>(k));
  newShape.removeDim(dim);
  ctt.internalChangeMetadata(newShape);
}

// Returns a dimension of size 1 that can take tiles of dim, or -1 if there is no room. A vacant
// dimension that holds all of them is preferred, then the free part of a used one that does, then
// the largest vacant dimension, then the largest free part. Using a free part splits it off, which
// changes the tensor's shape and the mapping and moves later dimensions up by one.
int TTRemapOps::findVacantDim(CTileTensor& ctt, int dim, TensorDimensionMapping& mapping)
{
  TTShape shape = ctt.getShape();
  const int n = shape.getNumDims();
  // Copies count as occupied: size 1 duplicated 8 times reads as 8, so its slots are not offered
  // as room.
  const std::vector<int> sizes = shape.getOriginalSizes(true);
  std::vector<int> oLog(n), tLog(n);
  for (int i = 0; i < n; ++i) {
    oLog[i] = ceilLog2(sizes[i]);
    tLog[i] = ceilLog2(shape.getDim(i).getTileSize());
  }
  const int need = ceilLog2(shape.getDim(dim).getExternalSize());

  // Separates the free part of dimension r from the used part, rounded up to a power of two. For
  // size 3 in tile size 16 the logs are 2 and 4, giving a vacant front of tile size 4 at index r
  // and a back of tile size 4 with the data.
  auto split = [&](int r) {
    shape.splitDimTile(r, 1 << (tLog[r] - oLog[r]), 1 << oLog[r]);
    TensorDimensionMapping m = mapping;
    m.addUnmappedDim(r);
    ctt.internalChangeMetadata(shape);
    mapping = m;
    return r;
  };

  int best = -1;
  for (int i = 0; i < n; ++i)
    if (oLog[i] == 0 && tLog[i] >= need && (best == -1 || tLog[i] < tLog[best]))
      best = i;
  if (best != -1)
    return best;
  for (int i = 0; i < n; ++i)
    if (oLog[i] > 0 && tLog[i] - oLog[i] >= need && (best == -1 || tLog[i] < tLog[best]))
      best = i;
  if (best != -1)
    return split(best);
  // No room takes all the tiles, so from here the largest wins, and the loop in
  // compressWithValidShapeInPlace comes back for the rest.
  for (int i = 0; i < n; ++i)
    if (oLog[i] == 0 && tLog[i] > 0 && (best == -1 || tLog[i] > tLog[best]))
      best = i;
  if (best != -1)
    return best;
  for (int i = 0; i < n; ++i)
    if (tLog[i] - oLog[i] > 0 && (best == -1 || tLog[i] - oLog[i] > tLog[best] - oLog[best]))
      best = i;
  if (best != -1)
    return split(best);
  return -1;
}

void TTRemapOps::compressWithValidShapeInPlace(CTileTensor& ctt, TensorDimensionMapping& mapping)
{
  ctt.validatePacked();
  {
    const TTShape& shape = ctt.getShape();
    int need = 0, dup = 0, spare = 0;
    for (int i = 0; i < shape.getNumDims(); ++i) {
      const TTDim& d = shape.getDim(i);
      need += ceilLog2(d.getExternalSize());
      if (d.getNumDuplicated() == d.getTileSize())
        dup += ceilLog2(d.getTileSize());
      else if (d.getOriginalSize() < d.getTileSize())
        spare += ceilLog2(d.getTileSize()) - ceilLog2(d.getOriginalSize());
    }
    if (spare < need && dup > 0) {
      // Just the shape changes here, so the old copies are still in the slots; they are flagged as
      // unknown for clearUnknowns below.
      TTShape copy = shape;
      copy.removeDuplications();
      copy.setAllUnusedSlotsUnknown();
      ctt.internalChangeMetadata(copy);
    }
  }
  // Must come before the loop, as splitDimensionExcessLogical refuses a destination with unknown
  // slots.
  ctt.clearUnknowns();
  while (ctt.getShape().getNumDims() > 0) {
    const TTShape& shape = ctt.getShape();
    int chosen = -1;
    // Dimensions with a partly filled last tile are passed over, since splitDimensionExcessLogical
    // would reject them.
    for (int i = 0; i < shape.getNumDims(); ++i) {
      const TTDim& d = shape.getDim(i);
      if (d.getExternalSize() != 1 && d.getOriginalSize() % d.getTileSize() == 0 &&
          (chosen == -1 || d.getExternalSize() > shape.getDim(chosen).getExternalSize()))
        chosen = i;
    }
    if (chosen == -1)
      break;
    const int dimsBefore = shape.getNumDims();
    const int e = findVacantDim(ctt, chosen, mapping);
    if (e == -1)
      break;
    // A dimension split in front of the chosen one moves it one place up.
    if (ctt.getShape().getNumDims() > dimsBefore && e < chosen)
      ++chosen;
    splitDimensionExcessLogical(ctt, chosen, e);
    TensorDimensionMapping m = mapping;
    if (m.packedToOrigDim(e).has_value())
      m.unmapPackedDim(e);
    // e now holds the tile index, the high-order part, so it goes in front of chosen;
    // decompression merges in this order.
    m.insertDimBefore(chosen, e);
    mapping = m;
  }
}

CTileTensor TTRemapOps::getCompressWithValidShape(const CTileTensor& ctt,
                                                  TensorDimensionMapping& mapping)
{
  CTileTensor res = ctt;
  compressWithValidShapeInPlace(res, mapping);
  return res;
}

void TTRemapOps::decompressWithValidShapeInPlace(CTileTensor& ctt,
                                                 const TensorDimensionMapping& curMapping,
                                                 const TTShape& targetShape,
                                                 const TensorDimensionMapping& targetMapping)
{
  ctt.validatePacked();
  const TTShape curShape = ctt.getShape();
  // Pair every current dimension with the target dimension whose tile it refines.
  std::vector<int> curToTarget(curShape.getNumDims(), -1);
  int iCur = 0;
  int iTarget = 0;
  int curProduct = 1;
  int completed = 1;
  // Compares running products of tile sizes. Current {2, 8, 16} against target {16, 16} compares
  // 2, 16, 256 with 16, 16, 256, so curToTarget becomes {0, 0, 1}.
  for (; iCur < curShape.getNumDims() && iTarget < targetShape.getNumDims(); ++iCur) {
    curToTarget[iCur] = iTarget;
    curProduct *= curShape.getDim(iCur).getTileSize();
    const int t = completed * targetShape.getDim(iTarget).getTileSize();
    if (t < curProduct)
      throw std::runtime_error("TTRO1193: A current dimension is split between 2 target dimensions.");
    if (t == curProduct) {
      completed = t;
      ++iTarget;
    }
  }
  always_assert(iCur == curShape.getNumDims());
  always_assert(iTarget == targetShape.getNumDims());

  // Plan every merge first, so that a target that cannot be reached is refused before
  // the tensor changes.
  std::vector<std::pair<int, int>> merges;
  for (int i = 0; i < curMapping.getOrigOrder(); ++i) {
    std::vector<int> curDims = curMapping.origToPackedDims(i);
    const std::vector<int>& targetDims = targetMapping.origToPackedDims(i);
    if (curDims.empty())
      continue;
    int iCurDim = static_cast<int>(curDims.size()) - 1;
    int iTargetDim = static_cast<int>(targetDims.size()) - 1;
    always_assert(curToTarget[curDims.at(iCurDim)] == targetDims.at(iTargetDim));
    // Walks from the low-order end. When the next current part lies in the next target part, both
    // step on; otherwise it is merged into the part behind it. With curToTarget {0, 0, 1}, current
    // parts {0, 2} and target part {1}, dimension 0 is merged into dimension 2.
    while (true) {
      if (iCurDim == 0 && iTargetDim == 0)
        break;
      if (iCurDim == 0)
        throw std::runtime_error("TTRO1226: DecompressWithValidShape got a target it cannot reach");
      if (iTargetDim == 0 || curToTarget[curDims[iCurDim - 1]] != targetDims[iTargetDim - 1]) {
        merges.emplace_back(curDims[iCurDim - 1], curDims[iCurDim]);
        // The merged dimension takes the place of the one it absorbed, so a further merge goes
        // into it as well.
        curDims[iCurDim - 1] = curDims[iCurDim];
        --iCurDim;
      } else {
        --iCurDim;
        --iTargetDim;
      }
    }
  }
  // Merges use the dimension numbers of the current shape, so they have to run before flatten
  // renumbers them.
  for (const auto& m : merges)
    mergeLogicalDimensions(ctt, m.first, m.second);

  for (int i = 0; i < static_cast<int>(curToTarget.size()); ++i) {
    int j = i;
    // Erasing the flattened entries keeps curToTarget in step with the tensor's dimensions.
    while (j + 1 < static_cast<int>(curToTarget.size()) && curToTarget[j + 1] == curToTarget[i])
      ++j;
    if (j > i) {
      ctt.flatten(i, j + 1);
      curToTarget.erase(curToTarget.begin() + i + 1, curToTarget.begin() + j + 1);
    }
  }
  if (ctt.getShape().containsUnknownUnusedSlots())
    ctt.clearUnknowns();
  for (int n = 0; n < ctt.getShape().getNumDims() && n < targetShape.getNumDims(); ++n)
    if (targetShape.getDim(n).isFullyDuplicated())
      ctt.duplicateOverDim(n);
}

} // namespace norvanta
