#pragma once

#include "norvanta/hebase/PTile.h"
#include "norvanta/base/TextBox.h"
#include "norvanta/math/tiletensor/impl/TileArrayTensor.h"

#include <memory>
#include <string>
#include <vector>

namespace norvanta {

class CTileTensor;
class DoubleTensor;
class ComplexTensor;
class TTTileMapping;

/// A tile tensor whose tiles are plaintexts: the plaintext operand of ciphertext tile
/// tensor arithmetic (weights, biases, masks). TTEncoder fills it and decodes it. It can
/// hold its content lazily: LAZY_ENCODING keeps the raw values and encodes tiles on
/// demand (one for a caller with getTileByFlatIndexLazy, all on wakeup); LAZY_LOADING
/// keeps the tiles in a file while it sleeps. Saved under the class name "PTileTensor".
class PTileTensor : public TileArrayTensor<PTileTensor, PTile>
{
public:
  /// An empty, unpacked tensor of the context.
  explicit PTileTensor(const HeContext& he);
  /// An unpacked tensor whose tile array holds one empty tile per tile of the shape.
  /// @throws std::invalid_argument "Object must have a complete shape".
  PTileTensor(const HeContext& he, const TTShape& shape);
  /// Deep copies; the tile mapping is not taken over.
  PTileTensor(const PTileTensor& src);
  PTileTensor& operator=(const PTileTensor& src);
  PTileTensor(PTileTensor&& src) noexcept;
  PTileTensor& operator=(PTileTensor&& src) noexcept;
  ~PTileTensor() override;

  /// A packed tensor of the shape whose tile i is a copy of tiles[i].
  /// @throws std::invalid_argument "Number of tiles in the given shape doesn't match the
  ///         vector size. ..." or "Object must have a complete shape".
  static PTileTensor internalCreateFromPTileVector(const HeContext& he, const TTShape& shape,
                                                   const std::vector<PTile>& tiles);

  /// @throws std::invalid_argument "Accessing tensor by an illegal flat index <i>".
  const PTile& getTileByFlatIndex(int flatIndex) const override;
  PTile& getTileByFlatIndexImpl(int flatIndex) override;
  /// @throws std::runtime_error "This tile tensor has not been packed"; the index errors.
  PTile& getTileAt(const std::vector<int>& inds) override;
  std::string getClassNameImpl() const override { return "PTileTensor"; }
  bool isEncrypted() const override { return false; }

  /// In a lazy mode sets the lazy chain index (and every tile when packed); otherwise
  /// every tile. The chain index is validated first, so a refused call changes nothing.
  /// @throws std::runtime_error "This tile tensor has not been packed" outside lazy
  ///         modes; std::invalid_argument for an illegal chain index.
  void setChainIndex(int chainIndex);
  void setChainIndex(const PTileTensor& other);
  void reduceChainIndex();
  PTileTensor getReduceChainIndex() const;
  PTileTensor getSetChainIndex(const PTileTensor& other) const;
  PTileTensor getSetChainIndex(int chainIndex) const;

  /// Rotates every tile by n x the slot distance of dim, unless n is a multiple of the
  /// dimension's tile size. @throws std::invalid_argument for a missing dimension;
  ///         std::runtime_error "This tile tensor has not been packed".
  void rotateTilesAlongDim(int dim, int n);
  PTileTensor getRotateTilesAlongDim(int dim, int n) const;
  /// The tiles holding elements [startIndex, startIndex + sliceDepth) along dim, as a
  /// new packed tensor. @throws std::runtime_error "This tile tensor has not been
  ///         packed"; std::invalid_argument "Invalid dim", "Invalid startIndex", "Invalid
  ///         sliceDepth", "StartIndex must be a multiple of dim tile size", "StartIndex
  ///         must be a 0 for interleaved dim".
  PTileTensor getSlice(int dim, int startIndex, int sliceDepth) const;

  void addTo(CTileTensor& other) const override;
  void subFrom(CTileTensor& other) const override;
  void multiplyTo(CTileTensor& other) const override;
  void addToRaw(CTileTensor& other) const override;
  void subFromRaw(CTileTensor& other) const override;
  void multiplyToRaw(CTileTensor& other) const override;
  CTileTensor getMultiply(const CTileTensor& other) const override;
  CTileTensor getMultiplyRaw(const CTileTensor& other) const override;
  CTileTensor getAdd(const CTileTensor& other) const override;
  CTileTensor getAddRaw(const CTileTensor& other) const override;
  CTileTensor getMultiplyAndSum(const CTileTensor& other, int dim) const override;
  CTileTensor getMultiplyAndSum(const CTileTensor& other,
                                const std::vector<int>& dims) const override;
  void multiplyAndSumTo(CTileTensor& other, int dim) const override;
  void multiplyAndSumTo(CTileTensor& other, const std::vector<int>& dims) const override;

  /// Keeps a copy of the real raw values. On a context that records a circuit (one with
  /// a circuit recorder) the values also take a new values id of that circuit's tensor
  /// repository.
  /// @throws std::runtime_error "Can not set non-complex raw data when complex raw data
  ///         is set"; nothing changes then.
  void setRawData(const DoubleTensor& values);
  /// Keeps a copy of the packed complex raw values, taking a values id as above.
  /// @throws std::runtime_error "Can not set complex raw data when non-complex raw data
  ///         is set"; nothing changes then.
  void setRawDataComplex(const ComplexTensor& values);
  void clearRawData();
  bool getIsRawDataComplex() const { return isRawDataComplex; }
  const TTShape& getPreprocessedShape() const { return preprocessedShape; }
  int getValsId() const { return valsId; }

  /// Releases the tiles of a packed lazy tensor; with persist (LAZY_LOADING only) the
  /// tensor is first written to its lazy-load file. Does nothing in lazy mode NONE or
  /// when not packed. On the dry-run context persisting only counts the save, and
  /// sleep(false) keeps the tiles for wakeup().
  /// @throws assert_error "lazyMode == LAZY_LOADING" or "!lazyLoadFile.empty()" when
  ///         persisting; std::runtime_error when the file cannot be written or its path
  ///         came from saved data (the tensor is then unchanged).
  void sleep(bool persist) override;
  /// Brings the tiles of a sleeping tensor back: read from the lazy-load file, or
  /// encoded from the raw values. Does nothing in lazy mode NONE or when packed.
  /// @throws assert_error "tmp.getShape() == shape" or "tmp.getChainIndex() ==
  ///         getChainIndex()" for a file of another shape or chain index; std::runtime_error
  ///         when the file cannot be read or its path is refused (the tensor then stays
  ///         asleep).
  void wakeup() override;
  /// A new tile for a flat index: encoded from the raw values of a sleeping
  /// LAZY_ENCODING tensor (multiplied slot by slot by the mask), or a GPU copy of a tile
  /// when the developer flag lazyGpu is on.
  /// @throws std::invalid_argument "Accessing tensor by an illegal flat index <i>", a mask
  ///         longer than the tile, or "Masks not supported" for a GPU copy; assert_error
  ///         "lazyMode == LAZY_ENCODING" for a sleeping LAZY_LOADING tensor and
  ///         "norvantaInternalFlags().lazyGpu()" without the flag.
  std::unique_ptr<Tile> getTileByFlatIndexLazy(int flatIndex,
                                               const std::vector<int>& mask) const override;

  /// Decodes the tensor and checks every slot against the shape: used slots hold their
  /// element, known unused slots 0. Returns the largest difference (0 when not packed).
  /// @throws std::runtime_error "Tile tensor integrity check failed." after a report on
  ///         the standard output.
  double assertIntegrity(double epsilon) const override;
  /// The title, the shape, the lazy state and the packed flag; at VERBOSITY_REGULAR and
  /// above the decoded content, at VERBOSITY_DETAILED the tiles.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;
  /// "Tile tensor logical content:" and the decoded tensor; with the print option
  /// ttDemoTiles also the tiles, side by side as boxes where they fit.
  void debugPrintContent(std::ostream& out) const;
  /// The tiles as boxes in rows along the last printed dimension of the tile array;
  /// false (nothing printed) when they do not fit a table or a line of 150 characters.
  bool debugPrintTileArray(std::ostream& out) const;
  /// Whether every tile size is at most 80 and the tile sizes form a table.
  bool printTilesAsBoxed() const;
  /// Tile i decoded and laid out as a table of its tile sizes, with a border.
  /// @throws std::invalid_argument for an illegal flat index.
  TextBox getTileAsBox(int i) const;

protected:
  /// The base body; in LAZY_ENCODING the raw values; when packed every tile.
  /// @throws assert_error "(lazyMode != LAZY_ENCODING) || rawData || rawDataComplex".
  void saveImpl(std::ostream& out) const override;
  /// Reads everything into a fresh object first, so a refused load leaves this one as it
  /// was. @throws std::runtime_error on a short read or a refused field.
  void loadImpl(std::istream& in) override;

private:
  friend class TTEncoder;
  friend class TTComplexPackUtils;

  /// A new values id of the recording context's tensor repository, or -1 on a context
  /// that records no circuit.
  int drawValsId() const;

  std::unique_ptr<DoubleTensor> rawData;
  std::unique_ptr<ComplexTensor> rawDataComplex;
  TTShape preprocessedShape;
  bool isRawDataComplex = false;
  int valsId = -1;
  std::shared_ptr<const TTTileMapping> tileMapping;
};

extern template class TileArrayTensor<PTileTensor, PTile>;

} // namespace norvanta
