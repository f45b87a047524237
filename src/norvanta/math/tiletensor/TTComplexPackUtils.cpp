/*
 * Packs two real values into one complex slot, one as the real and one as the imaginary part, and
 * unpacks them again. encode works straight from a real tensor, finding both positions of each
 * slot with TTIterator, and decode is its inverse. The other route first turns the real tensor
 * into a complex one with complexPackingPreprocessing, which also gives a matching shape, and
 * encodeComplex then encodes complex values tile by tile. Both encoders need a target whose tile
 * array already has the shape's number of used tiles.
 */
#include "norvanta/math/tiletensor/TTComplexPackUtils.h"

#include "norvanta/hebase/Encoder.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/OmpExceptionCatcher.h"
#include "norvanta/math/ComplexTensor.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/PTileTensor.h"
#include "norvanta/math/tiletensor/TTIterator.h"
#include "norvanta/math/tiletensor/TTShape.h"
#include "norvanta/math/tiletensor/TTTileMapping.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

#include <stdexcept>

namespace norvanta {

// Without duplication each value needs a partner for the other half of its slot, so an original
// size of 6 passes and 5 is refused; sizes below 1 are not tested. A duplicated dimension is
// judged by its duplication count instead, because encode writes the same value into both halves.
void TTComplexPackUtils::validateDimValues(const TTDim& dim)
{
  if (dim.isInterleaved())
    throw std::invalid_argument("complex-packing currently does not support the interleaved mode");
  if (dim.getNumDuplicated() == 1 && dim.getOriginalSize() >= 1 && dim.getOriginalSize() % 2 != 0)
    throw std::invalid_argument("complex-packing currently supports only even number of values");
  if (dim.getNumDuplicated() != 1 && dim.getNumDuplicated() % 2 != 0)
    throw std::invalid_argument(
        "complex-packing currently supports only even number of duplicated values");
}

// Addition works on the real and imaginary parts separately, so both sides must be packed. In a
// product one side must be real and fully duplicated: (1+2i) * 3 = 3+6i scales both values,
// whereas (1+2i) * (3+4i) = -5+10i mixes them. Operand order doesn't matter, since fits is tried
// both ways.
bool TTComplexPackUtils::isCompatible(const TTDim& a, const TTDim& b, ActionType at)
{
  if (!a.getIsComplexPacked() && !b.getIsComplexPacked())
    return true;
  switch (at) {
  case ADDITIVE_ACTION_TYPE:
    return a.getIsComplexPacked() && b.getIsComplexPacked();
  case MULTIPLICATIVE_ACTION_TYPE: {
    auto fits = [](const TTDim& c, const TTDim& r) {
      return c.getIsComplexPacked() && c.getNumDuplicated() <= 1 && !r.getIsComplexPacked() &&
             r.isFullyDuplicated();
    };
    return fits(a, b) || fits(b, a);
  }
  default:
    return false;
  }
}


// Rebuilds the packed dimension with its sizes counted in slots, so that each complex number
// counts as one element. The other dimensions are copied unchanged.
TTShape TTComplexPackUtils::createPreprocessedShapeForComplexPacking(const TTShape& shape)
{
  const int c = shape.getComplexPackedDim();
  if (c < 0)
    shape.reportError("Cannot perform complex-packing preprocessing: no complex packed dimension",
                      -1);
  const TTDim& src = shape.getDim(c);
  const int dup = src.getNumDuplicated() > 1 ? src.getNumDuplicatedSlots() : 1;
  const int orig = src.getOriginalSizeSlots();
  // One construction validates the new dimension once: changing the fields one by one
  // would pass through a complex-packed dimension with an odd count, which is refused.
  TTDim dim(orig, src.getTileSize(), dup, src.getAreUnusedSlotsUnknown(), false, false);
  // The constructor call above carries no diagonalization, so it is set again from the source
  // dimension.
  if (src.isDiagonalized())
    dim.setDiagonalized(true, src.getDiagonalizedBlockSize(), src.getDiagonalizedDimIndex());
  TTShape res = shape;
  res.getDim(c) = dim;
  // The tile count must survive the change, because encodeComplex compares the target's tile array
  // with the count of the shape it is given.
  if (res.getNumUsedTiles() != shape.getNumUsedTiles())
    throw std::runtime_error("Original shape " + shape.toString(VERBOSITY_REGULAR) +
                             " and result shape " + res.toString(VERBOSITY_REGULAR) +
                             " has mismatching tile numbers: " +
                             std::to_string(shape.getNumUsedTiles()) + " vs " +
                             std::to_string(res.getNumUsedTiles()));
  return res;
}

// The block is normally the tile size of the packed dimension. When that is the first dimension of
// a diagonalized shape, its tile size must be 1 and the second dimension's tile size takes over:
// tile sizes 1 and 8 give k = 8, and the original size must then be a multiple of 16, so 32 fits
// and 24 does not.
int TTComplexPackUtils::getBlockSize(const TTShape& shape)
{
  const int c = shape.getComplexPackedDim();
  if (c < 0)
    shape.reportError("Cannot perform complex-packing preprocessing: no complex packed dimension",
                      -1);
  int k = shape.getDim(c).getTileSize();
  if (shape.isDiagonalized() && c == 0) {
    if (shape.getDim(0).getTileSize() > 1)
      shape.reportError("Complex packing of the first diagonalized dimension is currently only "
                        "supported for tile size=1",
                        -1);
    k *= shape.getDim(1).getTileSize();
    if (shape.getDim(0).getOriginalSize() % (2 * k) != 0)
      shape.reportError("Complex packing of the first diagonalized dimension is currently only "
                        "supported for original size which is a multiple of twice the tile "
                        "sizes of the first two dimensions",
                        -1);
  }
  return k;
}

// Both results are built in locals before either output is assigned, so a failure while building
// them leaves the outputs as they were. It also lets outShape be the same object as shape, which
// is read for the last time before the first move.
void TTComplexPackUtils::complexPackingPreprocessing(const TTShape& shape,
                                                     const DoubleTensor& tensor,
                                                     TTShape& outShape, ComplexTensor& outTensor)
{
  const int k = getBlockSize(shape);
  TTShape pre = createPreprocessedShapeForComplexPacking(shape);
  ComplexTensor packed = ComplexTensor::createPacked(tensor, shape.getComplexPackedDim(), k);
  outShape = std::move(pre);
  outTensor = std::move(packed);
}

void TTComplexPackUtils::encodeComplex(PTileTensor& target, const TTShape& shape,
                                       const Encoder& encoder, const ComplexTensor& values,
                                       int chainIndex,
                                       const std::shared_ptr<const TTTileMapping>& mapping,
                                       bool fill)
{
  const int n = shape.getNumUsedTiles();
  always_assert(static_cast<int>(target.tiles.size()) == n);
  // An exception must not leave an OpenMP parallel region, so the catcher holds it inside the loop
  // and rethrow raises it afterwards. Each iteration writes just its own tile.
  OmpExceptionCatcher catcher;
#pragma omp parallel for schedule(static) if (n > 1)
  for (int t = 0; t < n; ++t)
    catcher.run([&] {
      std::vector<std::complex<double>> vals;
      // Without fill the encoder receives an empty vector, and values is not read.
      if (fill)
        TTEncoder::extractTileValues(vals, values, shape, t, mapping);
      encoder.encode(target.tiles[t], vals, chainIndex);
    });
  catcher.rethrow();
}

void TTComplexPackUtils::encode(PTileTensor& target, const DoubleTensor& tensor,
                                const Encoder& encoder, int chainIndex, bool fill)
{
  const TTShape& shape = target.shape;
  const int cdim = shape.getComplexPackedDim();
  always_assert(cdim >= 0);
  const int n = shape.getNumUsedTiles();
  always_assert(static_cast<int>(target.tiles.size()) == n);
  const int slots = shape.getNumSlotsInTile();
  const bool dup = shape.getDim(cdim).getNumDuplicated() > 1;
  OmpExceptionCatcher catcher;
#pragma omp parallel for schedule(static) if (n > 1)
  for (int t = 0; t < n; ++t)
    catcher.run([&] {
      std::vector<std::complex<double>> vals;
      if (fill) {
        // Slots the iterator reports as unused keep this zero.
        vals.assign(slots, {0, 0});
        TTIterator it(shape);
        it.setTile(t);
        // A continue in a do-while jumps to the condition, so skipping an unused slot still
        // advances the iterator.
        do {
          if (!it.isUsed())
            continue;
          const double re = tensor.at(it.getOriginalPos());
          // The values 3 and 7 at a slot's two positions become 3+7i, while a duplicated 3 becomes
          // 3+3i with no second position looked up.
          const double im = dup ? re : tensor.at(it.getOriginalComplexPackedImaginaryPos());
          vals[it.getInternalPos()] = {re, im};
        } while (it.nextInTile());
      }
      encoder.encode(target.tiles[t], vals, chainIndex);
    });
  catcher.rethrow();
}

// The caller must size result beforehand, since elements are written in place through at and those
// that no used slot maps to keep their old value.
void TTComplexPackUtils::decode(DoubleTensor& result, const PTileTensor& source,
                                const Encoder& encoder)
{
  const TTShape& shape = source.shape;
  const int cdim = shape.getComplexPackedDim();
  always_assert(cdim >= 0);
  const int n = shape.getNumUsedTiles();
  const bool dup = shape.getDim(cdim).getNumDuplicated() > 1;
  OmpExceptionCatcher catcher;
#pragma omp parallel for schedule(static) if (n > 1)
  for (int t = 0; t < n; ++t)
    catcher.run([&] {
      const std::vector<std::complex<double>> vals = encoder.decodeComplex(source.tiles.at(t));
      TTIterator it(shape);
      it.setTile(t);
      do {
        if (!it.isUsed())
          continue;
        const std::complex<double> v = vals.at(it.getInternalPos());
        result.at(it.getOriginalPos()) = v.real();
        // With duplication the imaginary part repeats the real one, so there is no second element
        // to write.
        if (!dup)
          result.at(it.getOriginalComplexPackedImaginaryPos()) = v.imag();
      } while (it.nextInTile());
    });
  catcher.rethrow();
}

} // namespace norvanta
