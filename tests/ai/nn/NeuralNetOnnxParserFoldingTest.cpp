/*
 * Checks which circuit nodes remain after the importer has folded scalar arithmetic, and which
 * arithmetic it refuses. Rows of a table extend the graph of base(), import it into a fresh
 * circuit and compare either the nodes left behind or a part of the refusal. Arithmetic with
 * scalars gathers in a pending polynomial that turns into a node when an operator or the graph's
 * end needs it, while arithmetic among weights is computed at import and leaves no node. The last
 * test exercises CoefficientsState, the polynomial's own type, without a model.
 */
#include "OnnxTestModels.h"

#include "norvanta/ai/nn/CoefficientsState.h"
#include "norvanta/ai/tc/nodes/ElementwiseBroadcastingUnaryNode.h"
#include "norvanta/ai/tc/nodes/PolyNode.h"

#include <gtest/gtest.h>

namespace norvanta {
namespace {

using testutil::importModel;
using testutil::errorOf;
using testutil::OnnxModelBuilder;

// What a folded graph leaves in the circuit after the input node: each node's kind, the
// index of its first input, and a polynomial node's coefficients.
struct ExpectedNode
{
  NodeType type;
  // Circuit index, where 0 is the input node and the first entry of a case's list is node 1.
  int input;
  // Lowest power first, so {1, 0.5} is 1 + 0.5x. Left empty for other kinds, whose coefficients
  // are not looked at.
  std::vector<double> coeffs;
};

// The graph function adds operators to a builder that already holds x and w; nodes lists the whole
// circuit after the input, in order.
struct FoldCase
{
  std::string name;
  std::function<void(OnnxModelBuilder&)> graph;
  std::vector<ExpectedNode> nodes;
};

// Every graph reads x of shape [1, 2]; w is a weight of shape [2].
OnnxModelBuilder base()
{
  OnnxModelBuilder b;
  b.input("x", {1, 2}).weight("w", {2}, {3, 4});
  return b;
}

TEST(NeuralNetOnnxParserFoldingTest, ScalarArithmeticFoldsIntoOnePolynomialPerConsumer)
{
  const std::vector<FoldCase> cases = {
      {"x*0.5+1",
       [](OnnxModelBuilder& b) {
         b.scalar("h", 0.5f).scalar("one", 1);
         // The product is the pending {0, 0.5}; the Add below puts 1 in its constant term, so two
         // operators end as one node.
         b.node("Mul", {"x", "h"}, "a");
         b.node("Add", {"a", "one"}, "b");
       },
       {{POLY_NODE, 0, {1, 0.5}}}},
      {"2-x",
       [](OnnxModelBuilder& b) {
         b.scalar("two", 2);
         // The scalar stands on the left, so x is what gets negated: {2, -1}, against {-2, 1} for
         // x-2 below.
         b.node("Sub", {"two", "x"}, "a");
       },
       {{POLY_NODE, 0, {2, -1}}}},
      {"x-2",
       [](OnnxModelBuilder& b) {
         b.scalar("two", 2);
         b.node("Sub", {"x", "two"}, "a");
       },
       {{POLY_NODE, 0, {-2, 1}}}},
      {"x*x",
       [](OnnxModelBuilder& b) { b.node("Mul", {"x", "x"}, "a"); },
       {{POLY_NODE, 0, {0, 0, 1}}}},
      {"x-x keeps its zero term",
       [](OnnxModelBuilder& b) { b.node("Sub", {"x", "x"}, "a"); },
       {{POLY_NODE, 0, {0, 0}}}},
      {"x+0 is not the identity",
       [](OnnxModelBuilder& b) {
         b.scalar("zero", 0);
         // The coefficients {0, 1} still describe x, yet a polynomial node is expected.
         b.node("Add", {"x", "zero"}, "a");
       },
       {{POLY_NODE, 0, {0, 1}}}},
      {"Neg(Neg(x)) adds no node",
       [](OnnxModelBuilder& b) {
         // The two negations cancel from {0, -1} back to {0, 1}, so the Mul by w reads the input
         // node directly.
         b.node("Neg", {"x"}, "a");
         b.node("Neg", {"a"}, "c");
         b.node("Mul", {"c", "w"}, "d");
       },
       {{MUL_UNARY_NODE, 0, {}}}},
      {"x*1 adds no node",
       [](OnnxModelBuilder& b) {
         b.scalar("one", 1);
         b.node("Mul", {"x", "one"}, "a");
         b.node("Add", {"a", "w"}, "d");
       },
       {{ADD_UNARY_NODE, 0, {}}}},
      {"Pow(y,3) of y=2x",
       [](OnnxModelBuilder& b) {
         b.scalar("two", 2).scalar("three", 3);
         // The pending {0, 2} has a single term, so the Pow can fold into it: (2x)^3 is 8x^3.
         b.node("Mul", {"x", "two"}, "y");
         b.node("Pow", {"y", "three"}, "z");
       },
       {{POLY_NODE, 0, {0, 0, 0, 8}}}},
      {"(x+1)^2 squares a node, never expands",
       [](OnnxModelBuilder& b) {
         b.scalar("one", 1).scalar("two", 2);
         // This polynomial has two terms, so it becomes node 1 and the Pow becomes node 2 reading
         // it, instead of one node with {1, 2, 1}.
         b.node("Add", {"x", "one"}, "a");
         b.node("Pow", {"a", "two"}, "c");
       },
       {{POLY_NODE, 0, {1, 1}}, {POLY_NODE, 1, {0, 0, 1}}}},
      {"Identity copies a pending polynomial",
       [](OnnxModelBuilder& b) {
         b.scalar("three", 3);
         b.node("Mul", {"x", "three"}, "a");
         b.node("Identity", {"a"}, "c");
       },
       {{POLY_NODE, 0, {0, 3}}}},
      {"Add of two branches",
       [](OnnxModelBuilder& b) {
         b.scalar("two", 2);
         // Stays pending until the Add reads it, so its node comes after that of the Mul by w
         // although its operator comes first. The Add's first input is therefore node 2.
         b.node("Mul", {"x", "two"}, "a");
         b.node("Mul", {"x", "w"}, "c");
         b.node("Add", {"a", "c"}, "d");
       },
       {{MUL_UNARY_NODE, 0, {}}, {POLY_NODE, 0, {0, 2}}, {ADD_BINARY_NODE, 2, {}}}},
      {"weights combine at import",
       [](OnnxModelBuilder& b) {
         b.weight("v", {2}, {1, 1}).scalar("two", 2);
         // On the values: w - v is {2, 3}, its reciprocal {1/2, 1/3}, and after Neg and the
         // division by two {-1/4, -1/6}. The Mul by x is the one operator that needs a node.
         b.node("Sub", {"w", "v"}, "s");
         b.node("Reciprocal", {"s"}, "r");
         b.node("Neg", {"r"}, "n");
         b.node("Div", {"n", "two"}, "q");
         b.node("Mul", {"x", "q"}, "d");
       },
       {{MUL_UNARY_NODE, 0, {}}}},
  };
  for (const FoldCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new builder for each case, since the graph function changes it.
    OnnxModelBuilder b = base();
    c.graph(b);
    TensorCircuit circuit;
    importModel(b, circuit);
    ASSERT_EQ(circuit.getNumNodes(), static_cast<int>(c.nodes.size()) + 1);
    EXPECT_EQ(circuit.getNode(0).getType(), INPUT_NODE);
    for (size_t i = 0; i < c.nodes.size(); ++i) {
      const TcNode& node = circuit.getNode(static_cast<int>(i) + 1);
      const ExpectedNode& e = c.nodes[i];
      EXPECT_EQ(node.getType(), e.type) << "node " << i + 1;
      // Compares addresses, so the input has to be that very node of this circuit. A second input
      // is not checked.
      EXPECT_EQ(node.getInputNodes().at(0), &circuit.getNode(e.input)) << "node " << i + 1;
      if (e.type == POLY_NODE) {
        const auto& poly = dynamic_cast<const PolyNode&>(node);
        EXPECT_EQ(poly.getCoeffs(), e.coeffs) << "node " << i + 1;
        EXPECT_EQ(poly.getActivationType(), "poly");
        EXPECT_EQ(poly.getName(), "") << "a materialised polynomial has no ONNX name";
      } else {
        // Skips one character, which relies on one-letter output names in the table: the builder
        // names the node of output d d_node.
        EXPECT_EQ(node.getName().substr(1), "_node") << "an operator's node keeps its name";
      }
    }
  }
}

TEST(NeuralNetOnnxParserFoldingTest, WeightsComputedAtImportAndTheirOperandOrder)
{
  OnnxModelBuilder b = base();
  b.scalar("four", 4).scalar("half", 0.5f).scalar("zero", 0);
  // Both operands are constants, so the exponent may be a fraction here: 4^0.5 is 2. On a layer's
  // output it has to be a non-negative integer.
  b.node("Pow", {"four", "half"}, "p");
  b.node("Sub", {"w", "x"}, "d");
  TensorCircuit circuit;
  auto parser = importModel(b, circuit);
  const DoubleTensor& p = parser->getConnectionInfo("p").tensor;
  EXPECT_EQ(p.order(), 0);
  EXPECT_DOUBLE_EQ(p.at(0), 2.0);
  const auto& sub = dynamic_cast<const ElementwiseBroadcastingUnaryNode&>(circuit.getNode(1));
  EXPECT_EQ(sub.getType(), SUB_UNARY_NODE);
  // Subtraction does not commute, so the node has to record that it computes w - x and not x - w.
  EXPECT_TRUE(sub.getWeightIsLeft());
  EXPECT_EQ(sub.getPlainWeights().at(0).getShape(), std::vector<int>{2});
  EXPECT_EQ(sub.getName(), "d_node");
  EXPECT_TRUE(circuit.hasFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS}));

  // Random weights: the node gets the weight's shape, not its values, and the circuit
  // no plain-weights flag.
  TensorCircuit random;
  importModel(b, random, false, true);
  EXPECT_EQ(random.getNode(1).getPlainWeightShapes().at(0), std::vector<int>{2});
  EXPECT_FALSE(random.hasFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS}));
}

TEST(NeuralNetOnnxParserFoldingTest, RefusedArithmeticNamesItsOperands)
{
  struct Refused
  {
    std::string name;
    std::function<void(OnnxModelBuilder&)> graph;
    // Searched for within the error, which may hold more text around it.
    std::string message;
  };
  const std::vector<Refused> cases = {
      {"Pow(x,2.5)",
       [](OnnxModelBuilder& b) {
         b.scalar("e", 2.5f);
         b.node("Pow", {"x", "e"}, "a");
       },
       "Pow operator should have a non-negative integer exponent, 2.500000 found"},
      {"Pow(x,-1)",
       [](OnnxModelBuilder& b) {
         b.scalar("e", -1);
         b.node("Pow", {"x", "e"}, "a");
       },
       "Pow operator should have a non-negative integer exponent, -1.000000 found"},
      {"Pow(x,1e20) stays out of int32",
       [](OnnxModelBuilder& b) {
         // The nearest float to 1e20 is the long number in the message. It lies far outside int32,
         // so the value has to be judged before it is converted to an integer.
         b.scalar("e", 1e20f);
         b.node("Pow", {"x", "e"}, "a");
       },
       "Pow operator should have a non-negative integer exponent, "
       "100000002004087734272.000000 found"},
      {"a power beyond any polynomial node",
       [](OnnxModelBuilder& b) {
         // One above the largest power that is accepted.
         b.scalar("e", 100000);
         b.node("Pow", {"x", "e"}, "a");
       },
       "Folding scalar arithmetic reached the power 100000, while at most 99999 is supported"},
      {"squaring a polynomial of many terms again and again",
       [](OnnxModelBuilder& b) {
         b.scalar("one", 1);
         // Starts from two terms, and squaring s_k, which has 2^k + 1 terms, multiplies each by
         // each. The power ends at 65536, below the limit of 99999, so it is the work that is
         // refused: squaring s11 alone takes 2049 * 2049 = 4198401 products.
         b.node("Add", {"x", "one"}, "s0");
         for (int i = 1; i <= 16; ++i)
           b.node("Mul", {"s" + std::to_string(i - 1), "s" + std::to_string(i - 1)},
                  "s" + std::to_string(i));
       },
       "Folding the scalar arithmetic of this model takes more than 5000000 products of "
       "polynomial terms, more than is supported"},
      {"Div(x,0)",
       [](OnnxModelBuilder& b) {
         b.scalar("zero", 0);
         b.node("Div", {"x", "zero"}, "a");
       },
       "Div node a_node divides by 0.000000 (zero), which has no inverse"},
      {"Div(w,0)",
       [](OnnxModelBuilder& b) {
         b.scalar("zero", 0);
         b.node("Div", {"w", "zero"}, "a");
       },
       "Div node a_node divides by 0.000000 (zero), which has no inverse"},
      {"Div(4,x)",
       [](OnnxModelBuilder& b) {
         // A layer's output in the divisor would give no polynomial, so the divisor has to be a
         // constant.
         b.scalar("four", 4);
         b.node("Div", {"four", "x"}, "a");
       },
       "Expected connection x to be a constant of the model, while it is the output of a layer"},
      {"Div by a shape-[1] weight",
       [](OnnxModelBuilder& b) {
         // One value is not enough to count as a scalar: the shape has to be empty, and [1] is
         // not.
         b.weight("one", {1}, {1});
         b.node("Div", {"x", "one"}, "a");
       },
       "Expected connection one to contain a tensor with single scalar value with an empty "
       "shape, tensor has size 1 and shape [1]"},
      {"weights [2,3] + [3]",
       [](OnnxModelBuilder& b) {
         // The shape [3] could be broadcast to [2,3], but two weight tensors are combined at
         // import just when their shapes are equal.
         b.weight("m", {2, 3}, {1, 2, 3, 4, 5, 6}).weight("v", {3}, {1, 2, 3});
         b.node("Add", {"m", "v"}, "a");
       },
       "Performing binary operation on two weights tensors (m and v) with different shapes is "
       "not supported"},
      {"Reciprocal(x)",
       [](OnnxModelBuilder& b) { b.node("Reciprocal", {"x"}, "a"); },
       "Reciprocal operator is only supported on weights, cannot apply it on connection x"},
      {"an attribute",
       [](OnnxModelBuilder& b) {
         onnx::AttributeProto* at = b.node("Neg", {"x"}, "a", "n").add_attribute();
         at->set_name("keepdims");
         at->set_type(onnx::AttributeProto::INT);
       },
       "Node n includes an unknown attribute: \"keepdims \""},
      {"three inputs",
       [](OnnxModelBuilder& b) { b.node("Add", {"x", "x", "x"}, "a"); },
       "Expecting Add operator to have 2 input(s), 3 found"},
      {"a graph that ends on a weight",
       [](OnnxModelBuilder& b) { b.node("Neg", {"w"}, "a"); },
       "The value \"a\" is a constant of the model where a layer's output is expected"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    OnnxModelBuilder b = base();
    c.graph(b);
    TensorCircuit circuit;
    std::string message = errorOf([&] { importModel(b, circuit); });
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
  }
}

TEST(NeuralNetOnnxParserFoldingTest, CoefficientStatesKeepTheirSourceAndTerms)
{
  auto x = CoefficientsState::getDefault("x");
  auto y = CoefficientsState::getDefault("y");
  auto c = CoefficientsState::getConstant("w", 3);
  // A constant has no branch of its own, so the source is that of the other operand, on whichever
  // side it stands.
  EXPECT_EQ(CoefficientsState::getBinaryOpSource(c, x), "x");
  EXPECT_EQ(CoefficientsState::getBinaryOpSource(x, c), "x");
  EXPECT_FALSE(CoefficientsState::areDifferentBranches(x, c));
  EXPECT_TRUE(CoefficientsState::areDifferentBranches(x, y));
  // Two different sources cannot share one polynomial in one variable, so the sum is refused
  // rather than folded.
  EXPECT_NE(errorOf([&] { CoefficientsState::add(x, y); })
                .find("Cannot perform binary operation between outputs x and y"),
            std::string::npos);
  EXPECT_EQ(CoefficientsState::inverse(c).getCoeffs(), std::vector<double>{1.0 / 3});
  EXPECT_EQ(errorOf([] { CoefficientsState::inverse(CoefficientsState::getConstant("w", 0)); }),
            "Cannot apply inverse on a scalar with zero value");
  // A default-constructed state has no terms at all, which differs from the constant zero with its
  // one coefficient.
  EXPECT_EQ(CoefficientsState().getCoeffs(), std::vector<double>{});
  EXPECT_EQ(CoefficientsState::getPow("x", 3).getCoeffs(), (std::vector<double>{0, 0, 0, 1}));
}

} // namespace
} // namespace norvanta
