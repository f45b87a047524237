/*
 * Joins two contexts into one by handing out paired objects and forwarding calls. Creation methods
 * ask both contexts for a part and wrap the two with a reference to this context, through which
 * the pairs later reach the encoders and the threshold. Capability and parameter queries go to
 * `h1` alone, so a differing answer from `h2` is not noticed here. Initialisation, device, scale
 * and persistence run through the base class, then `h1`, then `h2`, and saving and loading depend
 * on that order. Secret keys take a separate route that tries both parts before installing either.
 */
#include "norvanta/hebase/mockup/DebugContext.h"

#include <sstream>
#include <stdexcept>
#include <string>
#include "norvanta/hebase/mockup/DebugCiphertext.h"
#include "norvanta/hebase/mockup/DebugEncoder.h"
#include "norvanta/hebase/mockup/DebugPlaintext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/FileUtils.h"

namespace norvanta {

DebugContext::DebugContext(HeContext& h1, HeContext& h2, double eps, bool verbose)
    : h1(h1), h2(h2), eps(eps), verbose(verbose)
{
  // The traits are copied once, so marking them as debug leaves those of `h1` alone.
  traits = h1.getTraits();
  traits.setIsDebug(true);
  if (h1.isInitialized() != h2.isInitialized())
    throw std::invalid_argument(std::string("A debug context needs two contexts that are both "
                                            "initialized or both not; the first is ") +
                                (h1.isInitialized() ? "initialized" : "not initialized") +
                                ", the second " +
                                (h2.isInitialized() ? "is" : "is not"));
  // Calls the base version by name: the override would reject inner contexts that are already
  // initialised, and just the base part is left to set up.
  if (h1.isInitialized())
    HeContext::initImpl(h1.getHeConfigRequirement());
}

DebugContext::~DebugContext() = default;

std::vector<std::complex<double>>
DebugContext::decryptDecodePartner(const AbstractCiphertext& c) const
{
  // The pointer form of the cast yields null for another class instead of throwing, which turns a
  // foreign ciphertext into an empty result.
  const auto* pair = dynamic_cast<const DebugCiphertext*>(&c);
  if (pair == nullptr)
    return {};
  std::shared_ptr<AbstractEncoder> enc = h2.getEncoder();
  std::shared_ptr<AbstractPlaintext> p = h2.createAbstractPlain();
  enc->decrypt(*p, *pair->getC2());
  return enc->decodeComplex(*p);
}

void DebugContext::resetPartner(AbstractCiphertext& c) const
{
  if (auto* pair = dynamic_cast<DebugCiphertext*>(&c))
    pair->copyFirstToSecond();
}

void DebugContext::debugPrint(const std::string& title, Verbosity verbosity,
                              std::ostream& out) const
{
  h1.debugPrint("HE context 1: " + title, verbosity, out);
  h2.debugPrint("HE context 2: " + title, verbosity, out);
}

void DebugContext::initImpl(const HeConfigRequirement& req)
{
  // Both checks come before any change; otherwise `h1` could end up initialised when `h2` turns
  // out to have been so already.
  h1.validateNotInit();
  h2.validateNotInit();
  HeContext::initImpl(req);
  h1.init(req);
  h2.init(req);
}

bool DebugContext::isConfigRequirementFeasible(const HeConfigRequirement& req) const
{
  // `h2` is not consulted, so a requirement it refuses shows up only when `initImpl` initialises
  // it.
  return h1.isConfigRequirementFeasible(req);
}

int DebugContext::getBestFeasibleFractionalPartPrecision(const HeConfigRequirement& req) const
{
  return h1.getBestFeasibleFractionalPartPrecision(req);
}

int DebugContext::getBestFractionalPartPrecisionAtSameCost(const HeConfigRequirement& req) const
{
  return h1.getBestFractionalPartPrecisionAtSameCost(req);
}

double DebugContext::getOperationNoise(const HeConfigRequirement& req, bool rotations) const
{
  return h1.getOperationNoise(req, rotations);
}

int DebugContext::getBestFeasibleMulDepth(const HeConfigRequirement& req) const
{
  return h1.getBestFeasibleMulDepth(req);
}

std::shared_ptr<AbstractCiphertext> DebugContext::createAbstractCipher() const
{
  std::shared_ptr<AbstractCiphertext> c1 = h1.createAbstractCipher();
  std::shared_ptr<AbstractCiphertext> c2 = h2.createAbstractCipher();
  // The pair keeps a reference to this context, which therefore has to outlive it.
  return std::make_shared<DebugCiphertext>(*this, std::move(c1), std::move(c2));
}

std::shared_ptr<AbstractPlaintext> DebugContext::createAbstractPlain() const
{
  std::shared_ptr<AbstractPlaintext> p1 = h1.createAbstractPlain();
  std::shared_ptr<AbstractPlaintext> p2 = h2.createAbstractPlain();
  return std::make_shared<DebugPlaintext>(*this, std::move(p1), std::move(p2));
}

std::shared_ptr<AbstractEncoder> DebugContext::getEncoder() const
{
  return std::make_shared<DebugEncoder>(*this);
}

bool DebugContext::hasSecretKey() const
{
  // Answers for `h1` only; `assertSimilar` asks both contexts itself, since it must decrypt both
  // sides.
  return h1.hasSecretKey();
}

int DebugContext::slotCount() const
{
  return h1.slotCount();
}

int DebugContext::getTopChainIndex() const
{
  return h1.getTopChainIndex();
}

int DebugContext::getSecurityLevel() const
{
  return h1.getSecurityLevel();
}

void DebugContext::printSignature(std::ostream& out) const
{
  HeContext::printSignature(out);
  out << "Comparing two contexts with eps=" << eps << std::endl;
  out << "HE context 1:" << std::endl;
  h1.printSignature(out);
  out << "HE context 2:" << std::endl;
  h2.printSignature(out);
}

std::shared_ptr<std::vector<uint64_t>> DebugContext::getModulusChain() const
{
  return h1.getModulusChain();
}

namespace {

// The most bytes of one part's secret key that a load accepts.
constexpr int64_t MAX_KEY_PART = int64_t(1) << 30;

} // namespace

void DebugContext::saveSecretKey(std::ostream& out, bool seedOnly)
{
  // Each part framed by its length: a backend's key reads to the end of its stream.
  for (HeContext* part : {&h1, &h2}) {
    // The length is written before the bytes, so the whole key is collected in memory first.
    std::ostringstream key(std::ios::out | std::ios::binary);
    part->saveSecretKey(key, seedOnly);
    BinIoUtils::writeString(out, key.str());
  }
}

namespace {

// A copy of `he` without secret key, to try a key on without touching `he`.
std::shared_ptr<HeContext> publicCopy(const HeContext& he)
{
  // A round trip through memory yields an independent context of the same kind and parameters.
  std::stringstream s;
  he.save(s);
  return loadHeContext(s);
}

} // namespace

// Runs in three stages: read both strings, try each on a throwaway copy, then load the real
// contexts. An exception in the first two stages leaves `h1` and `h2` unchanged.
void DebugContext::loadSecretKey(std::istream& in, bool seedOnly)
{
  // Both parts are read on copies first: a bad second part must not leave the first
  // context with its key and the pair unable to take the key again.
  if (h1.hasSecretKey() || h2.hasSecretKey())
    throw std::runtime_error("this HeContext already has a secret key");
  const std::string first = BinIoUtils::readString(in, MAX_KEY_PART + 1);
  const std::string second = BinIoUtils::readString(in, MAX_KEY_PART + 1);
  // Checked before any key is tried, so a stream with trailing bytes is refused outright.
  FileUtils::refuseBytesAfterObject(in, "stream of the secret key");
  // Every call opens a fresh stream over the stored string. The same bytes can thus be read twice,
  // once for the trial and once for real, and a backend that reads to the end sees only its own
  // part.
  auto load = [seedOnly](HeContext& he, const std::string& key) {
    std::istringstream part(key, std::ios::in | std::ios::binary);
    he.loadSecretKey(part, seedOnly);
  };
  // The copies are temporaries that vanish with the statement; what counts is whether the load
  // throws.
  load(*publicCopy(h1), first);
  load(*publicCopy(h2), second);
  load(h1, first);
  load(h2, second);
}

void DebugContext::setDefaultDevice(DeviceType type, int deviceId,
                                    bool hybridUtilization) const
{
  // The base goes first, so a device it refuses is not passed on to the inner contexts.
  HeContext::setDefaultDevice(type, deviceId, hybridUtilization);
  h1.setDefaultDevice(type, deviceId, hybridUtilization);
  h2.setDefaultDevice(type, deviceId, hybridUtilization);
}

double DebugContext::getDefaultScale() const
{
  return h1.getDefaultScale();
}

void DebugContext::setDefaultScale(double scale)
{
  // The value is stored in three places, but `getDefaultScale` reads that of `h1`.
  HeContext::setDefaultScale(scale);
  h1.setDefaultScale(scale);
  h2.setDefaultScale(scale);
}

std::string DebugContext::getLibraryName() const
{
  return "DEBUG:" + h1.getLibraryName() + ":" + h2.getLibraryName();
}

std::string DebugContext::getSchemeName() const
{
  return "DEBUG:" + h1.getSchemeName() + ":" + h2.getSchemeName();
}

std::string DebugContext::getSignature() const
{
  // The second context leaves no trace here: two debug contexts over the same `h1` but different
  // `h2` share a signature.
  return "DEBUG_" + h1.getSignature();
}

std::vector<double> DebugContext::getMaxAllowedValues() const
{
  // This and the following limits describe `h1`; a tighter bound in `h2` does not narrow them.
  return h1.getMaxAllowedValues();
}

double DebugContext::getMaxAllowedValueByRange(int higherChainIndex, int lowerChainIndex) const
{
  return h1.getMaxAllowedValueByRange(higherChainIndex, lowerChainIndex);
}

double DebugContext::getMaxAllowedValue(int chainIndex) const
{
  return h1.getMaxAllowedValue(chainIndex);
}

double DebugContext::getMaxAllowedBsValue() const
{
  return h1.getMaxAllowedBsValue();
}

double DebugContext::getAccurateScale(int chainIndex) const
{
  return h1.getAccurateScale(chainIndex);
}

int DebugContext::getMinChainIndexForBootstrapping() const
{
  return h1.getMinChainIndexForBootstrapping();
}

int DebugContext::getChainIndexAfterBootstrapping() const
{
  return h1.getChainIndexAfterBootstrapping();
}

BootstrapConfig DebugContext::getBootstrapChainIndexesImpl(const HeConfigRequirement& req) const
{
  // Uses the public method of `h1` rather than its Impl hook, so the inner context's own handling
  // around the hook applies as well.
  return h1.getBootstrapChainIndexes(req);
}

int DebugContext::getMinSupportedNumSlots() const
{
  return h1.getMinSupportedNumSlots();
}

int DebugContext::getMaxSupportedNumSlots() const
{
  return h1.getMaxSupportedNumSlots();
}

bool DebugContext::publicFunctionsSupported(const PublicFunctions& pf) const
{
  return h1.publicFunctionsSupported(pf);
}

void DebugContext::saveImpl(std::ostream& out, const PublicFunctions& pf) const
{
  // The threshold and the verbose flag are not written by this method; a loaded context keeps
  // those it was constructed with.
  HeContext::saveImpl(out, pf);
  h1.save(out, pf);
  h2.save(out, pf);
}

void DebugContext::loadImpl(std::istream& in)
{
  HeContext::loadImpl(in);
  // Loads into the existing objects, so references to the inner contexts stay valid. The order
  // must mirror `saveImpl`, and a failure in `h2` comes after `h1` has been loaded.
  h1.load(in);
  h2.load(in);
}

} // namespace norvanta
