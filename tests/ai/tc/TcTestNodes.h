#pragma once

// Stand-in node kinds and bookkeeping checks for the tensor-circuit tests. The kinds
// that later code adds are imitated by number, which is all that the circuit's edits
// and checks look at.

#include "norvanta/ai/tc/TcNode.h"
#include "norvanta/ai/tc/TensorCircuit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace norvanta::testutil {

class FakeNode : public TcNode
{
public:
  FakeNode(NodeType type, std::string typeName, int numInputs = 1,
           const std::vector<std::string>& weights = {})
      : TcNode(weights), type(type), typeName(std::move(typeName)), numInputs(numInputs)
  {}
  FakeNode(const FakeNode&) = default;

  std::shared_ptr<TcNode> cloneWithoutWeights() const override
  {
    return std::make_shared<FakeNode>(*this);
  }
  NodeType getType() const override { return type; }
  std::string getTypeAsString() const override { return typeName; }
  int getExpectedNumInputs() const override { return numInputs; }
  ScaleInfo getScaleInfo() const override
  {
    ScaleInfo s;
    s.canChangeScale = adjustable;
    return s;
  }

  bool adjustable = false;

private:
  NodeType type;
  std::string typeName;
  int numInputs;
};

inline std::shared_ptr<TcNode> fake(NodeType type, int numInputs = 1)
{
  static const std::map<NodeType, std::string> names = {
      {POLY_NODE, "Polynomial"},       {FLATTEN_NODE, "Flatten"},
      {CONVOLUTION_NODE, "Convolution"}, {FULLY_CONNECTED_NODE, "Fully_Connected"},
      {ADD_BINARY_NODE, "Add_Binary"}, {AVERAGE_POOLING_NODE, "Average_Pooling"}};
  return std::make_shared<FakeNode>(type, names.at(type), numInputs);
}

// Appends a stand-in node fed by the given positions.
inline std::shared_ptr<TcNode> append(TensorCircuit& tc, std::shared_ptr<TcNode> node,
                                      const std::vector<int>& inputs)
{
  std::vector<std::shared_ptr<const TcNode>> ins;
  for (int i : inputs)
    ins.push_back(tc.getSharedPtrForNode(tc.getNode(i)));
  tc.addNode(node, ins);
  return node;
}

inline std::vector<int> ids(const std::vector<TcNode*>& list)
{
  std::vector<int> res;
  for (const TcNode* n : list)
    res.push_back(n->getIndexId());
  return res;
}

// Input node 0 and a chain of polynomial stand-ins fed one by the other.
inline std::unique_ptr<TensorCircuit> chain(int numNodes)
{
  auto tc = std::make_unique<TensorCircuit>();
  tc->addNode(INPUT_NODE, {});
  for (int i = 1; i < numNodes; ++i)
    append(*tc, fake(POLY_NODE), {i - 1});
  return tc;
}

// Every edge is stored twice, occurrence for occurrence, between nodes of the circuit.
inline void expectEdgesAgree(const TensorCircuit& tc)
{
  for (int i = 0; i < tc.getNumNodes(); ++i) {
    const TcNode& n = tc.getNode(i);
    for (const TcNode* out : n.getOutputNodes()) {
      ASSERT_EQ(&tc.getNode(out->getIndexId()), out) << "consumer of " << i;
      const auto& outs = n.getOutputNodes();
      const auto& ins = out->getInputNodes();
      EXPECT_EQ(std::count(outs.begin(), outs.end(), out), std::count(ins.begin(), ins.end(), &n))
          << "edge " << i << "->" << out->getIndexId();
    }
    for (const TcNode* in : n.getInputNodes()) {
      ASSERT_EQ(&tc.getNode(in->getIndexId()), in) << "producer of " << i;
      const auto& outs = in->getOutputNodes();
      EXPECT_NE(std::find(outs.begin(), outs.end(), &n), outs.end())
          << "edge " << in->getIndexId() << "->" << i;
    }
  }
}

// Everything the editing operations may change, to show that a refused edit changed
// nothing.
struct CircuitState
{
  std::vector<const TcNode*> nodes;
  std::vector<std::vector<int>> inputs, outputs;
  std::vector<int> order;

  explicit CircuitState(const TensorCircuit& tc)
  {
    for (int i = 0; i < tc.getNumNodes(); ++i) {
      const TcNode& n = tc.getNode(i);
      nodes.push_back(&n);
      inputs.push_back(ids(n.getInputNodes()));
      outputs.push_back(ids(n.getOutputNodes()));
    }
    order = tc.getTopologicalOrder();
  }
  bool operator==(const CircuitState& o) const
  {
    return nodes == o.nodes && inputs == o.inputs && outputs == o.outputs && order == o.order;
  }
};

} // namespace norvanta::testutil
