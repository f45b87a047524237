#pragma once

#include "norvanta/hebase/AbstractEncoder.h"

namespace norvanta {

class MockupContext;
class MockupPlaintext;

/// The encoder of the clear-value simulator: encoding stores the values in a
/// MockupPlaintext, encryption and decryption copy them between plaintexts and
/// MockupCiphertexts, carrying chain index, scale and device along. What a real backend
/// refuses to encode or returns wrapped at decryption, past the integer bits, it refuses
/// and wraps too.
class MockupEncoder : public AbstractEncoder
{
public:
  /// An encoder of `he` whose default scale is the context's.
  explicit MockupEncoder(const MockupContext& he);
  ~MockupEncoder() override;

  void setDefaultScale(double scale) override { defaultScale = scale; }

  /// The default scale, whatever the chain index.
  double getDefaultScale(int chainIndex = -1) const override { return defaultScale; }

  /// Sets the default scale to 1.0.
  void restoreDefaultScale() override { defaultScale = 1.0; }

  /// Stores `values` (zero-padded to the slot count) in `res` at `chainIndex`
  /// with the default scale and device, and reports them to the context.
  /// @throws std::bad_cast if res is not a MockupPlaintext.
  /// @throws assert_error if there are more values than slots; std::invalid_argument
  ///         "The value <v> is too large for chain index <c>: ..." for a value of
  ///         half the context's span there or more (HeUtils::validateEncodable), which
  ///         every real backend's encoder refuses too; `res` is then unchanged.
  void encode(AbstractPlaintext& res, const std::vector<double>& values,
              int chainIndex) const override;

  /// As above, for complex values.
  void encode(AbstractPlaintext& res, const std::vector<std::complex<double>>& values,
              int chainIndex) const override;

  using AbstractEncoder::encode;

  /// As the double-vector form of the gathered values, converted from the source
  /// straight into the slots.
  /// @throws as AbstractEncoder::encodeStrided, and as the double-vector form.
  void encodeStrided(AbstractPlaintext& res, const StridedSlots& source,
                     int chainIndex) const override;

  /// The real part of every value; counts "decodeDouble".
  /// @throws std::bad_cast if src is not a MockupPlaintext.
  std::vector<double> decodeDouble(const AbstractPlaintext& src) const override;

  /// Every value as a complex double; counts "decodeDouble".
  /// @throws std::bad_cast if src is not a MockupPlaintext.
  std::vector<std::complex<double>> decodeComplex(const AbstractPlaintext& src) const override;

  /// Copies values, chain index and scale of `src` into `dest`, on the default
  /// device; counts "encrypt".
  /// @throws std::bad_cast for another backend's objects.
  void encrypt(AbstractCiphertext& dest, const AbstractPlaintext& src) const override;

  /// Copies values, chain index and scale of `src` into `dest`, on the default
  /// device, as a real backend decrypts them: values past the integer bits at their
  /// chain index wrap (MockupContext::wrapAsDecrypted); counts "decrypt".
  /// @throws std::bad_cast for another backend's objects; whatever the warning handler
  ///         throws for a wrap, `dest` then unchanged.
  void decrypt(AbstractPlaintext& dest, const AbstractCiphertext& src) const override;

  const HeContext& getHeContext() const override;

private:
  template <typename T>
  void encodeImpl(AbstractPlaintext& res, const std::vector<T>& values, int chainIndex) const;
  // Takes the slot values over into p at chainIndex with the default scale and device.
  void store(MockupPlaintext& p, std::vector<std::complex<long double>>&& vals,
             int chainIndex) const;

  const MockupContext& he;
  double defaultScale;
};

} // namespace norvanta
