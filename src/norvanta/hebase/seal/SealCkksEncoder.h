#pragma once

#include "norvanta/hebase/AbstractEncoder.h"

namespace norvanta {

class SealCkksContext;

/// The encoder of the SEAL CKKS backend: encodes at a chosen chain index and scale,
/// decodes, encrypts with the public key and decrypts with the secret key. Every
/// encoding's scale is the encoder's own override when set, else the context's
/// accurate scale of the chain index (with accurate scaling), else the context's
/// default scale. Decryptions are returned without added noise: sharing CKKS
/// decryptions with others needs noise added at decryption, which this backend does
/// not offer (enabling it throws).
///
/// The context must outlive the encoder. Encoders are small and made on demand; the
/// SEAL tools they use are the context's, shared and only read.
class SealCkksEncoder : public AbstractEncoder
{
public:
  /// An encoder of `he` with no scale override.
  explicit SealCkksEncoder(const SealCkksContext& he);
  ~SealCkksEncoder() override;

  /// Encodes later values at scale `scale` (-1.0: no override).
  void setDefaultScale(double scale) override;

  /// The scale of encodings at `chainIndex`.
  /// @throws assert_error with accurate scaling on and an index outside 0 ... top.
  double getDefaultScale(int chainIndex = -1) const override;

  /// Removes the override.
  void restoreDefaultScale() override;

  /// `value` in every slot.
  /// @throws std::bad_cast if `res` is not a SealCkksPlaintext; std::invalid_argument
  ///         "The value <v> is too large for chain index <c>: ..." at the context's own
  ///         scale for a value that the modulus there cannot hold with its sign
  ///         (HeUtils::validateEncodable, as every backend refuses it), at a scale set
  ///         with setDefaultScale SEAL's errors for a value too large for the scale.
  void encode(AbstractPlaintext& res, long value, int chainIndex) const override;
  using AbstractEncoder::encode;

  /// `value` in every slot.
  /// @throws as encode(long).
  void encode(AbstractPlaintext& res, double value, int chainIndex) const override;

  /// One value per slot from slot 0; the remaining slots zero.
  /// @throws std::bad_cast for a wrong type; std::invalid_argument if there are
  ///         more values than slots or the plaintext is of another context, and for
  ///         values too large as encode(long).
  void encode(AbstractPlaintext& res, const std::vector<double>& values,
              int chainIndex) const override;

  /// One value per slot from slot 0; the remaining slots zero.
  /// @throws as encode of doubles.
  void encode(AbstractPlaintext& res, const std::vector<std::complex<double>>& values,
              int chainIndex) const override;

  /// The real parts of all slots.
  /// @throws std::bad_cast for a wrong type; std::invalid_argument for an empty
  ///         plaintext or one of another context.
  std::vector<double> decodeDouble(const AbstractPlaintext& src) const override;

  /// All slots.
  /// @throws as decodeDouble.
  std::vector<std::complex<double>> decodeComplex(const AbstractPlaintext& src) const override;

  /// Encrypts `src` with the public key into `dest`.
  /// @throws std::bad_cast for a wrong type; std::invalid_argument for an empty
  ///         plaintext or one of another context; std::runtime_error "This
  ///         SealCkksContext doesn't have an encryptor".
  void encrypt(AbstractCiphertext& dest, const AbstractPlaintext& src) const override;

  /// Decrypts `src` into `dest`.
  /// @throws std::bad_cast for a wrong type; std::runtime_error "This context has no
  ///         secret key"; std::invalid_argument for an empty ciphertext or one of
  ///         another context.
  void decrypt(AbstractPlaintext& dest, const AbstractCiphertext& src) const override;

  /// The context.
  const HeContext& getHeContext() const override;

private:
  // Refuses a scale that is not a positive finite number, values whose scaled form is
  // not finite, and, at the context's own scale, values that the modulus at
  // `chainIndex` cannot hold (HeUtils::validateEncodable), before SEAL sees them.
  void validateFits(double maxAbs, int chainIndex, double scale) const;
  // Encodes `values` (one number, or a vector) of magnitude up to `maxAbs` at the scale
  // of `chainIndex`, after validateFits.
  template <typename T>
  void encodeScaled(AbstractPlaintext& res, const T& values, double maxAbs,
                    int chainIndex) const;

  const SealCkksContext& he;
  double defaultScaleOverride = -1.0;
};

} // namespace norvanta
