// Rotations of ciphertext tile tensors along a dimension.

#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/base/MathUtils.h"
#include "norvanta/math/tiletensor/PTileTensor.h"
#include "norvanta/math/tiletensor/TTEncoder.h"
#include "norvanta/math/impl/FlatIndex.h"

#include <stdexcept>

namespace norvanta {

namespace {

// Shared by rotateAlongDim and pseudoRotateAlongDim.
const std::vector<TTDimTilingMethod> rotateTilingMethods = {BASIC_TILING_METHOD,
                                                            INTERLEAVED_TILING_METHOD};

using flatindex::coordsOf;
using flatindex::flatIndex;

} // namespace

// Rotates cyclically so that the element at index rot moves to index 0; a negative rot goes the
// other way. The shape does not change, and the cheapest method that fits the packing is chosen.
void CTileTensor::rotateAlongDim(int dim, int rot)
{
  validatePacked();
  shape.allowDimPacking(dim, rotateTilingMethods, {}, "rotateAlongDim");
  const TTDim& d = shape.getDim(dim);
  // Covers 0 and whole turns. For size 12, a rotation by 24 returns here.
  if (rot % d.getOriginalSize() == 0)
    return;
  // Unused slots would be carried in among the elements and break the cycle.
  if (d.getNumUnusedSlots() != 0)
    shape.reportError("Can not rotate along a dimension with unused slots", dim);
  const int t = d.getTileSize();
  if (t == 1)
    rotateExternalTensor(dim, rot);
  else if (d.isInterleaved())
    rotateAlongInterleavedDim(dim, rot);
  else if (rot % t == 0)
    rotateExternalTensor(dim, rot / t);
  else if (shape.isRotatable(dim))
    rotateAlongFirstDim(dim, rot);
  else
    rotateAlongNonFirstDim(dim, rot);
}

CTileTensor CTileTensor::getRotateAlongDim(int dim, int rot) const
{
  CTileTensor res(*this);
  res.rotateAlongDim(dim, rot);
  return res;
}

// Example with t = 4, 3 tiles and rot = 5: r = 1, and tile k becomes 4k+1, 4k+2, 4k+3, 4k. New
// tile 0 must be 5, 6, 7, 8, so its first three come from tile 1 and its last from tile 2.
void CTileTensor::rotateAlongFirstDim(int dim, int rot)
{
  const int t = shape.getDim(dim).getTileSize();
  const int r = MathUtils::mod(rot, t);
  // Inside a tile the dimension cycles; the last r positions now hold elements of the
  // preceding tile position, which come from the next tile along the dimension.
  rotateTilesAlongDim(dim, r);
  // With a single tile the wrapped positions already belong where they are, which saves the mask
  // multiplication.
  if (shape.getDim(dim).getExternalSize() == 1)
    return;
  CTileTensor wrapped = extractCyclingSlots(dim, r);
  // The two parts move by different numbers of tiles, here ceil(5/4) = 2 and (5-1)/4 = 1. They
  // occupy different positions, so the addition puts them together without overlap.
  wrapped.rotateExternalTensor(dim, MathUtils::integerDivisionCeil(rot, t));
  rotateExternalTensor(dim, (rot - r) / t);
  add(wrapped);
}

void CTileTensor::rotateAlongNonFirstDim(int dim, int rot)
{
  const int t = shape.getDim(dim).getTileSize();
  const int r = MathUtils::mod(rot, t);
  // The first r positions of every block are taken out first, so that rotating the
  // tiles carries nothing into a neighbouring block.
  CTileTensor wrapped = extractCyclingSlots(dim, r);
  rotateTilesAlongDim(dim, r);
  rotateExternalTensor(dim, (rot - r) / t);
  // The part taken out moves the opposite way, from the front of the block to its end: with t = 4
  // and r = 1, a rotation by -3 takes position 0 to position 3.
  wrapped.rotateTilesAlongDim(dim, r - t);
  wrapped.rotateExternalTensor(dim, MathUtils::integerDivisionCeil(rot, t));
  add(wrapped);
}

// Adds the check that the pseudo-rotation leaves out, then shares its tile work.
void CTileTensor::rotateAlongInterleavedDim(int dim, int rot)
{
  if (shape.getDim(dim).getExternalSize() != 1 && !shape.isRotatable(dim))
    shape.reportError("Rotations along an interleaved dimension are only supported if the rotated "
                      "dimension has an external size of 1 or if it is the first non trivial "
                      "dimension",
                      dim);
  pseudoRotateAlongInterleavedDim(dim, rot);
}

// Also accepts dimensions with unused or unknown slots, where the elements do not cycle cleanly.
// If there are unused slots, they are marked unknown afterwards.
void CTileTensor::pseudoRotateAlongDim(int dim, int rot)
{
  validatePacked();
  shape.allowDimPacking(dim, rotateTilingMethods, {UNKNOWN_VALUES_DIM_FLAG},
                        "pseudoRotateAlongDim");
  const TTDim& d = shape.getDim(dim);
  if (rot % d.getOriginalSize() == 0)
    return;
  if (d.getTileSize() == 1) {
    rotateExternalTensor(dim, rot);
    return;
  }
  if (!d.isInterleaved() && d.getExternalSize() != 1)
    shape.reportError("pseudo-rotation failed: When the rotated dimension is not interleaved, it "
                      "must have an external size of 1",
                      dim);
  pseudoRotateAlongInterleavedDim(dim, rot);
}

CTileTensor CTileTensor::getPseudoRotateAlongDim(int dim, int rot) const
{
  CTileTensor res(*this);
  res.pseudoRotateAlongDim(dim, rot);
  return res;
}

void CTileTensor::pseudoRotateAlongInterleavedDim(int dim, int rot)
{
  const int e = shape.getDim(dim).getExternalSize();
  TTDim nd = shape.getDim(dim);
  // Unused slots move into used positions.
  if (nd.getNumUnusedSlots() > 0)
    nd.setUnusedSlotsUnknown();
  // Interleaved element i sits in tile i % e at position i / e. A multiple of e keeps every
  // element in its tile: with e = 3 and rot = 6 each tile rotates by 2.
  if (rot % e == 0) {
    rotateTilesAlongDim(dim, rot / e);
  } else {
    std::vector<int> targets, rotations;
    prepareRotateOffsets(targets, rotations, dim, rot);
    doRotations(targets, rotations);
  }
  // Stored last, since the steps above still take their offsets from the shape.
  shape.getDim(dim) = nd;
}

// For each tile, gives the index it moves to and the slot rotation it needs, for a rotation that
// is not a multiple of the external size.
void CTileTensor::prepareRotateOffsets(std::vector<int>& targets, std::vector<int>& rotations,
                                       int dim, int rot) const
{
  const std::vector<int> ext = shape.getExternalSizes();
  const int n = shape.getNumUsedTiles();
  const int e = ext.at(dim);
  const int stride = shape.getRotateOffsetOfDim(dim);
  targets.assign(n, 0);
  rotations.assign(n, 0);
  for (int i = 0; i < n; ++i) {
    std::vector<int> c = coordsOf(i, ext);
    const int v = c[dim];
    const int diff = v - rot;
    c[dim] = MathUtils::mod(diff, e);
    targets[i] = flatIndex(ext, c);
    // This is diff / e rounded down, with the sign turned. For e = 3 and rot = 4, tile 0 has diff
    // -4, goes to tile 2 and rotates by ceil(4/3) = 2, while tile 2 has diff -2, goes to tile 1
    // and rotates by 1.
    const int shift = diff < 0 ? MathUtils::integerDivisionCeil(rot - v, e) : -(diff / e);
    rotations[i] = stride * shift;
  }
}

void CTileTensor::doRotations(const std::vector<int>& targets, const std::vector<int>& rotations)
{
  const int n = static_cast<int>(tiles.size());
  std::vector<CTile> newTiles(n, CTile(*he));
  forEachTile(
      [&](int i) {
        // The targets must all be different: each source is moved from once, and parallel
        // iterations must not write to the same new tile.
        newTiles[targets[i]] = std::move(tiles[i]);
        if (rotations[i] != 0)
          newTiles[targets[i]].rotate(rotations[i]);
      },
      shouldParallelize());
  tiles.swap(newTiles);
}

// Moves whole tiles along the dimension without touching their slots. With e = 3 and rot = 1, tile
// 0 goes to 2, tile 1 to 0 and tile 2 to 1.
void CTileTensor::rotateExternalTensor(int dim, int rot)
{
  const std::vector<int> ext = shape.getExternalSizes();
  const int e = ext.at(dim);
  if (rot == 0 || e == 1)
    return;
  const int n = shape.getNumUsedTiles();
  std::vector<int> targets(n);
  for (int i = 0; i < n; ++i) {
    std::vector<int> c = coordsOf(i, ext);
    c[dim] = MathUtils::mod(c[dim] - rot, e);
    targets[i] = flatIndex(ext, c);
  }
  permuteTiles(targets);
}

// The tile at index i ends up at permutation[i]. The argument is checked in full before the first
// tile is moved.
void CTileTensor::permuteTiles(const std::vector<int>& permutation)
{
  validatePacked();
  const int n = static_cast<int>(tiles.size());
  std::vector<bool> seen(n, false);
  if (static_cast<int>(permutation.size()) != n)
    throw std::invalid_argument("permuteTiles: the permutation has " +
                                std::to_string(permutation.size()) + " entries for " +
                                std::to_string(n) + " tiles");
  for (int p : permutation) {
    // n entries, all in range and none repeated, must hit every index once. A repeat would make
    // two parallel iterations write to one tile and leave another empty.
    if (p < 0 || p >= n || seen[p])
      throw std::invalid_argument("permuteTiles: not a permutation of the tile indices");
    seen[p] = true;
  }
  std::vector<CTile> newTiles(n, CTile(*he));
  // A bijection reads every source tile once, so the tiles are moved, not copied.
  forEachTile([&](int i) { newTiles[permutation[i]] = std::move(tiles[i]); }, shouldParallelize());
  tiles.swap(newTiles);
}

// Rotates all slots of each tile. In a dimension that is not rotatable this carries values across
// block borders, which is why rotateAlongNonFirstDim masks beforehand.
void CTileTensor::rotateTilesAlongDim(int dim, int rot)
{
  if (MathUtils::mod(rot, shape.getDim(dim).getTileSize()) == 0)
    return;
  const int offset = rot * shape.getRotateOffsetOfDim(dim);
  forEachTile([&](int i) { tiles[i].rotate(offset); }, shouldParallelize());
}

PTileTensor CTileTensor::createMaskForRotate(int dim, int rot) const
{
  TTShape maskShape = shape;
  const int t = maskShape.getDim(dim).getTileSize();
  // Size t along dim and duplicated size 1 elsewhere reduce the mask to one tile, which
  // extractCyclingSlots asserts and reuses for all tiles.
  maskShape.getDim(dim).setOriginalSize(t, false);
  for (int k = 0; k < maskShape.getNumDims(); ++k)
    if (k != dim)
      maskShape.getDim(k).setAreUnusedSlotsUnknown(false).setOriginalSize(1, false).setFullyDuplicated();
  DoubleTensor vals(maskShape.getOriginalSizes(false));
  vals.setVal(0);
  rot = MathUtils::mod(rot, t);
  always_assert(rot > 0);
  // Every other dimension has size 1, so the flat index is the position along dim.
  const bool rotatable = shape.isRotatable(dim);
  // A rotatable dimension is masked after its rotation, when the wrapped elements are at the end;
  // any other is masked before, when they are at the front. For t = 4 and rot = 1 that is 0001 or
  // 1000.
  for (int j = 0; j < rot; ++j)
    vals.at(rotatable ? t - rot + j : j) = 1;
  PTileTensor mask(*he);
  TTEncoder(*he, NONE).encode(mask, maskShape, vals, getChainIndex());
  return mask;
}

// Splits the tensor in two: the returned copy keeps the masked positions and this tensor keeps the
// rest, so adding them gives the original values back.
CTileTensor CTileTensor::extractCyclingSlots(int dim, int rot)
{
  const PTileTensor mask = createMaskForRotate(dim, rot);
  always_assert(mask.getShape().getNumUsedTiles() == 1);
  CTileTensor res(*this);
  const PTile& m = mask.getTileByFlatIndex(0);
  res.forEachTile([&](int i) { res.tiles[i].multiplyPlain(m); }, res.shouldParallelize());
  sub(res);
  return res;
}

} // namespace norvanta
