/*
 * Runs a small linear model with circuit optimization and holds its predictions against those of
 * the same model encoded with a regular profile. The scheduling strategy and worker counts go into
 * a profile, encodeEncrypt prepares the circuit from it, and predictSamples then runs the circuit;
 * configuration errors surface in encodeEncrypt, oversized inputs in predict. Time estimates,
 * developer flags and the context for GPU processes therefore have to be in place before
 * encodeEncrypt. Some tests also use files on disk and flags that outlive a single model, so they
 * clean up after themselves.
 */
#include "ai/HeModelTestUtils.h"
#include "ai/TestLinear.h"
#include "base/TestHelpers.h"
#include "norvanta/ai/ModelIoEncoder.h"
#include "norvanta/circuit/Circuit.h"
#include "norvanta/circuit/MultiGpuUtils.h"
#include "norvanta/hebase/RunStats.h"
#include "norvanta/hebase/counting/TrackingContext.h"
#include "norvanta/base/InternalFlags.h"
#include "norvanta/math/tiletensor/EncryptedData.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <stdexcept>
#include <string>
#include <thread>

namespace norvanta {
namespace {

using namespace testutil;

// Both memory limits are 2^30 bytes per worker, not a total to be shared: WorkerList expects the
// full amount on each entry. The defaults give two CPU workers and no GPU worker.
HeProfile circuitProfile(const std::string& strategy, int threads = 2, int gpus = 0)
{
  HeProfile p = linearProfile({4, 4}, true, 4, NONE, true);
  p.circuitSchedulingStrategy = strategy;
  p.circuitNumThreads = threads;
  p.circuitGpuWorkers = gpus;
  p.circuitMemoryLimit = int64_t(1) << 30;
  p.circuitGpuMemoryLimit = int64_t(1) << 30;
  return p;
}

// Equal estimates for every operation on both devices, as the list scheduler needs.
void setMeasures(HeContext& he)
{
  // One entry per combination of operation, chain index 0 to 10 inclusive, and device, all for
  // this context's slot count. A model using a higher chain index would need the range extended.
  std::map<std::string, int64_t> m;
  for (int op = 0; op < RunStats::NUM_OPERATION_TYPES; ++op)
    for (int ci = 0; ci <= 10; ++ci)
      for (DeviceType d : {DEVICE_CPU, DEVICE_GPU})
        m[RunStats::getTimeKey(static_cast<RunStats::OperationType>(op), ci, he.slotCount(), d)] =
            10;
  // The cast to a reference throws std::bad_cast if the context is not a TrackingContext, so a
  // wrong kind of context fails here rather than later in scheduling.
  dynamic_cast<TrackingContext&>(he).setEstimatedMeasures(m);
}


// Builds its own context and model on each call, so the reference values share no state with the
// circuit model under test.
std::vector<double> regularOutputs()
{
  const HeProfile regular = linearProfile({4, 4}, true);
  const auto he = contextFor(regular);
  TestLinear model(*he);
  model.encodeEncrypt(*linearPlain(), regular);
  return predictSamples(model, 3);
}

TEST(HeModelCircuitTest, EveryStrategyPredictsTheRegularOutputs)
{
  const std::vector<double> expected = regularOutputs();
  struct Case
  {
    std::string strategy;
    int gpus;
  };
  for (const Case& c : std::vector<Case>{{"", 0},
                                         {"dev_pres", 0},
                                         {"gpu_mem", 0},
                                         {"heft", 0},
                                         {"emb", 0},
                                         {"mtiles_on_cpu", 1},
                                         {"ping_pong", 0}}) {
    SCOPED_TRACE("strategy '" + c.strategy + "'");
    const HeProfile profile = circuitProfile(c.strategy, 2, c.gpus);
    const auto he = contextFor(profile);
    // The estimates must be stored before encodeEncrypt, since that call is what sets up the
    // schedule.
    if (c.strategy == "heft")
      setMeasures(*he);
    TestLinear model(*he);
    model.encodeEncrypt(*linearPlain(), profile);
    EXPECT_TRUE(model.getIsCircuitOptimization());
    // A circuit model reports itself as not initialized even though it is ready to predict, so
    // isInitialized cannot serve as a readiness check in this mode.
    EXPECT_FALSE(model.isInitialized());
    // The second run shows that predicting does not use up the prepared circuit or its constants.
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE("run " + std::to_string(run));
      std::vector<double> got;
      EXPECT_NO_THROW(got = predictSamples(model, 3));
      expectNear(got, expected);
    }
  }
}

TEST(HeModelCircuitTest, PredictionsFromSeveralThreadsTakeTurnsAtTheRunner)
{
  const std::vector<double> expected = regularOutputs();
  const HeProfile profile = circuitProfile("", 2);
  const auto he = contextFor(profile);
  TestLinear model(*he);
  model.encodeEncrypt(*linearPlain(), profile);
  // Both vectors get their final size before a thread starts, so nothing reallocates and each
  // thread writes only its own element.
  std::vector<std::vector<double>> got(4);
  std::vector<std::string> errors(got.size());
  std::vector<std::thread> pool;
  for (size_t t = 0; t < got.size(); ++t)
    pool.emplace_back([&, t] {
      // An exception leaving a thread function would call std::terminate and end the whole test
      // program, so the message is kept for the main thread to check.
      try {
        got[t] = predictSamples(model, 3);
      } catch (const std::exception& e) {
        errors[t] = e.what();
      }
    });
  // Results may be read only after the joins, and destroying a thread that is still joinable would
  // terminate the program.
  for (std::thread& th : pool)
    th.join();
  for (size_t t = 0; t < got.size(); ++t) {
    SCOPED_TRACE("thread " + std::to_string(t));
    EXPECT_EQ(errors[t], "");
    expectNear(got[t], expected);
  }
}

TEST(HeModelCircuitTest, RefusalsLeaveTheModelUninitialised)
{
  // Strategy names are case-sensitive: "HEFT" is refused here, while "heft" is accepted further
  // down.
  const HeProfile capitals = circuitProfile("HEFT");
  const auto he = contextFor(capitals);
  TestLinear model(*he);
  try {
    model.encodeEncrypt(*linearPlain(), capitals);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Initializing TestLinear with circuit optimization failed: "
                           "HeModel::initCircuit - unrecognized circuit scheduling strategy. Given "
                           "strategy: HEFT");
    // rethrow_if_nested does nothing when there is no nested exception, so this also proves that
    // the original error travels inside the one carrying the model's name.
    EXPECT_THROW(std::rethrow_if_nested(e), std::runtime_error);
  }
  EXPECT_THROW(model.getProfile(), std::runtime_error);
  setMeasures(*const_cast<HeContext*>(he.get()));
  // The same object is used again on purpose: a refused attempt must leave nothing behind that
  // blocks or distorts a later one.
  model.encodeEncrypt(*linearPlain(), circuitProfile("heft"));
  expectNear(predictSamples(model, 3), regularOutputs());

  TestLinear fitting(*he);
  EXPECT_EQ(errorOf([&] { fitting.encodeEncrypt(*linearPlain(true), circuitProfile("")); }),
            "Initializing TestLinear with circuit optimization failed: Fit is not yet supported "
            "for a model with circuit optimization");
  EXPECT_THROW(fitting.getProfile(), std::runtime_error);

  TestLinear multiGpu(*he);
  // One CPU worker meets half of the condition, so the refusal comes from the absent non-mockup
  // context.
  EXPECT_EQ(errorOf([&] { multiGpu.encodeEncrypt(*linearPlain(), circuitProfile("", 1, 2)); }),
            "Initializing TestLinear with circuit optimization failed: Circuit optimization with "
            "two or more GPU workers requires a non-mockup context and exactly one CPU worker");
}

TEST(HeModelCircuitTest, InputsBeyondOneBatchAreRefusedBeforeAnyRun)
{
  const HeProfile profile = circuitProfile("");
  const auto he = contextFor(profile);
  TestLinear model(*he);
  model.encodeEncrypt(*linearPlain(), profile);
  const ModelIoEncoder encoder = model.createModelIoEncoder();

  EncryptedData two(*he);
  // Six samples at four per batch need two batches, the second partly filled, which is one more
  // than the circuit takes.
  encoder.encodeEncrypt(two, {linearSamples(6)});
  ASSERT_EQ(two.getNumBatches(), 2u);
  EncryptedData out(*he);
  EXPECT_EQ(errorOf([&] { model.predict(out, two); }),
            "Predict with circuit optimization can be done with a single batch only");
  // The output stays empty, so the refusal comes before any result is stored.
  EXPECT_EQ(out.getNumBatches(), 0u);

  // One tensor spanning two batch tiles.
  auto wide = std::make_shared<CTileTensor>(*he);
  DoubleTensor x = *linearSamples(6);
  // Encoding directly with TTEncoder puts all six samples into one tensor with two tiles along the
  // batch dimension. That gets past the check on the number of batches and reaches the one on the
  // number of elements.
  TTEncoder(*he).encodeEncrypt(*wide, TTShape({4, 4}), x, model.getBaseChainIndex());
  const std::string msg = errorOf([&] { model.predict({wide}); });
  EXPECT_NE(msg.find("Circuit optimization can be used only with number of elements not "
                     "exceeding the batch size"),
            std::string::npos)
      << msg;
  // The runner is left ready: the model still predicts.
  expectNear(predictSamples(model, 3), regularOutputs());
}

// Restores the developer flags of the cached circuit however the test ends.
struct CachedCircuitFlags
{
  CachedCircuitFlags(const std::string& path, bool save, bool load)
  {
    set(path, save, load);
  }
  // The flags are reached through a global accessor, so values left set would affect models built
  // later. The destructor resets them on an early return or exception too.
  ~CachedCircuitFlags() { set("", false, false); }
  static void set(const std::string& path, bool save, bool load)
  {
    norvantaInternalFlags().setString("cachedCircuitPath", path);
    norvantaInternalFlags().setBool("cachedCircuitSave", save);
    norvantaInternalFlags().setBool("cachedCircuitLoad", load);
  }
};

TEST(HeModelCircuitTest, CachedCircuitSavesThenLoads)
{
  // The process id keeps test programs running at the same time from sharing a file.
  const std::string path = ::testing::TempDir() + "cached_circuit_" +
                           std::to_string(::getpid()) + ".bin";
  const HeProfile profile = circuitProfile("");
  const auto he = contextFor(profile);
  const std::vector<double> expected = regularOutputs();
  {
    // The flags object must be alive during encodeEncrypt, where the circuit is saved or loaded.
    CachedCircuitFlags flags(path, true, false);
    TestLinear recorded(*he);
    ::testing::internal::CaptureStdout();
    recorded.encodeEncrypt(*linearPlain(), profile);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Saving circuit to file '" + path + "' . . .\n");
    expectNear(predictSamples(recorded, 3), expected);
  }
  // Reading the file without a model shows that it holds a real circuit with nodes, before the
  // loading path relies on it.
  circuit::Circuit saved;
  saved.loadFromFile(path);
  EXPECT_GT(saved.getNodes().size(), 0u);
  {
    CachedCircuitFlags flags(path, false, true);
    TestLinear loaded(*he);
    ::testing::internal::CaptureStdout();
    loaded.encodeEncrypt(*linearPlain(), profile);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Loading circuit from file '" + path + "' . . .\n");
    expectNear(predictSamples(loaded, 3), expected);
  }
  std::remove(path.c_str());
}

// A family that hands its circuit path a context for the GPU processes.
class MultiGpuLinear : public TestLinear
{
public:
  using TestLinear::TestLinear;
  // Must be called before encodeEncrypt; without this context, two or more GPU workers are
  // refused.
  void setNonMockupContext(std::shared_ptr<HeContext> c) { nonMockupContext = std::move(c); }
};

TEST(HeModelCircuitTest, GpuConstantsAreWrittenByAChildProcess)
{
  const HeProfile profile = circuitProfile("ping_pong", 1, 2);
  const auto he = contextFor(profile);
  const std::shared_ptr<HeContext> gpuContext = contextFor(profile);
  // Both names derive from the id of the model's own context, not of gpuContext, although
  // gpuContext is what gets saved under the first name.
  const std::string contextFile = circuit::MultiGpuUtils::getContextFileName(he->getContextId());
  const std::string constantsFile =
      circuit::MultiGpuUtils::getConstantsFileName(he->getContextId());
  // A context file left by an earlier run would let the first attempt succeed, and that attempt is
  // meant to fail.
  std::remove(contextFile.c_str());
  std::remove(constantsFile.c_str());

  MultiGpuLinear missing(*he);
  missing.setNonMockupContext(gpuContext);
  // With no context file on disk the child process fails, and the parent must turn that into an
  // exception instead of carrying on.
  EXPECT_EQ(errorOf([&] { missing.encodeEncrypt(*linearPlain(), profile); }),
            "Initializing TestLinear with circuit optimization failed: Error in child process");
  EXPECT_THROW(missing.getProfile(), std::runtime_error);

  gpuContext->saveToFile(contextFile);
  MultiGpuLinear model(*he);
  model.setNonMockupContext(gpuContext);
  model.encodeEncrypt(*linearPlain(), profile);
  EXPECT_TRUE(model.getIsCircuitOptimization());
  struct stat st{};
  ASSERT_EQ(::stat(constantsFile.c_str(), &st), 0);
  // The mask drops the file type bits; 0600 leaves reading and writing to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::remove(contextFile.c_str());
  std::remove(constantsFile.c_str());
}

TEST(HeModelCircuitTest, WorkerList)
{
  // GPU workers come first, and ids restart at 0 for each device: 2 GPU and 3 CPU workers give
  // five entries.
  const auto workers = HeModel::getCircuitWorkers(circuitProfile("", 3, 2));
  const std::vector<circuit::WorkerMetadata> expected = {
      {DEVICE_GPU, 0, int64_t(1) << 30}, {DEVICE_GPU, 1, int64_t(1) << 30},
      {DEVICE_CPU, 0, int64_t(1) << 30}, {DEVICE_CPU, 1, int64_t(1) << 30},
      {DEVICE_CPU, 2, int64_t(1) << 30}};
  EXPECT_EQ(workers, expected);
  // A thread count of -1 fixes no number, so only the lower bound of one worker can be checked.
  EXPECT_GE(HeModel::getCircuitWorkers(circuitProfile("", -1)).size(), 1u);
}

TEST(HeModelCircuitTest, CircuitModelsSaveAndLoad)
{
  const HeProfile profile = circuitProfile("emb");
  const auto he = contextFor(profile);
  TestLinear model(*he);
  model.encodeEncrypt(*linearPlain(), profile);
  std::stringstream bytes;
  model.save(bytes);
  const std::shared_ptr<HeModel> loaded = loadHeModel(*he, bytes);
  // The loaded model is back in circuit mode and predicts without another encodeEncrypt.
  EXPECT_TRUE(loaded->getIsCircuitOptimization());
  EXPECT_FALSE(loaded->isInitialized());
  expectNear(predictSamples(*loaded, 3), regularOutputs());
}

} // namespace
} // namespace norvanta
