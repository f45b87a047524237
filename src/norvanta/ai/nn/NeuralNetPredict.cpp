#include "norvanta/ai/nn/NeuralNet.h"

#include <stdexcept>

namespace norvanta {

// Encrypted prediction, training and the network's own input/output encoder come with
// their own sources; until then the network refuses to run and hands out the generic
// encoder.

HeModel::CInputs NeuralNet::predictImpl(const CInputs&) const
{
  throw std::runtime_error("NeuralNet::predictImpl - encrypted prediction is not available in "
                           "this build");
}

void NeuralNet::fitImpl(const CInputs& inputs, std::shared_ptr<TrainingSetMetadata> metadata)
{
  HeModel::fitImpl(inputs, std::move(metadata));
}

void NeuralNet::fitBatchEnd() { HeModel::fitBatchEnd(); }

std::shared_ptr<ModelIoEncoderImpl> NeuralNet::createIoEncoderImpl() const
{
  return HeModel::createIoEncoderImpl();
}

} // namespace norvanta
