/*
 * Checks the HEFT scheduler's time estimates and the placements that follow from them. The
 * durations come from measures that the tests set on a mockup context, so each expected time can
 * be worked out by hand. A duration is looked up by operation type, chain index, slot count and
 * device, and the scheduler adds up the operations a node stands for. From these sums and the
 * transfer costs, compute gives every node a worker and a start and end time, which the tests read
 * from the circuit inside the returned Schedule.
 */
#include "circuit/CircuitBuilder.h"
#include "base/TestHelpers.h"
#include "norvanta/circuit/HeftScheduler.h"
#include "norvanta/hebase/mockup/MockupContext.h"
#include "norvanta/hebase/RunStats.h"
#include "norvanta/base/NorvantaTimer.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace norvanta;
using namespace norvanta::circuit;
using namespace norvanta::circuittest;
using norvanta::testutil::errorOf;

namespace {

// The slot count is part of the measure key, so the contexts and the keys have to use the same
// number; otherwise the lookups would find nothing.
constexpr int SLOTS = 16;

WorkerMetadata cpu(int id) { return WorkerMetadata(DEVICE_CPU, id, 1 << 30); }
WorkerMetadata gpu(int id) { return WorkerMetadata(DEVICE_GPU, id, 1 << 30); }

// A simulator whose measures give every operation `cpuTime` + chain index on the
// CPU and `gpuTime` + chain index on the GPU, for chain indexes 0 to 10; toDevice
// costs `transfer` everywhere.
std::shared_ptr<MockupContext> measured(int64_t cpuTime, int64_t gpuTime = 1, int64_t transfer = 7)
{
  auto he = std::make_shared<MockupContext>();
  he->init(HeConfigRequirement::insecure(SLOTS, 8, 40, 10));
  std::map<std::string, int64_t> m;
  for (int op = 0; op < RunStats::NUM_OPERATION_TYPES; ++op)
    for (int ci = 0; ci <= 10; ++ci) {
      const auto type = static_cast<RunStats::OperationType>(op);
      // With cpuTime = 100, an operation at chain index 3 costs 103, so the last digits show which
      // chain index was priced. Transfers leave the index out and cost the same at all of them.
      m[RunStats::getTimeKey(type, ci, SLOTS, DEVICE_CPU)] = type == RunStats::TO_DEVICE ? transfer : cpuTime + ci;
      m[RunStats::getTimeKey(type, ci, SLOTS, DEVICE_GPU)] = type == RunStats::TO_DEVICE ? transfer : gpuTime + ci;
    }
  he->setEstimatedMeasures(m);
  return he;
}

Schedule heft(const HeContext& he, const Circuit& c, const std::vector<WorkerMetadata>& workers,
              Verbosity v = VERBOSITY_NONE)
{
  Schedule s;
  // The scheduler lives only for this line, so the context has to last just as long as the call.
  // That is why callers can pass *measured(...) straight from a temporary pointer.
  HeftScheduler(he, v).compute(s, c, workers);
  return s;
}

std::pair<int64_t, int64_t> windowOf(const Schedule& s, const NodePtr& n)
{
  // The window is looked up by id in the schedule's own circuit; n only supplies the id, and the
  // test's node need not carry the times.
  return s.circuit.getNodeById(n->getId())->getExpectedExecutionWindow();
}

// A kind no duration is known for.
class UnknownNode final : public UnaryNode
{
public:
  using UnaryNode::UnaryNode;
  std::string getClassNameImpl() const override { return "UnknownNode"; }
  // The scheduler tells kinds apart by this name, and its error message repeats it.
  const char* getGateListName() const override { return "UNKNOWN"; }
  std::shared_ptr<Node> clone() const override { return std::make_shared<UnknownNode>(*this); }
  void executeUnaryOp(CTile&) override {}
};

} // namespace

TEST(HeftSchedulerTest, IndependentNodesSpreadAndAJoinTakesTheLowerWorker)
{
  const int64_t t = 103; // an addition at chain index 3
  CircuitBuilder b;
  auto a = b.read(3);
  auto c = b.read(3);
  auto d = b.read(3);
  auto e = b.read(3);
  auto first = b.add<AddNode>({a, c}, 3);
  auto second = b.add<AddNode>({d, e}, 3);
  auto join = b.add<AddNode>({first, second}, 3);
  b.flush();
  const Schedule s = heft(*measured(100), b.c, {cpu(0), cpu(3)});
  EXPECT_EQ(windowOf(s, first), std::make_pair(int64_t{0}, t));
  EXPECT_EQ(windowOf(s, second), std::make_pair(int64_t{0}, t));
  // The join can start at 103, when both of its inputs are done and both workers are free. The tie
  // goes to the worker listed first, and the join ends at 206.
  EXPECT_EQ(windowOf(s, join), std::make_pair(t, 2 * t));
  // Inputs take no time and share the start of the time line.
  EXPECT_EQ(windowOf(s, a), std::make_pair(int64_t{0}, int64_t{0}));
  EXPECT_EQ(s.workerAssignments[0],
            (std::vector<uint64_t>{a->getId(), c->getId(), d->getId(), e->getId(), first->getId(),
                                   join->getId()}));
  // Lists go by position in the worker list, so index 1 stands for the worker with id 3.
  EXPECT_EQ(s.workerAssignments[1], (std::vector<uint64_t>{second->getId()}));
  // Every CPU worker is recorded as CPU 0.
  EXPECT_EQ(s.circuit.getNodeById(second->getId())->getAssignedWorker(), Device(DEVICE_CPU, 0));
}

TEST(HeftSchedulerTest, DurationsAndTransfersFollowTheMeasures)
{
  auto he = measured(100, 10, 7);
  HeftScheduler scheduler(*he, VERBOSITY_NONE);
  CircuitBuilder b;
  auto x = b.read(3);
  // The measures give 100 + chain index on the CPU and 10 + chain index on the GPU. A MulNode at
  // chain index 2 stands for three operations priced at 3, so 3 * 103 = 309 and 3 * 13 = 39.
  // MulRawNode has no rescale, so it is one operation priced at its own index.
  const struct
  {
    NodePtr node;
    int64_t onCpu, onGpu;
  } cases[] = {
      {x, 0, 0},
      {b.output(x), 0, 0},
      {b.add<BarrierNode>({x}, 3), 0, 0},
      {b.addParam<SetCINode>({x}, 2, 2), 0, 0},
      // Multiplications are priced before their rescale, one chain index up.
      {b.add<MulNode>({x, x}, 2), 3 * 103, 3 * 13},
      {b.add<MulPlainNode>({x, x}, 2), 2 * 103, 2 * 13},
      {b.add<SquareNode>({x}, 2), 3 * 103, 3 * 13},
      {b.add<MulRawNode>({x, x}, 3), 103, 13},
      {b.add<NegNode>({x}, 3), 103, 13},
      {b.add<NullifyImaginaryPartNode>({x}, 3), 2 * 103, 2 * 13},
      {b.addParam<AddScalarComplexNode>({x}, 3, std::complex<double>(1, 1)), 103, 13},
      {b.addParam<MultiplyScalarComplexNode>({x}, 3, std::complex<double>(1, 1)), 103, 13},
      {b.addParam<ToDeviceNode>({x}, 3, Device(DEVICE_GPU, 0)), 7, 7},
      {b.add<BootstrapNode>({x}, 8), 108, 18},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.node->getGateListName());
    EXPECT_EQ(scheduler.getNodeEstimatedDuration(t.node, cpu(0)), t.onCpu);
    EXPECT_EQ(scheduler.getNodeEstimatedDuration(t.node, gpu(1)), t.onGpu);
  }
  EXPECT_EQ(scheduler.getEstimatedCommunicationDuration(x, gpu(0), gpu(0)), 0);
  EXPECT_EQ(scheduler.getEstimatedCommunicationDuration(x, cpu(0), cpu(1)), 0);
  EXPECT_EQ(scheduler.getEstimatedCommunicationDuration(x, cpu(0), gpu(0)), 7);
  EXPECT_EQ(scheduler.getEstimatedCommunicationDuration(x, gpu(1), cpu(0)), 7);
  // Going from one GPU to another is charged as two transfers, 7 + 7. Staying on one GPU or moving
  // between CPU workers is free.
  EXPECT_EQ(scheduler.getEstimatedCommunicationDuration(x, gpu(0), gpu(1)), 14);

  // Pricing a single node needs neither a flush nor a schedule, so nodes can still be added to the
  // builder here.
  auto unknown = b.add<UnknownNode>({x}, 3);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { scheduler.getNodeEstimatedDuration(unknown, cpu(0)); }),
            "HeftScheduler::getNodeEstimatedDuration - unrecognized node gate list name: UNKNOWN");
  auto bare = std::make_shared<MockupContext>();
  // No measures are set on this context, so even a known kind such as NegNode has no duration to
  // look up.
  bare->init(HeConfigRequirement::insecure(SLOTS, 8, 40, 10));
  auto neg = b.add<NegNode>({x}, 3);
  const std::string noKey = errorOf<std::runtime_error>(
      [&] { HeftScheduler(*bare, VERBOSITY_NONE).getNodeEstimatedDuration(neg, cpu(0)); });
  // rfind with position 0 tests for a prefix. The key itself follows the prefix and is left out of
  // the check.
  EXPECT_EQ(noKey.rfind("RunStats::getOperationTime - key doesn't exists. Key: ", 0), 0u) << noKey;
}

TEST(HeftSchedulerTest, WorkOnAGpuPaysItsTransfers)
{
  // The GPU is ten times faster, but bringing a result back to the CPU costs 7.
  CircuitBuilder b;
  auto x = b.read(3);
  auto onGpu = b.add<NegNode>({x}, 3);
  auto back = b.add<NegNode>({onGpu}, 3);
  b.flush();
  const Schedule s = heft(*measured(100, 10, 7), b.c, {cpu(0), gpu(2)});
  // x is placed on the CPU at 0; each negation is quicker on the GPU even after the
  // transfer in.
  EXPECT_EQ(windowOf(s, onGpu), std::make_pair(int64_t{7}, int64_t{20}));
  // The input is already on the GPU, so the second negation runs from 20 to 33. On the CPU it
  // would have to wait for the transfer until 27 and end at 130.
  EXPECT_EQ(windowOf(s, back), std::make_pair(int64_t{20}, int64_t{33}));
  // Unlike a CPU worker, a GPU keeps its own id in the recorded device.
  EXPECT_EQ(s.circuit.getNodeById(back->getId())->getAssignedWorker(), Device(DEVICE_GPU, 2));
}

TEST(HeftSchedulerTest, AModelLikeCircuitWithOutputsIsScheduledAndItsRunTimePrinted)
{
  CircuitBuilder b;
  auto x = b.read(5);
  auto y = b.read(5);
  std::vector<NodePtr> outs;
  for (int k = 0; k < 6; ++k) {
    auto m = b.add<MulNode>({x, y}, 4);
    auto r = b.addParam<RotateNode>({m}, 4, k + 1);
    auto z = b.add<AddNode>({m, r}, 4);
    outs.push_back(b.output(z));
  }
  b.flush();
  const std::vector<WorkerMetadata> workers{gpu(0), cpu(0), cpu(1)};
  Schedule s;
  const std::string printed = stdoutOf([&] { s = heft(*measured(100, 50, 7), b.c, workers, VERBOSITY_REGULAR); });
  // The printed run time has to match the end of the last node in topological order. The division
  // by 1000 below drops the remainder, so 1999 would print as 1 ms.
  const int64_t end = s.circuit.getNodesInTopologicalOrder().back()->getExpectedExecutionWindow().second;
  EXPECT_EQ(printed, "HeftScheduler estimated circuit runtime: " +
                         NorvantaTimer::getDurationAsString(end, true) + " (" +
                         std::to_string(end / 1000) + " ms)\n");
  size_t listed = 0;
  for (size_t w = 0; w < workers.size(); ++w) {
    // One worker's windows never overlap.
    std::vector<std::pair<int64_t, int64_t>> windows;
    for (uint64_t id : s.workerAssignments[w])
      windows.push_back(s.circuit.getNodeById(id)->getExpectedExecutionWindow());
    // Pairs sort by start and then by end, so an input's empty window such as (0, 0) comes before
    // a window (0, 103) that starts at the same time. Windows may touch, which is why the check
    // below allows equality.
    std::sort(windows.begin(), windows.end());
    for (size_t i = 1; i < windows.size(); ++i)
      EXPECT_LE(windows[i - 1].second, windows[i].first);
    listed += s.workerAssignments[w].size();
  }
  // Together the lists must account for all nodes, including inputs and outputs that take no time.
  EXPECT_EQ(listed, static_cast<size_t>(s.circuit.getNumNodes()));
  // At the default verbosity the same circuit has to be scheduled without printing anything.
  EXPECT_EQ(stdoutOf([&] { heft(*measured(100), b.c, workers); }), "");
}

namespace {

// Makes a node with a chain index but no inputs, so its price can depend only on its kind and that
// index.
template <typename T>
NodePtr kindAt(int ci)
{
  auto n = std::make_shared<T>();
  n->setChainIndex(ci);
  return n;
}

} // namespace

TEST(HeftSchedulerTest, EveryKindIsPricedByItsOwnOperationsAtItsChainIndex)
{
  // Each operation type costs its own bit, plus the chain index in the high bits, so
  // a duration tells which operations were summed and at which chain index.
  constexpr int64_t CI_UNIT = int64_t{1} << 32;
  auto he = std::make_shared<MockupContext>();
  he->init(HeConfigRequirement::insecure(SLOTS, 8, 40, 10));
  std::map<std::string, int64_t> m;
  for (int op = 0; op < RunStats::NUM_OPERATION_TYPES; ++op)
    for (int ci = 0; ci <= 10; ++ci)
      for (DeviceType d : {DEVICE_CPU, DEVICE_GPU})
        m[RunStats::getTimeKey(static_cast<RunStats::OperationType>(op), ci, SLOTS, d)] =
            (int64_t{1} << op) + ci * CI_UNIT;
  he->setEstimatedMeasures(m);
  HeftScheduler scheduler(*he, VERBOSITY_NONE);

  using R = RunStats;
  const int ci = 4;
  // Each row names the operations a kind is made of and the index they are priced at. Kinds that
  // include a rescale use ci + 1, the index before the rescale lowers it; the others use ci. A row
  // without operations expects 0, whatever its index.
  const struct
  {
    NodePtr node;
    std::vector<R::OperationType> ops;
    int priceChainIndex;
  } cases[] = {
      {kindAt<InputCtxtNode>(ci), {}, ci},
      {kindAt<InputPtxtNode>(ci), {R::ENCODE}, ci},
      {kindAt<ExtractMTileNode>(ci), {}, ci},
      {kindAt<EncodeNode>(ci), {R::ENCODE}, ci},
      {kindAt<BarrierNode>(ci), {}, ci},
      {kindAt<SubNode>(ci), {R::SUB_RAW}, ci},
      {kindAt<SubRawNode>(ci), {R::SUB_RAW}, ci},
      {kindAt<AddNode>(ci), {R::ADD_RAW}, ci},
      {kindAt<AddRawNode>(ci), {R::ADD_RAW}, ci},
      {kindAt<MulNode>(ci), {R::MULTIPLY_RAW, R::RELINEARIZE, R::RESCALE_RAW}, ci + 1},
      {kindAt<MulRawNode>(ci), {R::MULTIPLY_RAW}, ci},
      {kindAt<SubPlainNode>(ci), {R::SUB_PLAIN_RAW}, ci},
      {kindAt<SubPlainRawNode>(ci), {R::SUB_PLAIN_RAW}, ci},
      {kindAt<AddPlainNode>(ci), {R::ADD_PLAIN_RAW}, ci},
      {kindAt<AddPlainRawNode>(ci), {R::ADD_PLAIN_RAW}, ci},
      {kindAt<MulPlainNode>(ci), {R::MULTIPLY_PLAIN_RAW, R::RESCALE_RAW}, ci + 1},
      {kindAt<MulPlainRawNode>(ci), {R::MULTIPLY_PLAIN_RAW}, ci},
      {kindAt<OutputNode>(ci), {}, ci},
      {kindAt<SquareNode>(ci), {R::SQUARE_RAW, R::RELINEARIZE, R::RESCALE_RAW}, ci + 1},
      {kindAt<SquareRawNode>(ci), {R::SQUARE_RAW}, ci},
      {kindAt<RelinNode>(ci), {R::RELINEARIZE}, ci},
      {kindAt<RescNode>(ci), {R::RESCALE_RAW}, ci + 1},
      {kindAt<RescRawNode>(ci), {R::RESCALE_RAW}, ci + 1},
      {kindAt<NegNode>(ci), {R::NEGATE}, ci},
      {kindAt<ConjNode>(ci), {R::CONJUGATE}, ci},
      {kindAt<ConjRawNode>(ci), {R::CONJUGATE}, ci},
      {kindAt<BootstrapNode>(ci), {R::BOOTSTRAP}, ci},
      {kindAt<ToDeviceNode>(ci), {R::TO_DEVICE}, ci},
      {kindAt<ToWorkerNode>(ci), {R::TO_DEVICE}, ci},
      {kindAt<FromWorkerNode>(ci), {R::TO_DEVICE}, ci},
      {kindAt<SetCINode>(ci), {}, ci},
      {kindAt<BootstrapRealNode>(ci), {R::BOOTSTRAP_REAL}, ci},
      {kindAt<RotateNode>(ci), {R::ROTATE}, ci},
      {kindAt<AddScalarIntNode>(ci), {R::ADD_PLAIN_RAW}, ci},
      {kindAt<AddScalarDoubleNode>(ci), {R::ADD_PLAIN_RAW}, ci},
      {kindAt<AddScalarComplexNode>(ci), {R::ADD_PLAIN_RAW}, ci},
      {kindAt<MultiplyScalarIntNode>(ci), {R::MULTIPLY_PLAIN_RAW}, ci},
      {kindAt<MultiplyScalarDoubleNode>(ci), {R::MULTIPLY_PLAIN_RAW}, ci},
      {kindAt<MultiplyScalarComplexNode>(ci), {R::MULTIPLY_PLAIN_RAW}, ci},
      {kindAt<MultiplyImaginaryUnitNode>(ci), {R::MULTIPLY_IMAGINARY_UNIT}, ci},
      {kindAt<NullifyImaginaryPartNode>(ci), {R::CONJUGATE, R::ADD_RAW}, ci},
      {kindAt<SelectorNode>(ci), {}, ci},
  };
  // A kind added to the library without a row here changes the count and stops the test. Only the
  // numbers are compared, so a row repeated in place of another kind would not be noticed.
  ASSERT_EQ(std::size(cases), getNodeKindClassNames().size());
  for (const auto& t : cases) {
    SCOPED_TRACE(t.node->getGateListName());
    int64_t expected = 0;
    // MulNode at chain index 4 gives the bits of its three operations plus 3 * 5 * CI_UNIT. A
    // forgotten operation or a wrong index therefore changes the sum.
    for (R::OperationType op : t.ops)
      expected += (int64_t{1} << op) + t.priceChainIndex * CI_UNIT;
    EXPECT_EQ(scheduler.getNodeEstimatedDuration(t.node, cpu(0)), expected);
    // Both devices were given the same measures, so the GPU estimate must be equal to the CPU one.
    EXPECT_EQ(scheduler.getNodeEstimatedDuration(t.node, gpu(1)), expected);
  }
}
