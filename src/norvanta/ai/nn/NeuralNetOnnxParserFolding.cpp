/*
 * Carries out elementwise arithmetic while the model is being read, and adds layers where it
 * cannot be folded away. Operations between constants are computed at once and stored as new
 * constants. Scalar operations on a layer's output gather in the connection's CoefficientsState, a
 * polynomial over a source connection, without adding a node. When a later operator needs a real
 * layer as its input, addActivationLayerIfNeeded turns the pending polynomial into a PolyNode
 * under the same connection name. Since that replaces the entry in connectionInfos, connections
 * have to be looked up again afterwards. The work of multiplying polynomials adds up in
 * foldingTermProducts, which is limited.
 */
#include "norvanta/ai/nn/NeuralNetOnnxParser.h"

#include "norvanta/ai/nn/impl/OnnxProto.h"
#include "norvanta/ai/tc/TcNode.h"
#include "norvanta/ai/tc/nodes/PolyNode.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/PrintUtils.h"
#include "norvanta/base/MathUtils.h"

#include <climits>
#include <cmath>
#include <stdexcept>

namespace norvanta {

void NeuralNetOnnxParser::parseAddOperator(const onnx::NodeProto& node)
{
  parseElementWiseBinaryOperator(node, CoefficientsState::add, "add");
}

void NeuralNetOnnxParser::parseSubOperator(const onnx::NodeProto& node)
{
  parseElementWiseBinaryOperator(node, CoefficientsState::sub, "sub");
}

void NeuralNetOnnxParser::parseMulOperator(const onnx::NodeProto& node)
{
  parseElementWiseBinaryOperator(node, CoefficientsState::multiply, "mul");
}

// Chooses among four cases: two constants, a constant tensor with a layer's value, a constant
// scalar with a layer's value, and two layer values. The op works on coefficients, while the name
// selects the tensor operation or the node type, so both must stand for the same operation.
void NeuralNetOnnxParser::parseElementWiseBinaryOperator(const onnx::NodeProto& node,
                                                         const CoefficientsOp& op,
                                                         const std::string& name)
{
  assertNumInputs(node, 2);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {});
  const std::string a = getInputNameByIndex(node, 0);
  const std::string b = getInputNameByIndex(node, 1);
  const std::string& output = node.output(0);
  bool aWeight = isWeight(a);
  bool bWeight = isWeight(b);

  if (aWeight && bWeight) {
    const DoubleTensor& ta = getConnectionInfo(a).tensor;
    const DoubleTensor& tb = getConnectionInfo(b).tensor;
    // Shapes must match exactly, as there is no broadcasting between constants: [3] with [1, 3] is
    // refused.
    if (ta.getShape() != tb.getShape())
      throw std::runtime_error("Performing binary operation on two weights tensors (" + a +
                               " and " + b + ") with different shapes is not supported");
    insertWeightConnection(output, applyTensorOpForElementwise(name, ta, tb));
    return;
  }
  if (aWeight || bWeight) {
    // Non-scalar constants are handled first, because one polynomial with scalar coefficients
    // cannot hold a different constant for each element. They get a node of their own.
    if (isNonScalarWeight(a)) {
      parseElementWiseBinaryTensorOperator(node, b, a, name);
      return;
    }
    if (isNonScalarWeight(b)) {
      parseElementWiseBinaryTensorOperator(node, a, b, name);
      return;
    }
    const std::string& weight = aWeight ? a : b;
    // The constant counts as one term, so a multiplication costs as many products as the other
    // side has terms.
    countFoldingWork(name, 1, getConnectionInfo(aWeight ? b : a).coefs);
    const std::string& other = aWeight ? b : a;
    CoefficientsState constant = CoefficientsState::getConstant(weight, getScalarWeight(weight));
    const CoefficientsState& coefs = getConnectionInfo(other).coefs;
    // Operand order is kept for the sake of subtraction: 5 - x and x - 5 differ in sign.
    CoefficientsState res = aWeight ? op(constant, coefs) : op(coefs, constant);
    insertNonWeightConnection(output, res, nullptr);
    return;
  }
  // Operands on different branches cannot be folded into one polynomial here, so both become real
  // layers joined by a node with two inputs. The references to their coefficients end with this
  // test, before the calls below can erase the entries.
  if (CoefficientsState::areDifferentBranches(getConnectionInfo(a).coefs,
                                              getConnectionInfo(b).coefs)) {
    addActivationLayerIfNeeded(a);
    addActivationLayerIfNeeded(b);
    TcNode& tcNode = addNode(output, getNodeTypeForElementwise(name, true), {a, b});
    tcNode.setName(node.name());
    finalizeNode(tcNode);
    return;
  }
  // Here both operands can be merged into one polynomial. Multiplying x + 1 by x^2 + x + 1 adds 2
  // * 3 = 6 to the count.
  countFoldingWork(name, getConnectionInfo(a).coefs.getTerms().size(), getConnectionInfo(b).coefs);
  CoefficientsState res = op(getConnectionInfo(a).coefs, getConnectionInfo(b).coefs);
  insertNonWeightConnection(output, res, nullptr);
}

// Guards against chains of multiplications whose polynomials keep growing. The total runs on from
// one operator to the next instead of starting anew, and it is raised before the product is
// computed, so the call that exceeds the limit throws without doing that work. Additions and
// subtractions are not counted.
void NeuralNetOnnxParser::countFoldingWork(const std::string& name, size_t termsA,
                                           const CoefficientsState& b)
{
  if (name != "mul")
    return;
  foldingTermProducts += static_cast<int64_t>(termsA) * static_cast<int64_t>(b.getTerms().size());
  if (foldingTermProducts > maxFoldingTermProducts)
    throw std::runtime_error("Folding the scalar arithmetic of this model takes more than " +
                             std::to_string(maxFoldingTermProducts) +
                             " products of polynomial terms, more than is supported");
}

// Builds a node with one layer input that holds the constant tensor itself. The caller passes the
// two names by role rather than by position, so the position is recovered from the node further
// down.
void NeuralNetOnnxParser::parseElementWiseBinaryTensorOperator(
    const onnx::NodeProto& node, const std::string& nonWeightConnectionName,
    const std::string& weightConnectionName, const std::string& name)
{
  assertNumInputs(node, 2);
  assertNumOutputs(node, 1);
  always_assert(isNonScalarWeight(weightConnectionName));
  always_assert(!isWeight(nonWeightConnectionName));
  addActivationLayerIfNeeded(nonWeightConnectionName);
  TcNode& tcNode =
      addNode(node.output(0), getNodeTypeForElementwise(name, false), {nonWeightConnectionName});
  tcNode.setName(node.name());
  const ConnectionInfo& weight = getConnectionInfo(weightConnectionName);
  // The tensor as it was before expansion is preferred when the connection still has one.
  const DoubleTensor& operand =
      weight.preExpandedTensor != nullptr ? *weight.preExpandedTensor : weight.tensor;
  // The second argument tells whether the constant is the first operand, which subtraction depends
  // on: c - x or x - c.
  tcNode.takeConstantOperand(operand, getInputNameByIndex(node, 0) == weightConnectionName,
                             !initRandomWeights);
  finalizeNode(tcNode);
}

DoubleTensor NeuralNetOnnxParser::applyTensorOpForElementwise(const std::string& name,
                                                              const DoubleTensor& t1,
                                                              const DoubleTensor& t2)
{
  // Works on a copy, so the constant t1 stays as it is for other operators that use it. For "sub"
  // the result is t1 - t2.
  DoubleTensor res = t1;
  if (name == "add")
    res.elementAdd(t2);
  else if (name == "sub")
    res.elementSub(t2);
  else if (name == "mul")
    res.elementMultiply(t2);
  else
    throw std::runtime_error("Unknown op '" + name + "'");
  return res;
}

// The flag is true when both operands come from layers, and false when one of them is a constant
// kept inside the node.
NodeType NeuralNetOnnxParser::getNodeTypeForElementwise(const std::string& name,
                                                        bool bothConnections)
{
  if (name == "add")
    return bothConnections ? ADD_BINARY_NODE : ADD_UNARY_NODE;
  if (name == "sub")
    return bothConnections ? SUB_BINARY_NODE : SUB_UNARY_NODE;
  if (name == "mul")
    return bothConnections ? MUL_BINARY_NODE : MUL_UNARY_NODE;
  throw std::runtime_error("Unknown op '" + name + "'");
}

double NeuralNetOnnxParser::getScalarWeight(const std::string& connectionName) const
{
  if (!isWeight(connectionName))
    throw std::runtime_error("Expected connection " + connectionName +
                             " to be a constant of the model, while it is the output of a layer");
  const DoubleTensor& tensor = getConnectionInfo(connectionName).tensor;
  // Both tests matter: a tensor of shape [1] has one value but order 1, and is refused. Only the
  // empty shape counts as a scalar here.
  if (tensor.order() != 0 || tensor.size() != 1)
    throw std::runtime_error("Expected connection " + connectionName +
                             " to contain a tensor with single scalar value with an empty "
                             "shape, tensor has size " +
                             std::to_string(tensor.size()) + " and shape " +
                             PrintUtils::toString(tensor.getShape(), false, true));
  return tensor.at(0);
}

// The divisor has to be a scalar constant, while the dividend may be a constant of any shape or a
// layer's value. Division by a layer's output ends in the exception of getScalarWeight.
void NeuralNetOnnxParser::parseDivOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 2);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {});
  double d = getScalarWeight(getInputNameByIndex(node, 1));
  if (d == 0 || std::isnan(d))
    throw std::runtime_error("Div node " + node.name() + " divides by " + std::to_string(d) +
                             " (" + getInputNameByIndex(node, 1) + "), which has no inverse");
  const std::string input = getInputNameByIndex(node, 0);
  const ConnectionInfo& ci = getConnectionInfo(input);
  if (ci.isWeight) {
    DoubleTensor res = ci.tensor;
    // Multiplies by the inverse: with d = 4, an element 8 becomes 8 * 0.25 = 2.
    res.multiplyScalar(1.0 / d);
    insertWeightConnection(node.output(0), res);
    return;
  }
  insertNonWeightConnection(node.output(0), CoefficientsState::divide(ci.coefs, d), nullptr);
}

// A constant is negated at once on a copy; for a layer's value the sign goes into the coefficients
// and no node is added.
void NeuralNetOnnxParser::parseNegOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 1);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {});
  const ConnectionInfo& ci = getConnectionInfo(getInputNameByIndex(node, 0));
  if (ci.isWeight) {
    DoubleTensor res = ci.tensor;
    res.multiplyScalar(-1);
    insertWeightConnection(node.output(0), res);
    return;
  }
  insertNonWeightConnection(node.output(0), CoefficientsState::negate(ci.coefs), nullptr);
}

// 1/x is not a polynomial, so it cannot be folded into the coefficients of a layer's value as the
// other operators are.
void NeuralNetOnnxParser::parseReciprocalOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 1);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {});
  const std::string input = getInputNameByIndex(node, 0);
  const ConnectionInfo& ci = getConnectionInfo(input);
  if (!ci.isWeight)
    throw std::runtime_error(
        "Reciprocal operator is only supported on weights, cannot apply it on connection " +
        input);
  DoubleTensor res = ci.tensor;
  res.elementInverse();
  insertWeightConnection(node.output(0), res);
}

// Adds no node: the output becomes another name under which the input's connection continues.
void NeuralNetOnnxParser::parseIdentityOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 1);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {});
  markContinuingConnection(getInputNameByIndex(node, 0), node.output(0));
}

// The exponent must be a scalar constant. A constant base takes whatever exponent std::pow does,
// so 4 to the power 0.5 gives 2, while a layer's value needs a non-negative integer one, since its
// result has to remain a polynomial.
void NeuralNetOnnxParser::parsePowOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 2);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {});
  double e = getScalarWeight(getInputNameByIndex(node, 1));
  const std::string input = getInputNameByIndex(node, 0);
  const std::string& output = node.output(0);
  if (isWeight(input)) {
    double base = getScalarWeight(input);
    DoubleTensor res;
    res.init(std::vector<int>{}, std::pow(base, e));
    insertWeightConnection(output, res);
    return;
  }
  // The range test comes first: converting a double outside int32 is undefined.
  bool integral = e >= 0 && e <= static_cast<double>(INT32_MAX) &&
                  MathUtils::isEqual(e, static_cast<double>(static_cast<int32_t>(e)));
  if (!integral)
    throw std::runtime_error("Pow operator should have a non-negative integer exponent, " +
                             std::to_string(e) + " found");
  auto p = static_cast<int32_t>(e);
  // x^0 is stored as the constant 1, so later operators treat it as a weight. This also keeps the
  // assertion below true, that the folded power is not a constant.
  if (p == 0) {
    DoubleTensor one;
    one.init(std::vector<int>{}, 1.0);
    insertWeightConnection(output, one);
    return;
  }
  // A sum such as x + 1 is first made a layer y of its own, and the power is then folded as y^2
  // instead of being expanded.
  if (!getConnectionInfo(input).coefs.isMonomial())
    addActivationLayerIfNeeded(input);
  // Looked up only now, because the call above may have replaced the connection's entry.
  const CoefficientsState& cs1 = getConnectionInfo(input).coefs;
  always_assert(cs1.isMonomial());
  CoefficientsState res = CoefficientsState::pow(cs1, p);
  always_assert(!res.isConstant());
  insertNonWeightConnection(output, res, nullptr);
}

// Makes sure that a connection has a node behind it, so that it can serve as a layer's input.
// Calling it again for the same connection does nothing, since the node is then found at the first
// test.
void NeuralNetOnnxParser::addActivationLayerIfNeeded(const std::string& connectionName)
{
  if (isWeight(connectionName))
    throw std::runtime_error("The value \"" + connectionName +
                             "\" is a constant of the model where a layer's output is expected");
  ConnectionInfo& ci = getMutableConnectionInfo(connectionName);
  if (ci.containsTcNode())
    return;
  // A copy is needed: the entry that ci refers to is erased below, while its coefficients are
  // still used to build the polynomial.
  CoefficientsState coefs = ci.coefs;
  // With default coefficients the value is the source's own, so the source's node is shared and no
  // extra layer is made.
  if (coefs.isDefault()) {
    ci.tcNode = getConnectionInfo(coefs.getSource()).tcNode;
    return;
  }
  // From here on ci refers to nothing. The old entry gives way to the new node, which takes the
  // same name, so operators that refer to this connection find the layer.
  connectionInfos.erase(connectionName);
  auto& poly = addNode<PolyNode>(connectionName, {coefs.getSource()});
  poly.setCoeffs(coefs.getCoeffs());
  poly.setActivationType(PolyNode::polyActivation);
  finalizeNode(poly);
}

} // namespace norvanta
