/*
 * Checks how plain tiles are spread over CPU workers while the rest of the circuit goes to one GPU
 * worker. Most tests build a small circuit by hand, compute a Schedule from a worker list and
 * compare the node ids in each worker's list. CPU memory is the main input: it sets how many tiles
 * a worker may hold before barriers are added to its list. The last test records a real tensor
 * product, runs it under this scheduler and under a single-thread one, and compares the results.
 */
#include "circuit/CircuitBuilder.h"
#include "circuit/CircuitRunUtils.h"
#include "circuit/CircuitTestUtils.h"
#include "math/tiletensor/TileTensorTestUtils.h"
#include "base/TestHelpers.h"
#include "norvanta/circuit/BuildMtileOnCpuScheduler.h"
#include "norvanta/circuit/recording/CircuitContext.h"
#include "norvanta/hebase/mockup/MockupContext.h"
#include "norvanta/math/tiletensor/PTileTensor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

using namespace norvanta;
using namespace norvanta::circuit;
using namespace norvanta::circuittest;
using norvanta::testutil::assertionOf;
using norvanta::testutil::errorOf;

namespace {

constexpr int SLOTS = 8192;
// Bytes of one tile as the scheduler counts them: 16 * 8192 = 131072, which is the value
// getMtileSizeBytes is checked against. It lets cpu() state memory in whole tiles.
constexpr int64_t TILE = 16 * SLOTS;

WorkerMetadata cpu(int id, int64_t tiles = 1000) { return WorkerMetadata(DEVICE_CPU, id, tiles * TILE); }
WorkerMetadata gpu(int id) { return WorkerMetadata(DEVICE_GPU, id, 1LL << 40); }

// x times `tiles` encoded plain tiles, each product an output.
struct Tiles
{
  CircuitBuilder b;
  std::vector<NodePtr> extracts, encodes;

  // Each tile adds four nodes: an extract without inputs, an encode that takes the extract's id, a
  // product with the shared x, and an output. With the one read, Tiles(4) has 1 + 4 * 4 = 17
  // nodes. The extracts and encodes are kept so that tests can look up their ids in the schedule.
  explicit Tiles(int tiles)
  {
    auto x = b.read(5);
    for (int i = 0; i < tiles; ++i) {
      auto extract = std::make_shared<ExtractMTileNode>(static_cast<uint64_t>(b.c.allocateNodeId()), 1, i);
      extract->setChainIndex(5);
      b.c.addNode(extract);
      auto encode = std::make_shared<EncodeNode>(static_cast<uint64_t>(b.c.allocateNodeId()),
                                                 extract->getId(), 5);
      encode->setChainIndex(5);
      b.c.addNode(encode);
      extracts.push_back(extract);
      encodes.push_back(encode);
      b.output(b.add<MulPlainNode>({x, encode}, 4));
    }
    b.flush();
  }

  // Uses a new scheduler for each call, so no track counts carry over from one worker list to the
  // next.
  Schedule schedule(const std::vector<WorkerMetadata>& workers)
  {
    Schedule s;
    BuildMtileOnCpuScheduler(SLOTS).compute(s, b.c, workers);
    return s;
  }
};

std::vector<std::string> gatesOf(const Schedule& s, size_t worker)
{
  std::vector<std::string> res;
  for (uint64_t id : s.workerAssignments.at(worker))
    res.push_back(s.circuit.getNodeById(id)->getGateListName());
  return res;
}

} // namespace

TEST(BuildMtileOnCpuSchedulerTest, TilesAreBuiltRoundRobinOnTheCpusAndAllElseOnTheGpu)
{
  for (bool gpuFirst : {true, false}) {
    SCOPED_TRACE(gpuFirst);
    // The GPU is tried at index 0 and at index 1, so the result must follow from the device type
    // and not from the position. The second CPU is at index 2 both times.
    Tiles t(4);
    const std::vector<WorkerMetadata> workers =
        gpuFirst ? std::vector<WorkerMetadata>{gpu(0), cpu(0), cpu(1)}
                 : std::vector<WorkerMetadata>{cpu(0), gpu(0), cpu(1)};
    const size_t g = gpuFirst ? 0 : 1, c0 = gpuFirst ? 1 : 0;
    const Schedule s = t.schedule(workers);
    EXPECT_EQ(s.workerAssignments[c0], (std::vector<uint64_t>{t.extracts[0]->getId(), t.extracts[2]->getId()}));
    EXPECT_EQ(s.workerAssignments[2], (std::vector<uint64_t>{t.extracts[1]->getId(), t.extracts[3]->getId()}));
    // The GPU gets what is not an extract: 17 - 4 = 13 nodes. Four tiles are far below the limit,
    // so no barrier is added.
    EXPECT_EQ(s.workerAssignments[g].size(), static_cast<size_t>(s.circuit.getNumNodes()) - 4);
    // Each tile's encoding follows right behind the tiles before it on the GPU.
    const auto& gpuList = s.workerAssignments[g];
    EXPECT_LT(std::find(gpuList.begin(), gpuList.end(), t.encodes[0]->getId()),
              std::find(gpuList.begin(), gpuList.end(), t.encodes[1]->getId()));
    for (size_t w = 0; w < workers.size(); ++w)
      for (uint64_t id : s.workerAssignments[w])
        EXPECT_EQ(s.circuit.getNodeById(id)->getAssignedWorker(), workers[w].getDevice());
  }
}

TEST(BuildMtileOnCpuSchedulerTest, WorkerListsNeedOneGpuAndSomeCpus)
{
  Tiles t(1);
  // Two CPUs ask for 2 + 1 = 3 workers and get 2; the next list asks for 1 + 1 = 2 and has 3. A
  // lone GPU passes that count with 0 + 1 = 1, so it takes the separate check on numCpus to refuse
  // it.
  EXPECT_EQ(assertionOf([&] { t.schedule({cpu(0), cpu(1)}); }),
            "(numCpus + 1) == schedule.workerMetadata.size()");
  EXPECT_EQ(assertionOf([&] { t.schedule({gpu(0), gpu(1), cpu(0)}); }),
            "(numCpus + 1) == schedule.workerMetadata.size()");
  EXPECT_EQ(assertionOf([&] { t.schedule({gpu(0)}); }), "numCpus > 0");
}

TEST(BuildMtileOnCpuSchedulerTest, TheBudgetGivesTheLimitAndTheQuota)
{
  BuildMtileOnCpuScheduler scheduler(SLOTS);
  EXPECT_EQ(scheduler.getMtileSizeBytes(), 131072u);
  Tiles t(1);
  Schedule s;
  // One byte short of ten tiles leaves room for nine whole ones, which gives a quota of zero. Ten
  // tiles give a limit of 10 and a quota of 1, as checked below.
  EXPECT_EQ(errorOf<std::runtime_error>([&] {
              BuildMtileOnCpuScheduler(SLOTS).compute(
                  s, t.b.c, {gpu(0), WorkerMetadata(DEVICE_CPU, 0, 10 * TILE - 1)});
            }),
            "CPU memory size too low for the quota factor, MTile quota size is zero");
  // The refused call put nothing into the lists, and the same Schedule is then used for a valid
  // call.
  for (const auto& list : s.workerAssignments)
    EXPECT_TRUE(list.empty());
  scheduler.compute(s, t.b.c, {gpu(0), cpu(0, 10)});
  EXPECT_EQ(scheduler.getTracks()[0].mtileLimit, 10u);
  EXPECT_EQ(scheduler.getTracks()[0].mtileQuota, 1u);
}

TEST(BuildMtileOnCpuSchedulerTest, AFullTrackWaitsBehindABarrierOnItsOwnWorker)
{
  // Limit 10, quota 1: from the tenth tile on every tile adds a barrier on the
  // encoding of the oldest tile still counted.
  Tiles t(12);
  // Ids are allocated on a copy, so that peeking at the next free id does not use it up in the
  // circuit being scheduled.
  Circuit copy = t.b.c;
  const int nextId = copy.allocateNodeId();
  const Schedule s = t.schedule({gpu(0), cpu(0, 10)});
  std::vector<std::string> expected(9, "EXTRACT_MTILE");
  for (int i = 0; i < 3; ++i) {
    expected.push_back("EXTRACT_MTILE");
    expected.push_back("BARRIER");
  }
  EXPECT_EQ(gatesOf(s, 1), expected);
  const auto& list = s.workerAssignments[1];
  for (int i = 0; i < 3; ++i) {
    // Nine extracts come first, then extract and barrier alternate, so the barriers sit at indices
    // 10, 12 and 14 of the 15 entries. Barrier i waits for encoding i, which runs on the GPU.
    const NodePtr barrier = s.circuit.getNodeById(list[10 + 2 * i]);
    EXPECT_EQ(barrier->getId(), static_cast<uint64_t>(nextId + i));
    EXPECT_EQ(barrier->getInputIds(), (std::vector<uint64_t>{t.encodes[i]->getId()}));
    EXPECT_EQ(barrier->getAssignedWorker(), Device(DEVICE_CPU, 0));
  }
  // The schedule's circuit counts the added barriers too: 49 + 3 = 52 nodes, less the 12 extracts
  // and 3 barriers on the CPU, leaves 37.
  EXPECT_EQ(gatesOf(s, 0).size(), static_cast<size_t>(s.circuit.getNumNodes()) - 12 - 3);
}

TEST(BuildMtileOnCpuSchedulerTest, ACircuitWithoutTilesRunsOnTheGpu)
{
  CircuitBuilder b;
  auto x = b.read(5);
  b.output(b.add<NegNode>({x}, 5));
  b.flush();
  Schedule s;
  BuildMtileOnCpuScheduler(SLOTS).compute(s, b.c, {cpu(0), cpu(1), gpu(0)});
  EXPECT_TRUE(s.workerAssignments[0].empty());
  EXPECT_TRUE(s.workerAssignments[1].empty());
  EXPECT_EQ(s.workerAssignments[2].size(), 3u);
  EXPECT_EQ(s.circuit.getNumNodes(), 3);
}

TEST(BuildMtileOnCpuSchedulerTest, AScheduleWithBarriersRunsLikeOneThreadAndIsProfiled)
{
  FlagSetting mtiles("useCircuitMTileNodes", true);
  auto real = std::make_shared<MockupContext>();
  real->init(HeConfigRequirement::insecure(16, 6, 40, 10));
  CircuitContext rec;
  rec.imitate(*real);
  const TTShape shape{4, 4};
  DoubleTensor values;
  // With 4x4 tiles of 16 slots, 4 rows by 48 columns make 48 / 4 = 12 tiles, the number the
  // barrier count below rests on.
  values.init({4, 48}, 0.0);
  for (int i = 0; i < values.size(); ++i)
    values.at(i) = 0.01 * i - 0.5;
  CTileTensor x(rec);
  TTEncoder(rec).encodeEncrypt(x, shape, values);
  rec.labelCtxt(x, "input");
  PTileTensor w(rec);
  TTEncoder(rec, LAZY_ENCODING).encode(w, shape, values);
  x.multiplyPlain(w);
  rec.labelCtxt(x, "output");
  rec.flush();

  CTileTensor in(*real);
  TTEncoder(*real).encodeEncrypt(in, shape, values);
  const std::map<std::string, const CTileTensor*> inputs{{"input", &in}};
  SingleThreadRecordedScheduler single;
  const DoubleTensor expected =
      runCircuit(*real, rec.getCircuit(), single, {cpu(0)}, inputs, "output");
  // 12 tiles on a CPU worker with room for 10: three barriers. Profiling writes a
  // line for every node, the barriers included.
  BuildMtileOnCpuScheduler scheduler(16);
  // profilingTime is static, so it is reset on the normal path and on the exception path;
  // otherwise later runs would be profiled too.
  Runner::profilingTime = 1000;
  DoubleTensor spread;
  try {
    spread = runCircuit(*real, rec.getCircuit(), scheduler,
                        {gpu(0), WorkerMetadata(DEVICE_CPU, 0, 10 * 16 * 16)}, inputs, "output");
  } catch (...) {
    Runner::profilingTime.reset();
    throw;
  }
  Runner::profilingTime.reset();
  EXPECT_LT(testutil::maxDiff(expected, spread), 1e-12);
  std::ifstream stats(Runner::timeStatsFile);
  std::stringstream text;
  text << stats.rdbuf();
  size_t barriers = 0;
  // The commas on both sides make the search match a whole field. Each search starts one past the
  // last hit, so no barrier is counted twice.
  for (size_t at = text.str().find(",BARRIER,"); at != std::string::npos;
       at = text.str().find(",BARRIER,", at + 1))
    ++barriers;
  EXPECT_EQ(barriers, 3u) << text.str();
}
