// The optimiser's estimate of a run's peak memory and its search under a memory limit.

#include "ai/OptimizerTestUtils.h"

#include "norvanta/ai/HeModel.h"
#include "norvanta/ai/compile/HeProfileOptimizer.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/hebase/counting/EmptyContext.h"
#include "norvanta/hebase/mockup/MockupContext.h"
#include "norvanta/hebase/counting/LiveTileMemory.h"
#include "norvanta/base/ParallelIteration.h"
#include "norvanta/base/MemoryBudget.h"
#include "base/CapturedWarnings.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// A ciphertext at chain index c of s slots takes (c + 1) * s bytes, a plaintext half
// that; contexts and keys a fixed megabyte.
int64_t levelSizes(int type, int ci, int slots)
{
  if (type == RunStats::OBJ_CTILE)
    return int64_t(ci + 1) * slots;
  if (type == RunStats::OBJ_PTILE)
    return int64_t(ci + 1) * slots / 2;
  return 1000000;
}

std::shared_ptr<FormulaOption> levelSizedOption()
{
  return std::make_shared<FormulaOption>(
      [](int op, int, int slots) { return int64_t(op + 1) * (slots / 512); }, levelSizes);
}

std::optional<HeProfile> compile(const PlainModel& plain, const HeRunRequirements& req,
                                 std::string& out, CapturedWarnings& warnings)
{
  testing::internal::CaptureStdout();
  std::optional<HeProfile> res;
  try {
    res = HeProfileOptimizer(plain, req).getOptimizedProfile();
  } catch (...) {
    out = testing::internal::GetCapturedStdout();
    throw;
  }
  out = testing::internal::GetCapturedStdout();
  return res;
}

// y = x.w + b squared over 16384 features, each sample a tile of its own at the
// largest slot count (the batch multiplies the inputs' tiles); `batch` fixes the batch
// size in the model's own hyper-parameters.
std::shared_ptr<ModesLinearPlain> wideLinearPlain(int batch = -1)
{
  auto plain = std::make_shared<ModesLinearPlain>();
  plain->n = 16384;
  plain->w.assign(16384, 0.001);
  plain->batchSize = batch;
  PlainModelHyperParams hp;
  if (batch != -1)
    hp.setModelSpecifiedFixedBatchSize(true);
  plain->init(hp, {}, {});
  return plain;
}

// The simulator as an option of the search, which asks for the slot counts it offers.
class MockupOption : public FormulaOptionOf<MockupContext>
{
public:
  int getMinSupportedNumSlots() const override { return 16; }
  int getMaxSupportedNumSlots() const override { return 32768; }
};

HeRunRequirements batchOf(int batch, std::optional<int64_t> limit = std::nullopt)
{
  HeRunRequirements req = optimizerRequirements(levelSizedOption());
  req.optimizeForBatchSize(batch);
  req.setExhaustiveSearch(true);
  if (limit)
    req.setMaxInferenceMemory(*limit);
  return req;
}

} // namespace

TEST(LiveTileMemoryTest, KeepsTheHighWaterMarkForEveryOffsetTheRunMayEndWith)
{
  // Ciphertexts of 10 bytes a chain index above the offset (10 at the offset),
  // plaintexts of 1; offsets 2 and 3 are kept.
  std::vector<int64_t> c, p;
  for (int i = 0; i < 8; ++i) {
    c.push_back(10 * (i + 1));
    p.push_back(1);
  }
  LiveTileMemory live(c, p, 2, 3);
  live.move(LiveTileMemory::CIPHERTEXT, -1, 5);  // 40 at offset 2, 30 at 3
  live.move(LiveTileMemory::CIPHERTEXT, -1, 5);
  live.move(LiveTileMemory::PLAINTEXT, -1, 4);
  EXPECT_EQ(81, live.live(2));
  EXPECT_EQ(61, live.live(3));
  live.move(LiveTileMemory::CIPHERTEXT, 5, 3);  // rescaled twice: 20 at offset 2, 10 at 3
  live.move(LiveTileMemory::CIPHERTEXT, 5, -1);
  EXPECT_EQ(21, live.live(2));
  EXPECT_EQ(81, live.peak(2));
  EXPECT_EQ(61, live.peak(3));
  live.restartPeak();
  EXPECT_EQ(21, live.peak(2));
  // Offsets outside the kept range, and a tile beyond the measured sizes, are unknown.
  EXPECT_EQ(-1, live.live(1));
  EXPECT_EQ(-1, live.peak(4));
  live.move(LiveTileMemory::CIPHERTEXT, -1, 20);
  EXPECT_EQ(-1, live.live(2));
  EXPECT_EQ(-1, live.peak(2));
  live.move(LiveTileMemory::CIPHERTEXT, 20, -1);
  EXPECT_EQ(21, live.live(2));
  EXPECT_THROW(LiveTileMemory(c, p, 3, 2), std::invalid_argument);
}

namespace {

// A loop of `size` iterations, each keeping one ciphertext and holding `temporaries`
// more while it runs, reported as the dry run's single thread runs it; `nested` runs a
// loop of 8 iterations keeping one and holding 5 more inside each.
void runLoop(LiveTileMemory& live, int size, int temporaries, bool nested = false)
{
  for (int i = 0; i < size; ++i) {
    const ParallelIteration iteration(size);
    live.move(LiveTileMemory::CIPHERTEXT, -1, 1);
    for (int t = 0; t < temporaries; ++t)
      live.move(LiveTileMemory::CIPHERTEXT, -1, 1);
    if (nested)
      runLoop(live, 8, 5);
    for (int t = 0; t < temporaries; ++t)
      live.move(LiveTileMemory::CIPHERTEXT, 1, -1);
  }
}

} // namespace

TEST(LiveTileMemoryTest, ThreadsHoldTheirIterationsTilesBesideThePeak)
{
  // Ciphertexts of 10 bytes at chain index 1, offset 0.
  struct Case
  {
    const char* what;
    int size, temporaries, threads;
    bool nested;
    int64_t peak, concurrent;
  };
  // One iteration adds its kept tile and its temporaries (10 + 10 t bytes); the other
  // threads each run one beside the peak, no more threads than iterations.
  const std::vector<Case> cases = {
      {"one thread", 4, 3, 1, false, 70, 70},
      {"four threads", 4, 3, 4, false, 70, 70 + 3 * 40},
      {"more threads than iterations", 2, 3, 8, false, 50, 50 + 1 * 40},
      {"no temporaries", 4, 0, 4, false, 40, 40 + 3 * 10},
      // An inner loop runs on its outer iteration's thread: counted inside it only. Each
      // outer iteration adds its tile, the inner loop's 8 and 5 temporaries at most.
      {"nested loops", 2, 0, 4, true, 230, 230 + 1 * 140},
  };
  for (const Case& c : cases) {
    LiveTileMemory live({10, 10}, {1, 1}, 0, 0);
    ParallelIteration::Observer* previous = ParallelIteration::observe(&live);
    runLoop(live, c.size, c.temporaries, c.nested);
    ParallelIteration::observe(previous);
    EXPECT_EQ(c.peak, live.peak(0)) << c.what;
    EXPECT_EQ(c.concurrent, live.concurrentPeak(0, c.threads)) << c.what;
    // Iterations nobody observes add nothing beside the peak.
    runLoop(live, 2, 50);
    EXPECT_EQ(c.concurrent - c.peak, live.concurrentPeak(0, c.threads) - live.peak(0)) << c.what;
    live.restartPeak();
    EXPECT_EQ(live.live(0), live.concurrentPeak(0, c.threads)) << c.what;
  }
}

// A pool that keeps what each size of tile took (SEAL's) holds each size's own most, at
// whatever moment it came: more than the most of all sizes at once.
TEST(LiveTileMemoryTest, APoolHoldsTheMostOfEachSize)
{
  // Ciphertexts of 10, 20 and 30 bytes at chain indexes 0 to 2, plaintexts of 1.
  LiveTileMemory live({10, 20, 30}, {1, 1, 1}, 0, 0);
  live.move(LiveTileMemory::CIPHERTEXT, -1, 2);
  live.move(LiveTileMemory::CIPHERTEXT, -1, 2); // 60 at index 2
  live.move(LiveTileMemory::CIPHERTEXT, 2, 1);
  live.move(LiveTileMemory::CIPHERTEXT, 2, 1); // rescaled: 40 at index 1
  live.move(LiveTileMemory::CIPHERTEXT, -1, 1);
  live.move(LiveTileMemory::PLAINTEXT, -1, 0); // 61 at index 1 and 0
  live.move(LiveTileMemory::CIPHERTEXT, 1, -1);
  live.move(LiveTileMemory::PLAINTEXT, 0, -1);
  EXPECT_EQ(61, live.peak(0));
  EXPECT_EQ(2 * 30 + 3 * 20 + 1, live.pooledPeak(0, 1));
  // What the pool keeps stays after a restart of the peak.
  live.restartPeak();
  EXPECT_EQ(40, live.peak(0));
  EXPECT_EQ(121, live.pooledPeak(0, 1));
  // The other threads' iterations beside it, as beside the peak.
  {
    ParallelIteration::Observer* previous = ParallelIteration::observe(&live);
    runLoop(live, 4, 3);
    ParallelIteration::observe(previous);
  }
  for (int threads : {1, 4, 8})
    EXPECT_EQ(live.concurrentPeak(0, threads) - live.peak(0),
              live.pooledPeak(0, threads) - live.pooledPeak(0, 1))
        << threads;
  EXPECT_EQ(-1, live.pooledPeak(1, 1));
  // A size without a measure makes the pool's most unknown.
  live.move(LiveTileMemory::CIPHERTEXT, -1, 5);
  EXPECT_EQ(-1, live.pooledPeak(0, 1));
}

TEST(LiveTileMemoryTest, TheDryRunCountsCopiesRescalesAndDropsAtTheImitatedSizes)
{
  EmptyContext he;
  he.setEstimatedMeasures(levelSizedOption()->getEstimatedMeasures());
  he.init(HeConfigRequirement::insecure(512, 10, 30, 10));
  he.trackLiveTiles();
  const std::shared_ptr<LiveTileMemory>& live = he.getLiveTileMemory();
  ASSERT_NE(nullptr, live);
  // The run may end anywhere from the top down to 50 below it: offsets 0 to 10.
  const Encoder enc(he);
  {
    CTile a(he);
    EXPECT_EQ(0, live->live(0));
    enc.encodeEncrypt(a, std::vector<double>(512, 0.5), 6);
    CTile b(a);
    EXPECT_EQ(2 * 7 * 512, live->live(0));
    EXPECT_EQ(2 * 3 * 512, live->live(4));
    EXPECT_EQ(7 * 512, a.getEstimatedMemoryUsageBytes());
    b.multiply(a);
    EXPECT_EQ(7 * 512 + 6 * 512, live->live(0));
    PTile p(he);
    enc.encode(p, std::vector<double>(512, 0.5), 2);
    EXPECT_EQ(7 * 512 + 6 * 512 + 3 * 256, live->live(0));
  }
  EXPECT_EQ(0, live->live(0));
  EXPECT_EQ(7 * 512 + 6 * 512 + 3 * 256, live->peak(0));
}

TEST(HeProfileOptimizerMemoryTest, ThePeakHoldsTheContextModelAndInputsAndIsPrinted)
{
  auto plain = wideLinearPlain();
  std::string out;
  CapturedWarnings warnings;
  const std::optional<HeProfile> p = compile(*plain, batchOf(16), out, warnings);
  ASSERT_TRUE(p.has_value()) << out;
  const ModelMeasures& m = p->measures;
  ASSERT_GT(m.peakMemory, 0);
  EXPECT_GE(m.peakMemory, m.contextMemory + m.modelMemory + m.inputMemory);
  EXPECT_EQ(HeProfileOptimizer::getInferenceMemory(m), m.peakMemory);
  std::ostringstream printed;
  printed << *p;
  EXPECT_NE(printed.str().find("Estimated peak memory (MB): "), std::string::npos);
}

TEST(HeProfileOptimizerMemoryTest, ABatchTheLimitCannotHoldIsHalvedUntilItFits)
{
  auto plain = wideLinearPlain();
  std::string out;
  CapturedWarnings warnings;
  std::map<int, int64_t> peak;
  for (int batch : {16, 32, 64}) {
    const std::optional<HeProfile> p = compile(*plain, batchOf(batch), out, warnings);
    ASSERT_TRUE(p.has_value()) << out;
    ASSERT_EQ(batch, p->getOptimalBatchSize());
    peak[batch] = p->measures.peakMemory;
  }
  // Each sample takes a tile of its own.
  ASSERT_LT(peak[16], peak[32]);
  ASSERT_LT(peak[32], peak[64]);

  const std::optional<HeProfile> p = compile(*plain, batchOf(64, peak[16]), out, warnings);
  ASSERT_TRUE(p.has_value()) << out;
  EXPECT_EQ(16, p->getOptimalBatchSize());
  EXPECT_LE(p->measures.peakMemory, peak[16]);
  EXPECT_TRUE(warnings.kinds.empty()) << warnings.text;
}

TEST(HeProfileOptimizerMemoryTest, NothingUnderTheLimitIsRefusedNamingEstimateLimitAndNearest)
{
  auto plain = wideLinearPlain();
  std::string out;
  CapturedWarnings warnings;
  EXPECT_FALSE(compile(*plain, batchOf(8, 1000), out, warnings).has_value());
  EXPECT_EQ(out, "");
  ASSERT_EQ((std::vector<WarningKind>{WarningKind::MEMORY, WarningKind::COMPILE}), warnings.kinds)
      << warnings.text;
  const std::string& w = warnings.text;
  EXPECT_NE(w.find("Couldn't find any HE profile that meets the HE run requirements with "
                   "respect to memory and/or timing."),
            std::string::npos)
      << w;
  EXPECT_NE(w.find("the estimated peak memory of the nearest feasible profile, "), std::string::npos)
      << w;
  // A limit below a megabyte reads as it was set, not as "0 MB".
  EXPECT_NE(w.find("is above the limit on inference memory (setMaxInferenceMemory), 1000 bytes."),
            std::string::npos)
      << w;
  // (" 0 MB": a figure such as "20 MB" reads as it should.)
  EXPECT_EQ(w.find(" 0 MB"), std::string::npos) << w;
  // Halved down to a single sample, and still above the limit: the nearest of the
  // batches tried is named.
  EXPECT_NE(w.find("The nearest feasible profile: "), std::string::npos) << w;
  EXPECT_NE(w.find(" slots, tile layout "), std::string::npos) << w;
  EXPECT_NE(w.find(", batch size "), std::string::npos) << w;
  // No batch of those tried fits, and the verdict says so rather than advise one: the
  // limit is the user's to raise, the machine's memory is not what broke it.
  EXPECT_NE(w.find(". No batch size fits: at the smallest tried, 1 sample, the estimated peak "
                   "memory, "),
            std::string::npos)
      << w;
  EXPECT_NE(w.find("; raise the limit on inference memory (setMaxInferenceMemory)."),
            std::string::npos)
      << w;
  EXPECT_EQ(w.find("more memory"), std::string::npos) << w;
  EXPECT_NE(w.find("Found the following feasible profile that does not meet the HE run "
                   "requirements:\n"),
            std::string::npos)
      << w;
}

// Each memory limit that breaks is named with its own figure, not the peak's; a memory
// the batch does not shrink is said to be the same at every batch; and the way out is
// the limit set, never "a machine with more memory".
TEST(HeProfileOptimizerMemoryTest, AMemoryLimitThatBreaksIsNamedWithItsOwnFigure)
{
  struct Case
  {
    std::string what;
    void (HeRunRequirements::*set)(int64_t);
    std::string limit;
    bool shrinksWithTheBatch;
  };
  auto plain = wideLinearPlain();
  for (const Case& c :
       {Case{"estimated input memory", &HeRunRequirements::setMaxInputMemory,
             "the limit on input memory (setMaxInputMemory)", true},
        Case{"estimated model memory", &HeRunRequirements::setMaxModelMemory,
             "the limit on model memory (setMaxModelMemory)", false}}) {
    HeRunRequirements req = batchOf(8);
    (req.*c.set)(1000);
    std::string out;
    CapturedWarnings warnings;
    EXPECT_FALSE(compile(*plain, req, out, warnings).has_value()) << c.what;
    const std::string& w = warnings.text;
    EXPECT_NE(w.find("no profile fits the memory: the " + c.what + " of the nearest feasible "
                     "profile, "),
              std::string::npos)
        << w;
    EXPECT_NE(w.find("is above " + c.limit + ", 1000 bytes. "), std::string::npos) << w;
    EXPECT_NE(w.find("No batch size fits: at the smallest tried, 1 sample, the " + c.what + ", "),
              std::string::npos)
        << w;
    EXPECT_EQ(w.find(", the same at every batch tried") == std::string::npos,
              c.shrinksWithTheBatch)
        << w;
    EXPECT_NE(w.find("; raise " + c.limit + "."), std::string::npos) << w;
    for (const char* wrong : {" 0 MB", "more memory", "needs about"})
      EXPECT_EQ(w.find(wrong), std::string::npos) << wrong << "\n" << w;
  }
}

// Where a memory and a time limit combine, the refusal says which limit each batch
// tried breaks and the largest batch that fits the memory, where it named neither.
TEST(HeProfileOptimizerMemoryTest, WithMemoryAndTimeLimitsEachBatchIsToldTheLimitItBreaks)
{
  auto plain = wideLinearPlain();
  std::string out;
  std::optional<HeProfile> sixteen;
  {
    CapturedWarnings quiet;
    sixteen = compile(*plain, batchOf(16), out, quiet);
  }
  ASSERT_TRUE(sixteen.has_value()) << out;
  HeRunRequirements req = batchOf(32, sixteen->measures.peakMemory);
  req.setMaxPredictCpuTime(1);
  CapturedWarnings warnings;
  EXPECT_FALSE(compile(*plain, req, out, warnings).has_value());
  const std::string& w = warnings.text;
  const size_t said = w.find("\nThe limits each batch size tried breaks: 32 samples: the estimated "
                             "peak memory, ");
  ASSERT_NE(said, std::string::npos) << w;
  EXPECT_NE(w.find("; 16 samples: the estimated predict CPU time, ", said), std::string::npos) << w;
  EXPECT_NE(w.find(" is above the limit on predict CPU time (setMaxPredictCpuTime), 1 "
                   "microsecond.",
                   said),
            std::string::npos)
      << w;
  EXPECT_NE(w.find(". The largest batch that fits the memory: 16 samples (optimizeForBatchSize).",
                   said),
            std::string::npos)
      << w;
}

TEST(HeProfileOptimizerMemoryTest, ABatchTheModelFixesIsNeverHalved)
{
  auto plain = wideLinearPlain(64);
  HeRunRequirements req = optimizerRequirements(levelSizedOption());
  req.setMaxInferenceMemory(1000);
  std::string out;
  CapturedWarnings warnings;
  EXPECT_FALSE(compile(*plain, req, out, warnings).has_value()) << out;
  EXPECT_NE(warnings.text.find(", batch size 64, "), std::string::npos) << warnings.text << out;
}

TEST(HeProfileOptimizerMemoryTest, WithoutALimitTheSearchHoldsToTheMemoryAvailable)
{
  auto plain = wideLinearPlain();
  HeProfileOptimizer computing(*plain, batchOf(16));
  const AvailableMemory have = MemoryBudget::available();
  if (have.known())
    EXPECT_NEAR(static_cast<double>(have.bytes), static_cast<double>(computing.getInferenceMemoryLimit()),
                1e9);
  else
    EXPECT_EQ(HeRunRequirements::NO_LIMIT, computing.getInferenceMemoryLimit());
  // A simulator's tiles hold values, not ciphertexts: its runs are held to no budget.
  HeProfileOptimizer simulating(*plain, optimizerRequirements(std::make_shared<MockupOption>()));
  EXPECT_EQ(HeRunRequirements::NO_LIMIT, simulating.getInferenceMemoryLimit());
  HeProfileOptimizer limited(*plain, batchOf(16, 12345));
  EXPECT_EQ(12345, limited.getInferenceMemoryLimit());
}

// The user's limit on inference memory holds the run to at most what is available here,
// never to more: a limit above it is capped, one below it stays.
TEST(HeProfileOptimizerMemoryTest, TheUsersLimitIsCappedAtTheMemoryAvailable)
{
  const AvailableMemory have = MemoryBudget::available();
  if (!have.known())
    GTEST_SKIP() << "the memory available to this process cannot be read";
  auto plain = wideLinearPlain();
  for (const int64_t limit : {HeRunRequirements::NO_LIMIT, HeRunRequirements::NO_LIMIT - 1,
                              int64_t(1000)}) {
    SCOPED_TRACE(limit);
    HeRunRequirements req = batchOf(8);
    if (limit != HeRunRequirements::NO_LIMIT)
      req.setMaxInferenceMemory(limit);
    const HeProfileOptimizer opt(*plain, req);
    const int64_t expected =
        static_cast<uint64_t>(limit) < have.bytes ? limit : static_cast<int64_t>(have.bytes);
    // Another thread may change what is available between the two reads.
    EXPECT_NEAR(static_cast<double>(opt.getInferenceMemoryLimit()), static_cast<double>(expected),
                limit == 1000 ? 0.0 : 0.05 * static_cast<double>(have.bytes));
  }
}
