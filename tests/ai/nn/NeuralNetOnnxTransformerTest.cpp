/*
 * Checks that transformer blocks built as ONNX graphs import under the "bert" subclass and predict
 * the same values in plain and through the encrypted path. A builder makes the graph in memory and
 * its bytes reach NeuralNetPlain as a stream. The plain prediction is first held against
 * arithmetic written out by hand, and plain predictions then serve as the reference for the
 * encoded networks. Graphs, inputs and expected shapes share the constants below, and all data
 * comes from fixed sines and cosines, so a failure repeats.
 */
#include "OnnxEncryptedPredict.h"
#include "OnnxTestModels.h"
#include "base/FlagSetting.h"

#include "norvanta/ai/PlainModelHyperParams.h"
#include "norvanta/ai/nn/NeuralNetPlain.h"
#include "norvanta/ai/tc/TransformerCircuitSemantics.h"
#include "norvanta/math/evaluator/PlainPolyApprox.h"

#include <gtest/gtest.h>

#include <cmath>

namespace norvanta {
namespace {

using testutil::OnnxModelBuilder;

// The layouts used further down, 64 by 16 by 2, are tied to these values: they hold the hidden
// width, the 12 heads rounded up to 16, and the batch. A change here needs a change there.
constexpr int batch = 2;
constexpr int heads = 12;
constexpr int hidden = 64;
// Half of the hidden width is rotated, which leaves columns 32 to 63 to be compared with a formula
// without rotation.
constexpr int segment = 32;

// An ONNX attribute tells through its type which value field holds the data, so both are set. A
// literal 0 selects this overload, because int to int64_t is a standard conversion and ranks above
// building a string from a null pointer constant.
void addAttribute(onnx::NodeProto& node, const std::string& name, int64_t value)
{
  onnx::AttributeProto* a = node.add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::INT);
  a->set_i(value);
}

// Chosen for string literals, since a pointer does not convert implicitly to an integer but does
// construct a std::string.
void addAttribute(onnx::NodeProto& node, const std::string& name, const std::string& value)
{
  onnx::AttributeProto* a = node.add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::STRING);
  a->set_s(value);
}

// One transformer block: the input viewed as heads (the transformer packing takes 3-D
// inputs only, so the view keeps their shape), a dense map of every head, GELU and the
// rotary position encoding.
struct Block
{
  std::vector<float> weights;
  std::vector<float> bias;
  OnnxModelBuilder builder;

  // With inputs in [-1, 1], a value entering GELU is at most 64 / 16 + 1 / 8 = 4.125 in magnitude,
  // because the weights stay within 1/16 and the biases within 1/8.
  Block() : weights(hidden * hidden), bias(hidden)
  {
    for (int i = 0; i < hidden * hidden; ++i)
      weights[i] = static_cast<float>(std::sin(0.37 * i) / 16);
    for (int i = 0; i < hidden; ++i)
      bias[i] = static_cast<float>(std::cos(0.11 * i) / 8);
    OnnxModelBuilder& b = builder;
    b.input("x", {batch, heads, hidden});
    // The -1 is inferred from the element count: 2 * 12 * 64 = 1536 values over 12 * 64 = 768
    // gives 2.
    b.weight("shape", {3}, {-1, heads, hidden});
    b.weight("w", {hidden, hidden}, weights).weight("b", {hidden}, bias);
    b.node("Reshape", {"x", "shape"}, "h");
    b.node("MatMul", {"h", "w"}, "m");
    b.node("Add", {"m", "b"}, "a");
    onnx::NodeProto& gelu = b.node("PolyApprox", {"a"}, "g");
    addAttribute(gelu, "function", "gelu");
    addAttribute(gelu, "approximation_method", "geluBySigmoid");
    addAttribute(gelu, "scale", 8);
    addAttribute(gelu, "composition", "g3_g3_f3");
    onnx::NodeProto& rotary = b.node("RotaryEmbedding", {"g"}, "y");
    addAttribute(rotary, "rotary_variant", "rotate_half");
    addAttribute(rotary, "affected_segment_size", segment);
    // For the shape [2, 12, 64] these indices put the sequence on the axis of size 2, the heads on
    // 12 and the hidden values on 64.
    addAttribute(rotary, "seq_dim_index", 0);
    addAttribute(rotary, "heads_dim_index", 1);
    addAttribute(rotary, "hidden_dim_index", 2);
    addAttribute(rotary, "base", 10000);
  }
};

PlainModelHyperParams bertParams()
{
  PlainModelHyperParams hp;
  hp.setModelSubclass("bert");
  hp.setModelSpecifiedFixedBatchSize(true);
  return hp;
}

DoubleTensor sampleInput()
{
  DoubleTensor x({batch, heads, hidden});
  std::vector<double> values(batch * heads * hidden);
  // The argument runs from 0 to 0.013 * 1535, about 19.96, so the values sweep about three periods
  // and differ between samples and heads.
  for (size_t i = 0; i < values.size(); ++i)
    values[i] = std::sin(0.013 * static_cast<double>(i));
  x.init(values, false);
  return x;
}

TEST(NeuralNetOnnxTransformerTest, ABlockImportsWithBertAndPredictsInPlain)
{
  Block block;
  NeuralNetPlain net;
  net.init(bertParams(), {std::make_shared<std::istringstream>(block.builder.bytes())},
           {"block.onnx"});
  const TensorCircuit& circuit = net.getTensorCircuit();
  std::vector<NodeType> kinds;
  for (int i = 0; i < circuit.getNumNodes(); ++i)
    kinds.push_back(circuit.getNode(i).getType());
  // Weight and bias are constants of the graph, so the product and the sum become unary nodes.
  // Five ONNX nodes and the input make six circuit nodes.
  EXPECT_EQ(kinds, (std::vector<NodeType>{INPUT_NODE, RESHAPE_NODE, MATMUL_UNARY_NODE,
                                          ADD_UNARY_NODE, POLY_APPROX_NODE,
                                          ROTARY_ENCODING_NODE}));

  DoubleTensor x = sampleInput();
  auto out = net.predict({std::make_shared<const DoubleTensor>(x)}).at(0);
  // A wrong shape has to stop the test here, since the loops below index the output by these
  // dimensions.
  ASSERT_EQ(out->getShape(), (std::vector<int>{batch, heads, hidden}));
  // Past the rotated segment the block is the approximated GELU of x·W + b.
  DoubleTensor z({batch, heads, hidden});
  for (int s = 0; s < batch; ++s)
    for (int h = 0; h < heads; ++h)
      for (int j = 0; j < hidden; ++j) {
        double sum = block.bias[j];
        // Entry (k, j) of the row-major matrix lies at k * 64 + j, so k = 2 and j = 3 read
        // weights[131].
        for (int k = 0; k < hidden; ++k)
          sum += x.at(s, h, k) * block.weights[k * hidden + j];
        z.at(s, h, j) = sum;
      }
  // Works in place: z holds x·W + b before the call and the approximated GELU after it. Scale and
  // composition repeat the attributes of the PolyApprox node and must change together with them.
  PlainPolyApprox::geluBySigmoid(z, 8, "g3_g3_f3");
  for (int s = 0; s < batch; ++s)
    for (int h = 0; h < heads; ++h)
      for (int j = segment; j < hidden; ++j)
        ASSERT_NEAR(out->at(s, h, j), z.at(s, h, j), 1e-9) << s << " " << h << " " << j;
}

TEST(NeuralNetOnnxTransformerTest, ABlockOffersOnlyTheTransformerModeAndPredictsEncryptedAsInPlain)
{
  Block block;
  NeuralNetPlain plain;
  plain.init(bertParams(), {std::make_shared<std::istringstream>(block.builder.bytes())},
             {"block.onnx"});
  // The block needs 13 levels, most of them for the GELU approximation.
  const HeConfigRequirement req = HeConfigRequirement::insecure(2048, 16, 40, 10);
  // Comparing the whole list also fails when a further mode is offered, not just when this one is
  // absent.
  EXPECT_EQ(testutil::offeredModes(plain, req), std::vector<std::string>{"transformer_3d"});
  auto x = std::make_shared<const DoubleTensor>(sampleInput());
  const DoubleTensor expected = *plain.predict({x}).at(0);
  // Hidden, heads and batch, as the transformer mode packs them.
  const DoubleTensor got =
      testutil::predictEncrypted(plain, req, "transformer_3d", TTShape({64, 16, 2}), x);
  ASSERT_EQ(got.getShape(), expected.getShape());
  for (int i = 0; i < got.size(); ++i)
    ASSERT_NEAR(got.at(i), expected.at(i), 1e-4) << i;
}

// x viewed as heads -> matrix product -> square -> 20 additions of a vector constant ->
// matrix product: a large activation group (21 members) in the default transformer layout.
OnnxModelBuilder largeActivationBlock()
{
  OnnxModelBuilder b;
  std::vector<float> w(hidden * hidden);
  for (int i = 0; i < hidden * hidden; ++i)
    w[i] = static_cast<float>(std::sin(0.37 * i) / 16);
  b.input("x", {batch, heads, hidden});
  b.weight("shape", {3}, {-1, heads, hidden});
  b.weight("w", {hidden, hidden}, w).scalar("two", 2);
  b.node("Reshape", {"x", "shape"}, "h");
  b.node("MatMul", {"h", "w"}, "m");
  // The square is the first of the 21 members and supplies a0, the first operand of the loop
  // below.
  b.node("Pow", {"m", "two"}, "a0");
  for (int i = 0; i < 20; ++i) {
    std::vector<float> c(hidden);
    for (int j = 0; j < hidden; ++j)
      c[j] = static_cast<float>(std::cos(0.1 * i + 0.3 * j) / 8);
    const std::string name = "c" + std::to_string(i);
    b.weight(name, {hidden}, c);
    // Chains the additions by name: i = 0 turns a0 into a1, and i = 19 turns a19 into a20, which
    // the last product reads. Another loop count changes that name and the member count expected
    // in the printed message.
    b.node("Add", {"a" + std::to_string(i), name}, "a" + std::to_string(i + 1));
  }
  b.node("MatMul", {"a20", "w"}, "y");
  return b;
}

TEST(NeuralNetOnnxTransformerTest, ATaggedActivationGroupInTheDefaultLayoutPredictsAsInPlain)
{
  NeuralNetPlain plain;
  plain.init(bertParams(), {std::make_shared<std::istringstream>(largeActivationBlock().bytes())},
             {"block.onnx"});
  const HeConfigRequirement req = HeConfigRequirement::insecure(2048, 12, 40, 10);
  auto x = std::make_shared<const DoubleTensor>(sampleInput());
  const DoubleTensor expected = *plain.predict({x}).at(0);
  // A local object that lives to the end of the test, so it covers both the encoding and the
  // prediction.
  testutil::FlagSetting compression("multiTcNodeActivationCompression", true);
  const auto he = HeContext::create("Mockup_Mockup", req);
  NeuralNet net(*he);
  const TTShape layout({64, 16, 2});
  // The tagging is reported on standard output, so the capture starts before encoding. errorOf
  // turns a throw into text, which lets the capture end before the outcome is asserted.
  testing::internal::CaptureStdout();
  const std::string failure = testutil::errorOf([&] {
    net.encodeEncrypt(plain, HeProfile::createForTest(req, layout, "transformer_3d", 2, true,
                                                      false, NONE, "Mockup_Mockup"));
  });
  const std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_EQ(failure, "<no throw>");
  EXPECT_NE(printed.find(
                "Tensor circuit semantics tagged 1 groups, 21 members per group."),
            std::string::npos);
  // Counts the tags on the circuit itself, independently of the message: one group has one root
  // and one end, however many members lie between them.
  int roots = 0;
  int ends = 0;
  const TensorCircuit& tc = net.getTensorCircuit();
  for (int i = 0; i < tc.getNumNodes(); ++i) {
    roots += static_cast<int>(tc.getNode(i).getTags().count(
        TransformerCircuitSemantics::TAG_LARGE_ACTIVATION_ROOT));
    ends += static_cast<int>(
        tc.getNode(i).getTags().count(TransformerCircuitSemantics::TAG_LARGE_ACTIVATION_END));
  }
  EXPECT_EQ(roots, 1);
  EXPECT_EQ(ends, 1);
  const DoubleTensor got = testutil::predictThroughEncoder(*he, net, x);
  ASSERT_EQ(got.getShape(), expected.getShape());
  for (int i = 0; i < got.size(); ++i)
    ASSERT_NEAR(got.at(i), expected.at(i), 1e-6) << i;
}

} // namespace
} // namespace norvanta
