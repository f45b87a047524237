/*
 * Prints the network's state and reports estimated running times. Time estimation brackets a
 * stretch of work: startOperationCountTrack begins counting on the context's operation counter,
 * and stopOperationCountTrack ends it and prices the counted operations with the caller's
 * measures. The millisecond figures it returns have the form that printTimeEstimationPerLayerType
 * takes for its shares.
 */
#include "norvanta/ai/nn/NeuralNet.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/OperationCounter.h"
#include "norvanta/base/PrintUtils.h"

#include <iostream>
#include <sstream>

namespace norvanta {

void NeuralNet::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "NeuralNet", title);
  out << std::endl;
  tensorCircuit.debugPrint("", verbosity, out);
}

void NeuralNet::internalPrintScales() const
{
  for (int i = 0; i < tensorCircuit.getNumNodes(); ++i) {
    const TcNode& node = tensorCircuit.getNode(i);
    std::ostringstream scales;
    PrintUtils::printArray(scales, node.getInputScaleFactors());
    std::cout << "Layer scales " << i << " in=" << scales.str()
              << " out=" << node.getOutputScaleFactor() << " " << node.getTypeAndNameAsString()
              << std::endl;
  }
}

void NeuralNet::startOperationCountTrack() const
{
  // The counter belongs to the context and not to this network, so other work on the same context
  // can enter the count.
  OperationCounter::of(getHeContext()).startOperationCountTrack();
}

std::pair<int64_t, int64_t>
NeuralNet::stopOperationCountTrack(const std::map<std::string, int64_t>& measures) const
{
  const OperationCounter& counter = OperationCounter::of(getHeContext());
  counter.stopOperationCountTrack();
  const int64_t total = counter.getEstimatedTime(measures);
  // Bootstraps come in two kinds, and both are taken out of the total so that they can be reported
  // apart.
  const int64_t boot = counter.getEstimatedTime(measures, heop::BOOTSTRAP) +
                       counter.getEstimatedTime(measures, heop::BOOTSTRAP_REAL);
  std::cout << "Estimated time (ms, excluding bootstrap): " << (total - boot) / 1000 << std::endl;
  if (boot > 999)
    std::cout << "Estimated bootstrap time (ms): " << boot / 1000 << std::endl;
  // Division by 1000 truncates: a total of 5400000 with 1200500 for bootstraps gives {4199, 1200}.
  return {(total - boot) / 1000, boot / 1000};
}

void NeuralNet::printTimeEstimationPerLayerType(const std::map<NodeType, int64_t>& msPerType,
                                                int64_t bootstrapMs) const
{
  // Bootstrap time is part of the base of the percentages: layers of 300 and 100 ms with 100 ms of
  // bootstraps print as 60%, 20% and 20%.
  int64_t total = bootstrapMs;
  for (const auto& [type, ms] : msPerType)
    total += ms;
  std::cout << std::endl << "Estimated times (ms) per layer type:" << std::endl;
  for (const auto& [type, ms] : msPerType)
    std::cout << TcNode::convertTypeToString(type) << ": " << ms << " ("
              << static_cast<double>(ms) * 100.0 / static_cast<double>(total) << "%)" << std::endl;
  if (bootstrapMs >= 1)
    std::cout << "Bootstrap time (ms): " << bootstrapMs << " ("
              << static_cast<double>(bootstrapMs) * 100.0 / static_cast<double>(total) << "%)"
              << std::endl;
}

} // namespace norvanta
