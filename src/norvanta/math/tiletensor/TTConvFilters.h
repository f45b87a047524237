#pragma once

#include "norvanta/base/Saveable.h"
#include "norvanta/math/tiletensor/TTConvConfig.h"
#include "norvanta/math/TensorIterator.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace norvanta {

class DoubleTensor;
class PTile;
class Tile;
class TileTensor;
class TTInterleavedTileMask;

/// What an interleaved convolution needs besides its input: a finalized copy of the
/// configuration and the filter and bias tile tensors, laid out from plain tensors and
/// encoded or encrypted at the configured chain indices, possibly held lazily. During a
/// convolution it hands out, for each input rotation and filter position, the filter
/// tile to multiply with, masked where the geometry needs it, and caches the tiles it
/// encodes on the fly. Saved under the class name "TTConvFilters".
class TTConvFilters : public Saveable
{
public:
  /// Copies and finalizes config, then lays out and encodes the filters (plainFilters,
  /// [filter rows, filter columns, channels, filters]) and the biases (plainBiases, one
  /// per filter with sumOverChannels, else one per channel). On the recording context
  /// (trait "isCircuit") plaintext filters outside lazy loading keep their values and
  /// each filter tile is recorded when the convolution first uses it, through the
  /// encoder's recording of single tiles (EXTRACT_MTILE and ENCODE nodes with the
  /// developer flag useCircuitMTileNodes); masked tiles are encoded from the values.
  /// @throws the errors of TTConvConfig::finalize; assert_error "(plainFilters !=
  ///         nullptr) == config.filterShape.has_value()" or "(plainBiases != nullptr) ==
  ///         config.biasShape.has_value()" when a tensor is given or missing against the
  ///         configuration; the remapping, encoding and lazy-file errors of the tile
  ///         tensors (a lazy file read from saved data is never written).
  TTConvFilters(const TTConvConfig& config, const std::shared_ptr<const DoubleTensor>& plainFilters,
                const std::shared_ptr<const DoubleTensor>& plainBiases);
  /// An empty object over the context (a default configuration, no tensors); for loading.
  explicit TTConvFilters(const HeContext& he);
  TTConvFilters(const TTConvFilters&) = delete;
  TTConvFilters& operator=(const TTConvFilters&) = delete;
  /// Frees the tiles still in the cache.
  ~TTConvFilters() override;

  const TTConvConfig& getConfig() const { return config; }
  const std::shared_ptr<TileTensor>& getFilters() const { return filters; }
  const std::shared_ptr<TileTensor>& getBiases() const { return biases; }
  const HeContext& getHeContext() const { return config.he; }

  /// The filter tiles to combine with the input tile at inputIterator's position:
  /// without filters the window [rows filterSize, cols filterSize] (last dim fastest);
  /// with filters the external sizes of the filter shape (first dim fastest), every dim
  /// that follows an input dim other than the filters dim clamped to the input's
  /// coordinate.
  TensorIterator getFiltersExternalIterator(const TensorIterator& inputIterator) const;

  /// The tile to multiply the rotated input with, or null (no multiplication). allZero
  /// is set when the mask leaves no slot (skip the contribution); owned when the caller
  /// must delete the tile. A tile returned with owned false lives until clearCache().
  /// @throws std::runtime_error "InterleavedConvolution: sizes of mask (...) and filter
  ///         tile (...) are different"; the encoding errors of the tile tensors.
  Tile* getMaskedFilterTile(bool& allZero, bool& owned, int chainIndex, int filterTileIndex,
                            const TTInterleavedTileMask& mask, int rowOffset, int colOffset,
                            bool applyMask, int tileIndex) const;

  /// A new tile tensor of shape from plain, plain's dims spread over shape's dims by
  /// mapping (entry i: the target dims of plain's dim i).
  std::shared_ptr<TileTensor> encodeMappedConditionalEncrypt(
      bool encrypt, const TTShape& shape, const DoubleTensor& plain,
      const std::vector<std::vector<int>>& mapping, int chainIndex, const std::string& lazyFile) const;
  /// A new CTileTensor (encrypt) or PTileTensor of shape holding plain.
  std::shared_ptr<TileTensor> encodeConditionalEncrypt(bool encrypt, const TTShape& shape,
                                                       const DoubleTensor& plain, int chainIndex,
                                                       const std::string& lazyFile) const;
  /// Multiplies a filter tile in place by a 0/1 slot mask; the tile ends one chain
  /// index lower.
  /// @throws std::runtime_error "InterleavedConvolution: sizes of mask (<m>) and filter
  ///         tile (<n>) are different" or "Filter must be PTile ot CTile".
  void multiplyFilterWithMask(Tile& tile, const std::vector<int>& mask) const;
  /// True when every entry is 0 (also for an empty mask).
  static bool allZeroes(const std::vector<int>& mask);
  /// Whether a convolution of this input shape multiplies: masks are needed or there
  /// are filters.
  bool requiresMultiplication(const TTShape& shape) const;

  /// Opens the cache of tiles encoded on the fly (encodeOnTheFly, or plaintext filters
  /// on the recording context).
  void initCache() const;
  /// Frees every cached tile and closes the cache.
  void clearCache() const;
  /// Sends the filters (unless encoded on the fly) and the biases to their lazy state.
  void sleep();
  /// Wakes what sleep() sent to sleep.
  void wakeup();

  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;
  int32_t getContextId() const override;
  std::string getClassNameImpl() const override { return "TTConvFilters"; }

protected:
  void saveImpl(std::ostream& out) const override;
  /// A refused load leaves the object as it was.
  /// @throws std::runtime_error "Expected input to contain an object of type TileTensor.
  ///         Instead found <name>", or the errors of the configuration and tile tensor
  ///         loaders.
  void loadImpl(std::istream& in) override;

private:
  TTConvConfig config;
  int filterCacheSize = 1000;
  mutable std::mutex cacheMutex;
  mutable std::vector<PTile*> filterTileCache;
  std::shared_ptr<TileTensor> filters;
  std::shared_ptr<TileTensor> biases;
  std::vector<int> allOnesMask;
  // On the recording context the plaintext filter tiles are recorded as extractions from
  // the filter tensor rather than encoded; the laid-out values serve the masked tiles,
  // which cannot be extracted that way.
  bool recordFilterTiles = false;
  std::shared_ptr<const DoubleTensor> filterValues;

  /// A new PTile encoding values at chainIndex.
  std::unique_ptr<PTile> encodeMask(const std::vector<int>& values, int chainIndex) const;
  /// A filter tile encoded on the fly (no mask), taken from or stored in the cache.
  Tile* cachedLazyTile(bool& owned, int filterTileIndex) const;
  std::unique_ptr<PTile> lazyTile(int filterTileIndex, const std::vector<int>& mask) const;
  /// The filter values laid out in the filter shape.
  DoubleTensor layOut(const TTShape& shape, const DoubleTensor& plain,
                      const std::vector<std::vector<int>>& mapping) const;
  /// Whether filter tiles are made one at a time from the filter tensor's values.
  bool tilesMadeOnDemand() const { return config.encodeOnTheFly || recordFilterTiles; }
  /// A masked recorded filter tile: its values times the mask, one chain index down.
  std::unique_ptr<PTile> maskedRecordedTile(int filterTileIndex, const std::vector<int>& mask) const;
};

} // namespace norvanta
