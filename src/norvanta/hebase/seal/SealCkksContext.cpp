/*
 * Builds one CKKS parameter and key set over SEAL and hands its parts to the ciphertexts,
 * plaintexts, encoder and bootstrap evaluator made from it. Initialisation checks the requirement,
 * assembles SEAL's objects in a local state and swaps that state in as a whole, so the accessors
 * see either an empty state or a committed one. The swap also lists the parms ids by chain index,
 * and the translations between chain indices and SEAL levels rest on that list. Accurate scaling
 * has to be chosen before initialisation, because the table of scales is computed there.
 */
#include "norvanta/hebase/seal/SealCkksContext.h"
#include "norvanta/hebase/HeContextNotInitialized.h"
#include "norvanta/hebase/seal/SealCkksCiphertext.h"
#include "norvanta/hebase/seal/SealCkksEncoder.h"
#include "norvanta/hebase/seal/SealCkksPlaintext.h"
#include "norvanta/hebase/seal/impl/SealCheckedPool.h"
#include "norvanta/hebase/seal/impl/SealCkksState.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/Directories.h"
#include "norvanta/base/FileUtils.h"
#include "norvanta/base/JsonWrapper.h"
#include "norvanta/base/PrintUtils.h"
#include "norvanta/hebase/seal/SealBootstrapEvaluator.h"

#include <seal/seal.h>
#include <seal/util/galois.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <sstream>

namespace norvanta {

namespace {

// The prototype that HeContext::create and the context loaders clone; SEAL's
// objects take their memory from a pool that refuses what it cannot allocate.
const bool registeredSealCkksContext =
    (SealCheckedPool::install(), HeContext::internalRegisterContext(new SealCkksContext()));

// The security level in force for a requested one.
int normaliseSecurityLevel(int v)
{
  // Only an exact 0 turns the security bound off. Any other value is rounded up to the next
  // supported level, so 1 and 100 give 128, and 129 gives 192; a negative value also ends at 128.
  if (v == 0)
    return 0;
  if (v <= 128)
    return 128;
  if (v <= 192)
    return 192;
  if (v <= 256)
    return 256;
  throw std::runtime_error("Security level above 256 not supported");
}

std::string parmsIdToString(const SealParmsId& id)
{
  // The words are written in hexadecimal without padding, so {1, 255, 0, 0} gives "[1,ff,0,0]".
  std::ostringstream s;
  s << "[" << std::hex;
  for (size_t i = 0; i < id.size(); ++i)
    s << (i ? "," : "") << id[i];
  s << "]";
  return s.str();
}

} // namespace

// ------------------------------------------------------------ construction

SealCkksContext::SealCkksContext() : state(std::make_unique<SealState>())
{
  traits.setSupportsExplicitRescale(true);
  traits.setArithmeticRequiresDefaultScale(true);
  traits.setSupportsSetScale(true);
  traits.setSupportsExplicitChainIndices(true);
  traits.setSupportsComplexNumbers(true);
  traits.setSupportsScaledEncoding(true);
  traits.setSupportsValuesLimitation(true);
  traits.setSupportsSecKeySeed(true);
  traits.setSupportsHandleTransparentCiphertexts(true);
  traits.setSupportsModulusChainReporting(true);
  traits.setSupportsScaleReporting(true);
  traits.setSupportsGetSize(true);
  // Decryptions are returned without added noise; the encoder refuses to add it.
  traits.setSupportsDecryptAddedNoise(false);
  traits.setSupportsCKKSBootstrapping(true);
}

// Defined here and not in the header because the unique_ptr needs the complete SealState to delete
// it, and the header only declares that type.
SealCkksContext::~SealCkksContext() = default;

std::string SealCkksContext::getLibraryName() const { return SEAL_LIBRARY_NAME; }

std::string SealCkksContext::getSchemeName() const { return CKKS_SCHEME_NAME; }

std::shared_ptr<HeContext> SealCkksContext::clone() const
{
  // Settings are not carried over either: the clone starts with accurate scaling on, even if it
  // was turned off in this context.
  return std::make_shared<SealCkksContext>();
}

std::shared_ptr<AbstractEncoder> SealCkksContext::getEncoder() const
{
  return std::make_shared<SealCkksEncoder>(*this);
}

std::shared_ptr<AbstractCiphertext> SealCkksContext::createAbstractCipher() const
{
  return std::make_shared<SealCkksCiphertext>(*this);
}

std::shared_ptr<AbstractPlaintext> SealCkksContext::createAbstractPlain() const
{
  return std::make_shared<SealCkksPlaintext>(*this);
}

std::shared_ptr<AbstractBootstrapEvaluator>
SealCkksContext::createAbstractBootstrapEvaluator(const BootstrapConfig& config) const
{
  return std::make_shared<SealBootstrapEvaluator>(*this, config);
}

std::shared_ptr<const seal::SEALContext> SealCkksContext::getSealContextPtr() const
{
  return state->sealContext;
}

void SealCkksContext::commit(SealState&& s)
{
  // Chain index c is SEAL's level c; the key level comes last.
  s.parmsIds.clear();
  // The walk starts at SEAL's lowest data level and climbs, so the position in the list is the
  // chain index. With five primes, entries 0 to 3 are the data levels and entry 4 is the key
  // level. An empty state skips the walk and leaves the list empty.
  if (s.sealContext)
    for (auto cd = s.sealContext->last_context_data(); cd; cd = cd->prev_context_data())
      s.parmsIds.push_back(cd->parms_id());
  // The whole state is swapped in at once; the old one wipes its seed as it goes.
  state = std::make_unique<SealState>(std::move(s));
}

void SealCkksContext::resetSealState()
{
  // An empty SealState is committed, not a null pointer, because the accessors dereference state
  // before they test what it holds. The signature and security level are left to the caller.
  commit(SealState());
  accurateScalesTable.clear();
}

void SealCkksContext::initImpl(const HeConfigRequirement& given)
{
  // This check and the feasibility checks stay outside the try block: its handler empties the SEAL
  // state, so a second init that failed in there would destroy the keys of a working context.
  validateNotInit();
  // The context keeps the fractional bits it can find primes for (getActualConfigRequirement).
  HeConfigRequirement req = given;
  // When no precision has enough primes, the bits asked for are kept, so that infeasibilityReason
  // judges the requirement as it was given.
  req.fractionalPartPrecision = fractionalWithPrimes(given).value_or(given.fractionalPartPrecision);
  std::string reason = infeasibilityReason(req);
  if (!reason.empty())
    throw std::runtime_error("Given configuration requirement is not feasible: " + reason);
  int newLevel = normaliseSecurityLevel(req.securityLevel);

  // A failed init leaves the context as it was: init keeps the base's state aside,
  // and the SEAL state is built in a local object, committed only when all succeeded.
  int32_t oldLevel = securityLevel;
  // May hold the name preset by initAndSaveOrLoad, which the new parameters are compared with
  // below.
  std::string oldSignature = signature;
  try {
    // Runs before buildState, which takes the public functions from the member heConfigRequirement
    // and not from the local req.
    HeContext::initImpl(req);
    const int bootstrapFrom = getBootstrapPrimesFrom(req);
    const int bootstrapScale = getBootstrapScaleBits(req);
    // A CKKS ring of degree N has N/2 slots, hence the doubling: 8192 slots need degree 16384.
    seal::EncryptionParameters p =
        genParams(2 * req.numSlots, req.fractionalPartPrecision, req.multiplicationDepth,
                  req.integerPartPrecision, bootstrapFrom, bootstrapScale);
    // The rotation keys and the bootstrapping transforms each take seconds and
    // neither needs the other: a bootstrappable context makes them side by side.
    // Nothing reads the keys before they are joined below, and an exception
    // waits for them as it leaves this block.
    std::function<void()> keyJob;
    SealState s = buildState(p, heConfigRequirement.publicFunctions, newLevel,
                             req.bootstrappable ? bootstrapKeyWeight : 0,
                             req.bootstrappable ? &keyJob : nullptr);
    // Declared after s and keyJob, so it is destroyed before them when an exception leaves the
    // block. The destructor of a future from std::async waits for its task, so the job has
    // finished before the key objects it fills can be freed, here or by resetSealState in the
    // handler.
    std::future<void> keys;
    if (keyJob)
      keys = std::async(std::launch::async, keyJob);

    double scale = std::ldexp(1.0, req.fractionalPartPrecision);
    std::vector<double> table;
    const auto& mods = p.coeff_modulus();
    // The last prime only serves key switching and carries no chain index. At depth 3 there are
    // five primes, so top is 3.
    int top = static_cast<int>(mods.size()) - 2;
    if (useAccurateScaling) {
      std::vector<uint64_t> chain;
      for (int i = 0; i <= top; ++i)
        chain.push_back(mods[i].value());
      // The last argument marks where the ordinary scales end. If the bootstrap indexes are
      // lifted, say to 55 bits over 40 from index 5 up, it is 4; without a lift it is the top
      // index.
      table = computeAccurateScales(
          chain, top, bootstrapScale > req.fractionalPartPrecision ? bootstrapFrom - 1 : top);
      // At depth 0 the table's single scale of 1.0 would round every value to an
      // integer; the nominal scale stays the scale of that one chain index.
      if (top == 0)
        table[0] = scale;
      // New values are encoded at the top of the chain, so the default scale becomes the exact
      // scale of that index, which need not be a power of two.
      scale = table[top];
    }

    std::string newSignature = computeSignature(p, newLevel);
    // An empty signature means that nothing was preset and any parameters are accepted. The
    // comparison comes before the commit, so a mismatch never reaches the members.
    if (!signature.empty() && signature != newSignature)
      throw std::runtime_error("inconsistent signatures: old signature = " + signature +
                               ", new signature = " + newSignature);

    securityLevel = newLevel;
    commit(std::move(s));
    accurateScalesTable = std::move(table);
    defaultScale = scale;
    signature = newSignature;
    initBootstrap();
    // get() rethrows an exception from the key job, and doing so inside the try block makes a
    // failed key generation roll back like any other failure. Without a deferred job the future is
    // not valid and must not be asked.
    if (keys.valid())
      keys.get();
  } catch (...) {
    // Correct whether the failure came before or after the commit, since the context was
    // uninitialised on entry and an empty state is what it had.
    resetSealState();
    securityLevel = oldLevel;
    signature = oldSignature;
    throw;
  }
}

void SealCkksContext::initAndSaveOrLoad(const HeConfigRequirement& req)
{
  // Checked before the signature is touched; otherwise a call on an initialised context would
  // overwrite its signature and then clear it.
  validateNotInit();
  std::ostringstream s;
  // The name is built from the fractional bits init will really use, not those asked for, or the
  // comparison in initImpl would fail whenever the primes force more bits. For 8192 slots, 40
  // fractional and 20 integer bits, depth 3 and level 128 it reads
  // "context_SEAL_KEY_DEG16384_MID40_EXT20_D3_SEC". No file is read or written here.
  s << "context_SEAL_KEY_DEG" << 2 * req.numSlots << "_MID"
    << fractionalWithPrimes(req).value_or(req.fractionalPartPrecision)
    << "_EXT" << req.integerPartPrecision << "_D" << req.multiplicationDepth
    << (req.securityLevel >= 1 ? "_SEC" : "_INSEC");
  signature = s.str();
  try {
    init(req);
  } catch (...) {
    // initImpl puts back the signature it found, which is the preset, so it has to be removed
    // here; left in place, it would be held against the parameters of a later init.
    signature.clear();
    throw;
  }
}

// --------------------------------------------------------------- queries

int SealCkksContext::getSecurityLevel() const { return securityLevel; }

bool SealCkksContext::hasSecretKey() const { return state->secretKey != nullptr; }

// Half of ring degree 1024.
int SealCkksContext::getMinSupportedNumSlots() const { return 512; }

// Half of ring degree 32768.
int SealCkksContext::getMaxSupportedNumSlots() const { return 16384; }

bool SealCkksContext::publicFunctionsSupported(const PublicFunctions&) const { return true; }

void SealCkksContext::validateSealContext() const
{
  // Tests the SEAL context inside the state, since the state pointer itself is set even before
  // init.
  if (!state->sealContext)
    throw std::runtime_error(HE_CONTEXT_NOT_INITIALIZED);
}

int SealCkksContext::slotCount() const
{
  validateSealContext();
  return static_cast<int>(state->ckksEncoder->slot_count());
}

int SealCkksContext::getTopChainIndex() const
{
  validateSealContext();
  // The list holds the data levels and then the key level, so the last data level is two below its
  // size: five entries give top chain index 3.
  return static_cast<int>(state->parmsIds.size()) - 2;
}

const SealParmsId& SealCkksContext::getParmsId(int chainIndex) const
{
  validateSealContext();
  // The check above guarantees a filled list, so entry 0 exists. The returned reference points
  // into the state and ends with the next commit.
  if (chainIndex <= 0)
    return state->parmsIds[0];
  if (chainIndex >= static_cast<int>(state->parmsIds.size()))
    throw std::invalid_argument("illegal chain index count");
  return state->parmsIds[chainIndex];
}

int SealCkksContext::getChainIndexOfParmsId(const SealParmsId& id) const
{
  validateSealContext();
  // Data levels only; checked from the top, where fresh ciphertexts live.
  for (int c = static_cast<int>(state->parmsIds.size()) - 2; c >= 0; --c)
    if (state->parmsIds[c] == id)
      return c;
  // The parms id of the key level ends here too, because the search starts one entry below it.
  throw std::invalid_argument("Unknown parms id " + parmsIdToString(id) +
                              ": the object is empty or belongs to another parameter set");
}

int SealCkksContext::getBitCountAtChainIndex(int i) const
{
  validateSealContext();
  const auto& mods = state->parms->coeff_modulus();
  // The special prime counts as index top + 1, so with five primes the valid indices are 0 to 4.
  if (i < 0 || i >= static_cast<int>(mods.size()))
    throw std::invalid_argument("Prime index " + std::to_string(i) + " out of range [0, " +
                                std::to_string(mods.size() - 1) + "]");
  return mods[i].bit_count();
}

int SealCkksContext::getTotalBitCountAtChainIndex(int c) const
{
  // For primes of 60, 40 and 40 bits, c = 1 gives 100. A negative c never enters the loop and
  // gives 0 even before init; a c above the key level throws once the loop passes the last prime.
  int total = 0;
  for (int i = 0; i <= c; ++i)
    total += getBitCountAtChainIndex(i);
  return total;
}

std::shared_ptr<std::vector<uint64_t>> SealCkksContext::getModulusChain() const
{
  if (!state->sealContext)
    throw std::runtime_error("Context not set");
  auto res = std::make_shared<std::vector<uint64_t>>();
  const auto& mods = state->parms->coeff_modulus();
  // Written as i + 1 < size to leave out the special prime without subtracting from an unsigned
  // size.
  for (size_t i = 0; i + 1 < mods.size(); ++i)
    res->push_back(mods[i].value());
  return res;
}

std::vector<double> SealCkksContext::getMaxAllowedValues() const
{
  validateInit();
  // Rounding absorbs the small distance of an accurate scale or a prime from its power of two.
  int s = static_cast<int>(std::round(std::log2(getDefaultScale())));
  int b = static_cast<int>(std::round(std::log2(static_cast<double>(getModulusChain()->at(0)))));
  int top = getTopChainIndex();
  std::vector<double> res(top + 1);
  // The bound is the room the modulus leaves above the scale, less two bits, taking s bits for
  // each further prime. With b = 60 and s = 40, index 0 allows 2^18 - 1 = 262143 and index 1 about
  // 2^58.
  for (int i = 0; i <= top; ++i)
    res[i] = std::ldexp(1.0, b - s - 2 + i * s) - 1;
  return res;
}

std::string SealCkksContext::getSignature() const { return signature; }

// -------------------------------------------------------- accurate scaling

void SealCkksContext::setUseAccurateScaling(bool on)
{
  // The flag is fixed from here on because initImpl fills the table of scales only when it is on;
  // turned on later, getAccurateScale would find no table.
  if (state->sealContext)
    throw std::runtime_error("This context is already initialized");
  useAccurateScaling = on;
}

double SealCkksContext::getAccurateScale(int chainIndex) const
{
  if (!state->sealContext)
    throw std::runtime_error(HE_CONTEXT_NOT_INITIALIZED);
  if (!useAccurateScaling)
    throw std::runtime_error("Accurate scaling is not enabled");
  always_assert((chainIndex >= 0) && (chainIndex <= getTopChainIndex()));
  // The table must have one entry per data level, or the index checked above could still lie
  // outside it.
  always_assert(accurateScalesTable.size() == size_t(getTopChainIndex() + 1));
  return accurateScalesTable[chainIndex];
}

// ------------------------------------------------------------ accessors

const seal::SEALContext& SealCkksContext::getSealContext() const
{
  validateSealContext();
  return *state->sealContext;
}

const seal::Evaluator& SealCkksContext::getEvaluator() const
{
  validateSealContext();
  return *state->evaluator;
}

seal::Decryptor& SealCkksContext::getDecryptor() const
{
  // The decryptor itself is tested, so an uninitialised context reports a missing secret key and
  // not a missing initialisation. The encryptor and key accessors below work the same way.
  if (!state->decryptor)
    throw std::runtime_error("This context has no secret key");
  return *state->decryptor;
}

seal::CKKSEncoder& SealCkksContext::getCkksEncoder() const
{
  validateSealContext();
  return *state->ckksEncoder;
}

const seal::Encryptor& SealCkksContext::getEncryptor() const
{
  if (!state->encryptor)
    throw std::runtime_error("This SealCkksContext doesn't have an encryptor");
  return *state->encryptor;
}

const seal::RelinKeys& SealCkksContext::getRelinKeys() const
{
  if (!state->relinKeys)
    throw std::runtime_error("This SealCkksContext doesn't have reliniarization keys");
  return *state->relinKeys;
}

const seal::GaloisKeys& SealCkksContext::getGalKeys() const
{
  if (!state->galKeys)
    throw std::runtime_error("This SealCkksContext doesn't have galois keys");
  return *state->galKeys;
}

const seal::EncryptionParameters& SealCkksContext::getEncryptionParameters() const
{
  validateSealContext();
  // Returned by reference into the state, so a caller that outlives the context or a new commit
  // needs its own copy.
  return *state->parms;
}

// -------------------------------------------------------------- printing

void SealCkksContext::printSignature(std::ostream& out) const
{
  HeContext::printSignature(out);
  // Without SEAL parameters only the base's lines are printed, as the lines below read the degree
  // from them.
  if (!isInitialized() || !state->parms)
    return;
  out << "PolyDegree=" << state->parms->poly_modulus_degree() << std::endl;
  out << "SecurityLevel=" << securityLevel << std::endl;
  // The exponent is rounded, so an accurate scale slightly off 2^40 still prints as 2^40.
  out << "Default scale=2^" << std::round(std::log(getDefaultScale()) / std::log(2.0))
      << std::endl;
}

void SealCkksContext::debugPrint(const std::string& title, Verbosity verbosity,
                                 std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  // Must precede the block below, which dereferences the parameters.
  if (!state->sealContext) {
    out << "uninitialized SEAL CKKS context" << std::endl;
    return;
  }
  size_t degree = state->parms->poly_modulus_degree();
  if (verbosity < VERBOSITY_DETAILED) {
    out << "context SealCkksContext";
    if (!title.empty())
      out << " " << title;
    out << ": slots=" << degree / 2 << ", security=" << securityLevel << std::endl;
    return;
  }
  const auto& mods = state->parms->coeff_modulus();
  PrintUtils::printSeparator(out);
  out << (title.empty() ? "SEAL-CKKS-SDK Context" : "SEAL-CKKS-SDK Context: " + title)
      << std::endl;
  PrintUtils::printSeparator(out);
  out << "polyDegree                   : " << degree << std::endl;
  out << "Default scale                : 2^"
      << std::round(std::log(getDefaultScale()) / std::log(2.0)) << std::endl;
  out << "slots                        : " << degree / 2 << std::endl;
  out << "SecurityLevel                : " << securityLevel << std::endl;
  // This is the index of the key level, one above getTopChainIndex(): 4 for five primes.
  out << "chain index                  : " << mods.size() - 1 << std::endl;
  out << "coeff_modulus_size           : " << mods.size() << std::endl;
  out << "total_coeff_modulus_bit_count: "
      << state->sealContext->key_context_data()->total_coeff_modulus_bit_count() << std::endl;
  out << "modulusChainBits={";
  for (const auto& m : mods)
    out << " " << m.bit_count();
  out << " }" << std::endl;
  out << "coeff_modulus={";
  for (size_t i = 0; i < mods.size(); ++i)
    out << (i ? "," : "") << " " << mods[i].value();
  out << " }" << std::endl;
  if (verbosity >= VERBOSITY_EXTRA_DETAILED) {
    // SEAL stores the product of all primes as one long integer with a 64-bit word per prime,
    // least significant word first, so the words printed here are not the primes themselves.
    const uint64_t* total = state->sealContext->key_context_data()->total_coeff_modulus();
    out << "total_coeff_modulus={";
    for (size_t i = 0; i < mods.size(); ++i)
      out << (i ? "," : "") << " " << total[i];
    out << " }" << std::endl;
  }
  PrintUtils::printSeparator(out);
}

void SealCkksContext::print(std::ostream& out) const
{
  validateSealContext();
  // The key level is used because its parameters contain every prime, the special one included.
  const seal::EncryptionParameters& p = state->sealContext->key_context_data()->parms();
  if (p.scheme() != seal::scheme_type::ckks)
    throw std::runtime_error("expecting CKKS");
  const auto& mods = p.coeff_modulus();
  out << "CKKS" << std::endl;
  out << "\tpoly_modulus_degree: " << p.poly_modulus_degree() << std::endl;
  // This is the bit length of the product, which can be smaller than the sum printed in the
  // brackets: 5 and 5 have 3 bits each, but 25 has 5.
  out << "\tcoeff_modulus size: "
      << state->sealContext->key_context_data()->total_coeff_modulus_bit_count() << " (";
  for (size_t i = 0; i < mods.size(); ++i)
    out << (i ? " + " : "") << mods[i].bit_count();
  out << ") bits" << std::endl;
  out << "\tslot count: " << slotCount() << std::endl;
}

std::map<std::string, int64_t> SealCkksContext::getEstimatedMeasures() const
{
  std::string path = getResourcesDir() + "/optimizer/seal.json";
  // Tested before opening so that the error names the path. The file is read again on each call;
  // nothing is cached.
  if (!FileUtils::fileExists(path))
    throw std::runtime_error("SEAL measures file not found at: " + path);
  std::ifstream in = FileUtils::openIfstream(path);
  JsonWrapper jw;
  jw.load(in);
  return jw.getAsIntMap();
}

} // namespace norvanta
