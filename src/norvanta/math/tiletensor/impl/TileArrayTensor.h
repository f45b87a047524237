#pragma once

#include "norvanta/math/tiletensor/TileTensor.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <vector>

namespace norvanta {

class Tile;

/// The tile array of a tile tensor and its life cycle, one for both kinds: Derived
/// (CTileTensor or PTileTensor) keeps its tiles of type TileT (CTile or PTile) here.
/// The array is a flat vector in first-order layout with the external sizes it was
/// built for; this class sizes it, checks access to it, moves it through sleep and
/// wake-up by the lazy-load file, saves it and loads it into locals that a loader
/// commits last, and prints it.
///
/// It declares no virtual function of its own, so the slots of TileTensor keep their
/// order. Its members are defined for the two kinds only.
template <typename Derived, typename TileT>
class TileArrayTensor : public TileTensor
{
public:
  ~TileArrayTensor() override;

  /// A copy of the same kind.
  std::shared_ptr<TileTensor> cloneSharedPtr() const override;
  /// The strides of the tile array (1, E0, E0 E1, ...).
  std::vector<size_t> getImplTensorStrides() const override;
  /// The id of the context.
  int32_t getContextId() const override;
  /// The lazy chain index in a lazy mode, else the chain index of tile 0.
  /// @throws std::runtime_error "This tile tensor has not been packed" outside lazy modes.
  int getChainIndex() const override;
  /// False on the GPU or for one tile.
  /// @throws std::runtime_error "This tile tensor has not been packed".
  bool shouldParallelize() const;

protected:
  /// An empty, unpacked tensor of the context.
  explicit TileArrayTensor(const HeContext& he);
  /// An unpacked tensor whose tile array holds one empty tile per tile of the shape.
  /// @throws std::invalid_argument "Object must have a complete shape".
  TileArrayTensor(const HeContext& he, const TTShape& shape);
  /// Deep copies the tiles, in parallel when there are several.
  TileArrayTensor(const TileArrayTensor& src);
  /// Takes over the tiles; the source keeps its shape and flags and holds no tiles.
  TileArrayTensor(TileArrayTensor&& src) noexcept;
  TileArrayTensor& operator=(TileArrayTensor&& src) noexcept;
  TileArrayTensor& operator=(const TileArrayTensor& src) = delete;

  /// Copy assignment through a copy and a move, so that a failed copy leaves this
  /// tensor as it was.
  Derived& assignCopyOf(const Derived& src);

  /// A packed tensor of the shape whose tile i is a copy of tiles[i].
  /// @throws std::invalid_argument "Number of tiles in the given shape doesn't match the
  ///         vector size. ..." or "Object must have a complete shape".
  static Derived fromTiles(const HeContext& he, const TTShape& shape,
                           const std::vector<TileT>& tiles);

  /// Sizes the tile array to the shape's external sizes with empty tiles; a shape
  /// without dimensions frees it.
  void resetTiles(const TTShape& forShape);
  /// Frees the tile array.
  void releaseTiles();
  /// n tiles, keeping the existing ones (their buffers are reused) and adding empty ones.
  void resizeTiles(int n);

  /// The tile at a flat index.
  /// @throws std::invalid_argument "Accessing tensor by an illegal flat index <i>".
  TileT& tileAt(int flatIndex);
  const TileT& tileAt(int flatIndex) const;
  /// The tile at per-dimension tile indices of a packed tensor.
  /// @throws std::runtime_error "This tile tensor has not been packed"; the errors of
  ///         tileIndsToFlatInd.
  TileT& tileAtIndices(const std::vector<int>& inds);

  /// In a lazy mode sets the lazy chain index (and every tile when packed); otherwise
  /// every tile, in parallel when asked. The chain index is validated first, so a
  /// refused call changes nothing.
  /// @throws std::runtime_error "This tile tensor has not been packed" outside lazy
  ///         modes; std::invalid_argument for an illegal chain index.
  void setChainIndexOfTiles(int chainIndex, bool parallel);

  /// The common part of sleep for a packed lazy tensor: with persist the tensor is first
  /// written to its lazy-load file (on the dry-run context only counted), then its tiles
  /// are released (the dry-run context keeps them, having no file to read them from).
  /// @throws assert_error "lazyMode == LAZY_LOADING" or "!lazyLoadFile.empty()" when
  ///         persisting; std::runtime_error when the file cannot be written or its path
  ///         came from saved data (the tensor is then unchanged).
  void sleepTiles(bool persist);
  /// Brings the tiles of a sleeping LAZY_LOADING tensor back from its lazy-load file (on
  /// the dry-run context only counts the load).
  /// @throws assert_error "!lazyLoadFile.empty()", "tmp.getShape() == shape" or
  ///         "tmp.getChainIndex() == getChainIndex()"; std::runtime_error when the file
  ///         cannot be read, is not the one this tensor wrote, is corrupt or holds no
  ///         tiles, or its path is refused. The tensor then stays asleep.
  void wakeFromLazyFile();
  /// Takes the tiles of `packed` and marks this tensor packed.
  void adoptTilesOf(Derived& packed);

  /// A GPU copy of a tile, owned by the caller (the developer flag lazyGpu).
  /// @throws assert_error "norvantaInternalFlags().lazyGpu()"; std::invalid_argument
  ///         "Masks not supported" or an illegal flat index.
  std::unique_ptr<Tile> gpuCopyOfTile(int flatIndex, const std::vector<int>& mask) const;

  /// Runs body(i) for every tile, in parallel when asked; the first exception is
  /// rethrown on the calling thread.
  void forEachTile(const std::function<void(int)>& body, bool parallel) const;

  /// The head of the debug print: the title under the class name `kind`, the shape and
  /// the lazy state.
  void debugPrintHead(const std::string& kind, const std::string& title,
                      std::ostream& out) const;
  /// "Tile Tensor Tiles:" and every tile under its indices, at VERBOSITY_REGULAR or,
  /// for VERBOSITY_EXTRA_DETAILED, at that verbosity.
  void debugPrintTiles(Verbosity verbosity, std::ostream& out) const;

  /// The tile array read from a stream, before it is committed.
  struct LoadedTiles
  {
    std::vector<TileT> tiles;
    std::vector<int> extents;
  };
  /// Writes every tile of a packed tensor.
  void saveTiles(std::ostream& out) const;
  /// Reads the tiles that follow a base body into locals, changing nothing.
  /// @throws std::runtime_error "A saved packed tile tensor has no shape", or on a short
  ///         read or a refused tile.
  LoadedTiles readTiles(std::istream& in, const BaseBody& body) const;
  /// Takes over tiles read by readTiles.
  void commitTiles(LoadedTiles&& loaded) noexcept;

  std::vector<TileT> tiles;
  std::vector<int> extents;

private:
  Derived& derived() { return static_cast<Derived&>(*this); }
};

} // namespace norvanta
