/*
 * Settles the scale factors of a circuit so that both ends of an edge agree and, where permitted,
 * so do the two inputs of a node that is not a product. The constructor runs the whole pass: it
 * rejects nodes with too many inputs, records which inputs may be changed, levels the edges, and
 * then levels pairs of inputs, going over the edges again after each such change. A disagreement
 * is settled towards the lower scale.
 */
#include "norvanta/ai/tc/steps/StepScaleHandling.h"

#include "norvanta/ai/tc/NeuralNetConfig.h"
#include "norvanta/ai/tc/TensorCircuit.h"
#include "norvanta/ai/tc/steps/NeuralNetNonSequentialArchAnalyzer.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/base/MathUtils.h"

#include <iostream>
#include <stdexcept>

namespace norvanta {

namespace {

constexpr double tolerance = 1e-10;

} // namespace

StepScaleHandling::StepScaleHandling(TensorCircuit& tc) : circuit(tc)
{
  NorvantaTimer timer("StepScaleHandling");
  for (int i = 0; i < circuit.getNumNodes(); ++i) {
    const TcNode& node = circuit.getNode(i);
    if (node.getStoredInputScaleFactors().size() > 2)
      always_assert_fail("inputsScales.size() == 2", __FILE__, __LINE__, __func__);
  }
  // Taken before any scale is changed; the pair kept for a node tells whether its first and its
  // second input may be lowered.
  safeToChange = NeuralNetNonSequentialArchAnalyzer(circuit).getSafeToChange();
  makeNeighborsScalesEqual();
  makeMultipleInputsScalesEqual();
}

StepScaleHandling::~StepScaleHandling() = default;

bool StepScaleHandling::verbose() const
{
  return static_cast<int>(NeuralNetConfig::verbosity) > 2;
}

void StepScaleHandling::makeNeighborsScalesEqual()
{
  bool changed = circuit.getNumNodes() > 0;
  // Lowering one end can put that node out of step with its other neighbours, so the sweep repeats
  // until nothing moves. With an output scale of 1.0 and an input scale of 0.25, the output is set
  // to 0.25, and a change that reaches an edge already visited is picked up by the next sweep.
  while (changed) {
    changed = false;
    for (int i = 0; i < circuit.getNumNodes(); ++i) {
      TcNode& n = circuit.getNode(i);
      for (size_t j = 0; j < n.getInputNodes().size(); ++j) {
        TcNode& p = *n.getInputNodes()[j];
        const int input = static_cast<int>(j);
        const double out = p.getOutputScaleFactor();
        const double in = n.getInputScaleFactor(input);
        if (MathUtils::isLess(out, in, tolerance))
          n.setInputScaleFactor(out, input);
        else if (MathUtils::isLess(in, out, tolerance))
          p.setOutputScaleFactor(in);
        // A change counts only when what the sweep reads has moved: a setter whose value
        // the next sweep does not read would otherwise repeat the sweep for ever.
        const bool scaleMoved =
            p.getOutputScaleFactor() != out || n.getInputScaleFactor(input) != in;

        const std::vector<double> inPerFeatureScales = n.getInputPerFeatureScaleFactors();
        const std::vector<double> outPerFeatureScales = p.getOutputPerFeatureScaleFactors();
        // An empty list takes over the list at the other end of the edge. Two filled lists are not
        // merged: they must match exactly, while two empty ones pass the assertion.
        if (inPerFeatureScales.empty() && !outPerFeatureScales.empty())
          n.updatePerFeatureScaleFactors(outPerFeatureScales, true);
        else if (outPerFeatureScales.empty() && !inPerFeatureScales.empty())
          p.updatePerFeatureScaleFactors(inPerFeatureScales, false);
        else
          always_assert(inPerFeatureScales == outPerFeatureScales);
        const bool listMoved = n.getInputPerFeatureScaleFactors() != inPerFeatureScales ||
                               p.getOutputPerFeatureScaleFactors() != outPerFeatureScales;
        changed = changed || scaleMoved || listMoved;
        if (changed && verbose())
          std::cout << "Made output scale of node " << p.getIndexId() << " (" << out
                    << ") equal input scale of the following node " << n.getIndexId() << " (" << in
                    << ")" << std::endl;
      }
    }
  }
}

void StepScaleHandling::makeMultipleInputsScalesEqual()
{
  if (verbose())
    std::cout << "Making multiple inputs scales equal" << std::endl;
  const std::vector<int> order = circuit.getTopologicalOrder();
  bool changed = true;
  while (changed) {
    changed = false;
    for (int index : order) {
      TcNode& n = circuit.getNode(index);
      const size_t count = n.getStoredInputScaleFactors().size();
      if (count < 2)
        continue;
      always_assert(count == 2);
      const double s0 = n.getInputScaleFactor(0), s1 = n.getInputScaleFactor(1);
      // The factors of a product may keep different scales, so only the other two-input nodes are
      // levelled.
      if (n.isMultiplicativeBinaryOp() || MathUtils::isEqual(s0, s1, tolerance))
        continue;
      // With scales 0.5 and 1.0 the second input is the one to lower, so its permission decides;
      // without it the pair stays unequal and no error is raised.
      const bool lowerSecond = MathUtils::isLess(s0, s1, tolerance);
      const bool allowed =
          lowerSecond ? safeToChange.at(index).second : safeToChange.at(index).first;
      if (!allowed)
        continue;
      if (verbose())
        std::cout << "Making inputs scale factors of layer " << index << " equal" << std::endl;
      n.setInputScaleFactor(lowerSecond ? s0 : s1, lowerSecond ? 1 : 0);
      // Carries the lowered scale to the neighbours. That can move either input of this node
      // again, for instance through a shared ancestor, so both are read afresh before the check.
      makeNeighborsScalesEqual();
      const double a = n.getInputScaleFactor(0), b = n.getInputScaleFactor(1);
      if (!MathUtils::isEqual(a, b, tolerance))
        throw std::runtime_error("Scale handling could not make the input scales of node " +
                                 n.getStringId() + " equal: " + std::to_string(a) + " and " +
                                 std::to_string(b));
      // Levelling this node may have unbalanced one visited earlier, so the whole order is gone
      // through once more.
      changed = true;
    }
  }
  if (verbose()) {
    std::cout << "Done making multiple inputs scales equal" << std::endl;
    for (int index : order) {
      printScales(index);
      std::cout << "Chain index at end of node " << index << ": "
                << circuit.getNode(index).getOutputMetadata().chainIndex << std::endl;
    }
  }
}

void StepScaleHandling::printScales(int index) const
{
  const TcNode& node = circuit.getNode(index);
  std::cout << "Layer " << index << ", inputs scale factors:";
  const std::vector<double> scales = node.getInputScaleFactors();
  for (size_t k = 0; k < scales.size(); ++k)
    std::cout << " " << k << ": " << scales[k];
  std::cout << ", output scale factor: " << node.getOutputScaleFactor() << std::endl;
}

} // namespace norvanta
