#pragma once

#include <optional>

namespace norvanta {

class HeProfile;
class ModelMode;

/// What the tensor circuit and its passes read of the encrypted network that owns
/// the circuit. The network implements it; the circuit keeps a non-owning pointer.
class NeuralNetInterface
{
public:
  virtual ~NeuralNetInterface();

  /// The profile under which the network was initialised.
  virtual const HeProfile& getProfile() const = 0;
  /// The chain index at which the network's inputs are expected.
  virtual int getBaseChainIndex() const = 0;
  /// The model mode the network is packed for.
  virtual const ModelMode& getMode() const = 0;
  /// The batch size that the model requires, if any.
  virtual std::optional<int> getRequirementForFixedBatchSize() const = 0;
};

} // namespace norvanta
