#pragma once

#include "norvanta/hebase/AbstractEncoder.h"

#include <complex>
#include <vector>

namespace norvanta {

class LattigoContext;

/// The encoder of the lattigo backend. It encodes complex values (real ones
/// with zero imaginary parts) at the scale the context keeps at the chain
/// index, so that a plaintext meets a ciphertext of its chain index at the
/// ciphertext's scale. Library
/// encoders, encryptors and decryptors are made per call, so one encoder may
/// serve several threads on different objects.
class LattigoEncoder : public AbstractEncoder
{
public:
  explicit LattigoEncoder(const LattigoContext& he);
  ~LattigoEncoder() override;

  /// Encodes at `chainIndex` (-1: the top); fewer values than slots are
  /// padded with zeros.
  /// @throws std::invalid_argument for more values than slots, a value that is
  ///         not finite or whose scaled form does not fit the modulus at
  ///         `chainIndex` (naming the value), or a plaintext of another
  ///         context; std::bad_cast for one of another backend.
  void encode(AbstractPlaintext& res, const std::vector<double>& values,
              int chainIndex) const override;
  /// As above, imaginary parts included.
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


  const HeContext& getHeContext() const override;

private:
  const LattigoContext& lattigoContext;
};

} // namespace norvanta
