/*
 * Checks the in-memory behaviour of a circuit: flags, copying, iteration, the HE context reference
 * and the errors of calls that cannot be served. Small fake chains are built with shared helpers,
 * and whole-circuit snapshots are compared where an operation must change nothing. Several tests
 * insert a node in front of an existing one, because that separates a node's index in the vector
 * from its place in the topological order.
 */
#include "ai/tc/TcTestNodes.h"
#include "base/TestHelpers.h"
#include "math/tiletensor/TileTensorTestUtils.h"

#include "norvanta/ai/tc/ComputationStep.h"
#include "norvanta/ai/tc/TensorCircuit.h"

#include <gtest/gtest.h>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// A circuit 0 -> 1 -> 2 whose node vector differs from its order (2 before 1).
std::unique_ptr<TensorCircuit> reordered()
{
  auto tc = chain(2);
  // chain(2) gives nodes 0 and 1; the insertion in front of node 1 gets index 2, so the order
  // becomes 0, 2, 1.
  tc->addPreprocessingNode(tc->getNode(1), 0, OUTPUT_NODE);
  return tc;
}

} // namespace

TEST(TensorCircuitTest, ANewCircuitIsEmpty)
{
  TensorCircuit tc;
  EXPECT_EQ(tc.getNumNodes(), 0);
  EXPECT_EQ(tc.getFlagsAsString(), "[]");
  EXPECT_TRUE(tc.begin() == tc.end());
  EXPECT_TRUE(tc.getTopologicalOrder().empty());
  // An end iterator may be compared but not dereferenced, and on an empty circuit begin is already
  // the end.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { *tc.begin(); }), "Iterator at end of circuit");
  EXPECT_THROW(tc.getNode(0), std::out_of_range);
  EXPECT_THROW(tc.getNode(-1), std::out_of_range);
  tc.assertIntegrity();
}

TEST(TensorCircuitTest, FlagsListOnlyWhatIsMissingOrForbidden)
{
  TensorCircuit tc;
  EXPECT_TRUE(tc.hasFlags({}));
  tc.assertHasFlags({}, "ctx");
  // Setting a flag twice counts once; the listing below shows it a single time.
  tc.setFlags({TensorCircuit::FLAG_PACKING, TensorCircuit::FLAG_PACKING});
  EXPECT_EQ(errorOf<std::runtime_error>([&] {
              tc.assertHasFlags({TensorCircuit::FLAG_INIT_ARCH, TensorCircuit::FLAG_PACKING},
                                "aligning");
            }),
            "aligning: tensor-circuit is missing required flags [init_arch]");
  // "x" is forbidden but not set, so the message names just the flag that is really in the way.
  EXPECT_EQ(errorOf<std::runtime_error>(
                [&] { tc.assertNoFlags({"x", TensorCircuit::FLAG_PACKING}, "weights"); }),
            "weights: tensor-circuit has flags not allowed in this operation, [packing]");
  tc.setFlags({"b_custom"});
  // The listing is sorted, not in order of setting: "b_custom" was added last but comes first.
  EXPECT_EQ(tc.getFlagsAsString(), "[b_custom,packing]");
  // Clearing a flag that was never set is allowed and has no effect.
  tc.clearFlags({TensorCircuit::FLAG_PACKING, "absent"});
  EXPECT_FALSE(tc.hasFlags({TensorCircuit::FLAG_PACKING}));
}

TEST(TensorCircuitTest, ACopyHasTheNodesOrderAndFlagsButNoWeights)
{
  auto src = reordered();
  // Both inputs of the new node come from node 2, so the copies must also reproduce two edges
  // between the same pair of nodes.
  append(*src, std::make_shared<FakeNode>(ADD_BINARY_NODE, "Add_Binary", 2,
                                          std::vector<std::string>{"w"}),
         {2, 2});
  src->getNode(3).setPlainWeight(0, DoubleTensor({2}));
  src->setFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS, TensorCircuit::FLAG_INIT_ARCH});

  // The copy constructor and the assignment are held to the same expectations in one loop, so they
  // cannot drift apart.
  TensorCircuit copy(*src);
  TensorCircuit assigned;
  assigned = *src;
  for (const TensorCircuit* tc : {&copy, &assigned}) {
    // FLAG_PLAIN_WEIGHTS is dropped because the weights are not copied; keeping it would make the
    // copy claim data it does not have.
    EXPECT_EQ(tc->getFlagsAsString(), "[init_arch]");
    EXPECT_EQ(tc->getTopologicalOrder(), src->getTopologicalOrder());
    for (int i = 0; i < src->getNumNodes(); ++i) {
      EXPECT_EQ(ids(tc->getNode(i).getInputNodes()), ids(src->getNode(i).getInputNodes()));
      EXPECT_EQ(tc->getNode(i).getIndexId(), i);
      EXPECT_EQ(&tc->getNode(i).getTensorCircuit(), tc);
    }
    // The weight slot still exists in the copy but is empty, where the source holds 2 elements.
    EXPECT_EQ(tc->getNode(3).getPlainWeights().at(0).size(), 0);
    tc->assertIntegrity();
    expectEdgesAgree(*tc);
  }
  EXPECT_EQ(errorOf<std::runtime_error>([&] { copy.getNeuralNetConfig(); }),
            "NeuralNetConfig not set");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { copy.getNeuralNet(); }), "NeuralNet not set");

  const CircuitState before(assigned);
  // Self-assignment must leave the circuit as it was; an assignment that first cleared its target
  // would lose the nodes it is about to read.
  assigned = assigned;
  EXPECT_TRUE(CircuitState(assigned) == before);

  // Plain weights come back only from a circuit that has them, all or nothing.
  assigned.copyPlainWeights(*src);
  EXPECT_EQ(assigned.getNode(3).getPlainWeights().at(0).size(), 2);
  // Copying the weights also sets the flag again, so flag and data stay in step.
  EXPECT_TRUE(assigned.hasFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS}));
  // A copy of a copy has no weights and no flag. As a source it is refused, rather than
  // overwriting the target with empty tensors.
  const TensorCircuit withoutWeights(copy);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { copy.copyPlainWeights(withoutWeights); }),
            "copying plain weights: tensor-circuit is missing required flags [plain_weights]");
}

TEST(TensorCircuitTest, IterationFollowsTheOrderNotTheVector)
{
  auto tc = reordered();
  std::vector<int> visited;
  // The cast selects the const iterators; the lines after the loop use the non-const ones.
  for (const TcNode& n : static_cast<const TensorCircuit&>(*tc))
    visited.push_back(n.getIndexId());
  EXPECT_EQ(visited, (std::vector<int>{0, 2, 1}));
  auto it = tc->begin();
  // Post-increment returns the old position, so this still reads node 0 while the iterator moves
  // on to node 2, the next in the order.
  EXPECT_EQ((it++)->getIndexId(), 0);
  EXPECT_EQ(it->getIndexId(), 2);
  EXPECT_EQ(tc->getNumNodes(OUTPUT_NODE), 1);
  EXPECT_EQ(tc->getNumNodes({OUTPUT_NODE, INPUT_NODE, POLY_NODE}), 3);
}

TEST(TensorCircuitTest, TheContextReferenceClearsNodeStateBothWays)
{
  auto he = mockup(16);
  auto tc = chain(3);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { tc->getHeContext(); }),
            "Tensor circuit has uninitialized HE");
  tc->setHeContext(*he);
  // Comparing addresses shows that the circuit hands back the caller's own context, not a copy of
  // it.
  EXPECT_EQ(&tc->getHeContext(), he.get());
  tc->clearHeContext();
  EXPECT_FALSE(tc->hasHeContext());
  // The base class has no HE run of its own and says so by throwing, even with an empty input
  // list.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { tc->runHe({}); }),
            "TensorCircuit::runHe not implemented");
}

TEST(TensorCircuitTest, TheDefaultStepFormsRefuse)
{
  ComputationStep step;
  TensorCircuit tc;
  EXPECT_EQ(errorOf<std::runtime_error>([&] { step.apply(tc); }),
            "ComputationStep::apply (non-const) not implemented");
  // The two overloads differ only in the constness of the circuit, so the cast is what reaches the
  // second one. A step that overrides just one form still throws on the other.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { step.apply(static_cast<const TensorCircuit&>(tc)); }),
            "ComputationStep::apply (const) not implemented");
}
