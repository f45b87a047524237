#include "hebase/utils/TestHelpers.h"

#include "norvanta/ai/tc/TcNode.h"
#include "norvanta/ai/tc/TensorCircuit.h"

#include <gtest/gtest.h>

#include <set>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// Every kind of the catalogue: a kind added later is in each table below, with the
// defaults unless the table says otherwise.
const std::vector<NodeType> allKinds = {
#define NORVANTA_TEST_KIND(kind, number, cls, text) kind,
    NORVANTA_TC_NODE_KINDS(NORVANTA_TEST_KIND)
#undef NORVANTA_TEST_KIND
};

// A node of the kind in a circuit, fed by as many copies of an input of shape [8, 64]
// as the kind takes, its first weight (if any) of shape [64].
struct Placed
{
  TensorCircuit tc;
  std::shared_ptr<TcNode> node;

  explicit Placed(NodeType kind)
  {
    auto input = tc.addNode(INPUT_NODE, {});
    input->setOutputShape(PlainShape(std::vector<int>{8, 64}));
    const int arity = TcNode::constructByType(kind)->getExpectedNumInputs();
    node = tc.addNode(kind, std::vector<std::shared_ptr<const TcNode>>(arity, input));
    if (!node->getWeightNames().empty())
      node->setPlainWeightShape(0, {64});
  }
};

} // namespace

// The passes ask each kind whether it acts element by element; only the activations and
// the element-wise operations that broadcast nothing say so.
TEST(TcKindRulesTest, EveryKindSaysWhetherItIsElementwise)
{
  const std::set<NodeType> elementwise = {POLY_NODE,       ADD_BINARY_NODE, SUB_BINARY_NODE,
                                          MUL_BINARY_NODE, ADD_UNARY_NODE,  SUB_UNARY_NODE,
                                          MUL_UNARY_NODE};
  for (NodeType kind : allKinds) {
    SCOPED_TRACE(nodeKindText(kind));
    Placed placed(kind);
    EXPECT_EQ(placed.node->isElementwise(), elementwise.count(kind) > 0);
  }
}

