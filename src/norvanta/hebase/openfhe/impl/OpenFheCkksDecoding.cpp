#include "norvanta/hebase/openfhe/impl/OpenFheCkksDecoding.h"

#include "math/dftransform.h"
#include "math/distributiongenerator.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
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
  std::vector<std::complex<double>> mirrored(slots);
  mirrored[0] = {folded[0].real(), -folded[0].imag()};
  for (uint32_t i = 1; i < slots; ++i)
    mirrored[i] = {-folded[slots - i].imag(), -folded[slots - i].real()};
  // The error of the slots, in the coefficients' units: folded - mirrored stands for
  // twice the slots' imaginary parts, which the computation left as noise alone.
  double error = std::abs(folded[0].imag());
  if (slots > 1) {
    double sum = 0, squares = 0;
    for (uint32_t i = 0; i < slots; ++i) {
      const std::complex<double> d = folded[i] - mirrored[i];
      sum += d.real() + d.imag();
      squares += d.real() * d.real() + d.imag() * d.imag();
    }
    const double count = 2.0 * slots;
    error = std::sqrt(std::max(0.0, squares / count - (sum / count) * (sum / count)));
  }
  // Gaussian noise of that size (sqrt 2 times, and at least sqrt(n) / 8), as OpenFHE's
  // own decryption adds: the slots then tell nothing of the secret key through their
  // error to whoever sees them.
  const double noise = std::sqrt(2.0) * std::max(error, 0.125 * std::sqrt(double(n)));
  std::normal_distribution<double> gauss(0.0, noise);
  auto& prng = lbcrypto::PseudoRandomNumberGenerator::GetPRNG();
  std::vector<std::complex<double>> res(slots);
  const double factor = 0.5 / scale;
  for (uint32_t i = 0; i < slots; ++i) {
    res[i] = factor * (folded[i] + mirrored[i]);
    res[i] += std::complex<double>(gauss(prng), gauss(prng)) / scale;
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
