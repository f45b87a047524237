#ifdef NORVANTA_HAVE_SEAL
// CKKS bootstrapping on the SEAL backend at N = 2^10 (insecure parameters): the
// modulus raise, the sparse key, the end-to-end paths and the refusals. A test holds a
// few contexts with all their rotation keys and transforms: below 1 GB at this degree
// (at N = 2^12 the matrix forms took 7.8 GB; bench/bench_seal_bootstrap runs the
// bootstrap at real sizes).
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/mockup/DebugContext.h"
#include "norvanta/hebase/seal/SealCkksCiphertext.h"
#include "norvanta/base/PrintOptions.h"
#include "norvanta/hebase/seal/SealCkksContext.h"
#include "norvanta/hebase/bootstrap/seal/SealBootstrapUtils.h"
#include "norvanta/hebase/seal/SealBootstrapEvaluator.h"

#include "base/TestHelpers.h"
#include "hebase/bootstrap/seal/BootstrapTestSupport.h"

#include <gtest/gtest.h>
#include <seal/seal.h>
#include <seal/util/ntt.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

using namespace norvanta;

namespace {

const int slots = 512;

// 8 integer bits, q0 / scale = 2^8: the reduction's error (the sine series and the
// noise of the scale on the bootstrap's chain indexes, both amplified by R q0 / scale)
// stays near 2e-5 at this degree (4e-5 at N = 2^12).
HeConfigRequirement bootstrappable(int depth = 20, int numSlots = slots)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(numSlots, depth, 40, 8);
  req.bootstrappable = true;
  return req;
}

std::vector<double> randomReals(int n, unsigned seed)
{
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> unit(-1, 1);
  std::vector<double> v(n);
  for (auto& x : v)
    x = unit(gen);
  return v;
}

double maxError(const std::vector<std::complex<double>>& a, const std::vector<std::complex<double>>& b)
{
  double e = 0;
  for (size_t i = 0; i < b.size(); ++i)
    e = std::max(e, std::abs(a[i] - b[i]));
  return e;
}

// The largest |I| of the raised ciphertext's message m + q0 I, from its residues
// modulo q0 and q1 (the message is far below q0 q1 / 2).
int64_t largestMultiple(const SealCkksContext& he, const CTile& raised)
{
  const auto& ct = dynamic_cast<const SealCkksCiphertext&>(raised.getCiphertext()).getCiphertext();
  const seal::SEALContext& ctx = he.getSealContext();
  seal::Plaintext p;
  he.getDecryptor().decrypt(ct, p);
  auto data = ctx.get_context_data(p.parms_id());
  const size_t n = data->parms().poly_modulus_degree();
  const uint64_t q0 = data->parms().coeff_modulus()[0].value();
  const uint64_t q1 = data->parms().coeff_modulus()[1].value();
  std::vector<uint64_t> r0(p.data(), p.data() + n), r1(p.data() + n, p.data() + 2 * n);
  seal::util::inverse_ntt_negacyclic_harvey(r0.data(), data->small_ntt_tables()[0]);
  seal::util::inverse_ntt_negacyclic_harvey(r1.data(), data->small_ntt_tables()[1]);
  // x = r0 + q0 t with t = (r1 - r0) q0^-1 mod q1.
  uint64_t inv = 0;
  seal::util::try_invert_uint_mod(q0 % q1, data->parms().coeff_modulus()[1], inv);
  int64_t worst = 0;
  for (size_t i = 0; i < n; ++i) {
    unsigned __int128 d = (r1[i] + q1 - r0[i] % q1) % q1;
    uint64_t t = (uint64_t)((d * inv) % q1);
    __int128 x = (__int128)r0[i] + (__int128)q0 * t;
    __int128 Q = (__int128)q0 * q1;
    if (x > Q / 2)
      x -= Q;
    int64_t I = (int64_t)std::llround((double)x / (double)q0);
    worst = std::max<int64_t>(worst, std::abs(I));
  }
  return worst;
}

} // namespace

TEST(SealBootstrapTest, SparseKeyKeepsTheRaisedMultiplesInRange)
{
  testutil::TempCacheDir cache;
  // At N = 2^11: a dense key's multiples grow with the square root of its weight, 49 to
  // 58 here against the sparse key's 18, where at N = 2^10 they passed the sparse key's
  // bound only now and then.
  const int slots = 1024;
  for (bool sparse : {true, false}) {
    HeConfigRequirement req = bootstrappable(20, slots);
    req.bootstrappable = sparse;
    auto he = HeContext::create("SEAL_CKKS", req);
    auto& seal = dynamic_cast<SealCkksContext&>(*he);
    // The key's weight, read back from its coefficients.
    {
      seal::EncryptionParameters parms = SealCkksContext::genParams(2 * slots, 40, 20, 8);
      std::array<uint64_t, 8> seed = SealCkksContext::getRandomSeed();
      auto key = SealCkksContext::createSecretKey(parms, 0, seed,
                                                  sparse ? SealCkksContext::bootstrapKeyWeight : 0);
      auto again = SealCkksContext::createSecretKey(parms, 0, seed,
                                                    sparse ? SealCkksContext::bootstrapKeyWeight : 0);
      seal::SEALContext ctx(parms, true, seal::sec_level_type::none);
      // Laid out with a context at hand, the key is the same, word for word.
      auto viaContext = SealCkksContext::createSecretKey(
          parms, 0, seed, sparse ? SealCkksContext::bootstrapKeyWeight : 0, &ctx);
      ASSERT_EQ(viaContext->data().coeff_count(), key->data().coeff_count());
      EXPECT_TRUE(std::equal(key->data().data(), key->data().data() + key->data().coeff_count(),
                             viaContext->data().data()));
      auto data = ctx.key_context_data();
      const size_t n = data->parms().poly_modulus_degree();
      std::vector<uint64_t> k(key->data().data(), key->data().data() + n);
      EXPECT_TRUE(std::equal(k.begin(), k.end(), again->data().data()));
      seal::util::inverse_ntt_negacyclic_harvey(k.data(), data->small_ntt_tables()[0]);
      int weight = 0;
      for (uint64_t x : k)
        weight += x != 0;
      if (sparse)
        EXPECT_EQ(weight, SealCkksContext::bootstrapKeyWeight);
      else
        EXPECT_GT(weight, 2 * SealCkksContext::bootstrapKeyWeight);
    }
    Encoder enc(*he);
    int64_t worst = 0;
    for (int t = 0; t < 100; ++t) {
      CTile c(*he);
      enc.encodeEncrypt(c, randomReals(slots, t), 0);
      c.getCiphertext().remod(he->getTopChainIndex());
      EXPECT_EQ(c.getChainIndex(), he->getTopChainIndex());
      worst = std::max(worst, largestMultiple(seal, c));
    }
    if (sparse)
      EXPECT_LE(worst, 36);
    else
      EXPECT_GT(worst, 36);
  }
}

TEST(SealBootstrapTest, RaiseRefusesOtherInputsAndKeepsTheCiphertext)
{
  testutil::TempCacheDir cache;
  auto he = HeContext::create("SEAL_CKKS", HeConfigRequirement::insecure(slots, 4, 40, 8));
  Encoder enc(*he);
  CTile c(*he);
  enc.encodeEncrypt(c, randomReals(slots, 1), 1);
  CTile zero(*he);
  enc.encodeEncrypt(zero, randomReals(slots, 2), 0);
  CTile product = c;
  product.multiplyRaw(c);
  product.rescaleRaw();
  struct Case
  {
    CTile* tile;
    int target;
  } cases[] = {{&c, 3}, {&zero, -1}, {&zero, he->getTopChainIndex() + 1}, {&product, 3}};
  for (const Case& k : cases) {
    std::vector<std::complex<double>> before = enc.decryptDecodeComplex(*k.tile);
    const int ci = k.tile->getChainIndex();
    EXPECT_THROW(k.tile->getCiphertext().remod(k.target), std::invalid_argument) << k.target;
    EXPECT_EQ(k.tile->getChainIndex(), ci);
    EXPECT_LT(maxError(enc.decryptDecodeComplex(*k.tile), before), 1e-9);
  }
}

TEST(SealBootstrapTest, BootstrapsRealAndComplexDataForEveryPath)
{
  testutil::TempCacheDir cache;
  // The default pair at 512 slots; the matrix forms, slower to set up, at 256.
  struct Case
  {
    bool c2sFft, s2cFft, complex;
    int numSlots, cost;
  } cases[] = {{true, true, false, 512, 17},
               {true, true, true, 512, 16},
               {true, false, false, 256, 16},
               {false, false, false, 256, 15}};
  for (const Case& k : cases) {
    const int slots = k.numSlots;
    HeConfigRequirement req = bootstrappable(20, slots);
    BootstrapConfig cfg;
    cfg.useCoef2SlotFft = k.c2sFft;
    cfg.useSlot2CoefFft = k.s2cFft;
    cfg.supportComplexData = k.complex;
    req.bootstrapConfig = cfg;
    auto he = HeContext::create("SEAL_CKKS", req);
    const int after = he->getChainIndexAfterBootstrapping();
    EXPECT_EQ(after, he->getTopChainIndex() - k.cost);
    // The user's chain indexes keep a 40-bit scale, the bootstrap's reach 55 bits,
    // and every product of two ciphertexts still rescales onto the scale below.
    std::shared_ptr<std::vector<uint64_t>> q = he->getModulusChain();
    for (int ci = 1; ci <= he->getTopChainIndex(); ++ci) {
      const double s = he->getAccurateScale(ci);
      EXPECT_NEAR(s * s / (double)q->at(ci) / he->getAccurateScale(ci - 1), 1.0, 1e-12) << ci;
      if (ci <= after)
        EXPECT_NEAR(std::log2(s), 40, 0.1) << ci;
      if (ci >= after + 3)
        EXPECT_NEAR(std::log2(s), 55, 0.1) << ci;
    }
    Encoder enc(*he);
    std::vector<double> re = randomReals(slots, 3), im = randomReals(slots, 4);
    std::vector<std::complex<double>> x(slots);
    for (int i = 0; i < slots; ++i)
      x[i] = {re[i], k.complex ? im[i] : 0.0};
    CTile c(*he);
    enc.encodeEncrypt(c, x, 0);
    c.bootstrap();
    EXPECT_EQ(c.getChainIndex(), after);
    double err = maxError(enc.decryptDecodeComplex(c), x);
    std::cout << "precision " << -std::log2(err) << " bits" << std::endl;
    EXPECT_LT(err, 1e-3) << k.c2sFft << k.s2cFft << k.complex;
  }
}

TEST(SealBootstrapTest, AutomaticBootstrappingKeepsMultiplying)
{
  testutil::TempCacheDir cache;
  HeConfigRequirement req = bootstrappable(18);
  req.automaticBootstrapping = true;
  auto he = HeContext::create("SEAL_CKKS", req);
  Encoder enc(*he);
  std::vector<double> x = randomReals(slots, 5);
  CTile c(*he), f(*he);
  enc.encodeEncrypt(c, x, -1);
  enc.encodeEncrypt(f, 0.99, -1);
  // Two chain indexes above 0 after a bootstrap: 12 products need several.
  for (int i = 0; i < 12; ++i)
    c.multiply(f);
  std::vector<double> y = enc.decryptDecodeDouble(c);
  const double factor = std::pow(0.99, 12);
  for (int i = 0; i < slots; ++i)
    ASSERT_NEAR(y[i], factor * x[i], 1e-2) << i;
}

TEST(SealBootstrapTest, RefusalsNameTheReasonAndChangeNothing)
{
  testutil::TempCacheDir cache;
  // Requirements that cannot be met, each with the reason init appends.
  auto withPf = [](HeConfigRequirement r, RotationSetType rot, std::vector<int> steps) {
    r.publicFunctions.setRotate(rot);
    r.publicFunctions.setRotationSteps(steps);
    return r;
  };
  HeConfigRequirement unitRange = bootstrappable();
  BootstrapConfig unit;
  unit.range = UNIT_RANGE;
  unitRange.bootstrapConfig = unit;
  HeConfigRequirement secure192(16384, 17, 40, 4, 192);
  secure192.bootstrappable = true;
  HeConfigRequirement secure14(8192, 17, 40, 4, 128);
  secure14.bootstrappable = true;
  struct Case
  {
    HeConfigRequirement req;
    std::string reason;
  } cases[] = {
      {withPf(bootstrappable(), CUSTOM_ROTATIONS, {1, -1, 2}),
       "bootstrapping needs the rotation keys of every power of two and its negative, -2 is missing"},
      {secure192, "bootstrappable SEAL contexts support at most 128-bit security"},
      {secure14, "bootstrappable SEAL contexts of a degree below 32768 are feasible only at "
                 "security level 0"},
      {unitRange, "SEAL bootstrapping supports only the default range"},
      {bootstrappable(16), "a bootstrap needs 18 chain indexes, the multiplication depth is 16"},
  };
  for (const Case& k : cases) {
    SealCkksContext he;
    EXPECT_FALSE(he.isConfigRequirementFeasible(k.req)) << k.reason;
    EXPECT_EQ(testutil::errorOf([&] { he.init(k.req); }),
              "Given configuration requirement is not feasible: " + k.reason);
    EXPECT_FALSE(he.isInitialized());
  }
  {
    SealCkksContext he;
    he.setUseAccurateScaling(false);
    EXPECT_EQ(testutil::errorOf([&] { he.init(bootstrappable()); }),
              "Given configuration requirement is not feasible: bootstrapping needs accurate scaling");
  }

  // On a context of top chain index 19 (target 2), a target of 4 needs 21 primes.
  auto he = HeContext::create("SEAL_CKKS", bootstrappable(19));
  EXPECT_EQ(he->getChainIndexAfterBootstrapping(), 2);
  BootstrapConfig four;
  four.targetChainIndex = 4;
  EXPECT_EQ(testutil::errorOf([&] { SealBootstrapEvaluator e(*he, four); }),
            "Can't bootstrap. Need chain with at least 21 primes, but max chain depth was set to 19");

  // A per-call range, duplicated reals and a tile of another context are refused
  // before the tile changes.
  Encoder enc(*he);
  std::vector<double> x = randomReals(slots, 6);
  CTile c(*he);
  enc.encodeEncrypt(c, x, 2);
  BootstrapConfig perCall;
  perCall.range = UNIT_RANGE;
  EXPECT_EQ(testutil::errorOf([&] { c.bootstrap(perCall); }),
            "Seal supports only default BootstrapRange");
  BootstrapConfig dup;
  dup.duplicateRealInput = true;
  EXPECT_THROW(c.bootstrap(dup), std::runtime_error);
  // A simulator answers the bootstrapping trait but holds no primes to raise to.
  auto sim = HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(slots, 20, 40, 4));
  EXPECT_EQ(testutil::errorOf([&] { SealBootstrapEvaluator e(*sim, BootstrapConfig()); }),
            "SEAL bootstrapping needs a context with a modulus chain");
  auto other = HeContext::create("SEAL_CKKS", bootstrappable(19));
  SealBootstrapEvaluator ev(*other, BootstrapConfig());
  EXPECT_THROW(ev.bootstrap(c, std::nullopt), std::invalid_argument);
  EXPECT_EQ(c.getChainIndex(), 2);
  std::vector<double> y = enc.decryptDecodeDouble(c);
  for (int i = 0; i < slots; ++i)
    ASSERT_NEAR(y[i], x[i], 1e-6) << i;
}

// The saving half writes the context, its seed-form key, a ciphertext and the
// plain values, then runs this program again on the loading half alone, so the
// reload meets no state of the process that saved.
TEST(SealBootstrapTest, SavedContextWithSeedKeyReloadsAndBootstrapsInAFreshProcess)
{
  testutil::TempCacheDir cache;
  const std::string dir = cache.cacheDir() + "_saved";
  std::filesystem::create_directories(dir);
  {
    auto he = HeContext::create("SEAL_CKKS", bootstrappable());
    Encoder enc(*he);
    std::vector<double> x = randomReals(slots, 7);
    CTile c(*he);
    enc.encodeEncrypt(c, x, 0);
    std::ofstream ctx(dir + "/context", std::ios::binary), key(dir + "/key", std::ios::binary),
        tile(dir + "/tile", std::ios::binary), plain(dir + "/plain");
    he->save(ctx);
    he->saveSecretKey(key, true);
    c.save(tile);
    plain.precision(17);
    for (double v : x)
      plain << v << "\n";
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string cmd = "NORVANTA_SAVED_BOOTSTRAP_DIR='" + dir + "' '" + self +
                          "' --gtest_also_run_disabled_tests"
                          " --gtest_filter=SealBootstrapTest.DISABLED_ReloadSavedBootstrappable";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

// The loading half of the test above; run only by it.
TEST(SealBootstrapTest, DISABLED_ReloadSavedBootstrappable)
{
  const char* dir = std::getenv("NORVANTA_SAVED_BOOTSTRAP_DIR");
  if (!dir)
    GTEST_SKIP() << "run by SavedContextWithSeedKeyReloadsAndBootstrapsInAFreshProcess";
  const std::string d = dir;
  std::ifstream ctx(d + "/context", std::ios::binary), key(d + "/key", std::ios::binary),
      tile(d + "/tile", std::ios::binary), plain(d + "/plain");
  std::shared_ptr<HeContext> back = loadHeContext(ctx);
  back->loadSecretKey(key, true);
  EXPECT_TRUE(back->getBootstrappable());
  std::shared_ptr<CTile> c = loadCTile(*back, tile);
  c->bootstrap();
  EXPECT_EQ(c->getChainIndex(), back->getChainIndexAfterBootstrapping());
  Encoder enc(*back);
  std::vector<double> y = enc.decryptDecodeDouble(*c);
  std::vector<double> x;
  for (double v; plain >> v;)
    x.push_back(v);
  ASSERT_EQ(x.size(), (size_t)slots);
  for (int i = 0; i < slots; ++i)
    ASSERT_NEAR(y[i], x[i], 1e-3) << i;
}

TEST(SealBootstrapTest, EveryStageAgreesWithTheClearTwin)
{
  testutil::TempCacheDir cache;
  // SEAL beside its clear-value twin: each operation of the bootstrap is checked
  // against the twin (a difference above 1e-3 throws; the noise reaches about
  // 1.2e-4 after the reduction); the raise hands the twin
  // the raised values.
  HeConfigRequirement plain = HeConfigRequirement::insecure(slots, 20, 40, 4);
  auto h1 = HeContext::create("SEAL_CKKS", bootstrappable());
  auto h2 = HeContext::create("Mockup_Mockup", plain);
  DebugContext he(*h1, *h2, 1e-3, false);
  SealBootstrapEvaluator ev(he, BootstrapConfig());
  Encoder enc(he);
  std::vector<double> x = randomReals(slots, 8);
  CTile c(he);
  enc.encodeEncrypt(c, x, 0);
  ev.bootstrap(c, std::nullopt);
  EXPECT_EQ(c.getChainIndex(), he.getTopChainIndex() - 17);
  std::vector<double> y = enc.decryptDecodeDouble(c);
  for (int i = 0; i < slots; ++i)
    ASSERT_NEAR(y[i], x[i], 1e-3) << i;
}

TEST(SealBootstrapTest, VerboseBootstrapPrintsTheStagesAndRestoresThePrintFactor)
{
  testutil::TempCacheDir cache;
  auto he = HeContext::create("SEAL_CKKS", bootstrappable());
  BootstrapConfig cfg;
  cfg.verbose = VERBOSITY_LOW;
  SealBootstrapEvaluator ev(*he, cfg);
  Encoder enc(*he);
  std::vector<double> x = randomReals(slots, 9);
  CTile c(*he);
  getPrintOptions().factor = 3.0;
  // At verbose level the reduction refuses a slot that enters its series above 0.5
  // in absolute value; how far a slot lies from 0 depends on the encryption's noise,
  // and about one fresh encryption in seventy passed 0.5 at 2048 slots. Such a run
  // is encrypted afresh: its refusal is the diagnostic working, not a fault.
  const std::string outOfRange = "mod1 abs(cis input)>0.5: ";
  std::string log;
  for (int attempt = 0; attempt < 5 && log.empty(); ++attempt) {
    enc.encodeEncrypt(c, x, 3);
    testing::internal::CaptureStdout();
    // A failure inside the capture would otherwise take its message with the capture.
    try {
      ev.bootstrap(c, std::nullopt);
      log = testing::internal::GetCapturedStdout();
    } catch (const std::exception& e) {
      const std::string partial = testing::internal::GetCapturedStdout();
      if (std::string(e.what()).rfind(outOfRange, 0) != 0)
        FAIL() << "bootstrap threw: " << e.what() << "\nprinted before:\n" << partial;
      EXPECT_EQ(getPrintOptions().factor, 3.0);
    }
  }
  ASSERT_FALSE(log.empty()) << "five fresh encryptions entered the series above 0.5";
  EXPECT_EQ(getPrintOptions().factor, 3.0);
  getPrintOptions().factor = 1.0;
  for (const char* stage : {"1. Input", "2. Remod", "3. Coef2Slot", "4. Mod firstMod=", "5. Slot2Coef"})
    EXPECT_NE(log.find(stage), std::string::npos) << stage;
  std::vector<double> y = enc.decryptDecodeDouble(c);
  for (int i = 0; i < slots; ++i)
    ASSERT_NEAR(y[i], x[i], 1e-3) << i;
}

#endif
