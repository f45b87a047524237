/*
 * Builds small ONNX graphs in memory and checks how the parser turns them into a TensorCircuit, or
 * with which message it turns them down. An OnnxModelBuilder collects inputs, initializers and
 * nodes, importModel runs the parser over them into a circuit the test owns, and errorOf gives the
 * text of the exception. Nodes are read in the order they were added, so the order of the builder
 * calls is part of each case. Where an import succeeds, the returned parser keeps its map of
 * connections, and the tests go on querying it next to the circuit it filled.
 */
#include "OnnxTestModels.h"

#include "norvanta/ai/tc/nodes/PolyNode.h"
#include "norvanta/base/FileUtils.h"
#include "base/ScratchDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

namespace norvanta {
namespace {

using testutil::setInts;

using testutil::importModel;
using testutil::errorOf;
using testutil::OnnxModelBuilder;

// x [1, 2] times a weight of shape [2]: the smallest graph that makes a node.
OnnxModelBuilder smallest()
{
  OnnxModelBuilder b;
  b.input("x", {1, 2}).weight("w", {2}, {3, 4});
  // No node name is passed here, so the node is called after its output, "y_node"; the lookup test
  // below relies on that.
  b.node("Mul", {"x", "w"}, "y");
  return b;
}

// Each case fills an empty builder with one faulty graph and compares the exception's text with
// the expected message. Apart from its one fault a graph is kept as small as possible, so that no
// other check answers first.
TEST(NeuralNetOnnxParserTest, RefusedGraphsNameTheirFault)
{
  struct Refused
  {
    // Printed by SCOPED_TRACE when the case fails; it plays no part in the check.
    std::string name;
    std::function<void(OnnxModelBuilder&)> graph;
    // A fragment the exception's text has to contain, not the whole text.
    std::string message;
  };
  const std::string single = "NN with a single non-initializer input only is supported. ";
  const std::vector<Refused> cases = {
      {"every input an initializer",
       [](OnnxModelBuilder& b) {
         // A name listed both as input and as initializer counts as a weight, so this graph is
         // left with no network input at all.
         b.weight("w", {2}, {1, 2});
         b.input("w", {2});
       },
       single + "Received NN with multiple inputs and no non-initializer inputs"},
      {"no graph at all", [](OnnxModelBuilder&) {},
       single + "Received NN with multiple inputs and no non-initializer inputs"},
      {"two network inputs",
       [](OnnxModelBuilder& b) {
         // The input y is declared before x, yet the message says "x and y": the names come out
         // sorted. The input w is left out because an initializer has the same name.
         b.input("y", {1, 2}).input("x", {1, 2}).input("w", {2}).weight("w", {2}, {1, 2});
       },
       single + "Received NN with multiple non-initializer inputs (for example, x and y)"},
      {"unsupported types, once each and sorted",
       [](OnnxModelBuilder& b) {
         // Relu occurs twice but is reported once, and Neg, which is supported, stays off the
         // list.
         b.input("x", {1, 2});
         b.node("Relu", {"x"}, "a");
         b.node("Relu", {"a"}, "c");
         b.node("Softmax", {"c"}, "d");
         b.node("Neg", {"d"}, "e");
       },
       "Neural network initialization from ONNX encountered the following "
       "currently-unsupported operator type(s): Relu, Softmax"},
      {"a 1-D input",
       [](OnnxModelBuilder& b) { b.input("x", {4}); },
       "Expecting the NN input to be at least 2D"},
      {"a graph without nodes",
       [](OnnxModelBuilder& b) { b.input("x", {1, 2}); },
       "Tensor circuit contains an input node only"},
      {"duplicate initializers",
       [](OnnxModelBuilder& b) {
         b.input("x", {1, 2}).scalar("s", 1).scalar("s", 2);
       },
       "The graph declares the initializer \"s\" twice"},
      {"an initializer without elements",
       [](OnnxModelBuilder& b) { b.input("x", {1, 2}).weight("e", {0}, {}); },
       "The initializer \"e\" holds no values"},
      {"a node that reads a later value",
       [](OnnxModelBuilder& b) {
         // The node order is the fault: Mul reads "later" before the Neg below it has produced it.
         // With the two nodes swapped, every value would exist when it is read.
         b.input("x", {1, 2}).weight("w", {2}, {1, 2});
         b.node("Mul", {"later", "w"}, "a");
         b.node("Neg", {"x"}, "later");
       },
       "The value \"later\" is read before any node or initializer of the graph gives it"},
      {"two outputs",
       [](OnnxModelBuilder& b) {
         b.input("x", {1, 2});
         // The builder returns the NodeProto itself, so a second output can be attached after the
         // node has been added.
         b.node("Identity", {"x"}, "a").add_output("b");
       },
       "Expecting Identity operator to have 1 output(s), 2 found"},
      {"a standard operator of another domain",
       [](OnnxModelBuilder& b) {
         b.input("x", {1, 2}).scalar("four", 4);
         // The operator type is an ordinary Div; the domain alone gets the node refused, so the
         // type name is not enough to accept a node.
         b.node("Div", {"x", "four"}, "a").set_domain("com.example");
       },
       "Div node \"a_node\" is of the domain \"com.example\"; only the standard domain's operators are supported"},
      {"an opset beyond the supported ones",
       [](OnnxModelBuilder& b) {
         b.input("x", {1, 2});
         b.node("Neg", {"x"}, "a");
         // The domain of this import is left unset, which ONNX reads as the standard domain.
         b.model.add_opset_import()->set_version(99);
       },
       "The model imports opset 99 of the standard domain; opsets 1 to 22 are supported"},
      // What onnx 1.23's make_model writes unless told otherwise.
      {"the opset of onnx.helper's default",
       [](OnnxModelBuilder& b) {
         b.input("x", {1, 2});
         b.node("Neg", {"x"}, "a");
         b.model.add_opset_import()->set_version(28);
       },
       "The model imports opset 28 of the standard domain; opsets 1 to 22 are supported. "
       "Write the model for opset 22 or below: onnx.helper.make_model(graph, "
       "opset_imports=[helper.make_opsetid(\"\", 22)]) (recent onnx releases write a newer "
       "opset by default), or the exporter's opset_version=22"},
      {"an attribute of the wrong type",
       [](OnnxModelBuilder& b) {
         b.input("x", {1, 2, 4, 4});
         // The payload is floats and the declared type says so too, so the attribute is consistent
         // in itself and fails only against the list of integers the pooling needs.
         onnx::AttributeProto* at = b.node("AveragePool", {"x"}, "a").add_attribute();
         at->set_name("kernel_shape");
         at->set_type(onnx::AttributeProto::FLOATS);
         at->add_floats(2);
         at->add_floats(2);
       },
       "AveragePool node \"a_node\" has the attribute \"kernel_shape\" as a list of floats, while a list of integers is expected"},
      {"two producers of a value",
       [](OnnxModelBuilder& b) {
         b.input("x", {1, 2});
         b.node("Neg", {"x"}, "a", "first");
         b.node("Neg", {"x"}, "a", "second");
       },
       "The value \"a\" is produced twice, by Neg node \"first\" and by Neg node \"second\""},
      {"a node output that shadows the input",
       [](OnnxModelBuilder& b) {
         // Graph inputs and node outputs share one namespace, so writing to "x" counts as a second
         // producer of the input.
         b.input("x", {1, 2});
         b.node("Neg", {"x"}, "x", "n");
       },
       "The value \"x\" is produced twice, by the graph input and by Neg node \"n\""},
      {"a duplicate input",
       [](OnnxModelBuilder& b) { b.input("x", {1, 2}).input("x", {1, 2}); },
       "The graph declares the input \"x\" twice"},
      {"a declared output that is not the last node's",
       [](OnnxModelBuilder& b) {
         b.input("x", {1, 2});
         b.node("Neg", {"x"}, "a");
         b.node("Neg", {"a"}, "c");
         // "a" is a real value of the graph, but only an intermediate one; the declared output has
         // to be what the last node produces, here "c".
         b.graph->add_output()->set_name("a");
       },
       "The graph declares the output \"a\", but its last node, Neg node \"c_node\", produces \"c\""},
      {"two declared outputs",
       [](OnnxModelBuilder& b) {
         b.input("x", {1, 2});
         b.node("Neg", {"x"}, "a");
         // Both names exist in the graph, so the number of declared outputs is what gets refused.
         b.graph->add_output()->set_name("a");
         b.graph->add_output()->set_name("x");
       },
       "The graph declares 2 outputs; networks of one output are supported"},
      {"a slice that selects nothing",
       [](OnnxModelBuilder& b) {
         b.input("x", {1, 5});
         onnx::NodeProto& slice = b.node("Slice", {"x"}, "a", "s");
         // Start 4 and end 2 both lie within the 5 entries of axis 1, but the start is past the
         // end, so the range is empty.
         setInts(slice, "starts", {4});
         setInts(slice, "ends", {2});
         setInts(slice, "axes", {1});
       },
       "Slice node s: the range [4, 2) of axis 1 selects nothing of its 5 entries"},
      {"a slice of an axis the input lacks",
       [](OnnxModelBuilder& b) {
         b.input("x", {1, 5});
         onnx::NodeProto& slice = b.node("Slice", {"x"}, "a", "s");
         setInts(slice, "starts", {0});
         setInts(slice, "ends", {1});
         // The input has two axes, so the valid values run from -2 to 1; 7 is outside them.
         setInts(slice, "axes", {7});
       },
       "Slice node s: the axis 7 is outside [-2, 2)"},
      {"a gather of a weight beyond its end",
       [](OnnxModelBuilder& b) {
         // Both operands of the Gather are initializers, so the index is checked by value during
         // the import: 5 is outside [-2, 2) for a weight of 2 entries. It is printed as 5.000000
         // because the message formats it as a floating-point number.
         b.input("x", {1, 2}).weight("w", {2}, {1, 2}).scalar("i", 5);
         b.node("Gather", {"w", "i"}, "g", "gw");
         b.node("Mul", {"x", "g"}, "a");
       },
       "Gather node gw: the index 5.000000 is not an integer in [-2, 2)"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    OnnxModelBuilder b;
    c.graph(b);
    // A new circuit for each case, so nothing a refused import may have added reaches the next
    // one.
    TensorCircuit circuit;
    std::string message = errorOf([&] { importModel(b, circuit); });
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
  }
}

// The parser's constructor does the parsing, so building a temporary is enough to provoke the
// error. A truncated model and random bytes have to fail in the same way, and the circuit has to
// stay without nodes.
TEST(NeuralNetOnnxParserTest, BytesThatAreNoModelAreRefusedBeforeAnythingIsBuilt)
{
  std::string whole = smallest().bytes();
  // The fixed seed gives the same 200 bytes on each run, so a failure can be repeated.
  std::mt19937 gen(7);
  std::string noise(200, '\0');
  for (char& ch : noise)
    ch = static_cast<char>(gen());
  // Dropping the last three bytes cuts the message off inside a field, so the bytes start out as a
  // valid model and only the end is missing.
  for (const std::string& bytes : {whole.substr(0, whole.size() - 3), noise}) {
    TensorCircuit circuit;
    std::istringstream in(bytes);
    EXPECT_EQ(errorOf([&] { NeuralNetOnnxParser(in, false, circuit, false, VERBOSITY_NONE); }),
              "Failed to parse ONNX model from a stream");
    EXPECT_EQ(circuit.getNumNodes(), 0);
  }
  testutil::ScratchDir dir;
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the parser opens it.
  std::ofstream(dir.file("bad.onnx"), std::ios::binary) << noise;
  TensorCircuit circuit;
  EXPECT_EQ(errorOf([&] {
              NeuralNetOnnxParser(dir.file("bad.onnx"), false, circuit, false, VERBOSITY_NONE);
            }),
            "Failed to parse ONNX model " + dir.file("bad.onnx"));
  // A missing file is told apart from a malformed one: opening fails first, and the message says
  // so.
  EXPECT_NE(errorOf([&] {
              NeuralNetOnnxParser(dir.file("none.onnx"), false, circuit, false, VERBOSITY_NONE);
            }).find("Failed to open file"),
            std::string::npos);
}

// The batch size is read from the first dimension whether or not it is fixed; the flag only
// decides whether the input layer keeps that number or gets -1. With dims {2, 4} and no fixed
// batch, getBatchSize() gives 2 while the layer's shape is {-1, 4}.
TEST(NeuralNetOnnxParserTest, TheInputLayerTakesTheBatchDimensionAsTheModelAsks)
{
  struct Case
  {
    std::vector<int64_t> dims;
    bool fixed;
    int batchSize;
    std::vector<int> shape;
  };
  const std::vector<Case> cases = {
      {{1, 3, 32, 32}, false, 1, {-1, 3, 32, 32}},
      {{1, 3, 32, 32}, true, 1, {1, 3, 32, 32}},
      {{1, (int64_t{1} << 32) + 5}, true, 1, {1, 5}},
      {{2, 4}, false, 2, {-1, 4}},
  };
  for (const Case& c : cases) {
    OnnxModelBuilder b;
    // A graph needs at least one node to be accepted, and a scalar factor broadcasts against any
    // input shape, so one graph serves all the cases.
    b.input("x", c.dims).scalar("h", 0.5f);
    b.node("Mul", {"x", "h"}, "y");
    TensorCircuit circuit;
    // Set to true beforehand so that the check below shows the import resetting it, rather than
    // finding a default of false.
    circuit.getConfig().channelsLast = true;
    auto parser = importModel(b, circuit, c.fixed);
    EXPECT_EQ(parser->getBatchSize(), c.batchSize);
    EXPECT_EQ(circuit.getNode(0).getOutputShape().getShape(), c.shape);
    EXPECT_FALSE(circuit.getConfig().channelsLast);
    EXPECT_EQ(parser->getBaseDirPath(), "");
  }
  // A symbolic batch dimension is stored as 0.
  OnnxModelBuilder b = smallest();
  auto* shape = b.graph->mutable_input(0)->mutable_type()->mutable_tensor_type()->mutable_shape();
  // The name and the number of a dimension are alternatives in one protobuf oneof, so setting the
  // name drops the 1 given by smallest(), and the number then reads as 0.
  shape->mutable_dim(0)->set_dim_param("N");
  TensorCircuit circuit;
  EXPECT_EQ(importModel(b, circuit)->getBatchSize(), 0);
}

// Follows one graph through the parser's map: x and w give y, then p = 2y, y2 = y and z = -y2. A
// value is a weight, has a circuit node, or is known without having a node yet, as p is. The test
// then calls the parser's own building methods with arguments that would break the map and expects
// each call to be turned down.
TEST(NeuralNetOnnxParserTest, TheConnectionMapKeepsItsInvariants)
{
  OnnxModelBuilder b = smallest();
  b.scalar("two", 2);
  b.node("Mul", {"y", "two"}, "p");
  b.node("Identity", {"y"}, "y2");
  b.node("Neg", {"y2"}, "z");
  TensorCircuit circuit;
  auto parser = importModel(b, circuit);
  // Every value of the graph is in one of the three states.
  for (const char* name : {"x", "w", "two", "y", "p", "y2", "z"})
    EXPECT_NO_THROW(parser->validateConnectionInfo(name)) << name;
  EXPECT_TRUE(parser->isNonScalarWeight("w"));
  EXPECT_TRUE(parser->isScalarWeight("two"));
  EXPECT_FALSE(parser->getConnectionInfo("p").containsTcNode());
  // Identity adds no node to the circuit; its output name is bound to the node that y already has.
  EXPECT_EQ(parser->getConnectionInfo("y2").tcNode, parser->getConnectionInfo("y").tcNode);
  EXPECT_EQ(errorOf([&] { parser->getLayerOutputShape("p"); }),
            "No layer corresponding to connection p");
  EXPECT_EQ(parser->getLayerOutputShape("y").getShape(), (std::vector<int>{-1, 2}));
  EXPECT_EQ(errorOf([&] { parser->isWeight("nothing"); }),
            "The value \"nothing\" is read before any node or initializer of the graph gives it");

  // Continuing a value under its own name is accepted although the name exists; with another name
  // that is already known, the assertion fires.
  parser->markContinuingConnection("y", "y");
  EXPECT_NE(errorOf([&] { parser->markContinuingConnection("y", "z"); })
                .find("Assertion failed: !doesConnectionInfoExist(continuingConnectionName)"),
            std::string::npos);
  EXPECT_EQ(errorOf([&] { parser->addNode("y", MUL_UNARY_NODE, {"x"}); }),
            "Already added TC node corresponding to connection y");
  EXPECT_EQ(errorOf([&] { parser->addNode("q", MUL_UNARY_NODE, {"nothing"}); }),
            "No node corresponding to connection nothing");
  // Unlike "nothing" above, p is known to the map, but it has no node that a new layer could take
  // as its input, hence the different message.
  EXPECT_EQ(errorOf([&] { parser->addNode("q", MUL_UNARY_NODE, {"p"}); }),
            "The value \"p\" that the layer of \"q\" reads is no layer's output");
  // The last output became a polynomial node on y's node.
  ASSERT_EQ(circuit.getNumNodes(), 3);
  // Coefficients run from the lowest degree up, so {0, -1} is 0 + (-1)x, the negation.
  EXPECT_EQ(dynamic_cast<const PolyNode&>(circuit.getNode(2)).getCoeffs(),
            (std::vector<double>{0, -1}));
  // The Neg reads y2, and through the shared binding its input is the node of y.
  EXPECT_EQ(circuit.getNode(2).getInputNodes().at(0), &circuit.getNode(1));
}

TEST(NeuralNetOnnxParserTest, GraphLookupsAndCountChecks)
{
  OnnxModelBuilder b = smallest();
  b.node("Neg", {"y"}, "a", "first");
  b.node("Neg", {"y"}, "c", "second");
  b.node("Add", {"a", "c"}, "d", "sum");
  TensorCircuit circuit;
  auto parser = importModel(b, circuit);
  const onnx::NodeProto& mul = parser->getNode(0);
  // Both "first" and "second" read y; the one that comes earlier in the graph is returned.
  EXPECT_EQ(parser->getNextNode(mul).name(), "first");
  EXPECT_EQ(parser->getPrevNode(parser->getNode("first")).name(), "y_node");
  EXPECT_EQ(parser->getNodeByOutputName("d").name(), "sum");
  EXPECT_EQ(errorOf([&] { parser->getNode("none"); }), "Node none not found");
  EXPECT_EQ(errorOf([&] { parser->getNodeByInputName("none"); }),
            "Node with input name none not found");
  // w is only an initializer, so the lookup among the graph inputs fails while the tensor lookup
  // below finds its shape.
  EXPECT_EQ(errorOf([&] { parser->getInputShapeByName("w"); }),
            "No input exists under the name w");
  EXPECT_EQ(parser->getTensorShapeByName("w"), std::vector<int>{2});
  // Mul has inputs 0 and 1; an index past the end gives an empty optional instead of an exception.
  EXPECT_EQ(parser->getInputNameByIndexIfExists(mul, 2), std::nullopt);
  // The arguments after the node are the minimum and the maximum, and -1 means no upper limit. On
  // success the number of inputs found is returned, as the last check shows.
  EXPECT_EQ(errorOf([&] { NeuralNetOnnxParser::assertNumInputs(mul, 3, -1); }),
            "Expecting Mul operator to have at least 3 input(s), 2 found");
  EXPECT_EQ(errorOf([&] { NeuralNetOnnxParser::assertNumInputs(mul, 0, 1); }),
            "Expecting Mul operator to have at most 1 input(s), 2 found");
  EXPECT_EQ(NeuralNetOnnxParser::assertNumInputs(mul, 2, -1), 2);
}

} // namespace
} // namespace norvanta
