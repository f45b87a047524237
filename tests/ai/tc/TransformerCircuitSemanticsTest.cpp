/*
 * Checks how the analysis finds groups of elementwise nodes that start at activations, and when it
 * tags their roots and ends. A group grows from activations through elementwise successors, needs
 * 21 members to be tagged, and is skipped when a sink feeds both the group and a node outside it.
 * The local Circuit helper builds the graph, and run() then writes the tags into the circuit's own
 * nodes, where the tests read them back. Group numbers and sinks are read from the analysis object
 * itself, after its run().
 */
#include "base/TestHelpers.h"

#include "norvanta/ai/tc/TransformerCircuitSemantics.h"
#include "norvanta/ai/tc/TensorCircuit.h"
#include "norvanta/ai/tc/nodes/ReshapeNode.h"

#include <gtest/gtest.h>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

const std::string ROOT = TransformerCircuitSemantics::TAG_LARGE_ACTIVATION_ROOT;
const std::string END = TransformerCircuitSemantics::TAG_LARGE_ACTIVATION_END;

// Circuits whose nodes carry only the shapes that the analysis reads.
struct Circuit
{
  TensorCircuit tc;
  // One shape for the whole circuit, so elementwise nodes keep it and the size of a group depends
  // on the links alone.
  PlainShape shape{std::vector<int>{8, 128, 64}};
  std::shared_ptr<TcNode> input;

  Circuit()
  {
    input = tc.addNode(INPUT_NODE, {});
    input->setOutputShape(shape);
  }
  std::shared_ptr<TcNode> add(NodeType type, const std::vector<std::shared_ptr<TcNode>>& from)
  {
    // addNode takes pointers to const nodes, and a vector of non-const pointers does not convert
    // to that by itself, so it is copied.
    std::vector<std::shared_ptr<const TcNode>> inputs(from.begin(), from.end());
    auto node = tc.addNode(type, inputs);
    node->setName("n" + std::to_string(node->getIndexId()));
    node->setOutputShape(shape);
    // Whether a node with a constant is elementwise depends on the shape of the constant. {1, 64}
    // lines up with the last dimension of 8 x 128 x 64 and broadcasts, so these nodes can join a
    // group.
    if (type == ADD_UNARY_NODE || type == MUL_UNARY_NODE)
      node->setPlainWeightShape(0, {1, 64});
    return node;
  }
  // count element-wise additions of a constant, one after the other.
  std::shared_ptr<TcNode> chain(std::shared_ptr<TcNode> from, int count)
  {
    // The parameter doubles as the running end of the chain, so a count of 0 gives back the node
    // passed in.
    for (int i = 0; i < count; ++i)
      from = add(ADD_UNARY_NODE, {from});
    return from;
  }
  std::string run(Verbosity verbosity = VERBOSITY_LOW)
  {
    testing::internal::CaptureStdout();
    // The analysis object is temporary, but its tags stay on the nodes of tc after it is gone.
    TransformerCircuitSemantics(tc, verbosity).run();
    return testing::internal::GetCapturedStdout();
  }
  bool tagged(const std::shared_ptr<TcNode>& node, const std::string& tag) const
  {
    return node->getTags().count(tag) > 0;
  }
  int numTagged() const
  {
    // Counts tags, not nodes: a node with two tags adds two. Comparing the total shows that no
    // inner member was tagged.
    int n = 0;
    for (int i = 0; i < tc.getNumNodes(); ++i)
      n += static_cast<int>(tc.getNode(i).getTags().size());
    return n;
  }
};

} // namespace

TEST(TransformerCircuitSemanticsTest, AnActivationWithTwentyElementwiseNodesIsTaggedAndTwentyMembersAreNot)
{
  // The activation counts as a member: 20 additions make 21 members, which is enough, and 19 make
  // 20, which is not.
  for (int chained : {20, 19}) {
    Circuit c;
    auto act = c.add(POLY_NODE, {c.input});
    auto last = c.chain(act, chained);
    // A matrix multiplication is not elementwise, so it stays outside and makes the last addition
    // the sink of the group.
    c.add(MATMUL_UNARY_NODE, {last});
    const std::string out = c.run();
    if (chained == 20) {
      EXPECT_TRUE(c.tagged(act, ROOT));
      EXPECT_TRUE(c.tagged(last, END));
      EXPECT_EQ(c.numTagged(), 2);
      EXPECT_EQ(out, "Tensor circuit semantics tagged 1 groups, 21 members per group. Skipped 0 "
                     "groups\n");
    } else {
      // A group that is too small is dropped without being counted as skipped.
      EXPECT_EQ(c.numTagged(), 0);
      EXPECT_EQ(out, "Tensor circuit semantics tagged 0 groups. Skipped 0 groups\n");
    }
  }
}

TEST(TransformerCircuitSemanticsTest, TwoActivationsOfOneProducerStartOneGroup)
{
  Circuit c;
  auto producer = c.add(MATMUL_UNARY_NODE, {c.input});
  auto a1 = c.add(POLY_NODE, {producer});
  auto a2 = c.add(POLY_NODE, {producer});
  auto sum = c.add(ADD_BINARY_NODE, {a1, a2});
  auto last = c.chain(sum, 18);
  c.add(MATMUL_UNARY_NODE, {last});
  // The object is kept here because the group numbers are read from it after the run.
  TransformerCircuitSemantics semantics(c.tc, VERBOSITY_NONE);
  semantics.run();
  const auto& groups = semantics.getGroupOfNode();
  EXPECT_EQ(groups.at(a1->getIndexId()), 0);
  EXPECT_EQ(groups.at(a2->getIndexId()), 0);
  EXPECT_EQ(groups.at(sum->getIndexId()), 0);
  // The producer is no member, hence -1, but the second map records it as the node whose
  // activations opened group 0. That is how a1 and a2 end up in one group.
  EXPECT_EQ(groups.at(producer->getIndexId()), -1);
  EXPECT_EQ(semantics.getGroupOfActivatedNode().at(producer->getIndexId()), 0);
  // Two roots, the sum and 18 more make 21 members.
  EXPECT_TRUE(c.tagged(a1, ROOT));
  EXPECT_TRUE(c.tagged(a2, ROOT));
  EXPECT_TRUE(c.tagged(last, END));
  EXPECT_EQ(c.numTagged(), 3);
}

TEST(TransformerCircuitSemanticsTest, AResidualAdditionMakesTheMemberASinkAndAMixedSinkSkipsTheGroup)
{
  // The residual addition leaves the group: its member input becomes a sink.
  Circuit c;
  auto act = c.add(POLY_NODE, {c.input});
  // With the activation this gives 21 members, so the size condition is met and the residual input
  // decides where the group ends.
  auto last = c.chain(act, 20);
  auto residual = c.add(ADD_BINARY_NODE, {last, c.input});
  c.run(VERBOSITY_NONE);
  EXPECT_TRUE(c.tagged(act, ROOT));
  EXPECT_TRUE(c.tagged(last, END));
  EXPECT_EQ(residual->getTags().size(), 0u);

  // A member that feeds the group and a node outside it makes the sinks not isolated.
  Circuit mixed;
  auto root = mixed.add(POLY_NODE, {mixed.input});
  // The root and two chains of 10 give 21 members, so the group is big enough and is refused
  // because of its sinks. The middle node feeds both the second chain and a matrix multiplication.
  auto middle = mixed.chain(root, 10);
  auto end = mixed.chain(middle, 10);
  mixed.add(MATMUL_UNARY_NODE, {middle});
  mixed.add(MATMUL_UNARY_NODE, {end});
  EXPECT_EQ(mixed.run(), "Tensor circuit semantics tagged 0 groups. Skipped 1 groups\n");
  EXPECT_EQ(mixed.numTagged(), 0);

  TransformerCircuitSemantics::Group group;
  group.id = 0;
  TransformerCircuitSemantics semantics(mixed.tc, VERBOSITY_NONE);
  semantics.run();
  // A hand-made group with three of the 21 members. The direct consumer of root is not in this
  // list, yet root is not reported as a sink, so computeSinks does not go by the list alone. The
  // run before it matters.
  group.members = {root->getIndexId(), middle->getIndexId(), end->getIndexId()};
  semantics.computeSinks(group);
  EXPECT_EQ(group.sinks, (std::vector<int32_t>{middle->getIndexId(), end->getIndexId()}));
  EXPECT_FALSE(group.isolatedSinks);
}

TEST(TransformerCircuitSemanticsTest, ConstantsAndReshapesAreElementwiseOnlyWhenTheyKeepTheShape)
{
  struct Case
  {
    std::vector<int> input;
    std::vector<int> constant;
    bool elementwise;
  };
  // Shapes are aligned at the last dimension. {1, 64} and {64} fit. {1, 8, 64} has more dimensions
  // than the input 8 x 64 and would raise its order, and {1, 128} does not match 64.
  for (const Case& k : std::vector<Case>{{{8, 128, 64}, {1, 64}, true},
                                         {{8, 64}, {1, 8, 64}, false},
                                         {{8, 64}, {1, 128}, false},
                                         {{8, 64}, {64}, true}}) {
    Circuit c;
    c.input->setOutputShape(PlainShape(k.input));
    auto node = c.add(MUL_UNARY_NODE, {c.input});
    // Replaces the {1, 64} that add() set. The node's output shape stays 8 x 128 x 64 in each
    // case, so the answer has to come from the input and the constant.
    node->setPlainWeightShape(0, k.constant);
    TransformerCircuitSemantics semantics(c.tc, VERBOSITY_NONE);
    EXPECT_EQ(semantics.isElementwise(node->getIndexId(), *node), k.elementwise)
        << k.constant.size() << " dims on " << k.input.size();
  }
  Circuit c;
  auto keep = c.add(RESHAPE_NODE, {c.input});
  static_cast<ReshapeNode&>(*keep).setNewShape(c.shape);
  auto change = c.add(RESHAPE_NODE, {keep});
  // 8 x 8 holds the same 64 elements, but the dimensions differ, and that alone ends the
  // elementwise property.
  static_cast<ReshapeNode&>(*change).setNewShape(PlainShape(std::vector<int>{8, 128, 8, 8}));
  auto matmul = c.add(MATMUL_UNARY_NODE, {change});
  TransformerCircuitSemantics semantics(c.tc, VERBOSITY_NONE);
  EXPECT_TRUE(semantics.isElementwise(keep->getIndexId(), *keep));
  EXPECT_FALSE(semantics.isElementwise(change->getIndexId(), *change));
  EXPECT_FALSE(semantics.isElementwise(matmul->getIndexId(), *matmul));
}

TEST(TransformerCircuitSemanticsTest, ACircuitWithoutActivationsHasNoGroups)
{
  Circuit c;
  // 31 nodes in a row would be long enough for a group, but without an activation nothing starts
  // one.
  c.chain(c.add(MATMUL_UNARY_NODE, {c.input}), 30);
  EXPECT_EQ(c.run(), "Tensor circuit semantics tagged 0 groups. Skipped 0 groups\n");
  EXPECT_EQ(c.numTagged(), 0);
  EXPECT_EQ(c.run(VERBOSITY_NONE), "");
}

TEST(TransformerCircuitSemanticsTest, TheNumberInALayerNameIsItsFirstRunOfDigits)
{
  EXPECT_EQ(TransformerCircuitSemantics::extractNumberFromLayerName("encoder.layer.11.output"), 11);
  // The later 2 is ignored, as the search stops at the first run of digits.
  EXPECT_EQ(TransformerCircuitSemantics::extractNumberFromLayerName("block_3_conv2"), 3);
  EXPECT_EQ(errorOf<std::runtime_error>(
                [] { TransformerCircuitSemantics::extractNumberFromLayerName("dense"); }),
            "Cannot find number in layer name: dense");
  // Eleven digits do not fit into an int, so a number is found but its conversion fails, which
  // gives a different exception from a missing number.
  EXPECT_THROW(TransformerCircuitSemantics::extractNumberFromLayerName("layer99999999999"),
               std::out_of_range);
}
