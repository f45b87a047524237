#include "norvanta/hebase/seal/SealCkksContext.h"
#include "norvanta/hebase/seal/impl/SealCheckedPool.h"
#include "norvanta/hebase/seal/impl/SealCkksState.h"
#include "norvanta/hebase/RunStats.h"
#include "norvanta/base/MemoryBudget.h"
#include "norvanta/base/OmpExceptionCatcher.h"
#include "norvanta/base/Progress.h"

#include <seal/seal.h>
#include <seal/util/galois.h>
#include <seal/util/ntt.h>

#include <algorithm>
#include <cstdlib>
#include <climits>

#include <omp.h>

namespace norvanta {

namespace {

seal::sec_level_type toSealSecLevel(int level)
{
  switch (level) {
  case 0:
    return seal::sec_level_type::none;
  case 128:
    return seal::sec_level_type::tc128;
  case 192:
    return seal::sec_level_type::tc192;
  case 256:
    return seal::sec_level_type::tc256;
  default:
    throw std::invalid_argument("Unsupported SEAL security level " + std::to_string(level));
  }
}

// Draws the secret key from a seed that it wipes when done. SEAL's own seeded
// factory keeps its seed in memory it never clears; this one clears its copy.
class WipingSeededPrngFactory : public seal::UniformRandomGeneratorFactory
{
public:
  explicit WipingSeededPrngFactory(const std::array<uint64_t, 8>& s) : seed(s) {}
  ~WipingSeededPrngFactory() override { seal::util::seal_memzero(seed.data(), sizeof(seed)); }

protected:
  auto create_impl(seal::prng_seed_type) -> std::shared_ptr<seal::UniformRandomGenerator> override
  {
    return std::make_shared<seal::Blake2xbPRNG>(seed);
  }

private:
  seal::prng_seed_type seed;
};

} // namespace

std::shared_ptr<seal::SEALContext> makeSealContext(const seal::EncryptionParameters& parms,
                                                   int secLevel)
{
  auto ctx = std::make_shared<seal::SEALContext>(parms, true, toSealSecLevel(secLevel));
  if (!ctx->parameters_set())
    throw std::invalid_argument(std::string("SEAL refused the encryption parameters: ") +
                                ctx->parameter_error_message());
  return ctx;
}

// ------------------------------------------------------------------ keys

std::array<uint64_t, 8> SealCkksContext::getRandomSeed()
{
  std::array<uint64_t, 8> seed;
  seal::random_bytes(reinterpret_cast<seal::seal_byte*>(seed.data()), sizeof(seed));
  return seed;
}

std::shared_ptr<seal::SecretKey>
SealCkksContext::createSecretKey(const seal::EncryptionParameters& parms, int secLevel,
                                 const std::array<uint64_t, 8>& seed, int hammingWeight,
                                 const seal::SEALContext* context)
{
  auto factory = std::make_shared<WipingSeededPrngFactory>(seed);
  if (hammingWeight <= 0) {
    // SEAL draws its dense key from the generator of the context's parameters.
    seal::EncryptionParameters copy = parms;
    copy.set_random_generator(factory);
    auto tmpContext = makeSealContext(copy, secLevel);
    seal::KeyGenerator keyGen(*tmpContext);
    return std::make_shared<seal::SecretKey>(keyGen.secret_key());
  }
  std::shared_ptr<seal::SEALContext> own;
  if (!context) {
    own = makeSealContext(parms, secLevel);
    context = own.get();
  }
  // A sparse ternary key: hammingWeight distinct positions (a partial Fisher-Yates
  // shuffle) with random signs, drawn from the same seeded stream, so the seed
  // alone regenerates it. SEAL keeps the key in NTT form at the key level.
  auto keyData = context->key_context_data();
  const auto& kp = keyData->parms();
  const size_t n = kp.poly_modulus_degree();
  const auto& mods = kp.coeff_modulus();
  if (static_cast<size_t>(hammingWeight) > n)
    throw std::invalid_argument("Secret key weight " + std::to_string(hammingWeight) +
                                " exceeds the degree " + std::to_string(n));
  auto prng = factory->create();
  std::vector<uint32_t> pos(n);
  for (size_t i = 0; i < n; ++i)
    pos[i] = static_cast<uint32_t>(i);
  std::vector<int8_t> coeff(n, 0);
  for (int i = 0; i < hammingWeight; ++i) {
    // Rejection sampling keeps the choice uniform among the n - i candidates.
    const uint64_t range = n - i;
    const uint64_t limit = UINT64_MAX - UINT64_MAX % range;
    uint64_t r;
    do {
      prng->generate(sizeof(r), reinterpret_cast<seal::seal_byte*>(&r));
    } while (r >= limit);
    std::swap(pos[i], pos[i + r % range]);
    uint8_t b;
    prng->generate(1, reinterpret_cast<seal::seal_byte*>(&b));
    coeff[pos[i]] = (b & 1) ? 1 : -1;
  }
  auto key = std::make_shared<seal::SecretKey>();
  key->data().resize(n * mods.size());
  for (size_t j = 0; j < mods.size(); ++j) {
    uint64_t* d = key->data().data() + j * n;
    const uint64_t q = mods[j].value();
    for (size_t i = 0; i < n; ++i)
      d[i] = coeff[i] == 0 ? 0 : (coeff[i] > 0 ? 1 : q - 1);
    seal::util::ntt_negacyclic_harvey(d, keyData->small_ntt_tables()[j]);
  }
  key->parms_id() = keyData->parms_id();
  seal::util::seal_memzero(coeff.data(), coeff.size());
  seal::util::seal_memzero(pos.data(), pos.size() * sizeof(uint32_t));
  return key;
}

namespace {

// Each key is made on its own, so the threads share them out (a bootstrappable ring
// of 2^15 took a minute making them in turn); every thread draws with a generator of
// its own. The relinearisation key, when wanted, is one more job.
void makeKeys(const seal::SEALContext& context, const seal::SecretKey& secretKey,
              seal::RelinKeys* relinKeys, const std::vector<uint32_t>& elts,
              seal::GaloisKeys* galoisKeys)
{
  const int count = static_cast<int>(elts.size());
  const int jobs = count + (relinKeys ? 1 : 0);
  std::vector<seal::GaloisKeys> parts(count);
  // A key generator draws the noise of each part of a key from a pool of SEAL's own,
  // which does not check its allocations: under an address-space limit, the first that
  // fails would write through a null item. The key's parts come from the checked pool
  // and fail as an exception. So before each key, what every thread may still take
  // (its key, and beside it the generator's copy of the secret key and the noise) must
  // fit, whichever thread allocates first.
  const seal::EncryptionParameters& parms = context.key_context_data()->parms();
  const size_t n = parms.poly_modulus_degree();
  const size_t primes = parms.coeff_modulus().size();
  const size_t dataPrimes = primes > 1 ? primes - 1 : 1;
  const size_t perThread = (dataPrimes * 2 * primes + primes) * n * sizeof(uint64_t) +
                           SealCheckedPool::encryptionWorkspace(n, primes);
  const size_t threads = static_cast<size_t>(
      std::clamp(jobs, 1, std::max(omp_get_max_threads(), 1)));
  OmpExceptionCatcher catcher;
#pragma omp parallel for schedule(dynamic)
  for (int i = 0; i < jobs; ++i)
    catcher.run([&] {
      // A key takes up to a second on a large ring: a Ctrl-C stops the rest.
      checkInterrupt();
      SealCheckedPool::requireWorkspace("The keys of this SEAL context", threads * perThread);
      seal::KeyGenerator keyGen(context, secretKey);
      if (i == count)
        keyGen.create_relin_keys(*relinKeys);
      else
        keyGen.create_galois_keys(std::vector<uint32_t>{elts[i]}, parts[i]);
    });
  catcher.rethrow();
  if (galoisKeys && count == 0)
    seal::KeyGenerator(context, secretKey).create_galois_keys(elts, *galoisKeys);
  for (int i = 0; i < count; ++i) {
    if (i == 0) {
      *galoisKeys = std::move(parts[0]);
      continue;
    }
    const size_t index = seal::GaloisKeys::get_index(elts[i]);
    galoisKeys->data()[index] = std::move(parts[i].data()[index]);
  }
}

// The keys' estimate as it was checked, for the refusal of a key that still runs out.
struct KeysBudget
{
  std::string what;
  uint64_t estimate = 0;
  AvailableMemory before;

  // Runs f, which makes keys; running out of memory there names the keys.
  template <typename F>
  void run(F&& f) const
  {
    try {
      f();
    } catch (const OutOfMemory&) {
      throw;
    } catch (const std::bad_alloc&) {
      throw OutOfMemory::of(what, estimate, before);
    }
  }
};

// The keys are counted before any is made, by what the context will hold once made:
// SEAL's own pools of single objects (a key generator's, an encryption's noise) do not
// check their allocations, so all of it must fit. Beside it, a fifth more: the
// estimate's own error (it came within 11% of the contexts it was fitted to) and what
// the allocator rounds up and keeps (measured under address-space limits, the keys of
// 8192 slots ran out with 3% to spare and never with 10%).
KeysBudget requireMemoryForKeys(const seal::EncryptionParameters& parms, bool relinearize,
                                size_t numGalois)
{
  const uint64_t made = SealCkksContext::estimateResidentBytes(
      parms.poly_modulus_degree(), parms.coeff_modulus().size(), (relinearize ? 1 : 0) + numGalois);
  KeysBudget budget;
  budget.what = "The keys of this SEAL context (" +
                std::string(relinearize ? "relinearization, " : "") +
                std::to_string(numGalois) + " rotations)";
  budget.estimate = made + made / 5;
  budget.before = MemoryBudget::available(SEAL_LIBRARY_NAME);
  MemoryBudget::require(budget.what, budget.estimate, budget.before);
  return budget;
}

// The Galois keys that buildState makes for pf, counted before the context is:
// one for each step, the conjugation's included.
size_t galoisKeyCount(const seal::EncryptionParameters& p, const PublicFunctions& pf)
{
  const bool conj = pf.conjugate() != CONJUGATION_SUPPORT_FALSE;
  if (pf.rotate() == NO_ROTATIONS && !conj)
    return 0;
  int logSlots = 0;
  while ((size_t(2) << logSlots) < p.poly_modulus_degree())
    ++logSlots;
  if (pf.rotate() == DEFAULT_ROTATIONS && conj)
    return static_cast<size_t>(2 * logSlots + 1);
  size_t count = pf.rotate() == CUSTOM_ROTATIONS ? pf.getRotationSteps().size() : 0;
  if (conj)
    ++count;
  if (pf.rotate() == DEFAULT_ROTATIONS)
    count += static_cast<size_t>(2 * logSlots);
  return count;
}

} // namespace

// A SEAL context keeps, for each level of its chain, the NTT tables of every prime of
// that level and those of the extended base of the level's RNS tool: the tables grow
// with the square of the primes, and were a third of a context of 16384 slots at depth
// 18 without rotations (1.2 GB), whose saved bytes are a tenth of that. Each
// key-switching key holds, for each data prime, a ciphertext of two polynomials over
// every prime of the key level; the keys take about 30% more in SEAL's pool, where the
// threads that made them left their noise and temporaries. The rest grows with the
// primes alone: the secret and public keys, the key generator, the encoder, the levels'
// own constants. Coefficients fitted to the resident growth of making contexts of 4096
// to 16384 slots at depths 1 to 18 with up to 14 keys, on 8 threads: every one within
// 11%.
uint64_t SealCkksContext::estimateResidentBytes(uint64_t n, uint64_t primes, size_t keySwitchKeys)
{
  primes = std::max<uint64_t>(primes, 1);
  const uint64_t dataPrimes = primes > 1 ? primes - 1 : 1;
  const uint64_t tableWords = 12 * primes * (primes + 1) / 2 * n;
  const uint64_t keyWords = dataPrimes * 2 * primes * n;
  const uint64_t ownWords = 50 * primes * n;
  return (tableWords + keySwitchKeys * keyWords * 13 / 10 + ownWords) * sizeof(uint64_t);
}

std::map<std::string, int64_t>
SealCkksContext::adjustEstimatedMeasures(const HeConfigRequirement& req,
                                         std::map<std::string, int64_t> measures) const
{
  // SEAL's pool keeps what an object or an operation took, by its size in bytes, for the
  // next of that size, and never gives it back: compile's peak holds each size's most.
  measures["memory_pool_keeps_sizes"] = 1;
  if (!isConfigRequirementFeasible(req))
    return measures;
  // The primes are counted by their sizes: finding them takes longer than the rest.
  const size_t primes =
      chainBits(req.fractionalPartPrecision, req.multiplicationDepth, req.integerPartPrecision,
                getBootstrapPrimesFrom(req), getBootstrapScaleBits(req))
          .size();
  seal::EncryptionParameters p(seal::scheme_type::ckks);
  p.set_poly_modulus_degree(2 * static_cast<size_t>(req.numSlots));
  const uint64_t n = p.poly_modulus_degree();
  const PublicFunctions& pf = req.publicFunctions;
  const auto all = static_cast<int64_t>(
      estimateResidentBytes(n, primes, (pf.relinearize() ? 1 : 0) + galoisKeyCount(p, pf)));
  const auto key = static_cast<int64_t>(estimateResidentBytes(n, primes, 1) -
                                        estimateResidentBytes(n, primes, 0));
  const int d = req.multiplicationDepth;
  const int slots = req.numSlots;
  // A thread that multiplies, relinearises and rotates at a chain index takes from the
  // pool the product's three polynomials and the key switch's decomposition and
  // accumulators over that level's primes: about four polynomials' worth at once, each
  // of a size of its level, which the pool keeps for the next of that size; so a thread
  // holds them at every level it worked at (compile sums the levels of the run). Fitted
  // with the tiles' sizes kept by the pool too (LiveTileMemory::pooledPeak) to the
  // resident growth of xgboost's 10 trees of depth 3 at batch 64 (16384 slots, depth
  // 15) at 1 to 8 threads: the stated peak came to 1.13 to 1.19 of it (0.88 to 1.03 with
  // twelve polynomials at the top level and the tiles' most at one moment), and to 1.18
  // to 1.45 on a logistic regression and a small network at 8192 slots, whose context's
  // estimate (the check's, a fifth above) weighs most.
  for (int c = 0; c <= d; ++c)
    measures[RunStats::getSizeKey(RunStats::OBJ_THREAD_WORKSPACE, c, slots)] =
        static_cast<int64_t>(4 * (primes - static_cast<uint64_t>(d - c)) * n * sizeof(uint64_t));
  // Sized as the check before the keys counts them (requireMemoryForKeys: a fifth
  // more than the estimate), so that a profile compile states to fit is never refused
  // when its context is made.
  const auto checked = [](int64_t bytes) { return bytes + bytes / 5; };
  if (req.bootstrappable && getTraits().bsRequiresExtraRotationKeys()) {
    measures[RunStats::getSizeKey(RunStats::OBJ_CONTEXT_BS_DEFAULT_ROT, d, slots)] = checked(all);
    return measures;
  }
  measures[RunStats::getSizeKey(
      req.bootstrappable ? RunStats::OBJ_CONTEXT_BS : RunStats::OBJ_CONTEXT, d, slots)] =
      std::max<int64_t>(checked(all - key * req.getNumRotationKeys()), 1);
  measures[RunStats::getSizeKey(
      req.bootstrappable ? RunStats::OBJ_ROTATION_KEY_BS : RunStats::OBJ_ROTATION_KEY, d, slots)] =
      checked(key);
  return measures;
}

SealCkksContext::SealState SealCkksContext::buildState(const seal::EncryptionParameters& p,
                                                       const PublicFunctions& pf, int secLevel,
                                                       int hammingWeight,
                                                       std::function<void()>* deferredKeys) const
{
  SealState s;
  s.seedArray.emplace();
  seal::random_bytes(reinterpret_cast<seal::seal_byte*>(s.seedArray->data()),
                     sizeof(*s.seedArray));
  // Everything the context and its keys take is counted before the first is made.
  const KeysBudget budget = requireMemoryForKeys(p, pf.relinearize(), galoisKeyCount(p, pf));
  budget.run([&] {
    s.sealContext = makeSealContext(p, secLevel);
    s.secretKey = createSecretKey(p, secLevel, *s.seedArray, hammingWeight, s.sealContext.get());
    s.keyGenerator = std::make_shared<seal::KeyGenerator>(*s.sealContext, *s.secretKey);
    if (pf.encrypt()) {
      s.publicKey = std::make_shared<seal::PublicKey>();
      s.keyGenerator->create_public_key(*s.publicKey);
    }
    if (pf.relinearize())
      s.relinKeys = std::make_shared<seal::RelinKeys>();
    bool conj = pf.conjugate() != CONJUGATION_SUPPORT_FALSE;
    if (pf.rotate() != NO_ROTATIONS || conj) {
      const seal::util::GaloisTool& tool = *s.sealContext->key_context_data()->galois_tool();
      std::vector<uint32_t> elts;
      if (pf.rotate() == DEFAULT_ROTATIONS && conj) {
        elts = tool.get_elts_all();
      } else {
        std::vector<int> steps = pf.rotate() == CUSTOM_ROTATIONS ? pf.getRotationSteps()
                                                                 : std::vector<int>();
        // SEAL refuses a step of a whole turn or more only as "step count too large".
        const int slots = static_cast<int>(p.poly_modulus_degree() / 2);
        for (int step : steps)
          if (step <= -slots || step >= slots)
            throw std::invalid_argument("The rotation step " + std::to_string(step) +
                                        " is out of range for " + std::to_string(slots) +
                                        " slots: custom steps lie between " +
                                        std::to_string(1 - slots) + " and " +
                                        std::to_string(slots - 1));
        if (conj)
          steps.push_back(0);
        if (pf.rotate() == DEFAULT_ROTATIONS) {
          for (int k = 1; k < slots; k *= 2) {
            steps.push_back(k);
            steps.push_back(-k);
          }
        }
        elts = tool.get_elts_from_steps(steps);
      }
      s.galKeys = std::make_shared<seal::GaloisKeys>();
      auto job = [context = s.sealContext, secretKey = s.secretKey, relinKeys = s.relinKeys,
                  galKeys = s.galKeys, elts, budget] {
        budget.run([&] { makeKeys(*context, *secretKey, relinKeys.get(), elts, galKeys.get()); });
      };
      if (deferredKeys)
        *deferredKeys = job;
      else
        job();
    } else if (s.relinKeys) {
      makeKeys(*s.sealContext, *s.secretKey, s.relinKeys.get(), {}, nullptr);
    }
    if (s.publicKey)
      s.encryptor = std::make_shared<seal::Encryptor>(*s.sealContext, *s.publicKey);
    s.evaluator = std::make_shared<seal::Evaluator>(*s.sealContext);
    s.decryptor = std::make_shared<seal::Decryptor>(*s.sealContext, *s.secretKey);
    s.ckksEncoder = std::make_shared<seal::CKKSEncoder>(*s.sealContext);
    s.parms = std::make_shared<seal::EncryptionParameters>(p);
  });
  return s;
}

} // namespace norvanta
