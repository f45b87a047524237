/*
 * Changes the layout of tile tensors in three ways: packing sparse tiles together, concatenating
 * two tensors, and storing pairs of real values as one complex value. Compression plans are
 * computed from shapes alone, as slot permutations that TTPermutator executes, and are kept in a
 * cache shared between threads under cacheMutex; uncompressing runs the same plan reversed.
 * Concatenation copies and adds whole tiles where it can and uses TTPermutator to shift slots
 * where it cannot. Complex packing works on whole tiles with the imaginary unit and conjugation,
 * without moving slots.
 */
#include "norvanta/math/tiletensor/TTRemapOps.h"

#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/math/tiletensor/PermutationUtils.h"
#include "norvanta/math/tiletensor/TTIterator.h"
#include "norvanta/math/TensorIterator.h"
#include "norvanta/math/impl/FlatIndex.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>
#include <string>

namespace norvanta {

using flatindex::flatIndex;

// Searched linearly by shape equality and shared by all threads, so cacheMutex must be held for
// reading and for appending.
std::vector<TTRemapOps::CompressionCacheItem> TTRemapOps::compressionCache;
std::mutex TTRemapOps::cacheMutex;

namespace {

// Coordinates of a slot index inside a tile, last dimension fastest.
std::vector<int> slotCords(const std::vector<int>& tileSizes, int slot)
{
  std::vector<int> res(tileSizes.size());
  // With tile sizes {4,8}, slot 19 gives 19 % 8 = 3, then 19 / 8 = 2, so the coordinates are
  // (2,3). This is the inverse of cordsToFlat with its last argument false.
  for (int d = static_cast<int>(tileSizes.size()) - 1; d >= 0; --d) {
    res[d] = slot % tileSizes[d];
    slot /= tileSizes[d];
  }
  return res;
}

// Contexts are compared by address, so two separate context objects count as different even if set
// up alike.
void checkSameContext(const CTileTensor& a, const CTileTensor& b)
{
  if (&a.getHeContext() != &b.getHeContext())
    throw std::invalid_argument("The two tile tensors belong to different contexts");
}

} // namespace

// ---------------------------------------------------------------------------------------
// Compression of unused slots

bool TTRemapOps::getSingleIterationCompressDims(const TTShape& shape, int& srcDim, int& dstDim,
                                                int& factor)
{
  // Picks the dimension with the most tiles as the source and, among dimensions held in one tile,
  // the one with the most room as the destination. Strict comparisons starting from 1 give ties to
  // the earlier dimension and rule out a factor below 2. The two can't coincide, as one needs
  // several tiles and the other exactly one.
  srcDim = -1;
  dstDim = -1;
  if (shape.getNumDims() == 0)
    return false;
  int bestExternal = 1;
  int bestRoom = 1;
  for (int i = 0; i < shape.getNumDims(); ++i) {
    const TTDim& dim = shape.getDim(i);
    const int ext = dim.getExternalSize();
    if (ext > bestExternal) {
      srcDim = i;
      bestExternal = ext;
    }
    if (ext == 1) {
      // Counts how many whole copies of the used range fit in the tile: size 5 in a tile of 16
      // gives 3.
      const int room = static_cast<int>(
          std::floor(static_cast<double>(dim.getTileSize()) / dim.getOriginalSize()));
      if (room > bestRoom) {
        dstDim = i;
        bestRoom = room;
      }
    }
  }
  if (srcDim == -1 || dstDim == -1)
    return false;
  // Merging more tiles than exist, or than fit, is pointless, so the smaller number wins. The
  // factor is set just when the result is true.
  factor = std::min(bestRoom, bestExternal);
  return true;
}

bool TTRemapOps::requiresCompress(const TTShape& shape)
{
  int s, d, f;
  return getSingleIterationCompressDims(shape, s, d, f);
}

bool TTRemapOps::getSingleIterationCompressInfo(const TTShape& shape, TTShape& compressedShape,
                                                FlatPermutation& permutation)
{
  int s, d, f;
  if (!getSingleIterationCompressDims(shape, s, d, f))
    return false;
  const TTDim& srcDim = shape.getDim(s);
  const TTDim& dstDim = shape.getDim(d);
  // One step merges groups of f tiles along s into one tile, placing them side by side along d.
  // Only used slots are moved, so the new shape carries neither unknown slots nor duplications.
  const int eS = srcDim.getExternalSize();
  const int tS = srcDim.getTileSize();
  const int e = dstDim.getOriginalSize();

  TTShape cs = shape;
  cs.clearUnknowns();
  cs.removeDuplications();
  // The tile count is rounded up: 4 tiles merged by 3 leave (4 + 2) / 3 = 2. The size is given in
  // whole tiles, because in a merged tile the used range along s is that of its fullest member.
  cs.getDim(s) = TTDim(((eS + f - 1) / f) * tS, tS);
  cs.getDim(d) = TTDim(e * f, dstDim.getTileSize());
  const std::vector<int> tileSizes = cs.getTileSizes();
  const std::vector<int> extSizes = cs.getExternalSizes();

  TTShape walk = shape;
  walk.removeDuplications();
  FlatPermutation perm(shape.getNumOriginalSlots());
  TTIterator it(walk);
  do {
    std::vector<int> ext = it.getExternalIterator().getIndices();
    const int k = ext[s];
    // With f = 3 and e = 5, source tile k = 2 goes to target tile 0 with a shift of 10, filling
    // positions 10 to 14 along d. Tile k = 3 starts target tile 1 with shift 0. As f * e is at
    // most the tile size, a shifted position stays inside the tile.
    ext[s] = k / f;
    const int targetTile = PermutationUtils::cordsToFlat(extSizes, ext, true);
    do {
      // In a do-while loop, continue goes to the condition, so the iterator still advances.
      if (!it.isUsed())
        continue;
      std::vector<int> in = slotCords(walk.getTileSizes(), it.getInternalPos());
      in[d] += (k % f) * e;
      const int targetSlot = PermutationUtils::cordsToFlat(tileSizes, in, false);
      // Target first, source second, as FlatPermutation requires.
      perm.at(it.getOriginalPos()) = {FlatIndexDetails(targetTile, targetSlot),
                                      FlatIndexDetails(it.getExternalPos(), it.getInternalPos())};
    } while (it.nextInTile());
  } while (it.nextTile());
  compressedShape = cs;
  permutation = std::move(perm);
  return true;
}

bool TTRemapOps::getMultiIterationsCompressInfo(const TTShape& shape, TTShape& compressedShape,
                                                FlatPermutation& permutation)
{
  NorvantaTimer timer("TTRemapOps::getMultiIterationsCompressInfo");
  TTShape current = shape;
  FlatPermutation perm = permutation;
  bool result = false;
  // Ends because a step with a factor of at least 2 strictly lowers the number of tiles along its
  // source dimension. If no step applies, both output arguments keep their values.
  while (true) {
    TTShape next;
    FlatPermutation step;
    if (!getSingleIterationCompressInfo(current, next, step))
      break;
    // Composing the steps gives one permutation from the first layout straight to the last, so the
    // ciphertexts pass through TTPermutator once rather than once per step.
    perm = result ? PermutationUtils::composePermutations(perm, step) : std::move(step);
    current = next;
    result = true;
  }
  if (result) {
    compressedShape = current;
    permutation = std::move(perm);
  }
  return result;
}

bool TTRemapOps::getCompressInfo(const TTShape& shape, TTShape& compressedShape,
                                 FlatPermutation& permutation)
{
  NorvantaTimer timer("TTRemapOps::getCompressInfo");
  // The plan drops duplications and unknown marks anyway, so shapes that differ in nothing else
  // can share one entry.
  TTShape key = shape;
  key.removeDuplications();
  key.clearUnknowns();
  {
    std::lock_guard<std::mutex> lock(cacheMutex);
    for (const CompressionCacheItem& item : compressionCache) {
      if (item.shape == key) {
        // Shapes that can't be compressed are cached as well, which spares repeating the search;
        // the output arguments are then left alone.
        if (item.isCompressible) {
          compressedShape = item.compressedShape;
          permutation = item.permutation;
        }
        return item.isCompressible;
      }
    }
  }
  // Computed outside the lock: a plan may be long to build, and two threads that miss
  // together compute the same plan.
  CompressionCacheItem item;
  item.shape = key;
  item.isCompressible = getMultiIterationsCompressInfo(shape, item.compressedShape, item.permutation);
  if (item.isCompressible) {
    compressedShape = item.compressedShape;
    permutation = item.permutation;
  }
  // Read before the item is moved into the cache. If two threads add the same shape, the lookup
  // simply stops at the first entry.
  const bool res = item.isCompressible;
  std::lock_guard<std::mutex> lock(cacheMutex);
  compressionCache.push_back(std::move(item));
  return res;
}

size_t TTRemapOps::getCompressionCacheSize()
{
  std::lock_guard<std::mutex> lock(cacheMutex);
  return compressionCache.size();
}

CTileTensor TTRemapOps::getCompress(const CTileTensor& ctt)
{
  NorvantaTimer timer("TTRemapOps::getCompress");
  ctt.validatePacked();
  TTShape compressedShape;
  FlatPermutation permutation;
  if (!getCompressInfo(ctt.getShape(), compressedShape, permutation))
    return ctt;
  // Scale 1 keeps the values unchanged, but target tiles that are only partly filled still need
  // masks, so compressing can cost a chain index.
  TTPermutator p(ctt, permutation, compressedShape, 1.0);
  CTileTensor res(ctt.getHeContext());
  p.getPermutation(res);
  return res;
}

CTileTensor TTRemapOps::getUncompress(const CTileTensor& ctt, const TTShape& uncompressedShape)
{
  NorvantaTimer timer("TTRemapOps::getUncompress");
  ctt.validatePacked();
  // The plan is derived again from the uncompressed shape, so the caller has to pass the shape
  // that was compressed, not the present one.
  TTShape compressedShape;
  FlatPermutation permutation;
  if (!getCompressInfo(uncompressedShape, compressedShape, permutation))
    return ctt;
  const TTShape& shape = ctt.getShape();
  // These checks make sure that ctt has the very layout the plan produces; reversed on another
  // layout, the slot addresses would pick the wrong values. The last one refuses a tensor that
  // already has the uncompressed sizes.
  always_assert(shape.getIncompleteTileSizesAndInterleaved() ==
                compressedShape.getIncompleteTileSizesAndInterleaved());
  always_assert(shape.getOriginalSizes() == compressedShape.getOriginalSizes());
  always_assert(shape.getTileSizes() == uncompressedShape.getTileSizes());
  always_assert(shape.getOriginalSizes() != uncompressedShape.getOriginalSizes());
  // The reversed plan fills original elements alone and leaves 0 elsewhere, so the result has no
  // unknown slots and duplications are not brought back.
  TTShape target = uncompressedShape;
  target.clearUnknowns();
  target.removeDuplications();
  TTPermutator p(ctt, PermutationUtils::getReversedPermutation(permutation), target, 1.0);
  CTileTensor res(ctt.getHeContext());
  p.getPermutation(res);
  return res;
}

// ---------------------------------------------------------------------------------------
// Concatenation

void TTRemapOps::validateConcatenateShapes(const TTShape& shape1, const TTShape& shape2, int dim)
{
  if (shape1.getNumDims() != shape2.getNumDims())
    shape1.reportError("Cannot concatenate, shapes have different number of dimensions", shape2);
  if (dim >= shape1.getNumDims())
    shape1.reportError("Cannot concatenate, dimension " + std::to_string(dim) +
                           " does not exist in shape",
                       -1);
  shape1.validateDimExists(dim);
  if (shape1.isDiagonalized())
    shape1.reportError("Currently concat is not supported for diagonalized shapes", -1);
  if (shape2.isDiagonalized())
    shape2.reportError("Currently concat is not supported for diagonalized shapes", -1);
  if (shape1.getDim(dim).getNumDuplicated() > 1)
    shape1.reportError("Cannot concatenate, concatenation dimension cannot be duplicated", dim);
  if (shape2.getDim(dim).getNumDuplicated() > 1)
    shape2.reportError("Cannot concatenate, concatenation dimension cannot be duplicated", dim);
  if (shape1.getDim(dim).getTileSize() != shape2.getDim(dim).getTileSize())
    shape1.reportError("Cannot concatenate, shapes do not have the same tile size", dim,
                       shape2.getDim(dim));
  // Compatibility is judged as for an addition, because the tile where the operands meet may be
  // the sum of one tile from each.
  for (int d = 0; d < shape1.getNumDims(); ++d) {
    if (d == dim)
      continue;
    if (!shape1.getDim(d).isCompatible(shape2.getDim(d), ADDITIVE_ACTION_TYPE))
      shape1.reportError("Cannot concatenate, shapes are not compatible", d, shape2.getDim(d));
  }
  // The tiles of both operands are taken in one walk over the result, which needs the
  // same number of tiles along every other dimension.
  for (int d = 0; d < shape1.getNumDims(); ++d) {
    if (d == dim)
      continue;
    if (shape1.getDim(d).getExternalSize() != shape2.getDim(d).getExternalSize())
      shape1.reportError("Cannot concatenate, shapes have different external sizes", d,
                         shape2.getDim(d));
  }
}

TTShape TTRemapOps::getConcatenateResultShape(const TTShape& shape1, const TTShape& shape2, int dim,
                                              int newOriginalSize)
{
  validateConcatenateShapes(shape1, shape2, dim);
  TTShape res = shape1;
  const TTDim& d1 = shape1.getDim(dim);
  const TTDim& d2 = shape2.getDim(dim);
  // The unknown mark is taken from the second operand, whose tiles come last and so contain the
  // unused slots at the end of the dimension.
  res.getDim(dim) = TTDim(newOriginalSize, d1.getTileSize(), 1, d2.getAreUnusedSlotsUnknown(),
                          d1.isInterleaved() || d2.isInterleaved(), false);
  for (int d = 0; d < res.getNumDims(); ++d)
    if (d != dim)
      res.getDim(d).applyCompatibilityAdjustments(shape2.getDim(d), ADDITIVE_ACTION_TYPE);
  return res;
}

CTileTensor TTRemapOps::buildConcatenateResult(const CTileTensor& ctt1, const CTileTensor& ctt2,
                                               int dim, bool separateLastTile, int newOriginalSize)
{
  const TTShape shape =
      getConcatenateResultShape(ctt1.getShape(), ctt2.getShape(), dim, newOriginalSize);
  CTileTensor result(ctt1.getHeContext(), shape);
  const std::vector<int> ext1 = ctt1.getShape().getExternalSizes();
  const std::vector<int> ext2 = ctt2.getShape().getExternalSizes();
  // g is the last tile of the first operand along dim. With 3 tiles there, g is 2: kept separate,
  // the second operand starts at tile 3; otherwise tile 2 is the sum of both, and tile 3 takes
  // tile 1 of the second operand.
  const int g = ext1[dim] - 1;
  const int secondStart = separateLastTile ? g + 1 : g;
  TensorIterator r(shape.getExternalSizes(), true);
  do {
    std::vector<int> cords = r.getIndices();
    const int x = cords[dim];
    CTile& target = result.getTileByFlatIndex(r.getPos());
    if (x < g || (x == g && separateLastTile)) {
      target = ctt1.getTileByFlatIndex(flatIndex(ext1, cords));
    } else if (x > g) {
      cords[dim] = x - secondStart;
      target = ctt2.getTileByFlatIndex(flatIndex(ext2, cords));
    } else {
      target = ctt1.getTileByFlatIndex(flatIndex(ext1, cords));
      cords[dim] = 0;
      // The addition acts as a merge provided that, in this shared tile, each operand holds 0
      // where the other has its values. The caller has to arrange that.
      target.add(ctt2.getTileByFlatIndex(flatIndex(ext2, cords)));
    }
  } while (r.next());
  result.internalSetPacked();
  // The tiles come from two operands that may have used up different numbers of chain indexes, for
  // instance after one was shifted.
  result.internalAlignChainIndexes();
  return result;
}

CTileTensor TTRemapOps::getConcatenate(const CTileTensor& ctt1, const CTileTensor& ctt2, int dim)
{
  NorvantaTimer timer("TTRemapOps::getConcatenate");
  ctt1.validatePacked();
  ctt2.validatePacked();
  checkSameContext(ctt1, ctt2);
  const TTShape& shape1 = ctt1.getShape();
  const TTShape& shape2 = ctt2.getShape();
  validateConcatenateShapes(shape1, shape2, dim);
  if (shape1.getDim(dim).isInterleaved() || shape2.getDim(dim).isInterleaved())
    return getConcatenateInterleaved(ctt1, ctt2, dim);

  const int orig1 = shape1.getDim(dim).getOriginalSize();
  const int orig2 = shape2.getDim(dim).getOriginalSize();
  // c is the number of slots the first operand uses in its last tile along dim. With size 20 and
  // tile size 8, c is 4, so a second operand of size 9 is shifted by 4 and takes up positions 4 to
  // 12. If c is 0, tiles are placed one after another and no rotation is needed.
  const int c = orig1 % shape1.getDim(dim).getTileSize();
  CTileTensor shifted(ctt2.getHeContext());
  if (c != 0) {
    std::map<std::vector<int>, std::vector<int>> perm;
    TTIterator it(shape2);
    do {
      do {
        if (it.isUsed()) {
          std::vector<int> target = it.getLogicalCurrent();
          target[dim] += c;
          perm[target] = it.getLogicalCurrent();
        }
      } while (it.nextInTile());
    } while (it.nextTile());
    TTShape targetShape = shape2;
    targetShape.clearUnknowns();
    // The size includes the c leading positions. No move feeds them, so they hold 0 and can be
    // added onto the end of the first operand.
    targetShape.getDim(dim).setOriginalSize(c + orig2, false);
    TTPermutator(ctt2, perm, targetShape, 1.0).getPermutation(shifted);
  }
  const CTileTensor& second = c == 0 ? ctt2 : shifted;
  if (c != 0 && shape1.getDim(dim).getAreUnusedSlotsUnknown()) {
    // The slots that the shifted second operand fills must be zero in the first.
    const CTileTensor first = ctt1.getClearUnknowns();
    return buildConcatenateResult(first, second, dim, false, orig1 + orig2);
  }
  return buildConcatenateResult(ctt1, second, dim, c == 0, orig1 + orig2);
}

CTileTensor TTRemapOps::getConcatenateInterleaved(const CTileTensor& ctt1, const CTileTensor& ctt2,
                                                  int dim)
{
  NorvantaTimer timer("TTRemapOps::getConcatenateInterleaved");
  checkSameContext(ctt1, ctt2);
  const int orig1 = ctt1.getShape().getDim(dim).getOriginalSize();
  // Both operands are laid out afresh in the result shape, as interleaved elements can't be
  // appended by placing tiles in a row. Each part holds 0 where the other has its elements, so one
  // addition joins them.
  TTShape shape = getConcatenateResultShape(ctt1.getShape(), ctt2.getShape(), dim,
                                            orig1 + ctt2.getShape().getDim(dim).getOriginalSize());
  shape.clearUnknowns();
  std::map<std::vector<int>, std::vector<int>> perm2;
  TensorIterator it(ctt2.getShape().getOriginalSizes(false), true);
  do {
    std::vector<int> target = it.getIndices();
    // With orig1 = 5, element 2 of the second operand becomes element 7. Sizes without expansion
    // are walked, so the map names copy 0 of a duplicated dimension and leaves the copies to
    // TTPermutator.
    target[dim] += orig1;
    perm2[target] = it.getIndices();
  } while (it.next());
  // Both plans are checked before either runs.
  TTPermutator p1(ctt1, PermutationUtils::getIdentityPermutation(ctt1.getShape().getOriginalSizes(false)),
                  shape, 1.0);
  TTPermutator p2(ctt2, perm2, shape, 1.0);
  CTileTensor part1(ctt1.getHeContext());
  p1.getPermutation(part1);
  CTileTensor part2(ctt2.getHeContext());
  p2.getPermutation(part2);
  part1.add(part2);
  return part1;
}

void TTRemapOps::concatenateUsingComplexPacking(CTileTensor& ctt1, const CTileTensor& ctt2, int dim)
{
  checkSameContext(ctt1, ctt2);
  const TTShape& shape = ctt1.getShape();
  if (shape != ctt2.getShape())
    shape.reportError("concatenateUsingComplexPacking() failed: shape1 and shape2 are not equal",
                      ctt2.getShape());
  const int packed = shape.getComplexPackedDim();
  if (packed != -1)
    shape.reportError(
        "concatenateUsingComplexPacking() failed: the given tile tensors are already complex "
        "packed",
        packed);
  shape.validateDimExists(dim);
  if (shape.getDim(dim).getOriginalSize() != 1)
    shape.reportError(
        "concatenateUsingComplexPacking() failed: the dimension to concatenate along must have "
        "an original size of 1",
        dim);
  // Element 0 in the real part and element 1 in the imaginary part of one slot is the
  // complex-packed layout of a dimension of tile size 1 only.
  if (shape.getDim(dim).getTileSize() != 1)
    shape.reportError(
        "concatenateUsingComplexPacking() failed: the dimension to concatenate along must have "
        "a tile size of 1",
        dim);
  // A copy is needed, since shape refers into ctt1, which is replaced at the end.
  TTShape newShape = shape;
  newShape.getDim(dim).setOriginalSize(2, false).setIsComplexPacked(true);
  // Forms a + i*b slot by slot, which keeps both tensors in the space of one. The metadata is
  // changed afterwards, because the addition itself works on the operands' own shape.
  CTileTensor res = ctt1.getAdd(ctt2.getMultiplyImaginaryUnit());
  res.internalChangeMetadata(newShape);
  ctt1 = std::move(res);
}

void TTRemapOps::deconcatenateUsingComplexPacking(CTileTensor& ctt1, CTileTensor& ctt2, int dim,
                                                  bool halve)
{
  const TTShape shape = ctt1.getShape();
  shape.validateDimExists(dim);
  if (!shape.getDim(dim).getIsComplexPacked())
    shape.reportError(
        "deconcatenateUsingComplexPacking() failed: The given dimension is not complex packed",
        dim);
  if (shape.getDim(dim).getOriginalSize() != 2)
    shape.reportError("deconcatenateUsingComplexPacking() failed: The dimension to deconcatenate "
                      "must have an original size of 2",
                      dim);
  // For x = a + i*b, the conjugate minus x is -2i*b, and multiplying by i gives 2b; x plus its
  // conjugate gives 2a. A slot holding 3 + 4i yields 6 and 8, or 3 and 4 with halve. Without halve
  // the caller gets doubled values and is spared two scalar multiplications.
  const CTileTensor conj = ctt1.getConjugate();
  CTileTensor imag = conj;
  imag.sub(ctt1);
  imag.multiplyImaginaryUnit();
  CTileTensor real = ctt1;
  real.add(conj);
  TTShape newShape = shape;
  newShape.getDim(dim).setIsComplexPacked(false);
  newShape.getDim(dim).setOriginalSize(1, false);
  real.internalChangeMetadata(newShape);
  imag.internalChangeMetadata(newShape);
  if (halve) {
    real.multiplyScalar(0.5);
    imag.multiplyScalar(0.5);
  }
  // Both arguments are written at the very end, so an error in the steps before leaves them
  // unchanged.
  ctt1 = std::move(real);
  ctt2 = std::move(imag);
}

// ---------------------------------------------------------------------------------------
// Complex packing of a dimension

void TTRemapOps::compressDimensionByComplexPacking(CTileTensor& ctt, int dim, bool negate)
{
  NorvantaTimer timer("compressDimensionByComplexPacking");
  ctt.validatePacked();
  const TTShape& shape = ctt.getShape();
  const int packed = shape.getComplexPackedDim();
  if (packed != -1)
    shape.reportError("compressDimensionByComplexPacking() failed: The tileTensor to be "
                      "compressed is already complex packed in dimension " +
                          std::to_string(packed),
                      packed);
  TTShape newShape = shape;
  newShape.getDim(dim).setIsComplexPacked(true);
  CTileTensor result(ctt.getHeContext(), newShape);
  const std::vector<int> oldExt = shape.getExternalSizes();
  const int e = oldExt[dim];
  TensorIterator n(newShape.getExternalSizes(), true);
  do {
    std::vector<int> cords = n.getIndices();
    const int k = cords[dim];
    cords[dim] = 2 * k;
    CTile& target = result.getTileByFlatIndex(n.getPos());
    // Tiles 2k and 2k + 1 become the real and imaginary parts of result tile k. With 5 tiles the
    // result has 3, and the last one, k = 2, has no partner and stays purely real.
    if (2 * k + 1 < e) {
      std::vector<int> partner = cords;
      partner[dim] = 2 * k + 1;
      // Starting from the odd tile lets the multiplication by i work in place on the result's
      // copy, so ctt is not altered. With negate, the tile holds a - i*b, the conjugate of the
      // usual packing.
      target = ctt.getTileByFlatIndex(flatIndex(oldExt, partner));
      target.multiplyImaginaryUnit();
      if (negate)
        target.negate();
      target.add(ctt.getTileByFlatIndex(flatIndex(oldExt, cords)));
    } else {
      target = ctt.getTileByFlatIndex(flatIndex(oldExt, cords));
    }
  } while (n.next());
  result.internalSetPacked();
  ctt = std::move(result);
}

void TTRemapOps::uncompressComplexPackedDimension(CTileTensor& ctt, int dim, bool halve)
{
  NorvantaTimer timer("uncompressComplexPackedDimension");
  ctt.validatePacked();
  const TTShape& shape = ctt.getShape();
  shape.validateDimExists(dim);
  if (!shape.getDim(dim).getIsComplexPacked())
    shape.reportError("uncompressComplexPackedDimension() failed: dimension " +
                          std::to_string(dim) + " is not complex packed",
                      dim);
  TTShape newShape = shape;
  newShape.getDim(dim).setIsComplexPacked(false);
  CTileTensor result(ctt.getHeContext(), newShape);
  const std::vector<int> newExt = newShape.getExternalSizes();
  // The tile count of the unpacked dimension, which tells whether the last packed tile carries one
  // tile or two.
  const int e = newExt[dim];
  TensorIterator o(shape.getExternalSizes(), true);
  do {
    std::vector<int> cords = o.getIndices();
    const int k = cords[dim];
    const CTile& x = ctt.getTileByFlatIndex(o.getPos());
    cords[dim] = 2 * k;
    CTile& p = result.getTileByFlatIndex(flatIndex(newExt, cords));
    if (2 * k + 1 < e) {
      cords[dim] = 2 * k + 1;
      CTile& q = result.getTileByFlatIndex(flatIndex(newExt, cords));
      q = x;
      q.conjugate();
      p = x;
      // The order matters: q must still be the plain conjugate here, giving 2a in p, before it is
      // turned into (conj - x) * i = 2b. A tensor packed with negate comes back with b of opposite
      // sign.
      p.add(q);
      q.sub(x);
      q.multiplyImaginaryUnit();
      if (halve) {
        p.multiplyScalar(0.5);
        q.multiplyScalar(0.5);
      }
    } else {
      p = x;
      // A tile without a partner is also added to its conjugate. That cancels an imaginary part
      // and doubles the real one, so without halve this tile has the same factor of 2 as the
      // others.
      CTile conj(x);
      conj.conjugate();
      p.add(conj);
      if (halve)
        p.multiplyScalar(0.5);
    }
  } while (o.next());
  result.internalSetPacked();
  ctt = std::move(result);
}

} // namespace norvanta
