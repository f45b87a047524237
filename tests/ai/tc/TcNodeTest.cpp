/*
 * Pins down the behaviour of the node base class and its factory. The first tests go from a kind's
 * number to its text, its class and the checked cast; the rest place nodes in small chains, where
 * a node's index, input shapes and consumers come from the circuit around it. FakeNode reports a
 * chosen kind without being that kind's class, so the tests can reach base behaviour without a
 * real layer. Output caching, copying, the base steps and the output metadata are then tested one
 * by one.
 */
#include "ai/tc/TcTestNodes.h"
#include "base/TestHelpers.h"
#include "math/tiletensor/TileTensorTestUtils.h"

#include "norvanta/ai/tc/TcNode.h"
#include "norvanta/ai/tc/TensorCircuit.h"
#include "norvanta/ai/tc/nodes/FlattenNode.h"
#include "norvanta/ai/tc/nodes/Sliding2DNode.h"
#include "norvanta/math/tiletensor/CTileTensor.h"

#include <gtest/gtest.h>

#include <sstream>
#include <typeinfo>

using namespace norvanta;
using namespace norvanta::testutil;

TEST(TcNodeTest, TheFactoryMakesTheKindsOfItsTableAndRefusesOtherNumbers)
{
  for (auto [type, name] : std::vector<std::pair<int, std::string>>{
           {0, "Input"},
           {1, "Output"},
           {8, "Matrix_Multiplication_Binary"},
           {9, "Matrix_Multiplication_Unary"},
           {12, "RotaryEncoding"},
           {20, "PolyApprox"},
           {28, "Scale_Node"},
           {30, "MOVE_DEVICE_NODE"}}) {
    auto node = TcNode::constructByType(static_cast<NodeType>(type));
    EXPECT_EQ(node->getType(), type);
    EXPECT_EQ(TcNode::convertTypeToString(static_cast<NodeType>(type)), name);
  }
  // The table stops at 25 and resumes at 28, so 26 and 27 are holes within the range; 31 lies past
  // the last kind and -1 before the first.
  for (int type : {26, 27, 31, -1})
    EXPECT_EQ(errorOf<std::runtime_error>(
                  [&] { TcNode::constructByType(static_cast<NodeType>(type)); }),
              "Unknown or unsupported node type " + std::to_string(type));
}

// The numbers are the saved form and the texts appear in messages and node names: every
// kind keeps both, and the factory makes the class that reports the kind.
TEST(TcNodeTest, EveryKindKeepsItsNumberAndTextAndItsClassAnswersForIt)
{
  const std::vector<std::pair<int, std::string>> kinds = {
      {0, "Input"}, {1, "Output"}, {2, "Add_Binary"}, {3, "Add_Unary"}, {4, "Sub_Binary"},
      {5, "Sub_Unary"}, {6, "Mul_Binary"}, {7, "Mul_Unary"}, {8, "Matrix_Multiplication_Binary"},
      {9, "Matrix_Multiplication_Unary"}, {10, "Concat"}, {11, "Reshape"}, {12, "RotaryEncoding"},
      {13, "Flatten"}, {14, "Transpose"}, {15, "Squeeze"}, {16, "Unsqueeze"}, {17, "Reduce_Sum"},
      {18, "Reduce_Mean"}, {19, "Polynomial"}, {20, "PolyApprox"}, {21, "Convolution"},
      {22, "Average_Pooling"}, {23, "Batch_Norm"}, {24, "Fully_Connected"}, {25, "Slice"},
      {28, "Scale_Node"}, {29, "Repack_Node"}, {30, "MOVE_DEVICE_NODE"}};
  for (const auto& [type, name] : kinds) {
    SCOPED_TRACE(name);
    const auto kind = static_cast<NodeType>(type);
    EXPECT_STREQ(nodeKindText(kind), name.c_str());
    auto node = TcNode::constructByType(kind);
    EXPECT_EQ(node->getType(), kind);
    EXPECT_EQ(node->getTypeAsString(), name);
    EXPECT_NO_THROW(node->checkClassOfKind());
    auto copy = node->cloneWithoutWeights();
    EXPECT_EQ(copy->getType(), kind);
    // typeid of a dereferenced pointer gives the dynamic class, so a copy made as some other class
    // would fail here even if it reported the right kind.
    EXPECT_EQ(typeid(*copy), typeid(*node));
    // For a kind outside the class asked for, as() answers null instead of throwing, so a caller
    // can test and cast in one step.
    EXPECT_EQ(node->as<FlattenNode>() != nullptr, kind == FLATTEN_NODE);
    EXPECT_EQ(node->as<Sliding2DNode>() != nullptr,
              kind == CONVOLUTION_NODE || kind == AVERAGE_POOLING_NODE);
  }
  for (int type : {26, 27, 31})
    EXPECT_EQ(nodeKindText(static_cast<NodeType>(type)), nullptr);
}

// A stand-in that reports a kind is not taken for the kind's class.
TEST(TcNodeTest, AStandInOfAKindIsNotItsClass)
{
  // as() goes by the reported kind first. A kind that does not belong to the class asked for gives
  // null; one that does belong, on an object of another class, throws bad_cast. A null therefore
  // means another kind, not a wrongly built node.
  auto flatten = fake(FLATTEN_NODE);
  EXPECT_THROW(flatten->as<FlattenNode>(), std::bad_cast);
  EXPECT_THROW(flatten->checkClassOfKind(), std::bad_cast);
  EXPECT_EQ(flatten->as<Sliding2DNode>(), nullptr);
  EXPECT_THROW(fake(AVERAGE_POOLING_NODE)->as<Sliding2DNode>(), std::bad_cast);
  EXPECT_EQ(fake(POLY_NODE)->as<FlattenNode>(), nullptr);
}

TEST(TcNodeTest, StringIdsCarryIndexTypeAndName)
{
  auto tc = chain(3);
  auto fc = append(*tc, fake(FULLY_CONNECTED_NODE), {2});
  // The chain takes indexes 0 to 2, so the appended node gets 3. The name in brackets appears once
  // it is set.
  EXPECT_EQ(fc->getStringId(), "[3] Fully_Connected");
  fc->setName("dense_1");
  EXPECT_EQ(fc->getStringId(), "[3] Fully_Connected (dense_1)");
  EXPECT_EQ(tc->getNode(0).getStringId(), "[0] Input");

  // A node outside a circuit counts as deleted, shows index -1 and has no mode to return.
  auto detached = fake(POLY_NODE);
  EXPECT_TRUE(detached->isDeleted());
  EXPECT_EQ(errorOf<std::runtime_error>([&] { detached->getMode(); }),
            "In node [-1] Polynomial: no tensor circuit object set");
  EXPECT_TRUE(tc->getNode(1).isFirstNode());
  EXPECT_FALSE(tc->getNode(2).isFirstNode());
}

TEST(TcNodeTest, AxesAreNormalisedAndTheBatchAxisNeedsAFixedBatchSize)
{
  auto tc = chain(2);
  TcNode& node = tc->getNode(1);
  node.setInputShapes({PlainShape({-1, 4, 5}, 0)});
  // With three dimensions a negative axis has 3 added: -1 becomes 2, and -3 becomes 0, the batch
  // axis. Both spellings of the batch axis are therefore refused until the batch size is fixed.
  EXPECT_EQ(node.validateAxis(-1), 2);
  EXPECT_EQ(node.validateAxis(1), 1);
  const std::string illegal = errorOf<std::runtime_error>([&] { node.validateAxis(3); });
  EXPECT_TRUE(startsWith(illegal, "Illegal axis 3 for Polynomial with input(s):\n")) << illegal;
  for (int axis : {0, -3})
    EXPECT_EQ(errorOf<std::runtime_error>([&] { node.validateAxis(axis); }),
              "Illegal axis for Polynomial, operation cannot be applied along a batch dimension "
              "(0) unless a model-specified fixed batch size is effective.");
  tc->getConfig().fixedBatchSize = true;
  EXPECT_EQ(node.validateAxis(0), 0);
  EXPECT_EQ(node.validateAxis(-3), 0);
  EXPECT_THROW(tc->getNode(0).validateAxis(0), std::out_of_range);
}

TEST(TcNodeTest, AnOutputIsConsumedOncePerConsumer)
{
  auto he = mockup(16);
  auto tc = chain(2);
  append(*tc, fake(POLY_NODE), {1});
  append(*tc, fake(POLY_NODE), {1});
  TcNode& node = tc->getNode(1);
  // Nodes 2 and 3 both read node 1, so its output may be taken twice. After a reset with true the
  // second use drops the cached tensor; after one with false, further down, the tensor outlives
  // both uses.
  tc->resetOutputCache(true);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { node.consumeOutput(); }),
            "Can not consume the output of TcNode [1] Polynomial because it does not have a "
            "cached output.");
  auto out = std::make_shared<CTileTensor>(*he);
  node.setCachedOutput(out);
  EXPECT_EQ(node.consumeOutput(), out);
  EXPECT_TRUE(node.hasCachedOutput());
  EXPECT_EQ(node.consumeOutput(), out);
  EXPECT_FALSE(node.hasCachedOutput());
  // The cache is empty by now too, but the message is about the count, so the count is checked
  // first.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { node.consumeOutput(); }),
            "Can not consume the output of TcNode [1] Polynomial because the number of "
            "remaining consumers is not positive.");

  tc->resetOutputCache(false);
  node.setCachedOutput(out);
  node.consumeOutput();
  node.consumeOutput();
  EXPECT_TRUE(node.hasCachedOutput());
}

TEST(TcNodeTest, ACopyIsADetachedDescriptionWithoutWeightValues)
{
  auto tc = chain(1);
  auto node = std::make_shared<FakeNode>(POLY_NODE, "Polynomial", 1,
                                         std::vector<std::string>{"weights", "bias"});
  append(*tc, node, {0});
  node->setName("p");
  node->setOutputShape(PlainShape({-1, 3}, 0));
  node->setPlainWeightShape(1, {3});
  node->setPlainWeight(1, DoubleTensor({3}));
  node->addTag("t");
  // The copy keeps the name, index, shapes and tags but gives up the weight values, the circuit
  // and the input nodes. Its index 1 tells which node it describes, not that it sits in a circuit.
  auto copy = node->cloneWithoutWeights();
  EXPECT_EQ(copy->getName(), "p");
  EXPECT_EQ(copy->getIndexId(), 1);
  EXPECT_EQ(copy->getOutputShape(), node->getOutputShape());
  EXPECT_EQ(copy->getTags(), node->getTags());
  EXPECT_EQ(copy->getPlainWeightShapes(), node->getPlainWeightShapes());
  // The list keeps its two slots and loses just the values, so a weight index means the same in
  // the copy.
  ASSERT_EQ(copy->getPlainWeights().size(), 2u);
  EXPECT_EQ(copy->getPlainWeights()[1].size(), 0);
  EXPECT_TRUE(copy->isDeleted());
  EXPECT_TRUE(copy->getInputNodes().empty());
  EXPECT_EQ(node->getWeightIndexByName("bias"), 1);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { node->getWeightIndexByName("gamma"); }),
            "Node Polynomial (p) has no weight named 'gamma'");
  EXPECT_THROW(node->setPlainWeight(2, DoubleTensor()), std::out_of_range);
}

TEST(TcNodeTest, TheBaseStepsAndDefaults)
{
  auto tc = chain(2);
  TcNode& input = tc->getNode(0);
  TcNode& node = tc->getNode(1);
  input.setInputShapes({PlainShape({-1, 4}, 0)});
  input.setOutputShape(PlainShape({-1, 4}, 0));
  // Qualifying the call with TcNode:: runs the base step itself, whatever the object's class
  // overrides.
  input.TcNode::stepValidateAndInitPlainInfo();
  EXPECT_EQ(input.getInputShapes().size(), 1u);
  // An input node keeps the shapes it was given, while this node takes over its producer's output
  // shape. The producer's shape therefore has to be set first.
  node.TcNode::stepValidateAndInitPlainInfo();
  EXPECT_EQ(node.getInputShapes(), std::vector<PlainShape>{input.getOutputShape()});

  EXPECT_EQ(errorOf<std::runtime_error>([&] { node.TcNode::stepInitHe(); }),
            "In node [1] Polynomial, input from node [0] Input: Uninitialized chain index");
  // The step fails while an input's chain index is unset, so producers must have theirs before a
  // consumer is initialised.
  input.getOutputMetadata().chainIndex = 3;
  node.TcNode::stepInitHe();
  // The base step accepts no per-feature propagation, so with this set it fails even though the
  // chain index is now valid.
  node.setPerFeatureScalesPropagation(FORWARD_PROPAGATION);
  EXPECT_EQ(assertionOf([&] { node.TcNode::stepInitHe(); }),
            "perFeatureScalesPropagation == NO_PROPAGATION");

  // The base class has no computation of its own; these calls throw unless a kind overrides them.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { node.tcComputeForwardPlain({}); }),
            "not implemented");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { node.tcComputeBackwardPlain({}, {}); }),
            "not implemented");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { node.forwardHe({}); }), "Not implemented");
  std::vector<std::shared_ptr<CTileTensor>> grads;
  EXPECT_EQ(errorOf<std::runtime_error>([&] { node.backwardHe(nullptr, {}, grads); }),
            "Node [1] Polynomial: backwardHe method not implemented");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { node.updatePerFeatureScaleFactors({}, true); }),
            "Setting per-feature scales is not supported for Polynomial layer");
  EXPECT_TRUE(node.isEncryptedParameters());
  std::ostringstream none;
  node.debugPrint("", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");
}

TEST(TcNodeTest, OutputMetadataMustDescribeThePlainOutput)
{
  auto tc = chain(2);
  TcNode& node = tc->getNode(1);
  node.setOutputShape(PlainShape({-1, 6}, 0));
  HeTensorMetadata& md = node.getOutputMetadata();
  md.ttShape = shapeOf({TTDim(6, 4), TTDim(1, 4)});
  // Entry i of the permutation names the plain dimension held by tile dimension i: the 6 is plain
  // dimension 1, and the open batch dimension is held with extent 1.
  md.tensorDimensionMapping = TensorDimensionMapping::createFromPerm({1, 0});
  node.validateOutputMetadata();

  md.ttShape = shapeOf({TTDim(5, 4), TTDim(1, 4)});
  EXPECT_THROW(node.validateOutputMetadata(), std::invalid_argument);
  md.ttShape = shapeOf({TTDim(6, 4), TTDim(3, 4), TTDim(1, 4)});
  // The -1 ties tile dimension 1 to no plain dimension. Its extent is 3, so leaving it out would
  // lose values, and the layout is refused.
  md.tensorDimensionMapping = TensorDimensionMapping::createFromPerm({1, -1, 0});
  const std::string discards =
      errorOf<std::invalid_argument>([&] { node.validateOutputMetadata(); });
  EXPECT_NE(discards.find("At node [1] Polynomial, mapping "), std::string::npos) << discards;
  EXPECT_NE(discards.find(" discards a non-trivial dimension."), std::string::npos) << discards;
  // The same metadata passes once the node says that its output need not match the plain shape.
  node.setOutputMatchesPlainShape(false);
  node.validateOutputMetadata();
}
