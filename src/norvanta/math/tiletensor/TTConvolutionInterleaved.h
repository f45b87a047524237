#pragma once

#include "norvanta/math/tiletensor/TTConvConfig.h"
#include "norvanta/math/tiletensor/TTShape.h"

#include <map>
#include <memory>
#include <mutex>

namespace norvanta {

class CTile;
class CTileTensor;
class HeContext;
class TensorIterator;
class Tile;
class TTConvFilters;

/// The rotations of one ciphertext tile, each distinct amount computed once: a new
/// amount costs one rotation by a power of two applied to an amount already cached.
class CTileRotationCache
{
public:
  /// Holds a copy of tile under the amount 0.
  explicit CTileRotationCache(const CTile& tile);
  /// Sets res to the cached tile rotated left by rotation (reduced modulo the slot
  /// count), computing and caching it on first use.
  void rotate(CTile& res, int rotation);

private:
  std::map<int, CTile> cache;
};

/// Two-dimensional convolution (or sum pooling, without filters) of a ciphertext tile
/// tensor whose image dims are interleaved, with filters and biases prepared by
/// TTConvFilters. Every input tile is rotated once per distinct amount its filter
/// positions need, multiplied raw by the (masked) filter tile and added raw into the
/// output tile the geometry selects; the result is relinearized and rescaled once, then
/// summed over the channel dims, reshaped for internal strides and given its biases.
/// Input tiles are processed in parallel, each output tile behind its own mutex.
class TTConvolutionInterleaved
{
public:
  /// The per-image-dim state of one pairing of an input tile with a filter position.
  struct ImageDimRunInfo
  {
    const TTConvConfig::ImageDimInfo* dimInfo = nullptr;
    int inputIndex = 0;
    int filterOffset = 0;
    int outputIndex = 0;
    int rotationUnits = 0;
  };

  /// Keeps input and a reference to convFilters (which must outlive this object) and
  /// computes the output shape.
  /// @throws std::invalid_argument for an input of another context than the filters, or
  ///         a null input; the errors of TTConvConfig::computeOutputDimensions.
  TTConvolutionInterleaved(std::shared_ptr<const CTileTensor> input,
                           const TTConvFilters& convFilters);

  /// The convolution as a new tile tensor. The input may be replaced by a bootstrapped
  /// copy first (automatic bootstrapping at the bootstrapping minimum); the caller's
  /// tensor never changes.
  /// @throws std::invalid_argument for filters at a chain index that does not fit the
  ///         input (see checkAndValidateChainIndexes); the errors of the filters and
  ///         the tile operations, the first one raised inside the parallel loop.
  CTileTensor getConvolution();

  /// Bootstraps the input when needed, then checks the chain index of the filters:
  /// one above the input when masks are needed, equal otherwise.
  /// @throws std::invalid_argument "Interleaved convolution: padding ... requires masks,
  ///         but filter.chainIndex != input.chainIndex+1, ..." or "Interleaved
  ///         convolution: filter.chainIndex != input.chainIndex, where padding=... does
  ///         not require masks".
  void checkAndValidateChainIndexes();

  /// For image dim imageDim and the filter position of filterIt, fills runInfo's
  /// filterOffset, outputIndex and rotationUnits; false when the position contributes
  /// nothing to the input tile at runInfo.inputIndex.
  bool findOutputIndexAndInputRotation(int imageDim, ImageDimRunInfo& runInfo,
                                       const TensorIterator& filterIt) const;

  /// Adds the cached input tile rotated by rotation, times filterTile when not null,
  /// into outTile under outMutex (the first contribution replaces the empty tile).
  void addContributionToOutputTile(CTile& outTile, std::mutex& outMutex, CTileRotationCache& cache,
                                   const Tile* filterTile, int rotation) const;

  const TTShape& getOutputShape() const { return outputShape; }

private:
  const HeContext& he;
  std::shared_ptr<const CTileTensor> input;
  const TTConvFilters& convFilters;
  TTConvConfig config;
  TTShape outputShape;
};

} // namespace norvanta
