#include "norvanta/hebase/mockup/MockupContext.h"
#include "norvanta/hebase/mockup/MockupCiphertext.h"
#include "norvanta/hebase/mockup/MockupEncoder.h"
#include "norvanta/hebase/mockup/MockupMultiPartyUtils.h"
#include "norvanta/hebase/mockup/MockupPlaintext.h"
#include "norvanta/hebase/utils/AlwaysAssert.h"
#include "norvanta/math/bootstrap/mockup/MockupBootstrapEvaluator.h"

#include <algorithm>
#include <stdexcept>

namespace norvanta {

namespace {
// The prototype that the registry clones for "Mockup_Mockup".
[[maybe_unused]] const bool registered = HeContext::internalRegisterContext(new MockupContext());
} // namespace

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

void MockupContext::init(const HeConfigRequirement& req)
{
  if (!isConfigRequirementFeasible(req))
    throw std::runtime_error("Given configuration requirement is not feasible");
  // Every ciphertext holds one value per slot, and the statistics one counter per
  // chain index: a requirement without them cannot be simulated.
  if (req.numSlots < 1 || req.multiplicationDepth < 0)
    throw std::invalid_argument(
        "MockupContext requires a positive number of slots and a non-negative "
        "multiplication depth. Given numSlots=" +
        std::to_string(req.numSlots) +
        ", multiplicationDepth=" + std::to_string(req.multiplicationDepth));
  HeContext::init(req);
  secretKey = true;
  if (req.bootstrappable)
    initBootstrap();
}

std::shared_ptr<AbstractCiphertext> MockupContext::createAbstractCipher() const
{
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

std::shared_ptr<MultiPartyUtils> MockupContext::getMultiPartyUtils()
{
  return std::make_shared<MockupMultiPartyUtils>(this);
}

std::shared_ptr<MultiPartyUtils> MockupContext::getMultiPartyUtils() const
{
  return std::make_shared<MockupMultiPartyUtils>(*this);
}

std::shared_ptr<AbstractBootstrapEvaluator>
MockupContext::createAbstractBootstrapEvaluator(const BootstrapConfig& config) const
{
  return std::make_shared<MockupBootstrapEvaluator>(*this, config);
}

int MockupContext::slotCount() const
{
  return heConfigRequirement.numSlots;
}

int MockupContext::getTopChainIndex() const
{
  return heConfigRequirement.multiplicationDepth;
}

int MockupContext::getSecurityLevel() const
{
  return 0;
}

void MockupContext::printSignature(std::ostream& out) const
{
  HeContext::printSignature(out);
  if (isInitialized())
    out << "Slots = " << slotCount() << std::endl;
}

std::shared_ptr<std::vector<uint64_t>> MockupContext::getModulusChain() const
{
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
  return getSchemeName() + "_DEG" + std::to_string(2 * int64_t(slotCount())) + "_D" +
         std::to_string(getTopChainIndex());
}

std::vector<double> MockupContext::getMaxAllowedValues() const
{
  validateInit();
  always_assert(traits.supportsValuesLimitation());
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
  res->imitateTraits(traits);
  return res;
}

double MockupContext::getAccurateScale(int) const
{
  return getDefaultScale();
}

int MockupContext::getMinChainIndexForBootstrapping() const
{
  validateInit();
  always_assert(getBootstrappable());
  int v = getBootstrapConfig().minChainIndexForBootstrapping;
  return v == -1 ? 0 : v;
}

int MockupContext::getChainIndexAfterBootstrapping() const
{
  validateInit();
  always_assert(getBootstrappable());
  int v = getBootstrapConfig().targetChainIndex;
  return v == -1 ? 4 : v;
}

bool MockupContext::publicFunctionsSupported(const PublicFunctions&) const
{
  return true;
}

void MockupContext::imitateTraits(const HeTraits& other)
{
  TrackingContext::imitateTraits(other);
  traits.setIsMockup(true);
}

void MockupContext::loadImpl(std::istream& in)
{
  TrackingContext::loadImpl(in);
  const HeConfigRequirement& req = getHeConfigRequirement();
  if (req.numSlots < 1 || req.multiplicationDepth < 0)
    throw std::runtime_error("MockupContext: the saved context has an invalid number of slots (" +
                             std::to_string(req.numSlots) + ") or multiplication depth (" +
                             std::to_string(req.multiplicationDepth) + ")");
  initBootstrapEvaluator();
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

long double MockupContext::maxMagnitude(const std::vector<std::complex<long double>>& values)
{
  long double m = -1;
  for (const auto& v : values)
    m = std::max(m, std::abs(v));
  return m;
}

void MockupContext::updateSeenValues(const std::vector<std::complex<long double>>& values,
                                     int chainIndex) const
{
  if (!trackingMaxValues)
    return;
  // The range is tested before the critical section: an exception must not leave
  // an OpenMP region.
  if (chainIndex < 0 || size_t(chainIndex) >= maxValuesSeen.size())
    throw std::out_of_range("MockupContext::updateSeenValues: chain index " +
                            std::to_string(chainIndex) + " is out of range [0, " +
                            std::to_string(int64_t(maxValuesSeen.size()) - 1) + "]");
  double m = double(maxMagnitude(values));
#pragma omp critical(updateSeenValues)
  {
    maxValuesSeen[chainIndex] = std::max(maxValuesSeen[chainIndex], m);
  }
}

void MockupContext::updateBsSeenValues(const AbstractCiphertext& c) const
{
  if (!trackingMaxBsValues)
    return;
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
    if (maxValuesSeen[c] == -1)
      continue;
    r = std::max(r, maxValuesSeen[c] / maxAllowedValues[c]);
  }
  return r;
}

double MockupContext::getHighestBsSeenToMaxRatio() const
{
  always_assert(trackingMaxBsValues);
  if (maxBsValueSeen == -1)
    return -1;
  return maxBsValueSeen / maxAllowedBsValue;
}

void MockupContext::clearMaxValuesSeen()
{
  always_assert(trackingMaxValues);
  maxValuesSeen.assign(size_t(getTopChainIndex()) + 1, -1);
  if (trackingMaxBsValues)
    maxBsValueSeen = -1;
}

} // namespace norvanta
