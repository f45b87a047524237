/*
 * Writes a SEAL-backed CKKS context to a stream and rebuilds it, with the secret key kept out of
 * the context's bytes and handled by its own pair of methods. The stream carries no tags for the
 * SEAL keys, so saving and loading must walk the same sequence, steered by the public functions. A
 * context is loaded first, without a secret key or decryptor; loading the secret key then needs
 * that context and adds both. The secret key travels either in full or as the seed that
 * regenerates it.
 */
#include "norvanta/hebase/seal/SealCkksContext.h"
#include "norvanta/hebase/seal/impl/SealCkksState.h"
#include "norvanta/hebase/seal/impl/SealIo.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/MemoryBudget.h"
#include "norvanta/base/Progress.h"

#include <seal/seal.h>

namespace norvanta {

namespace {

// Reads one key of a saved context. It is read whole into a buffer of its size and
// then into SEAL's objects, about twice its size at once: a key set of hundreds of
// megabytes that cannot fit is refused before the first copy (a MemoryError), and one
// that still runs out says so with its size. Between the keys a Ctrl-C stops the load,
// which reads them aside.
template <typename T>
void loadKey(T& key, const seal::SEALContext& context, std::istream& in, const char* row)
{
  checkInterrupt();
  SealIo::countedLoad(std::string("the ") + row + " of a saved SealCkksContext", in, 0,
                      [&] { return SealIo::load(key, context, in); });
}

} // namespace

// ---------------------------------------------------------------- saving

void SealCkksContext::assertSavePublicFunctionsSupported(const PublicFunctions& pf) const
{
  HeContext::assertSavePublicFunctionsSupported(pf);
  // With neither conjugation nor rotations requested, no Galois keys are written, so this request
  // fits whatever the context itself holds.
  if (pf.conjugate() == CONJUGATION_SUPPORT_FALSE && pf.rotate() == NO_ROTATIONS)
    return;
  const PublicFunctions& own = getPublicFunctions();
  // Conjugation and rotation keys sit in one GaloisKeys object that saveImpl writes whole, so the
  // request must match the context's own set exactly.
  if (pf.conjugate() == own.conjugate() && pf.sameRotationSteps(own))
    return;
  throw std::invalid_argument("SealCkksContext does not support saving a non-trivial subset of "
                              "the conjugation and rotation keys");
}

// The order is the format: base part, parameters, default scale, security level, the requested
// keys, accurate-scaling flag, then the scales. Changing it here means changing loadImpl in the
// same way.
void SealCkksContext::saveImpl(std::ostream& out, const PublicFunctions& pf) const
{
  HeContext::saveImpl(out, pf);
  SealIo::save(*state->parms, out, seal::compr_mode_type::none);
  BinIoUtils::writeDouble(out, getDefaultScale());
  BinIoUtils::writeInt32(out, securityLevel);
  if (pf.encrypt()) {
    always_assert(state->publicKey != nullptr);
    SealIo::save(*state->publicKey, out, seal::compr_mode_type::none);
  }
  if (pf.relinearize()) {
    always_assert(state->relinKeys != nullptr);
    SealIo::save(*state->relinKeys, out, seal::compr_mode_type::none);
  }
  if (pf.conjugate() != CONJUGATION_SUPPORT_FALSE || pf.rotate() != NO_ROTATIONS) {
    always_assert(state->galKeys != nullptr);
    SealIo::save(*state->galKeys, out, seal::compr_mode_type::none);
  }
  BinIoUtils::writeBool(out, useAccurateScaling);
  // The number of scales is not written; loadImpl derives it from the count of primes.
  if (useAccurateScaling)
    for (int c = 0; c <= getTopChainIndex(); ++c)
      BinIoUtils::writeDouble(out, getAccurateScale(c));
}

// CKKS packs half as many slots as the polynomial degree, hence the halved maximum.
void SealCkksContext::validateSavedNumSlots(int numSlots) const
{
  validateSavedPowerOfTwoSlots(numSlots, SEAL_POLY_MOD_DEGREE_MAX / 2, "SEAL");
}

void SealCkksContext::loadImpl(std::istream& in)
{
  if (state->sealContext)
    throw std::runtime_error("This context is already initialized");
  HeContext::loadImpl(in);
  // Kept for the catch block, because these members are overwritten before the last step that can
  // throw.
  int32_t oldLevel = securityLevel;
  bool oldAccurate = useAccurateScaling;
  // Everything is read into locals; the context changes only once all succeeded
  // (the base restores its own part when this throws).
  try {
    SealState s;
    seal::EncryptionParameters p;
    SealIo::loadParms(p, in);
    if (p.scheme() != seal::scheme_type::ckks)
      throw std::runtime_error("The saved SEAL parameters are not of the CKKS scheme");
    double scale = BinIoUtils::readDouble(in);
    int32_t level = BinIoUtils::readInt32(in);
    BinIoUtils::checkStream(in, "Reading the security level of a saved SEAL context");
    // These are the levels that makeSealContext can translate for SEAL.
    if (level != 0 && level != 128 && level != 192 && level != 256)
      throw std::runtime_error("Invalid security level " + std::to_string(level) +
                               " in a saved SEAL context");
    if (!std::isfinite(scale) || !(scale > 0))
      throw std::runtime_error("Invalid default scale " + std::to_string(scale) +
                               " in a saved SEAL context");
    // Must come before the keys, since each is loaded against this context.
    s.sealContext = makeSealContext(p, level);
    // Decides which keys are read next; a mismatch with what was saved would shift every later
    // read.
    const PublicFunctions& pf = getPublicFunctions();
    if (pf.encrypt()) {
      s.publicKey = std::make_shared<seal::PublicKey>();
      loadKey(*s.publicKey, *s.sealContext, in, "public key");
    }
    s.keyGenerator = std::make_shared<seal::KeyGenerator>(*s.sealContext);
    if (pf.relinearize()) {
      s.relinKeys = std::make_shared<seal::RelinKeys>();
      loadKey(*s.relinKeys, *s.sealContext, in, "relinearization key");
    }
    if (pf.rotate() != NO_ROTATIONS || pf.conjugate() != CONJUGATION_SUPPORT_FALSE) {
      s.galKeys = std::make_shared<seal::GaloisKeys>();
      loadKey(*s.galKeys, *s.sealContext, in, "rotation keys");
    }
    if (s.publicKey)
      s.encryptor = std::make_shared<seal::Encryptor>(*s.sealContext, *s.publicKey);
    s.evaluator = std::make_shared<seal::Evaluator>(*s.sealContext);
    s.ckksEncoder = std::make_shared<seal::CKKSEncoder>(*s.sealContext);
    s.parms = std::make_shared<seal::EncryptionParameters>(p);
    bool accurate = BinIoUtils::readBool(in);
    BinIoUtils::checkStream(in, "Reading the accurate-scaling flag of a saved SEAL context");
    std::vector<double> table;
    if (accurate) {
      // The last prime serves key switching only and chain indexes start at 0: five primes leave
      // four data primes, so top is 3 and four scales are read.
      int top = static_cast<int>(p.coeff_modulus().size()) - 2;
      for (int c = 0; c <= top; ++c) {
        double v = BinIoUtils::readDouble(in);
        BinIoUtils::checkStream(in, "Reading the accurate scales of a saved SEAL context");
        if (!std::isfinite(v) || !(v > 0))
          throw std::runtime_error("Invalid accurate scale " + std::to_string(v) +
                                   " in a saved SEAL context");
        table.push_back(v);
      }
    }

    securityLevel = level;
    useAccurateScaling = accurate;
    accurateScalesTable = std::move(table);
    commit(std::move(s));
    state->seedArray.reset();
    defaultScale = scale;
    signature.clear();
    // Runs last because it works on the committed context; if it throws, the catch block still
    // undoes the SEAL state.
    initBootstrapEvaluator();
  } catch (...) {
    resetSealState();
    securityLevel = oldLevel;
    useAccurateScaling = oldAccurate;
    throw;
  }
}

void SealCkksContext::saveSecretKey(std::ostream& out, bool seedOnly)
{
  if (!state->secretKey)
    throw std::runtime_error("this HeContext does not have a secret key");
  // A key that was loaded in full has no seed, so it can only be saved in full.
  if (seedOnly)
    always_assert(state->seedArray.has_value());
  HeContext::saveSecretKey(out, seedOnly);
  if (seedOnly) {
    for (uint64_t w : *state->seedArray)
      BinIoUtils::writeUint64(out, w);
  } else {
    SealIo::save(*state->secretKey, out, SealIo::compressedMode());
  }
}

void SealCkksContext::loadSecretKey(std::istream& in, bool seedOnly)
{
  if (state->secretKey)
    throw std::runtime_error("this HeContext already has a secret key");
  validateSealContext();
  HeContext::loadSecretKey(in, seedOnly);
  std::optional<std::array<uint64_t, 8>> seed;
  std::shared_ptr<seal::SecretKey> key;
  try {
    if (seedOnly) {
      seed.emplace();
      for (uint64_t& w : *seed)
        w = BinIoUtils::readUint64(in);
      BinIoUtils::checkStream(in, "Reading the seed of a secret key");
      // The key depends on the weight as well as the seed: zero takes the dense path, a positive
      // weight the sparse one, so both must equal those used when the key was first made.
      key = createSecretKey(*state->parms, securityLevel, *seed,
                            getBootstrappable() ? bootstrapKeyWeight : 0, state->sealContext.get());
    } else {
      key = std::make_shared<seal::SecretKey>();
      SealIo::load(*key, *state->sealContext, in);
    }
  } catch (...) {
    if (seed)
      seal::util::seal_memzero(seed->data(), sizeof(*seed));
    throw;
  }
  // Built before the state changes, so a throw here leaves it without a secret key.
  auto dec = std::make_shared<seal::Decryptor>(*state->sealContext, *key);
  // Overwriting or resetting the optional need not clear its bytes, so the old seed is wiped
  // first.
  if (state->seedArray)
    seal::util::seal_memzero(state->seedArray->data(), sizeof(*state->seedArray));
  // Empty after a full load, which makes a later seed-only save fail its assertion.
  state->seedArray = seed;
  if (seed)
    seal::util::seal_memzero(seed->data(), sizeof(*seed));
  state->secretKey = std::move(key);
  state->decryptor = std::move(dec);
}

} // namespace norvanta
