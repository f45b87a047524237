#pragma once

#include "norvanta/base/DeviceType.h"
#include "norvanta/base/Saveable.h"
#include "norvanta/math/tiletensor/LazyMode.h"
#include "norvanta/math/tiletensor/TTShape.h"
#include "norvanta/math/TensorIterator.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace norvanta {

class HeContext;
class Tile;
class CTileTensor;

/// The abstract base of the plaintext and ciphertext tile tensors: a tensor of any order
/// cut into tiles (one plaintext or ciphertext of the context each) by a tile shape.
/// The base holds the context, the shape, the packed flag and the lazy state; each
/// derived class holds its tile array, a flat vector in first-order layout (the tile
/// with tile indices (e0, e1, ...) sits at e0 + E0 e1 + E0 E1 e2 + ..., E the external
/// sizes).
///
/// States: empty (not packed, no lazy mode), packed (the tiles hold the tensor) and
/// sleeping (a lazy mode is set and the tiles are released). Operations that need tiles
/// call validatePacked() first.
///
/// Lazy-load paths: a path set by the caller (setLazyLoadFile) may be written and read.
/// A path that came from saved data is never written and is read only when, made
/// canonical, it lies under the temporary directory (NORVANTA_TEMP_DIR) or the cache
/// directory (NORVANTA_CACHE_DIR).
///
/// The context must outlive the tensor. A tensor is not safe for concurrent
/// modification; concurrent const use is.
class TileTensor : public Saveable
{
public:
  // The virtual operations below are declared in the order of their slots, which the
  // ciphertext tile tensor extends by one.
  ~TileTensor() override;

  /// The strides of the tile array (1, E0, E0 E1, ...).
  virtual std::vector<size_t> getImplTensorStrides() const = 0;
  /// The mutable tile at a flat index.
  /// @throws std::invalid_argument "Accessing tensor by an illegal flat index <i>".
  virtual Tile& getTileByFlatIndexImpl(int flatIndex) = 0;
  /// Double dispatch into a ciphertext tile tensor: other = other + this, other - this,
  /// other x this; the Raw forms skip relinearisation and rescaling.
  /// @throws as the ciphertext tile tensor's operation (std::invalid_argument for an
  ///         incompatible shape or an operand of another context, std::runtime_error
  ///         for an unpacked tensor).
  virtual void addTo(CTileTensor& other) const = 0;
  virtual void subFrom(CTileTensor& other) const = 0;
  virtual void multiplyTo(CTileTensor& other) const = 0;
  virtual void addToRaw(CTileTensor& other) const = 0;
  virtual void subFromRaw(CTileTensor& other) const = 0;
  virtual void multiplyToRaw(CTileTensor& other) const = 0;
  /// A copy of the same kind.
  virtual std::shared_ptr<TileTensor> cloneSharedPtr() const = 0;
  /// The tile at per-dimension tile indices of a packed tensor.
  /// @throws std::runtime_error "This tile tensor has not been packed"; the errors of
  ///         tileIndsToFlatInd.
  virtual Tile& getTileAt(const std::vector<int>& inds) = 0;

  /// The tile at a flat index.
  /// @throws std::invalid_argument "Accessing tensor by an illegal flat index <i>".
  virtual const Tile& getTileByFlatIndex(int flatIndex) const = 0;
  /// other + this or other x this as a new ciphertext tile tensor; other is unchanged.
  virtual CTileTensor getMultiply(const CTileTensor& other) const = 0;
  virtual CTileTensor getMultiplyRaw(const CTileTensor& other) const = 0;
  virtual CTileTensor getAdd(const CTileTensor& other) const = 0;
  virtual CTileTensor getAddRaw(const CTileTensor& other) const = 0;
  /// Checks the tiles against the shape's rules; returns the largest deviation.
  virtual double assertIntegrity(double epsilon) const = 0;
  /// Multiply-and-sum over dimensions.
  /// @throws std::logic_error: not available in this build.
  virtual CTileTensor getMultiplyAndSum(const CTileTensor& other, int dim) const = 0;
  virtual CTileTensor getMultiplyAndSum(const CTileTensor& other,
                                        const std::vector<int>& dims) const = 0;
  virtual void multiplyAndSumTo(CTileTensor& other, int dim) const = 0;
  virtual void multiplyAndSumTo(CTileTensor& other, const std::vector<int>& dims) const = 0;
  /// The lazy chain index in a lazy mode, else the chain index of tile 0.
  /// @throws std::runtime_error "This tile tensor has not been packed" outside lazy modes.
  virtual int getChainIndex() const = 0;
  /// Moves every tile to the device.
  /// @throws std::invalid_argument (the flat-index error) when the tile array is empty
  ///         while the shape has tiles.
  virtual void toDevice(DeviceType type, int deviceId);
  /// Brings a sleeping tensor's tiles back (see the derived classes).
  virtual void wakeup() = 0;
  /// Releases the tiles of a packed lazy tensor, writing them first when persist is set.
  virtual void sleep(bool persist) = 0;
  /// A new tile for a flat index, owned by the caller.
  virtual std::unique_ptr<Tile> getTileByFlatIndexLazy(int flatIndex,
                                                       const std::vector<int>& mask) const = 0;
  virtual bool isEncrypted() const = 0;

  /// The tile at a flat index as the operand of an operation: the stored tile or, when
  /// `lazy`, a new one from getTileByFlatIndexLazy, which `holder` keeps alive.
  /// @throws as getTileByFlatIndex or getTileByFlatIndexLazy.
  const Tile& operandTile(int flatIndex, bool lazy, std::unique_ptr<Tile>& holder) const;

  /// @throws std::runtime_error "This tile tensor has not been packed"; the shape's
  ///         validate() errors.
  void validatePacked() const;
  const TTShape& getShape() const { return shape; }
  /// Product of the external sizes, also when not packed.
  int getNumUsedTiles() const { return shape.getNumUsedTiles(); }
  bool isPackedTensor() const { return isPacked; }
  bool isSleeping() const { return lazyMode != NONE && !isPacked; }
  LazyMode getLazyMode() const { return lazyMode; }
  int getLazyChainIndex() const { return lazyChainIndex; }
  const std::string& getLazyLoadFile() const { return lazyLoadFile; }
  const HeContext& getHeContext() const { return *he; }

  /// An iterator over the external sizes, first dimension fastest; its position is the
  /// flat index of the tile at its coordinates.
  TensorIterator getExternalIterator() const;
  /// The flat index of the tile at per-dimension tile indices; trailing indices may be
  /// left out for dimensions of external size 1.
  /// @throws std::invalid_argument (through the shape's reportError) "Accessing a tensor
  ///         with too many indices: <n>", "Accessing a tensor with <n> indices, but the
  ///         tensor has additional non-trivial dimensions", "Accessing order 1 tensor with
  ///         illegal tile index <i>", "Accessing a tensor with illegal tile index <i>".
  int tileIndsToFlatInd(const std::vector<int>& inds) const;
  /// Device of tile 0. @throws std::runtime_error "This tile tensor has not been packed".
  std::pair<DeviceType, int> getCurrentDevice() const;
  /// Tile 0's estimate times the number of tiles; -1 when not packed or unknown.
  int64_t getEstimatedMemoryUsageBytes() const;

  void setLazyMode(LazyMode mode) { lazyMode = mode; }
  void setLazyChainIndex(int chainIndex) { lazyChainIndex = chainIndex; }
  /// Sets a lazy-load path chosen by the caller, which may be written and read.
  /// @throws std::invalid_argument when the path holds a NUL.
  void setLazyLoadFile(const std::string& path);
  /// As setLazyLoadFile; with fromSavedData the path was read from saved data: it is
  /// never written, and read only under the temporary or cache directory.
  void setLazyLoadFile(const std::string& path, bool fromSavedData);

  /// @throws std::runtime_error "This tile tensor has not been packed";
  ///         std::invalid_argument "Given dim <d> doesn't exists" or as
  ///         TTDim::reinterpretOriginalSize (the shape is then unchanged).
  void reinterpretOriginalSize(int dim, int newOriginalSize);
  /// @throws std::invalid_argument "Dimension <d> does not exist for this shape".
  void setDimUnknown(int dim);

  /// One line: kind, sleep state, shape, tiles, chain index, utilisation, memory and
  /// device. @throws as getChainIndex (after " ci=" was written).
  void printInfo(const std::string& title = "", std::ostream& out = std::cout) const;
  /// printInfo of tt, or the title and " not initialized" for a null pointer.
  static void printTtInfo(std::shared_ptr<const TileTensor> tt, const std::string& title = "",
                          std::ostream& out = std::cout);

  /// On the dry-run context: counts the save of every tile and unpacks, keeping the
  /// tiles. @throws assert_error unless on the dry-run context, in LAZY_LOADING and
  ///         packed.
  void fakeSaveToFile();
  /// On the dry-run context: packs and counts the load of every tile.
  /// @throws assert_error unless on the dry-run context, in LAZY_LOADING and not packed.
  void fakeLoadFromFile();

  /// The longest lazy-load path a load accepts.
  static constexpr int maxLazyLoadFileLength = 10239;

protected:
  explicit TileTensor(const HeContext& he);

  /// The fields of the base body as read from a stream, before they are committed.
  struct BaseBody
  {
    TTShape shape;
    bool isPacked = false;
    LazyMode lazyMode = NONE;
    int32_t lazyChainIndex = -1;
    std::string lazyLoadFile;
  };

  /// Writes the base body: the shape, the packed flag, the lazy mode, the lazy chain
  /// index and the lazy-load path.
  void saveImpl(std::ostream& out) const override;
  /// readBaseBody, then commitBaseBody.
  void loadImpl(std::istream& in) override;
  /// Reads the base body without changing the object. Saved data is untrusted: a lazy
  /// mode outside 0..2, a shape with tiles whose tile sizes do not multiply to the
  /// context's slot count, and a path longer than 10239 characters are refused.
  /// @throws std::runtime_error on a short read or a refused field.
  BaseBody readBaseBody(std::istream& in) const;
  /// Takes over a body read by readBaseBody; its path counts as coming from saved data.
  void commitBaseBody(BaseBody&& body);
  TileTensor(const TileTensor& src) = default;
  TileTensor& operator=(const TileTensor& src) = default;

  /// The lazy-load path for writing the tiles.
  /// @throws assert_error "!lazyLoadFile.empty()"; std::runtime_error when the path came
  ///         from saved data.
  const std::string& lazyPathForWriting() const;
  /// The lazy-load path for reading the tiles.
  /// @throws assert_error "!lazyLoadFile.empty()"; std::runtime_error when the path came
  ///         from saved data and does not lie under the temporary or cache directory.
  std::string lazyPathForReading() const;
  /// Writes this whole saved object to the lazy-load path, owner-only, through a
  /// temporary file renamed over the target (never through a symbolic link), and keeps
  /// the digest of what was written.
  void saveToLazyFile();
  /// Loads `into` from the lazy-load path; the file must carry the digest this tensor
  /// kept when it wrote the file (if it wrote it) and match that digest.
  /// @throws std::runtime_error naming the file when it is refused (see
  ///         lazyPathForReading and TTLazyFile::read); `into` is then as a failed load
  ///         leaves it.
  void loadFromLazyFile(TileTensor& into) const;

  /// Refuses an operand of another context.
  /// @throws std::invalid_argument.
  void checkSameContext(const TileTensor& other) const;

  /// Strides of a tile array of the given extents.
  static std::vector<size_t> stridesOf(const std::vector<int>& extents);

  /// Refuses a flat tile index outside the tile array, through the shape's report.
  [[noreturn]] void reportIllegalFlatIndex(int flatIndex) const;

  const HeContext* he;
  bool isPacked = false;
  TTShape shape;
  LazyMode lazyMode = NONE;
  int32_t lazyChainIndex = -1;
  std::string lazyLoadFile;
  // Set when lazyLoadFile was read from saved data rather than set by the caller.
  bool lazyLoadFileFromSavedData = false;
  // The digest of what this tensor last wrote to lazyLoadFile: a file of another
  // tensor, valid in itself, is still refused on wake-up.
  std::optional<std::array<unsigned char, 64>> lazyFileDigest;
};

} // namespace norvanta
