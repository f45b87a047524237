/*
 * Runs a CKKS context on clear values: it accepts a requirement, creates the objects that compute
 * on plain slot values, and measures how large those values become. Initialisation or loading must
 * come first, since the slot count and depth are read from the stored requirement and the limits
 * per chain index are sized by them. Setting limits switches tracking on; operations then report
 * their values, and the largest magnitudes collect in mutable fields that parallel threads update
 * inside critical sections. The ratio queries compare those maxima with the limits. Separately,
 * decrypted values can be wrapped to the range a real modulus would leave them.
 */
#include "norvanta/hebase/mockup/MockupContext.h"
#include "norvanta/hebase/mockup/impl/CoefficientWrap.h"
#include "norvanta/hebase/mockup/impl/ExtendedBits.h"
#include "norvanta/hebase/mockup/MockupCiphertext.h"
#include "norvanta/hebase/mockup/MockupEncoder.h"
#include "norvanta/hebase/mockup/MockupMultiParty.h"
#include "norvanta/hebase/mockup/MockupPlaintext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/CallNames.h"
#include "norvanta/base/FileUtils.h"
#include "norvanta/base/Warnings.h"
#include "norvanta/hebase/mockup/MockupBootstrapEvaluator.h"
#include "norvanta/hebase/HeUtils.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace norvanta {

namespace {
// The prototype that the registry clones for "Mockup_Mockup".
[[maybe_unused]] const bool registeredMockupContext =
    HeContext::internalRegisterContext(new MockupContext());
} // namespace

// The traits are set without any requirement, so the registered prototype and a fresh clone can
// answer for them before initialisation.
MockupContext::MockupContext()
{
  traits.setSupportsComplexNumbers(true);
  traits.setIsMockup(true);
  traits.setSupportsCKKSBootstrapping(true);
  traits.setSupportsScaleReporting(true);
  traits.setSupportsExplicitChainIndices(true);
  traits.setSupportsValuesLimitation(true);
  traits.setSupportsBsValuesLimitation(true);
}

MockupContext::~MockupContext() = default;

bool MockupContext::isConfigRequirementFeasible(const HeConfigRequirement& req) const
{
  return req.securityLevel == 0;
}

void MockupContext::initImpl(const HeConfigRequirement& req)
{
  if (!isConfigRequirementFeasible(req))
    throw std::runtime_error(
        "Given configuration requirement is not feasible: simulation has no security, so it "
        "needs a requirement made by HeConfigRequirement.insecure(...) (security level 0, "
        "given " +
        std::to_string(req.securityLevel) + ")");
  // Both checks run before the base stores anything, so a requirement refused here never reaches
  // HeContext::initImpl.
  validateSimulatable(req, "MockupContext");
  HeContext::initImpl(req);
  if (req.bootstrappable)
    initBootstrap();
  // Set last, so that a throw in any step above does not leave the context claiming a key.
  secretKey = true;
}

std::shared_ptr<AbstractCiphertext> MockupContext::createAbstractCipher() const
{
  // The ciphertext keeps a plain reference to this context, which must therefore outlive its use.
  return std::make_shared<MockupCiphertext>(*this);
}

std::shared_ptr<AbstractPlaintext> MockupContext::createAbstractPlain() const
{
  return std::make_shared<MockupPlaintext>(*this);
}

std::shared_ptr<AbstractEncoder> MockupContext::getEncoder() const
{
  return std::make_shared<MockupEncoder>(*this);
}

const MultiPartyBackend& MockupContext::getMultiParty() const
{
  // One instance serves all contexts; it is built on the first call, and the returned reference
  // stays valid after this context is gone.
  static const MockupMultiParty backend;
  return backend;
}

std::shared_ptr<AbstractBootstrapEvaluator>
MockupContext::createAbstractBootstrapEvaluator(const BootstrapConfig& config) const
{
  return std::make_shared<MockupBootstrapEvaluator>(*this, config);
}

int MockupContext::slotCount() const
{
  validateInit();
  return heConfigRequirement.numSlots;
}

int MockupContext::getTopChainIndex() const
{
  validateInit();
  return heConfigRequirement.multiplicationDepth;
}

int MockupContext::getSecurityLevel() const
{
  return 0;
}

void MockupContext::printSignature(std::ostream& out) const
{
  HeContext::printSignature(out);
  // slotCount throws before initialisation, so the guard lets an uninitialised context still print
  // its base signature.
  if (isInitialized())
    out << "Slots = " << slotCount() << std::endl;
}

std::shared_ptr<std::vector<uint64_t>> MockupContext::getModulusChain() const
{
  // The caller gets its own vector, so changing it does not alter the stored chain.
  return std::make_shared<std::vector<uint64_t>>(modulusChain);
}

void MockupContext::setModulusChain(const std::shared_ptr<std::vector<uint64_t>>& chain)
{
  if (!chain)
    throw std::invalid_argument("MockupContext::setModulusChain: the given chain is null");
  modulusChain = *chain;
}

void MockupContext::saveSecretKey(std::ostream& out, bool seedOnly)
{
  if (!secretKey)
    throw std::runtime_error("this HeContext does not have a secret key");
  HeContext::saveSecretKey(out, seedOnly);
}

void MockupContext::loadSecretKey(std::istream& in, bool seedOnly)
{
  if (secretKey)
    throw std::runtime_error("this HeContext already has a secret key");
  HeContext::loadSecretKey(in, seedOnly);
  // The key ends its stream, as every backend's does (theirs read to the end): bytes
  // after it are a damaged or another object, refused before the key is taken.
  FileUtils::refuseBytesAfterObject(in, "stream of the secret key");
  secretKey = true;
}

std::string MockupContext::getLibraryName() const
{
  return MOCKUP_LIBRARY_NAME;
}

std::string MockupContext::getSchemeName() const
{
  return MOCKUP_SCHEME_NAME;
}

std::string MockupContext::getSignature() const
{
  // The slot count is widened before doubling so that the product cannot overflow an int. With
  // 8192 slots and depth 10 the suffix is "_DEG16384_D10".
  return getSchemeName() + "_DEG" + std::to_string(2 * int64_t(slotCount())) + "_D" +
         std::to_string(getTopChainIndex());
}

std::vector<double> MockupContext::getMaxAllowedValues() const
{
  validateInit();
  always_assert(traits.supportsValuesLimitation());
  // Chain indexes run from 0 to the top inclusive, hence the extra entry: depth 3 gives four
  // limits of 100.0.
  if (maxAllowedValues.empty())
    return std::vector<double>(size_t(getTopChainIndex()) + 1, 100.0);
  return maxAllowedValues;
}

double MockupContext::getMaxAllowedBsValue() const
{
  validateInit();
  always_assert(traits.supportsBsValuesLimitation());
  always_assert(getBootstrappable());
  return maxAllowedBsValue == -1 ? 1.0 : maxAllowedBsValue;
}

std::shared_ptr<HeContext> MockupContext::clone() const
{
  auto res = std::make_shared<MockupContext>();
  // Only the traits carry over; the requirement, key, modulus chain, limits and seen values do
  // not.
  res->imitateTraits(traits);
  return res;
}

double MockupContext::getAccurateScale(int) const
{
  return getDefaultScale();
}

bool MockupContext::publicFunctionsSupported(const PublicFunctions&) const
{
  return true;
}

void MockupContext::imitateTraits(const HeTraits& other)
{
  TrackingContext::imitateTraits(other);
  // Set again after the base call, because the imitated traits may come from a real backend and
  // must not make this context pass for one.
  traits.setIsMockup(true);
}

void MockupContext::loadImpl(std::istream& in)
{
  TrackingContext::loadImpl(in);
  const HeConfigRequirement& req = getHeConfigRequirement();
  // These numbers come from the stream and did not pass the checks of initImpl, so they are tested
  // before the bootstrap evaluator is set up from them.
  if (req.numSlots < 1 || req.multiplicationDepth < 0)
    throw std::runtime_error("MockupContext: the saved context has an invalid number of slots (" +
                             std::to_string(req.numSlots) + ") or multiplication depth (" +
                             std::to_string(req.multiplicationDepth) + ")");
  initBootstrapEvaluator();
  // Without this, a context that held a key before loading would refuse loadSecretKey afterwards.
  secretKey = false;
}

void MockupContext::setMaxAllowedValues(const std::vector<double>& maxValues)
{
  validateInit();
  if (maxValues.size() != size_t(getTopChainIndex()) + 1)
    always_assert_fail("maxValues.size() == (getTopChainIndex() + 1)", __FILE__, __LINE__,
                       __func__);
  trackingMaxValues = true;
  maxAllowedValues = maxValues;
  // -1 lies below every magnitude, so it marks an index with nothing seen and gives way to the
  // first value reported, even 0.
  maxValuesSeen.assign(maxValues.size(), -1);
}

void MockupContext::setMaxAllowedBsValue(double value)
{
  validateInit();
  always_assert(getBootstrappable());
  maxAllowedBsValue = value;
  trackingMaxBsValues = true;
  maxBsValueSeen = -1;
}

namespace {

using Value = std::complex<long double>;

// Starts at -1, which is also the result for no values. std::max keeps its first argument when the
// comparison fails, so a NaN modulus never replaces the maximum found so far.
long double plainMaxMagnitude(const Value* p, size_t n)
{
  long double m = -1;
  for (size_t i = 0; i < n; ++i)
    m = std::max(m, std::abs(p[i]));
  return m;
}

// Orders values as their moduli do but needs no square root: 3+4i gives 25.
inline long double squaredNorm(const Value& v)
{
  return v.real() * v.real() + v.imag() * v.imag();
}

// The 80-bit encodings of a value's two parts, without the padding that follows
// each of them.
inline void encodingOf(const Value& v, uint64_t& m0, uint16_t& e0, uint64_t& m1, uint16_t& e1)
{
  const char* b = reinterpret_cast<const char*>(&v);
  // On the x87 format the first 8 bytes hold the significand and the next 2 the sign and exponent.
  // The padding has no defined content, so comparing whole objects could tell equal values apart.
  std::memcpy(&m0, b, 8);
  std::memcpy(&e0, b + 8, 2);
  std::memcpy(&m1, b + sizeof(long double), 8);
  std::memcpy(&e1, b + sizeof(long double) + 8, 2);
}

// Used only to skip repeated modulus calls, so treating +0 and -0 as different on the x87 format
// costs time but never changes the maximum.
inline bool sameEncoding(const Value& a, const Value& b)
{
  if constexpr (!extended_bits::X87_FORMAT)
    return a == b;
  uint64_t am0, am1, bm0, bm1;
  uint16_t ae0, ae1, be0, be1;
  encodingOf(a, am0, ae0, am1, ae1);
  encodingOf(b, bm0, be0, bm1, be1);
  return ((am0 ^ bm0) | (am1 ^ bm1) | uint64_t(ae0 ^ be0) | uint64_t(ae1 ^ be1)) == 0;
}

// True when both parts are +0 or -0.
inline bool isZero(const Value& v)
{
  if constexpr (!extended_bits::X87_FORMAT)
    return v.real() == 0 && v.imag() == 0;
  uint64_t m0, m1;
  uint16_t e0, e1;
  encodingOf(v, m0, e0, m1, e1);
  // The mask 0x7fff drops the sign bit: -0 has the exponent word 0x8000, which becomes 0.
  return (m0 | m1 | uint64_t((e0 | e1) & 0x7fff)) == 0;
}

} // namespace

long double MockupContext::maxMagnitude(const std::vector<std::complex<long double>>& values)
{
  // The complex modulus is a slow library call, and seen-value tracking would pay
  // it for every slot of every operation. Squared norms in extended precision err
  // by a few units in the last place, so a value whose squared norm falls short of
  // the largest by more than 2^-56 of it has a modulus clearly below the largest;
  // only the values within that band take the modulus, each distinct one once.
  // Non-finite values, and norms outside the range where the squares and their
  // rounding to double keep their relative precision, take the plain loop.
  const Value* p = values.data();
  const size_t n = values.size();
  // The buffer keeps its capacity between calls, which avoids an allocation per operation, and
  // each thread has its own, so parallel calls do not collide.
  thread_local std::vector<double> norms;
  norms.resize(n);
  double* q = norms.data();
  // Two running maxima halve the dependency chain of the comparisons.
  long double max0 = 0, max1 = 0;
  size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    const long double s0 = squaredNorm(p[i]), s1 = squaredNorm(p[i + 1]);
    // The norms are kept rounded to double so that the second pass can reject most small values
    // without computing them again.
    q[i] = double(s0);
    q[i + 1] = double(s1);
    max0 = s0 > max0 ? s0 : max0;
    max1 = s1 > max1 ? s1 : max1;
  }
  for (; i < n; ++i) {
    const long double s = squaredNorm(p[i]);
    q[i] = double(s);
    max0 = s > max0 ? s : max0;
  }
  const long double maxNorm = std::max(max0, max1);
  // A zero maximum does not prove that all values are zero: tiny parts can underflow when squared,
  // and a NaN norm loses every comparison. Such input fails the isZero test and goes on to the
  // plain loop. An empty vector passes all_of and yields -1.
  if (maxNorm == 0 && std::all_of(p, p + n, isZero))
    return n == 0 ? -1 : 0;
  // The negated comparison sends an infinite norm to the plain loop as well.
  if (!(maxNorm <= 0x1p1000L) || maxNorm < 0x1p-1000L)
    return plainMaxMagnitude(p, n);
  const long double threshold = maxNorm - std::ldexp(maxNorm, -56);
  // Rounding a norm to double can lower it by about 2^-53 of itself. The cut is therefore placed
  // 2^-50 lower, so that no value reaching the exact threshold is dropped by its rounded norm.
  const double coarse = double(threshold) * (1 - 0x1p-50);
  long double m = -1;
  const Value* last = nullptr;
  for (i = 0; i < n; ++i) {
    // For 3+4i, 1, 3+4i the norms are 25, 1, 25: the second value falls below the cut, the third
    // has the encoding of the last one measured, and a single modulus call gives 5. A NaN norm is
    // not below the cut, so it gets through to the test further down.
    if (q[i] < coarse || (last && sameEncoding(p[i], *last)))
      continue;
    const long double s = squaredNorm(p[i]);
    if (s < threshold)
      continue;
    // A NaN part escaped the maximum above; the plain loop gives it its meaning.
    if (std::isnan(s))
      return plainMaxMagnitude(p, n);
    m = std::max(m, std::abs(p[i]));
    last = p + i;
  }
  return m;
}

long double MockupContext::wrapSpan(int chainIndex) const
{
  // The bound is one-sided and the range symmetric about zero, hence the factor 2. With 10 integer
  // bits, 40 fractional bits and chain index 1 the span is 2^50.
  return 2 * HeUtils::encodableBound(getHeConfigRequirement(), chainIndex);
}

void MockupContext::wrapAsDecrypted(std::vector<std::complex<long double>>& values,
                                    int chainIndex, const std::string& site) const
{
  const long double span = wrapSpan(chainIndex);
  // A result of 0 means that nothing wrapped, so the usual case ends without building a message.
  if (coefficient_wrap::wrap(values, span) == 0)
    return;
  const HeConfigRequirement& req = getHeConfigRequirement();
  // The exponent of the span: for 2^50 the warning names the range (-2^49, 2^49) and multiples of
  // 2^50.
  const int bits = static_cast<int>(std::lround(std::log2(span)));
  std::string where = std::to_string(req.integerPartPrecision) + " integer bits";
  if (chainIndex > 0)
    where += " and " + std::to_string(chainIndex) + " levels of " +
             std::to_string(req.fractionalPartPrecision) + " fractional bits";
  warn(WarningKind::PRECISION, site,
       "values at chain index " + std::to_string(chainIndex) + " passed what the context's " +
           where + " hold, (-2^" + std::to_string(bits - 1) + ", 2^" + std::to_string(bits - 1) +
           "): they wrapped by multiples of 2^" + std::to_string(bits) +
           ", as a real backend returns them. Ask for more integer bits (" +
           callName("setIntegerPartPrecision") + "), or scale the values down");
}

void MockupContext::updateSeenValues(const std::vector<std::complex<long double>>& values,
                                     int chainIndex) const
{
  // With tracking off the chain index is not checked either.
  if (!trackingMaxValues)
    return;
  // The range is tested before the critical section: an exception must not leave
  // an OpenMP region.
  if (chainIndex < 0 || size_t(chainIndex) >= maxValuesSeen.size())
    throw std::out_of_range("MockupContext::updateSeenValues: chain index " +
                            std::to_string(chainIndex) + " is out of range [0, " +
                            std::to_string(int64_t(maxValuesSeen.size()) - 1) + "]");
  // The scan stays outside the critical section, so threads wait for each other only during the
  // short update.
  double m = double(maxMagnitude(values));
#pragma omp critical(updateSeenValues)
  {
    // Reading and writing the maximum must be one step; otherwise a thread with a smaller value
    // could overwrite a larger one just stored.
    maxValuesSeen[chainIndex] = std::max(maxValuesSeen[chainIndex], m);
  }
}

void MockupContext::updateBsSeenValues(const AbstractCiphertext& c) const
{
  if (!trackingMaxBsValues)
    return;
  // The reference cast throws for a foreign ciphertext, and it does so before the OpenMP region is
  // entered.
  const auto& mc = dynamic_cast<const MockupCiphertext&>(c);
  double m = double(maxMagnitude(mc.getRawValues()));
#pragma omp critical(updateBsSeenValues)
  {
    maxBsValueSeen = std::max(maxBsValueSeen, m);
  }
}

std::vector<double> MockupContext::getMaxValuesSeen() const
{
  always_assert(trackingMaxValues);
  return maxValuesSeen;
}

double MockupContext::getHighestSeenToMaxRatio() const
{
  always_assert(trackingMaxValues);
  double r = -1;
  for (int c = 0; c <= getTopChainIndex() && size_t(c) < maxValuesSeen.size(); ++c) {
    // An index with nothing seen is skipped so that its marker is not divided as if it were a
    // magnitude.
    if (maxValuesSeen[c] == -1)
      continue;
    // With limits 100 and 50 and seen values 20 and 40 the ratios are 0.2 and 0.8, so the result
    // is 0.8.
    r = std::max(r, maxValuesSeen[c] / maxAllowedValues[c]);
  }
  return r;
}

double MockupContext::getHighestBsSeenToMaxRatio() const
{
  always_assert(trackingMaxBsValues);
  if (maxBsValueSeen == -1)
    return -1;
  // Only setMaxAllowedBsValue turns this tracking on, so the divisor is the limit the caller gave
  // and not the default that getMaxAllowedBsValue reports.
  return maxBsValueSeen / maxAllowedBsValue;
}

void MockupContext::clearMaxValuesSeen()
{
  always_assert(trackingMaxValues);
  // The limits stay in force and tracking stays on; only the maxima start again.
  maxValuesSeen.assign(size_t(getTopChainIndex()) + 1, -1);
  if (trackingMaxBsValues)
    maxBsValueSeen = -1;
}

} // namespace norvanta
