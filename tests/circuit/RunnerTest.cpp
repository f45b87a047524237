/*
 * Exercises Runner from construction to destruction, mostly on a mock encryption context. The
 * tests record tensor operations or add nodes by hand, in some cases put the circuit through a
 * scheduler, fill inputs by label or from a cache, and check results, node counts, printed
 * progress or thrown errors. A further run needs clearAfterRun() first and its labelled inputs
 * again, while unlabeled data and pre-run results stay in place. Settings that are static in
 * Runner are shared by all tests, so the fixture resets them.
 */
#include "circuit/CircuitTestUtils.h"
#include "math/tiletensor/TileTensorTestUtils.h"
#include "norvanta/circuit/CtxtCacheMem.h"
#include "norvanta/circuit/NodeKinds.h"
#include "norvanta/circuit/Runner.h"
#include "norvanta/circuit/Schedule.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/circuit/recording/CircuitContext.h"
#include "norvanta/hebase/mockup/MockupContext.h"
#ifdef NORVANTA_HAVE_LATTIGO
#include "norvanta/hebase/lattigo/LattigoContext.h"
#endif
#include "norvanta/base/Directories.h"
#include "norvanta/base/FileUtils.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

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

// timeStatsFile and profilingTime are static, so a value set by one test would reach the next.
// SetUp gives both a known start, and TearDown drops the time limit so that it can't cut short a
// run outside this fixture.
class RunnerTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    Runner::timeStatsFile = circuittest::processRunDir() + "/stats.csv";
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
    // bootstrapConfig is given a value first, because the next line reaches into it.
    req.bootstrapConfig = BootstrapConfig();
    req.bootstrapConfig->targetChainIndex = 5;
  }
  he->init(req);
  return he;
}

DoubleTensor inputValues(int rows = 8, int cols = 8)
{
  DoubleTensor t({rows, cols});
  // Spreads the values evenly from -0.3 up to, but not including, 0.3: with 64 elements, index 0
  // gives -0.3, index 32 gives 0 and index 63 gives 0.290625. Multiplying by 0.6 first keeps the
  // division in floating point.
  for (int i = 0; i < t.size(); ++i)
    t.at(i) = 0.6 * i / t.size() - 0.3;
  return t;
}

// Records y = x * x + w * x with x labelled "input", w = 3 an unlabeled parameter
// and y labelled "output", over a tensor of 2 x 2 tiles of the given tile shape.
Circuit recordPolynomial(const HeContext& real, int tileRows = 4, int tileCols = 4)
{
  CircuitContext rec;
  rec.imitate(real);
  TTEncoder enc(rec);
  CTileTensor x(rec), w(rec);
  const TTShape shape{tileRows, tileCols};
  enc.encodeEncrypt(x, shape, inputValues(2 * tileRows, 2 * tileCols));
  DoubleTensor three({2 * tileRows, 2 * tileCols});
  for (int i = 0; i < three.size(); ++i)
    three.at(i) = 3;
  // Without a label, w is not set by the caller of a runner; its values are taken out of the
  // circuit by saveUnlabeledInputs() and handed over by fillUnlabeledData().
  enc.encodeEncrypt(w, shape, three);
  rec.labelCtxt(x, "input");
  CTileTensor y = x.getMultiply(x);
  y.add(x.getMultiply(w));
  rec.labelCtxt(y, "output");
  rec.flush();
  return rec.getCircuit();
}

// Computes the same polynomial right on the context, with 3 as a scalar instead of an encrypted
// tensor, so the expected result does not depend on recording, scheduling or the runner.
DoubleTensor direct(const HeContext& he, int tileRows = 4, int tileCols = 4)
{
  TTEncoder enc(he);
  CTileTensor x(he);
  enc.encodeEncrypt(x, TTShape{tileRows, tileCols}, inputValues(2 * tileRows, 2 * tileCols));
  CTileTensor y = x.getMultiply(x);
  y.add(x.getMultiplyScalar(3.0));
  return enc.decryptDecodeDouble(y);
}

// Makes the runner work from what the saved form keeps, not from the object the scheduler filled.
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
  // A clone carries a copy of work together with the references its lambda captured, so the
  // variables behind them must outlive the runners that execute the node.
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
  // The fixed ids rely on a new circuit handing out 1 and 2 first. Labelling node 2, which is not
  // an input, adds the output node 3, so the labels are set before the edges are built.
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
    // The unlabeled w is exported from the circuit, encrypted and given to the runner before the
    // first run. Without it the product x * w would lack its second operand.
    CtxtCacheMem cache(*he);
    c.saveUnlabeledInputs(&cache, false);
    cache.encrypt();
    runner.fillUnlabeledData(cache);
    runner.preRun();
    // Only "input" is set again for the second pass. The values of w have to survive
    // clearAfterRun(), or the second result could not match.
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
  // The exception arises inside a node's work, so run() has to bring it to the caller with its
  // type and text intact.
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

TEST_F(RunnerTest, ASecondRunWithoutClearingIsRefusedInsteadOfWaiting)
{
  auto he = simulator(true);
  Runner runner(*he, probeCircuit([](CTile&) {}));
  runner.setByLabelCopy("in", encrypted(*he, 1));
  // After this run the nodes are completed and none is left to become ready, so another run has to
  // be refused by an exception rather than wait for work.
  runner.run();
  EXPECT_EQ(errorOf<std::logic_error>([&] { runner.run(); }),
            "The circuit has run already: call clearAfterRun() before running it again");
  runner.clearAfterRun();
  runner.setByLabelCopy("in", encrypted(*he, 1));
  runner.run();
}

TEST_F(RunnerTest, AutomaticBootstrappingIsOffWhileNodesRun)
{
  auto he = simulator(true);
  // Starting with true means that the check below also fails if the probe never runs.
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
  // With no node to wait for, both calls must return by themselves and still print the start,
  // progress and statistics lines.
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
  // A limit of 0 is used up as soon as the run begins, so run() gives up waiting and counts as
  // done with no node completed.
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
  // There is one row per node, for READ, PROBE and OUTPUT, even though none of them was executed.
  EXPECT_EQ(rows, 3);

  // With an empty file name the table goes to standard output.
  Runner::timeStatsFile = "";
  testing::internal::CaptureStdout();
  runner.clearAfterRun();
  // The limit of 0 is static and still holds, which is what ends this run too.
  runner.run();
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Node id,Gate Name,"), std::string::npos);
}

TEST_F(RunnerTest, PreRunExecutesThePlainComplexInputsOfAGpuMemorySchedule)
{
  auto he = simulator();
  Circuit c;
  // Nodes get a device here because DevicePreservingRecordedScheduler looks for a worker with the
  // device recorded in the node.
  auto add = [&](std::shared_ptr<Node> n, std::vector<uint64_t> inputs) {
    for (uint64_t in : inputs)
      n->addInputId(in);
    n->setDevice(Device(DEVICE_CPU, 0));
    c.addNode(n);
  };
  add(std::make_shared<InputCtxtNode>(c.allocateNodeId()), {});
  add(std::make_shared<InputPtxtNode>(
          c.allocateNodeId(),
          LeveledRawValues(std::vector<std::complex<double>>(16, {0.5, 0.25}), 2)),
      {});
  add(std::make_shared<AddPlainNode>(c.allocateNodeId()), {1, 2});
  c.setLabelCtxt("x", 1);
  c.setLabelCtxt("y", 3);
  c.uniteNodeMaps();
  c.buildEdges();
  Schedule s;
  DevicePreservingRecordedScheduler(true).compute(s, c, {{DEVICE_CPU, 0, 1}});
  Runner runner(*he, s);
  runner.preRun();
  // At this point the runner counts only the pre-run list, which holds the plain input, node 2.
  // Node 3 also needs x and keeps waiting.
  EXPECT_EQ(runner.getNumNodes(), 1);
  EXPECT_EQ(runner.getCircuit().getNodeById(2)->getState(), NODE_READY);
  EXPECT_EQ(runner.getCircuit().getNodeById(3)->getState(), NODE_WAITING);
  for (int run = 0; run < 2; ++run) {
    runner.setByLabelCopy("x", encrypted(*he, 1 + run));
    runner.run();
    // The input, the addition and the output added by label "y" complete; node 2 is not executed
    // again. With x = 1 the sum is 1.5 + 0.25i, with x = 2 it is 2.5 + 0.25i, and binary floating
    // point holds both exactly.
    EXPECT_EQ(runner.getNumCompleted(), 3);
    EXPECT_EQ(Encoder(*he).decryptDecodeComplex(*runner.getCTileByLabel("y"))[0],
              std::complex<double>(1.5 + run, 0.25));
    // The pre-run's encoding stays for the next run.
    runner.clearAfterRun();
  }
}

TEST_F(RunnerTest, TwoWorkersHandTilesAcrossAndReportProgress)
{
  auto he = simulator();
  // READ x (1), then 24 nodes each negating the previous one or adding x to it.
  Circuit c;
  c.addNode(std::make_shared<InputCtxtNode>(c.allocateNodeId()));
  uint64_t prev = 1;
  // Even steps negate and odd steps add x, which chains ids 2 to 25 behind the input. Labelling
  // the last one adds the output as id 26.
  for (int i = 0; i < 24; ++i) {
    std::shared_ptr<Node> n;
    if (i % 2 == 0)
      n = std::make_shared<NegNode>(static_cast<uint64_t>(c.allocateNodeId()));
    else
      n = std::make_shared<AddNode>(static_cast<uint64_t>(c.allocateNodeId()));
    n->addInputId(prev);
    if (i % 2 == 1)
      n->addInputId(1);
    prev = n->getId();
    c.addNode(n);
  }
  c.setLabelCtxt("x", 1);
  c.setLabelCtxt("y", prev);
  c.uniteNodeMaps();
  c.buildEdges();
  Schedule s;
  SingleThreadRecordedScheduler().compute(s, c, {{DEVICE_CPU, 0, 1}, {DEVICE_CPU, 1, 1}});
  // The second half runs on worker 1 and waits there for the first half.
  auto& first = s.workerAssignments[0];
  // The chain has a single topological order, so worker 0 keeps ids 1 to 13 and worker 1 gets 14
  // to 26. The tail is copied before first is cut, and the worker stored in each moved node must
  // agree with the list that holds it. Node 14 waits for 13, and the additions on worker 1 also
  // read x from worker 0.
  s.workerAssignments[1].assign(first.begin() + 13, first.end());
  first.resize(13);
  for (uint64_t id : s.workerAssignments[1])
    s.circuit.getNodeById(id)->setAssignedWorker(Device(DEVICE_CPU, 1));
  Runner runner(*he, s);
  runner.setVerbosity(2);
  runner.setByLabelCopy("x", encrypted(*he, 1));
  testing::internal::CaptureStdout();
  runner.run();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(runner.getNumCompleted(), 26);
  // Each pair of steps maps v to x - v: 1, 0, 1, 0, ...; twelve pairs give 1.
  EXPECT_EQ(Encoder(*he).decryptDecodeDouble(*runner.getCTileByLabel("y"))[0], 1);
  // rfind with position 0 can match only at the start, so nothing may be printed before this text.
  EXPECT_EQ(out.rfind("Starting circuit run\n#Nodes on workers: ", 0), 0u);
  EXPECT_NE(out.find("Computed 26 / 26 nodes. Workers: 0 executing 0 idle.\nElapsed time "),
            std::string::npos) << out;
  EXPECT_NE(out.find("Estimated total "), std::string::npos);
  EXPECT_NE(out.find("Completed execution of 26 outputs.\nTime statistics per operation type:\n"
                     "ADD "),
            std::string::npos);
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
  // Times are in nanoseconds and the report gives whole microseconds: the two products add up to
  // 4000000 ns, printed as 4000, and 999999 ns is cut to 999. The circuit never runs; the
  // timestamps are written by hand.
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
  // READ gets -1999 ns from node 1 and nothing from nodes 2 and 3. The division cuts toward zero,
  // which gives -1 and not -2.
  EXPECT_EQ(out.str(), "Time statistics per operation type:\nADD 999\nMUL 4000\nREAD -1\n");
}

TEST_F(RunnerTest, ARunnerRemovesOnlyItsOwnDirectory)
{
  auto he = simulator();
  const std::string base = getBaseTempDir();
  // The result is ignored because the directory may exist already.
  mkdir(base.c_str(), 0700);
  const std::string beside = base + "/beside.txt";
  std::ofstream(beside) << "keep";
  std::string runDir;
  {
    // Both runners live in this block, so their destructors have run by the time the directory is
    // looked for again.
    Runner runner(*he, probeCircuit([](CTile&) {}));
    runDir = runner.getRunDir();
    EXPECT_EQ(runDir.compare(0, base.size(), base), 0);
    struct stat st;
    ASSERT_EQ(stat(runDir.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions, which give access to the owner
    // only.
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
  // Equal pointers show that the node shares the cached tile instead of holding a copy.
  EXPECT_EQ(runner.getCircuit().getNodeById(1)->getOutput(), stored);
  // Id 2 is the probe, which is not an input node, so giving it a tile fails in the cast.
  cache.setByIdCopy(2, encrypted(*he, 1));
  EXPECT_THROW(runner.fillUnlabeledData(cache), std::bad_cast);

  // Tiles of another context are refused before any node changes.
  auto other = simulator();
  Runner fresh(*he, probeCircuit([](CTile&) {}));
  CtxtCacheMem foreign(*other);
  foreign.setByIdCopy(1, encrypted(*other, 1));
  EXPECT_THROW(fresh.fillUnlabeledData(foreign), std::invalid_argument);
  EXPECT_EQ(fresh.getCircuit().getNodeById(1)->getOutput(), nullptr);
  EXPECT_THROW(fresh.setByLabelCopy("in", encrypted(*other, 1)), std::invalid_argument);
  EXPECT_EQ(fresh.getCircuit().getNodeById(1)->getOutput(), nullptr);
}

#ifdef NORVANTA_HAVE_LATTIGO
TEST_F(RunnerTest, RecordedPolynomialRunsOnLattigoWithinTheSchemesPrecision)
{
  auto he = std::make_shared<LattigoContext>();
  HeConfigRequirement req;
  // 1024 slots match one 32 x 32 tile, so the 64 x 64 input below takes four tiles. The polynomial
  // works slot by slot, which is why no rotations are requested.
  req.numSlots = 1024;
  req.multiplicationDepth = 2;
  req.fractionalPartPrecision = 30;
  req.integerPartPrecision = 10;
  req.securityLevel = 0;
  req.publicFunctions.setRotate(NO_ROTATIONS);
  he->init(req);
  Circuit c = recordPolynomial(*he, 32, 32);
  TTEncoder enc(*he);
  CTileTensor x(*he);
  const DoubleTensor values = inputValues(64, 64);
  enc.encodeEncrypt(x, TTShape{32, 32}, values);
  // The expected values come from plain arithmetic. For inputs from -0.3 to 0.3 they lie between
  // -0.81 and 0.99.
  DoubleTensor expected = values;
  for (int i = 0; i < expected.size(); ++i)
    expected.at(i) = values.at(i) * values.at(i) + 3 * values.at(i);

  Runner runner(*he, c);
  CtxtCacheMem cache(*he);
  c.saveUnlabeledInputs(&cache, false);
  cache.encrypt();
  runner.fillUnlabeledData(cache);
  runner.setByLabelCopy("input", x);
  runner.run();
  CTileTensor out(*he);
  runner.getCTileTensorByLabel("output", out);
  // Arithmetic under this scheme is approximate, so the bound is 1e-4 where the mock context is
  // held to 1e-9.
  EXPECT_LT(testutil::maxDiff(enc.decryptDecodeDouble(out), expected), 1e-4);
}
#endif
