/*
 * Rearranges the contents of encrypted tile tensors by two routes: moving one dimension with
 * duplication, a mask and a sum, or building a coordinate map and handing it to TTPermutator.
 * Reordering, reshaping and flattening all end in getModifyMappingAndShape, which chooses between
 * returning a copy, the move and the permutation. Slicing and changing the interleaving build
 * their own target shape and go straight to the permutator. In each case the target shape has to
 * be settled first, because both the mask and the permutation are laid out from it. The functions
 * keep no state between calls and return a new tensor.
 */
#include "norvanta/math/tiletensor/TTRemapOps.h"

#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/HeTensorMetadata.h"
#include "norvanta/base/MathUtils.h"
#include "norvanta/math/tiletensor/PTileTensor.h"
#include "norvanta/math/tiletensor/PermutationUtils.h"
#include "norvanta/math/tiletensor/PlainShape.h"
#include "norvanta/math/tiletensor/TTEncoder.h"
#include "norvanta/math/tiletensor/TensorDimensionMapping.h"
#include "norvanta/math/TensorIterator.h"

#include <map>
#include <stdexcept>
#include <string>

namespace norvanta {

// ---------------------------------------------------------------------------------------
// Moving dimensions

bool TTRemapOps::isShapeValidForMoveDim(const TTShape& shape, int srcDim, int dstDim)
{
  shape.validateDimExists(srcDim);
  shape.validateDimExists(dstDim);
  const TTDim& s = shape.getDim(srcDim);
  const TTDim& d = shape.getDim(dstDim);
  // getMoveDim spreads the content of srcDim along dstDim, so dstDim may hold just one value,
  // either alone among known unused slots or already repeated over the whole tile. A partial
  // duplication fits neither case and is refused.
  return s.getNumDuplicated() == 1 && d.getOriginalSize() == 1 &&
         (d.getNumDuplicated() == 1 || d.isFullyDuplicated()) && !d.getAreUnusedSlotsUnknown();
}

// Works on metadata alone. Tile sizes must match position by position, and a dimension that stays
// put must keep its interleaving. Every false return leaves src and dst at -1, and so does the
// true return for "nothing moves", so callers need the return value to tell the two apart.
bool TTRemapOps::reorderFitsMoveDim(const TTShape& shape, const std::vector<int>& dimOrder,
                                    const TTShape& newTileLayout, int& src, int& dst)
{
  src = -1;
  dst = -1;
  if (shape.getTileSizes() != newTileLayout.getTileSizes())
    return false;
  // Open entries (-1) are filled on a copy, so that the loop below can compare a complete
  // permutation with the identity.
  std::vector<int> perm = dimOrder;
  MathUtils::fillPerm(perm);
  std::vector<int> moved;
  for (int dim = 0; dim < shape.getNumDims(); ++dim) {
    always_assert(perm.at(dim) != -1);
    if (perm[dim] != dim) {
      moved.push_back(dim);
      continue;
    }
    const TTDim& cur = shape.getDim(dim);
    // A dimension of original size 1 may differ in interleaving here, because getMoveDim can
    // switch its flag without moving any element.
    if (cur.getOriginalSize() == 1)
      continue;
    const TTDim& next = newTileLayout.getDim(dim);
    if (cur.isInterleaved() != next.isInterleaved())
      return false;
    // An external size of -1 in the target means it was left open, so any current value is
    // accepted.
    if (next.isInterleaved() && next.getExternalSize() != -1 &&
        next.getExternalSize() != cur.getExternalSize())
      return false;
  }
  if (moved.empty())
    return true;
  // Two displaced entries of a permutation can only be a swap. Longer cycles move more than one
  // dimension and are left to the permutation engine.
  if (moved.size() != 2)
    return false;
  const int a = moved[0];
  const int b = moved[1];
  // Both directions are tried, since the empty dimension may be on either side. With original
  // sizes (1, 5) and order (1, 0), a = 0 cannot be the source because dimension 1 has size 5; the
  // second test then gives src = 1 and dst = 0. If both have size 1, the first direction wins.
  if (isShapeValidForMoveDim(shape, a, b)) {
    src = a;
    dst = b;
    return true;
  }
  if (isShapeValidForMoveDim(shape, b, a)) {
    src = b;
    dst = a;
    return true;
  }
  return false;
}

// Moves src into dst by building a square and keeping its diagonal. For values (a, b, c) along
// src, duplication over dst gives rows aaa, bbb, ccc; the mask leaves a00, 0b0, 00c; summing over
// src leaves (a, b, c) along dst. The mask's diagonal holds scale, so scaling needs no
// multiplication of its own.
CTileTensor TTRemapOps::getMoveDim(const CTileTensor& ctt, const std::vector<int>& dimOrder,
                                   const TTShape& newTileLayout, double scale)
{
  NorvantaTimer timer("TTRemapOps::getMoveDim");
  ctt.validatePacked();
  const TTShape shape = ctt.getShape();
  int src = -1;
  int dst = -1;
  always_assert(reorderFitsMoveDim(shape, dimOrder, newTileLayout, src, dst));
  CTileTensor result = ctt;
  for (int d = 0; d < shape.getNumDims(); ++d) {
    if (d == src || d == dst)
      continue;
    const TTDim& resDim = result.getShape().getDim(d);
    if (resDim.isInterleaved() != newTileLayout.getDim(d).isInterleaved()) {
      // reorderFitsMoveDim has already refused a change of interleaving for larger unmoved
      // dimensions, so a failure here means the two functions no longer agree.
      always_assert(resDim.getOriginalSize() == 1);
      result.setDimInterleaved(d, newTileLayout.getDim(d).isInterleaved());
    }
  }
  if (src == -1 || dst == -1) {
    always_assert(src == -1 && dst == -1);
    // Without a move there is no mask to carry the scale, so it is applied here, and skipped when
    // it is 1 within tolerance to save a multiplication.
    if (!MathUtils::isEqual(scale, 1, 1e-10))
      result.multiplyScalar(scale);
    return result;
  }
  always_assert(src != dst);

  const int n = shape.getDim(src).getOriginalSize();
  TTShape maskShape;
  for (int d = 0; d < shape.getNumDims(); ++d) {
    if (d == src) {
      // The mask has to line up with two layouts at once: along src it follows the tensor as it is
      // now, along dst the layout being moved into, with room for n elements.
      maskShape.addDim(result.getShape().getDim(src));
    } else if (d == dst) {
      TTDim m = newTileLayout.getDim(dst);
      m.setOriginalSize(n, true);
      maskShape.addDim(m);
      // A dst that is already fully duplicated holds the needed copies. The interleaving is
      // switched while dst still has original size 1, before it takes on n elements.
      if (!result.getShape().getDim(dst).isFullyDuplicated())
        result.duplicateOverDim(dst);
      result.setDimInterleaved(dst, newTileLayout.getDim(dst).isInterleaved());
    } else {
      const int t = newTileLayout.getDim(d).getTileSize();
      // The remaining dimensions get one mask value repeated over all t slots, so the mask acts on
      // src and dst alone.
      maskShape.addDim(TTDim(1, t, t, false, newTileLayout.getDim(d).isInterleaved(), false));
    }
  }
  maskShape.clearUnknowns();

  DoubleTensor mask(std::vector<int>{n, n});
  for (int i = 0; i < n; ++i)
    mask.at(i, i) = scale;
  // The mask's original sizes are n at src and dst and 1 elsewhere, for example (n, 1, n). A
  // scaled identity is symmetric, so it makes no difference whether src or dst comes first.
  mask.reshape(maskShape.getOriginalSizes(), false, true);
  PTileTensor plainMask(ctt.getHeContext());
  TTEncoder(ctt.getHeContext()).encode(plainMask, maskShape, mask, result.getChainIndex());
  result.multiplyPlainAndSum(plainMask, src);
  // This must follow the sum: until then src still holds n elements, and changing the flag would
  // misdescribe where they sit.
  result.setDimInterleaved(src, newTileLayout.getDim(src).isInterleaved());
  return result;
}

CTileTensor TTRemapOps::getModifyInterleavedDims(const CTileTensor& ctt,
                                                 const std::vector<int>& externalSizes,
                                                 double scale)
{
  NorvantaTimer timer("TTRemapOps::getModifyInterleavedDims");
  ctt.validatePacked();
  const TTShape& shape = ctt.getShape();
  if (shape.isDiagonalized())
    shape.reportError("Currently modify interleaved dims is not supported for diagonalized shapes",
                      -1);
  if (static_cast<int>(externalSizes.size()) != shape.getNumDims())
    shape.reportError(
        "Interleaved external sizes info should be of the same order as the current shape", -1);
  TTShape target = shape;
  target.clearUnknowns();
  for (int i = 0; i < target.getNumDims(); ++i) {
    // An entry of -1 leaves the dimension's present tiling in the target.
    if (externalSizes[i] == -1)
      continue;
    target.getDim(i).setInterleaved(true, 1);
    target.getDim(i).setInterleavedExternalSize(externalSizes[i]);
  }
  // The identity permutation keeps every element's logical coordinates. All slot movement comes
  // from the difference between the tensor's own shape and target.
  TTPermutator p(ctt, PermutationUtils::getIdentityPermutation(shape.getOriginalSizes(false)),
                 target, scale);
  CTileTensor res(ctt.getHeContext());
  p.getPermutation(res);
  return res;
}

// ---------------------------------------------------------------------------------------
// Reordering, reshaping and slicing

bool TTRemapOps::shouldModifyMappingAndShape(const TensorDimensionMapping& currentMapping,
                                             const TensorDimensionMapping& targetMapping,
                                             const TTShape& currentShape,
                                             const TTShape& targetShape)
{
  always_assert(!currentShape.isIncomplete());
  always_assert(!targetShape.isIncomplete());
  always_assert(currentShape.getNumOriginalSlots() == targetShape.getNumOriginalSlots());
  currentMapping.validateCompatible(currentShape);
  targetMapping.validateCompatible(targetShape);
  if (currentShape.getOriginalSizes(false) != targetShape.getOriginalSizes(false))
    return true;
  if (currentShape.getIncompleteTileSizesAndInterleaved() !=
      targetShape.getIncompleteTileSizesAndInterleaved())
    return true;
  // Reached only when sizes and tile layouts agree, yet elements may still have to move: a 4 x 4
  // matrix in square tiles and its transpose differ in the mapping alone. Size-1 dimensions are
  // removed first, on copies, because their position moves no element.
  TensorDimensionMapping cur = currentMapping;
  TensorDimensionMapping tgt = targetMapping;
  cur.removeDegenerateDims(currentShape, {});
  tgt.removeDegenerateDims(targetShape, {});
  return cur != tgt;
}

// Validation and completion of the target come before any choice of route, because
// shouldModifyMappingAndShape asserts complete shapes. The permutation is the fallback that
// handles general mappings and changed sizes, which the move does not.
CTileTensor TTRemapOps::getModifyMappingAndShape(const CTileTensor& ctt,
                                                 const TensorDimensionMapping& currentMapping,
                                                 const TensorDimensionMapping& targetMapping,
                                                 const TTShape& requestedShape, bool elementOrder,
                                                 double scale, bool noMove)
{
  NorvantaTimer timer("TTRemapOps::getModifyMappingAndShape");
  ctt.validatePacked();
  const TTShape& shape = ctt.getShape();
  for (int d = 0; d < shape.getNumDims(); ++d)
    shape.allowDimPacking(d, {BASIC_TILING_METHOD, INTERLEAVED_TILING_METHOD},
                          {UNKNOWN_VALUES_DIM_FLAG, FULLY_DUPLICATED_DIM_FLAG},
                          "getModifyMappingAndShape");
  TTShape targetShape = requestedShape;
  // Unlike the source, the target may not declare unknown unused slots.
  for (int d = 0; d < targetShape.getNumDims(); ++d)
    targetShape.allowDimPacking(d, {BASIC_TILING_METHOD, INTERLEAVED_TILING_METHOD},
                                {FULLY_DUPLICATED_DIM_FLAG}, "getModifyMappingAndShape");
  always_assert(targetShape.getNumSlotsInTile() == ctt.getShape().getNumSlotsInTile());
  if (targetShape.isIncomplete()) {
    always_assert(targetShape.getNumDims() == targetMapping.getOrder());
    always_assert(currentMapping.getOrigOrder() == targetMapping.getOrigOrder());
    const std::vector<int> modelShape = currentMapping.computeOriginalShape(shape);
    // Filled field by field: the metadata's own validation refuses the incomplete shape
    // that it is about to complete.
    HeTensorMetadata helper;
    helper.plainShape = PlainShape(modelShape);
    helper.tensorDimensionMapping = targetMapping;
    helper.ttShape = targetShape;
    helper.fillOrigSizesFromPlain();
    // Sizes the caller did fill in are checked against those derived from the model shape, so a
    // contradictory target fails instead of being overwritten.
    for (int i = 0; i < targetShape.getNumDims(); ++i)
      if (targetShape.getOriginalSizes().at(i) != -1)
        always_assert(targetShape.getOriginalSizes().at(i) ==
                      helper.ttShape.getOriginalSizes().at(i));
    targetShape.setOriginalSizes(helper.ttShape.getOriginalSizes(), true);
  }
  always_assert(targetShape.getNumOriginalSlots() == ctt.getShape().getNumOriginalSlots());
  currentMapping.validateCompatible(shape);
  targetMapping.validateCompatible(targetShape);

  if (!shouldModifyMappingAndShape(currentMapping, targetMapping, shape, targetShape)) {
    if (MathUtils::isEqual(scale, 1, 1e-10))
      return ctt;
    return ctt.getMultiplyScalar(scale);
  }

  // Splitting model dimensions that span several packed dimensions gives each part its own index,
  // so the loop below can copy one index into one packed coordinate.
  const TensorDimensionMapping currentSplit =
      TensorDimensionMapping::createWithSplitOrigDims(currentMapping);
  const TensorDimensionMapping targetSplit =
      TensorDimensionMapping::createWithSplitOrigDims(targetMapping);
  const std::vector<int> currentO2P = currentSplit.getOrigToPackedMapping();
  const std::vector<int> targetO2P = targetSplit.getOrigToPackedMapping();
  const std::vector<int> currentSizes = currentSplit.computeOriginalShape(shape);
  const std::vector<int> targetSizes = targetSplit.computeOriginalShape(targetShape);

  // Equal split sizes mean the content changes place without being regrouped, which a single move
  // requires.
  if (!noMove && !currentMapping.isGeneral() && !targetMapping.isGeneral() &&
      currentSizes == targetSizes) {
    const std::vector<int> dimOrder =
        targetMapping.computePackedDimsConvertingPermutation(currentMapping);
    int src = -1;
    int dst = -1;
    if (reorderFitsMoveDim(shape, dimOrder, targetShape, src, dst))
      return getMoveDim(ctt, dimOrder, targetShape, scale);
  }

  std::map<std::vector<int>, std::vector<int>> perm;
  TensorIterator cur(currentSizes, elementOrder);
  TensorIterator tgt(targetSizes, elementOrder);
  // Both iterators advance together, pairing the k-th element of each side; the equal slot counts
  // asserted above make them finish together. Reshaping 2 x 3 to 3 x 2 with elementOrder false and
  // trivial mappings, k = 4 is (1, 1) in the source and (2, 0) in the target.
  do {
    // Packed dimensions that no model dimension maps to keep coordinate 0.
    std::vector<int> curCords(currentMapping.getOrder(), 0);
    for (size_t j = 0; j < currentO2P.size(); ++j)
      if (currentO2P[j] >= 0)
        curCords[currentO2P[j]] = cur.getIndex(static_cast<int>(j));
    std::vector<int> tgtCords(targetMapping.getOrder(), 0);
    for (size_t j = 0; j < targetO2P.size(); ++j)
      if (targetO2P[j] >= 0)
        tgtCords[targetO2P[j]] = tgt.getIndex(static_cast<int>(j));
    // The map runs from target to source coordinates, the direction getSlice uses too.
    perm[tgtCords] = curCords;
  } while (cur.next() && tgt.next());

  TTPermutator p(ctt, perm, targetShape, scale);
  CTileTensor res(ctt.getHeContext());
  p.getPermutation(res);
  return res;
}

CTileTensor TTRemapOps::getReorderDims(const CTileTensor& ctt, const std::vector<int>& order,
                                       double scale)
{
  NorvantaTimer timer("TTRemapOps::getReorderDims");
  ctt.validatePacked();
  const TTShape& shape = ctt.getShape();
  const int n = shape.getNumDims();
  std::vector<bool> seen(n, false);
  bool ok = static_cast<int>(order.size()) == n;
  for (size_t k = 0; ok && k < order.size(); ++k) {
    if (order[k] < 0 || order[k] >= n || seen[order[k]])
      ok = false;
    else
      seen[order[k]] = true;
  }
  if (!ok)
    throw std::invalid_argument(
        "New order of dimensions must include all the dimensions of the tile tensor");
  // Only tile sizes are set; original sizes are completed later from the mapping. Reordering sizes
  // (5, 3) in tiles (8, 4) by (1, 0) gives sizes (3, 5) in the same tiles, so the 5 elements now
  // span two tiles.
  TTShape target(shape.getTileSizes());
  for (int k = 0; k < n; ++k) {
    const TTDim& from = shape.getDim(order[k]);
    target.getDim(k).setInterleaved(from.isInterleaved(), 1);
    // Interleaving travels with the content, but the external size is kept only for a dimension
    // that stays in place, since a moved one may meet a different tile size.
    if (from.isInterleaved() && order[k] == k)
      target.getDim(k).setInterleavedExternalSize(from.getExternalSize());
  }
  // Both sides enumerate the same model sizes, so the elementOrder passed here does not affect the
  // pairing. Moves are allowed, which lets a swap with an empty dimension avoid the permutation.
  return getModifyMappingAndShape(ctt, TensorDimensionMapping::createTrivial(n, -1),
                                  TensorDimensionMapping::createFromPerm(order), target, false,
                                  scale, false);
}

CTileTensor TTRemapOps::getReshape(const CTileTensor& ctt, const std::vector<int>& newShape,
                                   const TensorDimensionMapping& currentMapping,
                                   const TensorDimensionMapping& newMapping, bool elementOrder,
                                   double scale)
{
  NorvantaTimer timer("TTRemapOps::getReshape");
  ctt.validatePacked();
  const TTShape target = getReshapeTarget(ctt.getShape(), newShape, newMapping);
  // Passing noMove as true keeps a reshape off the single-move route; an unchanged layout is still
  // returned as a copy.
  return getModifyMappingAndShape(ctt, currentMapping, newMapping, target, elementOrder, scale,
                                  true);
}

TTShape TTRemapOps::getReshapeTarget(const TTShape& shape, const std::vector<int>& newShape,
                                     const TensorDimensionMapping& newMapping)
{
  if (shape.isDiagonalized())
    shape.reportError("Currently reshape is not supported for diagonalized shapes", -1);
  if (shape.getNumComplexPackedDims() > 0)
    shape.reportError("Currently reshape is not supported for shapes with complex-packed dimensions",
                      -1);
  return newMapping.buildSimpleTtShape(PlainShape(newShape),
                                       shape.getIncompleteTileSizesAndInterleaved(), false);
}

CTileTensor TTRemapOps::getFlatten(const CTileTensor& ctt, int axis,
                                   const TensorDimensionMapping& currentMapping,
                                   const TensorDimensionMapping& newMapping, bool elementOrder,
                                   double scale)
{
  NorvantaTimer timer("TTRemapOps::getFlatten");
  ctt.validatePacked();
  if (axis < 0)
    throw std::runtime_error("Illegal flatten axis " + std::to_string(axis) +
                             ", axis cannot be negative");
  // An axis equal to the order is legal and puts everything in the outer size.
  if (axis > currentMapping.getOrigOrder())
    throw std::runtime_error(
        "Illegal flatten axis " + std::to_string(axis) +
        ", axis cannot be greater than the order of the original shape, defined by the mapping: " +
        currentMapping.toString(VERBOSITY_REGULAR));
  const std::vector<int> sizes = currentMapping.computeOriginalShape(ctt.getShape());
  int outer = 1;
  int inner = 1;
  // Sizes (2, 3, 4) with axis 1 give (2, 12); axis 0 gives (1, 24), as an empty product stays 1.
  for (int i = 0; i < static_cast<int>(sizes.size()); ++i)
    (i < axis ? outer : inner) *= sizes[i];
  return getReshape(ctt, {outer, inner}, currentMapping, newMapping, elementOrder, scale);
}

CTileTensor TTRemapOps::getSlice(const CTileTensor& ctt, const std::vector<int>& starts,
                                 const std::vector<int>& ends, const std::vector<int>& axes)
{
  NorvantaTimer timer("TTRemapOps::getSlice");
  ctt.validatePacked();
  const TTShape& shape = ctt.getShape();
  if (starts.size() != axes.size() || ends.size() != axes.size())
    throw std::invalid_argument("getSlice: starts, ends and axes must have the same length");
  TTShape target = shape;
  for (size_t d = 0; d < axes.size(); ++d) {
    const int n = axes[d];
    shape.allowDimPacking(n, {BASIC_TILING_METHOD, INTERLEAVED_TILING_METHOD},
                          {UNKNOWN_VALUES_DIM_FLAG, FULLY_DUPLICATED_DIM_FLAG,
                           CUSTOM_DUPLICATED_DIM_FLAG},
                          "getSlice");
    const TTDim& from = shape.getDim(n);
    // Bounds are checked here so that a bad slice is refused with a message instead of
    // reaching the permutation's coordinate checks.
    if (starts[d] < 0 || ends[d] <= starts[d] || ends[d] > from.getOriginalSize())
      shape.reportError("getSlice: slice " + std::to_string(starts[d]) + " to " +
                            std::to_string(ends[d]) + " is outside the dimension",
                        n);
    // The sliced dimension is described afresh without the source's duplication, while an
    // interleaved one takes over the source's external size.
    TTDim sliced(ends[d] - starts[d], from.getTileSize(), 1, false, from.isInterleaved(), false);
    if (from.isInterleaved())
      sliced.setInterleavedExternalSize(from.getExternalSize());
    target.getDim(n) = sliced;
  }
  target.clearUnknowns();
  std::map<std::vector<int>, std::vector<int>> perm;
  TensorIterator it(target.getOriginalSizes(false), true);
  do {
    std::vector<int> source = it.getIndices();
    // Only sliced axes are offset. Taking 2 to 5 of a dimension fills target positions 0, 1, 2
    // from source positions 2, 3, 4.
    for (size_t d = 0; d < axes.size(); ++d)
      source[axes[d]] += starts[d];
    perm[it.getIndices()] = source;
  } while (it.next());
  TTPermutator p(ctt, perm, target, 1.0);
  CTileTensor res(ctt.getHeContext());
  p.getPermutation(res);
  return res;
}

} // namespace norvanta
