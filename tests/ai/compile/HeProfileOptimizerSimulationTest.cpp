#include "ai/OptimizerTestUtils.h"

#include "norvanta/ai/HeModel.h"
#include "norvanta/ai/compile/HeProfileOptimizer.h"
#include "norvanta/ai/compile/ProfileSearcher.h"
#include "norvanta/ai/ModelIoEncoder.h"
#include "norvanta/hebase/HeOperations.h"
#include "norvanta/hebase/RotateDependencyMapper.h"
#ifdef NORVANTA_HAVE_SEAL
#include "norvanta/hebase/seal/SealCkksContext.h"
#endif
#include "norvanta/math/tiletensor/EncryptedData.h"
#include "base/CapturedWarnings.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <functional>
#include <map>
#include <stdexcept>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

std::shared_ptr<FormulaOption> option(TimeFormula time = nullptr, SizeFormula size = nullptr)
{
  if (!time)
    return std::make_shared<FormulaOption>();
  return std::make_shared<FormulaOption>(std::move(time), std::move(size));
}

HeRunRequirements fixedLayout(const TTShape& layout, std::shared_ptr<const HeContext> opt = option())
{
  HeRunRequirements req = optimizerRequirements(std::move(opt));
  req.setFixedTileLayout(layout);
  return req;
}

// Runs the search with standard output and the warnings captured into `out`: compile's
// lines come as warnings.
std::optional<HeProfile> compile(const PlainModel& plain, const HeRunRequirements& req,
                                 std::string& out)
{
  CapturedWarnings warnings;
  testing::internal::CaptureStdout();
  std::optional<HeProfile> res;
  try {
    res = HeProfileOptimizer(plain, req).getOptimizedProfile();
  } catch (...) {
    out = testing::internal::GetCapturedStdout() + warnings.text;
    throw;
  }
  out = testing::internal::GetCapturedStdout() + warnings.text;
  return res;
}

// Only squares (at chain index ci + 1 microseconds) and decryptions (1000 times
// that) cost time; an object of type t at chain index ci of s slots is
// t * 1000000 + ci * 1000 + s / 512 bytes.
int64_t squareAndDecryptTime(int op, int ci, int)
{
  if (op == heop::SQUARE_RAW)
    return ci + 1;
  if (op == heop::DECRYPT)
    return 1000 * (ci + 1);
  return 0;
}
int64_t sizeByTypeAndChainIndex(int type, int ci, int slots)
{
  return int64_t(type) * 1000000 + ci * 1000 + slots / 512;
}

} // namespace

TEST(HeProfileOptimizerSimulationTest, ADryRunIsCostedRelativeToTheLowestChainIndex)
{
  // y = (x.w + b) squared 5 times: from base 99 the output lands at 93, so the model
  // consumes 6 levels and every step is priced 93 levels lower.
  auto plain = modesLinearPlain(5);
  std::string out;
  const std::optional<HeProfile> p = compile(
      *plain, fixedLayout(TTShape({16384, 1}), option(squareAndDecryptTime, sizeByTypeAndChainIndex)),
      out);
  ASSERT_TRUE(p.has_value()) << out;
  const ModelMeasures& m = p->measures;
  EXPECT_EQ(m.chainIndexConsumedByModel, 6);
  EXPECT_EQ(m.chainIndexConsumedTotal, 6);
  EXPECT_EQ(p->baseChainIndex, 6);
  EXPECT_EQ(p->heConfReq.multiplicationDepth, 6);
  EXPECT_FALSE(p->heConfReq.bootstrappable);
  // The squares run at relative chain indexes 5 down to 1 on the single output tile.
  EXPECT_EQ(m.predictCpuTime, 6 + 5 + 4 + 3 + 2);
  EXPECT_EQ(m.decryptOutputCpuTime, 1000);
  EXPECT_EQ(m.encryptInputCpuTime, 0);
  EXPECT_EQ(m.initModelCpuTime, 0);
  // Three input tiles (one per feature) at relative chain index 6, one output tile at 0.
  const int64_t ctile = RunStats::OBJ_CTILE * 1000000 + 32;
  EXPECT_EQ(m.inputMemory, 3 * (ctile + 6000));
  EXPECT_EQ(m.outputMemory, ctile);
  // The context of depth 6; without rotations no rotation key.
  EXPECT_EQ(m.contextMemory, 6000 + 32);
  EXPECT_EQ(m.bootstraps, 0);
  EXPECT_TRUE(m.usedRotations.empty());
  EXPECT_EQ(p->optimalBatchSize, 16384);
  EXPECT_DOUBLE_EQ(m.throughput, 16384 * 1000000.0 / 20);
  EXPECT_EQ(p->heConfReq.publicFunctions.rotate(), CUSTOM_ROTATIONS);
  EXPECT_TRUE(p->heConfReq.publicFunctions.getRotationSteps().empty());
}

TEST(HeProfileOptimizerSimulationTest, AFixedLayoutSimulatesJustThatLayoutInBothVariants)
{
  auto plain = modesLinearPlain();
  std::string out;
  const std::optional<HeProfile> p = compile(*plain, fixedLayout(TTShape({32768, 1})), out);
  ASSERT_TRUE(p.has_value()) << out;
  EXPECT_EQ(p->tileLayout.getTileSizes(), (std::vector<int>{32768, 1}));
  // One HE model lists the modes; one dry run per variant.
  EXPECT_EQ(plain->heModels, 3);
}

TEST(HeProfileOptimizerSimulationTest, AModeBeyondTheContextsSlotsIsRejectedWithItsReason)
{
  auto plain = modesLinearPlain();
  ModelMode wide = TestLinear::linearMode();
  wide.minNumSlots = 40000;
  plain->modes = {wide};
  std::string out;
  EXPECT_FALSE(compile(*plain, optimizerRequirements(option()), out).has_value());
  // The head names the requirement not met and, where the build has one, the backend
  // that meets it.
  const std::string head = "Warning: Couldn't find any feasible HE profile for Lattigo_CKKS: a "
                           "mode of the model needs 65536 slots in a tile, more than the 32768 "
                           "it offers.";
  EXPECT_EQ(out.rfind(head, 0), 0u) << out;
  const std::string other = " What would meet it: another backend: OpenFHE_CKKS offers 65536 "
                            "slots (set_he_context_options).";
  EXPECT_EQ(out.substr(head.size(), out.find('\n') - head.size()),
            HeContext::isRegisteredHeContext("OpenFHE_CKKS") ? other : "")
      << out;
  EXPECT_NE(out.find("\nPrinting representative reasons for not finding a feasible HE "
                     "profile:\n\n**********\nModel defines mode linear that requires minimal "
                     "number of slots in a tile (65536) that is not supported by "
                     "Lattigo_CKKS\n\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(plain->heModels, 1);
}

TEST(HeProfileOptimizerSimulationTest, AProfileOverTheLimitsIsShownButNotReturned)
{
  auto plain = modesLinearPlain();
  HeRunRequirements req = fixedLayout(TTShape({16384, 1}));
  req.setMaxPredictCpuTime(1);
  std::string out;
  EXPECT_FALSE(compile(*plain, req, out).has_value());
  EXPECT_NE(out.find("Couldn't find any HE profile that meets the HE run requirements with "
                     "respect to memory and/or timing."),
            std::string::npos);
  EXPECT_NE(out.find("Found the following feasible profile that does not meet the HE run "
                     "requirements:\n"),
            std::string::npos);
  EXPECT_EQ(out.find("Printing representative reasons"), std::string::npos);
}

TEST(HeProfileOptimizerSimulationTest, ALongComputationIsWarnedOfAboveSixtySeconds)
{
  // The one output decryption carries the whole estimate.
  for (int64_t t : {int64_t(60000000), int64_t(60000001)}) {
    auto plain = modesLinearPlain();
    auto time = [t](int op, int, int) { return op == heop::DECRYPT ? t : int64_t(0); };
    std::string out;
    const std::optional<HeProfile> p =
        compile(*plain, fixedLayout(TTShape({16384, 1}), option(time, sizeByTypeAndChainIndex)), out);
    ASSERT_TRUE(p.has_value()) << out;
    EXPECT_EQ(p->measures.decryptOutputCpuTime, t);
    const bool warned =
        out.find("Warning: the recommended profile computation time is expected to be long "
                 "(60 seconds)\n") != std::string::npos;
    EXPECT_EQ(warned, t > 60000000) << out;
  }
}

TEST(HeProfileOptimizerSimulationTest, LocalSearchReachesTheExhaustiveOptimumWithFewerDryRuns)
{
  // An operation costs the square of the slot count: the smallest feasible tiles win,
  // with as many samples in them as the features leave room for.
  auto flat = [](int op, int, int slots) { return int64_t(op + 1) * (slots / 512) * (slots / 512); };
  auto flatSize = [](int type, int, int slots) { return int64_t(type + 1) * slots; };
  std::optional<HeProfile> found[2];
  int dryRuns[2];
  for (int exhaustive = 0; exhaustive < 2; ++exhaustive) {
    auto plain = modesLinearPlain();
    HeRunRequirements req = optimizerRequirements(option(flat, flatSize));
    req.setNoFixedBatchSize();
    req.setExhaustiveSearch(exhaustive == 1);
    std::string out;
    found[exhaustive] = compile(*plain, req, out);
    ASSERT_TRUE(found[exhaustive].has_value()) << out;
    dryRuns[exhaustive] = plain->heModels;
  }
  EXPECT_EQ(found[0]->tileLayout.getTileSizes(), found[1]->tileLayout.getTileSizes());
  EXPECT_EQ(found[0]->heConfReq, found[1]->heConfReq);
  EXPECT_LT(dryRuns[0], dryRuns[1]);
}

TEST(HeProfileOptimizerSimulationTest, AFailingDryRunFailsTheCompilationOnTheCallingThread)
{
  auto plain = modesLinearPlain();
  plain->failOnLayout = TTShape({8192, 2}).tileLayoutToString();
  HeRunRequirements req = optimizerRequirements(option());
  req.setNoFixedBatchSize();
  req.setExhaustiveSearch(true);
  req.setParallelSearch(true);
  std::string out;
  const int threads = omp_get_max_threads();
  EXPECT_THROW(compile(*plain, req, out), std::domain_error);
  EXPECT_THROW(HeModel::compile(*plain, req), std::domain_error);
  // The thread count that the dry runs lower is restored on the way out.
  EXPECT_EQ(omp_get_max_threads(), threads);
}

TEST(HeProfileOptimizerSimulationTest, ABootstrappableVariantNeedsItsBootstrapConfiguration)
{
  auto plain = modesLinearPlain();
  HeRunRequirements req = optimizerRequirements(option());
  req.setUseAesInputs(true);
  req.setFixedTileLayout(TTShape({16384, 1}));
  std::string out;
  // 16384 slots hold no bootstrappable requirement of 36 fractional bits, and AES
  // inputs need one.
  EXPECT_FALSE(compile(*plain, req, out).has_value());
  EXPECT_NE(out.find("Using AES inputs requires bootstrappable context"), std::string::npos);
  EXPECT_NE(out.find("An HE config requirement (security level 128, fractional precision 36 "
                     "and integer precision 10) is not feasible for Lattigo_CKKS with "
                     "bootstrapping at 16384 slots: it holds fewer than the 36 fractional bits "
                     "asked\n"),
            std::string::npos)
      << out;
}

TEST(HeProfileOptimizerLattigoTest, ACompiledProfilePredictsOnRealCiphertexts)
{
#ifndef NORVANTA_HAVE_LATTIGO
  GTEST_SKIP() << "the lattigo backend is not in this build";
#else
  auto plain = modesLinearPlain();
  HeRunRequirements req = optimizerRequirements(std::make_shared<LattigoContext>());
  // The shipped measures size contexts at the presets' depths and no bootstrappable
  // one: a context sized to the model is priced by the preset above it, and the
  // unpriced candidates are reasons, not the end of the search.
  {
    std::string out;
    const std::optional<HeProfile> sized = compile(*plain, req, out);
    ASSERT_TRUE(sized.has_value()) << out;
    EXPECT_GT(sized->measures.contextMemory, 0);
  }
  // PN13QP218 as it is: its first prime keeps 3 bits above the scale, which the model's
  // outputs stay well within.
  req.setExplicitHeConfigRequirement(HeConfigRequirement(4096, 5, 30, 3, 128));
  std::string out;
  const std::optional<HeProfile> p = compile(*plain, req, out);
  ASSERT_TRUE(p.has_value()) << out;
  EXPECT_EQ(p->contextName, "Lattigo_CKKS");
  EXPECT_GT(p->measures.predictCpuTime, 0);

  const std::shared_ptr<HeContext> he = HeModel::createContext(*p);
  ModesLinear model(*he, *plain);
  model.encodeEncrypt(*plain, *p);
  const ModelIoEncoder encoder = model.createModelIoEncoder();
  const auto x = linearSamples(10);
  EncryptedData data(*he);
  encoder.encodeEncrypt(data, {x});
  EncryptedData res(*he);
  model.predict(res, data);
  const auto y = encoder.decryptDecodeOutput(res);
  const auto ref = plain->predict({x}).at(0);
  for (int r = 0; r < 10; ++r)
    EXPECT_NEAR(y->at(r, 0), ref->at(r, 0), 1e-3);
#endif
}

TEST(HeProfileOptimizerSimulationTest, ModeMisfitsAreReasonsWithoutADryRun)
{
  ModelMode degenerate = TestLinear::linearMode();
  degenerate.degenerateDims = {1};
  ModelMode needy = TestLinear::linearMode();
  needy.minNumSlots = 3000;
  struct Case
  {
    const char* what;
    ModelMode mode;
    HeRunRequirements req;
    std::string reason;
  };
  HeRunRequirements fixedSlots = optimizerRequirements(option());
  fixedSlots.setFixedNumSlots(2048);
  const std::vector<Case> cases = {
      {"rank", TestLinear::linearMode(), fixedLayout(TTShape({64, 4, 64})),
       "Model defines mode linear that requires 2D tiles, which are not compatible with a fixed "
       "tile layout of "},
      {"degenerate", degenerate, fixedLayout(TTShape({4096, 4})),
       "Model defines mode linear that requires dimension 1 to be degenerate, which is not "
       "compatible with a fixed tile layout of "},
      // The raw minimum against a fixed layout, rounded up against fixed slots.
      {"minimum against a layout", needy, fixedLayout(TTShape({1024, 2})),
       "Model defines mode linear that requires a minimal number of slots in tile of 3000, "
       "which is not compatible with a fixed tile layout of "},
      {"minimum against slots", needy, fixedSlots,
       "Model defines mode linear that requires minimal number of slots in a tile (4096) that "
       "is higher than the requested fixed number of slots (2048)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto plain = modesLinearPlain();
    plain->modes = {c.mode};
    std::string out;
    EXPECT_FALSE(compile(*plain, c.req, out).has_value());
    EXPECT_NE(out.find("**********\n" + c.reason), std::string::npos) << out;
    EXPECT_EQ(plain->heModels, 1);
  }
}

TEST(HeProfileOptimizerSimulationTest, AFamilyWithoutModesFindsNothing)
{
  auto plain = modesLinearPlain();
  plain->modes = {};
  std::string out;
  EXPECT_FALSE(compile(*plain, optimizerRequirements(option()), out).has_value());
  EXPECT_EQ(out, "Warning: Couldn't find any feasible HE profile for Lattigo_CKKS: none of its "
                 "contexts fits the model and the run requirements; the reasons below name the "
                 "limit each candidate broke\n"
                 "Printing representative reasons for not finding a feasible HE profile:\n\n");
}

TEST(HeProfileOptimizerSimulationTest, RequirementsNeedExactlyOneContextOption)
{
  auto plain = modesLinearPlain();
  HeRunRequirements two;
  two.setHeContextOptions({option(), option()});
  EXPECT_THROW(HeProfileOptimizer(*plain, two), std::invalid_argument);
}

// A bootstrappable requirement lattigo cannot meet is dropped with lattigo's own
// sentence: its bootstrappable sets of 16384 slots keep 31 fractional bits.
TEST(HeProfileOptimizerSimulationTest, ABootstrappableRequirementsReasonCarriesTheBackendsSentence)
{
  auto plain = modesLinearPlain();
  HeRunRequirements req = fixedLayout(TTShape({128, 128}));
  req.setFractionalPartPrecision(40, false);
  const HeProfileOptimizer opt(*plain, req);
  ProfileSearcher search(opt);
  EXPECT_FALSE(search.evaluateLayoutHelper(TTShape({128, 128}), TestLinear::linearMode(), true));
  const std::string out = search.reasonsText();
  EXPECT_NE(std::string::npos,
            out.find("An HE config requirement (security level 128, fractional precision 40 and "
                     "integer precision 10) is not feasible for Lattigo_CKKS with bootstrapping "
                     "at 16384 slots: it holds fewer than the 40 fractional bits asked\n"
                     "At 16384 slots, bootstrapping: lattigo's bootstrappable sets of 16384 "
                     "slots keep at most 31 fractional bits, below the 40 asked: ask for 31 or "
                     "fewer\n"))
      << out;
}

// Operations that cost a thousand times less from chain index 3 up make the
// bootstrappable variant, whose computation starts where a bootstrap lands (4), the
// cheaper one; asked for, the layout takes the variant that does not bootstrap.
TEST(HeProfileOptimizerSimulationTest, AskedForTheLayoutTakesTheVariantWithoutBootstrapping)
{
  auto plain = modesLinearPlain();
  const auto cheaperHigh = option([](int, int ci, int) { return int64_t(ci >= 3 ? 1 : 1000); },
                                  [](int type, int, int slots) {
                                    return int64_t(type + 1) * 1000 * (slots / 512);
                                  });
  HeRunRequirements req = fixedLayout(TTShape({128, 128}), cheaperHigh);
  req.setFractionalPartPrecision(30, false);
  const TTShape layout({128, 128});
  {
    const HeProfileOptimizer opt(*plain, req);
    const std::optional<HeProfile> either =
        ProfileSearcher(opt).evaluateLayout(layout, TestLinear::linearMode());
    ASSERT_TRUE(either.has_value());
    EXPECT_TRUE(either->getHeConfigRequirement().bootstrappable);
  }
  req.setPreferNonBootstrapping(true);
  const HeProfileOptimizer opt(*plain, req);
  const std::optional<HeProfile> without =
      ProfileSearcher(opt).evaluateLayout(layout, TestLinear::linearMode());
  ASSERT_TRUE(without.has_value());
  EXPECT_FALSE(without->getHeConfigRequirement().bootstrappable);
}

// Keys only for the rotations the model uses, bootstrappable profiles included where
// the backend's bootstrap brings keys of its own: lattigo's bootstrappable set held a
// key of 40 MB for every power of two. SEAL's bootstrap rotates with the context's
// keys, and its profile keeps them all.
TEST(HeProfileOptimizerSimulationTest, ABootstrappableProfileMakesKeysOnlyForItsRotations)
{
  auto plain = modesLinearPlain();
  struct Case
  {
    std::shared_ptr<const HeContext> option;
    HeConfigRequirement req;
    std::string code;
    RotationSetType expected;
  };
  std::vector<Case> cases;
  HeConfigRequirement lattigo(16384, 10, 31, 20, 128);
  lattigo.bootstrappable = true;
  lattigo.bootstrapConfig = LattigoContext().getBootstrapChainIndexes(lattigo);
  cases.push_back({option(), lattigo, "Lattigo_CKKS", CUSTOM_ROTATIONS});
#ifdef NORVANTA_HAVE_SEAL
  HeConfigRequirement seal = HeConfigRequirement::insecure(8192, 20, 50, 8);
  seal.bootstrapConfig = BootstrapConfig();
  cases.push_back({std::make_shared<FormulaOptionOf<SealCkksContext>>(), seal, "SEAL_CKKS",
                   DEFAULT_ROTATIONS});
#endif
  for (Case& c : cases) {
    c.req.bootstrappable = true;
    c.req.automaticBootstrapping = true;
    HeProfileOptimizer opt(*plain, optimizerRequirements(c.option));
    HeProfile profile = HeProfile::createForTest(c.req, TTShape({c.req.numSlots, 1}), "linear", 0,
                                                 false, false, NONE, c.code);
    profile.measures.usedRotations = {3, -5};
    ASSERT_TRUE(ProfileSearcher(opt).finalizeProfile(profile).has_value()) << c.code;
    const PublicFunctions& pf = profile.heConfReq.publicFunctions;
    EXPECT_EQ(pf.rotate(), c.expected) << c.code;
    if (c.expected == CUSTOM_ROTATIONS)
      EXPECT_EQ(pf.getRotationSteps(),
                RotateDependencyMapper::getUsedPowersOfTwoRotations(c.req.numSlots, {3, -5}))
          << c.code;
    EXPECT_TRUE(profile.heConfReq.bootstrappable) << c.code;
  }
}

// Compile's refusal is a value: compile warns it word for word, once, and writes it to
// standard output only for a verbose model; the caller that compiles on its own refuses
// with it nested, for nothing feasible and for a profile over a limit (a memory limit
// adds its verdict below).
TEST(HeProfileOptimizerSimulationTest, TheRefusalIsWarnedOnceAndNestedWithTheSameWords)
{
  auto plain = modesLinearPlain();
  ModelMode wide = TestLinear::linearMode();
  wide.minNumSlots = 40000;
  HeRunRequirements overTime = fixedLayout(TTShape({16384, 1}));
  overTime.setMaxPredictCpuTime(1);
  HeRunRequirements overMemory = fixedLayout(TTShape({16384, 1}));
  overMemory.setMaxInferenceMemory(1);
  const struct
  {
    std::vector<ModelMode> modes;
    HeRunRequirements req;
    std::string headline;
    bool memory;
  } cases[] = {
      {{wide}, optimizerRequirements(option()), "Couldn't find any feasible HE profile for ", false},
      {{TestLinear::linearMode()}, overTime, "Couldn't find any HE profile that meets", false},
      {{TestLinear::linearMode()}, overMemory, "Couldn't find any HE profile that meets", true},
  };
  const auto count = [](const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
      ++n;
    return n;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headline + (c.memory ? " (memory)" : ""));
    plain->modes = c.modes;
    CapturedWarnings warnings;
    testing::internal::CaptureStdout();
    const ProfileSearch search = HeModel::searchProfile(*plain, c.req);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(search.profile.has_value());
    EXPECT_EQ(search.refusal.rfind(c.headline, 0), 0u) << search.refusal;
    EXPECT_EQ(out, "");
    EXPECT_EQ(search.memoryVerdict.empty(), !c.memory);
    std::vector<WarningKind> kinds;
    std::string text;
    if (c.memory) {
      kinds.push_back(WarningKind::MEMORY);
      text += "Warning: " + search.memoryVerdict + "\n";
    }
    kinds.push_back(WarningKind::COMPILE);
    text += "Warning: " + search.refusal + "\n";
    EXPECT_EQ(warnings.kinds, kinds);
    EXPECT_EQ(warnings.text, text);

    // A verbose compile prints the lines once among its progress lines, and warns them
    // as before.
    plain->setVerbose(true);
    CapturedWarnings verboseWarnings;
    testing::internal::CaptureStdout();
    HeModel::searchProfile(*plain, c.req);
    const std::string verbose = testing::internal::GetCapturedStdout();
    plain->setVerbose(false);
    EXPECT_EQ(count(verbose, c.headline), 1u) << verbose;
    EXPECT_EQ(count(verbose, search.refusal + "\n"), 1u) << verbose;
    EXPECT_EQ(verboseWarnings.text, text);

    testing::internal::CaptureStdout();
    std::vector<std::string> chain;
    try {
      plain->getEmptyHeModel(*option())->compileAndInitOwnedHeContext(*plain, c.req);
    } catch (const std::exception& e) {
      std::function<void(const std::exception&)> walk = [&](const std::exception& x) {
        chain.push_back(x.what());
        try {
          std::rethrow_if_nested(x);
        } catch (const std::exception& inner) {
          walk(inner);
        }
      };
      walk(e);
    }
    testing::internal::GetCapturedStdout();
    std::vector<std::string> expected = {"HeModel - was unable to compile a model.",
                                         search.refusal};
    if (c.memory)
      expected.push_back(search.memoryVerdict);
    EXPECT_EQ(chain, expected);
  }
}

// Asked for fractional bits, the candidates ask lattigo for those that its noise (2^(b -
// f), b = 13.7 bits at 1024 slots and 1.1 more per doubling, with a rotation) leaves them:
// the bits asked and b rounded up, at each slot count; where none of those holds the
// model, no fewer than the default's, then the bits asked. The default asks its own bits,
// written out or not.
TEST(HeProfileOptimizerSimulationTest, CandidatesAskForTheFractionalBitsThatKeepThoseAsked)
{
  using Bits = HeProfileOptimizer::FractionalBits;
  auto plain = modesLinearPlain();
  struct Case
  {
    int asked; // -1: not set
    int slots;
    Bits how;
    int expected;
  };
  const std::vector<Case> cases = {
      {18, 512, Bits::KEEP_ASKED, 31},
      {18, 4096, Bits::KEEP_ASKED, 34},
      {18, 32768, Bits::KEEP_ASKED, 38},
      {18, 4096, Bits::NO_FEWER_THAN_DEFAULT, 36},
      {18, 4096, Bits::AS_ASKED, 18},
      {40, 512, Bits::KEEP_ASKED, 53},
      {40, 32768, Bits::KEEP_ASKED, 60},
      {40, 512, Bits::NO_FEWER_THAN_DEFAULT, 40},
      {48, 32768, Bits::KEEP_ASKED, -1},
      {48, 512, Bits::AS_ASKED, 48},
      {36, 4096, Bits::KEEP_ASKED, 36},
      {-1, 4096, Bits::KEEP_ASKED, 36},
  };
  for (const Case& c : cases) {
    HeRunRequirements req = optimizerRequirements(option());
    {
      CapturedWarnings quiet;
      req.setNotSecure();
    }
    if (c.asked != -1)
      req.setFractionalPartPrecision(c.asked, true);
    const HeProfileOptimizer opt(*plain, req);
    const bool asked = c.asked != -1 && c.asked != 36;
    EXPECT_EQ(opt.getKeptBitsAsked(), asked ? c.asked : -1) << c.asked;
    const int bits = opt.fractionalBitsAt(c.slots, c.how);
    EXPECT_EQ(bits, c.expected) << c.asked << " at " << c.slots;
    if (c.how == Bits::KEEP_ASKED && bits > 0 && asked) {
      // The fewest that keep them: one bit fewer keeps fewer.
      EXPECT_GE(opt.keptFractionalBits(HeConfigRequirement::insecure(c.slots, 1, bits, 10)), c.asked);
      EXPECT_LT(opt.keptFractionalBits(HeConfigRequirement::insecure(c.slots, 1, bits - 1, 10)),
                c.asked);
    }
  }
}

// Compile takes a context that keeps the bits asked where one holds the model, and
// says nothing of them; where none does (45 bits and the noise pass the 50 that 10
// integer bits leave a prime of 60), it takes the bits asked and says what they keep.
TEST(HeProfileOptimizerSimulationTest, ProfilesKeepTheBitsAskedOrSayWhatTheyKeep)
{
  auto plain = modesLinearPlain(2);
  std::map<int, std::string> said;
  for (int asked : {-1, 36, 18, 45}) {
    HeRunRequirements req = optimizerRequirements(option());
    {
      CapturedWarnings quiet;
      req.setNotSecure();
    }
    if (asked != -1)
      req.setFractionalPartPrecision(asked, true);
    std::string out;
    const std::optional<HeProfile> p = compile(*plain, req, out);
    ASSERT_TRUE(p.has_value()) << out;
    const HeConfigRequirement& r = p->getHeConfigRequirement();
    const int kept = HeProfileOptimizer(*plain, req).keptFractionalBits(r);
    const bool fewer = out.find("fewer than the") != std::string::npos;
    if (asked == 18) {
      EXPECT_GE(kept, 18) << out;
      EXPECT_FALSE(fewer) << out;
    }
    if (asked == 45) {
      EXPECT_LT(kept, 45);
      EXPECT_NE(out.find("values of magnitude up to 1 keep about " + std::to_string(kept) +
                         " fractional bits, fewer than the 45 asked"),
                std::string::npos)
          << out;
      EXPECT_NE(out.find("No context of Lattigo_CKKS that holds this model keeps them"),
                std::string::npos)
          << out;
    }
    said[asked] = std::to_string(r.numSlots) + " " + std::to_string(r.fractionalPartPrecision) +
                  (fewer ? " fewer" : "");
  }
  EXPECT_EQ(said[-1], said[36]);
}
