#include "norvanta/hebase/openfhe/impl/OpenFheCkksDecoding.h"

#include "math/dftransform.h"

#include <complex>
#include <vector>

namespace norvanta {

namespace {

// Coefficient `i` of a decrypted polynomial, centred on zero.
template <typename Poly>
double centred(const Poly& m, size_t i)
{
  using Integer = typename Poly::Integer;
  const Integer& q = m.GetModulus();
  const Integer half = q >> 1;
  const Integer& v = m[i];
  return v > half ? -(q - v).ConvertToDouble() : v.ConvertToDouble();
}

// The real parts of the slots of a decrypted polynomial m of ring dimension n, in slot
// units. OpenFHE's decoding folds coefficient j and j + n/2 of m into one complex number
// (X^(n/2) is i at the slots' roots); the folded m(1/X), the slots' conjugates, is
// added to it, so that the imaginary parts cancel, before the transform.
template <typename Poly>
std::vector<std::complex<double>> realSlots(const Poly& m, uint32_t n, uint32_t slots,
                                            double scale)
{
  const uint32_t half = n / 2;
  const uint32_t gap = half / slots;
  std::vector<std::complex<double>> folded(slots);
  for (uint32_t i = 0, j = 0; i < slots; ++i, j += gap)
    folded[i] = {centred(m, j), centred(m, j + half)};
  std::vector<std::complex<double>> res(slots);
  const double factor = 0.5 / scale;
  res[0] = factor * std::complex<double>(2 * folded[0].real(), 0.0);
  for (uint32_t i = 1; i < slots; ++i) {
    const std::complex<double> mirrored(-folded[slots - i].imag(), -folded[slots - i].real());
    res[i] = factor * (folded[i] + mirrored);
  }
  lbcrypto::DiscreteFourierTransform::FFTSpecial(res, 2 * n);
  for (std::complex<double>& z : res)
    z.imag(0.0);
  return res;
}

} // namespace

lbcrypto::Plaintext decryptCkks(const OpenFheCryptoContext& cc,
                                const lbcrypto::Ciphertext<lbcrypto::DCRTPoly>& ciphertext,
                                const lbcrypto::PrivateKey<lbcrypto::DCRTPoly>& secretKey)
{
  const auto& params = ciphertext->GetElements()[0].GetParams();
  const uint32_t n = cc->GetRingDimension();
  const uint32_t slots = ciphertext->GetSlots();
  const double scale = ciphertext->GetScalingFactor();
  std::vector<std::complex<double>> values;
  if (params->GetParams().size() > 1) {
    lbcrypto::Poly m;
    cc->GetScheme()->Decrypt(ciphertext, secretKey, &m);
    values = realSlots(m, n, slots, scale);
  } else {
    lbcrypto::NativePoly m;
    cc->GetScheme()->Decrypt(ciphertext, secretKey, &m);
    values = realSlots(m, n, slots, scale);
  }
  return std::make_shared<lbcrypto::CKKSPackedEncoding>(
      params, cc->GetEncodingParams(), values, ciphertext->GetNoiseScaleDeg(),
      ciphertext->GetLevel(), scale, slots);
}

} // namespace norvanta
