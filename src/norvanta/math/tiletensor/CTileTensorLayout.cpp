// Dimension changes, slicing, resizing and combining of ciphertext tile tensors: whole
// tiles are re-indexed or moved, slots stay where they are (except in interleaved
// slices, which rotate tiles).

#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/impl/FlatIndex.h"

#include <set>
#include <stdexcept>

namespace norvanta {

namespace {

using flatindex::coordsOf;
using flatindex::flatIndex;

// The range is half-open: flattening [1, 3) of a five-dimensional shape keeps dimension 0, puts
// merged at index 1 and moves old dimensions 3 and 4 to indices 2 and 3.
TTShape withMerged(const TTShape& shape, int startDim, int endDim, const TTDim& merged)
{
  TTShape res;
  for (int d = 0; d < startDim; ++d)
    res.addDim(shape.getDim(d));
  res.addDim(merged);
  for (int d = endDim; d < shape.getNumDims(); ++d)
    res.addDim(shape.getDim(d));
  return res;
}

// Rejects empty and reversed ranges. A range of one dimension passes, and both flatten methods
// then return early because there is nothing to merge.
void checkRange(int startDim, int endDim)
{
  if (startDim >= endDim)
    throw std::runtime_error("In flatten, startDim must be < endDim");
}

} // namespace

// ---- Dimension changes ----

void CTileTensor::addDim(int position)
{
  // A dimension of size 1 and tile size 1 adds a tile coordinate that is always 0 and uses no
  // slots, so the tiles keep their order and contents. Working on a copy leaves this tensor
  // unchanged if the insertion throws.
  TTShape next = shape;
  next.addDim(TTDim(1, 1), position);
  shape = std::move(next);
  // extents mirrors the external sizes held in shape, so it must be refreshed whenever shape is
  // replaced.
  extents = shape.getExternalSizes();
}

void CTileTensor::removeDim(int dim)
{
  shape.validateDimExists(dim);
  const TTDim& d = shape.getDim(dim);
  // Both sizes must be 1. A larger original size would leave elements without a coordinate, and a
  // larger tile size means the dimension still takes part in the slot layout inside each tile.
  if (d.getOriginalSize() != 1 || d.getTileSize() != 1)
    shape.reportError("Cannot remove dimension: it must have original size 1 and tile size 1.");
  TTShape next = shape;
  next.removeDim(dim);
  shape = std::move(next);
  extents = shape.getExternalSizes();
}

void CTileTensor::flatten(int startDim, int endDim)
{
  // Merges [startDim, endDim) into one dimension purely by metadata. No ciphertext is touched, so
  // the merge is accepted only when the slots already lie as the merged dimension would place
  // them.
  NorvantaTimer timer("CTileTensor::flatten");
  validatePacked();
  checkRange(startDim, endDim);
  if (endDim == startDim + 1)
    return;
  int tileProduct = 1, originalProduct = 1;
  bool allFullyDuplicated = true, allInterleaved = true, someUnknownOrDuplicated = false;
  bool laterAllFull = true, spanningSeen = false;
  // Runs backwards because the last dimension varies fastest inside the merged one, so a gap in a
  // later dimension repeats for each index of an earlier one. Writing original/tile size, [3/4,
  // 8/8] gives 24/32 with elements in slots 0 to 23, while [4/4, 5/8] is refused because three
  // empty slots would follow every five elements.
  for (int dim = endDim - 1; dim >= startDim; --dim) {
    shape.allowDimPacking(dim, {BASIC_TILING_METHOD, INTERLEAVED_TILING_METHOD},
                          {UNKNOWN_VALUES_DIM_FLAG, FULLY_DUPLICATED_DIM_FLAG,
                           CUSTOM_DUPLICATED_DIM_FLAG},
                          "flatten");
    const TTDim& d = shape.getDim(dim);
    const int t = d.getTileSize(), o = d.getOriginalSize();
    if (t != 1) {
      // From the end of the range: full dimensions, then at most one partial or spanning
      // one, then (unless spanning) singletons; only then are the slots one dimension.
      const bool singleton = o == 1;
      const bool spanning = o > t;
      // A singleton may precede a partial dimension, since it uses index 0 alone and adds no gap:
      // [1/4, 5/8] becomes 5/32. It may not precede a spanning one, as [1/4, 16/8] would claim
      // 16/32, a single tile, while the data fills two.
      bool ok = singleton ? !spanningSeen : laterAllFull;
      if (spanning && d.isInterleaved())
        ok = false;
      if (!ok)
        shape.reportError("The given dimensions cannot be flatten");
      // Singletons and spanning dimensions clear this flag as well, so before them no dimension
      // with tile size above 1 and more than one element is accepted.
      if (o != t)
        laterAllFull = false;
      if (spanning)
        spanningSeen = true;
    }
    tileProduct *= t;
    // A fully duplicated dimension holds copies of one value, so it widens the tile without adding
    // elements.
    if (!d.isFullyDuplicated())
      originalProduct *= o;
    allFullyDuplicated = allFullyDuplicated && d.isFullyDuplicated();
    allInterleaved = allInterleaved && d.isInterleaved();
    someUnknownOrDuplicated =
        someUnknownOrDuplicated || d.getNumDuplicated() > 1 || d.getAreUnusedSlotsUnknown();
  }
  // When the whole range is fully duplicated, the result is one value copied over tileProduct
  // slots and nothing is left unused. When only part of it is, the copies end up in unused slots
  // of the merged dimension, which must then be flagged unknown: a duplicated 1/4 before 8/8 gives
  // 8/32 with copies in slots 8 to 31.
  const TTDim merged(allFullyDuplicated ? 1 : originalProduct, tileProduct,
                     allFullyDuplicated ? tileProduct : 1,
                     someUnknownOrDuplicated && !allFullyDuplicated, allInterleaved, false);
  internalChangeMetadata(withMerged(shape, startDim, endDim, merged));
}

CTileTensor CTileTensor::getFlatten(int startDim, int endDim) const
{
  // Works on a full copy, tiles included, so this tensor keeps its shape.
  CTileTensor res(*this);
  res.flatten(startDim, endDim);
  return res;
}

void CTileTensor::flattenFullDims(int startDim, int endDim)
{
  // A stricter variant of flatten for basic tiling without duplication. The first dimension may
  // span several tiles or be partly filled, but the later ones must each fill exactly one tile
  // extent. For example [10/4, 8/8] becomes 80/32, which needs three tiles both before and after.
  NorvantaTimer timer("CTileTensor::flattenFullDims");
  validatePacked();
  checkRange(startDim, endDim);
  if (endDim == startDim + 1)
    return;
  int tileProduct = 1, originalProduct = 1;
  for (int dim = startDim; dim < endDim; ++dim) {
    shape.allowDimPacking(dim, {BASIC_TILING_METHOD}, {UNKNOWN_VALUES_DIM_FLAG}, "flatten");
    const TTDim& d = shape.getDim(dim);
    if (dim > startDim) {
      if (d.getExternalSize() != 1)
        shape.reportError("All flattened dimensions after the first one must have external size 1",
                          dim);
      if (d.getNumUnusedSlots() != 0)
        shape.reportError("All flattened dimensions after the first one must have no unused slots",
                          dim);
    }
    tileProduct *= d.getTileSize();
    originalProduct *= d.getOriginalSize();
  }
  // The unknown flag is taken from the first dimension alone, because the later ones were checked
  // to have no unused slots.
  const TTDim merged(originalProduct, tileProduct, 1,
                     shape.getDim(startDim).getAreUnusedSlotsUnknown(), false, false);
  internalChangeMetadata(withMerged(shape, startDim, endDim, merged));
}

void CTileTensor::setDimInterleaved(int dim, bool interleaved)
{
  if (shape.isDiagonalized() && interleaved && (dim == 0 || dim == 1))
    shape.reportError("Setting interleaved is not supported for first and second dimensions of a "
                      "diagonalized shapes");
  shape.validateDimExists(dim);
  // With a single element, interleaved and basic tiling both put it in the first slot of the first
  // tile, so the flag can change without moving data. With more elements the two layouts differ.
  if (shape.getDim(dim).getOriginalSize() != 1)
    throw std::runtime_error("setDimInterleaved - dim tile size must be 1.");
  TTDim d = shape.getDim(dim);
  d.setInterleaved(interleaved, 1);
  shape.getDim(dim) = d;
  extents = shape.getExternalSizes();
}

void CTileTensor::reorderDims(const std::vector<int>& dimOrder)
{
  // Entry k of dimOrder names the old dimension that becomes dimension k. Tiles are permuted as
  // whole units, and their contents are not rotated.
  NorvantaTimer timer("CTileTensor::reorderDims");
  if (shape.isDiagonalized())
    shape.reportError("Currently reordering dims of  a diagonal shape is not supported");
  const int n = shape.getNumDims();
  if (static_cast<int>(dimOrder.size()) != n)
    throw std::runtime_error("dimOrder size doesn't match number of dims.");
  // Dimensions with tile size above 1 define the slot order inside a tile, so they must keep their
  // relative order, while those with tile size 1 can move freely. With tile sizes [1, 4, 8], the
  // order {1, 0, 2} is accepted and {2, 0, 1} is refused.
  std::set<int> tiled;
  for (int d = 0; d < n; ++d)
    if (shape.getDim(d).getTileSize() > 1)
      tiled.insert(d);
  for (int d : dimOrder)
    if (tiled.count(d) != 0) {
      // The set is sorted, so its first entry is the next tiled dimension that has to appear.
      if (d != *tiled.begin())
        throw std::runtime_error("The relative order of dimensions with tile size > 1 is not the "
                                 "same as in dimOrder.");
      tiled.erase(tiled.begin());
    }
  TTShape next = shape;
  next.reorderDims(dimOrder); // refuses an index outside the shape
  // This has to follow next.reorderDims, which vets the indices used here to address seen. With n
  // entries, all in range and none repeated, dimOrder is a permutation.
  std::vector<bool> seen(n, false);
  for (int d : dimOrder) {
    if (seen[d])
      throw std::runtime_error("dimOrder is not a permutation of the dimensions");
    seen[d] = true;
  }
  const std::vector<int> oldExt = shape.getExternalSizes();
  const std::vector<int> newExt = next.getExternalSizes();
  // An unpacked tensor has no tile contents to move, so it just gets the new shape.
  if (isPacked) {
    std::vector<CTile> newTiles(tiles.size(), CTile(*he));
    for (int i = 0; i < static_cast<int>(tiles.size()); ++i) {
      // Maps a new tile position back to its old one. With old external sizes [2, 3] and order {1,
      // 0}, new tile (2, 1) is taken from old tile (1, 2).
      const std::vector<int> c = coordsOf(i, newExt);
      std::vector<int> o(n);
      for (int k = 0; k < n; ++k)
        o[dimOrder[k]] = c[k];
      newTiles[i] = tiles[flatIndex(oldExt, o)];
    }
    tiles.swap(newTiles);
  }
  shape = std::move(next);
  extents = newExt;
}

// ---- Slicing, resizing, combining ----

bool CTileTensor::computeUnknownFlagAfterSlice(int startIndex, int sliceDepth, const TTDim& source)
{
  // In basic tiling, a depth that is a multiple of the tile size leaves no unused slots. Otherwise
  // the last tile is copied with whatever follows the slice. With 10 elements and tile size 4, a
  // slice of 3 from index 4 still carries element 7, so the slots are unknown; a slice of 6
  // reaches the end and inherits the source's flag.
  if (!source.isInterleaved()) {
    if (sliceDepth % source.getTileSize() == 0)
      return false;
    return startIndex + sliceDepth == source.getOriginalSize() ? source.getAreUnusedSlotsUnknown()
                                                               : true;
  }
  if (source.getExternalSize() >= source.getOriginalSize())
    return source.getAreUnusedSlotsUnknown();
  if (startIndex == 0 && sliceDepth == source.getOriginalSize())
    return source.getAreUnusedSlotsUnknown();
  // Elements outside the slice share tiles with those inside it and remain in the copied tiles, so
  // the unused slots cannot be taken as zero.
  return true;
}

CTileTensor CTileTensor::getSlice(int dim, int startIndex, int sliceDepth) const
{
  // A negative dim counts from the end, so -1 is the last dimension.
  if (dim < 0)
    dim += shape.getNumDims();
  shape.allowDimPacking(dim, {BASIC_TILING_METHOD, INTERLEAVED_TILING_METHOD},
                        {UNKNOWN_VALUES_DIM_FLAG}, "getSlice");
  const TTDim& d = shape.getDim(dim);
  if (sliceDepth < 1)
    throw std::invalid_argument("Slice depth must be positive. Received: " +
                                std::to_string(sliceDepth));
  if (startIndex < 0 || startIndex >= d.getOriginalSize())
    shape.reportError("getSlice: Invalid startIndex " + std::to_string(startIndex), dim);
  if (startIndex + sliceDepth > d.getOriginalSize())
    shape.reportError("getSlice: Invalid sliceDepth " + std::to_string(sliceDepth) +
                          " when startIndex is " + std::to_string(startIndex),
                      dim);
  const int t = d.getTileSize();
  const bool interleavedTiles = d.isInterleaved() && t > 1;
  // Tiles are copied whole without rotation here, so the slice has to begin at a tile boundary.
  // With tile size 4, startIndex 8 begins at source tile 2.
  if (!interleavedTiles && startIndex % t != 0)
    shape.reportError("getSlice: for a non-interleaved dimension, startIndex " +
                          std::to_string(startIndex) +
                          " must be a multiple of the current dimension's tile size",
                      dim);
  validatePacked();
  TTShape rs = shape;
  TTDim& nd = rs.getDim(dim);
  // The flag is cleared before resizing and then set again only if the slice calls for it. d still
  // refers to the source shape, so it keeps the old size and flag.
  nd.setAreUnusedSlotsUnknown(false);
  nd.setOriginalSize(sliceDepth, interleavedTiles);
  if (computeUnknownFlagAfterSlice(startIndex, sliceDepth, d))
    nd.setUnusedSlotsUnknown();
  CTileTensor res(*he, rs);
  const std::vector<int> srcExt = shape.getExternalSizes();
  const std::vector<int> resExt = rs.getExternalSizes();
  const int e = srcExt[dim];
  const int stride = shape.getRotateOffsetOfDim(dim);
  for (int i = 0; i < rs.getNumUsedTiles(); ++i) {
    std::vector<int> c = coordsOf(i, resExt);
    const int p = c[dim];
    if (!interleavedTiles) {
      c[dim] = p + startIndex / t;
      res.tiles[i] = tiles[flatIndex(srcExt, c)];
    } else {
      // Source element startIndex + p + k e lands at position k of result tile p.
      c[dim] = (p + startIndex) % e;
      res.tiles[i] = tiles[flatIndex(srcExt, c)];
      // An interleaved source keeps element x in tile x % e at position x / e. With e = 3 and
      // startIndex 4, result tile 1 begins with element 5, found in source tile 2 at position 1,
      // so that tile is rotated by one stride to bring it to position 0.
      const int shift = (startIndex + p) / e;
      if (shift != 0)
        res.tiles[i].rotate(shift * stride);
    }
  }
  res.isPacked = true;
  return res;
}

void CTileTensor::resizeOriginalDim(int dim, int newSize)
{
  // Tiles that exist both before and after keep their ciphertexts. Shrinking drops tiles past the
  // new end, and growing appends encrypted zeros.
  shape.allowDimPacking(dim, {BASIC_TILING_METHOD}, {UNKNOWN_VALUES_DIM_FLAG},
                        "resizeOriginalDim");
  const TTDim& d = shape.getDim(dim);
  if (newSize == d.getOriginalSize())
    return;
  if (newSize < 1)
    throw std::runtime_error("Size cannot be non-positive when resizing.");
  validatePacked();
  const bool growing = newSize > d.getOriginalSize();
  // Growing turns unused slots into elements as they are, so they must be known zeros.
  if (growing && d.getAreUnusedSlotsUnknown())
    shape.reportError("resizeOriginalDim: cannot grow a dimension with unknown unused slots", dim);
  TTShape next = shape;
  TTDim& nd = next.getDim(dim);
  nd.setOriginalSize(newSize, false);
  // After shrinking, the removed elements are still in the last tile. Going from 10 to 7 with tile
  // size 4 leaves element 7 in the final slot, so the flag is set; going to 8 fills both tiles and
  // clears it.
  if (!growing)
    nd.setAreUnusedSlotsUnknown(newSize % nd.getTileSize() != 0);
  const std::vector<int> oldExt = shape.getExternalSizes();
  const std::vector<int> newExt = next.getExternalSizes();
  // When the external sizes match, for example growing from 9 to 11 with tile size 4, the existing
  // tiles already cover the new size and metadata is enough.
  if (newExt != oldExt) {
    const int n = next.getNumUsedTiles();
    std::vector<CTile> newTiles(n, CTile(*he));
    std::unique_ptr<CTile> zero;
    for (int i = 0; i < n; ++i) {
      const std::vector<int> c = coordsOf(i, newExt);
      if (c[dim] < oldExt[dim]) {
        newTiles[i] = tiles[flatIndex(oldExt, c)];
        continue;
      }
      // The zero tile is built on first need and then copied, so shrinking never encrypts. It is
      // encoded at this tensor's chain index so that the new tiles match the old ones.
      if (!zero) {
        Encoder enc(*he);
        PTile p(*he);
        enc.encode(p, 0, getChainIndex());
        zero = std::make_unique<CTile>(*he);
        enc.encrypt(*zero, p);
      }
      newTiles[i] = *zero;
    }
    tiles.swap(newTiles);
  }
  shape = std::move(next);
  extents = newExt;
}

CTileTensor CTileTensor::combineAlongDim(const std::vector<CTileTensor>& cts, int dim)
{
  if (cts.empty())
    throw std::invalid_argument("Empty vector is given. Can not combine.");
  const CTileTensor& ref = cts[0];
  const int refCi = ref.getChainIndex();
  // The loop includes cts[0], so the reference goes through the same checks. Equal shapes and
  // chain indexes are needed because the result takes tiles from all inputs under one shape.
  for (const CTileTensor& ct : cts) {
    if (ct.getShape().isDiagonalized())
      ct.getShape().reportError("Combining is not supported for diagonalized shapes");
    ref.checkSameContext(ct);
    if (ct.getShape() != ref.getShape())
      throw std::invalid_argument("CTileTensors with different shapes are given. Can not combine");
    if (ct.getChainIndex() != refCi)
      throw std::invalid_argument(
          "CTileTensors with different chain indexes are given. Can not combine");
    ct.validatePacked();
  }
  const TTShape& s = ref.getShape();
  s.allowDimPacking(dim, {BASIC_TILING_METHOD, INTERLEAVED_TILING_METHOD}, {},
                    "combine along dim");
  const TTDim& d = s.getDim(dim);
  // Unused slots would become gaps in the middle of the combined dimension, because the tiles are
  // placed one after another unchanged.
  if (d.getNumUnusedSlots() != 0)
    s.reportError("Combining along a dimension with unused slots is not supported");
  if (d.isInterleaved() && d.getOriginalSize() != 1)
    s.reportError("Combining along an interleaved dimension is only supported when the original "
                  "size is 1",
                  dim);
  TTShape rs = s;
  // The result uses basic tiling, even if the inputs were interleaved along dim. d refers to the
  // input shape, so its original size is unaffected by the edits to rs.
  rs.getDim(dim).setInterleaved(false, 1).setOriginalSize(
      static_cast<int>(cts.size()) * d.getOriginalSize(), false);
  CTileTensor res(*ref.he, rs);
  const std::vector<int> srcExt = s.getExternalSizes();
  const std::vector<int> resExt = rs.getExternalSizes();
  const int e = srcExt[dim];
  for (int i = 0; i < rs.getNumUsedTiles(); ++i) {
    std::vector<int> c = coordsOf(i, resExt);
    // The tile coordinate along dim picks first the input, then the tile within it. Three inputs
    // of size 8 with tile size 4 have e = 2, so result tile 3 is tile 1 of cts[1].
    const int which = c[dim] / e;
    c[dim] %= e;
    res.tiles[i] = cts[which].tiles[flatIndex(srcExt, c)];
  }
  res.isPacked = true;
  return res;
}

CTileTensor CTileTensor::combine(const std::vector<std::vector<std::vector<CTileTensor>>>& cts)
{
  // Only the first row and cell are tested for emptiness, because the size comparisons below make
  // all the others match them.
  if (cts.empty() || cts[0].empty() || cts[0][0].empty())
    throw std::invalid_argument("Empty vector is given. Can not combine.");
  const CTileTensor& ref = cts[0][0][0];
  const int refCi = ref.getChainIndex();
  for (size_t i = 0; i < cts.size(); ++i) {
    if (cts[i].size() != cts[0].size())
      throw std::invalid_argument("The given vector does not represent a 3D tensor: cts[" +
                                  std::to_string(i) + "].size() = " +
                                  std::to_string(cts[i].size()) + ", while cts[0].size() = " +
                                  std::to_string(cts[0].size()));
    for (size_t j = 0; j < cts[i].size(); ++j) {
      if (cts[i][j].size() != cts[0][0].size())
        throw std::invalid_argument(
            "The given vector does not represent a 3D tensor: cts[" + std::to_string(i) + "][" +
            std::to_string(j) + "].size() = " + std::to_string(cts[i][j].size()) +
            ", while cts[0][0].size() = " + std::to_string(cts[0][0].size()));
      for (const CTileTensor& ct : cts[i][j]) {
        if (ct.getShape().isDiagonalized())
          ct.getShape().reportError("Combining is not supported for diagonalized shapes");
        ref.checkSameContext(ct);
        if (ct.getShape() != ref.getShape())
          throw std::invalid_argument(
              "CTileTensors with different shapes are given. Can not combine");
        if (ct.getChainIndex() != refCi)
          throw std::invalid_argument(
              "CTileTensors with different chain indexes are given. Can not combine");
        ct.validatePacked();
      }
    }
  }
  const int ni = static_cast<int>(cts.size());
  const int nj = static_cast<int>(cts[0].size());
  const int nk = static_cast<int>(cts[0][0].size());
  TTShape rs;
  // The three outer indices become leading dimensions with tile size 1. They change no slot
  // layout, so inputs with unused slots are accepted here, unlike in combineAlongDim.
  rs.addDim(TTDim(ni, 1));
  rs.addDim(TTDim(nj, 1));
  rs.addDim(TTDim(nk, 1));
  for (int d = 0; d < ref.getShape().getNumDims(); ++d)
    rs.addDim(ref.getShape().getDim(d));
  CTileTensor res(*ref.he, rs);
  const int perElement = ref.getShape().getNumUsedTiles();
  for (int q = 0; q < perElement; ++q)
    for (int k = 0; k < nk; ++k)
      for (int j = 0; j < nj; ++j)
        for (int i = 0; i < ni; ++i)
          res.tiles[i + ni * (j + nj * (k + nk * q))] = cts[i][j][k].tiles[q];
  // Set once all tiles are filled, so that the result passes validatePacked in later operations.
  res.isPacked = true;
  return res;
}

} // namespace norvanta
