/*
 * Runs a maximum tournament along one tile dimension, and splits a dimension of a shape into
 * several. tournamentOverDim turns the dimension and power into a start and an end rotation, then
 * hands tournamentMax each src tile with the res tile at the same flat index, so no iteration
 * needs another's result. splitDimension works on the shape alone and touches no tiles.
 */
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/utils/AlwaysAssert.h"
#include "norvanta/hebase/utils/NorvantaTimer.h"
#include "norvanta/hebase/utils/OmpExceptionCatcher.h"
#include "norvanta/math/CTileTensor.h"
#include "norvanta/math/MinMaxEvaluator.h"
#include "norvanta/math/TTShape.h"

namespace norvanta {

void MinMaxEvaluator::tournamentOverDim(CTileTensor& src, CTileTensor& res, int dim,
                                        int power) const
{
  NorvantaTimer::ScopedPush timer("MinMaxEvaluator::tournamentOverDim");
  src.validatePacked();
  src.getShape().validateDimExists(dim);
  const int rot = src.getShape().getRotateOffsetOfDim(dim);
  // The product is formed in 64 bits and then narrowed, so rot times 2^power must fit an int; rot
  // 16 and power 3 give 128.
  const int endRot = static_cast<int>(rot * (1LL << power));
  const int n = src.getNumUsedTiles();
  // An exception must not leave an OpenMP region, so each iteration runs inside the catcher and
  // any failure resurfaces after the loop.
  OmpExceptionCatcher catcher;
#pragma omp parallel for schedule(static) if (src.shouldParallelize())
  for (int i = 0; i < n; ++i)
    catcher.run([&] {
      tournamentMax(src.getTileByFlatIndex(i), res.getTileByFlatIndex(i), rot, endRot, 1.0);
    });
  catcher.rethrow();
  // Reached only when no tile failed, since rethrow comes first.
  res.internalSetPacked();
}

void MinMaxEvaluator::splitDimension(TTShape& shape, int dim,
                                     const std::vector<int>& splitOrigSizes,
                                     const std::vector<int>& splitTileSizes, bool check)
{
  always_assert(splitOrigSizes.size() == splitTileSizes.size());
  shape.validateDimExists(dim);
  // For example, tile size 16 with original size 12 may split into tile sizes 4, 4 and original
  // sizes 3, 4.
  if (check) {
    long long tileSizesProd = 1, origSizesProd = 1;
    for (int t : splitTileSizes)
      tileSizesProd *= t;
    for (int o : splitOrigSizes)
      origSizesProd *= o;
    const long long oldTileSize = shape.getDim(dim).getTileSize();
    const long long oldOrigSize = shape.getDim(dim).getOriginalSize();
    always_assert(tileSizesProd == oldTileSize);
    always_assert(origSizesProd == oldOrigSize);
  }
  std::vector<int> tileSizes, origSizes;
  for (int d = 0; d < shape.getNumDims(); ++d) {
    if (d == dim) {
      tileSizes.insert(tileSizes.end(), splitTileSizes.begin(), splitTileSizes.end());
      origSizes.insert(origSizes.end(), splitOrigSizes.begin(), splitOrigSizes.end());
    } else {
      tileSizes.push_back(shape.getDim(d).getTileSize());
      origSizes.push_back(shape.getDim(d).getOriginalSize());
    }
  }
  // Built aside, so a failing validate leaves the caller's shape as it was.
  TTShape res(tileSizes);
  res.setOriginalSizes(origSizes, false);
  res.validate();
  shape = res;
}

} // namespace norvanta
