#include "norvanta/ai/HeModel.h"

#include <stdexcept>

namespace norvanta {

// Recording a model as a circuit and running it through the circuit runner come with
// circuit execution of models; until then the circuit path refuses.
void HeModel::initCircuit(const PlainModel&, const PlainInputs&)
{
  throw std::logic_error("HeModel::initCircuit - circuit execution of models is not available yet");
}

void HeModel::initCircuitRunner()
{
  throw std::logic_error(
      "HeModel::initCircuitRunner - circuit execution of models is not available yet");
}

std::shared_ptr<const CTileTensor>
HeModel::runCircuit(const std::shared_ptr<const CTileTensor>&) const
{
  throw std::logic_error("HeModel::runCircuit - circuit execution of models is not available yet");
}

} // namespace norvanta
