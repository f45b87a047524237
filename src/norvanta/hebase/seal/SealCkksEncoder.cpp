#include "norvanta/hebase/seal/SealCkksEncoder.h"
#include "norvanta/hebase/seal/impl/SealCheckedPool.h"
#include "norvanta/hebase/seal/SealCkksCiphertext.h"
#include "norvanta/hebase/seal/SealCkksContext.h"
#include "norvanta/hebase/seal/SealCkksPlaintext.h"
#include "norvanta/hebase/HeUtils.h"
#include "norvanta/base/NorvantaTimer.h"

#include <seal/seal.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <sstream>
#include <stdexcept>

namespace norvanta {

namespace {

const std::string ENCODE_SECTION = "SEAL::encode";
const std::string DECODE_SECTION = "SEAL::decode";
const std::string ENCRYPT_SECTION = "SEAL::encrypt";
const std::string DECRYPT_SECTION = "SEAL::decrypt";

} // namespace

SealCkksEncoder::SealCkksEncoder(const SealCkksContext& he) : he(he) {}

SealCkksEncoder::~SealCkksEncoder() = default;

const HeContext& SealCkksEncoder::getHeContext() const { return he; }

void SealCkksEncoder::setDefaultScale(double scale) { defaultScaleOverride = scale; }

void SealCkksEncoder::restoreDefaultScale() { defaultScaleOverride = -1.0; }

double SealCkksEncoder::getDefaultScale(int chainIndex) const
{
  // A NaN override counts as set, so the failure shows where it was set.
  if (!(defaultScaleOverride == -1.0))
    return defaultScaleOverride;
  if (he.getUseAccurateScaling())
    return he.getAccurateScale(chainIndex < 0 ? he.getTopChainIndex() : chainIndex);
  return he.HeContext::getDefaultScale();
}

namespace {

SealCkksPlaintext& targetPlain(AbstractPlaintext& p, const SealCkksContext& he)
{
  auto& res = dynamic_cast<SealCkksPlaintext&>(p);
  if (&res.getSealContext() != &he)
    throw std::invalid_argument("The plaintext belongs to another SEAL context than the encoder");
  return res;
}

const SealCkksPlaintext& sourcePlain(const AbstractPlaintext& p, const SealCkksContext& he)
{
  const auto& res = dynamic_cast<const SealCkksPlaintext&>(p);
  if (&res.getSealContext() != &he)
    throw std::invalid_argument("The plaintext belongs to another SEAL context than the encoder");
  // Names the parms id of an empty or foreign plaintext.
  res.getChainIndex();
  return res;
}

// SEAL derives a bit count from the scaled value, and a scale or a scaled value
// that is NaN or beyond the range of a double makes that count meaningless: SEAL
// then encodes zeros or NaNs instead of refusing.
std::string text(double v)
{
  std::ostringstream out;
  out << v;
  return out.str();
}

void validateScaled(double maxAbs, double scale)
{
  HeUtils::validateScale(scale, "encoding scale");
  if (!std::isfinite(maxAbs * scale))
    throw std::invalid_argument("The value " + text(maxAbs) +
                                " is too large to encode at scale " +
                                text(scale));
}

// log2 of the product of the primes of the level at `chainIndex`.
double modulusBits(const SealCkksContext& he, int chainIndex)
{
  const auto data = he.getSealContext().get_context_data(he.getParmsId(chainIndex));
  double bits = 0;
  for (const seal::Modulus& q : data->parms().coeff_modulus())
    bits += std::log2(static_cast<double>(q.value()));
  return bits;
}

} // namespace

void SealCkksEncoder::validateFits(double maxAbs, int chainIndex, double scale) const
{
  validateScaled(maxAbs, scale);
  // SEAL checks the polynomial's coefficients, which a vector of values spread over the
  // slots keeps far below its largest value: it would take values that a product or a
  // sum then wraps. At the context's own scale every backend refuses by the value.
  if (!(defaultScaleOverride == -1.0))
    return;
  const int c = chainIndex < 0 ? he.getTopChainIndex() : chainIndex;
  // What the modulus there holds with its sign, in slot units.
  const long double held = std::exp2l(static_cast<long double>(modulusBits(he, c)) - 1) / scale;
  HeUtils::validateEncodable(he.getHeConfigRequirement(), maxAbs, c, held);
}

namespace {

// SEAL refuses a scaled value of a quarter of the modulus or more (it counts a bit for the
// sign beside the bits it rounds up to), half of what the modulus holds with its sign.
bool sealRefuses(double maxScaled, const seal::SEALContext::ContextData& data)
{
  return maxScaled >= std::ldexp(1.0, data.total_coeff_modulus_bit_count() - 2);
}

// Doubles each coefficient of `p` modulo its primes: the encoding of values at twice the
// scale, rounded at the scale's half.
void doubled(seal::Plaintext& p, const seal::SEALContext::ContextData& data)
{
  const auto& primes = data.parms().coeff_modulus();
  const size_t degree = data.parms().poly_modulus_degree();
  for (size_t j = 0; j < primes.size(); ++j) {
    const uint64_t q = primes[j].value();
    uint64_t* v = p.data() + j * degree;
    for (size_t i = 0; i < degree; ++i) {
      // q is below 2^61: twice a residue does not overflow.
      const uint64_t d = v[i] << 1;
      v[i] = d >= q ? d - q : d;
    }
  }
}

} // namespace

template <typename T>
void SealCkksEncoder::encodeScaled(AbstractPlaintext& res, const T& values, double maxAbs,
                                   int chainIndex) const
{
  NorvantaTimer::ScopedPush section(ENCODE_SECTION);
  SealCkksPlaintext& dest = targetPlain(res, he);
  const double scale = getDefaultScale(chainIndex);
  validateFits(maxAbs, chainIndex, scale);
  const SealParmsId& parms = he.getParmsId(chainIndex);
  const auto data = he.getSealContext().get_context_data(parms);
  seal::Plaintext& plain = dest.getPlaintext();
  // Values that the modulus holds but SEAL refuses are encoded at half the scale and
  // doubled: the rounding moves them by one unit of the scale instead of a half.
  if (!sealRefuses(maxAbs * scale, *data)) {
    he.getCkksEncoder().encode(values, parms, scale, plain, seal::MemoryManager::GetPool());
    return;
  }
  he.getCkksEncoder().encode(values, parms, scale / 2, plain, seal::MemoryManager::GetPool());
  doubled(plain, *data);
  plain.scale() = scale;
}

namespace {

template <typename T>
double largestOf(const std::vector<T>& values)
{
  double res = 0;
  for (const T& v : values)
    res = std::max(res, static_cast<double>(std::abs(v)));
  return res;
}

} // namespace

void SealCkksEncoder::encode(AbstractPlaintext& res, long value, int chainIndex) const
{
  encode(res, static_cast<double>(value), chainIndex);
}

void SealCkksEncoder::encode(AbstractPlaintext& res, double value, int chainIndex) const
{
  encodeScaled(res, value, std::abs(value), chainIndex);
}

void SealCkksEncoder::encode(AbstractPlaintext& res, const std::vector<double>& values,
                             int chainIndex) const
{
  encodeScaled(res, values, largestOf(values), chainIndex);
}

void SealCkksEncoder::encode(AbstractPlaintext& res,
                             const std::vector<std::complex<double>>& values,
                             int chainIndex) const
{
  encodeScaled(res, values, largestOf(values), chainIndex);
}

std::vector<double> SealCkksEncoder::decodeDouble(const AbstractPlaintext& src) const
{
  NorvantaTimer::ScopedPush section(DECODE_SECTION);
  const SealCkksPlaintext& p = sourcePlain(src, he);
  std::vector<double> res(he.getCkksEncoder().slot_count());
  he.getCkksEncoder().decode(p.getPlaintext(), res, seal::MemoryManager::GetPool());
  return res;
}

std::vector<std::complex<double>> SealCkksEncoder::decodeComplex(const AbstractPlaintext& src) const
{
  NorvantaTimer::ScopedPush section(DECODE_SECTION);
  const SealCkksPlaintext& p = sourcePlain(src, he);
  std::vector<std::complex<double>> res(he.getCkksEncoder().slot_count());
  he.getCkksEncoder().decode(p.getPlaintext(), res, seal::MemoryManager::GetPool());
  return res;
}

void SealCkksEncoder::encrypt(AbstractCiphertext& dest, const AbstractPlaintext& src) const
{
  NorvantaTimer::ScopedPush section(ENCRYPT_SECTION);
  auto& c = dynamic_cast<SealCkksCiphertext&>(dest);
  const SealCkksPlaintext& p = sourcePlain(src, he);
  if (&c.getSealContext() != &he)
    throw std::invalid_argument("The ciphertext belongs to another SEAL context than the encoder");
  const seal::EncryptionParameters& parms = he.getEncryptionParameters();
  SealCheckedPool::requireWorkspace(
      "The encryption of a SEAL ciphertext",
      SealCheckedPool::encryptionWorkspace(parms.poly_modulus_degree(), parms.coeff_modulus().size()));
  he.getEncryptor().encrypt(p.getPlaintext(), c.getCiphertext(), seal::MemoryManager::GetPool());
}

void SealCkksEncoder::decrypt(AbstractPlaintext& dest, const AbstractCiphertext& src) const
{
  NorvantaTimer::ScopedPush section(DECRYPT_SECTION);
  SealCkksPlaintext& p = targetPlain(dest, he);
  const auto& c = dynamic_cast<const SealCkksCiphertext&>(src);
  if (!he.hasSecretKey())
    throw std::runtime_error("This context has no secret key");
  if (&c.getSealContext() != &he)
    throw std::invalid_argument("The ciphertext belongs to another SEAL context than the encoder");
  c.getChainIndex();
  const seal::EncryptionParameters& parms = he.getEncryptionParameters();
  SealCheckedPool::requireWorkspace(
      "The decryption of a SEAL ciphertext",
      SealCheckedPool::encryptionWorkspace(parms.poly_modulus_degree(), parms.coeff_modulus().size()));
  he.getDecryptor().decrypt(c.getCiphertext(), p.getPlaintext());
}

} // namespace norvanta
