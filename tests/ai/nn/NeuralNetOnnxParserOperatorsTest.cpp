/*
 * Checks, operator by operator, what the ONNX importer turns a graph into. A test builds a small
 * model, imports it into a fresh circuit and inspects the nodes after the input, or compares the
 * text of the refusal. Where shapes alone would not show a wrong layout, the model is loaded into
 * NeuralNetPlain and its predictions are compared with the formula written out in loops. In tables
 * that mix accepted and refused models, an empty error or refusal marks an accepted one.
 */
#include "OnnxTestModels.h"

#include "norvanta/ai/PlainModelHyperParams.h"
#include "norvanta/ai/nn/NeuralNetPlain.h"
#include "norvanta/ai/tc/nodes/AveragePoolingNode.h"
#include "norvanta/ai/tc/nodes/BatchNormNode.h"
#include "norvanta/ai/tc/nodes/ConvolutionNode.h"
#include "norvanta/ai/tc/nodes/FcNode.h"
#include "norvanta/ai/tc/nodes/PolyApproxNode.h"
#include "norvanta/ai/tc/nodes/ReshapeNode.h"
#include "norvanta/ai/tc/nodes/RotaryEncodingNode.h"
#include "norvanta/ai/tc/nodes/SliceNode.h"
#include "base/CapturedWarnings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

namespace norvanta {
namespace {

using testutil::importModel;
using testutil::errorOf;
using testutil::OnnxModelBuilder;

using testutil::setInts;

// Adds an entry without looking for one of the same name. The type is a field of its own that
// set_i does not touch, so it has to be set along with the value, as in the two helpers below.
void setInt(onnx::NodeProto& node, const std::string& name, int64_t value)
{
  onnx::AttributeProto* a = node.add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::INT);
  a->set_i(value);
}

void setFloat(onnx::NodeProto& node, const std::string& name, float value)
{
  onnx::AttributeProto* a = node.add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::FLOAT);
  a->set_f(value);
}

void setString(onnx::NodeProto& node, const std::string& name, const std::string& value)
{
  onnx::AttributeProto* a = node.add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::STRING);
  a->set_s(value);
}

// Each value equals its position, so an element found after a change of layout tells where it came
// from.
std::vector<float> iota(int n)
{
  std::vector<float> values(n);
  for (int i = 0; i < n; ++i)
    values[i] = static_cast<float>(i);
  return values;
}

// Casts to a reference, so a node of another kind throws std::bad_cast and fails the test instead
// of yielding a null pointer. The result refers into the circuit, which has to outlive it.
template <typename Node>
const Node& nodeAt(const TensorCircuit& circuit, int index)
{
  return dynamic_cast<const Node&>(circuit.getNode(index));
}

TEST(NeuralNetOnnxParserOperatorsTest, ConvWeightLayoutsAndPadsFollowTheGroups)
{
  struct Case
  {
    int64_t group;
    std::vector<int64_t> filters;
    std::vector<int> stored;
  };
  // Both layouts put the kernel's rows and columns first. Without groups the last two are input
  // channels and filters, so {8, 4, 3, 3} becomes {3, 3, 4, 8}; with a group for each of the 4
  // channels the filters keep their place before the 1.
  for (const Case& c : {Case{4, {4, 1, 3, 3}, {3, 3, 4, 1}}, Case{1, {8, 4, 3, 3}, {3, 3, 4, 8}}}) {
    OnnxModelBuilder b;
    const int count = static_cast<int>(c.filters[0] * c.filters[1] * 9);
    b.input("x", {1, 4, 6, 6}).weight("w", c.filters, iota(count));
    onnx::NodeProto& conv = b.node("Conv", {"x", "w"}, "y");
    setInts(conv, "kernel_shape", {3, 3});
    // ONNX lists the begins before the ends: top 1, left 2, bottom 0, right 0. Unequal values make
    // a swap of rows and columns visible.
    setInts(conv, "pads", {1, 2, 0, 0});
    setInt(conv, "group", c.group);
    TensorCircuit circuit;
    importModel(b, circuit);
    const auto& node = nodeAt<ConvolutionNode>(circuit, 1);
    EXPECT_EQ(node.getPadding().left, 2);
    EXPECT_EQ(node.getPadding().right, 0);
    EXPECT_EQ(node.getPadding().up, 1);
    EXPECT_EQ(node.getPadding().down, 0);
    EXPECT_FALSE(node.getHasBias());
    ASSERT_EQ(node.getPlainWeights().size(), 1u);
    const DoubleTensor& stored = node.getPlainWeights()[0];
    ASSERT_EQ(stored.getShape(), c.stored);
    // ONNX element [m, ch, r, col] lands at [r, col, ch, m], or [r, col, m, ch] by groups.
    const int m = 2, ch = 0, r = 1, col = 2;
    // The element's position in the file, which is also its value: 23 for the {4, 1, 3, 3} filters
    // and 77 for the {8, 4, 3, 3} ones.
    const double onnx = ((m * c.filters[1] + ch) * 3 + r) * 3 + col;
    EXPECT_EQ(c.group > 1 ? stored.at(r, col, m, ch) : stored.at(r, col, ch, m), onnx);
  }
}

TEST(NeuralNetOnnxParserOperatorsTest, WindowsAndExpansionsBeyondATensorAreRefusedNamingTheAttribute)
{
  struct Case
  {
    std::string op;
    std::vector<int64_t> values; // pads, or the shape to expand to
    std::string message;
  };
  // The largest int32. Adding the image's 6 rows to such a pad already leaves the int32 range, so
  // sizes have to be summed in a wider type.
  const int64_t big = 2147483647;
  // The sizes are chosen around overflow. Four pads of 100000 give 200004 rows and columns, each
  // of which fits an int32 while their product does not, and 46341 * 46341 is 2147488281, just
  // above the largest int32.
  const std::vector<Case> cases = {
      {"Conv", {big, 0, 0, 0}, "Conv2D layer c: the attribute pads [2147483647,0,0,0] make an output of more than 2147483647 values"},
      {"Conv", {100000, 100000, 100000, 100000}, "the attribute pads [100000,100000,100000,100000] make an output"},
      {"Conv", {-1, 0, 0, 0}, "Conv2D layer c: the attribute pads [-1,0,0,0] must hold non-negative sizes"},
      {"AveragePool", {big, big, 0, 0}, "AveragePooling2D layer c: the attribute pads"},
      {"Expand", {46341, 46341}, "Expand operator c: the shape [46341,46341] makes more than 67108864 values"},
      {"Expand", {100000, 100000, 100000}, "makes more than 67108864 values"},
  };
  for (const Case& c : cases) {
    OnnxModelBuilder b;
    // Declares the weights for each operator of the table, so a case leaves some of them unread.
    b.input("x", {1, 4, 6, 6}).weight("w", {4, 4, 3, 3}, iota(144)).weight("v", {1, 1}, iota(1));
    onnx::NodeProto& node = c.op == "Expand" ? b.node("Expand", {"v", "s"}, "e") : b.node(c.op, c.op == "Conv" ? std::vector<std::string>{"x", "w"} : std::vector<std::string>{"x"}, "y");
    // Replaces the name the builder gave, so that the messages can be matched on c.
    node.set_name("c");
    if (c.op == "Expand") {
      // The target shape of the Expand is a weight, not an attribute. It can be added after the
      // node that reads it, because a graph keeps its initializers in a list of their own.
      b.weight("s", {static_cast<int64_t>(c.values.size())}, std::vector<float>(c.values.begin(), c.values.end()));
    } else {
      setInts(node, "kernel_shape", {3, 3});
      setInts(node, "pads", c.values);
    }
    TensorCircuit circuit;
    const std::string message = errorOf([&] { importModel(b, circuit); });
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
  }
}

TEST(NeuralNetOnnxParserOperatorsTest, GemmWithTransposedWeightsPredictsLikeTheFormula)
{
  OnnxModelBuilder b;
  // Ten rows of four, one row for each output, which is why the Gemm needs transB to multiply it
  // by x.
  std::vector<float> w = iota(40);
  std::vector<float> bias = iota(10);
  b.input("x", {1, 4}).weight("w", {10, 4}, w).weight("c", {10}, bias);
  onnx::NodeProto& gemm = b.node("Gemm", {"x", "w", "c"}, "y");
  setInt(gemm, "transB", 1);
  setFloat(gemm, "alpha", 0.5f);
  setFloat(gemm, "beta", 2.0f);
  NeuralNetPlain net;
  // Goes through the serialized bytes, as a model file would, and gives a network that can
  // predict.
  net.init(PlainModelHyperParams(), {std::make_shared<std::istringstream>(b.bytes())}, {"m.onnx"});
  const auto& fc = nodeAt<FcNode>(net.getTensorCircuit(), 1);
  EXPECT_EQ(fc.getNumOutputs(), 10);
  // The layer holds the transposed matrix, inputs by outputs.
  EXPECT_EQ(fc.getPlainWeights()[0].getShape(), (std::vector<int>{4, 10}));

  // Two samples for a model whose input declares a batch of 1: the batch size of a prediction is
  // free.
  DoubleTensor x({2, 4});
  x.init(std::vector<double>{1, -2, 3, 0.5, 0, 1, -1, 2}, false);
  auto out = net.predict({std::make_shared<const DoubleTensor>(x)}).at(0);
  ASSERT_EQ(out->getShape(), (std::vector<int>{2, 10}));
  for (int i = 0; i < 2; ++i)
    for (int n = 0; n < 10; ++n) {
      // Spells out alpha * x * transposed w + beta * c, with w read in the file's order. For a
      // sample 1, -2, 3, 0.5 and output 1, the row 4, 5, 6, 7 gives 15.5, halved 7.75, plus 2 * 1
      // makes 9.75.
      double expected = 2.0 * bias[n];
      for (int k = 0; k < 4; ++k)
        expected += 0.5 * x.at(i, k) * w[n * 4 + k];
      EXPECT_DOUBLE_EQ(out->at(i, n), expected);
    }
}

TEST(NeuralNetOnnxParserOperatorsTest, PadBeforeAPoolIsAbsorbedWithAWarning)
{
  OnnxModelBuilder b;
  b.input("x", {1, 2, 4, 4});
  // Begins for the four dimensions, then ends: nothing on batch and channels, one on each side of
  // rows and columns.
  setInts(b.node("Pad", {"x"}, "p"), "pads", {0, 0, 1, 1, 0, 0, 1, 1});
  onnx::NodeProto& pool = b.node("AveragePool", {"p"}, "y", "pool");
  setInts(pool, "kernel_shape", {2, 2});
  TensorCircuit circuit;
  // Has to exist before the import, whose warning it records.
  CapturedWarnings warnings;
  importModel(b, circuit);
  // With 0 as the search position, rfind can match at the start alone, so this tests for a prefix.
  EXPECT_EQ(warnings.text.rfind("Warning: AveragePooling2D node pool has non-zero padding", 0), 0u);
  EXPECT_EQ(warnings.kinds, std::vector<WarningKind>{WarningKind::CONVERSION});
  // The input and the pool: the Pad leaves no node, and its pads show up in those of the pool.
  ASSERT_EQ(circuit.getNumNodes(), 2);
  const Padding2d& padding = nodeAt<AveragePoolingNode>(circuit, 1).getPadding();
  EXPECT_EQ(std::vector<int>({padding.left, padding.right, padding.up, padding.down}),
            std::vector<int>({1, 1, 1, 1}));

  // The same graph again, now with pads on the pool as well. The Pad can be absorbed only into a
  // pool that has none of its own.
  setInts(pool, "pads", {1, 1, 1, 1});
  TensorCircuit refused;
  EXPECT_EQ(errorOf([&] { importModel(b, refused); }),
            "AveragePooling2D layer cannot specify non-zero pads if previous Pad operator "
            "specifies non-zero pads, received pads of [1,1,1,1] in AveragePooling2D layer and "
            "pads of [1,1,1,1] in previous Pad operator");
}

TEST(NeuralNetOnnxParserOperatorsTest, ReshapeKeepsTheBatchDimensionDynamic)
{
  struct Case
  {
    std::vector<int64_t> target;
    std::string error;
  };
  // The input holds 4 * 2 * 5 = 40 values. [8,5] has room for exactly 40 and is refused for the
  // batch alone, and [-1,3] fails because 40 is not a multiple of 3. A zero is refused, although
  // ONNX can use it to copy a dimension.
  const std::vector<Case> cases = {
      {{-1, 10}, ""},
      {{8, 5},
       "Cannot reshape into shape [8,5]. The shape has batch size of 8 while the batch size of "
       "the model input is 4. The batch size must not be manipulated"},
      {{0, 10},
       "Cannot reshape into shape [0,10], shape must include positive values only, with the "
       "exception of an optional single -1 value"},
      {{-1, 3},
       "Cannot reshape into shape [-1,3]. The new shape defines 3 slots and a \"-1\" value, "
       "while the original shape has 40 slots. No integer value can replace the \"-1\" value "
       "such that the new shape has the same number of slots."},
  };
  for (const Case& c : cases) {
    OnnxModelBuilder b;
    b.input("x", {4, 2, 5});
    setInts(b.node("Reshape", {"x"}, "y"), "shape", c.target);
    TensorCircuit circuit;
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf([&] { importModel(b, circuit); }), c.error);
      continue;
    }
    importModel(b, circuit);
    const PlainShape& shape = nodeAt<ReshapeNode>(circuit, 1).getNewShape();
    // The batch stays -1 in the node and is not replaced by the 4 of the file, so other batch
    // sizes can still pass.
    EXPECT_EQ(shape.getShape(), (std::vector<int>{-1, 10}));
  }
}

// Converters close a graph of a symbolic batch with Reshape [-1, n]: the -1 is the batch
// when the other entries hold one sample, and is refused when it would mix samples.
TEST(NeuralNetOnnxParserOperatorsTest, ALeadingMinusOneOnASymbolicBatchIsTheBatch)
{
  // A sample holds 2 * 5 = 10 values, so the entries after a leading -1 have to multiply to 10.
  // With [-1,5] each sample would become two rows, and with [2,-1] the -1 would stand for 5 times
  // the unknown batch.
  const std::vector<std::pair<std::vector<int64_t>, std::string>> cases = {
      {{-1, 10}, ""},
      {{-1, 2, 5}, ""},
      {{-1, 5},
       "Cannot reshape into shape [-1,5]: a sample of its input holds 10 values and the "
       "entries after the -1 hold 5, so the -1 would merge or split the samples of the batch. "
       "The batch size must not be manipulated"},
      {{2, -1},
       "Cannot reshape into shape [2,-1]: its -1 stands for a size that depends on the batch, "
       "which the model leaves symbolic; give the batch a fixed size"},
  };
  for (const auto& [target, error] : cases) {
    OnnxModelBuilder b;
    b.input("x", {4, 2, 5});
    // A dimension without a value: the batch is symbolic.
    b.graph->mutable_input(0)->mutable_type()->mutable_tensor_type()->mutable_shape()
        ->mutable_dim(0)->set_dim_param("N");
    setInts(b.node("Reshape", {"x"}, "y"), "shape", target);
    TensorCircuit circuit;
    if (!error.empty()) {
      EXPECT_EQ(errorOf([&] { importModel(b, circuit); }), error);
      continue;
    }
    importModel(b, circuit);
    // The target is kept as written, with the -1 in front.
    std::vector<int> expected(target.begin(), target.end());
    EXPECT_EQ(nodeAt<ReshapeNode>(circuit, 1).getNewShape().getShape(), expected);
  }
}

// Converters compute the target of a Flatten from the batch at run time (tf2onnx:
// Shape -> Gather -> Cast -> Slice -> Concat -> Cast -> Reshape): a value computed so may
// only set the batch entry of a Reshape of a layer's output, and any other reader is
// refused by name, saying how to export the model at a fixed batch.
TEST(NeuralNetOnnxParserOperatorsTest, AShapeComputedFromASymbolicBatchOnlySetsTheBatchOfAReshape)
{
  // The shape (1, 2, 3, 4) in this text is that of the input declared in the loop below, with 1
  // for the batch, so the two have to change together.
  const std::string advice =
      "Export the model at a fixed batch, as tf2onnx.convert.from_function(f, "
      "input_signature=[tf.TensorSpec((1, 2, 3, 4))]) or Keras's model.export(path, "
      "format=\"onnx\", input_signature=[keras.InputSpec(shape=(1, 2, 3, 4), "
      "dtype=\"float32\")]) do: a model exported at a fixed batch of 1 still predicts "
      "batches of any size here";
  // The middle part of several messages. It stops before the words that name the permitted reader,
  // which lets a row continue the text or end there.
  const std::string source = ", computed from the batch size that Shape node s_node reads "
                             "from x, which the model leaves symbolic; such a size is read "
                             "only as the first entry of ";
  struct Case
  {
    std::string name;
    std::function<void(OnnxModelBuilder&)> graph; // from s, the Shape of x, to y
    std::vector<int> expected;
    // A part of the message. When it is empty, the model has to load and the target of its Reshape
    // has to equal the expected shape.
    std::string refusal;
  };
  // b: the batch alone, as tf2onnx takes it: its dimensions channels-last, int32, the first.
  const auto batch = [](OnnxModelBuilder& b) {
    // The Shape gives [N, 2, 3, 4], and gathering by perm reorders it to [N, 3, 4, 2].
    b.weight("perm", {4}, {0, 2, 3, 1}).weight("zero", {1}, {0}).weight("one", {1}, {1});
    b.node("Gather", {"s", "perm"}, "g");
    setInt(b.node("Cast", {"g"}, "c"), "to", onnx::TensorProto::INT32);
    // The inputs after the data are starts, ends and axes, so the one named zero serves twice:
    // entries 0 to 1 along axis 0, which leaves [N].
    b.node("Slice", {"c", "zero", "one", "zero"}, "b");
  };
  const std::vector<Case> cases = {
      {"tf2onnx's flatten",
       [&](OnnxModelBuilder& b) {
         batch(b);
         // A sample holds 2 * 3 * 4 = 24 values, so the target [N, 24] keeps the samples apart.
         b.weight("features", {1}, {24});
         setInt(b.node("Concat", {"b", "features"}, "t"), "axis", 0);
         setInt(b.node("Cast", {"t"}, "t64"), "to", onnx::TensorProto::INT64);
         b.node("Reshape", {"x", "t64"}, "y");
       },
       {-1, 24}, ""},
      {"a -1 after the batch",
       [&](OnnxModelBuilder& b) {
         batch(b);
         // The -1 is resolved within a sample, 24 / 4 = 6, while the batch in front stays dynamic.
         b.weight("rest", {2}, {-1, 4});
         setInt(b.node("Concat", {"b", "rest"}, "t"), "axis", 0);
         b.node("Reshape", {"x", "t"}, "y");
       },
       {-1, 6, 4}, ""},
      {"a scalar batch unsqueezed",
       [&](OnnxModelBuilder& b) {
         // A scalar index gives a scalar, which Concat cannot join, hence the Unsqueeze to shape
         // [1].
         b.scalar("first", 0).weight("features", {1}, {24});
         b.node("Gather", {"s", "first"}, "g");
         setInts(b.node("Unsqueeze", {"g"}, "u"), "axes", {0});
         setInt(b.node("Concat", {"u", "features"}, "t"), "axis", 0);
         b.node("Reshape", {"x", "t"}, "y");
       },
       {-1, 24}, ""},
      {"arithmetic on the batch",
       [&](OnnxModelBuilder& b) {
         batch(b);
         // With 12 features the doubled batch would still add up to the right number of values,
         // but it would split each sample in two. The refusal comes at the Mul, the first reader
         // that is no step towards a Reshape.
         b.scalar("two", 2).weight("features", {1}, {12});
         b.node("Mul", {"b", "two"}, "doubled", "twice");
         setInt(b.node("Concat", {"doubled", "features"}, "t"), "axis", 0);
         b.node("Reshape", {"x", "t"}, "y");
       },
       {}, "Mul node twice reads b" + source +
               "the shape of a Reshape of a layer's output, the batch. " + advice},
      {"arithmetic on the batch by a node the file leaves unnamed",
       [&](OnnxModelBuilder& b) {
         batch(b);
         b.scalar("two", 2).weight("features", {1}, {12});
         // Without a name the node goes by its place in the graph: Shape is 0, the three nodes of
         // the batch helper are 1 to 3, and this Mul is 4.
         b.node("Mul", {"b", "two"}, "doubled").set_name("");
         setInt(b.node("Concat", {"doubled", "features"}, "t"), "axis", 0);
         b.node("Reshape", {"x", "t"}, "y");
       },
       {}, "Mul node graph.node[4] (Mul) reads b" + source},
      {"the batch in a later entry",
       [&](OnnxModelBuilder& b) {
         batch(b);
         b.weight("features", {1}, {24});
         // Puts the batch at entry 1 of the target, where it would be a number of features.
         setInt(b.node("Concat", {"features", "b"}, "t"), "axis", 0);
         b.node("Reshape", {"x", "t"}, "y", "r");
       },
       {}, "Reshape node r takes the entries [1] of its shape t from the batch size that Shape "
           "node s_node reads from x"},
      {"a weight reshaped",
       [&](OnnxModelBuilder& b) {
         batch(b);
         // A weight has no batch, so its target cannot take a size that is known only when
         // predicting.
         b.weight("w", {24}, iota(24)).weight("features", {1}, {24});
         setInt(b.node("Concat", {"b", "features"}, "t"), "axis", 0);
         b.node("Reshape", {"w", "t"}, "wr", "r");
         b.node("Add", {"x", "wr"}, "y");
       },
       {}, "Reshape node r reads t" + source},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OnnxModelBuilder b;
    b.input("x", {1, 2, 3, 4});
    b.graph->mutable_input(0)->mutable_type()->mutable_tensor_type()->mutable_shape()
        ->mutable_dim(0)->set_dim_param("N");
    b.node("Shape", {"x"}, "s");
    c.graph(b);
    TensorCircuit circuit;
    if (!c.refusal.empty()) {
      const std::string message = errorOf([&] { importModel(b, circuit); });
      EXPECT_NE(message.find(c.refusal), std::string::npos) << message;
      // The advice has to come with each refusal, also where the row matches just the beginning of
      // the message.
      EXPECT_NE(message.find(advice), std::string::npos) << message;
      continue;
    }
    importModel(b, circuit);
    EXPECT_EQ(nodeAt<ReshapeNode>(circuit, 1).getNewShape().getShape(), c.expected);
  }
}

TEST(NeuralNetOnnxParserOperatorsTest, AWeightReshapeResolvesItsMinusOneFromItsOwnSize)
{
  OnnxModelBuilder b;
  // The -1 in front is no batch here, because a weight has none: 12 values over rows of 4 make it
  // 3.
  b.input("x", {1, 3, 4}).weight("w", {2, 6}, iota(12)).weight("s", {2}, {-1, 4});
  b.node("Reshape", {"w", "s"}, "r");
  b.node("Add", {"x", "r"}, "y");
  TensorCircuit circuit;
  auto parser = importModel(b, circuit);
  EXPECT_EQ(parser->getConnectionInfo("r").tensor.getShape(), (std::vector<int>{3, 4}));

  // Initializer 0 is w and 1 is s, so this turns the target [-1,4] into [0,4].
  b.graph->mutable_initializer(1)->set_float_data(0, 0);
  TensorCircuit refused;
  EXPECT_EQ(errorOf([&] { importModel(b, refused); }),
            "Cannot reshape into shape [0,4], shape must include positive values only, with the "
            "exception of an optional single -1 value");
}

TEST(NeuralNetOnnxParserOperatorsTest, SliceToTheLargestEndRunsToTheDimensionsEnd)
{
  OnnxModelBuilder b;
  b.input("x", {1, 5, 8});
  onnx::NodeProto& slice = b.node("Slice", {"x"}, "y");
  // The start counts from the end, 5 - 2 = 3 on axis 1. The largest int64 as an end is cut to the
  // dimension's 5, and the range 3 to 7 on axis 2 stays as it is.
  setInts(slice, "starts", {-2, 3});
  setInts(slice, "ends", {std::numeric_limits<int64_t>::max(), 7});
  setInts(slice, "axes", {1, 2});
  TensorCircuit circuit;
  importModel(b, circuit);
  const auto& node = nodeAt<SliceNode>(circuit, 1);
  EXPECT_EQ(node.getStarts(), (std::vector<int32_t>{3, 3}));
  EXPECT_EQ(node.getEnds(), (std::vector<int32_t>{5, 7}));
  EXPECT_EQ(node.getAxes(), (std::vector<int32_t>{1, 2}));
}

TEST(NeuralNetOnnxParserOperatorsTest, SliceOfASymbolicBatchKeepsTheBatchWhole)
{
  const int64_t largest = std::numeric_limits<int64_t>::max();
  struct Case
  {
    std::vector<int64_t> starts, ends, axes;
    std::string refusal;
  };
  // A range on the batch is accepted when it takes all of it, from 0 to the largest end. The range
  // 0 to 1 would cover the declared batch of 1, but the batch is symbolic here, so it counts as a
  // real slice.
  const std::vector<Case> cases = {
      {{1}, {-1}, {2}, ""},
      {{0, 2}, {largest, 4}, {0, 1}, ""},
      {{0}, {1}, {0}, "Cannot slice along a batch dimension (0)"},
      {{-1}, {largest}, {0}, "Cannot slice along a batch dimension (0)"},
  };
  for (const Case& c : cases) {
    OnnxModelBuilder b;
    b.input("x", {1, 5, 8});
    b.graph->mutable_input(0)->mutable_type()->mutable_tensor_type()->mutable_shape()->mutable_dim(0)->set_dim_param("N");
    onnx::NodeProto& slice = b.node("Slice", {"x"}, "y");
    setInts(slice, "starts", c.starts);
    setInts(slice, "ends", c.ends);
    setInts(slice, "axes", c.axes);
    TensorCircuit circuit;
    if (!c.refusal.empty()) {
      EXPECT_NE(errorOf([&] { importModel(b, circuit); }).find(c.refusal), std::string::npos);
      continue;
    }
    importModel(b, circuit);
    const auto& node = nodeAt<SliceNode>(circuit, 1);
    // Compares just the last axis, so the row that also names the batch axis passes whether or not
    // the node lists that axis.
    EXPECT_EQ(node.getAxes().back(), c.axes.back());
    EXPECT_EQ(node.getOutputShape().getShape().at(0), PlainShape::DYNAMIC_SIZED_BATCH_DIM);
  }
}

TEST(NeuralNetOnnxParserOperatorsTest, CastOfAWeightTruncatesSaturatesAndMapsNanToZero)
{
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case
  {
    int64_t to;
    std::vector<double> expected;
  };
  // Fractions are cut towards zero, so -1.7 gives -1. Values beyond int32 stop at its limits even
  // when the target is INT64, and the UINT8 row expects the same numbers. For BOOL whatever is not
  // zero becomes 1, NaN included.
  const std::vector<Case> cases = {
      {onnx::TensorProto::INT64, {1, -1, 0, 2147483647, -2147483648.0, 0, -3}},
      {onnx::TensorProto::UINT8, {1, -1, 0, 2147483647, -2147483648.0, 0, -3}},
      {onnx::TensorProto::BOOL, {1, 1, 0, 1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    OnnxModelBuilder b;
    b.input("x", {1, 7}).weight("w", {7}, {1.7f, -1.7f, 0, 1e12f, -1e12f, nan, -3.2f});
    setInt(b.node("Cast", {"w"}, "c"), "to", c.to);
    b.node("Mul", {"x", "c"}, "y");
    TensorCircuit circuit;
    auto parser = importModel(b, circuit);
    EXPECT_EQ(parser->getConnectionInfo("c").tensor.getFlattened(false), c.expected) << c.to;
  }
  // The second part casts a layer's output instead of a weight, where no integer or half-precision
  // target is accepted.
  OnnxModelBuilder b;
  b.input("x", {1, 7});
  setInt(b.node("Cast", {"x"}, "y"), "to", onnx::TensorProto::FLOAT16);
  TensorCircuit circuit;
  EXPECT_EQ(errorOf([&] { importModel(b, circuit); }),
            "Norvanta only supports Cast operator on a non-weight with \"to\" attribute that "
            "specifies casting into onnx::TensorProto::FLOAT (1) or onnx::TensorProto::DOUBLE "
            "(11), a value of 10 given");
}

TEST(NeuralNetOnnxParserOperatorsTest, ShapeGivesTheDimensionsBetweenStartAndEnd)
{
  struct Case
  {
    // Whether Shape reads the input x or the weight w.
    bool ofData;
    std::vector<int64_t> weightShape;
    // The attributes start and end, each set only when it is listed.
    std::vector<std::pair<std::string, int64_t>> range;
    std::vector<double> expected;
    std::string error;
  };
  // A start of -2 counts from the end of the three dimensions and leaves {3, 4}. An equal start
  // and end select nothing and are refused. A weight of empty shape has no dimensions to list, so
  // its Shape holds no values, which is refused when the Add reads it.
  const std::vector<Case> cases = {
      {false, {2, 3, 4}, {}, {2, 3, 4}, ""},
      {false, {2, 3, 4}, {{"start", -2}}, {3, 4}, ""},
      {false, {2, 3, 4}, {{"start", 1}, {"end", 1}}, {}, "Shape node s_node: the range [start, end) of its attributes selects no dimension of the 3 of w"},
      {false, {}, {}, {}, "The value \"s\", computed at import, holds no values"},
      {true, {}, {}, {8, 16}, ""},
  };
  for (const Case& c : cases) {
    OnnxModelBuilder b;
    // The shape ends as an operand of x: added to it, or x's own as its Reshape target.
    b.input("x", {8, c.ofData ? 16 : std::max<int64_t>(1, c.expected.size())});
    // Stays 1 for an empty shape, since a scalar still holds one value.
    int count = 1;
    for (int64_t d : c.weightShape)
      count *= static_cast<int>(d);
    b.weight("w", c.weightShape, iota(count));
    onnx::NodeProto& shape = b.node("Shape", {c.ofData ? "x" : "w"}, "s");
    for (const auto& [name, value] : c.range)
      setInt(shape, name, value);
    // Gives s a reader that suits it: a vector as long as the last dimension of x can be added,
    // and the shape of x itself is a valid target for reshaping x.
    b.node(c.ofData ? "Reshape" : "Add", {"x", "s"}, "y");
    TensorCircuit circuit;
    if (!c.error.empty()) {
      const std::string message = errorOf([&] { importModel(b, circuit); });
      EXPECT_NE(message.find(c.error), std::string::npos) << message;
      continue;
    }
    auto parser = importModel(b, circuit);
    EXPECT_EQ(parser->getConnectionInfo("s").tensor.getFlattened(false), c.expected);
  }
}

TEST(NeuralNetOnnxParserOperatorsTest, GatherOnDataSlicesOneIndexAndKeepsTheAxis)
{
  struct Case
  {
    // A float, because it goes into the model through the builder's scalar. The importer has to
    // turn it back into an index.
    float index;
    int start;
    std::string error;
  };
  // The axis has 5 entries. The index -1 means the last one, 5 - 1 = 4, while 5 and -2 are refused
  // with the same text.
  const std::vector<Case> cases = {
      {2, 2, ""},
      {-1, 4, ""},
      {5, 0, "Gather node g has index (i) which are outside the valid range for axis=1: [0,5)"},
      {-2, 0, "Gather node g has index (i) which are outside the valid range for axis=1: [0,5)"},
  };
  for (const Case& c : cases) {
    OnnxModelBuilder b;
    b.input("x", {1, 5, 8}).scalar("i", c.index);
    setInt(b.node("Gather", {"x", "i"}, "y", "g"), "axis", 1);
    TensorCircuit circuit;
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf([&] { importModel(b, circuit); }), c.error);
      continue;
    }
    importModel(b, circuit);
    const auto& node = nodeAt<SliceNode>(circuit, 1);
    // One index becomes a slice of length one, so index 2 is the range 2 to 3.
    EXPECT_EQ(node.getStarts(), std::vector<int32_t>{c.start});
    EXPECT_EQ(node.getEnds(), std::vector<int32_t>{c.start + 1});
    // The gathered axis stays with size 1, and the batch is dynamic although the input declares 1.
    EXPECT_EQ(node.getOutputShape().getShape(), (std::vector<int>{-1, 1, 8}));
  }
}

TEST(NeuralNetOnnxParserOperatorsTest, ExpandedWeightsGiveTheirNodesThePreExpandedTensor)
{
  OnnxModelBuilder b;
  // The target [2,4] repeats the four values of w in two rows.
  b.input("x", {1, 2, 4}).weight("w", {4}, {1, 2, 3, 4}).weight("s", {2}, {2, 4});
  b.node("Expand", {"w", "s"}, "e");
  b.node("Add", {"x", "e"}, "y");
  TensorCircuit circuit;
  auto parser = importModel(b, circuit);
  const ConnectionInfo& expanded = parser->getConnectionInfo("e");
  EXPECT_EQ(expanded.tensor.getShape(), (std::vector<int>{2, 4}));
  // The connection keeps the small tensor beside the expanded one, because that is the one the
  // circuit's node takes.
  ASSERT_NE(expanded.preExpandedTensor, nullptr);
  EXPECT_EQ(expanded.preExpandedTensor->getShape(), std::vector<int>{4});
  // The node holds 4 values rather than 8, and broadcasting in the addition does the repeating.
  EXPECT_EQ(circuit.getNode(1).getPlainWeights().at(0).getShape(), std::vector<int>{4});

  OnnxModelBuilder zero;
  // The same graph with a zero in the target, for which no expanded tensor exists.
  zero.input("x", {1, 2, 4}).weight("w", {4}, {1, 2, 3, 4}).weight("s", {2}, {2, 0});
  zero.node("Expand", {"w", "s"}, "e");
  zero.node("Add", {"x", "e"}, "y");
  TensorCircuit refused;
  EXPECT_EQ(errorOf([&] { importModel(zero, refused); }),
            "Expand operator shape must include positive values for all dimension sizes, a "
            "shape of [2,0] received");
}

TEST(NeuralNetOnnxParserOperatorsTest, PolyApproxLimitsTheDenominator)
{
  // One value on each side of the limit, which is itself still accepted.
  for (int64_t denominator : {8388608, 8388609}) {
    OnnxModelBuilder b;
    b.input("x", {1, 8});
    onnx::NodeProto& node = b.node("PolyApprox", {"x"}, "y");
    setString(node, "function", "powerNorm");
    setString(node, "approximation_method", "powerNormByGoldschmidt");
    setFloat(node, "epsilon", 1e-3f);
    // The one attribute that differs between the two runs, so the refusal can come from nothing
    // else.
    setInt(node, "max_denominator", denominator);
    setFloat(node, "power", 2);
    setInt(node, "dim", 8);
    setInt(node, "num_iterations", 5);
    TensorCircuit circuit;
    if (denominator > 8388608) {
      EXPECT_EQ(errorOf([&] { importModel(b, circuit); }),
                "Maximal allowed value for maxDenominator is 8388608.000000");
      continue;
    }
    importModel(b, circuit);
    const auto& approx = nodeAt<PolyApproxNode>(circuit, 1);
    EXPECT_EQ(approx.maxDenominator, 8388608);
    EXPECT_EQ(approx.dim, 8);
    EXPECT_EQ(approx.numIterations, 5);
  }
}

TEST(NeuralNetOnnxParserOperatorsTest, PolyApproxReluKeepsItsRangeOrRefusesOneThatIsNone)
{
  struct Case
  {
    float low, high;
    // The larger of the two magnitudes: a range of -2 to 3 gives 3, and -0.5 to 0.25 gives 0.5.
    // Refused rows do not read it.
    double bound;
    std::string error;
  };
  // A comparison with NaN is false, so a check that refuses only when low is at least high would
  // let it through. The range has to be shown to be valid instead.
  const float nan = std::nanf("");
  // The range 3 to 3 is refused because the lower end has to be strictly below the upper one.
  for (const Case& c : std::vector<Case>{
           {-2, 3, 3, ""},
           {-0.5f, 0.25f, 0.5, ""},
           {-20, 10, 20, ""},
           {3, 3, 0,
            "PolyApprox node y: the ReLU range [3.000000, 3.000000] is not a finite range whose "
            "min_input is below its max_input"},
           {nan, 1, 0,
            "PolyApprox node y: the ReLU range [nan, 1.000000] is not a finite range whose "
            "min_input is below its max_input"}}) {
    SCOPED_TRACE(c.low);
    OnnxModelBuilder b;
    b.input("x", {1, 8});
    onnx::NodeProto& node = b.node("PolyApprox", {"x"}, "y");
    setString(node, "function", "relu");
    setString(node, "approximation_method", "reluByRoots");
    setFloat(node, "min_input", c.low);
    setFloat(node, "max_input", c.high);
    TensorCircuit circuit;
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf([&] { importModel(b, circuit); }), c.error);
      continue;
    }
    importModel(b, circuit);
    EXPECT_EQ(nodeAt<PolyApproxNode>(circuit, 1).getReluBound(), c.bound);
  }
}

TEST(NeuralNetOnnxParserOperatorsTest, RotaryEmbeddingHalvesAnEvenSegment)
{
  // The even size is split into two halves of 32, and 63 has no such halves.
  for (int64_t segment : {64, 63}) {
    OnnxModelBuilder b;
    // Sequence, heads and hidden size, in the order that the three index attributes below give.
    // The segment of 64 covers part of the hidden 128.
    b.input("x", {12, 4, 128});
    onnx::NodeProto& node = b.node("RotaryEmbedding", {"x"}, "y");
    setString(node, "rotary_variant", "rotate_half");
    setInt(node, "affected_segment_size", segment);
    setInt(node, "seq_dim_index", 0);
    setInt(node, "heads_dim_index", 1);
    setInt(node, "hidden_dim_index", 2);
    setInt(node, "base", 10000);
    TensorCircuit circuit;
    // Dimension 0 is the sequence here and not a batch, so its size has to stay fixed. This is set
    // before the import, which also takes true as its third argument.
    circuit.getConfig().fixedBatchSize = true;
    if (segment % 2 != 0) {
      EXPECT_EQ(errorOf([&] { importModel(b, circuit, true); }),
                "RotaryEmbedding operator supports \"affected_segment_size\" of even value only. "
                "The following size was given: 63");
      continue;
    }
    importModel(b, circuit, true);
    const auto& rotary = nodeAt<RotaryEncodingNode>(circuit, 1);
    EXPECT_EQ(rotary.size1, 32);
    EXPECT_EQ(rotary.size2, 32);
    EXPECT_EQ(rotary.embeddingMatrixBase, 10000);
  }
}

TEST(NeuralNetOnnxParserOperatorsTest, BatchNormalizationFlattensItsParametersAndRefusesZeroEpsilon)
{
  for (float epsilon : {1e-3f, 0.0f}) {
    OnnxModelBuilder b;
    b.input("x", {1, 3, 2, 2});
    // The parameters come with shape [1, 3, 1, 1], one value for each of the 3 channels, and are
    // expected back as vectors of length 3.
    for (const std::string name : {"s", "bias", "m", "v"})
      b.weight(name, {1, 3, 1, 1}, {1, 2, 3});
    setFloat(b.node("BatchNormalization", {"x", "s", "bias", "m", "v"}, "y"), "epsilon", epsilon);
    TensorCircuit circuit;
    // Compares exactly, which works because the value comes straight from the list above.
    if (epsilon == 0) {
      EXPECT_EQ(errorOf([&] { importModel(b, circuit); }),
                "Batch normalization layer epsilon attribute should contain a non-zero float "
                "value");
      continue;
    }
    importModel(b, circuit);
    const auto& node = nodeAt<BatchNormNode>(circuit, 1);
    EXPECT_EQ(node.getAxis(), 1);
    // The attribute is a float, so the expected value is the float nearest to 0.001 widened to
    // double. The double 0.001 would differ by more than the comparison allows.
    EXPECT_DOUBLE_EQ(node.getEpsilon(), 1e-3f);
    for (const DoubleTensor& w : node.getPlainWeights())
      EXPECT_EQ(w.getShape(), std::vector<int>{3});
  }
}

// Every message and layer names a node by its name, and a node that the file leaves
// unnamed, as the onnx helper leaves them, by its place in the graph and its operator.
TEST(NeuralNetOnnxParserOperatorsTest, ANodeTheFileLeavesUnnamedIsNamedByItsPlaceAndOperator)
{
  OnnxModelBuilder b;
  // The sizes have to fit together: a 3x3 kernel on 4x4 images leaves 2x2, which is the 4 features
  // that d takes.
  b.input("x", {1, 1, 4, 4}).weight("w", {1, 1, 3, 3}, iota(9)).weight("d", {4, 2}, iota(8));
  setInts(b.node("Conv", {"x", "w"}, "c"), "kernel_shape", {3, 3});
  b.node("Mul", {"c", "c"}, "sq");
  b.node("Flatten", {"sq"}, "f", "flat");
  b.node("Gemm", {"f", "d"}, "y");
  // Takes the names from all nodes but number 2, the Flatten, which keeps flat.
  for (int k : {0, 1, 3})
    b.graph->mutable_node(k)->set_name("");
  TensorCircuit circuit;
  importModel(b, circuit);
  // The layers of the nodes (the square folds into a polynomial of its own).
  std::vector<std::string> names;
  // The polynomial is left out because it has no ONNX name. It still counts in the graph, which is
  // why the Gemm is number 3.
  for (int i = 1; i < circuit.getNumNodes(); ++i)
    if (circuit.getNode(i).getType() != POLY_NODE)
      names.push_back(circuit.getNode(i).getName());
  EXPECT_EQ(names, (std::vector<std::string>{"graph.node[0] (Conv)", "flat",
                                             "graph.node[3] (Gemm)"}));

  // A refusal by a helper that sees only the node names it the same way.
  b.graph->mutable_node(0)->clear_attribute();
  TensorCircuit refused;
  EXPECT_EQ(errorOf([&] { importModel(b, refused); }),
            "Node graph.node[0] (Conv) is missing an attribute kernel_shape");
}

// ONNX defines Flatten for any order: the flattening of an image is a layer of its own,
// of a matrix nothing, and of any other order the Reshape into [batch, features].
TEST(NeuralNetOnnxParserOperatorsTest, AFlattenOfAnyOrderIsTheReshapeIntoBatchAndFeatures)
{
  struct Case
  {
    std::vector<int64_t> input;
    std::vector<NodeType> kinds; // after the input
  };
  // A sample holds 12 values in each of these shapes, so the same weight d fits them all. The
  // matrix needs no layer for its Flatten, and the four-dimensional image gets the dedicated one.
  for (const Case& c : {Case{{2, 3, 4}, {RESHAPE_NODE, FULLY_CONNECTED_NODE}},
                        Case{{2, 12}, {FULLY_CONNECTED_NODE}},
                        Case{{2, 3, 2, 2}, {FLATTEN_NODE, FULLY_CONNECTED_NODE}},
                        Case{{2, 3, 1, 2, 2}, {RESHAPE_NODE, FULLY_CONNECTED_NODE}}}) {
    SCOPED_TRACE(c.input.size());
    OnnxModelBuilder b;
    b.input("x", c.input).weight("d", {12, 1}, iota(12));
    b.graph->mutable_input(0)->mutable_type()->mutable_tensor_type()->mutable_shape()
        ->mutable_dim(0)->set_dim_param("N");
    b.node("Flatten", {"x"}, "f");
    b.node("Gemm", {"f", "d"}, "y");
    NeuralNetPlain net;
    net.init(PlainModelHyperParams(), {std::make_shared<std::istringstream>(b.bytes())},
             {"m.onnx"});
    const TensorCircuit& circuit = net.getTensorCircuit();
    std::vector<NodeType> kinds;
    for (int i = 1; i < circuit.getNumNodes(); ++i)
      kinds.push_back(circuit.getNode(i).getType());
    EXPECT_EQ(kinds, c.kinds);
    if (c.kinds.front() == RESHAPE_NODE) {
      EXPECT_EQ(nodeAt<ReshapeNode>(circuit, 1).getNewShape().getShape(),
                (std::vector<int>{-1, 12}));
    }
    // Three samples, each flattened row by row (numpy's reshape(3, -1)) times d.
    std::vector<int> shape(c.input.begin(), c.input.end());
    // Three samples where the file declares 2, which the symbolic batch permits.
    shape[0] = 3;
    auto x = std::make_shared<DoubleTensor>(shape);
    for (int k = 0; k < x->size(); ++k)
      x->at(k) = 0.25 * k - 4;
    const DoubleTensor y = *net.predict({x}).at(0);
    ASSERT_EQ(y.getShape(), (std::vector<int>{3, 1}));
    // Taken from the input itself, so the expected sum does not depend on how the network
    // flattens.
    const std::vector<double> flat = x->getFlattened(false);
    for (int n = 0; n < 3; ++n) {
      double expected = 0;
      // The weight at position k is k, so values that arrive in another order give another sum.
      for (int k = 0; k < 12; ++k)
        expected += flat[n * 12 + k] * k;
      EXPECT_NEAR(y.at(n, 0), expected, 1e-9) << n;
    }
  }
}

// The encrypted convolution takes pads smaller than its kernel and gives an output no
// larger than its input; a Conv beyond that is refused at load, naming it and saying what
// it takes, where compile refused it in the words of the tiles.
TEST(NeuralNetOnnxParserOperatorsTest, AConvolutionTheEncryptedFormCannotComputeIsRefusedAtLoad)
{
  struct Case
  {
    int side;
    // Strides and kernel are given as rows, columns; the pads as top, left, bottom, right.
    std::vector<int64_t> kernel, strides, pads;
    std::string refusal; // empty: read
  };
  // Among the accepted rows, the 2x2 kernel at stride 3 has pads that add up to 2, and the 3x3
  // kernel at stride 3 has 4. Neither is less than the kernel, but that rule concerns strides 1,
  // 2, 4 and so on, so it does not apply. In the last row the strides differ by axis: the rows at
  // stride 2 have pads of 0 + 2, less than 3, and the columns at stride 3 have 1 + 0.
  const std::vector<Case> cases = {
      {6, {1, 1}, {1, 1}, {1, 1, 1, 1},
       "Conv node c pads its 6x6 images by [1,1,1,1] (top, left, bottom, right) around a 1x1 "
       "kernel at strides [1,1], for 8x8 outputs, which the encrypted convolution does not "
       "compute: it takes pads smaller than the kernel on every side (here at most 0 rows and "
       "0 columns), along an axis of stride 1, 2, 4, ... pads that add up to less than the "
       "kernel, and gives outputs no larger than its input (6x6). Export the layer with "
       "such pads (Keras's padding \"valid\" and \"same\" give them), or pad the images "
       "before encrypting them and export the layer without pads"},
      {6, {2, 2}, {1, 1}, {1, 1, 1, 1}, "around a 2x2 kernel at strides [1,1], for 7x7 outputs"},
      {8, {3, 3}, {2, 2}, {3, 0, 0, 0}, "by [3,0,0,0] (top, left, bottom, right) around a 3x3"},
      {8, {3, 2}, {1, 1}, {0, 0, 0, 2}, "here at most 2 rows and 1 columns"},
      // Rows by 2 + 1 at stride 2: 4 outputs of 7 rows, but 8 windows one row apart.
      {7, {3, 3}, {2, 2}, {2, 2, 1, 1}, "by [2,2,1,1] (top, left, bottom, right) around a 3x3"},
      {6, {2, 2}, {3, 3}, {1, 1, 1, 1}, ""},
      {6, {3, 3}, {1, 1}, {1, 1, 1, 1}, ""},
      {5, {3, 3}, {3, 3}, {2, 2, 2, 2}, ""},
      {9, {3, 2}, {2, 3}, {0, 1, 2, 0}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    OnnxModelBuilder b;
    // Three filters over 2 channels, hence 6 values for each position of the kernel.
    b.input("x", {1, 2, c.side, c.side}).weight("w", {3, 2, c.kernel[0], c.kernel[1]},
                                                 iota(static_cast<int>(6 * c.kernel[0] * c.kernel[1])));
    onnx::NodeProto& conv = b.node("Conv", {"x", "w"}, "y", "c");
    setInts(conv, "kernel_shape", c.kernel);
    setInts(conv, "strides", c.strides);
    setInts(conv, "pads", c.pads);
    TensorCircuit circuit;
    if (c.refusal.empty()) {
      importModel(b, circuit);
      // The input and the convolution, so the pads have not become a node of their own.
      EXPECT_EQ(circuit.getNumNodes(), 2);
      continue;
    }
    const std::string message = errorOf([&] { importModel(b, circuit); });
    EXPECT_NE(message.find(c.refusal), std::string::npos) << message;
  }
}

// Keras 3 writes a Flatten of a symbolic batch also without a Gather: the Shape reads the
// channels-last view itself, and the pair is read as the channels-last Flatten it is.
TEST(NeuralNetOnnxParserOperatorsTest, ASymbolicFlattenWithoutAGatherIsAChannelsLastFlatten)
{
  OnnxModelBuilder b;
  b.input("x", {1, 2, 3, 4});
  b.graph->mutable_input(0)->mutable_type()->mutable_tensor_type()->mutable_shape()
      ->mutable_dim(0)->set_dim_param("N");
  b.weight("zero", {1}, {0}).weight("one", {1}, {1}).weight("features", {1}, {24});
  b.weight("d", {24, 2}, iota(48));
  // Moves the channels last, so a sample is [3, 4, 2] and its flattening differs from that of the
  // channels-first image.
  setInts(b.node("Transpose", {"x"}, "nhwc"), "perm", {0, 2, 3, 1});
  b.node("Shape", {"nhwc"}, "s");
  setInt(b.node("Cast", {"s"}, "s32"), "to", onnx::TensorProto::INT32);
  // The Shape already lists the channels-last dimensions, so the batch is cut off directly as its
  // entry 0.
  b.node("Slice", {"s32", "zero", "one", "zero"}, "batch");
  setInt(b.node("Concat", {"batch", "features"}, "t"), "axis", 0);
  setInt(b.node("Cast", {"t"}, "t64"), "to", onnx::TensorProto::INT64);
  // Data and target both derive from the transposed view, which is what lets the importer see the
  // Transpose and this Reshape as one Flatten.
  b.node("Reshape", {"nhwc", "t64"}, "f");
  b.node("Gemm", {"f", "d"}, "y");
  NeuralNetPlain net;
  net.init(PlainModelHyperParams(), {std::make_shared<std::istringstream>(b.bytes())},
           {"m.onnx"});
  const TensorCircuit& circuit = net.getTensorCircuit();
  // The input, the Flatten and the Gemm: the Transpose and the computation of the shape leave no
  // nodes.
  ASSERT_EQ(circuit.getNumNodes(), 3);
  EXPECT_EQ(circuit.getNode(1).getType(), FLATTEN_NODE);
  // Two samples: y = x in channels-last order, flattened, times d.
  auto x = std::make_shared<DoubleTensor>(std::vector<int>{2, 2, 3, 4});
  // Values without a regular pattern, so that a mix-up of axes is unlikely to give the same sums.
  for (int k = 0; k < x->size(); ++k)
    x->at(k) = std::sin(0.7 * k);
  const DoubleTensor y = *net.predict({x}).at(0);
  for (int n = 0; n < 2; ++n)
    for (int o = 0; o < 2; ++o) {
      double expected = 0;
      // Rows, then columns, then channels, the channels moving fastest. Row 1, column 2, channel 1
      // is feature (1 * 4 + 2) * 2 + 1 = 13, with weight 13 * 2 + 1 = 27 for output 1. In
      // channels-first order the same value would be feature 18.
      for (int r = 0; r < 3; ++r)
        for (int col = 0; col < 4; ++col)
          for (int ch = 0; ch < 2; ++ch)
            expected += x->at(n, ch, r, col) * (((r * 4 + col) * 2 + ch) * 2 + o);
      EXPECT_NEAR(y.at(n, o), expected, 1e-9) << n << " " << o;
    }
}

} // namespace
} // namespace norvanta
