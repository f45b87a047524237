#pragma once

#include "norvanta/hebase/CTile.h"
#include "norvanta/math/TileTensor.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace norvanta {

class PTileTensor;
class BootstrapEvaluator;

/// The encrypted tensor: a tensor of any order packed into ciphertext tiles under a tile
/// shape, computed on tile by tile. Element-wise operations broadcast over dimensions in
/// which an operand has one tile; each in-place operation has a copying get... form.
/// Saved under the class name "CTileTensor".
///
/// Every operation checks its operands first (packing, shapes, contexts, chain
/// indices), so a refused call leaves both tensors as they were. Per-tile loops run with
/// OpenMP; the first exception of a loop is rethrown on the calling thread.
class CTileTensor : public TileTensor
{
public:
  /// The per-tile work of a binary operation as a member of CTile.
  using TileMethod = void (CTile::*)(const Tile&);
  /// The per-tile work of a binary operation as a function.
  using TileFunction = std::function<void(CTile&, const Tile&)>;

  /// An empty, unpacked tensor of the context.
  explicit CTileTensor(const HeContext& he);
  /// An unpacked tensor with one empty tile per tile of the shape.
  /// @throws std::invalid_argument "Object must have a complete shape".
  CTileTensor(const HeContext& he, const TTShape& shape);
  CTileTensor(const CTileTensor& src);
  CTileTensor& operator=(const CTileTensor& src);
  /// Takes over the tiles; the source keeps its shape and flags and holds no tiles.
  CTileTensor(CTileTensor&& src) noexcept;
  CTileTensor& operator=(CTileTensor&& src) noexcept;
  ~CTileTensor() override;

  /// A packed tensor of one tile.
  /// @throws std::invalid_argument the errors of verifyAndCompleteTileShape.
  static CTileTensor createSingleTile(const HeContext& he, const TTShape& shape, const CTile& tile);
  /// Completes incomplete dimensions to their tile size and checks that the shape fits
  /// one tile with unknown unused slots.
  /// @throws std::invalid_argument "A shape without any duplicated slots is expected",
  ///         "The original size of the given shape must not be greater than its tile
  ///         size", "Unused slots must be unknown" (the shape is then unchanged).
  static void verifyAndCompleteTileShape(TTShape& shape);
  /// A packed tensor whose tile i is a copy of tiles[i].
  /// @throws std::invalid_argument "Number of tiles in the given shape doesn't match the
  ///         vector size. ..." or "Object must have a complete shape".
  static CTileTensor internalCreateFromCTileVector(const HeContext& he, const TTShape& shape,
                                                   const std::vector<CTile>& tiles);
  /// Marks freshly filled tiles as packed. @throws assert_error "!isPacked".
  void internalSetPacked();
  /// Replaces the shape, keeping the tiles.
  /// @throws std::invalid_argument when the new shape has another number of tiles.
  void internalChangeMetadata(const TTShape& newShape);

  std::shared_ptr<TileTensor> cloneSharedPtr() const override;
  /// @throws std::invalid_argument "Accessing tensor by an illegal flat index <i>".
  const CTile& getTileByFlatIndex(int flatIndex) const override;
  CTile& getTileByFlatIndexImpl(int flatIndex) override;
  CTile& getTileByFlatIndex(int flatIndex) { return getTileByFlatIndexImpl(flatIndex); }
  /// @throws std::runtime_error "This tile tensor has not been packed"; the index errors.
  CTile& getTileAt(const std::vector<int>& inds) override;
  std::vector<size_t> getImplTensorStrides() const override;
  int32_t getContextId() const override;
  std::string getClassNameImpl() const override { return "CTileTensor"; }
  bool isEncrypted() const override { return true; }
  /// @throws std::runtime_error "This tile tensor has not been packed".
  double getScale() const;
  /// @throws std::runtime_error "This tile tensor has not been packed".
  uint64_t getSize() const;
  /// False on the GPU or for one tile. @throws std::runtime_error when not packed.
  bool shouldParallelize() const;

  // Element-wise arithmetic. Each refuses, before anything changes, an unpacked tensor
  // (std::runtime_error "This tile tensor has not been packed"), an operand that is
  // neither packed nor lazy (std::invalid_argument "Other has not been encoded yet"), an
  // operand of another context, and an incompatible shape (std::invalid_argument
  // "Attempting action with an incompatible shape: <shape>"). Tile errors propagate.
  /// @throws as above.
  void validateActionValidity(const TileTensor& other, ActionType action) const;
  /// Applies the per-tile work (exactly one of method and function) to every result
  /// tile, broadcasting dimensions in which one operand has one tile; the adjusted shape
  /// is committed after the loop. @throws as above, and std::invalid_argument
  /// "Internal error: ..." for a wrong supply of per-tile work.
  void binaryOperation(const TileTensor& other, ActionType action, TileMethod method,
                       const TileFunction& function = nullptr);
  /// value in every used slot, 0 elsewhere, at this tensor's chain index.
  /// @throws std::runtime_error "This tile tensor has not been packed".
  PTileTensor getPlainScalarMask(double value) const;

  void add(const CTileTensor& other);
  void addRaw(const CTileTensor& other);
  void sub(const CTileTensor& other);
  void subRaw(const CTileTensor& other);
  void addPlain(const PTileTensor& other);
  void addPlainRaw(const PTileTensor& other);
  void subPlain(const PTileTensor& other);
  void subPlainRaw(const PTileTensor& other);
  /// Bootstraps first (this tensor, and a copy of other) when automatic bootstrapping
  /// asks for it.
  void multiply(const CTileTensor& other);
  void multiplyRaw(const CTileTensor& other);
  void multiplyPlain(const PTileTensor& other);
  void multiplyPlainRaw(const PTileTensor& other);
  /// Operand of either kind, through its double dispatch.
  void addTileTensor(const TileTensor& other);
  void addTileTensorRaw(const TileTensor& other);
  void subTileTensor(const TileTensor& other);
  void subTileTensorRaw(const TileTensor& other);
  void multiplyTileTensor(const TileTensor& other);
  void multiplyTileTensorRaw(const TileTensor& other);

  CTileTensor getAdd(const CTileTensor& other) const override;
  CTileTensor getAddRaw(const CTileTensor& other) const override;
  CTileTensor getSub(const CTileTensor& other) const;
  CTileTensor getSubRaw(const CTileTensor& other) const;
  CTileTensor getMultiply(const CTileTensor& other) const override;
  CTileTensor getMultiplyRaw(const CTileTensor& other) const override;
  CTileTensor getAddPlain(const PTileTensor& other) const;
  CTileTensor getAddPlainRaw(const PTileTensor& other) const;
  CTileTensor getSubPlain(const PTileTensor& other) const;
  CTileTensor getSubPlainRaw(const PTileTensor& other) const;
  CTileTensor getMultiplyPlain(const PTileTensor& other) const;
  CTileTensor getMultiplyPlainRaw(const PTileTensor& other) const;
  CTileTensor getAddTileTensor(const TileTensor& other) const;
  CTileTensor getAddTileTensorRaw(const TileTensor& other) const;
  CTileTensor getSubTileTensor(const TileTensor& other) const;
  CTileTensor getSubTileTensorRaw(const TileTensor& other) const;
  CTileTensor getMultiplyTileTensor(const TileTensor& other) const;
  CTileTensor getMultiplyTileTensorRaw(const TileTensor& other) const;

  void addTo(CTileTensor& other) const override;
  void subFrom(CTileTensor& other) const override;
  void multiplyTo(CTileTensor& other) const override;
  void addToRaw(CTileTensor& other) const override;
  void subFromRaw(CTileTensor& other) const override;
  void multiplyToRaw(CTileTensor& other) const override;

  // Per-tile operations; each refuses an unpacked tensor first.
  void conjugate();
  void negate();
  void relinearize();
  void rescale();
  void relinearizeAndRescale();
  void multiplyImaginaryUnit();
  void square();
  void squareRaw();
  void nullifyImaginaryPart();
  void multiplyScalar(int value);
  void multiplyScalar(long value);
  void multiplyScalarRaw(double value);
  /// Through a mask of the value (unused slots become 0), or tile by tile for a shape
  /// with a complex-packed dimension.
  void multiplyScalar(double value);
  /// With keepUnknownsClear through a mask (unused slots keep their content); otherwise
  /// to every slot, flagging unused slots unknown.
  void addScalar(double value, bool keepUnknownsClear = false);
  CTileTensor getSquare() const;
  CTileTensor getSquareRaw() const;
  CTileTensor getConjugate() const;
  CTileTensor getRelinearize() const;
  CTileTensor getRescale() const;
  CTileTensor getMultiplyImaginaryUnit() const;
  CTileTensor getAddScalar(double value) const;
  CTileTensor getMultiplyScalar(double value) const;

  // Chain indices and bootstrapping.
  int getChainIndex() const override;
  /// Every tile to the lowest chain index among the tiles.
  void internalAlignChainIndexes();
  void reduceChainIndex();
  /// In a lazy mode sets the lazy chain index (and, when packed, every tile).
  /// @throws std::invalid_argument for an illegal chain index (nothing changes).
  void setChainIndex(int chainIndex);
  void setChainIndex(const CTileTensor& other);
  /// Re-encrypts first when the tensor is below chainIndex; ends exactly at chainIndex.
  void adjustChainIndex(int chainIndex);
  /// Decrypts and encrypts every tile back at the top chain index; complex values are
  /// kept. Needs the secret key.
  void reEncrypt();
  /// reEncrypt(): the top chain index without a bootstrap evaluator.
  void fakeBootstrap();
  CTileTensor getReduceChainIndex() const;
  CTileTensor getSetChainIndex(int chainIndex) const;
  CTileTensor getSetChainIndex(const CTileTensor& other) const;
  /// Whether automatic bootstrapping must run now.
  /// @throws assert_error "getChainIndex() == he->getMinChainIndexForBootstrapping()" when
  ///         the tensor has passed below the bootstrapping minimum.
  bool shouldBootstrap() const;
  void handleAutomaticBs();
  /// handleAutomaticBs(), and a bootstrapped copy of other when other needs it.
  std::shared_ptr<CTileTensor> handleAutomaticBs(const CTileTensor& other);
  /// Bootstraps every tile, in pairs when the context allows bootstrapping two real
  /// tiles at once. A null evaluator means the context's.
  /// @throws std::runtime_error when the context is not bootstrappable.
  void bootstrap(const BootstrapEvaluator* evaluator = nullptr);

  // Lazy tiles.
  /// Releases the tiles of a packed LAZY_LOADING tensor, writing them to the lazy-load
  /// file first when save is set. Does nothing in lazy mode NONE or when not packed.
  /// @throws assert_error "lazyMode == LAZY_LOADING" or "!lazyLoadFile.empty()";
  ///         std::runtime_error when the file cannot be written or its path came from
  ///         saved data (the tensor is then unchanged).
  void sleep(bool save) override;
  /// Reads the tiles of a sleeping tensor back from the lazy-load file.
  /// @throws assert_error "tmp.getShape() == shape", "tmp.getChainIndex() ==
  ///         getChainIndex()"; std::runtime_error when the file cannot be read or its path
  ///         is refused (the tensor stays asleep).
  void wakeup() override;
  /// A GPU copy of a tile, owned by the caller.
  /// @throws assert_error "!isSleeping()", "norvantaInternalFlags().lazyGpu()";
  ///         std::invalid_argument "Masks not supported" or an illegal flat index.
  std::unique_ptr<Tile> getTileByFlatIndexLazy(int flatIndex,
                                               const std::vector<int>& mask) const override;

  // Multiply-and-sum over dimensions: not available in this build.
  /// @throws std::logic_error.
  CTileTensor getMultiplyAndSum(const CTileTensor& other, int dim) const override;
  CTileTensor getMultiplyAndSum(const CTileTensor& other,
                                const std::vector<int>& dims) const override;
  void multiplyAndSumTo(CTileTensor& other, int dim) const override;
  void multiplyAndSumTo(CTileTensor& other, const std::vector<int>& dims) const override;
  virtual CTileTensor getMultiplyPlainAndSum(const PTileTensor& other, int dim) const;
  void multiplyPlainAndSum(const PTileTensor& other, int dim);
  void multiplyPlainAndSum(const PTileTensor& other, const std::vector<int>& dims);

  /// The summary line and, at VERBOSITY_REGULAR and above, the decrypted content to the
  /// key holder ("NO SECRET KEY - content hidden" otherwise).
  /// @throws std::runtime_error "This tile tensor has not been packed".
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;
  /// 1.0 when not packed; otherwise checks the tile array against the shape and the
  /// decrypted slots against the shape's rules, returning the largest deviation.
  /// @throws std::runtime_error "External tensor extents ..." or "Tile tensor integrity
  ///         check failed.".
  double assertIntegrity(double epsilon) const override;

protected:
  void saveImpl(std::ostream& out) const override;
  /// Reads everything into a fresh object first, so a refused load leaves this one as it
  /// was. @throws std::runtime_error on a short read or a refused field.
  void loadImpl(std::istream& in) override;

private:
  friend class TTEncoder;

  /// Runs body(i) for every tile, in parallel when shouldParallelize(); the first
  /// exception is rethrown here.
  void forEachTile(const std::function<void(int)>& body, bool parallel) const;
  void resetTiles(const TTShape& forShape);
  /// n tiles, keeping the existing ones (their buffers are reused) and adding empty ones.
  void resizeTiles(int n);
  [[noreturn]] void reportIllegalFlatIndex(int flatIndex) const;

  std::vector<CTile> tiles;
  std::vector<int> extents;
};

} // namespace norvanta
