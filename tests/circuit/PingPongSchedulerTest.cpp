/*
 * Checks how PingPongScheduler spreads a circuit over workers. Each test builds a chain of nodes,
 * computes a schedule for a list of workers and compares assignments, inserted transfer nodes,
 * printed trace or assertion text with exact expectations. The chain ends at id 100, so the nodes
 * the scheduler inserts can be named from 101 on.
 */
#include "circuit/CircuitBuilder.h"
#include "base/TestHelpers.h"
#include "norvanta/circuit/PingPongScheduler.h"

#include <gtest/gtest.h>

using namespace norvanta;
using namespace norvanta::circuit;
using namespace norvanta::circuittest;
using norvanta::testutil::assertionOf;

namespace {

WorkerMetadata cpu(int id) { return WorkerMetadata(DEVICE_CPU, id, 1 << 30); }
WorkerMetadata gpu(int id) { return WorkerMetadata(DEVICE_GPU, id, 1 << 30); }

// A chain of `length` nodes (an input, negations, an output last) whose largest id
// is 100; the node at position `selectorAt` is a SELECTOR.
struct Chain
{
  CircuitBuilder b;
  std::vector<NodePtr> nodes;

  // The loop below compares selectorAt only with positions 1 to length - 2, so the default -1
  // gives a chain without a selector.
  explicit Chain(int length, int selectorAt = -1)
  {
    // Uses up ids until 100 - length has been handed out. For length 25 it stops at 75 and the
    // chain takes 76 to 100. An id allocated in between would shift the ids the tests expect.
    while (b.c.allocateNodeId() < 100 - length)
      ;
    nodes.push_back(b.read(5));
    for (int i = 1; i < length - 1; ++i)
      nodes.push_back(i == selectorAt ? NodePtr(b.selector(nodes.back(), 0, 5))
                                      : NodePtr(b.add<NegNode>({nodes.back()}, 5)));
    nodes.push_back(b.output(nodes.back()));
    b.flush();
  }

  uint64_t id(int position) const { return nodes.at(position)->getId(); }
};

// Both ends are included: ids(chain, 0, 4) gives five ids.
std::vector<uint64_t> ids(const Chain& c, int from, int to)
{
  std::vector<uint64_t> res;
  for (int i = from; i <= to; ++i)
    res.push_back(c.id(i));
  return res;
}

std::vector<uint64_t> operator+(std::vector<uint64_t> a, const std::vector<uint64_t>& b)
{
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

} // namespace

TEST(PingPongSchedulerTest, FewerThanTwoGpusPutEverythingOnWorkerZeroQuietly)
{
  Chain chain(5);
  Schedule s;
  const std::string printed = stdoutOf([&] { PingPongScheduler().compute(s, chain.b.c, {gpu(0), cpu(0)}); });
  EXPECT_EQ(printed, "");
  // One GPU leaves nothing to alternate with, so the output node also lands on worker 0 instead of
  // the CPU worker.
  EXPECT_EQ(s.workerAssignments[0], ids(chain, 0, 4));
  EXPECT_TRUE(s.workerAssignments[1].empty());
  for (const auto& n : s.circuit.getNodes())
    EXPECT_EQ(n->getAssignedWorker(), Device(DEVICE_GPU, 0));
  EXPECT_TRUE(PingPongScheduler().supportsMultipleGpus());
}

TEST(PingPongSchedulerTest, RunsOfTenAlternateAndEveryHandOverIsExplicit)
{
  Chain chain(25);
  ASSERT_EQ(chain.id(24), 100u);
  Schedule s;
  const std::string printed =
      stdoutOf([&] { PingPongScheduler().compute(s, chain.b.c, {gpu(0), gpu(1), cpu(0)}); });

  using Ids = std::vector<uint64_t>;
  // A hand-over between GPUs inserts four nodes: a move to the CPU and a send on the sender, then
  // a receive and the node the consumer reads on the receiver. The first takes ids 101 to 104, the
  // second 105 to 108. The output on the CPU reads the receive directly, so the last hand-over
  // takes only 109 to 111.
  const Ids gpu1 = ids(chain, 0, 9) + Ids{101, 102, 107, 108} + ids(chain, 20, 23) + Ids{109, 110};
  const Ids gpu0 = Ids{103, 104} + ids(chain, 10, 19) + Ids{105, 106};
  EXPECT_EQ(s.workerAssignments[1], gpu1);
  EXPECT_EQ(s.workerAssignments[0], gpu0);
  EXPECT_EQ(s.workerAssignments[2], (std::vector<uint64_t>{111, chain.id(24)}));

  const Circuit& c = s.circuit;
  // Sends target the consumer's device; the consumers read the last node of their chain.
  EXPECT_EQ(std::static_pointer_cast<ToWorkerNode>(c.getNodeById(102))->param, Device(DEVICE_GPU, 0));
  EXPECT_EQ(std::static_pointer_cast<ToWorkerNode>(c.getNodeById(106))->param, Device(DEVICE_GPU, 1));
  EXPECT_EQ(std::static_pointer_cast<ToWorkerNode>(c.getNodeById(110))->param, Device(DEVICE_CPU, 0));
  EXPECT_EQ(std::static_pointer_cast<ToDeviceNode>(c.getNodeById(101))->param, Device(DEVICE_CPU, 0));
  EXPECT_EQ(std::static_pointer_cast<FromWorkerNode>(c.getNodeById(103))->senderNodeId, 102u);
  EXPECT_EQ(c.getNodeById(chain.id(10))->getInputIds(), (std::vector<uint64_t>{104}));
  EXPECT_EQ(c.getNodeById(chain.id(24))->getInputIds(), (std::vector<uint64_t>{111}));
  EXPECT_EQ(c.getNodeById(101)->getInputIds(), (std::vector<uint64_t>{chain.id(9)}));
  EXPECT_EQ(c.getNodeById(101)->getAssignedWorker(), Device(DEVICE_GPU, 1));
  EXPECT_EQ(c.getNodeById(104)->getAssignedWorker(), Device(DEVICE_GPU, 0));
  EXPECT_EQ(c.getNumNodes(), 25 + 11);
  EXPECT_NO_THROW(c.getNodesInTopologicalOrder());

  // Two spaces stand before "to worker" with or without listed inputs, and the transfer line must
  // directly precede the assignment it belongs to.
  const std::string assign10 = "Assign node " + std::to_string(chain.id(10)) + " of type NEG with inputs " +
                               std::to_string(chain.id(9)) + "  to worker 0\n";
  const std::string transfer = "Transfer from node " + std::to_string(chain.id(9)) +
                               " of type NEG to node " + std::to_string(chain.id(10)) + " of type NEG\n";
  EXPECT_NE(printed.find(transfer + assign10), std::string::npos) << printed;
  EXPECT_NE(printed.find("Assign node " + std::to_string(chain.id(0)) +
                         " of type READ with inputs  to worker 1\n"),
            std::string::npos);
  // Inserted nodes get no such line, so the count is 25 and not 36.
  size_t lines = 0;
  for (size_t at = printed.find("Assign node "); at != std::string::npos; at = printed.find("Assign node ", at + 1))
    ++lines;
  EXPECT_EQ(lines, 25u);
}

TEST(PingPongSchedulerTest, ASelectorAtARunStartKeepsTheCurrentGpu)
{
  Chain chain(25, 10);
  Schedule s;
  stdoutOf([&] { PingPongScheduler().compute(s, chain.b.c, {gpu(0), gpu(1), cpu(0)}); });
  // Position 10 would start the run on GPU 0, but as a selector it stays on GPU 1 and the run up
  // to 19 stays with it. The switch comes at the next run start, position 20.
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(s.circuit.getNodeById(chain.id(i))->getAssignedWorker(), Device(DEVICE_GPU, 1)) << i;
  EXPECT_EQ(s.circuit.getNodeById(chain.id(20))->getAssignedWorker(), Device(DEVICE_GPU, 0));
}

TEST(PingPongSchedulerTest, TwoGpuLayoutsOtherThanTheOneKnownAreRefused)
{
  Chain chain(5);
  // Each layout has two GPUs and breaks one property: the number of workers, the id of the first
  // or the type of the second.
  const struct
  {
    std::vector<WorkerMetadata> workers;
    const char* assertion;
  } cases[] = {
      {{gpu(0), gpu(1), cpu(0), cpu(1)}, "schedule.workerMetadata.size() == 3"},
      {{gpu(1), gpu(0), cpu(0)}, "schedule.workerMetadata.at(0).deviceId == 0"},
      {{gpu(0), cpu(0), gpu(1)}, "schedule.workerMetadata.at(1).deviceType == DEVICE_GPU"},
  };
  for (const auto& t : cases) {
    Schedule s;
    EXPECT_EQ(assertionOf([&] { PingPongScheduler().compute(s, chain.b.c, t.workers); }), t.assertion);
  }
}
