#pragma once

#include "norvanta/ai/tc/TcPacking.h"

#include <string>
#include <vector>

namespace norvanta {

class TcNode;
class TensorCircuit;

/// Decides how every tensor of a circuit with plain weights is laid out in tiles: walks
/// the nodes from the input, lets each node fix its packing choices from the layouts of
/// its inputs (TcNode::stepConfigurePacking, through this pass's TcPacking side), and runs
/// each node once on a dry-run context to learn the layout of its output. Sets "packing".
/// The circuit is not owned and must outlive the step; while the step runs the circuit is
/// on the dry-run context and nothing else may use it.
class StepPacking : public TcPacking
{
public:
  explicit StepPacking(TensorCircuit& circuit) : StepPacking(circuit, false) {}
  ~StepPacking() override;
  StepPacking(const StepPacking&) = delete;
  StepPacking& operator=(const StepPacking&) = delete;

  /// Runs the pass once.
  /// @throws std::runtime_error "StepPacking: tensor-circuit is missing required flags
  ///         [plain_weights]"; std::runtime_error "NeuralNet not set" for a circuit no
  ///         network owns, or without a context (nothing changed then); HeModelAbort when the dry
  ///         run reaches its abort chain index (the circuit's own context then has its abort flag
  ///         raised); std::runtime_error "Neural network forward pass of <node> layer failed:
  ///         <reason>" nested over a node's simulation error; std::bad_cast for a node
  ///         whose class does not match its kind; the nodes' packing errors unwrapped. Without
  ///         "packing" set, the circuit may hold the repacking nodes inserted so far.
  void apply();

  /// The mode of the circuit's configuration.
  std::string getMode() const;
  std::vector<TcNode*> getNodesInTopologicalOrder();

  bool isCustomGeneration() const override { return customGeneration; }
  RepackNode& repackInput(TcNode& node, int input, const RepackSetUp& setUp) override;
  RepackNode& repackOutput(TcNode& node, std::optional<int> output,
                           const RepackSetUp& setUp) override;
  void remapInput(TcNode& node, int input, const TensorDimensionMapping& mapping,
                  const TTShape& shape) override;

protected:
  /// The packing of token generation when customGeneration is set.
  StepPacking(TensorCircuit& circuit, bool customGeneration)
      : circuit(circuit), customGeneration(customGeneration)
  {
  }

private:
  /// Runs one node on the dry-run context, wrapping its errors with its id.
  static void simulate(TcNode& node);

  TensorCircuit& circuit;
  const bool customGeneration;
};

} // namespace norvanta
