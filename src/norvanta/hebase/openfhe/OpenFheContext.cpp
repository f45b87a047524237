#include "norvanta/hebase/openfhe/OpenFheContext.h"
#include "norvanta/hebase/HeContextNotInitialized.h"
#include "norvanta/hebase/HeUtils.h"
#include "norvanta/hebase/openfhe/OpenFheDcrtCiphertext.h"
#include "norvanta/hebase/openfhe/OpenFheDcrtEncoder.h"
#include "norvanta/hebase/openfhe/OpenFheDcrtPlaintext.h"
#include "norvanta/hebase/openfhe/impl/OpenFheErrors.h"
#include "norvanta/hebase/openfhe/impl/OpenFheFields.h"
#include "norvanta/hebase/openfhe/impl/OpenFheIo.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/MemoryBudget.h"
#include "norvanta/hebase/openfhe/OpenFheBootstrapEvaluator.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>

#include <omp.h>

namespace norvanta {

namespace {

using CcImpl = lbcrypto::CryptoContextImpl<lbcrypto::DCRTPoly>;

bool hasRotationKeysIn(const PublicFunctions& pf)
{
  switch (pf.rotate()) {
  case DEFAULT_ROTATIONS:
    return true;
  case CUSTOM_ROTATIONS:
    return !pf.getRotationSteps().empty();
  default:
    return false;
  }
}

std::vector<uint64_t> moduliOf(const std::shared_ptr<lbcrypto::DCRTPoly::Params>& p)
{
  std::vector<uint64_t> res;
  if (p)
    for (const auto& tower : p->GetParams())
      res.push_back(tower->GetModulus().ConvertToInt<uint64_t>());
  return res;
}

} // namespace

bool sameCryptoContext(const OpenFheCryptoContext& a, const OpenFheCryptoContext& b)
{
  return a == b || (a && b && *a == *b);
}

namespace OpenFheTypesMain {

lbcrypto::SecurityLevel intSecurityToOpenFheSecurity(int bits)
{
  if (bits == 0)
    return lbcrypto::HEStd_NotSet;
  if (bits <= 128)
    return lbcrypto::HEStd_128_classic;
  if (bits <= 192)
    return lbcrypto::HEStd_192_classic;
  if (bits <= 256)
    return lbcrypto::HEStd_256_classic;
  throw std::runtime_error("Security level above 256 not supported");
}

} // namespace OpenFheTypesMain

namespace {

// OpenFHE makes its key-switching keys in OpenMP regions: an allocation that
// fails there cannot leave the region and ends the process in std::terminate. So
// the keys are counted first: what the context holds once made, and, while the keys
// are made, one key more for every thread.
void requireMemoryForKeys(const OpenFheCryptoContext& cc, bool relinearize, size_t numRotations)
{
  const uint64_t n = cc->GetRingDimension();
  const auto params =
      std::dynamic_pointer_cast<lbcrypto::CryptoParametersRNS>(cc->GetCryptoParameters());
  if (!params || !params->GetElementParams())
    return;
  const uint64_t q = params->GetElementParams()->GetParams().size();
  const uint64_t digits = std::max<uint32_t>(params->GetNumPartQ(), 1);
  const uint64_t qp = params->GetParamsQP() ? params->GetParamsQP()->GetParams().size()
                                            : q + (q + digits - 1) / digits;
  const uint64_t perKey = digits * 2 * qp * n * sizeof(uint64_t);
  const uint64_t numKeys = (relinearize ? 1 : 0) + numRotations;
  const uint64_t threads = std::min<uint64_t>(numKeys, std::max(omp_get_max_threads(), 1));
  MemoryBudget::require("The keys of this OpenFHE context (" +
                            std::string(relinearize ? "relinearization, " : "") +
                            std::to_string(numRotations) + " rotations)",
                        OpenFheContext::estimateResidentBytes(n, q, digits, qp - q, numKeys) +
                            threads * perKey);
}

// The rotation keys that the public functions ask of a context over cc.
size_t rotationKeyCount(const OpenFheCryptoContext& cc, const PublicFunctions& pf)
{
  return pf.rotate() == DEFAULT_ROTATIONS
             ? HeUtils::getPowerOf2Rotations(static_cast<int>(cc->GetRingDimension() / 2)).size()
             : pf.getRotationSteps().size();
}

} // namespace

// Each key-switching key holds, for each digit of the hybrid decomposition, two
// polynomials over every prime of Q and P, and takes about a quarter more in memory
// (OpenFHE keeps its polynomials with their parameters, and the maps that hold the keys
// copy them). The key pair and the tables of every prime (NTT roots, their
// precomputations) grow with the primes; the rest, with the ring alone. Coefficients
// fitted to the resident growth of making contexts of 4096 to 16384 slots at depths 2
// to 16 with 2 to 7 keys: every one within 20%, most within 10%. Saved, such a context
// takes a fraction of this. The first context of a process takes more than the next of
// the same parameters, whatever its ring: 2.2 to 2.6 MB more at 512 and 2048 slots,
// which OpenFHE makes once and keeps. A process that loads a compiled profile and
// predicts pays it as it makes its context (a small network's run grew by 3.9 MB where
// 2.2 were stated).
uint64_t OpenFheContext::estimateResidentBytes(uint64_t ringDim, uint64_t primes, uint64_t digits,
                                               uint64_t specialPrimes, size_t keySwitchKeys)
{
  constexpr uint64_t FIRST_CONTEXT_BYTES = uint64_t(3) << 20;
  const uint64_t all = primes + specialPrimes;
  const uint64_t keyWords = std::max<uint64_t>(digits, 1) * 2 * all * ringDim;
  return (keySwitchKeys * keyWords * 5 / 4 + 5 * all * ringDim + 70 * ringDim) *
             sizeof(uint64_t) +
         FIRST_CONTEXT_BYTES;
}

OpenFheContext::OpenFheContext() : fields(std::make_unique<OpenFheFields>()) {}

OpenFheContext::~OpenFheContext() = default;

// --------------------------------------------------------------------- init

void OpenFheContext::initImpl(const HeConfigRequirement& req)
{
  validateNotInit();
  checkInitRequirement(req);
  std::string newTag;
  try {
    HeContext::initImpl(req);
    always_assert(req.publicFunctions.encrypt());
    always_assert(req.publicFunctions.conjugate() != CONJUGATION_SUPPORT_TRUE);

    OpenFheFields generated;
    generateCryptoContext(req, generated);
    const OpenFheCryptoContext& cc = generated.cryptoContext;
    requireMemoryForKeys(cc, req.publicFunctions.relinearize(),
                         rotationKeyCount(cc, req.publicFunctions));
    generated.keys = cc->KeyGen();
    newTag = generated.keys.secretKey->GetKeyTag();
    const PublicFunctions& pf = req.publicFunctions;
    if (pf.relinearize())
      cc->EvalMultKeyGen(generated.keys.secretKey);
    std::vector<int> steps = pf.getRotationSteps();
    if (pf.rotate() == DEFAULT_ROTATIONS) {
      steps = HeUtils::getPowerOf2Rotations(static_cast<int>(cc->GetRingDimension() / 2));
      initRotateDependencyMapper(steps);
    } else if (pf.rotate() == NO_ROTATIONS) {
      // An empty map, as a loaded context has: rotations other than by 0 are then
      // refused with the backend's own message.
      initRotateDependencyMapper({});
    }
    if (!steps.empty())
      cc->EvalAtIndexKeyGen(generated.keys.secretKey, std::vector<int32_t>(steps.begin(), steps.end()));
    const int32_t ciab = prepareBootstrapping(generated, req);

    *fields = std::move(generated);
    chainIndexAfterBootstrapping = ciab;
    initBootstrap();
  } catch (...) {
    resetFields();
    if (!newTag.empty()) {
      CcImpl::ClearEvalMultKeys(newTag);
      CcImpl::ClearEvalAutomorphismKeys(newTag);
    }
    rethrowFromOpenFhe();
  }
}

int32_t OpenFheContext::prepareBootstrapping(OpenFheFields&, const HeConfigRequirement&) const { return -1; }

std::string OpenFheContext::getLibraryName() const { return OPENFHE_LIBRARY_NAME; }

std::shared_ptr<AbstractCiphertext> OpenFheContext::createAbstractCipher() const
{
  return std::make_shared<OpenFheDcrtCiphertext>(*this);
}

std::shared_ptr<AbstractPlaintext> OpenFheContext::createAbstractPlain() const
{
  return std::make_shared<OpenFheDcrtPlaintext>(*this);
}

std::shared_ptr<AbstractEncoder> OpenFheContext::getEncoder() const
{
  return std::make_shared<OpenFheDcrtEncoder>(*this);
}

std::shared_ptr<AbstractBootstrapEvaluator>
OpenFheContext::createAbstractBootstrapEvaluator(const BootstrapConfig& config) const
{
  return std::make_shared<OpenFheBootstrapEvaluator>(*this, config);
}

bool OpenFheContext::hasSecretKey() const { return fields->keys.secretKey != nullptr; }

int OpenFheContext::slotCount() const
{
  if (!fields->cryptoContext)
    throw std::runtime_error(HE_CONTEXT_NOT_INITIALIZED);
  return static_cast<int>(fields->cryptoContext->GetRingDimension() / 2);
}

int OpenFheContext::getTopChainIndex() const { return heConfigRequirement.multiplicationDepth; }

int OpenFheContext::getSecurityLevel() const { return heConfigRequirement.securityLevel; }

std::shared_ptr<std::vector<uint64_t>> OpenFheContext::getModulusChain() const
{
  if (!fields->cryptoContext)
    throw std::runtime_error(HE_CONTEXT_NOT_INITIALIZED);
  const auto& cc = fields->cryptoContext;
  auto res = std::make_shared<std::vector<uint64_t>>(moduliOf(cc->GetElementParams()));
  std::vector<uint64_t> special;
  std::string scheme = getSchemeName();
  if (scheme == CKKS_SCHEME_NAME) {
    auto p = std::dynamic_pointer_cast<lbcrypto::CryptoParametersCKKSRNS>(cc->GetCryptoParameters());
    if (p)
      special = moduliOf(p->GetParamsP());
  } else if (scheme == BGV_SCHEME_NAME) {
    auto p = std::dynamic_pointer_cast<lbcrypto::CryptoParametersBGVRNS>(cc->GetCryptoParameters());
    if (p)
      special = moduliOf(p->GetParamsP());
  } else {
    throw std::runtime_error("Unknown scheme " + scheme);
  }
  res->insert(res->end(), special.begin(), special.end());
  return res;
}

int OpenFheContext::getMinSupportedNumSlots() const { return 512; }

int OpenFheContext::getMaxSupportedNumSlots() const { return 65536; }

int OpenFheContext::getChainIndexAfterBootstrapping() const { return chainIndexAfterBootstrapping; }

uint32_t OpenFheContext::chainIndexToOpenFheLevel(int chainIndex) const
{
  return static_cast<uint32_t>(getTopChainIndex() - chainIndex);
}

int OpenFheContext::openFheLevelToChainIndex(uint32_t level) const
{
  return getTopChainIndex() - static_cast<int>(level);
}

void OpenFheContext::validateScaledValueFits(double maxAbs, double scale, int chainIndex) const
{
  if (maxAbs == 0)
    return;
  const int c = chainIndex < 0 ? getTopChainIndex() : chainIndex;
  const std::vector<uint64_t> chain = moduliOf(fields->cryptoContext->GetElementParams());
  long double modulusBits = 0;
  for (int i = 0; i <= c && i < static_cast<int>(chain.size()); ++i)
    modulusBits += std::log2(static_cast<long double>(chain[i]));
  // The residues stand for values in (-Q/2, Q/2): in slot units, half the modulus over
  // the scale.
  const long double held = std::exp2l(modulusBits - 1) / scale;
  HeUtils::validateEncodable(getHeConfigRequirement(), maxAbs, c, held);
}

double OpenFheContext::getEncodingScale(int chainIndex) const
{
  auto p = std::dynamic_pointer_cast<lbcrypto::CryptoParametersCKKSRNS>(
      fields->cryptoContext->GetCryptoParameters());
  if (!p)
    throw std::runtime_error("getEncodingScale: not a CKKS context");
  return p->GetScalingFactorReal(chainIndexToOpenFheLevel(chainIndex < 0 ? getTopChainIndex()
                                                                          : chainIndex));
}

bool OpenFheContext::hasRotationKeys() const { return hasRotationKeysIn(getPublicFunctions()); }

bool OpenFheContext::savesAutomorphismKeys(const PublicFunctions& pf) const
{
  // The bootstrapping keys live among the automorphism keys: a bootstrappable
  // context saved without them would load into a copy that cannot bootstrap.
  return hasRotationKeysIn(pf) || getBootstrappable();
}

std::string OpenFheContext::getPublicKeyTag() const
{
  if (!fields->keys.publicKey)
    throw std::runtime_error(HE_CONTEXT_NOT_INITIALIZED);
  return fields->keys.publicKey->GetKeyTag();
}

void OpenFheContext::clearKeys() const
{
  CcImpl::ClearEvalMultKeys();
  CcImpl::ClearEvalAutomorphismKeys();
}

void OpenFheContext::clearAllContexts() { lbcrypto::CryptoContextFactory<lbcrypto::DCRTPoly>::ReleaseAllContexts(); }

void OpenFheContext::resetFields()
{
  fields->cryptoContext = nullptr;
  fields->keys = lbcrypto::KeyPair<lbcrypto::DCRTPoly>();
  chainIndexAfterBootstrapping = -1;
}

// ------------------------------------------------------------------ saving

void OpenFheContext::assertSavePublicFunctionsSupported(const PublicFunctions& saved) const
{
  HeContext::assertSavePublicFunctionsSupported(saved);
  const PublicFunctions& own = getPublicFunctions();
  if (own.relinearize() && !saved.relinearize())
    throw std::invalid_argument("OpenFheContext requires saving the relinearization key if it exists");
  if (own.rotate() != NO_ROTATIONS &&
      (saved.rotate() != own.rotate() || !saved.sameRotationSteps(own)))
    throw std::invalid_argument("OpenFheContext requires saving all existing rotation keys");
  if (saved.encrypt() && !fields->keys.publicKey)
    throw std::runtime_error("This OpenFheContext has no public key to save: a multi-party key generation that "
                             "failed its key check dropped the keys of its run. Run key generation again.");
}

void OpenFheContext::saveImpl(std::ostream& out, const PublicFunctions& saved) const
{
  HeContext::saveImpl(out, saved);
  OpenFheIo::save(out, fields->cryptoContext);
  if (saved.encrypt()) {
    always_assert(fields->keys.publicKey != nullptr);
    OpenFheIo::save(out, fields->keys.publicKey);
  }
  if (saved.relinearize())
    OpenFheIo::saveEvalMultKeys(out, getPublicKeyTag());
  if (savesAutomorphismKeys(saved))
    OpenFheIo::saveAutomorphismKeys(out, getPublicKeyTag());
  BinIoUtils::writeUint32(out, static_cast<uint32_t>(chainIndexAfterBootstrapping));
}

void OpenFheContext::loadCryptoContext(std::istream& in, const HeConfigRequirement& req, OpenFheFields& reference,
                                       OpenFheFields& loaded) const
{
  generateCryptoContext(req, reference);
  loaded.cryptoContext = OpenFheIo::loadCryptoContext(in, reference.cryptoContext);
}

void OpenFheContext::prepareLoaded(OpenFheFields&, int32_t loadedChainIndex) const
{
  if (loadedChainIndex != -1)
    throw std::runtime_error("Invalid chain index after bootstrapping " +
                             std::to_string(loadedChainIndex) +
                             " in a saved OpenFHE context: expected -1");
}

void OpenFheContext::validateSavedNumSlots(int numSlots) const
{
  validateSavedPowerOfTwoSlots(numSlots, getMaxSupportedNumSlots(), "OpenFHE");
}

void OpenFheContext::loadImpl(std::istream& in)
{
  if (fields->cryptoContext)
    throw std::runtime_error("HE context has already been initialized");
  HeContext::loadImpl(in);
  const HeConfigRequirement& req = getHeConfigRequirement();
  const PublicFunctions& pf = getPublicFunctions();
  if (req.multiplicationDepth < 0)
    throw std::runtime_error("Invalid multiplication depth " +
                             std::to_string(req.multiplicationDepth) + " in a saved OpenFHE context");

  // Everything is read and checked into locals; OpenFHE's key maps and this
  // context change only afterwards.
  // The saved requirement bounds what the parameters may be: they must be those
  // that it yields, and nothing else reaches OpenFHE's precomputation.
  OpenFheFields reference;
  OpenFheFields loaded;
  loadCryptoContext(in, req, reference, loaded);
  // Read back, the keys take what they took when made: OpenFHE reads them in
  // OpenMP regions too, which a failed allocation cannot leave.
  requireMemoryForKeys(reference.cryptoContext, pf.relinearize(),
                       savesAutomorphismKeys(pf) ? rotationKeyCount(reference.cryptoContext, pf) : 0);
  const auto& cc = loaded.cryptoContext;
  if (cc->getSchemeId() != (getSchemeName() == CKKS_SCHEME_NAME ? lbcrypto::SCHEME::CKKSRNS_SCHEME
                                                                  : lbcrypto::SCHEME::BGVRNS_SCHEME))
    throw std::runtime_error("The saved OpenFHE crypto context is not of the " + getSchemeName() +
                             " scheme");
  if (cc->GetRingDimension() != 2 * static_cast<uint64_t>(req.numSlots))
    throw std::runtime_error("The saved OpenFHE crypto context has ring dimension " +
                             std::to_string(cc->GetRingDimension()) + ", while the saved requirement has " +
                             std::to_string(req.numSlots) + " slots");
  // CKKS has one tower per level; BGV's default scaling adds one more.
  size_t towers = cc->GetElementParams()->GetParams().size();
  size_t expectedTowers = reference.cryptoContext->GetElementParams()->GetParams().size();
  if (towers != expectedTowers)
    throw std::runtime_error("The saved OpenFHE crypto context has " + std::to_string(towers) +
                             " towers, while the saved requirement (depth " +
                             std::to_string(req.multiplicationDepth) + ") needs " +
                             std::to_string(expectedTowers));

  if (pf.encrypt()) {
    loaded.keys.publicKey = OpenFheIo::loadPublicKey(in, cc);
    if (!sameCryptoContext(loaded.keys.publicKey->GetCryptoContext(), cc))
      throw std::runtime_error("The saved public key does not belong to the saved crypto context");
  }
  if ((pf.relinearize() || savesAutomorphismKeys(pf)) && !loaded.keys.publicKey)
    throw std::runtime_error("A saved OpenFHE context with evaluation keys must hold its public key");
  const std::string tag = loaded.keys.publicKey ? loaded.keys.publicKey->GetKeyTag() : "";

  OpenFheIo::EvalKeyVector multKeys;
  if (pf.relinearize()) {
    auto all = OpenFheIo::loadEvalMultKeys(in, cc);
    auto it = all.find(tag);
    if (it == all.end() || it->second.empty())
      throw std::runtime_error("The saved relinearization keys hold none under the saved public key's tag");
    for (const auto& k : it->second)
      if (!k || !sameCryptoContext(k->GetCryptoContext(), cc))
        throw std::runtime_error("A saved relinearization key does not belong to the saved crypto context");
    multKeys = std::move(it->second);
  }
  OpenFheIo::AutomorphismKeyMap autoKeys;
  if (savesAutomorphismKeys(pf)) {
    auto all = OpenFheIo::loadAutomorphismKeys(in, cc);
    auto it = all.find(tag);
    if (it == all.end() || !it->second)
      throw std::runtime_error("The saved rotation keys hold none under the saved public key's tag");
    for (const auto& [index, k] : *it->second)
      if (!k || !sameCryptoContext(k->GetCryptoContext(), cc))
        throw std::runtime_error("A saved rotation key does not belong to the saved crypto context");
    autoKeys = it->second;
  }
  int32_t ciab = static_cast<int32_t>(BinIoUtils::readUint32(in));
  BinIoUtils::checkStream(in, "Reading the chain index after bootstrapping of a saved OpenFHE context");
  prepareLoaded(loaded, ciab);

  // OpenFHE refuses to replace relinearisation keys under a tag that has some
  // (the saver may live in this process and hold the very same keys).
  bool insertedMult = false;
  bool insertedAuto = false;
  try {
    if (!multKeys.empty() && CcImpl::GetAllEvalMultKeys().count(tag) == 0) {
      CcImpl::InsertEvalMultKey(multKeys, tag);
      insertedMult = true;
    }
    if (autoKeys && !autoKeys->empty()) {
      insertedAuto = CcImpl::GetAllEvalAutomorphismKeys().count(tag) == 0;
      CcImpl::InsertEvalAutomorphismKey(autoKeys, tag);
    }
    *fields = std::move(loaded);
    chainIndexAfterBootstrapping = ciab;
    initBootstrapEvaluator();
  } catch (...) {
    if (insertedMult)
      CcImpl::ClearEvalMultKeys(tag);
    if (insertedAuto)
      CcImpl::ClearEvalAutomorphismKeys(tag);
    resetFields();
    rethrowFromOpenFhe();
  }
}

// -------------------------------------------------------------- secret key

void OpenFheContext::saveSecretKey(std::ostream& out, bool seedOnly)
{
  if (!hasSecretKey())
    throw std::runtime_error("this OpenFheContext does not have a secret key");
  HeContext::saveSecretKey(out, seedOnly);
  OpenFheIo::save(out, fields->keys.secretKey);
}

void OpenFheContext::loadSecretKey(std::istream& in, bool seedOnly)
{
  if (hasSecretKey())
    throw std::runtime_error("this OpenFheContext already has a secret key");
  if (seedOnly)
    throw std::runtime_error("OpenFheContext does not support secret key I/O using seeds");
  validateInit();
  HeContext::loadSecretKey(in, false);
  auto key = OpenFheIo::loadSecretKey(in, fields->cryptoContext);
  // A key of another context would decrypt garbage without complaint.
  if (!sameCryptoContext(key->GetCryptoContext(), fields->cryptoContext) || key->GetKeyTag() != getPublicKeyTag())
    throw std::runtime_error("The saved secret key does not belong to this OpenFheContext");
  fields->keys.secretKey = std::move(key);
}

} // namespace norvanta
