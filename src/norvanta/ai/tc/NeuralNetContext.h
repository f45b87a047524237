#pragma once

#include "norvanta/ai/tc/NeuralNetConfig.h"

#include <iosfwd>

namespace norvanta {

class TensorCircuit;
class NeuralNetInterface;

/// What a network's nodes and passes share: its configuration and links to its circuit
/// and to the network. It owns neither link; the owner sets them. A copy carries the
/// configuration only: its links are null until its own owner sets them.
class NeuralNetContext
{
public:
  NeuralNetContext() = default;
  NeuralNetContext(const NeuralNetContext& src) : config(src.config) {}
  NeuralNetContext& operator=(const NeuralNetContext& src);
  ~NeuralNetContext() = default;

  NeuralNetConfig& getConfig() { return config; }
  const NeuralNetConfig& getConfig() const { return config; }

  /// @throws assert_error "tensorCircuit != NULL" when unset.
  TensorCircuit& getTensorCircuit() const;
  /// @throws assert_error "neuralNet != NULL" when unset.
  const NeuralNetInterface& getNeuralNet() const;

  void setTensorCircuit(TensorCircuit* circuit) { tensorCircuit = circuit; }
  void setNeuralNet(const NeuralNetInterface* net) { neuralNet = net; }

  /// The configuration's binary form; returns the number of bytes written.
  std::streamoff save(std::ostream& out) const;
  /// @throws as NeuralNetConfig::load; returns the number of bytes read.
  std::streamoff load(std::istream& in);

private:
  NeuralNetConfig config;
  TensorCircuit* tensorCircuit = nullptr;
  const NeuralNetInterface* neuralNet = nullptr;
};

} // namespace norvanta
