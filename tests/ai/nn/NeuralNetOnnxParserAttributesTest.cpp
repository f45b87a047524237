/*
 * Checks how the ONNX importer looks up, converts and validates node attributes, and how it reads
 * integer lists from a weight or an attribute. The fixture imports a small model to get a parser
 * that knows the weights, then fills a separate node that is not part of that model, and the tests
 * hand this node to the parser's lookup functions. Refusals go through errorOf and are compared as
 * text, so the wording of a message is part of what is checked.
 */
#include "OnnxTestModels.h"

#include <gtest/gtest.h>

namespace norvanta {
namespace {

using testutil::importModel;
using testutil::errorOf;
using testutil::OnnxModelBuilder;

// Appends without looking for an entry of the same name, which lets the fixture store alpha twice.
// The caller sets the value through the returned reference, and it has to match the type given
// here, since the two are stored apart.
onnx::AttributeProto& attribute(onnx::NodeProto& node, const std::string& name, int type)
{
  onnx::AttributeProto* a = node.add_attribute();
  a->set_name(name);
  a->set_type(static_cast<onnx::AttributeProto::AttributeType>(type));
  return *a;
}

// An importer whose map holds the weights the integer-list reads take as inputs.
class NeuralNetOnnxParserAttributesTest : public ::testing::Test
{
protected:
  NeuralNetOnnxParserAttributesTest()
  {
    OnnxModelBuilder b;
    b.input("x", {1, 2})
        .weight("w", {2}, {3, 4})
        .weight("frac", {1}, {2.5f})
        .weight("pair", {2}, {1, 2})
        .weight("square", {2, 2}, {1, 2, 3, 4})
        .scalar("one", 1);
    // Built by hand as INT64, because a list of floats cannot hold INT64_MAX exactly.
    onnx::TensorProto* big = b.graph->add_initializer();
    big->set_name("big");
    big->set_data_type(onnx::TensorProto::INT64);
    big->add_dims(2);
    big->add_int64_data(INT64_MAX);
    big->add_int64_data(INT64_MIN);
    // Makes y the output of a layer, which the tests need as an input name that is no constant.
    b.node("Mul", {"x", "w"}, "y");
    parser = importModel(b, circuit);

    node.set_name("n");
    node.set_op_type("Slice");
    attribute(node, "alpha", onnx::AttributeProto::FLOAT).set_f(0.25f);
    attribute(node, "alpha", onnx::AttributeProto::FLOAT).set_f(9);
    attribute(node, "mode", onnx::AttributeProto::STRING).set_s("constant");
    auto& two = attribute(node, "two", onnx::AttributeProto::STRINGS);
    two.add_strings("a");
    two.add_strings("b");
    attribute(node, "count", onnx::AttributeProto::INT).set_i(INT64_MAX);
    auto& axis = attribute(node, "axis", onnx::AttributeProto::INTS);
    axis.add_ints(1);
    // Its low 32 bits are all ones, so narrowing to int gives -1, while the 64-bit read keeps the
    // value.
    axis.add_ints(INT64_MAX);
  }

  TensorCircuit circuit;
  std::unique_ptr<NeuralNetOnnxParser> parser;
  onnx::NodeProto node;
};

TEST_F(NeuralNetOnnxParserAttributesTest, AttributesAreFoundConvertedAndChecked)
{
  using P = NeuralNetOnnxParser;
  double d = 0;
  int i = 7;
  parser->setNodeAttributeByName(d, node, "alpha");
  EXPECT_EQ(d, 0.25) << "the first attribute of a name wins";
  EXPECT_EQ(errorOf([&] { parser->setNodeAttributeByName(i, node, "alpha"); }),
            "Casting attribute alpha of node n to an integer failed: its type is FLOAT");
  // The refused read leaves its target at 7.
  EXPECT_EQ(i, 7);
  parser->setNodeAttributeByName(d, node, "count");
  // The double nearest to INT64_MAX is 2^63, and the literal rounds to the same value.
  EXPECT_EQ(d, 9223372036854775807.0);
  parser->setNodeAttributeByName(i, node, "count");
  EXPECT_EQ(i, -1);
  parser->setNodeAttributeByNameWithDefault(i, node, "absent", 5);
  EXPECT_EQ(i, 5);
  parser->setNodeAttributeByNameWithDefault(d, node, "absent", 1.5);
  EXPECT_EQ(d, 1.5);
  EXPECT_THROW(parser->setNodeAttributeByName(d, node, "mode"), std::invalid_argument);
  EXPECT_EQ(errorOf([&] { parser->setNodeAttributeByName(d, node, "mode"); }),
            "Casting attribute mode to a float failed");
  EXPECT_EQ(errorOf([&] { P::getNodeAttributeByName(node, "absent"); }),
            "Node n is missing an attribute absent");
  EXPECT_EQ(P::getNodeStringAttributeByName(node, "mode"), "constant");
  EXPECT_EQ(P::getNodeStringAttributeByNameIfExists(node, "absent"), std::nullopt);
  EXPECT_EQ(errorOf([&] { P::getNodeStringAttributeByName(node, "two"); }),
            "Attribute two of node n contains an array of 2 strings, while exactly one string "
            "is expected.");
  EXPECT_EQ(errorOf([&] { P::getNodeStringAttributeByName(node, "count"); }),
            "Attribute count of node n does not represent a string");
  EXPECT_EQ(P::attributeIntsToVector(P::getNodeAttributeByName(node, "axis")),
            (std::vector<int>{1, -1}));
  EXPECT_EQ(P::attributeInts64ToVector(P::getNodeAttributeByName(node, "axis")),
            (std::vector<int64_t>{1, INT64_MAX}));

  // The names two, count and axis are missing from the list as well, but the message names just
  // mode, the first unknown one in the node's order.
  EXPECT_EQ(errorOf([&] { P::validateNodeAttributes(node, {"alpha"}); }),
            "Node n includes an unknown attribute: \"mode \"");
  EXPECT_NO_THROW(P::validateNodeAttributes(node, {"alpha", "mode", "two", "count", "axis"}));
  EXPECT_NO_THROW(P::validateNodeAttributeIfExists(node, "absent", std::string("x")));
  EXPECT_EQ(errorOf([&] { P::validateNodeAttributeIfExists(node, "mode", std::string("edge")); }),
            "Node n includes an attribute \"mode\" for which the only value currently "
            "supported is \"edge\", value given: constant");
  // The stored value is reported in full 64 bits, not as the -1 that the int read gives.
  EXPECT_EQ(errorOf([&] { P::validateNodeAttributeIfExists(node, "count", 1); }),
            "Node n includes an attribute \"count\" for which the only value currently "
            "supported is 1, value given: 9223372036854775807");
  // The list is compared after narrowing, so -1 matches the stored INT64_MAX.
  EXPECT_NO_THROW(P::validateNodeAttributeIfExists(node, "axis", std::vector<int>{1, -1}));
  EXPECT_NE(errorOf([&] { P::validateNodeAttributeIfExists(node, "axis", std::vector<int>{1}); })
                .find("Node n includes an attribute \"axis\" for which the only value currently "
                      "supported is "),
            std::string::npos);
  // Zero is not positive, and an empty list passes both checks.
  EXPECT_FALSE(P::isAllPositives({3, 0}));
  EXPECT_TRUE(P::isAllZeros({}));
  EXPECT_TRUE(P::isAllPositives({}));
}

TEST_F(NeuralNetOnnxParserAttributesTest, IntegerListsComeFromAWeightOrAnAttribute)
{
  const std::vector<std::string> axes = {"axes", "axis"};
  // The node holds axis too, so this shows that a given input takes precedence over the
  // attributes.
  EXPECT_EQ(parser->parseIntsFromInputOrAttributes(node, std::string("pair"), axes, false),
            (std::vector<int>{1, 2}));
  // Values from a weight saturate at the int32 limits, unlike the attribute read below, where
  // INT64_MAX narrows to -1.
  EXPECT_EQ(parser->parseIntsFromInputOrAttributes(node, std::string("big"), axes, false),
            (std::vector<int>{INT32_MAX, INT32_MIN}));
  EXPECT_EQ(parser->parseInts64FromInputOrAttributes(node, std::string("big"), axes, false),
            (std::vector<int64_t>{INT64_MAX, INT64_MIN}));
  // The node has no axes, so the search goes on to the second name, axis.
  EXPECT_EQ(parser->parseIntsFromInputOrAttributes(node, std::nullopt, axes, false),
            (std::vector<int>{1, -1}));
  // With true as the last argument, a list found nowhere is empty; with false it is refused, as
  // below.
  EXPECT_EQ(parser->parseIntsFromInputOrAttributes(node, std::nullopt, {"ends"}, true),
            std::vector<int>{});
  auto refusal = [&](std::optional<std::string> input, std::vector<std::string> options) {
    return errorOf([&] { parser->parseIntsFromInputOrAttributes(node, input, options, false); });
  };
  EXPECT_EQ(refusal(std::nullopt, {"ends"}),
            "Parsing ends for node n failed: could not detect the desired element either as a "
            "separate input or as an attribute of the node");
  EXPECT_EQ(refusal("frac", axes),
            "Parsing axes for node n encountered a value of 2.500000 which is not an integer");
  EXPECT_EQ(refusal("square", axes),
            "Parsing axes for node n encountered a tensor of shape [2,2] while expecting 1D "
            "tensor of integers");
  // A scalar has order 0, so it is not taken for a list of one value.
  EXPECT_NE(refusal("one", axes).find("encountered a tensor of shape"), std::string::npos);
  EXPECT_EQ(refusal("y", axes),
            "Parsing axes for node n failed: its input y is not a constant of the model");
  EXPECT_NE(errorOf([&] {
              parser->parseInts64FromInputOrAttributes(node, std::nullopt, {}, false);
            }).find("parseInts64FromInputOrAttributes: Assertion failed: "
                    "!attributeOptions.empty()"),
            std::string::npos);
}

} // namespace
} // namespace norvanta
