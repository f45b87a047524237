#include "base/TestHelpers.h"

#include "norvanta/ai/tc/KerasLayerWeights.h"
#include "norvanta/ai/tc/TcNode.h"
#include "norvanta/ai/tc/TensorCircuit.h"
#include "norvanta/ai/tc/nodes/BatchNormNode.h"
#include "norvanta/ai/tc/nodes/ConvolutionNode.h"
#include "norvanta/ai/tc/nodes/ElementwiseBroadcastingUnaryNode.h"
#include "norvanta/ai/tc/nodes/FcNode.h"
#include "norvanta/ai/tc/nodes/MatMulUnaryNode.h"
#include "norvanta/ai/tc/nodes/PolyNode.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// Every kind of the catalogue: a kind added later is in each table below, with the
// defaults unless the table says otherwise.
const std::vector<NodeType> allKinds = {
#define NORVANTA_TEST_KIND(kind, number, cls, text, ...) kind,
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

// A layer that answers each variable asked for with values of the shape asked for (any
// extent 2), and keeps the names asked for.
class RecordingLayer : public KerasLayerWeights
{
public:
  DoubleTensor read(const std::string& name,
                    const std::vector<int>& storedShape) const override
  {
    asked.push_back(name);
    std::vector<int> shape;
    for (int d : storedShape)
      shape.push_back(d < 0 ? 2 : d);
    // One dimension as a reader gives it: a column.
    if (shape.size() == 1)
      shape.push_back(1);
    DoubleTensor values(shape);
    values.setVal(0.5);
    return values;
  }
  mutable std::vector<std::string> asked;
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

// A kind reads exactly the Keras variables it names, each into one of its weights; every
// other kind names none and refuses to read, before anything is read.
TEST(TcKindRulesTest, EveryKindNamesTheKerasVariablesItReads)
{
  const std::map<NodeType, std::vector<std::string>> named = {
      {FULLY_CONNECTED_NODE, {"kernel", "bias"}},
      {CONVOLUTION_NODE, {"kernel", "bias"}},
      {BATCH_NORM_NODE, {"gamma", "beta", "moving_mean", "moving_variance"}}};
  for (NodeType kind : allKinds) {
    SCOPED_TRACE(nodeKindText(kind));
    auto node = TcNode::constructByType(kind);
    if (auto* fc = node->as<FcNode>())
      fc->setNumOutputs(3);
    if (auto* conv = node->as<ConvolutionNode>())
      conv->setNumFilters(3);
    const auto it = named.find(kind);
    EXPECT_EQ(node->kerasWeightNames(),
              it == named.end() ? std::vector<std::string>() : it->second);
    RecordingLayer layer;
    if (it == named.end()) {
      const std::string refusal = "Loading weights from H5 for node of type " +
                                  node->getTypeAsString() + " is not supported";
      EXPECT_EQ(errorOf<std::runtime_error>([&] { node->checkReadsKerasWeights(); }), refusal);
      EXPECT_EQ(errorOf<std::runtime_error>([&] { node->readKerasWeights(layer); }), refusal);
      EXPECT_TRUE(layer.asked.empty());
      continue;
    }
    EXPECT_NO_THROW(node->checkReadsKerasWeights());
    const auto weights = node->readKerasWeights(layer);
    EXPECT_EQ(std::multiset<std::string>(layer.asked.begin(), layer.asked.end()),
              std::multiset<std::string>(it->second.begin(), it->second.end()));
    std::set<int> indexes;
    for (const auto& [index, values] : weights)
      indexes.insert(index);
    EXPECT_EQ(indexes.size(), it->second.size());
    EXPECT_EQ(indexes.size(), weights.size());
  }

  // Without a bias the layer has its kernel alone.
  auto fc = std::make_shared<FcNode>();
  fc->setNumOutputs(3);
  fc->setHasBias(false);
  auto conv = std::make_shared<ConvolutionNode>();
  conv->setNumFilters(3);
  conv->setHasBias(false);
  for (const std::shared_ptr<TcNode>& node : std::vector<std::shared_ptr<TcNode>>{fc, conv}) {
    SCOPED_TRACE(node->getTypeAsString());
    EXPECT_EQ(node->kerasWeightNames(), std::vector<std::string>{"kernel"});
    RecordingLayer layer;
    EXPECT_EQ(node->readKerasWeights(layer).size(), 1u);
    EXPECT_EQ(layer.asked, std::vector<std::string>{"kernel"});
  }

  // A DepthwiseConv2D layer keeps its kernel as "depthwise_kernel", one filter a channel,
  // under a class of its own.
  conv->setKerasDepthwise(true);
  conv->setNumGroups(3);
  EXPECT_EQ(conv->kerasLayerClass(), "DepthwiseConv2D");
  EXPECT_EQ(conv->kerasWeightNames(), std::vector<std::string>{"depthwise_kernel"});
  RecordingLayer depthwise;
  const auto filters = conv->readKerasWeights(depthwise);
  EXPECT_EQ(depthwise.asked, std::vector<std::string>{"depthwise_kernel"});
  EXPECT_EQ(filters.at(0).second.getShape(), (std::vector<int>{2, 2, 3, 1}));

  // A batch normalisation without scale has no gamma, without center no beta: Keras
  // multiplies by 1 and adds 0 in their place.
  for (const auto& [scale, center] : {std::pair{false, true}, {true, false}, {false, false}}) {
    SCOPED_TRACE(std::to_string(scale) + std::to_string(center));
    BatchNormNode bn;
    bn.setKerasScaleAndCenter(scale, center);
    std::vector<std::string> names;
    if (scale)
      names.push_back("gamma");
    if (center)
      names.push_back("beta");
    names.insert(names.end(), {"moving_mean", "moving_variance"});
    EXPECT_EQ(bn.kerasWeightNames(), names);
    RecordingLayer layer;
    for (const auto& [index, values] : bn.readKerasWeights(layer)) {
      const std::string weight = bn.getWeightNames().at(static_cast<size_t>(index));
      const double expected = weight == "scales" && !scale    ? 1
                              : weight == "biases" && !center ? 0
                                                              : 0.5;
      EXPECT_EQ(values.getShape(), std::vector<int>{2}) << weight;
      EXPECT_EQ(values.getFlattened(), std::vector<double>(2, expected)) << weight;
    }
    EXPECT_EQ(std::multiset<std::string>(layer.asked.begin(), layer.asked.end()),
              std::multiset<std::string>(names.begin(), names.end()));
  }
}

// An importer folds a constant operand into the node of the kinds that take one; every
// other kind refuses it.
TEST(TcKindRulesTest, TheKindsWithAConstantOperandTakeItOnTheSideGiven)
{
  const std::set<NodeType> takers = {ADD_UNARY_NODE, SUB_UNARY_NODE, MUL_UNARY_NODE,
                                     MATMUL_UNARY_NODE};
  DoubleTensor constant(std::vector<int>{2, 3});
  constant.setVal(1.5);
  for (NodeType kind : allKinds) {
    SCOPED_TRACE(nodeKindText(kind));
    auto node = TcNode::constructByType(kind);
    if (takers.count(kind) == 0) {
      EXPECT_EQ(errorOf<std::invalid_argument>(
                    [&] { node->takeConstantOperand(constant, true, true); }),
                "Node " + node->getTypeAsString() + " takes no constant operand");
      continue;
    }
    node->takeConstantOperand(constant, false, false);
    EXPECT_EQ(node->getPlainWeightShapes().at(0), (std::vector<int>{2, 3}));
    // The shape alone: the weight is as a new node's.
    EXPECT_EQ(node->getPlainWeights().at(0).getShape(),
              TcNode::constructByType(kind)->getPlainWeights().at(0).getShape());
    const auto constantIsLeft = [&] {
      if (const auto* matMul = node->as<MatMulUnaryNode>())
        return matMul->getWeightIsLeft();
      return dynamic_cast<const ElementwiseBroadcastingUnaryNode&>(*node).getWeightIsLeft();
    };
    node->takeConstantOperand(constant, true, true);
    EXPECT_EQ(node->getPlainWeights().at(0).getFlattened(), std::vector<double>(6, 1.5));
    EXPECT_TRUE(constantIsLeft());
    node->takeConstantOperand(constant, false, true);
    EXPECT_FALSE(constantIsLeft());
  }
}

// The rules that a bootstrap's range plan and the convolution modes ask of each kind, as
// they stood when they were sets of kinds in those passes: only these kinds move values,
// only these can be scaled, only these choose their own scale, and the convolution modes
// hold only these.
TEST(TcKindRulesTest, EveryKindAnswersTheRulesOfItsRow)
{
  const std::set<NodeType> moving = {FLATTEN_NODE,   RESHAPE_NODE, TRANSPOSE_NODE,   SQUEEZE_NODE,
                                     UNSQUEEZE_NODE, REPACK_NODE,  MOVE_DEVICE_NODE, OUTPUT_NODE,
                                     SLICE_NODE,     CONCAT_NODE};
  const std::set<NodeType> scalable = {
      INPUT_NODE,     FULLY_CONNECTED_NODE, MATMUL_UNARY_NODE, CONVOLUTION_NODE, POLY_NODE,
      AVERAGE_POOLING_NODE, FLATTEN_NODE,   RESHAPE_NODE,      TRANSPOSE_NODE,   SQUEEZE_NODE,
      UNSQUEEZE_NODE, REPACK_NODE,          MOVE_DEVICE_NODE,  OUTPUT_NODE,      ADD_BINARY_NODE,
      SUB_BINARY_NODE, MUL_BINARY_NODE};
  const std::set<NodeType> ownScale = {INPUT_NODE, FULLY_CONNECTED_NODE, MATMUL_UNARY_NODE,
                                       CONVOLUTION_NODE};
  const std::set<NodeType> strided = {INPUT_NODE,      CONVOLUTION_NODE, AVERAGE_POOLING_NODE,
                                      POLY_NODE,       BATCH_NORM_NODE,  FLATTEN_NODE,
                                      FULLY_CONNECTED_NODE, CONCAT_NODE, RESHAPE_NODE,
                                      ADD_BINARY_NODE, SUB_BINARY_NODE,  MUL_BINARY_NODE};
  const std::set<NodeType> imageToColumn = {INPUT_NODE,      FLATTEN_NODE, POLY_NODE,
                                            CONVOLUTION_NODE, BATCH_NORM_NODE,
                                            FULLY_CONNECTED_NODE};
  for (NodeType kind : allKinds) {
    SCOPED_TRACE(nodeKindText(kind));
    const auto node = TcNode::constructByType(kind);
    const NodeKindRules rules = nodeKindRules(kind);
    EXPECT_EQ(node->onlyMovesValues(), moving.count(kind) > 0);
    EXPECT_EQ(node->isScalableIntoBootstrapRange(), scalable.count(kind) > 0);
    // A polynomial chooses its output scale only when that scale is free of its input's.
    if (kind != POLY_NODE)
      EXPECT_EQ(node->choosesOwnScale(), ownScale.count(kind) > 0);
    EXPECT_EQ(rules.convModes != ConvModes::NONE, strided.count(kind) > 0);
    EXPECT_EQ(rules.convModes == ConvModes::ALL, imageToColumn.count(kind) > 0);
    // A kind that only moves values has no weights to absorb a scale of its own.
    if (node->onlyMovesValues())
      EXPECT_FALSE(node->choosesOwnScale());
  }
  // A square is a normalised polynomial: its output scale is its input's squared.
  PolyNode square;
  square.setActivationType(PolyNode::squareActivation);
  ASSERT_FALSE(square.isOutputScaleIndependentOfInputScale());
  EXPECT_FALSE(square.choosesOwnScale());
  // A number that names no kind has the rules of no kind.
  const NodeKindRules none = nodeKindRules(static_cast<NodeType>(26));
  EXPECT_EQ(none.scale, ScaleRule::FIXED);
  EXPECT_EQ(none.convModes, ConvModes::NONE);
}
