#include "norvanta/ai/tc/NeuralNetContext.h"

#include "norvanta/base/AlwaysAssert.h"

namespace norvanta {

NeuralNetContext& NeuralNetContext::operator=(const NeuralNetContext& src)
{
  // The links belong to the owner of each context, so only the options travel.
  config = src.config;
  return *this;
}

TensorCircuit& NeuralNetContext::getTensorCircuit() const
{
  always_assert(tensorCircuit != NULL);
  return *tensorCircuit;
}

const NeuralNetInterface& NeuralNetContext::getNeuralNet() const
{
  always_assert(neuralNet != NULL);
  return *neuralNet;
}

std::streamoff NeuralNetContext::save(std::ostream& out) const { return config.save(out); }

std::streamoff NeuralNetContext::load(std::istream& in) { return config.load(in); }

} // namespace norvanta
