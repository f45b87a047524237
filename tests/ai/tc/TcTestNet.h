#pragma once

// A stand-in for the encrypted network that owns a circuit: the profile, mode and
// configuration that the nodes read through the circuit.

#include "norvanta/ai/HeProfile.h"
#include "norvanta/ai/ModelMode.h"
#include "norvanta/ai/tc/NeuralNetConfig.h"
#include "norvanta/ai/tc/NeuralNetInterface.h"
#include "norvanta/ai/tc/TensorCircuit.h"

#include <optional>

namespace norvanta::testutil {

class StubNet : public NeuralNetInterface
{
public:
  HeProfile profile;
  ModelMode mode;
  NeuralNetConfig config;
  int baseChainIndex = -1;
  std::optional<int> fixedBatchSize;

  const HeProfile& getProfile() const override { return profile; }
  int getBaseChainIndex() const override { return baseChainIndex; }
  const ModelMode& getMode() const override { return mode; }
  std::optional<int> getRequirementForFixedBatchSize() const override { return fixedBatchSize; }

  // Makes this network the owner of tc.
  void own(TensorCircuit& tc) const
  {
    tc.setNeuralNet(this);
    tc.setNeuralNetConfig(&config);
  }
};

} // namespace norvanta::testutil
