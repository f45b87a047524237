/*
 * Packs vectors of numbers into OpenFHE plaintexts, unpacks them again, and encrypts and decrypts
 * with the keys held by the context. A value travels through encode, encrypt, decrypt and one of
 * the decode methods; the results live in the handles of the plaintext and ciphertext objects,
 * while the encoder holds just a reference to the context. The scheme picks the branch: CKKS packs
 * real or complex numbers, anything else packs 64-bit integers. The methods that write a result
 * check their arguments first and store into the destination last, so a throw on the way leaves
 * the destination as it was.
 */
#include "norvanta/hebase/openfhe/OpenFheDcrtEncoder.h"
#include "norvanta/hebase/openfhe/OpenFheContext.h"
#include "norvanta/hebase/openfhe/OpenFheDcrtCiphertext.h"
#include "norvanta/hebase/openfhe/OpenFheDcrtPlaintext.h"
#include "norvanta/hebase/openfhe/impl/OpenFheCkksDecoding.h"
#include "norvanta/hebase/openfhe/impl/OpenFheErrors.h"
#include "norvanta/hebase/openfhe/impl/OpenFheFields.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/NorvantaTimer.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>

namespace norvanta {

namespace {

const std::string T_ENCODE_DOUBLE = "OpenFheDcrtEncoder::encode(double)";
const std::string T_ENCODE_COMPLEX = "OpenFheDcrtEncoder::encode(complex)";
// Shared by decodeDouble and decodeComplex, so the timer does not tell the two apart.
const std::string T_DECODE = "OpenFheDcrtEncoder::decode";
const std::string T_ENCRYPT = "OpenFheDcrtEncoder::encrypt";
const std::string T_DECRYPT = "OpenFheDcrtEncoder::decrypt";

bool isCkks(const OpenFheContext& he) { return he.getSchemeName() == CKKS_SCHEME_NAME; }

// P is deduced with or without const, so one helper serves both the destinations and the sources.
// Contexts are compared by address: a second context with equal parameters is still refused.
template <typename P>
P& plainOf(P& p, const OpenFheContext& he)
{
  if (&p.getOpenFheContext() != &he)
    throw std::invalid_argument("The plaintext belongs to another OpenFHE context than the encoder");
  return p;
}

template <typename C>
C& cipherOf(C& c, const OpenFheContext& he)
{
  if (&c.getOpenFheContext() != &he)
    throw std::invalid_argument("The ciphertext belongs to another OpenFHE context than the encoder");
  return c;
}

// Checks the count, the values and the chain index before OpenFHE sees them.
template <typename T>
void validateEncode(const OpenFheContext& he, const std::vector<T>& values, int chainIndex)
{
  if (values.empty())
    throw std::invalid_argument("Cannot encode an empty vector of values");
  if (values.size() > static_cast<size_t>(he.slotCount()))
    throw std::invalid_argument("Cannot encode " + std::to_string(values.size()) + " values into " +
                                std::to_string(he.slotCount()) + " slots");
  // The magnitude covers both element types: for a complex value it is NaN or infinite when a part
  // is. It also overflows to infinity for finite parts near the top of the double range, such as
  // 1.7e308 in both, and such a value is refused too.
  for (size_t i = 0; i < values.size(); ++i)
    if (!std::isfinite(std::abs(values[i])))
      throw std::invalid_argument("Cannot encode the non-finite value at index " + std::to_string(i));
  // Has to come before the CKKS branch, which looks up a scale by this index, and before the
  // callers turn the index into an OpenFHE level.
  he.validateChainIndex(chainIndex);
  if (isCkks(he)) {
    // The largest magnitude stands for the whole vector: for 3 and -8 it is 8, and if 8 fits at
    // this chain index and scale, so does 3.
    double maxAbs = 0;
    for (const T& v : values)
      maxAbs = std::max(maxAbs, static_cast<double>(std::abs(v)));
    he.validateScaledValueFits(maxAbs, he.getEncodingScale(chainIndex), chainIndex);
  }
}

// BGV packs each value truncated toward zero to a 64-bit integer; the cast is
// undefined for NaN, infinities and values beyond the 64-bit range.
void validateIntegerPackable(const std::vector<double>& values)
{
  for (size_t i = 0; i < values.size(); ++i) {
    double v = values[i];
    // Written as a negated range test so that NaN, which fails both comparisons, is refused as
    // well. The lower bound is included because -2^63 is the smallest int64_t; 2^63 itself is one
    // past the largest.
    if (!(v >= -0x1p63 && v < 0x1p63)) {
      std::ostringstream text;
      text << "Cannot encode the value " << v << " at index " << i
           << ": BGV packs integers between -2^63 and 2^63";
      throw std::invalid_argument(text.str());
    }
  }
}

// BGV decrypts to all ring-dimension slots; the context offers half of them, as
// rotations act on each half alike.
template <typename T>
std::vector<T> firstSlots(std::vector<T> v, const OpenFheContext& he)
{
  // With 4096 slots and 8192 unpacked integers the first 4096 are kept; a shorter vector passes
  // through unchanged and is not padded.
  size_t slots = static_cast<size_t>(he.slotCount());
  if (v.size() > slots)
    v.resize(slots);
  return v;
}

} // namespace

OpenFheDcrtEncoder::OpenFheDcrtEncoder(const OpenFheContext& he) : he(he) {}

OpenFheDcrtEncoder::~OpenFheDcrtEncoder() = default;

const HeContext& OpenFheDcrtEncoder::getHeContext() const { return he; }

void OpenFheDcrtEncoder::encode(AbstractPlaintext& p, const std::vector<double>& values, int chainIndex) const
{
  NorvantaTimer timer(T_ENCODE_DOUBLE);
  auto& res = plainOf(dynamic_cast<OpenFheDcrtPlaintext&>(p), he);
  // Runs ahead of validateEncode, so under BGV a NaN or an infinity is reported as out of the
  // 64-bit range. An empty vector passes this test and is refused by the next one.
  if (!isCkks(he))
    validateIntegerPackable(values);
  validateEncode(he, values, chainIndex);
  uint32_t level = he.chainIndexToOpenFheLevel(chainIndex);
  const auto& cc = he.getFields().cryptoContext;
  lbcrypto::Plaintext pt;
  if (isCkks(he)) {
    // The 1 is the noise scale degree, the value OpenFheDcrtPlaintext::save insists on.
    pt = openFheCall([&] { return cc->MakeCKKSPackedPlaintext(values, 1, level); });
  } else {
    std::vector<int64_t> ints(values.size());
    for (size_t i = 0; i < values.size(); ++i)
      ints[i] = static_cast<int64_t>(values[i]);
    pt = openFheCall([&] { return cc->MakePackedPlaintext(ints, 1, level); });
  }
  // Replaces the pointer rather than changing the plaintext it points to, so a clone that shared
  // the old one keeps it.
  res.getHandle().p = std::move(pt);
}

void OpenFheDcrtEncoder::encode(AbstractPlaintext& p, const std::vector<std::complex<double>>& values,
                                int chainIndex) const
{
  // The complex form has no integer counterpart here, so any scheme but CKKS stops before the
  // arguments are looked at.
  always_assert(he.getSchemeName() == CKKS_SCHEME_NAME);
  NorvantaTimer timer(T_ENCODE_COMPLEX);
  auto& res = plainOf(dynamic_cast<OpenFheDcrtPlaintext&>(p), he);
  validateEncode(he, values, chainIndex);
  uint32_t level = he.chainIndexToOpenFheLevel(chainIndex);
  res.getHandle().p = openFheCall(
      [&] { return he.getFields().cryptoContext->MakeCKKSPackedPlaintext(values, 1, level); });
}

std::vector<double> OpenFheDcrtEncoder::decodeDouble(const AbstractPlaintext& p) const
{
  NorvantaTimer timer(T_DECODE);
  const auto& src = plainOf(dynamic_cast<const OpenFheDcrtPlaintext&>(p), he);
  src.validateNotEmpty("OpenFheDcrtEncoder::decodeDouble");
  const lbcrypto::Plaintext& pt = src.getHandle().p;
  if (isCkks(he))
    return pt->GetRealPackedValue();
  // The integers become doubles, which are exact up to 2^53 in magnitude.
  const auto& ints = pt->GetPackedValue();
  return firstSlots(std::vector<double>(ints.begin(), ints.end()), he);
}

std::vector<std::complex<double>> OpenFheDcrtEncoder::decodeComplex(const AbstractPlaintext& p) const
{
  NorvantaTimer timer(T_DECODE);
  const auto& src = plainOf(dynamic_cast<const OpenFheDcrtPlaintext&>(p), he);
  src.validateNotEmpty("OpenFheDcrtEncoder::decodeComplex");
  const lbcrypto::Plaintext& pt = src.getHandle().p;
  if (isCkks(he))
    return pt->GetCKKSPackedValue();
  // The integers become the real parts, with imaginary parts of 0, so both decode methods give the
  // same numbers under BGV.
  const auto& ints = pt->GetPackedValue();
  std::vector<std::complex<double>> res;
  res.reserve(ints.size());
  for (int64_t v : ints)
    res.emplace_back(static_cast<double>(v), 0.0);
  return firstSlots(std::move(res), he);
}

void OpenFheDcrtEncoder::encrypt(AbstractCiphertext& c, const AbstractPlaintext& p) const
{
  NorvantaTimer timer(T_ENCRYPT);
  // Both casts come before both context checks, so an object of another backend is reported ahead
  // of one of another context.
  auto& dest = dynamic_cast<OpenFheDcrtCiphertext&>(c);
  const auto& src = dynamic_cast<const OpenFheDcrtPlaintext&>(p);
  // Called for the throw alone; the returned reference is not needed.
  cipherOf(dest, he);
  plainOf(src, he);
  src.validateNotEmpty("OpenFheDcrtEncoder::encrypt");
  const OpenFheFields& f = he.getFields();
  // A context may lack the public key, so it is tested before OpenFHE is handed a null one.
  if (!f.keys.publicKey)
    throw std::runtime_error("this OpenFheContext does not have a public key");
  OpenFheCiphertextHandle res =
      openFheCall([&] { return f.cryptoContext->Encrypt(f.keys.publicKey, src.getHandle().p); });
  if (!res)
    throw std::runtime_error("OpenFHE failed to encrypt the plaintext");
  dest.getHandle().c = std::move(res);
}

void OpenFheDcrtEncoder::decrypt(AbstractPlaintext& p, const AbstractCiphertext& c) const
{
  NorvantaTimer timer(T_DECRYPT);
  // The ciphertext is cast first although it is the second parameter, which keeps the order of
  // errors the same as in encrypt.
  const auto& src = dynamic_cast<const OpenFheDcrtCiphertext&>(c);
  auto& dest = dynamic_cast<OpenFheDcrtPlaintext&>(p);
  cipherOf(src, he);
  plainOf(dest, he);
  if (src.isEmpty())
    throw std::runtime_error("OpenFheDcrtEncoder::decrypt - the ciphertext is empty");
  const OpenFheFields& f = he.getFields();
  if (!f.keys.secretKey)
    throw std::runtime_error("this OpenFheContext does not have a secret key");
  // OpenFHE's result goes into a local, and p keeps its old plaintext if either call throws.
  lbcrypto::Plaintext res;
  if (isCkks(he))
    res = openFheCall([&] { return decryptCkks(f.cryptoContext, src.getHandle().c, f.keys.secretKey); });
  else
    openFheCall([&] { f.cryptoContext->Decrypt(src.getHandle().c, f.keys.secretKey, &res); });
  dest.getHandle().p = std::move(res);
}

} // namespace norvanta
