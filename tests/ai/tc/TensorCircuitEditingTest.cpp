/*
 * Edits the graph of a TensorCircuit and checks that its bookkeeping stays in agreement: each edge
 * is held by both of its end nodes, node indices are dense, and a separate list holds the
 * topological order. A test builds a small graph with chain and append, applies an edit, and
 * compares neighbours and order with the expected indices before running the integrity and edge
 * checks. For a refused edit, a CircuitState taken before is compared with one taken after.
 * OUTPUT_NODE mostly serves as a unary kind that the circuit can create by itself.
 */
#include "ai/tc/TcTestNodes.h"
#include "base/TestHelpers.h"

#include "norvanta/ai/tc/TensorCircuit.h"

#include <gtest/gtest.h>

#include <random>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

std::shared_ptr<const TcNode> ptr(TensorCircuit& tc, int i)
{
  return tc.getSharedPtrForNode(tc.getNode(i));
}

} // namespace

TEST(TensorCircuitEditingTest, TheFirstNodeOfAnEmptyCircuitIsFirstAndLast)
{
  TensorCircuit tc;
  auto n = tc.addNode(INPUT_NODE, {});
  EXPECT_EQ(n->getIndexId(), 0);
  EXPECT_EQ(tc.getInputNodeIndex(), 0);
  EXPECT_EQ(tc.getLastNodeIndex(), 0);
  tc.assertIntegrity();
}

// The edge 0->1 is refused because node 2 follows node 1 in the order. The edge 0->2 is accepted
// and becomes the last operand, hence the inputs {1, 0}.
TEST(TensorCircuitEditingTest, AnEdgeMayOnlyEndAtTheNodeAddedLast)
{
  auto tc = chain(3);
  const CircuitState before(*tc);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { tc->addEdge(tc->getNode(0), tc->getNode(1)); }),
            "Can not connect node 0 to node 1 because the second node is not last in the "
            "topological order");
  EXPECT_TRUE(CircuitState(*tc) == before);
  tc->addEdge(tc->getNode(0), tc->getNode(2));
  EXPECT_EQ(ids(tc->getNode(2).getInputNodes()), (std::vector<int>{1, 0}));
  expectEdgesAgree(*tc);
}

// Node 1 feeds operands 0 and 1 of node 2. A lookup for a single edge refuses to choose between
// them, while the plural form returns both positions.
TEST(TensorCircuitEditingTest, ParallelEdgesAreTwoOperandsOfOneProducer)
{
  auto tc = chain(2);
  append(*tc, fake(ADD_BINARY_NODE, 2), {1, 1});
  const TcNode& src = tc->getNode(1);
  const TcNode& dst = tc->getNode(2);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { tc->findInputEdgeIndex(src, dst, true); }),
            "findInputEdgeIndex() failed: There is more than one edge from node 1 to node 2");
  EXPECT_EQ(tc->findInputEdgesIndexes(src, dst, true), (std::vector<int>{0, 1}));
  // This overload starts from the position in the producer's output list, so it can tell parallel
  // edges apart: output 0 leads to operand 0, and output 1 to operand 1.
  EXPECT_EQ(tc->findInputEdgeIndex(src, 0), 0);
  EXPECT_EQ(tc->findInputEdgeIndex(src, 1), 1);
  // Removal by end nodes relies on the single lookup and so fails with the same message.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { tc->removeEdge(tc->getNode(1), tc->getNode(2)); }),
            "findInputEdgeIndex() failed: There is more than one edge from node 1 to node 2");
  // The last argument decides what a missing edge means: false returns -1, true throws.
  EXPECT_EQ(tc->findOutputEdgeIndex(tc->getNode(0), dst, false), -1);
  EXPECT_EQ(errorOf<std::runtime_error>(
                [&] { tc->findOutputEdgeIndex(tc->getNode(0), dst, true); }),
            "findOutputEdgeIndex() failed: There is no edge from node 0 to node 2");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { tc->findInputEdgeIndex(tc->getNode(0), dst, true); }),
            "findInputEdgeIndex() failed: There is no edge from node [0] Input to node [2] "
            "Add_Binary");
}

TEST(TensorCircuitEditingTest, PlacingAConnectedNodeIsRefusedAndChangesNothing)
{
  auto tc = chain(3);
  const CircuitState before(*tc);
  EXPECT_EQ(errorOf<std::runtime_error>(
                [&] { tc->placeUnaryNodeBefore(tc->getNode(1), 0, tc->getNode(2)); }),
            "Node 1 must not be connected");
  EXPECT_EQ(errorOf<std::runtime_error>(
                [&] { tc->placeUnaryNodeAfter(tc->getNode(2), tc->getNode(0)); }),
            "Node 2 must not be connected");
  // Node 2 has one input and no consumer, so operand 1 and output edge 0 are both one past the
  // end.
  EXPECT_THROW(tc->addPreprocessingNode(tc->getNode(2), 1, OUTPUT_NODE), std::out_of_range);
  EXPECT_THROW(tc->addPostprocessingNode(tc->getNode(2), 0, OUTPUT_NODE), std::out_of_range);
  // Kind 26 is never used, so the factory refuses it.
  EXPECT_THROW(tc->addPostprocessingNode(tc->getNode(1), static_cast<NodeType>(26)),
               std::runtime_error);
  // Covers all the refusals above at once, including the one by the factory, so an edit may not
  // cut an edge before it holds the new node.
  EXPECT_TRUE(CircuitState(*tc) == before);
  tc->assertIntegrity();
}

// The two circuits have the same shape, so each index is valid in both. The refusal therefore has
// to rest on the node's identity and not on its index.
TEST(TensorCircuitEditingTest, NodesOfAnotherCircuitAreRefusedBeforeAnythingChanges)
{
  auto tc = chain(3);
  auto other = chain(3);
  const CircuitState before(*tc);
  EXPECT_THROW(tc->addEdge(other->getNode(1), tc->getNode(2)), std::invalid_argument);
  EXPECT_THROW(tc->addNode(OUTPUT_NODE, {ptr(*other, 2)}), std::invalid_argument);
  EXPECT_THROW(tc->addNode(other->getSharedPtrForNode(other->getNode(1)), {}),
               std::invalid_argument);
  EXPECT_THROW(tc->detachUnaryNode(other->getNode(1)), std::invalid_argument);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { tc->deleteUnaryNode(other->getNode(1)); }),
            "Trying to delete a node that is not in this circuit [1] Polynomial");
  EXPECT_TRUE(CircuitState(*tc) == before);
}

// The new node gets the next free index, 4, but is placed right before its consumer in the order,
// giving 0, 1, 2, 4, 3. Index and position in the order are thus separate things.
TEST(TensorCircuitEditingTest, APreprocessingNodeOnOperandOneLeavesOperandZero)
{
  auto tc = chain(3);
  append(*tc, fake(ADD_BINARY_NODE, 2), {1, 2});
  auto added = tc->addPreprocessingNode(tc->getNode(3), 1, OUTPUT_NODE);
  EXPECT_EQ(added->getIndexId(), 4);
  EXPECT_EQ(ids(tc->getNode(3).getInputNodes()), (std::vector<int>{1, 4}));
  EXPECT_EQ(ids(tc->getNode(2).getOutputNodes()), (std::vector<int>{4}));
  EXPECT_EQ(tc->getTopologicalOrder(), (std::vector<int>{0, 1, 2, 4, 3}));
  tc->assertIntegrity();
  expectEdgesAgree(*tc);
}

// Node 1 feeds 2, 3 and 4. The new node 5 takes over all three in the same sequence and becomes
// the only consumer of node 1.
TEST(TensorCircuitEditingTest, APostprocessingNodeTakesOverEveryConsumer)
{
  auto tc = chain(2);
  for (int i = 0; i < 3; ++i)
    append(*tc, fake(POLY_NODE), {1});
  auto added = tc->addPostprocessingNode(tc->getNode(1), OUTPUT_NODE);
  EXPECT_EQ(ids(added->getOutputNodes()), (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(ids(tc->getNode(1).getOutputNodes()), (std::vector<int>{5}));
  // Node 4 is last and has no consumer, so the new node follows it and becomes the last one.
  auto last = tc->addPostprocessingNode(tc->getNode(4), OUTPUT_NODE);
  EXPECT_EQ(tc->getLastNodeIndex(), last->getIndexId());
  tc->assertIntegrity();
  expectEdgesAgree(*tc);
}

// One new node per outgoing edge: 4 and 5 for the edges to 2 and 3, both placed directly after
// node 1. Node 3 has no consumer, so the second call adds nothing and the count stays at 4 + 2 =
// 6.
TEST(TensorCircuitEditingTest, PostprocessingEveryEdgeOrdersTheNewNodesAfterTheNode)
{
  auto tc = chain(2);
  append(*tc, fake(POLY_NODE), {1});
  append(*tc, fake(POLY_NODE), {1});
  auto added = tc->addPostprocessingMultiNodes(tc->getNode(1), OUTPUT_NODE);
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(tc->getTopologicalOrder(), (std::vector<int>{0, 1, 4, 5, 2, 3}));
  EXPECT_TRUE(tc->addPostprocessingMultiNodes(tc->getNode(3), OUTPUT_NODE).empty());
  EXPECT_EQ(tc->getNumNodes(), 6);
  tc->assertIntegrity();
  expectEdgesAgree(*tc);
}

TEST(TensorCircuitEditingTest, DetachingJoinsTheProducerToTheConsumersInPlace)
{
  auto tc = chain(2);
  append(*tc, fake(POLY_NODE), {1});
  append(*tc, fake(POLY_NODE), {1});
  append(*tc, fake(POLY_NODE), {2});
  append(*tc, fake(POLY_NODE), {2});
  tc->detachUnaryNode(tc->getNode(2));
  // Node 1 had the consumers {2, 3}, and node 2 had {4, 5}. The latter two go into the slot that
  // node 2 held, so they come before 3.
  EXPECT_EQ(ids(tc->getNode(1).getOutputNodes()), (std::vector<int>{4, 5, 3}));
  EXPECT_TRUE(tc->getNode(2).getOutputNodes().empty());
  expectEdgesAgree(*tc);

  auto noProducer = chain(3);
  // With no producer to join to, the consumer simply loses its operand.
  noProducer->detachUnaryNode(noProducer->getNode(0));
  EXPECT_TRUE(noProducer->getNode(1).getInputNodes().empty());
  EXPECT_EQ(errorOf<std::invalid_argument>([&] {
              // Gets index 6, because the detached node 2 has lost its edges but still belongs to
              // the circuit.
              append(*tc, fake(ADD_BINARY_NODE, 2), {3, 4});
              tc->detachUnaryNode(tc->getNode(6));
            }),
            "detachUnaryNode() failed: Node Add_Binary is not unary node");
}

TEST(TensorCircuitEditingTest, DeletingNodeTwoOfFiveAndRestoringIt)
{
  auto tc = chain(5);
  const CircuitState before(*tc);
  // Holds the node alive once the circuit has let go of it, so that it can be restored.
  std::shared_ptr<TcNode> node = tc->getSharedPtrForNode(tc->getNode(2));
  // Node 3 read the deleted node as its operand 0.
  std::vector<int> consumers{3}, positions{0};
  tc->deleteUnaryNode(*node);
  EXPECT_TRUE(node->isDeleted());
  EXPECT_EQ(tc->getNumNodes(), 4);
  EXPECT_EQ(tc->getNode(2).getIndexId(), 2);
  // The last node, formerly 4, fills the gap at index 2 to keep the indices dense. It keeps its
  // place in the order, which therefore reads 0, 1, 3, 2.
  EXPECT_EQ(&tc->getNode(2), before.nodes[4]);
  EXPECT_EQ(tc->getTopologicalOrder(), (std::vector<int>{0, 1, 3, 2}));
  tc->assertIntegrity();
  expectEdgesAgree(*tc);

  // Before the deletion the neighbours were 1 and 3, and 3 is the position the moved
  // node takes back.
  tc->restoreUnaryNode(node, consumers, positions, 1, 0, 1, 3);
  // The state includes node addresses, so the moved node must be back at index 4 and the restored
  // one at index 2.
  EXPECT_TRUE(CircuitState(*tc) == before);
  tc->assertIntegrity();
  EXPECT_EQ(errorOf<std::runtime_error>(
                [&] { tc->restoreUnaryNode(node, consumers, positions, 1, 0, 1, 3); }),
            "Node's tensorCircuit pointer is not null: it is already part of a circuit");
}

TEST(TensorCircuitEditingTest, SortingRenumbersIntoTheTopologicalOrder)
{
  auto tc = chain(3);
  // The new node has index 3 but stands before node 2, so the order is 0, 1, 3, 2. Sorting swaps
  // these two indices, which is why an OUTPUT_NODE is found at index 2 afterwards.
  tc->addPreprocessingNode(tc->getNode(2), 0, OUTPUT_NODE);
  tc->sortNodeVectorTopologically();
  EXPECT_EQ(tc->getTopologicalOrder(), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(tc->getNode(2).getType(), OUTPUT_NODE);
  tc->assertIntegrity();
  expectEdgesAgree(*tc);
}

TEST(TensorCircuitEditingTest, FlattenMovesUpToTheConvolutionAcrossPolynomials)
{
  TensorCircuit tc;
  tc.addNode(INPUT_NODE, {});
  append(tc, fake(CONVOLUTION_NODE), {0});
  append(tc, fake(POLY_NODE), {1});
  append(tc, fake(POLY_NODE), {2});
  append(tc, fake(FLATTEN_NODE), {3});
  append(tc, fake(FULLY_CONNECTED_NODE), {4});
  // With true the flatten node moves towards the input, from 3->4->5 to 1->4->2. Indices stay as
  // they are; only edges and order change.
  tc.alignFlattenNodes(true);
  EXPECT_EQ(ids(tc.getNode(1).getOutputNodes()), (std::vector<int>{4}));
  EXPECT_EQ(ids(tc.getNode(2).getInputNodes()), (std::vector<int>{4}));
  EXPECT_EQ(ids(tc.getNode(5).getInputNodes()), (std::vector<int>{3}));
  EXPECT_EQ(tc.getTopologicalOrder(), (std::vector<int>{0, 1, 4, 2, 3, 5}));
  tc.assertIntegrity();
  expectEdgesAgree(tc);

  // In place already: nothing moves, in either direction once it sits beside its layer.
  const CircuitState aligned(tc);
  tc.alignFlattenNodes(true);
  EXPECT_TRUE(CircuitState(tc) == aligned);
  // With false it moves the other way, to just before the fully connected node, which restores the
  // first layout.
  tc.alignFlattenNodes(false);
  EXPECT_EQ(ids(tc.getNode(5).getInputNodes()), (std::vector<int>{4}));
  EXPECT_EQ(tc.getTopologicalOrder(), (std::vector<int>{0, 1, 2, 3, 4, 5}));
  tc.assertIntegrity();
  expectEdgesAgree(tc);
}

TEST(TensorCircuitEditingTest, TheLeadingFirstNodeIsAConvolutionFedByTheInput)
{
  TensorCircuit tc;
  tc.addNode(INPUT_NODE, {});
  append(tc, fake(POLY_NODE), {0});
  append(tc, fake(AVERAGE_POOLING_NODE), {0});
  EXPECT_EQ(tc.getNodesFedByInput(), (std::vector<int>{1, 2}));
  // The average pooling node wins over the polynomial, although that one has the lower index. The
  // chain below has only a polynomial fed by the input, and then that is taken.
  EXPECT_EQ(tc.getLeadingFirstNodeIndex(), 2);
  EXPECT_EQ(chain(3)->getLeadingFirstNodeIndex(), 1);
}

// Random edits, each followed by the integrity check and the edge check: the two
// copies of every edge, the order list and the dense indices stay consistent.
TEST(TensorCircuitEditingTest, RandomEditSequencesKeepTheBookkeeping)
{
  // The fixed seed gives the same edits in each run, so the round and step in a failure message
  // can be reproduced.
  std::mt19937 rng(7);
  for (int round = 0; round < 30; ++round) {
    auto tc = chain(2);
    for (int step = 0; step < 40; ++step) {
      const int n = tc->getNumNodes();
      // Returns an index from lo to n - 1; with n = 5 and lo = 1 that is 1 to 4. It needs n > lo,
      // which holds because a circuit starts with 2 nodes and is not reduced below that.
      auto pick = [&](int lo) {
        return lo + static_cast<int>(rng() % static_cast<unsigned>(n - lo));
      };
      switch (rng() % 6) {
      case 0:
        append(*tc, fake(POLY_NODE), {pick(0)});
        break;
      case 1:
        // Both picks may hit the same node, so parallel edges come up here too.
        append(*tc, fake(ADD_BINARY_NODE, 2), {pick(0), pick(0)});
        break;
      case 2: {
        TcNode& node = tc->getNode(pick(1));
        // Also keeps the remainder below from dividing by zero.
        if (!node.getInputNodes().empty())
          tc->addPreprocessingNode(node, static_cast<int>(rng() % node.getInputNodes().size()),
                                   OUTPUT_NODE);
        break;
      }
      case 3:
        if (rng() % 2)
          tc->addPostprocessingNode(tc->getNode(pick(0)), OUTPUT_NODE);
        else
          tc->addPostprocessingMultiNodes(tc->getNode(pick(0)), OUTPUT_NODE);
        break;
      case 4: {
        TcNode& node = tc->getNode(pick(1));
        // Deletion needs a node with exactly one input, and n > 2 keeps at least two nodes for the
        // later picks.
        if (node.getInputNodes().size() == 1 && n > 2)
          tc->deleteUnaryNode(node);
        break;
      }
      default:
        tc->sortNodeVectorTopologically();
      }
      // Stops at the first broken step, since further edits on a damaged circuit would hide which
      // one caused it.
      ASSERT_NO_THROW(tc->assertIntegrity()) << "round " << round << " step " << step;
      expectEdgesAgree(*tc);
    }
  }
}
