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

} // namespace

template <typename T>
void SealCkksEncoder::encodeScalar(AbstractPlaintext& res, T value, int chainIndex) const
{
  NorvantaTimer::ScopedPush section(ENCODE_SECTION);
  SealCkksPlaintext& dest = targetPlain(res, he);
  double scale = getDefaultScale(chainIndex);
  validateScaled(std::abs(static_cast<double>(value)), scale);
  const SealParmsId& parms = he.getParmsId(chainIndex);
  he.getCkksEncoder().encode(static_cast<double>(value), parms, scale, dest.getPlaintext(),
                             seal::MemoryManager::GetPool());
}

template <typename T>
void SealCkksEncoder::encodeVector(AbstractPlaintext& res, const std::vector<T>& values,
                                   int chainIndex) const
{
  NorvantaTimer::ScopedPush section(ENCODE_SECTION);
  SealCkksPlaintext& dest = targetPlain(res, he);
  double scale = getDefaultScale(chainIndex);
  double maxAbs = 0;
  for (const T& v : values)
    maxAbs = std::max(maxAbs, std::abs(v));
  validateScaled(maxAbs, scale);
  const SealParmsId& parms = he.getParmsId(chainIndex);
  he.getCkksEncoder().encode(values, parms, scale, dest.getPlaintext(),
                             seal::MemoryManager::GetPool());
}

void SealCkksEncoder::encode(AbstractPlaintext& res, long value, int chainIndex) const
{
  encodeScalar(res, value, chainIndex);
}

void SealCkksEncoder::encode(AbstractPlaintext& res, double value, int chainIndex) const
{
  encodeScalar(res, value, chainIndex);
}

void SealCkksEncoder::encode(AbstractPlaintext& res, const std::vector<double>& values,
                             int chainIndex) const
{
  encodeVector(res, values, chainIndex);
}

void SealCkksEncoder::encode(AbstractPlaintext& res,
                             const std::vector<std::complex<double>>& values,
                             int chainIndex) const
{
  encodeVector(res, values, chainIndex);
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
