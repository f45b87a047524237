/*
 * Starts from the bounds of the input and lets each node turn its producers' bounds into its own,
 * then rescales the stated magnitude to what the encrypted run holds. The first node without
 * bounds ends the pass early with `bounded` still false. Otherwise the ends of all nodes without
 * consumers are folded into one output range, and `bounded` is set last.
 */
#include "norvanta/ai/tc/steps/TcBoundValues.h"

#include "norvanta/ai/tc/TensorCircuit.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <stdexcept>
#include <vector>

namespace norvanta {

TcBoundValues::Result TcBoundValues::apply(const TensorCircuit& circuit, const TcValueBounds& input)
{
  if (input.low.getShape() != input.high.getShape())
    throw std::invalid_argument("TcBoundValues: the input's ends differ in shape, " +
                                input.low.getShapeAsString() + " and " +
                                input.high.getShapeAsString());
  const int inputIndex = circuit.getInputNodeIndex();
  Result res;
  std::vector<std::optional<TcValueBounds>>& bounds = res.nodes;
  bounds.resize(static_cast<size_t>(circuit.getNumNodes()));
  // Just the two ends are taken from the caller; a `largest` or `scale` set on the input does not
  // reach the pass.
  TcValueBounds first = TcValueBounds::of(input.low, input.high);
  const int order = circuit.getNode(inputIndex).getInputShapes().at(0).getOrder();
  first.low.changeOrder(order);
  first.high.changeOrder(order);
  res.largest = first.largest;
  bounds.at(static_cast<size_t>(inputIndex)) = std::move(first);
  for (int index : circuit.getTopologicalOrder()) {
    if (index == inputIndex)
      continue;
    const TcNode& node = circuit.getNode(index);
    std::vector<TcValueBounds> ins;
    std::vector<double> scales;
    for (const TcNode* in : node.getInputNodes()) {
      // The producer's entry is filled by now: topological order puts it earlier, and a node
      // without bounds would have ended the pass.
      ins.push_back(*bounds.at(static_cast<size_t>(in->getIndexId())));
      scales.push_back(ins.back().scale);
    }
    std::optional<TcValueBounds> out;
    try {
      out = node.boundValues(ins);
    } catch (const std::exception& e) {
      std::throw_with_nested(std::runtime_error("The bounds of the values of " +
                                                node.getTypeAndNameAsString() +
                                                " could not be found: " + e.what()));
    }
    if (!out) {
      res.unbounded = node.getTypeAndNameAsString();
      return res;
    }
    out->scale = node.encryptedScale(scales);
    // Only the magnitude is rescaled, while low and high stay as the node stated them. A stated 8
    // with a held scale of 0.5 counts as 4.
    out->largest *= node.heldScale(scales);
    // Infinity times zero gives NaN, which std::max would drop here because its comparison is
    // false; infinity keeps the result an upper bound.
    if (std::isnan(out->largest))
      out->largest = HUGE_VAL;
    res.largest = std::max(res.largest, out->largest);
    bounds.at(static_cast<size_t>(index)) = std::move(out);
  }
  bool anyOutput = false;
  // The reversed infinite start lets the first element set both ends. Outputs within [-1, 2] and
  // [0, 5] give -1 and 5.
  res.outputLow = HUGE_VAL;
  res.outputHigh = -HUGE_VAL;
  for (int i = 0; i < circuit.getNumNodes(); ++i) {
    if (i == inputIndex || !circuit.getNode(i).getOutputNodes().empty())
      continue;
    const TcValueBounds& b = *bounds.at(static_cast<size_t>(i));
    for (int k = 0; k < b.low.size(); ++k) {
      res.outputLow = std::min(res.outputLow, b.low.at(k));
      res.outputHigh = std::max(res.outputHigh, b.high.at(k));
    }
    anyOutput = true;
  }
  // With the input as the sole node, nothing was folded in, and the infinite start values must not
  // be returned.
  if (!anyOutput)
    res.outputLow = res.outputHigh = 0;
  res.bounded = true;
  return res;
}

} // namespace norvanta
