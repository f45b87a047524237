/*
 * Folds nodes that compute the same thing into one survivor and checks that the consumers of a
 * removed node are moved to it. Circuits are built node by node, and flush() must come before the
 * pass, which refuses a circuit that is not ready. merged() then runs the pass, and tests compare
 * the exact printed text and the input ids left in the graph. Node handles kept from building
 * outlive a removal, so tests can still ask for the id of a node that is gone.
 */
#include "circuit/CircuitBuilder.h"
#include "base/TestHelpers.h"
#include "norvanta/circuit/CircuitOptimizerMergeNodes.h"

#include <gtest/gtest.h>

#include <functional>

using namespace norvanta;
using namespace norvanta::circuit;
using namespace norvanta::circuittest;
using norvanta::testutil::assertionOf;
using norvanta::testutil::errorOf;

namespace {

// Optimises c in place and returns what the pass wrote to stdout, so a test can compare the text
// and then inspect the same circuit. VERBOSITY_LOW gives the total line alone; VERBOSITY_REGULAR
// adds a line for a node kind that lost nodes.
std::string merged(Circuit& c, Verbosity v = VERBOSITY_LOW, bool plainSignatures = false)
{
  CircuitOptimizerMergeNodes pass(v, plainSignatures);
  return stdoutOf([&] { pass.optimize(c); });
}

std::string totalLine(int n)
{
  return "Circuit optimization: Merge Nodes - removed " + std::to_string(n) + " nodes in total\n";
}

} // namespace

TEST(CircuitOptimizerMergeNodesTest, CommutativeOperandsMergeAndTheConsumersMove)
{
  CircuitBuilder b;
  auto x = b.read(5);
  auto y = b.read(5);
  // ADD(x, y) and ADD(y, x) are duplicates because the order of addends has no effect, while
  // SUB(x, y) and SUB(y, x) below differ in sign and must both survive.
  auto first = b.add<AddNode>({x, y}, 5);
  auto second = b.add<AddNode>({y, x}, 5);
  auto user = b.add<NegNode>({second}, 5);
  b.output(first);
  b.output(user);
  auto subA = b.add<SubNode>({x, y}, 5);
  auto subB = b.add<SubNode>({y, x}, 5);
  b.output(subA);
  b.output(subB);
  Circuit& c = b.flush();

  EXPECT_EQ(merged(c, VERBOSITY_REGULAR),
            totalLine(1) + "Circuit optimization: Merge Nodes -     removed 1 ADD nodes\n");
  EXPECT_FALSE(c.hasNodeWithOutputId(second->getId()));
  EXPECT_EQ(user->getInputIds(), (std::vector<uint64_t>{first->getId()}));
  EXPECT_EQ(idsOf(first->getConsumers()).size(), 2u);
  EXPECT_TRUE(c.hasNodeWithOutputId(subA->getId()));
  EXPECT_TRUE(c.hasNodeWithOutputId(subB->getId()));
  EXPECT_EQ(c.getNodesInTopologicalOrder().size(), static_cast<size_t>(c.getNumNodes()));
}

TEST(CircuitOptimizerMergeNodesTest, OnlyTheMergingKindsWithEqualParametersMerge)
{
  using Make = std::function<NodePtr(CircuitBuilder&, NodePtr, NodePtr)>;
  // The maker of a row is called twice on the same x and y, giving one duplicate pair: removed is
  // 1 if the pass folds that kind and 0 if it leaves both nodes standing.
  const struct
  {
    const char* name;
    Make make;
    int removed;
  } cases[] = {
      {"rotate 3 and 3", [](auto& b, NodePtr x, NodePtr) { return b.template addParam<RotateNode>({x}, 5, 3); }, 1},
      {"negate", [](auto& b, NodePtr x, NodePtr) { return b.template add<NegNode>({x}, 5); }, 1},
      {"square", [](auto& b, NodePtr x, NodePtr) { return b.template add<SquareNode>({x}, 4); }, 1},
      {"mul", [](auto& b, NodePtr x, NodePtr y) { return b.template add<MulNode>({x, y}, 4); }, 1},
      {"add raw", [](auto& b, NodePtr x, NodePtr y) { return b.template add<AddRawNode>({x, y}, 5); }, 0},
      {"mul raw", [](auto& b, NodePtr x, NodePtr y) { return b.template add<MulRawNode>({x, y}, 5); }, 0},
      {"rescale", [](auto& b, NodePtr x, NodePtr) { return b.template add<RescNode>({x}, 4); }, 0},
      {"relinearise", [](auto& b, NodePtr x, NodePtr) { return b.template add<RelinNode>({x}, 5); }, 0},
      {"conjugate", [](auto& b, NodePtr x, NodePtr) { return b.template add<ConjNode>({x}, 5); }, 0},
      {"add int", [](auto& b, NodePtr x, NodePtr) { return b.template addParam<AddScalarIntNode>({x}, 5, 2); }, 0},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    CircuitBuilder b;
    auto x = b.read(5);
    auto y = b.read(5);
    b.output(t.make(b, x, y));
    b.output(t.make(b, x, y));
    EXPECT_EQ(merged(b.flush()), totalLine(t.removed));
  }

  // Different parameters never merge.
  CircuitBuilder b;
  auto x = b.read(5);
  b.output(b.addParam<RotateNode>({x}, 5, 3));
  b.output(b.addParam<RotateNode>({x}, 5, 5));
  b.output(b.addParam<SetCINode>({x}, 2, 2));
  b.output(b.addParam<SetCINode>({x}, 3, 3));
  EXPECT_EQ(merged(b.flush()), totalLine(0));
}

TEST(CircuitOptimizerMergeNodesTest, DuplicateChainsCollapseInOneCall)
{
  CircuitBuilder b;
  auto x = b.read(5);
  // a2 and b2 read different nodes at first. They become equal once b1 has been replaced by a1 in
  // the input of b2, so the pass must rewire consumers before it compares them.
  auto a1 = b.add<NegNode>({x}, 5);
  auto a2 = b.add<NegNode>({a1}, 5);
  auto b1 = b.add<NegNode>({x}, 5);
  auto b2 = b.add<NegNode>({b1}, 5);
  auto out1 = b.output(a2);
  auto out2 = b.output(b2);
  Circuit& c = b.flush();
  EXPECT_EQ(merged(c, VERBOSITY_REGULAR),
            totalLine(2) + "Circuit optimization: Merge Nodes -     removed 2 NEG nodes\n");
  EXPECT_EQ(out1->getInputIds(), out2->getInputIds());
  // Seven nodes were built: x, four NEG and two outputs. Taking away the two duplicates leaves 5.
  EXPECT_EQ(c.getNumNodes(), 5);
}

TEST(CircuitOptimizerMergeNodesTest, TheLowerExecutionIndexSurvivesAndRepresentsLaterDuplicates)
{
  CircuitBuilder b;
  auto x = b.read(5);
  auto p1 = b.add<NegNode>({x}, 5);
  auto q1 = b.add<NegNode>({p1}, 5);
  auto p2 = b.add<NegNode>({x}, 5);
  auto q2 = b.add<NegNode>({p2}, 5);
  auto q3 = b.add<NegNode>({p1}, 5);
  // The indices disagree with the graph: q2 gets 5 although its input p2 gets 20. Once p2 is
  // folded into p1, q2 and q1 share a signature, and 5 beats 10, so q1 goes even though it was
  // visited first. From then on q2 is the node that q3, at 30, is compared with.
  for (auto [n, index] : {std::pair<NodePtr, int>{x, 0}, {p1, 1}, {q1, 10}, {p2, 20}, {q2, 5}, {q3, 30}})
    n->setExecutionIndex(index);
  std::vector<NodePtr> outs;
  for (NodePtr q : {q1, q2, q3})
    outs.push_back(b.output(q));
  for (size_t i = 0; i < outs.size(); ++i)
    outs[i]->setExecutionIndex(40 + static_cast<int>(i));
  Circuit& c = b.flush();

  // Visited in the order x, p1, q1, p2, q2, q3: q2 comes after q1 but runs first.
  const std::string sig = "NEG-" + std::to_string(p1->getId());
  EXPECT_EQ(merged(c, VERBOSITY_DETAILED),
            "Circuit optimization: Merge nodes\n"
            "removing node (" + std::to_string(p2->getId()) + ") which duplicates (" +
                std::to_string(p1->getId()) + "): NEG-" + std::to_string(x->getId()) + "\n" +
                "removing node (" + std::to_string(q1->getId()) + ") which duplicates (" +
                std::to_string(q2->getId()) + "): " + sig + "\n" +
                "removing node (" + std::to_string(q3->getId()) + ") which duplicates (" +
                std::to_string(q2->getId()) + "): " + sig + "\n" + totalLine(3) +
                "Circuit optimization: Merge Nodes -     removed 3 NEG nodes\n");
  for (const auto& o : outs)
    EXPECT_EQ(o->getInputIds(), (std::vector<uint64_t>{q2->getId()}));
}

TEST(CircuitOptimizerMergeNodesTest, PlainOperationsMergeBySharedProducerOrByContentWhenAsked)
{
  // p2 is either p1 itself or a second node holding equal values, so the two products differ at
  // most in their plaintext producer. The SubPlainNode on the same inputs is another operation and
  // stays in all three runs.
  auto build = [](CircuitBuilder& b, bool sameProducer) {
    auto x = b.read(5);
    auto p1 = b.set({1.0, 2.0}, 5);
    auto p2 = sameProducer ? p1 : b.set({1.0, 2.0}, 5);
    b.output(b.add<MulPlainNode>({x, p1}, 4));
    b.output(b.add<MulPlainNode>({x, p2}, 4));
    b.output(b.add<SubPlainNode>({x, p1}, 5));
  };
  {
    CircuitBuilder b;
    build(b, true);
    EXPECT_EQ(merged(b.flush()), totalLine(1));
  }
  {
    CircuitBuilder b;
    build(b, false);
    EXPECT_EQ(merged(b.flush()), totalLine(0));
  }
  {
    CircuitBuilder b;
    build(b, false);
    EXPECT_EQ(merged(b.flush(), VERBOSITY_LOW, true), totalLine(1));
  }
  {
    // Content signatures need a plaintext producer they can read.
    CircuitBuilder b;
    auto x = b.read(5);
    auto y = b.read(5);
    b.output(b.add<MulPlainNode>({x, y}, 4));
    Circuit& c = b.flush();
    EXPECT_EQ(errorOf<std::runtime_error>([&] { merged(c, VERBOSITY_NONE, true); }),
              "MergeNodes optimization: Expecting 2nd input node of type InputPtxtNode or "
              "EncodeNode for PlainOp (like PMUL/PADD/PSUB)");
  }
}

TEST(CircuitOptimizerMergeNodesTest, EncodedTilesMergeByTheirValuesWhenAsked)
{
  CircuitBuilder b;
  // Tiles of 1 by 4 over a 2 by 4 tensor give two tiles, one per row. A tensor is filled with a
  // single value, so tiles 0 and 1 of the first are all 5.0 and tile 0 of the second is all 6.0.
  TTShape shape({1, 4});
  shape.setOriginalSizes({2, 4});
  std::vector<int> tensors;
  for (double value : {5.0, 6.0}) {
    DoubleTensor t;
    t.init({2, 4}, value);
    tensors.push_back(b.c.getTensorRepository()->allocateTensorId());
    b.c.getTensorRepository()->add(tensors.back(), t, shape);
  }
  auto x = b.read(5);
  // The three products get extract and encode nodes of their own, so no two share a producer id
  // and a match can come only from the tile contents.
  for (auto [tensorId, tile] : {std::pair<int, int>{tensors[0], 0}, {tensors[0], 1}, {tensors[1], 0}}) {
    auto extract = std::make_shared<ExtractMTileNode>(static_cast<uint64_t>(b.c.allocateNodeId()),
                                                      tensorId, tile);
    extract->setChainIndex(5);
    b.c.addNode(extract);
    auto encode = std::make_shared<EncodeNode>(static_cast<uint64_t>(b.c.allocateNodeId()),
                                               extract->getId(), 5);
    encode->setChainIndex(5);
    b.c.addNode(encode);
    b.output(b.add<MulPlainNode>({x, encode}, 4));
  }
  // The copy has to be taken before the next run, which changes b.c in place; it gives the default
  // mode the same unmerged graph to work on.
  Circuit copy = b.flush();
  // The two tiles of the first tensor hold equal values; the second tensor's differ.
  EXPECT_EQ(merged(b.c, VERBOSITY_LOW, true), totalLine(1));
  EXPECT_EQ(merged(copy), totalLine(0));
}

TEST(CircuitOptimizerMergeNodesTest, BootstrapsMergeOnlyWithEqualConfigurations)
{
  BootstrapConfig config;
  config.targetChainIndex = 7;
  // Having a configuration at all is part of the comparison: two unset ones match and two equal
  // ones match, but a set one does not match an unset one.
  const struct
  {
    const char* name;
    bool firstHas, secondHas;
    int removed;
  } cases[] = {{"neither", false, false, 1}, {"both", true, true, 1}, {"one", true, false, 0}};
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    CircuitBuilder b;
    auto x = b.read(1);
    auto b1 = b.add<BootstrapNode>({x}, 7);
    auto b2 = b.add<BootstrapNode>({x}, 7);
    if (t.firstHas)
      b1->bootstrapConfig = config;
    if (t.secondHas)
      b2->bootstrapConfig = config;
    b.output(b1);
    b.output(b2);
    EXPECT_EQ(merged(b.flush()), totalLine(t.removed));
  }
}

TEST(CircuitOptimizerMergeNodesTest, SwappedBootstrapRealsMergeOutputForMatchingOutput)
{
  CircuitBuilder b;
  auto a = b.read(1);
  auto d = b.read(1);
  // With its inputs swapped the second node yields the same two results in opposite positions, so
  // the merge has to cross the selectors: r0 maps to k1 and r1 to k0.
  auto kept = b.add<BootstrapRealNode>({a, d}, 7);
  auto k0 = b.selector(kept, 0, 7);
  auto k1 = b.selector(kept, 1, 7);
  auto removed = b.add<BootstrapRealNode>({d, a}, 7);
  // Listed in the other order on purpose.
  auto r1 = b.selector(removed, 1, 7);
  auto r0 = b.selector(removed, 0, 7);
  auto o0 = b.output(r0);
  auto o1 = b.output(r1);
  b.output(k0);
  b.output(k1);
  Circuit& c = b.flush();

  EXPECT_EQ(merged(c, VERBOSITY_REGULAR),
            totalLine(3) + "Circuit optimization: Merge Nodes -     removed 1 BOOTSTRAPREAL nodes\n" +
                "Circuit optimization: Merge Nodes -     removed 2 SELECTOR nodes\n");
  // Output 0 of BOOTSTRAPREAL(d, a) is d refreshed: output 1 of the kept node.
  EXPECT_EQ(o0->getInputIds(), (std::vector<uint64_t>{k1->getId()}));
  EXPECT_EQ(o1->getInputIds(), (std::vector<uint64_t>{k0->getId()}));
  EXPECT_EQ(c.getNumNodes(), 9);
}

TEST(CircuitOptimizerMergeNodesTest, EqualBootstrapRealsMergeOutputForOutput)
{
  CircuitBuilder b;
  auto a = b.read(1);
  auto d = b.read(1);
  auto kept = b.add<BootstrapRealNode>({a, d}, 7);
  // Selector 1 is created before selector 0 here, so pairing selectors by their order of creation
  // would cross the outputs. The pairing has to go by selector index.
  auto k1 = b.selector(kept, 1, 7);
  auto k0 = b.selector(kept, 0, 7);
  auto removed = b.add<BootstrapRealNode>({a, d}, 7);
  auto r0 = b.selector(removed, 0, 7);
  auto r1 = b.selector(removed, 1, 7);
  auto o0 = b.output(r0);
  auto o1 = b.output(r1);
  b.output(k0);
  b.output(k1);
  Circuit& c = b.flush();
  EXPECT_EQ(merged(c), totalLine(3));
  EXPECT_EQ(o0->getInputIds(), (std::vector<uint64_t>{k0->getId()}));
  EXPECT_EQ(o1->getInputIds(), (std::vector<uint64_t>{k1->getId()}));
}

TEST(CircuitOptimizerMergeNodesTest, ABootstrapRealDuplicateWithOneConsumerIsRefused)
{
  CircuitBuilder b;
  auto a = b.read(1);
  auto d = b.read(1);
  auto kept = b.add<BootstrapRealNode>({a, d}, 7);
  b.output(b.selector(kept, 0, 7));
  b.output(b.selector(kept, 1, 7));
  auto removed = b.add<BootstrapRealNode>({a, d}, 7);
  // Only output 0 is selected, which leaves the duplicate with one consumer, while the pass
  // insists on two before it merges such a node.
  b.output(b.selector(removed, 0, 7));
  Circuit& c = b.flush();
  std::string printed;
  // The message reaches stdout even at VERBOSITY_NONE and an exception follows, so the capture is
  // closed on both paths. GoogleTest allows one stdout capture at a time, and an open one would
  // break the next. Rethrowing lets errorOf see the exception.
  EXPECT_EQ(errorOf<std::runtime_error>([&] {
              testing::internal::CaptureStdout();
              try {
                CircuitOptimizerMergeNodes(VERBOSITY_NONE).optimize(c);
              } catch (...) {
                printed = testing::internal::GetCapturedStdout();
                throw;
              }
              printed = testing::internal::GetCapturedStdout();
            }),
            "Number of consumers of bootstrap real node is not 2 ");
  EXPECT_EQ(printed, "MergeNodes optimization: bootstrapReal node (" + std::to_string(removed->getId()) +
                         ") BOOTSTRAPREAL has 1 consumers. Must be 2\n");
}

TEST(CircuitOptimizerMergeNodesTest, QuietAndUnreadyCircuits)
{
  CircuitBuilder b;
  auto x = b.read(5);
  b.output(b.add<NegNode>({x}, 5));
  // b.c has not been through flush() yet, and the pass asserts readiness instead of preparing the
  // circuit itself.
  EXPECT_EQ(assertionOf([&] { CircuitOptimizerMergeNodes(VERBOSITY_NONE).optimize(b.c); }),
            "circuit.isCircuitReady()");
  Circuit& c = b.flush();
  const std::string before = graphText(c);
  // A single NEG has nothing to merge with, so two runs in a row must leave the graph text as it
  // was.
  EXPECT_EQ(merged(c, VERBOSITY_NONE), "");
  EXPECT_EQ(merged(c, VERBOSITY_REGULAR), totalLine(0));
  EXPECT_EQ(graphText(c), before);
}
