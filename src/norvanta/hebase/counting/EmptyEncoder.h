#pragma once

#include "norvanta/hebase/AbstractEncoder.h"

namespace norvanta {

class EmptyContext;

/// The encoder of the dry-run context: every call counts and moves chain
/// indexes and devices; values are neither read nor produced (decoding gives
/// zeros).
class EmptyEncoder : public AbstractEncoder
{
public:
  /// An encoder of `he` with default scale 1.0.
  explicit EmptyEncoder(const EmptyContext& he);
  ~EmptyEncoder() override;

  void setDefaultScale(double scale) override { defaultScale = scale; }
  double getDefaultScale(int chainIndex = -1) const override { return defaultScale; }
  void restoreDefaultScale() override { defaultScale = 1.0; }

  /// Counts "encode" and places `res` at `chainIndex` on the default device.
  /// @throws std::invalid_argument if chainIndex is out of range.
  void encode(AbstractPlaintext& res, const std::vector<double>& values,
              int chainIndex) const override;

  /// As above.
  void encode(AbstractPlaintext& res, const std::vector<std::complex<double>>& values,
              int chainIndex) const override;

  using AbstractEncoder::encode;

  /// Counts "decodeDouble"; slotCount() zeros.
  std::vector<double> decodeDouble(const AbstractPlaintext& src) const override;

  /// Counts "decodeDouble"; slotCount() complex zeros.
  std::vector<std::complex<double>> decodeComplex(const AbstractPlaintext& src) const override;

  /// Counts "encrypt"; `dest` takes the chain index and device of `src`.
  void encrypt(AbstractCiphertext& dest, const AbstractPlaintext& src) const override;

  /// Counts "decrypt"; `dest` takes the chain index and device of `src`.
  void decrypt(AbstractPlaintext& dest, const AbstractCiphertext& src) const override;

  const HeContext& getHeContext() const override;

private:
  const EmptyContext& he;
  double defaultScale = 1.0;
};

} // namespace norvanta
