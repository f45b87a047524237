#pragma once

#include "norvanta/base/Device.h"

#include <complex>
#include <string>
#include <vector>

namespace norvanta {

class HeContext;
class AbstractPlaintext;
class AbstractCiphertext;
class AbstractMessage;
struct StridedSlots;

/// The backend interface of encoding, encryption, decryption and decoding. A
/// backend implements the vector encodings, the decodings, encrypt, decrypt and
/// getHeContext; the base composes everything else from them.
///
/// Every encode overwrites an existing plaintext of the same context; single values
/// go into every slot; a vector shorter than the slot count leaves the remaining
/// slots zero, a longer one is refused by the backend. A backend without explicit
/// chain indices ignores the chain index.
class AbstractEncoder
{
public:
  /// Compares `actual` with `expected` slot by slot (only the first
  /// expected.size() slots); returns the largest absolute difference. A NaN
  /// difference is a mismatch.
  /// @throws std::runtime_error "Size of expected values vector is bigger than size
  ///         of cipher" if expected is longer than actual, or "Assert Equals
  ///         Failed" (after printing the first failing slot) on a mismatch.
  virtual double assertEqualsHelper(const std::string& title,
                                    const std::vector<std::complex<double>>& actual,
                                    const std::vector<std::complex<double>>& expected,
                                    double eps, bool relative) const;

  AbstractEncoder() = default;
  AbstractEncoder(const AbstractEncoder&) = default;
  AbstractEncoder& operator=(const AbstractEncoder&) = default;
  virtual ~AbstractEncoder();

  /// Sets the device on which new plaintexts and ciphertexts are placed.
  virtual void setDefaultDevice(DeviceType type, int deviceId);

  /// Sets the scale of later encodings.
  /// @throws std::runtime_error unless the backend supports it.
  virtual void setDefaultScale(double scale);

  /// The scale of encodings at `chainIndex`.
  /// @throws std::runtime_error unless the backend supports it.
  virtual double getDefaultScale(int chainIndex = -1) const;

  /// Restores the backend's default scale.
  /// @throws std::runtime_error unless the backend supports it.
  virtual void restoreDefaultScale();

  /// Enables or disables the noise added at decryption.
  /// @throws std::runtime_error if enabling is not supported.
  virtual void setDecryptAddedNoiseEnabled(bool enabled);

  /// Whether noise is added at decryption; false by default.
  virtual bool getDecryptAddedNoiseEnabled() const;

  /// @throws std::runtime_error unless the backend supports it.
  virtual void setDecryptAddedNoisePrecision(int precision);

  /// @throws std::runtime_error unless the backend supports it.
  virtual int getDecryptAddedNoisePrecision() const;

  // encode: overwrites `res` with the value(s) at `chainIndex`; the single-value and
  // integer forms go through the double-vector form, the complex value through the
  // complex-vector form. They throw what the backend throws (too many values, an
  // illegal chain index).

  virtual void encode(AbstractPlaintext& res, long value, int chainIndex) const;
  virtual void encode(AbstractPlaintext& res, int value, int chainIndex) const;
  virtual void encode(AbstractPlaintext& res, double value, int chainIndex) const;
  virtual void encode(AbstractPlaintext& res, const std::complex<double>& value,
                      int chainIndex) const;
  virtual void encode(AbstractPlaintext& res, const std::vector<int>& values,
                      int chainIndex) const;
  virtual void encode(AbstractPlaintext& res, const std::vector<long>& values,
                      int chainIndex) const;
  virtual void encode(AbstractPlaintext& res, const std::vector<double>& values,
                      int chainIndex) const = 0;
  virtual void encode(AbstractPlaintext& res, const std::vector<std::complex<double>>& values,
                      int chainIndex) const = 0;

  /// Encodes the values of a VectorMessage.
  /// @throws std::bad_cast if `message` is not a VectorMessage.
  virtual void encode(AbstractPlaintext& res, const AbstractMessage& message,
                      int chainIndex) const;

  /// Encodes real values read from a strided source (see StridedSlots) as the
  /// double-vector form encodes them gathered. This default gathers them into a
  /// vector kept per thread; a backend may convert them where they lie.
  /// @throws std::invalid_argument as HeUtils::validateFinite for a value that is not
  ///         finite, naming its slot; `res` is then unchanged. Otherwise as encode.
  virtual void encodeStrided(AbstractPlaintext& res, const StridedSlots& source,
                             int chainIndex) const;

  /// Decodes, rounding to the nearest integer (halves away from zero).
  virtual std::vector<int> decodeInt(const AbstractPlaintext& src) const;

  /// Decodes, rounding to the nearest integer (halves away from zero).
  virtual std::vector<long> decodeLong(const AbstractPlaintext& src) const;

  /// The real parts of the slot values.
  virtual std::vector<double> decodeDouble(const AbstractPlaintext& src) const = 0;
  /// The slot values.
  virtual std::vector<std::complex<double>> decodeComplex(const AbstractPlaintext& src) const = 0;

  /// Encrypts `src` into `dest`.
  virtual void encrypt(AbstractCiphertext& dest, const AbstractPlaintext& src) const = 0;

  /// Decrypts `src` into `dest`.
  /// @throws std::runtime_error if the context has no secret key.
  virtual void decrypt(AbstractPlaintext& dest, const AbstractCiphertext& src) const = 0;

  // encodeEncrypt: encodes into a fresh plaintext as the matching encode does, then
  // encrypts it into `res`; throws what encode and encrypt throw.

  virtual void encodeEncrypt(AbstractCiphertext& res, long value, int chainIndex) const;
  virtual void encodeEncrypt(AbstractCiphertext& res, int value, int chainIndex) const;
  virtual void encodeEncrypt(AbstractCiphertext& res, double value, int chainIndex) const;
  virtual void encodeEncrypt(AbstractCiphertext& res, const std::complex<double>& value,
                             int chainIndex) const;
  virtual void encodeEncrypt(AbstractCiphertext& res, const std::vector<int>& values,
                             int chainIndex) const;
  virtual void encodeEncrypt(AbstractCiphertext& res, const std::vector<long>& values,
                             int chainIndex) const;
  virtual void encodeEncrypt(AbstractCiphertext& res, const std::vector<double>& values,
                             int chainIndex) const;
  virtual void encodeEncrypt(AbstractCiphertext& res,
                             const std::vector<std::complex<double>>& values,
                             int chainIndex) const;

  /// Encodes and encrypts the values of a VectorMessage.
  /// @throws std::bad_cast if `message` is not a VectorMessage.
  virtual void encodeEncrypt(AbstractCiphertext& res, const AbstractMessage& message,
                             int chainIndex) const;

  // decryptDecode: decrypts into a fresh plaintext and decodes it (integers rounded
  // to the nearest, halves away from zero); throws what decrypt throws.

  virtual std::vector<int> decryptDecodeInt(const AbstractCiphertext& src) const;
  virtual std::vector<long> decryptDecodeLong(const AbstractCiphertext& src) const;
  virtual std::vector<double> decryptDecodeDouble(const AbstractCiphertext& src) const;
  virtual std::vector<std::complex<double>>
  decryptDecodeComplex(const AbstractCiphertext& src) const;

  /// Decrypts `c` and compares it with `expected` as assertEqualsHelper does.
  /// @throws std::runtime_error as assertEqualsHelper does.
  virtual double assertEquals(const AbstractCiphertext& c, const std::string& title,
                              const std::vector<int>& expected, double eps = 1e-6,
                              bool relative = false) const;
  virtual double assertEquals(const AbstractCiphertext& c, const std::string& title,
                              const std::vector<long>& expected, double eps = 1e-6,
                              bool relative = false) const;
  virtual double assertEquals(const AbstractCiphertext& c, const std::string& title,
                              const std::vector<double>& expected, double eps = 1e-6,
                              bool relative = false) const;
  virtual double assertEquals(const AbstractCiphertext& c, const std::string& title,
                              const std::vector<std::complex<double>>& expected,
                              double eps = 1e-6, bool relative = false) const;

  /// The context this encoder belongs to.
  virtual const HeContext& getHeContext() const = 0;

  /// The device on which new plaintexts and ciphertexts are placed.
  Device getDefaultDevice() const { return Device(defaultDeviceType, defaultDeviceId); }

private:
  DeviceType defaultDeviceType = DEVICE_CPU;
  int defaultDeviceId = 0;
};

} // namespace norvanta
