#pragma once

// The concerns of a network's prediction pass besides computing its nodes: placing the
// nodes on GPUs, comparing with expected values when debugging, timing each layer and
// estimating the time from operation counts. Each lives in the pass, never in the
// network, so that passes run side by side.

#include "norvanta/ai/nn/NeuralNet.h"
#include "norvanta/base/Device.h"
#include "norvanta/base/NorvantaTimer.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace norvanta {

class CTileTensor;
class HeContext;
class TcNode;
class TcRun;

/// One concern of a prediction pass, told about every node in the order of the pass.
/// The pass calls enterPosition for every position, beforeNode, around and afterNode
/// for every node that computes (all but the input node) in the order of its
/// observers, and afterPass, on success only, in the reverse order.
class PassObserver
{
public:
  virtual ~PassObserver() = default;
  /// The pass reaches the position-th of the nodes in order, the input node included.
  virtual void enterPosition(int /*position*/) {}
  /// Before the node computes; its inputs are in the run.
  virtual void beforeNode(const TcNode& /*node*/, TcRun& /*run*/) {}
  /// Runs compute, the node's computation.
  virtual void around(const TcNode& /*node*/, const std::function<void()>& compute)
  {
    compute();
  }
  /// After the node computed `output`.
  virtual void afterNode(const TcNode& /*node*/, const CTileTensor& /*output*/) {}
  virtual void afterPass() {}
};

/// Spreads the pass over the GPUs: the node at position i of n runs with the default
/// device GPU (i * gpuCount) / n, its inputs moved there. The device is the context's
/// own, so one pass at a time may move it; it is put back on every exit.
class GpuPlacement : public PassObserver
{
public:
  /// @throws std::runtime_error when another pass is moving the context's device.
  GpuPlacement(const HeContext& he, int numPositions);
  ~GpuPlacement() override;
  GpuPlacement(const GpuPlacement&) = delete;
  GpuPlacement& operator=(const GpuPlacement&) = delete;

  void enterPosition(int position) override;
  void beforeNode(const TcNode& node, TcRun& run) override;
  void afterPass() override;

private:
  const HeContext& he;
  const Device saved;
  const int gpuCount;
  const int numPositions;
  int deviceId = 0;
};

/// Times each layer in a section of its own, printed with the memory after the layer,
/// and prints the times summed per layer type after the pass.
class LayerTiming : public PassObserver
{
public:
  /// perLayer: whether each layer is timed; otherwise only the (empty) summary prints.
  explicit LayerTiming(bool perLayer) : perLayer(perLayer) {}
  void around(const TcNode& node, const std::function<void()>& compute) override;
  void afterPass() override;

private:
  const bool perLayer;
  std::map<NodeType, NorvantaTimer::SectionInfo> perType;
};

/// Counts the operations of each layer on the counting context and prints the time
/// they are estimated to take, per layer type, after the pass.
class OperationEstimates : public PassObserver
{
public:
  OperationEstimates(const NeuralNet& net, std::map<std::string, int64_t> measures)
      : net(net), measures(std::move(measures))
  {
  }
  void beforeNode(const TcNode& node, TcRun& run) override;
  void afterNode(const TcNode& node, const CTileTensor& output) override;
  void afterPass() override;

private:
  const NeuralNet& net;
  const std::map<std::string, int64_t> measures;
  std::map<NodeType, int64_t> perType;
  int64_t bootstrap = 0;
};

/// Compares each layer's decrypted output with what the network was given to expect
/// (ONNX outputs, a plain forward pass, the plain layer run on the same decrypted
/// inputs) and checks argmax layers; drops the ONNX expectations after the pass.
class NeuralNet::PassComparer : public PassObserver
{
public:
  explicit PassComparer(const NeuralNet& net);
  void beforeNode(const TcNode& node, TcRun& run) override;
  void afterNode(const TcNode& node, const CTileTensor& output) override;
  void afterPass() override;

private:
  const NeuralNet& net;
  const bool verbose;
  // Decrypting for a comparison needs the secret key, which a recording or
  // server-side context lacks.
  const bool canCompare;
  // The plain layer of the current node and its decrypted inputs, when it runs.
  const TcNode* plainNode = nullptr;
  std::vector<DoubleTensor> plainInputs;
};

} // namespace norvanta
