/*
 * Builds and restores OpenFHE contexts for BGV, whose slots hold integers modulo a prime. One set
 * of checks guards both paths: it runs on a requirement before initialization and again whenever a
 * context is generated. Loading reads the plaintext modulus from the stream, generates a reference
 * context with it and then copies it into the stored requirement. The slot count, ring dimension
 * and cyclotomic order stay in the ratio 1 : 2 : 4 throughout.
 */
#include "norvanta/hebase/openfhe/OpenFheBgvContext.h"
#include "norvanta/hebase/HeContextNotInitialized.h"
#include "norvanta/hebase/HeUtils.h"
#include "norvanta/hebase/openfhe/impl/OpenFheFields.h"
#include "norvanta/hebase/openfhe/impl/OpenFheIo.h"
#include "norvanta/base/AlwaysAssert.h"

#include <climits>
#include <cstdint>
#include <stdexcept>

namespace norvanta {

namespace {

// Trial division up to the square root, in 64 bits so that d * d cannot overflow for an int
// modulus. Near INT32_MAX it stops after about 46,340 divisors.
bool isPrime(int64_t n)
{
  if (n < 2)
    return false;
  for (int64_t d = 2; d * d <= n; ++d)
    if (n % d == 0)
      return false;
  return true;
}

// Why init refuses `req` before anything changes, or "" when it does not: an unset
// (-1) or negative value would reach OpenFHE as a huge unsigned one.
std::string requirementFault(const HeConfigRequirement& req)
{
  if (req.bootstrappable)
    return "OpenFheBgvContext does not support bootstrapping";
  if (!(req.numSlots > 0))
    return "OpenFheBgvContext requires a positive number of slots, got " + std::to_string(req.numSlots);
  if (!(req.multiplicationDepth > 0))
    return "OpenFheBgvContext requires a positive multiplication depth, got " +
           std::to_string(req.multiplicationDepth);
  if (!(req.plaintextModulus > 0))
    return "OpenFheBgvContext requires a positive plaintext modulus, got " +
           std::to_string(req.plaintextModulus);
  // OpenFHE packs slots only for a prime modulus with a root of unity of the
  // cyclotomic order; for any other it terminates the process on the first encode.
  const int64_t p = req.plaintextModulus;
  // The ring dimension is twice the slots and the cyclotomic order twice that. With 8192 slots the
  // order is 32768 and p = 65537 passes, since 65536 is 2 * 32768; with 32768 slots the order is
  // 131072 and the same p is refused.
  const int64_t order = 4 * static_cast<int64_t>(req.numSlots);
  if (!isPrime(p) || (p - 1) % order != 0)
    return "OpenFheBgvContext requires a prime plaintext modulus p with p - 1 divisible by " +
           std::to_string(order) + " (four times the number of slots) to pack values, got " + std::to_string(p);
  return "";
}

} // namespace

OpenFheBgvContext::OpenFheBgvContext()
{
  traits.setSupportsExplicitChainIndices(true);
  traits.setAutomaticallyMatchChainIndicesReduce(true);
  traits.setIsModularArithmetic(true);
  traits.setSupportsModulusChainReporting(true);
}

OpenFheBgvContext::~OpenFheBgvContext() = default;

std::string OpenFheBgvContext::getSchemeName() const { return BGV_SCHEME_NAME; }

// Judges no values itself: requirementFault refuses the unusable ones.
bool OpenFheBgvContext::isConfigRequirementFeasible(const HeConfigRequirement&) const { return true; }

bool OpenFheBgvContext::publicFunctionsSupported(const PublicFunctions& pf) const
{
  return pf.encrypt() && pf.conjugate() != CONJUGATION_SUPPORT_TRUE;
}

int OpenFheBgvContext::slotCount() const
{
  if (!fields->cryptoContext)
    throw std::runtime_error(HE_CONTEXT_NOT_INITIALIZED);
  // Inverse of the ring dimension set in generateCryptoContext; the two must change together.
  return static_cast<int>(fields->cryptoContext->GetRingDimension() / 2);
}

uint32_t OpenFheBgvContext::getCyclotomicOrder()
{
  if (!fields->cryptoContext)
    throw std::runtime_error(HE_CONTEXT_NOT_INITIALIZED);
  return fields->cryptoContext->GetCyclotomicOrder();
}

void OpenFheBgvContext::generateCryptoContext(const HeConfigRequirement& req, OpenFheFields& out) const
{
  // Repeated here because a modulus read by loadCryptoContext has not passed checkInitRequirement.
  std::string fault = requirementFault(req);
  if (!fault.empty())
    throw std::runtime_error(fault);
  lbcrypto::CCParams<lbcrypto::CryptoContextBGVRNS> params;
  // Scaling and key-switching techniques, moduli sizes and the secret distribution
  // keep OpenFHE's BGV-RNS defaults.
  params.SetMultiplicativeDepth(static_cast<uint32_t>(req.multiplicationDepth));
  params.SetPlaintextModulus(static_cast<PlaintextModulus>(req.plaintextModulus));
  params.SetSecurityLevel(OpenFheTypesMain::intSecurityToOpenFheSecurity(req.securityLevel));
  params.SetRingDim(static_cast<uint32_t>(2 * static_cast<int64_t>(req.numSlots)));
  OpenFheCryptoContext cc = lbcrypto::GenCryptoContext(params);
  // OpenFHE refuses operations whose feature is not enabled: encryption, key switching for
  // relinearization and rotation, and leveled multiplication.
  cc->Enable(lbcrypto::PKE);
  cc->Enable(lbcrypto::KEYSWITCH);
  cc->Enable(lbcrypto::LEVELEDSHE);
  out.cryptoContext = std::move(cc);
}

void OpenFheBgvContext::checkInitRequirement(const HeConfigRequirement& req) const
{
  std::string fault = requirementFault(req);
  if (!fault.empty())
    throw std::invalid_argument(fault);
  // The result is dropped; an exception from the mapping surfaces here, before any context is
  // generated.
  OpenFheTypesMain::intSecurityToOpenFheSecurity(req.securityLevel);
  if (!isConfigRequirementFeasible(req))
    throw std::runtime_error("Given configuration requirement is not feasible");
}

void OpenFheBgvContext::loadCryptoContext(std::istream& in, const HeConfigRequirement& req,
                                          OpenFheFields& reference, OpenFheFields& loaded) const
{
  loaded.cryptoContext = OpenFheIo::loadCryptoContext(in, [&](PlaintextModulus p) {
    // Checked before the narrowing to int below, which could otherwise turn a large saved modulus
    // into a different or negative one.
    if (p == 0 || p > static_cast<PlaintextModulus>(INT32_MAX))
      throw std::runtime_error("Invalid plaintext modulus " + std::to_string(p) +
                               " in a saved OpenFHE BGV context");
    HeConfigRequirement withModulus = req;
    withModulus.plaintextModulus = static_cast<int>(p);
    generateCryptoContext(withModulus, reference);
    return reference.cryptoContext;
  });
}

void OpenFheBgvContext::loadImpl(std::istream& in)
{
  OpenFheContext::loadImpl(in);
  // Must follow the base load, which provides the context read here. The saved modulus replaces
  // whatever the requirement held.
  heConfigRequirement.plaintextModulus =
      static_cast<int>(fields->cryptoContext->GetCryptoParameters()->GetPlaintextModulus());
  if (getPublicFunctions().rotate() == DEFAULT_ROTATIONS)
    initRotateDependencyMapper(HeUtils::getPowerOf2Rotations(slotCount()));
}

} // namespace norvanta
