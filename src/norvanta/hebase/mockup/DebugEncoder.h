#pragma once

#include "norvanta/hebase/AbstractEncoder.h"

#include <memory>

namespace norvanta {

class DebugContext;
class DebugCiphertext;

/// The encoder of the debugging context: one encoder of each inner context.
/// Encoding, encryption and decryption work on both sides of the pairs; decoding
/// returns the first side's values. Nothing is compared here.
class DebugEncoder : public AbstractEncoder
{
public:
  /// Obtains an encoder of the first context, then one of the second.
  explicit DebugEncoder(const DebugContext& he);
  ~DebugEncoder() override;

  /// Both encoders.
  void setDefaultScale(double scale) override;
  /// The first encoder's answer.
  double getDefaultScale(int chainIndex = -1) const override;
  /// Both encoders.
  void restoreDefaultScale() override;
  /// The first encoder only.
  void setDecryptAddedNoiseEnabled(bool enabled) override;
  bool getDecryptAddedNoiseEnabled() const override;
  /// The first encoder only.
  void setDecryptAddedNoisePrecision(int precision) override;
  int getDecryptAddedNoisePrecision() const override;

  /// Encodes `values` into both plaintexts of the pair.
  /// @throws std::bad_cast if res is not a DebugPlaintext.
  void encode(AbstractPlaintext& res, const std::vector<double>& values,
              int chainIndex) const override;

  /// As above, for complex values.
  void encode(AbstractPlaintext& res, const std::vector<std::complex<double>>& values,
              int chainIndex) const override;

  using AbstractEncoder::encode;

  /// The first plaintext's values.
  /// @throws std::bad_cast if src is not a DebugPlaintext.
  std::vector<double> decodeDouble(const AbstractPlaintext& src) const override;

  /// The first plaintext's values.
  /// @throws std::bad_cast if src is not a DebugPlaintext.
  std::vector<std::complex<double>> decodeComplex(const AbstractPlaintext& src) const override;

  /// Encrypts each plaintext of the pair into its side of the ciphertext pair.
  /// @throws std::bad_cast for objects of another class.
  void encrypt(AbstractCiphertext& dest, const AbstractPlaintext& src) const override;

  /// Decrypts each side of the ciphertext pair into its plaintext.
  /// @throws std::bad_cast for objects of another class.
  void decrypt(AbstractPlaintext& dest, const AbstractCiphertext& src) const override;

  /// The signed differences, first side minus second, of the real values.
  /// @throws std::runtime_error "Sizes of c1 and c2 are not equal".
  std::vector<double> diffDouble(const DebugCiphertext& ct) const;

  /// The moduli of the complex differences of the two sides.
  /// @throws std::runtime_error "Sizes of c1 and c2 are not equal".
  std::vector<double> diffComplex(const DebugCiphertext& ct) const;

  const HeContext& getHeContext() const override;

private:
  const DebugContext& he;
  std::shared_ptr<AbstractEncoder> e1;
  std::shared_ptr<AbstractEncoder> e2;
};

} // namespace norvanta
