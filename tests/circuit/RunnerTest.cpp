#include "circuit/CircuitTestUtils.h"
#include "math/TileTensorTestUtils.h"
#include "norvanta/circuit/CtxtCacheMem.h"
#include "norvanta/circuit/NodeKinds.h"
#include "norvanta/circuit/Runner.h"
#include "norvanta/circuit/Schedule.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/mockup/CircuitContext.h"
#include "norvanta/hebase/mockup/MockupContext.h"
#include "norvanta/hebase/utils/Directories.h"
#include "norvanta/hebase/utils/FileUtils.h"
#include "norvanta/math/CTileTensor.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/TTEncoder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace norvanta;
using namespace norvanta::circuit;
using norvanta::testutil::assertionOf;
using norvanta::testutil::errorOf;

namespace {

// Every test process works under its own temporary and output directories.
const std::string& processDir()
{
  static const std::string dir = [] {
    char tmpl[] = "/tmp/norvanta_runner_test_XXXXXX";
    const char* d = mkdtemp(tmpl);
    if (d == nullptr)
      throw std::runtime_error("mkdtemp failed");
    const std::string base = d;
    setenv("NORVANTA_TEMP_DIR", (base + "/tmp").c_str(), 1);
    setenv("NORVANTA_OUTPUT_DIR", (base + "/out").c_str(), 1);
    mkdir((base + "/tmp").c_str(), 0700);
    mkdir((base + "/out").c_str(), 0700);
    return base;
  }();
  // Removed when the test program ends (forked children end without it).
  static const struct Cleanup
  {
    ~Cleanup() { FileUtils::removeDir(dir); }
  } cleanup;
  return dir;
}

class RunnerTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    processDir();
    Runner::timeStatsFile = processDir() + "/stats.csv";
    Runner::profilingTime.reset();
  }
  void TearDown() override { Runner::profilingTime.reset(); }
};

std::shared_ptr<MockupContext> simulator(bool bootstrappable = false)
{
  auto he = std::make_shared<MockupContext>();
  HeConfigRequirement req = HeConfigRequirement::insecure(16, 6, 40, 10);
  if (bootstrappable) {
    req.bootstrappable = true;
    req.automaticBootstrapping = true;
    req.bootstrapConfig = BootstrapConfig();
    req.bootstrapConfig->targetChainIndex = 5;
  }
  he->init(req);
  return he;
}

DoubleTensor inputValues()
{
  DoubleTensor t({8, 8});
  for (int i = 0; i < t.size(); ++i)
    t.at(i) = 0.01 * i - 0.3;
  return t;
}

// Records y = x * x + w * x with x labelled "input", w = 3 an unlabeled parameter
// and y labelled "output", over a tensor of 2 x 2 tiles.
Circuit recordPolynomial(const HeContext& real)
{
  CircuitContext rec;
  rec.imitate(real);
  TTEncoder enc(rec);
  CTileTensor x(rec), w(rec);
  const TTShape shape{4, 4};
  enc.encodeEncrypt(x, shape, inputValues());
  DoubleTensor three({8, 8});
  for (int i = 0; i < three.size(); ++i)
    three.at(i) = 3;
  enc.encodeEncrypt(w, shape, three);
  rec.labelCtxt(x, "input");
  CTileTensor y = x.getMultiply(x);
  y.add(x.getMultiply(w));
  rec.labelCtxt(y, "output");
  rec.flush();
  return rec.getCircuit();
}

DoubleTensor direct(const HeContext& he)
{
  TTEncoder enc(he);
  CTileTensor x(he);
  enc.encodeEncrypt(x, TTShape{4, 4}, inputValues());
  CTileTensor y = x.getMultiply(x);
  y.add(x.getMultiplyScalar(3.0));
  return enc.decryptDecodeDouble(y);
}

Schedule roundTrip(const Schedule& s)
{
  std::stringstream buf;
  s.save(buf);
  return *std::dynamic_pointer_cast<Schedule>(Saveable::loadWithoutContext(buf));
}

// A unary kind whose work the test chooses.
class ProbeNode final : public UnaryNode
{
public:
  explicit ProbeNode(uint64_t id, std::function<void(CTile&)> work) : UnaryNode(id), work(work) {}
  std::string getClassNameImpl() const override { return "ProbeNode"; }
  const char* getGateListName() const override { return "PROBE"; }
  std::shared_ptr<Node> clone() const override { return std::make_shared<ProbeNode>(*this); }
  void executeUnaryOp(CTile& tile) override { work(tile); }
  std::function<void(CTile&)> work;
};

// READ(1) -> PROBE(2) -> OUTPUT(3), labelled "in" and "out".
Circuit probeCircuit(std::function<void(CTile&)> work)
{
  Circuit c;
  c.addNode(std::make_shared<InputCtxtNode>(c.allocateNodeId()));
  auto probe = std::make_shared<ProbeNode>(c.allocateNodeId(), work);
  probe->addInputId(1);
  c.addNode(probe);
  c.setLabelCtxt("in", 1);
  c.setLabelCtxt("out", 2);
  c.uniteNodeMaps();
  c.buildEdges();
  return c;
}

CTile encrypted(const HeContext& he, double v)
{
  CTile t(he);
  Encoder(he).encodeEncrypt(t, std::vector<double>(he.slotCount(), v));
  return t;
}

} // namespace

TEST_F(RunnerTest, RecordedPolynomialRunsLikeTheDirectComputationUnderBothSchedules)
{
  auto he = simulator();
  Circuit c = recordPolynomial(*he);
  c.reuseParams(true);
  const DoubleTensor expected = direct(*he);
  TTEncoder enc(*he);
  CTileTensor x(*he);
  enc.encodeEncrypt(x, TTShape{4, 4}, inputValues());

  SingleThreadRecordedScheduler single;
  DevicePreservingRecordedScheduler devPres(false);
  for (AbstractScheduler* scheduler : std::vector<AbstractScheduler*>{&single, &devPres}) {
    Schedule s;
    scheduler->compute(s, c, {{DEVICE_CPU, 0, 1000000000}});
    Runner runner(*he, roundTrip(s));
    CtxtCacheMem cache(*he);
    c.saveUnlabeledInputs(&cache, false);
    cache.encrypt();
    runner.fillUnlabeledData(cache);
    runner.preRun();
    for (int i = 0; i < 2; ++i) {
      runner.setByLabelCopy("input", x);
      runner.run();
      CTileTensor out(*he);
      runner.getCTileTensorByLabel("output", out);
      EXPECT_LT(testutil::maxDiff(enc.decryptDecodeDouble(out), expected), 1e-9) << i;
      EXPECT_EQ(runner.getNumCompleted(), runner.getNumNodes());
      runner.clearAfterRun();
    }
  }
}

TEST_F(RunnerTest, AFailingNodeMakesRunThrowOnTheCallersThread)
{
  auto he = simulator(true);
  Runner runner(*he, probeCircuit([](CTile&) { throw std::runtime_error("probe failed"); }));
  runner.setByLabelCopy("in", encrypted(*he, 1));
  EXPECT_EQ(errorOf<std::runtime_error>([&] { runner.run(); }), "probe failed");
  // Automatic bootstrapping was switched off for the run and is back on.
  EXPECT_TRUE(he->getAutomaticBootstrapping());
  // The runner stays usable: a refused run can be followed by another.
  runner.clearAfterRun();
  runner.setByLabelCopy("in", encrypted(*he, 1));
  EXPECT_THROW(runner.run(), std::runtime_error);
}

TEST_F(RunnerTest, AutomaticBootstrappingIsOffWhileNodesRun)
{
  auto he = simulator(true);
  bool seen = true;
  Runner runner(*he, probeCircuit([&](CTile&) { seen = he->getAutomaticBootstrapping(); }));
  runner.setByLabelCopy("in", encrypted(*he, 2));
  runner.run();
  EXPECT_FALSE(seen);
  EXPECT_TRUE(he->getAutomaticBootstrapping());
  EXPECT_EQ(Encoder(*he).decryptDecodeDouble(*runner.getCTileByLabel("out"))[0], 2);
}

TEST_F(RunnerTest, RunOfZeroNodesEndsAtOnce)
{
  auto he = simulator();
  Circuit empty;
  empty.buildEdges();
  Runner runner(*he, empty);
  runner.setVerbosity(1);
  testing::internal::CaptureStdout();
  runner.preRun();
  runner.run();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(runner.getNumCompleted(), 0);
  EXPECT_NE(out.find("Starting circuit pre-run\nStarting circuit run\n#Nodes on workers: "),
            std::string::npos);
  EXPECT_NE(out.find("Computed 0 / 0 nodes. Workers: 0 executing 0 idle.\nElapsed time "),
            std::string::npos);
  EXPECT_NE(out.find("Completed execution of 0 outputs.\nTime statistics per operation type:\n"),
            std::string::npos);
}

TEST_F(RunnerTest, ProfilingTimeStopsARunWhoseNodeNeverRipens)
{
  auto he = simulator();
  Circuit c = probeCircuit([](CTile&) {});
  Schedule s;
  SingleThreadRecordedScheduler().compute(s, c, {{DEVICE_CPU, 0, 1}});
  // The input node is on no list: its consumer waits until the time limit.
  s.workerAssignments[0].erase(s.workerAssignments[0].begin());
  Runner runner(*he, s);
  Runner::profilingTime = 0;
  runner.run();
  EXPECT_EQ(runner.getNumCompleted(), 0);
  EXPECT_TRUE(runner.isDone());
  std::ifstream stats(Runner::timeStatsFile);
  std::string header;
  std::getline(stats, header);
  EXPECT_EQ(header, Node::getProfilingCsvHeader());
  EXPECT_EQ(header.size(), 148u);
  std::string row;
  int rows = 0;
  while (std::getline(stats, row))
    ++rows;
  EXPECT_EQ(rows, 3);

  // With an empty file name the table goes to standard output.
  Runner::timeStatsFile = "";
  testing::internal::CaptureStdout();
  runner.clearAfterRun();
  runner.run();
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Node id,Gate Name,"), std::string::npos);
}

TEST_F(RunnerTest, PerTypeStatisticsAddMicrosecondsPerGateName)
{
  auto he = simulator();
  Circuit c;
  for (int i = 0; i < 3; ++i)
    c.addNode(std::make_shared<InputCtxtNode>(c.allocateNodeId()));
  auto mul1 = std::make_shared<MulNode>(c.allocateNodeId());
  mul1->addInputId(1);
  mul1->addInputId(2);
  auto mul2 = std::make_shared<MulNode>(c.allocateNodeId());
  mul2->addInputId(2);
  mul2->addInputId(3);
  auto add = std::make_shared<AddNode>(c.allocateNodeId());
  add->addInputId(4);
  add->addInputId(5);
  c.addNode(mul1);
  c.addNode(mul2);
  c.addNode(add);
  c.uniteNodeMaps();
  c.buildEdges();
  Runner runner(*he, c);
  const std::pair<uint64_t, int64_t> times[] = {{4, 1500000}, {5, 2500000}, {6, 999999}};
  for (const auto& [id, ns] : times) {
    auto& t = runner.getCircuit().getNodeById(id)->getTimestamps();
    t.startedExecuting = 1000000000;
    t.finishedExecuting = 1000000000 + ns;
  }
  // A clock step backwards counts as it is.
  auto& back = runner.getCircuit().getNodeById(1)->getTimestamps();
  back.startedExecuting = 5000;
  back.finishedExecuting = 5000 - 1999;
  std::ostringstream out;
  runner.outputTimeStatsPerOpType(out);
  EXPECT_EQ(out.str(), "Time statistics per operation type:\nADD 999\nMUL 4000\nREAD -1\n");
}

TEST_F(RunnerTest, ARunnerRemovesOnlyItsOwnDirectory)
{
  auto he = simulator();
  const std::string base = getBaseTempDir();
  mkdir(base.c_str(), 0700);
  const std::string beside = base + "/beside.txt";
  std::ofstream(beside) << "keep";
  std::string runDir;
  {
    Runner runner(*he, probeCircuit([](CTile&) {}));
    runDir = runner.getRunDir();
    EXPECT_EQ(runDir.compare(0, base.size(), base), 0);
    struct stat st;
    ASSERT_EQ(stat(runDir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    Runner second(*he, probeCircuit([](CTile&) {}));
    EXPECT_NE(second.getRunDir(), runDir);
  }
  struct stat st;
  EXPECT_NE(stat(runDir.c_str(), &st), 0);
  EXPECT_EQ(stat(beside.c_str(), &st), 0);
}

TEST_F(RunnerTest, UnlabeledDataGoesOnlyToInputNodes)
{
  auto he = simulator();
  Runner runner(*he, probeCircuit([](CTile&) {}));
  CtxtCacheMem cache(*he);
  cache.setByIdCopy(1, encrypted(*he, 1));
  runner.fillUnlabeledData(cache);
  std::shared_ptr<Tile> stored;
  cache.getById(stored, 1);
  EXPECT_EQ(runner.getCircuit().getNodeById(1)->getOutput(), stored);
  cache.setByIdCopy(2, encrypted(*he, 1));
  EXPECT_THROW(runner.fillUnlabeledData(cache), std::bad_cast);
}
