/*
 * Spreads a packed encrypted column over single-value tiles, and counts ones in sliding windows
 * over encrypted 0/1 values. The counting is built up by window length: layer 1 comes straight
 * from the indicators, and each longer layer combines layer 1 with the layer one element shorter.
 * Results are filled tile by tile in a fresh tensor, marked packed, and moved into the output
 * last, so the output may be the same object as an input.
 */
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/base/OmpExceptionCatcher.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/base/MathUtils.h"
#include "norvanta/math/evaluator/TTFunctionEvaluator.h"

#include <stdexcept>

namespace norvanta {

namespace {

// The tile at per-dimension indices (t, j) of a two-dimensional tensor being filled.
CTile& tileAt(CTileTensor& c, int t, int j) { return c.getTileByFlatIndex(c.tileIndsToFlatInd({t, j})); }

const CTile& tileAt(const CTileTensor& c, int t, int j)
{
  return c.getTileByFlatIndex(c.tileIndsToFlatInd({t, j}));
}

} // namespace

CTile TTFunctionEvaluator::constantTile(int value) const
{
  CTile c(he);
  Encoder(he).encodeEncrypt(c, std::vector<int>(he.slotCount(), value), -1);
  return c;
}

void TTFunctionEvaluator::reshapeVectorHorizontalToVertical(CTileTensor& res,
                                                            const CTileTensor& src) const
{
  NorvantaTimer::ScopedPush timer("TTFunctionEvaluator::reshapeVectorHorizontalToVertical");
  checkContext(src, "reshapeVectorHorizontalToVertical");
  checkOutput(res, "reshapeVectorHorizontalToVertical");
  const TTShape& in = src.getShape();
  if (in.getNumDims() != 2)
    throw std::runtime_error("reshapeVector: src must be of 2 dimension");
  const int n = in.getDim(0).getOriginalSize();
  const int s = he.slotCount();
  const bool interleaved = in.getDim(0).isInterleaved();
  TTShape out;
  out.addDim(TTDim(1, s, 1, true, interleaved));
  out.addDim(TTDim(n, 1));
  CTileTensor r(he, out);
  const int a = src.getNumUsedTiles();
  ompParallelFor(n, [&](int i) {
    // Interleaved elements are dealt out over the a tiles in turn; otherwise they fill one tile
    // after another. With s = 4 and n = 6, a is 2, and element 5 sits in tile 1 either way, at
    // slot 2 when interleaved and at slot 1 when not.
    const int tile = interleaved ? i % a : i / s;
    const int offset = interleaved ? i / a : i % s;
    CTile& dest = tileAt(r, 0, i);
    dest = tileAt(src, tile, 0);
    // The rotation brings element i to slot 0 and carries its neighbours along, which is why the
    // remaining slots hold no usable value.
    if (offset != 0)
      dest.rotate(offset);
  });
  // The tiles were written directly, so the tensor must be marked as packed before other
  // operations may read it.
  r.internalSetPacked();
  res = std::move(r);
}

int TTFunctionEvaluator::checkIndicators(const CTileTensor& indicators) const
{
  checkContext(indicators, "partialSumsIndicators");
  const TTShape& in = indicators.getShape();
  if (in.getNumDims() != 2)
    throw std::runtime_error("partialSumsIndicators: src must be of 2 dimension");
  if (!in.getDim(0).isInterleaved())
    throw std::runtime_error("partialSumsIndicators: src must be interleaved.");
  const int n = in.getDim(0).getOriginalSize();
  if (n < 2)
    throw std::runtime_error("partialSumsIndicators: src must contain at least 2 entries");
  return n;
}

void TTFunctionEvaluator::partialSumsIndicatorsGetLayerZero(CTileTensor& res,
                                                            const CTileTensor& indicators) const
{
  checkOutput(res, "partialSumsIndicators");
  const int n = checkIndicators(indicators);
  TTShape out;
  out.addDim(indicators.getShape().getDim(0));
  out.addDim(TTDim(n, 1));
  CTileTensor r(he, out);
  // Each constant is encrypted once ahead of the parallel loop and then copied into every tile
  // that needs it.
  const CTile zero = constantTile(0);
  const CTile one = constantTile(1);
  const int a = indicators.getNumUsedTiles();
  // k runs through the a tiles of column 0 first, so k < a selects exactly that column: a window
  // of no elements holds zero ones. Only the shape of the indicators is used, not their values.
  ompParallelFor(a * n, [&](int k) { tileAt(r, k % a, k / a) = k < a ? one : zero; });
  r.internalSetPacked();
  res = std::move(r);
}

void TTFunctionEvaluator::partialSumsIndicatorsGetLayerOne(CTileTensor& res,
                                                           const CTileTensor& indicators) const
{
  checkOutput(res, "partialSumsIndicators");
  const int n = checkIndicators(indicators);
  TTShape out;
  out.addDim(indicators.getShape().getDim(0));
  out.addDim(TTDim(n, 1));
  CTileTensor r(he, out);
  const CTile zero = constantTile(0);
  const int a = indicators.getNumUsedTiles();
  ompParallelFor(a * n, [&](int k) {
    const int t = k % a;
    const int j = k / a;
    CTile& dest = tileAt(r, t, j);
    // A single element cannot hold two or more ones, so these columns are zero.
    if (j > 1) {
      dest = zero;
      return;
    }
    dest = indicators.getTileByFlatIndex(t);
    // (x - 1) * -1 is 1 - x: an indicator of 1 becomes 0, and 0 becomes 1.
    if (j == 0) {
      dest.addScalar(-1);
      dest.multiplyScalar(-1);
    }
  });
  r.internalSetPacked();
  res = std::move(r);
}

void TTFunctionEvaluator::partialSumsIndicatorsGetLayer(CTileTensor& res,
                                                        const CTileTensor& layerOne,
                                                        const CTileTensor& prevLayer,
                                                        int len) const
{
  checkContext(layerOne, "partialSumsIndicatorsGetLayer");
  checkContext(prevLayer, "partialSumsIndicatorsGetLayer");
  checkOutput(res, "partialSumsIndicatorsGetLayer");
  if (len < 2)
    throw std::invalid_argument("partialSumsIndicatorsGetLayer: len must be at least 2, got " +
                                std::to_string(len));
  // One shape for both layers lets the same tile and column indices address either of them.
  if (!(layerOne.getShape() == prevLayer.getShape()) || layerOne.getShape().getNumDims() != 2)
    throw std::invalid_argument(
        "partialSumsIndicatorsGetLayer: the two layers must share one two-dimensional shape");
  const int n = layerOne.getShape().getDim(0).getOriginalSize();
  const int a = MathUtils::integerDivisionCeil(n, he.slotCount());
  CTileTensor r(he, layerOne.getShape());
  const CTile zero = constantTile(0);
  // The loop below writes only the columns a window of len elements can reach; the later ones keep
  // this zero.
  ompParallelFor(a * n, [&](int k) { tileAt(r, k % a, k / a) = zero; });
  // Columns beyond n - 1 do not exist: a window of n elements holds at most n ones,
  // and such a window is the whole vector.
  const int columns = std::min(len + 1, n);
  ompParallelFor(a * columns, [&](int k) {
    const int l = k % a;
    const int j = k / a;
    // Element i of tile l sits in slot i / a, so element i + len - 1 lies in tile q, rot slots
    // further on. With a = 3, len = 3 and l = 2, q is 1 and rot is 1: element 5 (slot 1) is paired
    // with element 7 (tile 1, slot 2).
    const int q = (l + len - 1) % a;
    const int rot = (l + len - 1) / a;
    // Element i + len - 1 moved onto element i: the window's new last element.
    CTile g = zero;
    // The new element is a one, so the len - 1 elements before it must hold j - 1 ones. Column 0
    // has no such case.
    if (j > 0) {
      g = tileAt(layerOne, q, 1);
      g.rotate(rot);
      g.multiply(tileAt(prevLayer, l, j - 1));
    }
    CTile h = zero;
    // The new element is a zero, so the shorter window must already hold all j ones, which is
    // impossible for j = len.
    if (j < len) {
      h = tileAt(layerOne, q, 0);
      h.rotate(rot);
      h.multiply(tileAt(prevLayer, l, j));
    }
    // The two cases exclude each other, so their sum is again a 0/1 indicator.
    g.add(h);
    tileAt(r, l, j) = std::move(g);
  });
  r.internalSetPacked();
  res = std::move(r);
}

} // namespace norvanta
