/*
 * Builds small tensor circuits and pins down how they report faults and how they print. Most tests
 * start from a chain of n nodes with indices 0 to n - 1 and the input node at 0, then damage or
 * extend it and compare the exact message. The topological order is kept as links between nodes,
 * apart from the index numbering, so a node can exist without being in the order, and a node with
 * a higher index can come earlier in it. The graph file and the debug print are compared as whole
 * strings.
 */
#include "ai/tc/TcTestNodes.h"
#include "base/ScratchDir.h"
#include "base/TestHelpers.h"

#include "norvanta/ai/tc/GraphAlgorithms.h"
#include "norvanta/ai/tc/TensorCircuit.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace norvanta;
using namespace norvanta::testutil;

TEST(TensorCircuitValidationTest, IllegalCircuitsNameTheirFirstFault)
{
  TensorCircuit empty;
  EXPECT_EQ(errorOf<std::runtime_error>([&] { empty.validateLegalSimpleCircuit(); }),
            "Tensor circuit is empty");

  auto twoInputs = chain(2);
  twoInputs->addNode(INPUT_NODE, {});
  EXPECT_EQ(errorOf<std::runtime_error>([&] { twoInputs->validateLegalSimpleCircuit(); }),
            "Tensor circuit must contain a single input node");

  // The second argument of fake is the number of inputs the node expects. With 0 the polynomial at
  // index 0 is complete by itself, so the fault that remains is the input node sitting at index 1.
  TensorCircuit notFirst;
  append(notFirst, fake(POLY_NODE, 0), {});
  notFirst.addNode(INPUT_NODE, {});
  EXPECT_EQ(errorOf<std::runtime_error>([&] { notFirst.validateLegalSimpleCircuit(); }),
            "The first node of the tensor circuit be an input node");

  auto single = chain(1);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { single->validateLegalSimpleCircuit(); }),
            "Tensor circuit contains an input node only");

  auto unconnected = chain(2);
  // The new node takes no inputs and feeds nothing, so no edge joins it to the chain.
  append(*unconnected, fake(POLY_NODE), {});
  EXPECT_EQ(errorOf<std::runtime_error>([&] { unconnected->validateLegalSimpleCircuit(); }),
            "Tensor circuit is not a single component");

  auto arity = chain(2);
  append(*arity, fake(ADD_BINARY_NODE, 2), {1});
  EXPECT_EQ(errorOf<std::runtime_error>([&] { arity->validateLegalSimpleCircuit(); }),
            "Node Add_Binary is expected to have 2 inputs, 1 given");

  // No expectation is needed here: an exception from the call would fail the test.
  auto legal = chain(3);
  legal->validateLegalSimpleCircuit();
}

TEST(TensorCircuitValidationTest, ReachabilityInEachDirection)
{
  auto tc = chain(3);
  // The first flag follows edges to consumers, the second to producers, and the start node is part
  // of the result. From node 1 of 0->1->2, forward gives 1 and 2, backward gives 0 and 1.
  EXPECT_EQ(GraphAlgorithms::getReachableNodes(*tc, 1, true, false), (std::set<int>{1, 2}));
  EXPECT_EQ(GraphAlgorithms::getReachableNodes(*tc, 1, false, true), (std::set<int>{0, 1}));
  EXPECT_EQ(GraphAlgorithms::getReachableNodes(*tc, 1, true, true), (std::set<int>{0, 1, 2}));
  EXPECT_EQ(errorOf<std::runtime_error>(
                [&] { GraphAlgorithms::getReachableNodes(*tc, 1, false, false); }),
            "Calculating reachable nodes in graph must go at least in one direction: forward or "
            "backward");
  // Valid indices are 0 to 2, so 3 is one past the end.
  EXPECT_THROW(GraphAlgorithms::getReachableNodes(*tc, 3, true, true), std::out_of_range);
}

TEST(TensorCircuitValidationTest, TheIntegrityCheckNamesABrokenOrder)
{
  // The damage below adds up: each step keeps the links of the step before, so the three messages
  // depend on this order of calls.
  auto tc = chain(3);
  tc->assertIntegrity();
  // A node added outside the order is not visited by it.
  tc->createNode(OUTPUT_NODE);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { tc->assertIntegrity(); }),
            "Node at 3 not visited by topological order");
  // The order covers three of the four nodes, so asking for it is refused instead of returning a
  // shortened list.
  EXPECT_THROW(tc->getTopologicalOrder(), assert_error);
  // Linking it after the last node without making it last.
  tc->addTopologicalOrderLink(&tc->getNode(2), &tc->getNode(3));
  EXPECT_EQ(errorOf<std::runtime_error>([&] { tc->assertIntegrity(); }),
            "Node has no next pointer, but is not last");
  // A loop back to the first node.
  tc->addTopologicalOrderLink(&tc->getNode(3), &tc->getNode(0));
  EXPECT_EQ(errorOf<std::runtime_error>([&] { tc->assertIntegrity(); }),
            "Node prev pointer mismatches prev node");
}

TEST(TensorCircuitValidationTest, TheGraphvizFileHasTheLabelAndEdgeLines)
{
  ScratchDir dir;
  // The output directory is read from the environment, so it has to be set before outputToGraph
  // runs.
  dir.setEnv("NORVANTA_OUTPUT_DIR", dir.file("out"));
  TensorCircuit tc;
  tc.addNode(INPUT_NODE, {});
  append(tc, fake(POLY_NODE), {0});
  auto out = tc.addNode(OUTPUT_NODE, {tc.getSharedPtrForNode(tc.getNode(1))});
  out->setName("result");
  out->getOutputMetadata().chainIndex = 4;
  out->getOutputMetadata().scaleFactor = 0.125;
  testing::internal::CaptureStdout();
  tc.outputToGraph("tc.dot");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Writing tensor circuit visualization file into " + dir.file("out") + "/tc.dot\n");
  // An edge line follows the node that consumes it. Scale 1 and CI -1 are what a node shows when
  // its metadata was not set, and \l ends a left-aligned line in a Graphviz label.
  EXPECT_EQ(fileContent(dir.file("out/tc.dot")),
            "digraph {\n"
            "node [shape=record];\n"
            "0 [label=\"Index: 0\\lType: Input\\lName: \\lScale: 1\\lCI: -1\\l\"]\n"
            "1 [label=\"Index: 1\\lType: Polynomial\\lName: \\lScale: 1\\lCI: -1\\l\"]\n"
            "0->1\n"
            "2 [label=\"Index: 2\\lType: Output\\lName: result\\lScale: 0.125\\lCI: 4\\l\"]\n"
            "1->2\n"
            "}\n");
}

TEST(TensorCircuitValidationTest, TheDebugPrintFollowsTheOrderAndIsSilentAtNone)
{
  auto tc = chain(2);
  // The new node goes between node 0 and input 0 of node 1. It gets index 2 but comes before node
  // 1 in the order, hence the printed sequence 0, 2, 1.
  tc->addPreprocessingNode(tc->getNode(1), 0, OUTPUT_NODE);
  std::ostringstream none, regular;
  tc->debugPrint("title", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");
  tc->debugPrint("title", VERBOSITY_REGULAR, regular);
  EXPECT_EQ(regular.str(), "[0] Input outScale=1\n\tInputs:\n"
                           "[2] Output outScale=1\n\tInputs: [0]\n"
                           "[1] Polynomial outScale=1\n\tInputs: [2]\n");
}
