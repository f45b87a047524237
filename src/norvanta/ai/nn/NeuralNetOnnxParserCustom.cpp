/*
 * Turns the two operators that no standard domain defines, PolyApprox and RotaryEmbedding, into
 * nodes of the network. Both parsers take the same path: check the counts of inputs and outputs
 * and the attribute names, make sure the input comes from a layer, add the node under the output's
 * name, fill its fields from the attributes, and finalize it last. Settings are checked after the
 * node has been added, so a refusal is an exception that leaves a node not yet finalized.
 */
#include "norvanta/ai/nn/NeuralNetOnnxParser.h"

#include "norvanta/ai/nn/impl/OnnxProto.h"
#include "norvanta/ai/tc/nodes/PolyApproxNode.h"
#include "norvanta/ai/tc/nodes/RotaryEncodingNode.h"

#include <cmath>
#include <iomanip>
#include <iostream>
#include <stdexcept>

namespace norvanta {

namespace {

// The largest denominator that power normalisation handles: 2^23.
constexpr double maxAllowedDenominator = 8388608;

} // namespace

// The attribute list below is the union of what all methods take, so an attribute that belongs to
// another method passes the name check and is then not read by the chosen branch.
void NeuralNetOnnxParser::parsePolyApproxOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 1);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"function", "approximation_method", "num_iterations", "scale",
                                "composition", "min_input", "max_input", "epsilon",
                                "max_denominator", "max_diff", "dim", "power"});
  const std::string input = getInputNameByIndex(node, 0);
  // The input may so far be only a polynomial held in its connection's coefficients. This call
  // gives it a node, which the new node can then take as its input, and it throws if the input is
  // a constant of the model.
  addActivationLayerIfNeeded(input);
  auto& approx = addNode<PolyApproxNode>(node.output(0), {input});
  approx.function = getNodeStringAttributeByName(node, "function");
  approx.approximationMethod = getNodeStringAttributeByName(node, "approximation_method");
  const bool print = verbosity >= VERBOSITY_DETAILED;
  if (print)
    std::cout << "Custom approximation operator: " << std::endl
              << "   function='" << approx.function << "'" << std::endl
              << "   method='" << approx.approximationMethod << "'" << std::endl;

  // Every method reads its own settings; an unknown one keeps the node's defaults, and
  // the node refuses it when it runs.
  const std::string& method = approx.approximationMethod;
  if (method == PolyApproxNode::APPROXIMATION_METHOD_GOLDSCHMIDT) {
    setNodeAttributeByName(approx.numIterations, node, "num_iterations");
    // Scale is optional for this method, and 1.0 stands in when the model leaves it out. The GELU
    // branch reads its scale without such a default.
    setNodeAttributeByNameWithDefault(approx.scale, node, "scale", 1.0);
    if (print)
      std::cout << "   scale=" << approx.scale << std::endl
                << "   num_iterations=" << approx.numIterations << std::endl;
  } else if (method == PolyApproxNode::APPROXIMATION_METHOD_RELU_BY_ROOTS) {
    setNodeAttributeByName(approx.minInput, node, "min_input");
    setNodeAttributeByName(approx.maxInput, node, "max_input");
    // The approximation divides by the larger magnitude, so the range must be one.
    if (!(std::isfinite(approx.minInput) && std::isfinite(approx.maxInput) &&
          approx.minInput < approx.maxInput))
      throw std::invalid_argument("PolyApprox node " + node.output(0) + ": the ReLU range [" +
                                  std::to_string(approx.minInput) + ", " +
                                  std::to_string(approx.maxInput) +
                                  "] is not a finite range whose min_input is below its "
                                  "max_input");
    if (print)
      std::cout << "   min_input=" << approx.minInput << std::endl
                << "   max_input=" << approx.maxInput << std::endl;
  } else if (method == PolyApproxNode::APPROXIMATION_METHOD_GELU_BY_SIGMOID) {
    setNodeAttributeByName(approx.scale, node, "scale");
    approx.composition = getNodeStringAttributeByName(node, "composition");
    // Twenty digits show the scale to the full precision of a double. Precision is a lasting state
    // of std::cout, so it is put back to 6, the stream's standard value, for whatever is printed
    // next.
    if (print)
      std::cout << "   scale=" << std::setprecision(20) << approx.scale << std::setprecision(6)
                << std::endl
                << "   composition=" << approx.composition << std::endl;
  } else if (method == PolyApproxNode::APPROXIMATION_METHOD_POWER_NORM) {
    setNodeAttributeByName(approx.epsilon, node, "epsilon");
    setNodeAttributeByName(approx.maxDenominator, node, "max_denominator");
    setNodeAttributeByName(approx.power, node, "power");
    setNodeAttributeByName(approx.dim, node, "dim");
    setNodeAttributeByName(approx.numIterations, node, "num_iterations");
    if (print)
      std::cout << "   epsilon=" << approx.epsilon << std::endl
                << "   max_denominator=" << approx.maxDenominator << std::endl
                << "   power=" << approx.power << std::endl
                << "   dim=" << approx.dim << std::endl
                << "   numIterations=" << approx.numIterations << std::endl;
    // The limit itself is accepted: 8388608 passes and 8388609 throws. The settings are printed
    // before this test, so a detailed log shows the refused value.
    if (approx.maxDenominator > maxAllowedDenominator)
      throw std::runtime_error("Maximal allowed value for maxDenominator is " +
                               std::to_string(maxAllowedDenominator));
  } else if (method == PolyApproxNode::APPROXIMATION_METHOD_TOURNAMENT) {
    setNodeAttributeByName(approx.maxDiff, node, "max_diff");
    setNodeAttributeByName(approx.dim, node, "dim");
    if (print)
      std::cout << "   max_diff=" << approx.maxDiff << std::endl
                << "   dim=" << approx.dim << std::endl;
  }
  // Must stay after the branches, since they set the fields that the finished node is to carry.
  finalizeNode(approx);
}

// The single input is the value to rotate. The rotation itself is described by attributes alone,
// so no angle tables are expected as further inputs.
void NeuralNetOnnxParser::parseRotaryEmbeddingOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 1);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"seq_dim_index", "heads_dim_index", "hidden_dim_index",
                                "rotary_variant", "affected_segment_size", "base"});
  const std::string input = getInputNameByIndex(node, 0);
  addActivationLayerIfNeeded(input);
  auto& rotary = addNode<RotaryEncodingNode>(node.output(0), {input});
  rotary.setName(node.name());
  const std::string variant = getNodeStringAttributeByName(node, "rotary_variant");
  // Compared as exact text, so a different spelling or case of the variant is refused too.
  if (variant != "rotate_half")
    throw std::runtime_error("RotaryEmbedding operator currently supports \"rotate_half\" variant "
                             "only. The following variant was given: " +
                             variant);
  int segment = 0;
  setNodeAttributeByName(segment, node, "affected_segment_size");
  // The segment is split into two equal halves, and an odd size would lose one element in the
  // integer division: 7 / 2 gives 3, and 3 + 3 is 6. Testing against 0 also catches negative odd
  // sizes, whose remainder is -1.
  if (segment % 2 != 0)
    throw std::runtime_error("RotaryEmbedding operator supports \"affected_segment_size\" of even "
                             "value only. The following size was given: " +
                             std::to_string(segment));
  // A segment of 64 gives 32 and 32.
  rotary.size1 = segment / 2;
  rotary.size2 = segment / 2;
  // The three dimension indexes go to the node as the model gives them; no range is checked here.
  setNodeAttributeByName(rotary.sequenceDim, node, "seq_dim_index");
  setNodeAttributeByName(rotary.headsDim, node, "heads_dim_index");
  setNodeAttributeByName(rotary.hiddenDim, node, "hidden_dim_index");
  setNodeAttributeByName(rotary.embeddingMatrixBase, node, "base");
  finalizeNode(rotary);
}

} // namespace norvanta
