/*
 * Overwrites each plain weight with an empty tensor, lets every node clear its own data, and then
 * updates the circuit's flags.
 */
#include "norvanta/ai/tc/steps/StepClearConfidentialInfo.h"

#include "norvanta/ai/tc/TensorCircuit.h"

namespace norvanta {

StepClearConfidentialInfo::~StepClearConfidentialInfo() = default;

void StepClearConfidentialInfo::apply(TensorCircuit& circuit)
{
  for (int i = 0; i < circuit.getNumNodes(); ++i) {
    TcNode& node = circuit.getNode(i);
    for (size_t w = 0; w < node.getPlainWeights().size(); ++w)
      node.setPlainWeight(static_cast<int>(w), DoubleTensor());
    node.stepClearConfidentialInfo();
  }
  // Changed last, so a node that throws leaves both flags as they were.
  circuit.clearFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS});
  circuit.setFlags({TensorCircuit::FLAG_CONFIDENTIAL_INFO_CLEARED});
}

} // namespace norvanta
