#pragma once

#include "norvanta/hebase/AbstractEncoder.h"

#include <complex>
#include <vector>

namespace norvanta {

class LattigoContext;

/// The encoder of the lattigo backend. It encodes real values only: the
/// imaginary part of a complex input is dropped and decoding yields real
/// values. Encoding always uses the parameters' default scale. Library
/// encoders, encryptors and decryptors are made per call, so one encoder may
/// serve several threads on different objects.
class LattigoEncoder : public AbstractEncoder
{
public:
  explicit LattigoEncoder(const LattigoContext& he);
  ~LattigoEncoder() override;

  /// Encodes at `chainIndex`; fewer values than slots are padded with zeros.
  /// @throws std::invalid_argument for more values than slots, or a plaintext
  ///         of another context; std::bad_cast for one of another backend.
  void encode(AbstractPlaintext& res, const std::vector<double>& values,
              int chainIndex) const override;
  /// The real parts, as above.
  void encode(AbstractPlaintext& res, const std::vector<std::complex<double>>& values,
              int chainIndex) const override;
  using AbstractEncoder::encode;

  std::vector<double> decodeDouble(const AbstractPlaintext& src) const override;
  std::vector<std::complex<double>> decodeComplex(const AbstractPlaintext& src) const override;

  /// Encrypts under the public key.
  void encrypt(AbstractCiphertext& dest, const AbstractPlaintext& src) const override;
  /// @throws std::runtime_error "Can't create a decryptor as there is no secret
  ///         key in the context." without a secret key.
  void decrypt(AbstractPlaintext& dest, const AbstractCiphertext& src) const override;

  void encodeEncrypt(AbstractCiphertext& res, const std::vector<std::complex<double>>& values,
                     int chainIndex) const override;
  using AbstractEncoder::encodeEncrypt;

  const HeContext& getHeContext() const override;

private:
  const LattigoContext& lattigoContext;
};

} // namespace norvanta
