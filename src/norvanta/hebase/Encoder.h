#pragma once

#include "norvanta/base/Device.h"

#include <complex>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace norvanta {

class HeContext;
class AbstractCiphertext;
class AbstractEncoder;
class AbstractPlaintext;
struct StridedSlots;
class Tile;
class CTile;
class PTile;
class AbstractMessage;
class MTile;

/// The public encoder of one context: encodes values into plaintext tiles, encrypts
/// them into ciphertext tiles, and decrypts and decodes them back. Each Encoder has
/// its own backend encoder, so its device, scale and noise settings are its own.
///
/// Chain-index arguments default to -1: the context's top chain index on backends
/// with explicit chain indices; on the others any value is accepted and ignored.
/// Single values go into every slot; vectors shorter than the slot count leave the
/// remaining slots zero, longer ones are refused by the backend.
class Encoder
{
public:
  /// An encoder of context `he`, on the context's current default device.
  explicit Encoder(const HeContext& he);
  ~Encoder();

  /// Sets the device of new plaintexts and ciphertexts.
  void setDefaultDevice(DeviceType type, int deviceId);

  /// The device of new plaintexts and ciphertexts.
  Device getDefaultDevice() const;

  /// @throws std::invalid_argument unless `scale` is positive and finite.
  /// @throws std::runtime_error unless the backend supports it.
  void setDefaultScale(double scale);

  /// @throws std::invalid_argument for an illegal chain index.
  /// @throws std::runtime_error unless the backend supports it.
  double getDefaultScale(int chainIndex = -1) const;

  /// @throws std::runtime_error unless the backend supports it.
  void restoreDefaultScale();

  /// @throws std::runtime_error if enabling is not supported.
  void setDecryptAddedNoiseEnabled(bool enabled);
  /// Whether noise is added at decryption.
  bool getDecryptAddedNoiseEnabled() const;

  /// @throws std::runtime_error unless the backend supports it.
  void setDecryptAddedNoisePrecision(int precision);

  /// @throws std::runtime_error unless the backend supports it.
  int getDecryptAddedNoisePrecision() const;

  // Each encode and encodeEncrypt throws std::invalid_argument for an illegal chain
  // index ("Illegal chain index value ...") before the backend is called, and what
  // the backend throws (too many values, ...).

  /// Encodes real values read from a strided source (see StridedSlots), as the
  /// double-vector form encodes them gathered.
  /// @throws std::invalid_argument when the source fills more slots than a tile has,
  ///         or as HeUtils::validateFinite; as the vector forms otherwise.
  void encodeStrided(PTile& dest, const StridedSlots& source, int chainIndex = -1) const;
  void encode(PTile& dest, long value, int chainIndex = -1) const;
  void encode(PTile& dest, int value, int chainIndex = -1) const;
  void encode(PTile& dest, double value, int chainIndex = -1) const;
  void encode(PTile& dest, const std::complex<double>& value, int chainIndex = -1) const;
  void encode(PTile& dest, const std::vector<int>& values, int chainIndex = -1) const;
  void encode(PTile& dest, const std::vector<long>& values, int chainIndex = -1) const;
  void encode(PTile& dest, const std::vector<double>& values, int chainIndex = -1) const;
  void encode(PTile& dest, const std::vector<std::complex<double>>& values,
              int chainIndex = -1) const;

  /// Encodes the values of a message (a message tile's backend message).
  /// @throws std::bad_cast if the backend encodes only vector messages and
  ///         `message` is not one.
  void encode(PTile& dest, const AbstractMessage& message, int chainIndex = -1) const;

  /// Encodes the values of a message tile.
  /// @throws std::bad_cast if the backend encodes only vector messages and the
  ///         tile's message is not one.
  void encode(PTile& dest, const MTile& src, int chainIndex = -1) const;

  /// Encrypts `src` into `dest`.
  void encrypt(CTile& dest, const PTile& src) const;

  void encodeEncrypt(CTile& dest, long value, int chainIndex = -1) const;
  void encodeEncrypt(CTile& dest, int value, int chainIndex = -1) const;
  void encodeEncrypt(CTile& dest, double value, int chainIndex = -1) const;
  void encodeEncrypt(CTile& dest, const std::complex<double>& value, int chainIndex = -1) const;
  void encodeEncrypt(CTile& dest, const std::vector<int>& values, int chainIndex = -1) const;
  void encodeEncrypt(CTile& dest, const std::vector<long>& values, int chainIndex = -1) const;
  void encodeEncrypt(CTile& dest, const std::vector<double>& values, int chainIndex = -1) const;
  void encodeEncrypt(CTile& dest, const std::vector<std::complex<double>>& values,
                     int chainIndex = -1) const;

  /// Encodes and encrypts the values of a message (a message tile's backend message).
  /// @throws std::bad_cast if the backend encodes only vector messages and
  ///         `message` is not one.
  void encodeEncrypt(CTile& dest, const AbstractMessage& message, int chainIndex = -1) const;

  /// Encodes and encrypts the values of a message tile.
  /// @throws std::bad_cast if the backend encodes only vector messages and the
  ///         tile's message is not one.
  void encodeEncrypt(CTile& dest, const MTile& src, int chainIndex = -1) const;

  /// Decrypts `src` into `dest`.
  /// @throws std::runtime_error if the context has no secret key.
  void decrypt(PTile& dest, const CTile& src) const;

  // Decoders and decrypting decoders: one value per slot, integers rounded to the
  // nearest (halves away from zero); decryption needs the secret key.

  std::vector<int> decodeInt(const PTile& src) const;
  std::vector<long> decodeLong(const PTile& src) const;
  std::vector<double> decodeDouble(const PTile& src) const;
  std::vector<std::complex<double>> decodeComplex(const PTile& src) const;

  std::vector<int> decryptDecodeInt(const CTile& src) const;
  std::vector<long> decryptDecodeLong(const CTile& src) const;
  std::vector<double> decryptDecodeDouble(const CTile& src) const;
  std::vector<std::complex<double>> decryptDecodeComplex(const CTile& src) const;

  /// Copies a ciphertext tile into `dest`, or encrypts a plaintext tile into it.
  /// @throws assert_error for a tile of any other kind.
  void encryptTile(CTile& dest, const Tile& src) const;

  /// Decrypts and decodes a ciphertext tile, or decodes a plaintext tile.
  /// @throws assert_error for a tile of any other kind.
  std::vector<double> decryptDecodeTileDouble(const Tile& t) const;

  // Each assertEquals decrypts `c` and compares its first slots with `expected`;
  // it returns the largest absolute difference. A NaN difference is a mismatch.
  // @throws std::invalid_argument if expected holds fewer values than the slot count.
  // @throws std::runtime_error "Assert Equals Failed" (after printing the first
  //         failing slot) on a mismatch, or if expected is longer than the cipher.

  double assertEquals(const CTile& c, const std::string& title, const std::vector<int>& expected,
                      double eps = 1e-6, bool relative = false) const;
  double assertEquals(const CTile& c, const std::string& title, const std::vector<long>& expected,
                      double eps = 1e-6, bool relative = false) const;
  double assertEquals(const CTile& c, const std::string& title,
                      const std::vector<double>& expected, double eps = 1e-6,
                      bool relative = false) const;
  double assertEquals(const CTile& c, const std::string& title,
                      const std::vector<std::complex<double>>& expected, double eps = 1e-6,
                      bool relative = false) const;

  /// Writes statistics of the differences between the decrypted `c` and `expected`
  /// over the context's slots: the largest difference, the largest percentage,
  /// and the means and standard deviations (or, with `asCsv`, the largest
  /// difference, mean and standard deviation comma-separated on one line without
  /// a line end). A NaN difference counts as the largest.
  /// @throws std::invalid_argument if expected holds fewer values than the slot count.
  void printErrorStats(CTile& c, std::vector<double> expected, std::ostream& out = std::cout,
                       bool asCsv = false) const;

  /// The chain index to encode at: -1 becomes the top chain index; on backends
  /// without explicit chain indices every value becomes -1.
  /// @throws std::invalid_argument if chainIndex is outside [-1, top].
  int validateChainIndex(int chainIndex) const;

  /// The backend encoder.
  AbstractEncoder& getAbstractEncoder() const { return *impl; }

private:
  const HeContext& he;
  std::shared_ptr<AbstractEncoder> impl;

  void validateExpectedSize(size_t size) const;

  // Checked before the backend sees anything: the tile's context, then (for a
  // source) that it holds something.
  const AbstractPlaintext& source(const PTile& t) const;
  AbstractPlaintext& target(PTile& t) const;
  const AbstractCiphertext& source(const CTile& t) const;
  AbstractCiphertext& target(CTile& t) const;

  // The values fit in the slots and are finite.
  template <typename T>
  void validateValues(const std::vector<T>& values) const;
};

} // namespace norvanta
