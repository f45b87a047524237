/*
 * Scales a circuit's values towards magnitude 1, then judges whether its bootstraps stay in the
 * backend's range and how far errors can move the outputs. The stages share one list of nodes,
 * indexed like the circuit's. readRanges rebuilds that list and the topological order, so it comes
 * first; scale writes factors into the circuit; recordBootstraps and recordScales copy back what
 * planning settled; describe works from those copies and the backend.
 */
#include "norvanta/ai/nn/BootstrapRangePlan.h"

#include "norvanta/ai/tc/TcNode.h"
#include "norvanta/ai/tc/TensorCircuit.h"
#include "norvanta/hebase/HeConfigRequirement.h"
#include "norvanta/hebase/HeContext.h"

#include <algorithm>
#include <cmath>

namespace norvanta {

namespace {

// Rejects 0, which would give an infinite scale factor, as well as NaN, infinity and the negative
// mark of an unknown range.
bool usableRange(double r) { return std::isfinite(r) && r > 0; }

} // namespace

void BootstrapRangePlan::readRanges(const TensorCircuit& circuit,
                                    const std::vector<double>& plainRanges,
                                    const std::vector<double>& plainSensitivities)
{
  nodes.assign(static_cast<size_t>(circuit.getNumNodes()), Node());
  order = circuit.getTopologicalOrder();
  rangesRecorded = !plainRanges.empty();
  // An index past the end, which includes every index into an empty vector, yields -1, the mark
  // for unknown.
  const auto plainValue = [](const std::vector<double>& values, int index) {
    return index >= 0 && index < static_cast<int>(values.size()) ? values[static_cast<size_t>(index)]
                                                                 : -1.0;
  };
  // In topological order a node's inputs are filled in before it, so the values it may inherit are
  // already final.
  for (int index : order) {
    const TcNode& tc = circuit.getNode(index);
    Node& n = nodes.at(static_cast<size_t>(index));
    n.name = tc.getTypeAndNameAsString();
    n.type = tc.getType();
    for (const TcNode* in : tc.getInputNodes())
      n.inputs.push_back(in->getIndexId());
    n.movesOnly = tc.onlyMovesValues();
    const int plainIndex = tc.getPlainCircuitIndex();
    if (plainIndex >= 0) {
      n.range = plainValue(plainRanges, plainIndex);
      n.sensitivity = plainValue(plainSensitivities, plainIndex);
    } else if (n.movesOnly && !n.inputs.empty()) {
      // Starting at 0 lets the maximum build up, and one unknown input makes the result unknown
      // for good: ranges 2 and 5 give 5, while 2, -1 and 5 give -1.
      n.range = 0;
      n.sensitivity = 0;
      for (int in : n.inputs) {
        const Node& p = nodes.at(static_cast<size_t>(in));
        n.range = p.range < 0 || n.range < 0 ? -1 : std::max(n.range, p.range);
        n.sensitivity =
            p.sensitivity < 0 || n.sensitivity < 0 ? -1 : std::max(n.sensitivity, p.sensitivity);
      }
    }
  }
}

std::string BootstrapRangePlan::unscalableNode(const TensorCircuit& circuit) const
{
  for (int i = 0; i < circuit.getNumNodes(); ++i)
    if (!circuit.getNode(i).isScalableIntoBootstrapRange())
      return circuit.getNode(i).getTypeAndNameAsString();
  return "";
}

void BootstrapRangePlan::scale(TensorCircuit& circuit)
{
  // Kept for describe, which passes it on as the reason nothing was scaled. The circuit's factors
  // are untouched when this returns early.
  unscalable = rangesRecorded ? unscalableNode(circuit) : "";
  if (!rangesRecorded || !unscalable.empty())
    return;
  // Producers come before consumers, so the output factor read from an input has already been
  // chosen in this pass.
  for (int index : order) {
    TcNode& tc = circuit.getNode(index);
    const Node& n = nodes.at(static_cast<size_t>(index));
    const std::vector<TcNode*>& inputs = tc.getInputNodes();
    for (size_t i = 0; i < inputs.size(); ++i) {
      const double produced = inputs[i]->getOutputScaleFactor();
      if (tc.getStoredInputScaleFactors().at(i) != produced)
        tc.setInputScaleFactor(produced, static_cast<int>(i));
    }
    // A layer whose largest recorded magnitude is 8 gets the factor 1/8, which brings that value
    // to 1. Without a usable range the layer's factor is not set here.
    if (tc.choosesOwnScale() && usableRange(n.range))
      tc.setOutputScaleFactor(TARGET_MAGNITUDE / n.range);
  }
}

void BootstrapRangePlan::recordBootstraps(const std::vector<int64_t>& bootstrapsPerNode)
{
  // The shorter of the two lists sets the limit; nodes beyond it keep the count they had, 0 after
  // readRanges.
  for (size_t i = 0; i < nodes.size() && i < bootstrapsPerNode.size(); ++i)
    nodes[i].bootstraps = bootstrapsPerNode[i];
}

void BootstrapRangePlan::recordScales(const TensorCircuit& circuit)
{
  for (int index : order) {
    const TcNode& tc = circuit.getNode(index);
    Node& n = nodes.at(static_cast<size_t>(index));
    n.outputScale = tc.getOutputScaleFactor();
    // Cleared so that a repeated call replaces the factors instead of appending to them.
    n.inputScales.clear();
    for (size_t i = 0; i < n.inputs.size(); ++i)
      n.inputScales.push_back(tc.getInputScaleFactor(static_cast<int>(i)));
  }
}

BootstrapRangeReport BootstrapRangePlan::describe(const HeContext& backend,
                                                  const HeConfigRequirement& req) const
{
  BootstrapRangeReport report;
  report.range = backend.getBootstrapRange(req);
  report.unscaledBecause = unscalable;
  if (!rangesRecorded) {
    report.unstated = "no value ranges are recorded (record a sample batch's with "
                      "NeuralNetPlain's recordValueRanges)";
    return report;
  }
  // The magnitude, under encryption, of input i of a node, and of its output.
  const auto inputMagnitude = [&](const Node& n, size_t i) {
    // The factor recorded at this node's own input is used; the producer's output factor stands in
    // when none was recorded. A range of 4 with a factor of -0.25 gives magnitude 1.
    const Node& p = nodes.at(static_cast<size_t>(n.inputs[i]));
    const double s = i < n.inputScales.size() ? n.inputScales[i] : p.outputScale;
    return p.range < 0 ? -1.0 : p.range * std::abs(s);
  };
  const auto outputMagnitude = [](const Node& n) {
    return n.range < 0 ? -1.0 : n.range * std::abs(n.outputScale);
  };

  std::string unknownAt;
  for (int index : order) {
    const Node& n = nodes.at(static_cast<size_t>(index));
    if (n.bootstraps == 0)
      continue;
    double m = outputMagnitude(n);
    // The loop stops at the first unknown input, because a maximum over the remaining ones could
    // understate what the node bootstraps.
    for (size_t i = 0; i < n.inputs.size() && m >= 0; ++i) {
      const double in = inputMagnitude(n, i);
      m = in < 0 ? -1 : std::max(m, in);
    }
    if (m < 0) {
      if (unknownAt.empty())
        unknownAt = n.name;
      // Going on after an unknown node lets the report still list the known nodes that leave the
      // range, and the largest known magnitude.
      continue;
    }
    report.largestBootstrapped = std::max(report.largestBootstrapped, m);
    // Written as a negation so that a NaN magnitude counts as outside.
    if (!(m <= report.range))
      report.outside.emplace_back(n.name, m);
  }
  if (!unknownAt.empty()) {
    report.unstated = "no range is recorded for the values layer " + unknownAt + " bootstraps";
    return report;
  }
  report.status = report.outside.empty() ? BootstrapRangeReport::WITHIN
                                         : BootstrapRangeReport::OUTSIDE;
  if (!report.outside.empty()) {
    report.unstated = "values leave the range the bootstrap keeps";
    return report;
  }

  // Each error in the units of the plain values, times how far it can move an output.
  // A node that bootstraps takes the bootstrap's error on its inputs and on its output:
  // where in the node the bootstrap falls is not recorded. Every layer that computes
  // also rounds, by a few units of the last of the fractional bits.
  const double rounding =
      req.fractionalPartPrecision > 10 ? std::exp2(-(req.fractionalPartPrecision - 10)) : 0.0;
  double bound = 0;
  for (int index : order) {
    const Node& n = nodes.at(static_cast<size_t>(index));
    // Such nodes add no error of their own. Skipping them here also keeps their unknown
    // sensitivity from ending the report.
    if (n.type == INPUT_NODE || (n.movesOnly && n.bootstraps == 0))
      continue;
    if (n.sensitivity < 0) {
      report.unstated = "the sensitivity of the outputs to layer " + n.name + " is not known";
      return report;
    }
    double local = n.movesOnly ? 0.0 : rounding;
    if (n.bootstraps > 0) {
      local += backend.getBootstrapError(req, outputMagnitude(n));
      for (size_t i = 0; i < n.inputs.size(); ++i) {
        const Node& p = nodes.at(static_cast<size_t>(n.inputs[i]));
        const double s = i < n.inputScales.size() ? std::abs(n.inputScales[i]) : 1.0;
        if (p.sensitivity < 0) {
          report.unstated = "the sensitivity of the outputs to layer " + p.name + " is not known";
          return report;
        }
        // The error sits on the producer's values, so it is weighted by the producer's sensitivity
        // and divided by the factor at this input to return to plain units.
        bound += p.sensitivity * backend.getBootstrapError(req, inputMagnitude(n, i)) / s;
      }
    }
    // Dividing by the output factor turns an encrypted-side error into plain units. A local error
    // of 2^-30 with factor 1/8 and sensitivity 2 adds 2 * 2^-30 * 8 = 2^-26.
    bound += n.sensitivity * local / std::abs(n.outputScale);
  }
  // One check after the sum is enough: an infinite error stays infinite or, times a sensitivity of
  // 0, becomes NaN, and both are caught.
  if (!std::isfinite(bound)) {
    report.unstated = backend.getLibraryName() + " states no error for its bootstrap";
    return report;
  }
  report.precisionBound = bound;
  return report;
}

} // namespace norvanta
