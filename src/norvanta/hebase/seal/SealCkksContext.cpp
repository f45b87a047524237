#include "norvanta/hebase/seal/SealCkksContext.h"
#include "norvanta/hebase/BootstrapPrecision.h"
#include "norvanta/hebase/seal/SealCkksCiphertext.h"
#include "norvanta/hebase/seal/SealCkksEncoder.h"
#include "norvanta/hebase/seal/SealCkksPlaintext.h"
#include "norvanta/hebase/seal/impl/SealIo.h"
#include "norvanta/hebase/utils/AlwaysAssert.h"
#include "norvanta/hebase/utils/BinIoUtils.h"
#include "norvanta/hebase/utils/Directories.h"
#include "norvanta/hebase/utils/FileUtils.h"
#include "norvanta/hebase/utils/JsonWrapper.h"
#include "norvanta/hebase/utils/OmpExceptionCatcher.h"
#include "norvanta/hebase/utils/PrintUtils.h"
#include "norvanta/math/MathUtils.h"
#include "norvanta/math/bootstrap/SealBootstrapUtils.h"
#include "norvanta/math/bootstrap/seal/SealBootstrapEvaluator.h"

#include <seal/seal.h>
#include <seal/util/galois.h>
#include <seal/util/ntt.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <future>
#include <numeric>
#include <sstream>

namespace norvanta {

namespace {

// The prototype that HeContext::create and the context loaders clone.
const bool registered = HeContext::internalRegisterContext(new SealCkksContext());

const std::string NOT_INITIALIZED = "HE context has not been initialized yet";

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

// The security level in force for a requested one.
int normaliseSecurityLevel(int v)
{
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

std::shared_ptr<seal::SEALContext> makeSealContext(const seal::EncryptionParameters& parms,
                                                   int secLevel)
{
  auto ctx = std::make_shared<seal::SEALContext>(parms, true, toSealSecLevel(secLevel));
  if (!ctx->parameters_set())
    throw std::invalid_argument(std::string("SEAL refused the encryption parameters: ") +
                                ctx->parameter_error_message());
  return ctx;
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

std::string parmsIdToString(const SealParmsId& id)
{
  std::ostringstream s;
  s << "[" << std::hex;
  for (size_t i = 0; i < id.size(); ++i)
    s << (i ? "," : "") << id[i];
  s << "]";
  return s.str();
}

} // namespace

struct SealCkksContext::SealState
{
  std::optional<std::array<uint64_t, 8>> seedArray;
  std::shared_ptr<seal::SEALContext> sealContext;
  std::shared_ptr<seal::KeyGenerator> keyGenerator;
  std::shared_ptr<seal::PublicKey> publicKey;
  std::shared_ptr<seal::SecretKey> secretKey;
  std::shared_ptr<seal::RelinKeys> relinKeys;
  std::shared_ptr<seal::GaloisKeys> galKeys;
  std::shared_ptr<seal::Encryptor> encryptor;
  std::shared_ptr<seal::Evaluator> evaluator;
  std::shared_ptr<seal::Decryptor> decryptor;
  std::shared_ptr<seal::CKKSEncoder> ckksEncoder;
  std::shared_ptr<seal::EncryptionParameters> parms;
  std::vector<SealParmsId> parmsIds;

  SealState() = default;
  SealState(SealState&&) = default;
  SealState& operator=(SealState&&) = default;

  ~SealState()
  {
    if (seedArray)
      seal::util::seal_memzero(seedArray->data(), sizeof(*seedArray));
  }
};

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

SealCkksContext::~SealCkksContext() = default;

std::string SealCkksContext::getLibraryName() const { return SEAL_LIBRARY_NAME; }

std::string SealCkksContext::getSchemeName() const { return CKKS_SCHEME_NAME; }

std::shared_ptr<HeContext> SealCkksContext::clone() const
{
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

// -------------------------------------------------------------- parameters

int SealCkksContext::getMaxPolyModulusLength(int securityLevel, int degree)
{
  static const int degrees[] = {1024, 2048, 4096, 8192, 16384, 32768};
  static const int tc128[] = {27, 54, 109, 218, 438, 881};
  static const int tc192[] = {19, 37, 75, 152, 305, 611};
  static const int tc256[] = {14, 29, 58, 118, 237, 476};
  if (securityLevel == 0)
    return INT_MAX;
  const int* row;
  if (securityLevel <= 128)
    row = tc128;
  else if (securityLevel <= 192)
    row = tc192;
  else if (securityLevel <= 256)
    row = tc256;
  else
    throw std::runtime_error("Security level above 256 not supported");
  for (int i = 0; i < 6; ++i)
    if (degrees[i] == degree)
      return row[i];
  return 0;
}

bool SealCkksContext::isConfigRequirementFeasible(const HeConfigRequirement& req) const
{
  return infeasibilityReason(req).empty();
}

std::string SealCkksContext::infeasibilityReason(const HeConfigRequirement& req) const
{
  req.assertComplete();
  if (req.numSlots < 1 || req.numSlots > SEAL_POLY_MOD_DEGREE_MAX / 2 ||
      !MathUtils::isPowerOf2(static_cast<uint64_t>(req.numSlots)))
    return "the number of slots must be a power of two from 1 to " +
           std::to_string(SEAL_POLY_MOD_DEGREE_MAX / 2) + ", got " + std::to_string(req.numSlots);
  if (req.integerPartPrecision + req.fractionalPartPrecision > 60)
    return "the integer and fractional precisions exceed 60 bits";
  if (req.fractionalPartPrecision < SEAL_USER_MOD_BIT_COUNT_MIN ||
      req.integerPartPrecision < 0)
    return "the fractional part precision must be at least " +
           std::to_string(SEAL_USER_MOD_BIT_COUNT_MIN) +
           " bits and the integer part precision not negative, got " +
           std::to_string(req.fractionalPartPrecision) + " and " +
           std::to_string(req.integerPartPrecision);
  const int degree = 2 * req.numSlots;
  // 64-bit: a large depth must not overflow into a small, feasible-looking total.
  int64_t total = int64_t(req.fractionalPartPrecision) * (int64_t(req.multiplicationDepth) + 2) +
                  2 * int64_t(req.integerPartPrecision);
  const int bootstrapFrom = getBootstrapPrimesFrom(req);
  const int bootstrapScale = getBootstrapScaleBits(req);
  if (bootstrapScale > req.fractionalPartPrecision) {
    std::vector<int> bits = chainBits(req.fractionalPartPrecision, req.multiplicationDepth,
                                      req.integerPartPrecision, bootstrapFrom, bootstrapScale);
    total = std::accumulate(bits.begin(), bits.end(), int64_t(0));
  }
  const int64_t budget = modulusBudget(req);
  if (req.bootstrappable && req.securityLevel != 0) {
    // Nothing is claimed for sparse keys at smaller degrees or higher levels.
    if (req.securityLevel > 128)
      return "bootstrappable SEAL contexts support at most 128-bit security";
    if (degree < 32768)
      return "bootstrappable SEAL contexts of a degree below 32768 are feasible only at security "
             "level 0";
  }
  if (total > budget)
    return "the modulus chain needs " + std::to_string(total) + " bits, more than the " +
           std::to_string(budget) + " the security level allows";
  // The sums above do not promise that SEAL finds primes of those sizes for the
  // degree, nor that it accepts that many: ask it, as init will. A negative depth
  // is left to init, which names it.
  if (req.multiplicationDepth >= 0) {
    try {
      genParams(degree, req.fractionalPartPrecision, req.multiplicationDepth,
                req.integerPartPrecision, bootstrapFrom, bootstrapScale);
    } catch (const std::exception& e) {
      return std::string("SEAL cannot build the modulus chain of ") +
             std::to_string(req.multiplicationDepth + 2) + " primes of " +
             std::to_string(req.fractionalPartPrecision) + " to " +
             std::to_string(req.integerPartPrecision + req.fractionalPartPrecision) +
             " bits for " + std::to_string(req.numSlots) + " slots (" + e.what() + ")";
    }
  }
  if (!req.bootstrappable)
    return "";
  if (!traits.supportsCKKSBootstrapping())
    return "the context does not support bootstrapping";
  BootstrapConfig config =
      req.bootstrapConfig.has_value() ? *req.bootstrapConfig : defaultBootstrapConfig(req);
  if (config.range != DEFAULT_RANGE)
    return "SEAL bootstrapping supports only the default range";
  if (!useAccurateScaling)
    return "bootstrapping needs accurate scaling";
  const PublicFunctions& pf = req.publicFunctions;
  if (pf.conjugate() == CONJUGATION_SUPPORT_FALSE)
    return "bootstrapping needs the conjugation key";
  if (pf.rotate() != DEFAULT_ROTATIONS) {
    std::vector<int> steps = pf.rotate() == CUSTOM_ROTATIONS ? pf.getRotationSteps()
                                                             : std::vector<int>();
    for (int k = 1; k < req.numSlots; k *= 2)
      for (int step : {k, -k})
        if (std::find(steps.begin(), steps.end(), step) == steps.end())
          return "bootstrapping needs the rotation keys of every power of two and its "
                 "negative, " + std::to_string(step) + " is missing";
  }
  int target = config.targetChainIndex == -1 ? 1 : config.targetChainIndex;
  int cost = getExpectedBootstrapCost(config, req.numSlots);
  if (req.multiplicationDepth - cost < target)
    return "a bootstrap needs " + std::to_string(cost + target) +
           " chain indexes, the multiplication depth is " +
           std::to_string(req.multiplicationDepth);
  // A series length outside the tables is the evaluator's to refuse, by name.
  if (config.nT >= 13 && config.nT <= 50) {
    const double bits = SealBootstrapUtils::getExpectedPrecisionBits(
        config, req.numSlots, bootstrapScale, req.integerPartPrecision);
    if (!meetsBootstrappedPrecision(bits))
      return bootstrappedPrecisionShortfall(getLibraryName(), req, bits);
  }
  return "";
}

int SealCkksContext::getBestFeasibleMulDepth(const HeConfigRequirement& req) const
{
  validateNotInit();
  always_assert(req.numSlots != -1);
  always_assert(req.fractionalPartPrecision != -1);
  always_assert(req.integerPartPrecision != -1);
  int budget = getMaxPolyModulusLength(req.securityLevel, 2 * req.numSlots);
  if (req.securityLevel == 0)
    return 30;
  // The bits are divided among the middle primes.
  if (req.fractionalPartPrecision <= 0)
    throw std::invalid_argument("The fractional part precision must be positive, got " +
                                std::to_string(req.fractionalPartPrecision));
  int d = (budget - 2 * req.integerPartPrecision) / req.fractionalPartPrecision - 2;
  return d < 0 ? -1 : d;
}

int SealCkksContext::getBestFeasibleFractionalPartPrecision(const HeConfigRequirement& req) const
{
  validateNotInit();
  always_assert(req.numSlots != -1);
  always_assert(req.multiplicationDepth != -1);
  always_assert(req.integerPartPrecision != -1);
  // The bits are divided among depth + 2 primes.
  if (req.multiplicationDepth < 0)
    throw std::invalid_argument("The multiplication depth must not be negative, got " +
                                std::to_string(req.multiplicationDepth));
  int64_t budget = getMaxPolyModulusLength(req.securityLevel, 2 * req.numSlots);
  int64_t p = (budget - 2 * int64_t(req.integerPartPrecision)) / (req.multiplicationDepth + 2);
  return static_cast<int>(std::min<int64_t>(p, 60 - req.integerPartPrecision));
}

int SealCkksContext::getExpectedBootstrapCost(const BootstrapConfig& config, int numSlots) const
{
  // As the evaluator adjusts it: complex data takes the coefficient-to-slot matrix.
  BootstrapConfig c = config;
  if (c.supportComplexData)
    c.useCoef2SlotFft = false;
  return SealBootstrapUtils::getExpectedBSCost(c, numSlots);
}

BootstrapConfig SealCkksContext::defaultBootstrapConfig(const HeConfigRequirement& req) const
{
  // The default series is the precise one; where its extra chain index or the larger
  // primes do not fit (128-bit security at 2^15), the shorter series of one index less
  // still bootstraps, at the precision the feasibility check states for it.
  HeConfigRequirement r = req;
  r.bootstrapConfig = BootstrapConfig();
  if (!r.bootstrappable || infeasibilityReason(r).empty())
    return *r.bootstrapConfig;
  BootstrapConfig shorter;
  shorter.nT = SHORTER_SINE_SERIES;
  r.bootstrapConfig = shorter;
  return infeasibilityReason(r).empty() ? shorter : BootstrapConfig();
}

BootstrapConfig SealCkksContext::getBootstrapChainIndexes(const HeConfigRequirement& req) const
{
  validateNotInit();
  req.assertComplete();
  always_assert(req.bootstrappable);
  always_assert(!req.bootstrapConfig.has_value());
  always_assert(isConfigRequirementFeasible(req));
  BootstrapConfig res = defaultBootstrapConfig(req);
  res.targetChainIndex = req.multiplicationDepth - getExpectedBootstrapCost(res, req.numSlots);
  res.minChainIndexForBootstrapping = 0;
  return res;
}

int SealCkksContext::getMinChainIndexForBootstrapping() const
{
  validateInit();
  always_assert(getBootstrappable());
  return 0;
}

int SealCkksContext::getChainIndexAfterBootstrapping() const
{
  validateInit();
  always_assert(getBootstrappable());
  const BootstrapConfig& config = getBootstrapConfig();
  if (config.targetChainIndex != -1)
    return config.targetChainIndex;
  return getTopChainIndex() - getExpectedBootstrapCost(config, slotCount());
}

seal::EncryptionParameters SealCkksContext::genParams(int degree, int fractional, int depth,
                                                      int integer)
{
  return genParams(degree, fractional, depth, integer, 0, fractional);
}

seal::EncryptionParameters SealCkksContext::genParams(int degree, int fractional, int depth,
                                                      int integer, int bootstrapFrom,
                                                      int bootstrapScale)
{
  if (depth < 0)
    throw std::invalid_argument("Multiplication depth must not be negative, got " +
                                std::to_string(depth));
  seal::EncryptionParameters parms(seal::scheme_type::ckks);
  parms.set_poly_modulus_degree(degree);
  parms.set_coeff_modulus(seal::CoeffModulus::Create(
      degree, chainBits(fractional, depth, integer, bootstrapFrom, bootstrapScale)));
  return parms;
}

std::vector<int> SealCkksContext::chainBits(int fractional, int depth, int integer,
                                            int bootstrapFrom, int bootstrapScale)
{
  const bool lifted = bootstrapFrom >= 1 && bootstrapFrom <= depth && bootstrapScale > fractional;
  std::vector<int> bits;
  bits.push_back(integer + fractional);
  // The accurate scale of chain index c is sqrt(scale(c - 1) q_c) (a product of two
  // ciphertexts at c, rescaled, lands on scale(c - 1)): a prime of 2 t - s bits takes
  // a scale of s bits to t, at most 60 bits a step.
  double scaleBits = fractional;
  for (int c = 1; c <= depth; ++c) {
    if (!lifted || c < bootstrapFrom) {
      bits.push_back(fractional);
      continue;
    }
    int b = std::min(60, (int)std::ceil(2.0 * bootstrapScale - scaleBits));
    bits.push_back(b);
    scaleBits = (scaleBits + b) / 2;
  }
  bits.push_back(lifted ? 60 : integer + fractional);
  return bits;
}

int SealCkksContext::getBootstrapPrimesFrom(const HeConfigRequirement& req) const
{
  if (!req.bootstrappable)
    return 0;
  BootstrapConfig config =
      req.bootstrapConfig.has_value() ? *req.bootstrapConfig : defaultBootstrapConfig(req);
  int target = config.targetChainIndex != -1
                   ? config.targetChainIndex
                   : req.multiplicationDepth - getExpectedBootstrapCost(config, req.numSlots);
  return std::max(target + 1, 2);
}

int64_t SealCkksContext::modulusBudget(const HeConfigRequirement& req)
{
  int64_t budget = getMaxPolyModulusLength(req.securityLevel, 2 * req.numSlots);
  // A bootstrappable key is sparse (weight 192): the security estimates of such keys
  // allow 768 bits at degree 2^15 for 128 bits.
  if (req.bootstrappable && req.securityLevel != 0 && 2 * req.numSlots == 32768)
    budget = std::min<int64_t>(budget, 768);
  return budget;
}

int SealCkksContext::getBootstrapScaleBits(const HeConfigRequirement& req) const
{
  const int from = getBootstrapPrimesFrom(req);
  const int frac = req.fractionalPartPrecision;
  if (from < 1 || req.multiplicationDepth < 0 || req.multiplicationDepth > 1000)
    return frac;
  const int64_t budget = modulusBudget(req);
  for (int t = bootstrapScaleBits; t > frac; --t) {
    std::vector<int> bits = chainBits(frac, req.multiplicationDepth, req.integerPartPrecision,
                                      from, t);
    if (std::accumulate(bits.begin(), bits.end(), int64_t(0)) <= budget)
      return t;
  }
  return frac;
}

// ------------------------------------------------------------------ init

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
  OmpExceptionCatcher catcher;
#pragma omp parallel for schedule(dynamic)
  for (int i = 0; i < jobs; ++i)
    catcher.run([&] {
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

} // namespace

SealCkksContext::SealState SealCkksContext::buildState(const seal::EncryptionParameters& p,
                                                       const PublicFunctions& pf, int secLevel,
                                                       int hammingWeight,
                                                       std::function<void()>* deferredKeys) const
{
  SealState s;
  s.seedArray.emplace();
  seal::random_bytes(reinterpret_cast<seal::seal_byte*>(s.seedArray->data()),
                     sizeof(*s.seedArray));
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
                galKeys = s.galKeys, elts] {
      makeKeys(*context, *secretKey, relinKeys.get(), elts, galKeys.get());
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
  return s;
}

std::shared_ptr<const seal::SEALContext> SealCkksContext::getSealContextPtr() const
{
  return state->sealContext;
}

void SealCkksContext::commit(SealState&& s)
{
  // Chain index c is SEAL's level c; the key level comes last.
  s.parmsIds.clear();
  if (s.sealContext)
    for (auto cd = s.sealContext->last_context_data(); cd; cd = cd->prev_context_data())
      s.parmsIds.push_back(cd->parms_id());
  // The whole state is swapped in at once; the old one wipes its seed as it goes.
  state = std::make_unique<SealState>(std::move(s));
}

void SealCkksContext::resetSealState()
{
  commit(SealState());
  accurateScalesTable.clear();
}

std::vector<double> SealCkksContext::computeAccurateScales(const std::vector<uint64_t>& q,
                                                           int top, int balancedTop)
{
  // Chain indexes 0..balancedTop share one scale at both ends; above them each
  // scale is sqrt(scale below * its prime), which follows primes of other sizes.
  balancedTop = std::max(0, std::min(balancedTop, top));
  double scale = 1.0;
  if (balancedTop > 0) {
    double denom = std::pow(2.0, balancedTop) - 1;
    for (int n = balancedTop; n >= 1; --n)
      scale *= std::pow(static_cast<double>(q[n]), std::pow(2.0, n - 1) / denom);
  }
  for (int n = balancedTop + 1; n <= top; ++n)
    scale = std::sqrt(scale * static_cast<double>(q[n]));
  std::vector<double> table(top + 1, 0.0);
  table[top] = scale;
  for (int c = top - 1; c >= 0; --c)
    table[c] = table[c + 1] * table[c + 1] / static_cast<double>(q[c + 1]);
  return table;
}

std::string SealCkksContext::computeSignature(const seal::EncryptionParameters& p, int secLevel)
{
  const auto& mods = p.coeff_modulus();
  int q0 = mods.size() > 0 ? mods[0].bit_count() : 0;
  int q1 = mods.size() > 1 ? mods[1].bit_count() : 0;
  std::ostringstream s;
  s << "context_SEAL_KEY_DEG" << p.poly_modulus_degree() << "_MID" << q1 << "_EXT" << (q0 - q1)
    << "_D" << (static_cast<int>(mods.size()) - 2) << (secLevel != 0 ? "_SEC" : "_INSEC");
  return s.str();
}

void SealCkksContext::initImpl(const HeConfigRequirement& req)
{
  validateNotInit();
  std::string reason = infeasibilityReason(req);
  if (!reason.empty())
    throw std::runtime_error("Given configuration requirement is not feasible: " + reason);
  int newLevel = normaliseSecurityLevel(req.securityLevel);

  // A failed init leaves the context as it was: init keeps the base's state aside,
  // and the SEAL state is built in a local object, committed only when all succeeded.
  int32_t oldLevel = securityLevel;
  std::string oldSignature = signature;
  try {
    HeContext::initImpl(req);
    const int bootstrapFrom = getBootstrapPrimesFrom(req);
    const int bootstrapScale = getBootstrapScaleBits(req);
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
    std::future<void> keys;
    if (keyJob)
      keys = std::async(std::launch::async, keyJob);

    double scale = std::ldexp(1.0, req.fractionalPartPrecision);
    std::vector<double> table;
    const auto& mods = p.coeff_modulus();
    int top = static_cast<int>(mods.size()) - 2;
    if (useAccurateScaling) {
      std::vector<uint64_t> chain;
      for (int i = 0; i <= top; ++i)
        chain.push_back(mods[i].value());
      table = computeAccurateScales(
          chain, top, bootstrapScale > req.fractionalPartPrecision ? bootstrapFrom - 1 : top);
      // At depth 0 the table's single scale of 1.0 would round every value to an
      // integer; the nominal scale stays the scale of that one chain index.
      if (top == 0)
        table[0] = scale;
      scale = table[top];
    }

    std::string newSignature = computeSignature(p, newLevel);
    if (!signature.empty() && signature != newSignature)
      throw std::runtime_error("inconsistent signatures: old signature = " + signature +
                               ", new signature = " + newSignature);

    securityLevel = newLevel;
    commit(std::move(s));
    accurateScalesTable = std::move(table);
    defaultScale = scale;
    signature = newSignature;
    initBootstrap();
    if (keys.valid())
      keys.get();
  } catch (...) {
    resetSealState();
    securityLevel = oldLevel;
    signature = oldSignature;
    throw;
  }
}

void SealCkksContext::initAndSaveOrLoad(const HeConfigRequirement& req)
{
  validateNotInit();
  std::ostringstream s;
  s << "context_SEAL_KEY_DEG" << 2 * req.numSlots << "_MID" << req.fractionalPartPrecision
    << "_EXT" << req.integerPartPrecision << "_D" << req.multiplicationDepth
    << (req.securityLevel >= 1 ? "_SEC" : "_INSEC");
  signature = s.str();
  try {
    init(req);
  } catch (...) {
    signature.clear();
    throw;
  }
}

// --------------------------------------------------------------- queries

int SealCkksContext::getSecurityLevel() const { return securityLevel; }

bool SealCkksContext::hasSecretKey() const { return state->secretKey != nullptr; }

int SealCkksContext::getMinSupportedNumSlots() const { return 512; }

int SealCkksContext::getMaxSupportedNumSlots() const { return 16384; }

bool SealCkksContext::publicFunctionsSupported(const PublicFunctions&) const { return true; }

void SealCkksContext::validateSealContext() const
{
  if (!state->sealContext)
    throw std::runtime_error(NOT_INITIALIZED);
}

int SealCkksContext::slotCount() const
{
  validateSealContext();
  return static_cast<int>(state->ckksEncoder->slot_count());
}

int SealCkksContext::getTopChainIndex() const
{
  validateSealContext();
  return static_cast<int>(state->parmsIds.size()) - 2;
}

const SealParmsId& SealCkksContext::getParmsId(int chainIndex) const
{
  validateSealContext();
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
  throw std::invalid_argument("Unknown parms id " + parmsIdToString(id) +
                              ": the object is empty or belongs to another parameter set");
}

int SealCkksContext::getBitCountAtChainIndex(int i) const
{
  validateSealContext();
  const auto& mods = state->parms->coeff_modulus();
  if (i < 0 || i >= static_cast<int>(mods.size()))
    throw std::invalid_argument("Prime index " + std::to_string(i) + " out of range [0, " +
                                std::to_string(mods.size() - 1) + "]");
  return mods[i].bit_count();
}

int SealCkksContext::getTotalBitCountAtChainIndex(int c) const
{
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
  for (size_t i = 0; i + 1 < mods.size(); ++i)
    res->push_back(mods[i].value());
  return res;
}

std::vector<double> SealCkksContext::getMaxAllowedValues() const
{
  validateInit();
  int s = static_cast<int>(std::round(std::log2(getDefaultScale())));
  int b = static_cast<int>(std::round(std::log2(static_cast<double>(getModulusChain()->at(0)))));
  int top = getTopChainIndex();
  std::vector<double> res(top + 1);
  for (int i = 0; i <= top; ++i)
    res[i] = std::ldexp(1.0, b - s - 2 + i * s) - 1;
  return res;
}

std::string SealCkksContext::getSignature() const { return signature; }

// -------------------------------------------------------- accurate scaling

void SealCkksContext::setUseAccurateScaling(bool on)
{
  if (state->sealContext)
    throw std::runtime_error("This context is already initialized");
  useAccurateScaling = on;
}

double SealCkksContext::getAccurateScale(int chainIndex) const
{
  if (!state->sealContext)
    throw std::runtime_error(NOT_INITIALIZED);
  if (!useAccurateScaling)
    throw std::runtime_error("Accurate scaling is not enabled");
  always_assert((chainIndex >= 0) && (chainIndex <= getTopChainIndex()));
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
  return *state->parms;
}

// ---------------------------------------------------------------- saving

void SealCkksContext::assertSavePublicFunctionsSupported(const PublicFunctions& pf) const
{
  HeContext::assertSavePublicFunctionsSupported(pf);
  if (pf.conjugate() == CONJUGATION_SUPPORT_FALSE && pf.rotate() == NO_ROTATIONS)
    return;
  const PublicFunctions& own = getPublicFunctions();
  if (pf.conjugate() == own.conjugate() && pf.sameRotationSteps(own))
    return;
  throw std::invalid_argument("SealCkksContext does not support saving a non-trivial subset of "
                              "the conjugation and rotation keys");
}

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
  if (useAccurateScaling)
    for (int c = 0; c <= getTopChainIndex(); ++c)
      BinIoUtils::writeDouble(out, getAccurateScale(c));
}

void SealCkksContext::validateSavedNumSlots(int numSlots) const
{
  validateSavedPowerOfTwoSlots(numSlots, SEAL_POLY_MOD_DEGREE_MAX / 2, "SEAL");
}

void SealCkksContext::loadImpl(std::istream& in)
{
  if (state->sealContext)
    throw std::runtime_error("This context is already initialized");
  HeContext::loadImpl(in);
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
    if (level != 0 && level != 128 && level != 192 && level != 256)
      throw std::runtime_error("Invalid security level " + std::to_string(level) +
                               " in a saved SEAL context");
    if (!std::isfinite(scale) || !(scale > 0))
      throw std::runtime_error("Invalid default scale " + std::to_string(scale) +
                               " in a saved SEAL context");
    s.sealContext = makeSealContext(p, level);
    const PublicFunctions& pf = getPublicFunctions();
    if (pf.encrypt()) {
      s.publicKey = std::make_shared<seal::PublicKey>();
      SealIo::load(*s.publicKey, *s.sealContext, in);
    }
    s.keyGenerator = std::make_shared<seal::KeyGenerator>(*s.sealContext);
    if (pf.relinearize()) {
      s.relinKeys = std::make_shared<seal::RelinKeys>();
      SealIo::load(*s.relinKeys, *s.sealContext, in);
    }
    if (pf.rotate() != NO_ROTATIONS || pf.conjugate() != CONJUGATION_SUPPORT_FALSE) {
      s.galKeys = std::make_shared<seal::GaloisKeys>();
      SealIo::load(*s.galKeys, *s.sealContext, in);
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
  auto dec = std::make_shared<seal::Decryptor>(*state->sealContext, *key);
  if (state->seedArray)
    seal::util::seal_memzero(state->seedArray->data(), sizeof(*state->seedArray));
  state->seedArray = seed;
  if (seed)
    seal::util::seal_memzero(seed->data(), sizeof(*seed));
  state->secretKey = std::move(key);
  state->decryptor = std::move(dec);
}

// -------------------------------------------------------------- printing

void SealCkksContext::printSignature(std::ostream& out) const
{
  HeContext::printSignature(out);
  if (!isInitialized() || !state->parms)
    return;
  out << "PolyDegree=" << state->parms->poly_modulus_degree() << std::endl;
  out << "SecurityLevel=" << securityLevel << std::endl;
  out << "Default scale=2^" << std::round(std::log(getDefaultScale()) / std::log(2.0))
      << std::endl;
}

void SealCkksContext::debugPrint(const std::string& title, Verbosity verbosity,
                                 std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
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
  const seal::EncryptionParameters& p = state->sealContext->key_context_data()->parms();
  if (p.scheme() != seal::scheme_type::ckks)
    throw std::runtime_error("expecting CKKS");
  const auto& mods = p.coeff_modulus();
  out << "CKKS" << std::endl;
  out << "\tpoly_modulus_degree: " << p.poly_modulus_degree() << std::endl;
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
  if (!FileUtils::fileExists(path))
    throw std::runtime_error("SEAL measures file not found at: " + path);
  std::ifstream in = FileUtils::openIfstream(path);
  JsonWrapper jw;
  jw.load(in);
  return jw.getAsIntMap();
}

} // namespace norvanta
