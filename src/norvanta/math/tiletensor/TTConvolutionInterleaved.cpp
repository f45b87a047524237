/*
 * Convolves or sum-pools an encrypted image whose elements are dealt in turn over the tiles, by
 * pairing each input tile with the filter positions. A pairing selects one output tile and one
 * rotation that lines up the slots of both; the rotated tile, times its filter tile if there is
 * one, is summed into that output tile. Rotations come from a cache private to one input tile,
 * while output tiles are shared between threads. Chain indices are settled first, as that step may
 * replace the input.
 */
#include "norvanta/math/tiletensor/TTConvolutionInterleaved.h"

#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/Tile.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/base/OmpExceptionCatcher.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/base/MathUtils.h"
#include "norvanta/math/tiletensor/TTConvFilters.h"
#include "norvanta/math/tiletensor/TTInterleavedTileMask.h"
#include "norvanta/math/tiletensor/TTIterator.h"
#include "norvanta/math/TensorIterator.h"

#include <stdexcept>
#include <vector>

namespace norvanta {

// ------------------------------------------------------------------ CTileRotationCache

CTileRotationCache::CTileRotationCache(const CTile& tile) { cache.emplace(0, tile); }

// Splits the amount at its highest set bit and recurses on the rest. For 13 it rotates by 1, then
// 4, then 8, and caches 1, 5 and 13; a later 9 finds 1 and needs only the step of 8.
void CTileRotationCache::rotate(CTile& res, int rotation)
{
  const int n = cache.at(0).slotCount();
  // The remainder of a negative amount is negative in C++. With 8 slots, -3 becomes 5, so equal
  // rotations share one key.
  int b = rotation % n;
  if (b < 0)
    b += n;
  auto it = cache.find(b);
  if (it != cache.end()) {
    res = it->second;
    return;
  }
  // One rotation by a power of two on top of a cached amount; key 0 ends the recursion.
  const int p = static_cast<int>(MathUtils::roundDownToPowerOf2(static_cast<uint64_t>(b)));
  this->rotate(res, b - p);
  res.rotate(p);
  cache.emplace(b, res);
}

// ------------------------------------------------------------------ TTConvolutionInterleaved

namespace {

const HeContext& contextOf(const std::shared_ptr<const CTileTensor>& input,
                           const TTConvFilters& convFilters)
{
  if (!input)
    throw std::invalid_argument("TTConvolutionInterleaved: the input tile tensor is null");
  if (&input->getHeContext() != &convFilters.getHeContext())
    throw std::invalid_argument(
        "TTConvolutionInterleaved: the input and the filters belong to different HE contexts");
  return input->getHeContext();
}

} // namespace

// The context member is declared first, so contextOf refuses a null input before the output shape
// dereferences it.
TTConvolutionInterleaved::TTConvolutionInterleaved(std::shared_ptr<const CTileTensor> in,
                                                   const TTConvFilters& convFilters)
    : he(contextOf(in, convFilters)), input(std::move(in)), convFilters(convFilters),
      config(convFilters.getConfig()), outputShape(config.computeOutputDimensions(input->getShape()))
{}

void TTConvolutionInterleaved::checkAndValidateChainIndexes()
{
  const bool autoBs = he.getAutomaticBootstrapping();
  {
    NorvantaTimer timer("interconv:bootstrap");
    if (autoBs && input->getChainIndex() == he.getMinChainIndexForBootstrapping() &&
        convFilters.requiresMultiplication(input->getShape())) {
      auto copy = std::make_shared<CTileTensor>(*input);
      copy->bootstrap();
      input = std::move(copy);
    }
  }
  if (he.getTraits().automaticallyMatchChainIndicesReduce())
    return;
  const std::shared_ptr<TileTensor>& filters = convFilters.getFilters();
  if (!filters)
    return;
  const int f = filters->getChainIndex();
  const int c = input->getChainIndex();
  const TTShape& shape = input->getShape();
  if (config.needMasks(shape)) {
    // After a bootstrap the input sits at the top, where the filters cannot be above it.
    if (autoBs && c == f && f == he.getTopChainIndex() &&
        f == he.getMinChainIndexForBootstrapping() + 1)
      return;
    if (f != c + 1)
      shape.reportError("Interleaved convolution: padding " +
                            config.padding.toString(VERBOSITY_REGULAR) +
                            " requires masks, but filter.chainIndex != input.chainIndex+1, where "
                            "filter.chainIndex is " +
                            std::to_string(f) + " and input.chainIndex+1 is " +
                            std::to_string(c + 1),
                        -1);
    return;
  }
  if (f != c)
    shape.reportError("Interleaved convolution: filter.chainIndex != input.chainIndex, where "
                      "padding=" +
                          config.padding.toString(VERBOSITY_REGULAR) + " does not require masks",
                      -1);
}

bool TTConvolutionInterleaved::findOutputIndexAndInputRotation(int imageDim,
                                                               ImageDimRunInfo& runInfo,
                                                               const TensorIterator& filterIt) const
{
  // The window of output o starts at o * stride, and its offset a reads element o * stride + a. So
  // x stands for o * stride, up to multiples of e.
  const TTConvConfig::ImageDimInfo& info = *runInfo.dimInfo;
  const int a = filterIt.getIndex(imageDim) - config.padding.getPadding(imageDim, 0);
  runInfo.filterOffset = a;
  const int x = runInfo.inputIndex - a;
  const TTDim& in = input->getShape().getDim(info.dim);
  const int e = in.getExternalSize();
  if (e >= in.getOriginalSize()) {
    // Every element sits alone in slot 0 of its own tile, so nothing wraps into the
    // previous slot: a position before the first element feeds no output. Wrapping it
    // modulo an external size that the stride does not divide (an odd side in tiles of
    // one) would add a neighbouring element to a real output.
    if (x < 0 || x % info.stride != 0)
      return false;
    runInfo.outputIndex = x / info.stride;
    runInfo.rotationUnits = 0;
    return runInfo.outputIndex < outputShape.getDim(info.dim).getExternalSize();
  }
  // With a single output only o = 0 exists, so x must be a multiple of e whatever the stride: with
  // e = 4, x = 2 feeds nothing.
  if (info.outputSize == 1) {
    if (x % e != 0)
      return false;
  } else if (x % info.stride != 0) {
    return false;
  }
  // Element i lies in tile i % e at slot i / e. With e = 4 and stride 1, input tile 0 and a = 1
  // give x = -1, hence output tile 3, q = -1 and one rotation unit to the left. Output 3 indeed
  // needs element 4, which sits in slot 1 of tile 0.
  runInfo.outputIndex = MathUtils::mod(x, e) / info.stride;
  if (runInfo.outputIndex >= outputShape.getDim(info.dim).getExternalSize())
    return false;
  // Floor division toward minus infinity.
  int q = x / e;
  // C++ division truncates: -1 / 4 is 0 and must become -1, while -4 / 4 is exact and stays.
  if (x % e != 0 && (x < 0) != (e < 0))
    --q;
  runInfo.rotationUnits = -q;
  return true;
}

void TTConvolutionInterleaved::addContributionToOutputTile(CTile& outTile, std::mutex& outMutex,
                                                           CTileRotationCache& cache,
                                                           const Tile* filterTile,
                                                           int rotation) const
{
  std::unique_lock<std::mutex> lock(outMutex);
  // The first contribution is built in place with the lock held, so that two threads cannot both
  // find the tile empty and overwrite each other.
  if (outTile.isEmpty()) {
    cache.rotate(outTile, rotation);
    if (filterTile != nullptr)
      outTile.multiplyTileRaw(*filterTile);
    return;
  }
  // A filled tile stays filled, so the costly rotation and product run outside the lock. The cache
  // needs no lock, as it belongs to one loop iteration.
  lock.unlock();
  CTile tmp(he);
  cache.rotate(tmp, rotation);
  if (filterTile != nullptr)
    tmp.multiplyTileRaw(*filterTile);
  lock.lock();
  outTile.addRaw(tmp);
}

CTileTensor TTConvolutionInterleaved::getConvolution()
{
  NorvantaTimer timer("TTConvolutionInterleaved::getConvolution");
  checkAndValidateChainIndexes();
  CTileTensor result(he, outputShape);
  const TTShape& inShape = input->getShape();
  const bool needMasks = config.needMasks(inShape);
  const int numOut = outputShape.getNumUsedTiles();
  std::vector<std::mutex> mutexes(numOut);
  const int rowDim = config.imageDims[0].dim;
  const int colDim = config.imageDims[1].dim;
  const bool hasFilters = convFilters.getFilters() != nullptr;
  {
    NorvantaTimer loopTimer("interconv:loop1-main");
    const int n = input->getNumUsedTiles();
    const TTIterator tileIt(inShape);
    TTInterleavedTileMask mask(config);
    mask.init(outputShape);
    convFilters.initCache();
    // An exception must not leave an OpenMP loop body, so the catcher holds it until the loop has
    // ended and the filter cache is cleared.
    OmpExceptionCatcher catcher;
    const std::vector<int> outExternal = outputShape.getExternalSizes();
    const int numDims = inShape.getNumDims();
#pragma omp parallel for schedule(static) if (input->shouldParallelize())
    for (int i = 0; i < n; ++i) {
      catcher.run([&] {
        TTIterator it(tileIt);
        it.setTile(i);
        const TensorIterator& ext = it.getExternalIterator();
        TensorIterator out(outExternal, true);
        // Dims that are neither image nor filter dims take over the index of the input tile. Where
        // the output has a single tile, the index stays 0.
        for (int k = 0; k < numDims; ++k)
          if (outExternal[k] != 1 && k != rowDim && k != colDim && k != config.filtersDim)
            out.set(k, ext.getIndex(k));
        CTileRotationCache cache(input->getTileByFlatIndex(i));
        ImageDimRunInfo rows{&config.imageDims[0], ext.getIndex(rowDim), 0, 0, 0};
        ImageDimRunInfo cols{&config.imageDims[1], ext.getIndex(colDim), 0, 0, 0};
        TensorIterator f = convFilters.getFiltersExternalIterator(ext);
        do {
          // In a do-while loop, continue jumps to the f.next() test, so a skipped position still
          // advances the iterator.
          if (!findOutputIndexAndInputRotation(0, rows, f) ||
              !findOutputIndexAndInputRotation(1, cols, f))
            continue;
          out.set(rowDim, rows.outputIndex);
          out.set(colDim, cols.outputIndex);
          int filterTileIndex = -1;
          if (hasFilters) {
            // The filter iterator has the two image dims in front, hence the shift by 2.
            if (config.filtersDim >= 0)
              out.set(config.filtersDim, f.getIndex(config.filtersDim + 2));
            filterTileIndex = f.getPos();
          }
          const int o = out.getPos();
          bool allZero = false;
          bool owned = false;
          Tile* tile = convFilters.getMaskedFilterTile(allZero, owned, input->getChainIndex(),
                                                       filterTileIndex, mask, rows.filterOffset,
                                                       cols.filterOffset, needMasks, o);
          if (allZero)
            continue;
          // Only a tile flagged as owned is deleted at the end of the pass; another one is still
          // held elsewhere and must not be freed here.
          std::unique_ptr<Tile> ownedTile(owned ? tile : nullptr);
          // One rotation serves both dims: offsets 16 and 1 with units 1 and -1 give 15 slots.
          const int rotation = rows.dimInfo->rotateOffset * rows.rotationUnits +
                               cols.dimInfo->rotateOffset * cols.rotationUnits;
          addContributionToOutputTile(result.getTileByFlatIndex(o), mutexes.at(o), cache, tile,
                                      rotation);
        } while (f.next());
      });
    }
    convFilters.clearCache();
    catcher.rethrow();
  }
  {
    NorvantaTimer t("interconv:loop2-relin-rescale");
    result.internalSetPacked();
    if (convFilters.requiresMultiplication(inShape))
      result.relinearizeAndRescale();
  }
  if (config.sumOverChannels) {
    NorvantaTimer t("interconv:sum-over-dim-channel");
    for (int c : config.channelDims)
      result.sumOverDim(c);
  }
  if (config.imageDims[0].internalStride != 1 || config.imageDims[1].internalStride != 1) {
    TTShape split = result.getShape();
    config.splitShapeDueToInternalStrides(split);
    result.internalChangeMetadata(split);
  }
  // Biases come after the channel sum, which would otherwise add them up too, and after the
  // reshaping, so they meet the split shape.
  if (convFilters.getBiases()) {
    NorvantaTimer t("interconv:add-biases");
    result.addTileTensor(*convFilters.getBiases());
  }
  return result;
}

} // namespace norvanta
