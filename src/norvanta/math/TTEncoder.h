#pragma once

#include "norvanta/math/LazyMode.h"

#include <complex>
#include <memory>
#include <string>
#include <vector>

namespace norvanta {

class HeContext;
class Encoder;
class PTile;
class TTShape;
class TTTileMapping;
class DoubleTensor;
class ComplexTensor;
class PTileTensor;
class CTileTensor;
struct GenericPackingConfig;

/// The road by which plain tensors enter tile tensors and leave them: encodes a real
/// tensor into a plaintext tile tensor under a tile shape, encrypts, decrypts and
/// decodes. Inside a tile the last dimension runs fastest; tiles are numbered with the
/// first dimension fastest; along a dimension tile e and slot s hold element
/// e x tileSize + s, or e + s x externalSize when interleaved (TTIterator walks this).
///
/// In LAZY_ENCODING, encode keeps the raw tensor instead of tiles; in LAZY_LOADING the
/// result is written to the target's lazy-load file and put to sleep.
///
/// Every operation checks its arguments (shape, slot count, chain index, contexts) before
/// the target changes, so a refused call leaves it as it was. Tile loops run with OpenMP
/// and write into the target's own tiles; the first exception of a loop (a backend
/// failure) is rethrown on the calling thread and leaves the target unpacked. The context
/// must outlive the encoder.
class TTEncoder
{
public:
  explicit TTEncoder(const HeContext& he, LazyMode lazyMode = NONE);

  /// The basic single-tile encoder.
  Encoder& getEncoder() const { return *encoder; }
  LazyMode getLazyMode() const { return lazyMode; }
  const HeContext& getHeContext() const { return he; }

  /// Encodes vals under shape into target at chainIndex (-1: the context's default).
  /// Incomplete dimensions take the tensor's sizes.
  /// @throws std::invalid_argument "Tile Tensor shape must be populated with at least one
  ///         dimension", "Tile Tensor shape defines tiles with incompatible number of slots
  ///         (<p> slots, while <n> were expected)", "Tile Tensor shape defines unknown
  ///         unused slots", "Values are of mismatched shape: ...", the complex-packing and
  ///         dimension-size reports, or "Illegal chain index value <c> where max=<top>";
  ///         the target is then unchanged.
  void encode(PTileTensor& target, const TTShape& shape, const DoubleTensor& vals,
              int chainIndex = -1) const;
  /// Encodes the tensor of sizes 1 holding value.
  void encode(PTileTensor& target, const TTShape& shape, double value, int chainIndex = -1) const;
  /// Encodes the tile of a flat index, each slot multiplied by mask[slot] when the mask
  /// is not empty. While a circuit is recorded with m-tile nodes (a context with a
  /// circuit recorder and the developer flag useCircuitMTileNodes), the tile is recorded
  /// instead through CircuitRecorder::encodeWithMTile under valsId, the id of the whole
  /// tensor.
  /// @throws std::invalid_argument for a mask longer than the tile, a tile outside the
  ///         shape or an illegal chain index.
  /// @throws assert_error "valsId != -1" when recording without a values id;
  ///         std::runtime_error when recording with a non-empty mask; std::bad_cast when
  ///         the recording context's encoder is not a CircuitEncoder.
  void encodeOneTile(PTile& target, const TTShape& shape, const DoubleTensor& vals, int valsId,
                     int tileIndex, const std::vector<int>& mask, int chainIndex,
                     const std::shared_ptr<const TTTileMapping>& mapping) const;
  void encodeOneTile(PTile& target, const TTShape& shape, const ComplexTensor& vals, int valsId,
                     int tileIndex, const std::vector<int>& mask, int chainIndex,
                     const std::shared_ptr<const TTTileMapping>& mapping) const;
  /// The slot values of one tile of a complete shape; 0 in unused slots.
  static void extractTileValues(std::vector<double>& out, const DoubleTensor& vals,
                                const TTShape& shape, int tileIndex,
                                const std::shared_ptr<const TTTileMapping>& mapping);
  static void extractTileValues(std::vector<std::complex<double>>& out, const ComplexTensor& vals,
                                const TTShape& shape, int tileIndex,
                                const std::shared_ptr<const TTTileMapping>& mapping);

  /// Encrypts every tile of src into target.
  /// @throws std::runtime_error "This tile tensor has not been packed"; std::invalid_argument
  ///         for a tensor of another context; assert_error "lazyMode == NONE || lazyMode ==
  ///         LAZY_LOADING" in LAZY_ENCODING.
  void encrypt(CTileTensor& target, const PTileTensor& src) const;
  /// Encodes eagerly, then encrypts with this encoder's lazy mode.
  void encodeEncrypt(CTileTensor& target, const TTShape& shape, const DoubleTensor& vals,
                     int chainIndex = -1) const;
  void encodeEncrypt(CTileTensor& target, const TTShape& shape, double value,
                     int chainIndex = -1) const;
  /// Encrypts in the shape GenericPackingUtils::getShape chooses, at the generic packing
  /// chain index of the context. @throws the errors of getShape and encodeEncrypt.
  void encodeEncryptGenericPacking(CTileTensor& target, const DoubleTensor& vals,
                                   const GenericPackingConfig& config) const;
  /// Decrypts every tile of src into target. Needs the secret key.
  /// @throws std::runtime_error "This tile tensor has not been packed".
  void decrypt(PTileTensor& target, const CTileTensor& src) const;

  /// The tensor of the original sizes; a LAZY_ENCODING source gives its raw values.
  /// @throws std::runtime_error "Tile Tensor has not been encoded yet".
  DoubleTensor decodeDouble(const PTileTensor& src) const;
  DoubleTensor decryptDecodeDouble(const CTileTensor& src) const;
  /// Compares the decrypted tensor with expected element by element (relative
  /// differences with percent); returns the largest absolute difference. NaN fails.
  /// @throws std::runtime_error "Size of expected values vector is bigger than size of
  ///         cipher", "Mismatching original shapes: tile tensor=...", or "Assert Equals
  ///         Failed" after printing the first failing element.
  double assertEquals(const CTileTensor& c, const std::string& title, const DoubleTensor& expected,
                      double eps = 1e-6, bool percent = false) const;
  /// The mean squared error against expected. @throws as DoubleTensor::testMse.
  double testMse(const CTileTensor& c, const DoubleTensor& expected, const std::string& title,
                 double maxMse) const;

private:
  const HeContext& he;
  std::shared_ptr<Encoder> encoder;
  LazyMode lazyMode;

  /// Steps before the target changes: the completed, validated shape and the resolved
  /// chain index.
  TTShape completeShape(const TTShape& shape, const DoubleTensor& vals) const;
  void encodeEager(PTileTensor& target, const TTShape& shape, const DoubleTensor& vals,
                   int chainIndex) const;
  /// Records the tile through the recording context's encoder when the context records
  /// a circuit with m-tile nodes (then returns true); otherwise does nothing.
  template <typename Tensor>
  bool recordOneTile(PTile& target, const TTShape& shape, const Tensor& vals, int valsId,
                     int tileIndex, const std::vector<int>& mask, int chainIndex) const;
};

} // namespace norvanta
