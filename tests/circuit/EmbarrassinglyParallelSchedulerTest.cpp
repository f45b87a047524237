/*
 * Checks how the scheduler splits the nodes of embarrassingly parallel groups into connected
 * components and deals these over the workers. Each test records a circuit, marks its groups,
 * flushes it and passes it to compute, which fills a Schedule with one id list per worker. Most
 * checks read those lists, matching workers by their position in the list given to compute. The
 * last test also executes a recorded circuit and compares its decrypted result with a
 * single-threaded run.
 */
#include "circuit/CircuitBuilder.h"
#include "circuit/CircuitRunUtils.h"
#include "math/tiletensor/TileTensorTestUtils.h"
#include "base/TestHelpers.h"
#include "norvanta/circuit/EmbarrassinglyParallelScheduler.h"
#include "norvanta/circuit/SchedulerHints.h"
#include "norvanta/circuit/recording/CircuitContext.h"
#include "norvanta/hebase/mockup/MockupContext.h"
#include "norvanta/math/evaluator/TTFunctionEvaluator.h"

#include <gtest/gtest.h>

using namespace norvanta;
using namespace norvanta::circuit;
using namespace norvanta::circuittest;
using norvanta::testutil::errorOf;

namespace {

const std::string EMB = SchedulerHints::EMBARRASSINGLY_PARALLEL;

WorkerMetadata cpu(int id) { return WorkerMetadata(DEVICE_CPU, id, 1 << 30); }
WorkerMetadata gpu(int id) { return WorkerMetadata(DEVICE_GPU, id, 1 << 30); }

// x feeds `chains` two-node chains recorded inside one parallel block (or one block
// per chain group of `perGroup`), each ending in an output outside the block.
struct Chains
{
  CircuitBuilder b;
  NodePtr x;
  std::vector<std::vector<uint64_t>> chainIds;

  Chains(int groups, int perGroup)
  {
    x = b.read(5);
    // The ends are collected so that the outputs can be added after the last group has closed. An
    // output added inside the loop's block would become part of its chain's component.
    std::vector<NodePtr> ends;
    for (int g = 0; g < groups; ++g) {
      b.c.startGroup(EMB, true);
      for (int k = 0; k < perGroup; ++k) {
        auto first = b.add<NegNode>({x}, 5);
        auto second = b.add<NegNode>({first}, 5);
        // Chains are kept in creation order across all groups, so with perGroup = 3 the entries 3
        // to 5 belong to the second group. The expected placements rely on this order.
        chainIds.push_back({first->getId(), second->getId()});
        ends.push_back(second);
      }
      b.c.endGroup(EMB);
    }
    for (const auto& e : ends)
      b.output(e);
    b.flush();
  }

  // Each call uses a new scheduler and a new Schedule, so nothing carries over from an earlier
  // call.
  Schedule schedule(const std::vector<WorkerMetadata>& workers)
  {
    Schedule s;
    EmbarrassinglyParallelScheduler().compute(s, b.c, workers);
    return s;
  }
};

// The worker list that holds each chain.
std::vector<int> placement(const Schedule& s, const std::vector<std::vector<uint64_t>>& chains)
{
  std::vector<int> res;
  for (const auto& chain : chains) {
    // The first node decides the worker, and the loop below checks that the rest of the chain is
    // in the same list. If the first node is in no list, found stays -1, which becomes a huge
    // index, and at throws instead of reading out of bounds.
    int found = -1;
    for (size_t w = 0; w < s.workerAssignments.size(); ++w)
      for (uint64_t id : s.workerAssignments[w])
        if (id == chain[0])
          found = static_cast<int>(w);
    for (uint64_t id : chain) {
      const auto& list = s.workerAssignments.at(found);
      EXPECT_NE(std::find(list.begin(), list.end(), id), list.end()) << "chain split";
    }
    res.push_back(found);
  }
  return res;
}

} // namespace

TEST(EmbarrassinglyParallelSchedulerTest, ComponentsAreDealtOverTheEligibleWorkers)
{
  const struct
  {
    const char* name;
    std::vector<WorkerMetadata> workers;
    // Entry k is the position of the worker that gets chain k. With three CPUs the fourth chain
    // wraps round to worker 0. With a GPU first and two CPUs, the chains alternate between
    // positions 1 and 2; with a GPU and a single CPU, they all stay on worker 0.
    std::vector<int> expected;
  } cases[] = {
      {"three CPUs", {cpu(0), cpu(1), cpu(2)}, {0, 1, 2, 0}},
      {"GPU 0 keeps the rest", {gpu(0), cpu(0), cpu(1)}, {1, 2, 1, 2}},
      {"one eligible worker", {gpu(0), cpu(0)}, {0, 0, 0, 0}},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    Chains chains(1, 4);
    const Schedule s = chains.schedule(t.workers);
    EXPECT_EQ(placement(s, chains.chainIds), t.expected);
    // x and the outputs stay on worker 0; every node carries worker 0's device.
    size_t listed = 0;
    for (const auto& list : s.workerAssignments)
      listed += list.size();
    // The total catches a node that was left out or put in more than one list.
    EXPECT_EQ(listed, static_cast<size_t>(s.circuit.getNumNodes()));
    EXPECT_EQ(s.workerAssignments[0].front(), chains.x->getId());
    for (const auto& n : s.circuit.getNodes())
      EXPECT_EQ(n->getAssignedWorker(), t.workers[0].getDevice());
  }
}

TEST(EmbarrassinglyParallelSchedulerTest, EveryGroupStartsAgainAtTheFirstEligibleWorker)
{
  Chains chains(2, 3);
  const Schedule s = chains.schedule({cpu(0), cpu(1)});
  // Three chains over two workers give 0, 1, 0 in each group. If the deal went on from the first
  // group, the second would read 1, 0, 1.
  EXPECT_EQ(placement(s, chains.chainIds), (std::vector<int>{0, 1, 0, 0, 1, 0}));
  // Lists keep the circuit's topological order.
  std::vector<uint64_t> order;
  for (const auto& n : s.circuit.getNodesInTopologicalOrder())
    order.push_back(n->getId());
  for (const auto& list : s.workerAssignments) {
    auto pos = order.begin();
    for (uint64_t id : list) {
      // The search resumes at the previous hit, so an id that stands earlier in the circuit's
      // order is not found and pos ends at order.end(). The ids after it in the same list then
      // fail too.
      pos = std::find(pos, order.end(), id);
      EXPECT_NE(pos, order.end()) << id << " out of order";
    }
  }
}

TEST(EmbarrassinglyParallelSchedulerTest, AConnectedGroupIsOneComponent)
{
  CircuitBuilder b;
  auto x = b.read(5);
  auto y = b.read(5);
  b.c.startGroup(EMB, true);
  auto a = b.add<NegNode>({x}, 5);
  auto c = b.add<NegNode>({y}, 5);
  // The addition ties the two negations together, although they read different inputs. Without it
  // they would be two components and could go to two workers.
  auto joined = b.add<AddNode>({a, c}, 5);
  b.c.endGroup(EMB);
  b.output(joined);
  b.flush();
  Schedule s;
  EmbarrassinglyParallelScheduler scheduler;
  scheduler.compute(s, b.c, {cpu(0), cpu(1), cpu(2)});
  for (uint64_t id : {a->getId(), c->getId(), joined->getId()})
    EXPECT_NE(std::find(s.workerAssignments[0].begin(), s.workerAssignments[0].end(), id),
              s.workerAssignments[0].end());
  // The map covers just the three nodes of the group; x, y and the output are not in it.
  EXPECT_EQ(scheduler.getNodeToWorker().size(), 3u);
}

TEST(EmbarrassinglyParallelSchedulerTest, ANodeInTwoParallelGroupsIsRefused)
{
  CircuitBuilder b;
  auto x = b.read(5);
  // Labels that merely begin with the group name count as parallel groups too, and nesting two of
  // them puts the shared node in both.
  b.c.startGroup(EMB + " A", false);
  b.c.startGroup(EMB + " B", false);
  auto shared = b.add<NegNode>({x}, 5);
  b.c.endGroup(EMB + " B");
  b.c.endGroup(EMB + " A");
  b.output(shared);
  b.flush();
  Schedule s;
  EXPECT_EQ(errorOf<std::runtime_error>(
                [&] { EmbarrassinglyParallelScheduler().compute(s, b.c, {cpu(0), cpu(1)}); }),
            "Node " + std::to_string(shared->getId()) + " appears in 2 embarrassingly parallel groups");
  // A refused circuit must leave no partial assignment behind.
  for (const auto& list : s.workerAssignments)
    EXPECT_TRUE(list.empty());
}

TEST(EmbarrassinglyParallelSchedulerTest, ComponentsFollowTheWorkersOfTheirInputs)
{
  // A circuit that comes with workers: x sits on CPU 2, so its component goes there;
  // the other component is dealt from what is left of the pool.
  CircuitBuilder b;
  auto x = b.read(5);
  auto y = b.read(5);
  x->setAssignedWorker(Device(DEVICE_CPU, 2));
  b.c.startGroup(EMB, true);
  auto onY = b.add<NegNode>({y}, 5);
  auto onX = b.add<NegNode>({x}, 5);
  b.c.endGroup(EMB);
  b.output(onX);
  b.output(onY);
  b.flush();
  Schedule s;
  EmbarrassinglyParallelScheduler scheduler;
  scheduler.compute(s, b.c, {cpu(0), cpu(1), cpu(2)});
  // Only the component follows x. The input itself is not in this list, although it carries CPU 2.
  EXPECT_EQ(s.workerAssignments[2], (std::vector<uint64_t>{onX->getId()}));
  EXPECT_EQ(s.workerAssignments[1], std::vector<uint64_t>{});
  auto& first = s.workerAssignments[0];
  EXPECT_NE(std::find(first.begin(), first.end(), onY->getId()), first.end());

  // The circuit shares this node with the test, so the change is seen without another flush. GPU 7
  // is not among the workers passed below, so the component has nowhere to go.
  x->setAssignedWorker(Device(DEVICE_GPU, 7));
  Schedule bad;
  EXPECT_EQ(errorOf<std::runtime_error>(
                [&] { EmbarrassinglyParallelScheduler().compute(bad, b.c, {cpu(0), cpu(1)}); }),
            "EmbarrassinglyParallelScheduler: invalid worker");
}

TEST(EmbarrassinglyParallelSchedulerTest, RunsOverFourCpuWorkersGiveTheSingleThreadOutputs)
{
  auto real = std::make_shared<MockupContext>();
  real->init(HeConfigRequirement::insecure(16, 8, 40, 10));
  CircuitContext rec;
  rec.imitate(*real);
  TTEncoder recEncoder(rec);
  TTFunctionEvaluator fe(rec);
  const TTShape shape{4, 4};
  DoubleTensor values;
  values.init({4, 16}, 0.0);
  // The 64 values run from -0.45 to just under 0.45, at most 0.9 * 63 / 64 - 0.45 = 0.4359375.
  for (int i = 0; i < values.size(); ++i)
    values.at(i) = 0.9 * i / values.size() - 0.45;
  CTileTensor x(rec);
  recEncoder.encodeEncrypt(x, shape, values);
  rec.labelCtxt(x, "input");
  // Four activations of the input, each in a parallel block of its own (every tile's
  // chain a component); their sum is the output.
  std::vector<CTileTensor> parts;
  for (int k = 0; k < 4; ++k) {
    SchedulerHints::startBlock(rec, EMB, true);
    CTileTensor part(x);
    // The coefficients depend on k, so the four blocks compute different results: 0.25 and 0 for k
    // = 0, 1.0 and -0.06 for k = 3.
    fe.polyEvalInPlace(part, {0.5, 0.25 * (k + 1), 0.0, -0.02 * k, 0.01}, PATERSONSTOCKMAYER);
    parts.push_back(part);
    SchedulerHints::endBlock(rec, EMB);
  }
  CTileTensor sum(parts[0]);
  for (int k = 1; k < 4; ++k)
    sum.add(parts[k]);
  rec.labelCtxt(sum, "output");
  rec.flush();

  TTEncoder encoder(*real);
  CTileTensor in(*real);
  // The recorded x belongs to the recording context. The run needs the same values encrypted under
  // the real one, passed in under the label given while recording.
  encoder.encodeEncrypt(in, shape, values);
  const std::map<std::string, const CTileTensor*> inputs{{"input", &in}};
  SingleThreadRecordedScheduler single;
  EmbarrassinglyParallelScheduler emb;
  const DoubleTensor expected =
      runCircuit(*real, rec.getCircuit(), single, {cpu(0)}, inputs, "output");
  const DoubleTensor spread = runCircuit(*real, rec.getCircuit(), emb,
                                         {cpu(0), cpu(1), cpu(2), cpu(3)}, inputs, "output");
  EXPECT_LT(testutil::maxDiff(expected, spread), 1e-12);
  // All four workers computed.
  std::set<int> workers;
  for (const auto& [node, worker] : emb.getNodeToWorker())
    workers.insert(worker);
  // 4 x 16 values in 4 x 4 tiles make four tiles, hence four components per block, enough for
  // every worker to get one.
  EXPECT_EQ(workers, (std::set<int>{0, 1, 2, 3}));
}
