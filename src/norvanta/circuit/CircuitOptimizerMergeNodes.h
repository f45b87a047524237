#pragma once

#include "norvanta/circuit/CircuitOptimizer.h"

#include <map>
#include <memory>
#include <string>

namespace norvanta {
namespace circuit {

/// Merges duplicate nodes: two nodes of the same gate, parameters and producers
/// compute the same ciphertext, so one of them (the lower execution index) takes
/// over the consumers of the other, which is removed. Only PMUL, MUL, PADD, ADD,
/// PSUB, SUB, SQ, NEG, ROTATE, BOOTSTRAP, BOOTSTRAPREAL and SET_CI take part. One
/// sweep over the topological order; merges cascade within it.
class CircuitOptimizerMergeNodes : public CircuitOptimizer
{
public:
  /// @param usePlainInputSignatures when true, a plain operation is identified by
  ///        the content of its plaintext operand rather than by that operand's node.
  explicit CircuitOptimizerMergeNodes(Verbosity verbosity, bool usePlainInputSignatures = false)
      : CircuitOptimizer(verbosity), usePlainInputSignatures(usePlainInputSignatures)
  {
  }

  /// @throws assert_error "circuit.isCircuitReady()"; std::runtime_error for a
  ///         plaintext producer of an unexpected kind, for a BOOTSTRAPREAL duplicate
  ///         without two consumers ("Number of consumers of bootstrap real node is
  ///         not 2 "), and "Connecting consumer to a new input where the consumer
  ///         has a lower execution than the new input". Merges done before a throw stay.
  void optimize(Circuit& circuit) override;

  /// The node's signature: empty for the kinds that never merge, else the gate
  /// name followed by "-"-separated producers and parameters.
  std::string getNodeSignature(std::shared_ptr<Node> node, Circuit& circuit);
  /// The final test for two nodes whose signatures are equal.
  bool areNodesWithEqualSignaturesActuallyDuplicates(std::shared_ptr<Node> first,
                                                     std::shared_ptr<Node> second,
                                                     Circuit& circuit);
  bool isBootstrapRealNode(std::shared_ptr<Node> node);
  /// Whether `kept` is a BOOTSTRAPREAL node reading the two operands of `removed`
  /// in the other order.
  bool isSwapBootstrapRealDeadNode(std::shared_ptr<Node> kept, std::shared_ptr<Node> removed);
  /// @throws std::runtime_error "Connecting consumer to a new input where the
  ///         consumer has a lower execution than the new input", after printing the
  ///         three nodes, when the consumer would run before its new input.
  static void checkExecutionIndex(std::shared_ptr<Node> consumer, std::shared_ptr<Node> oldInput,
                                  std::shared_ptr<Node> newInput);
  /// Removes the node from the circuit and counts it under its gate name.
  void removeNode(std::shared_ptr<Node>& node, Circuit& circuit, int& removedCount,
                  std::map<std::string, int>& removedPerGate);

private:
  void mergeBootstrapReal(std::shared_ptr<Node>& kept, std::shared_ptr<Node>& removed,
                          Circuit& circuit, int& removedCount,
                          std::map<std::string, int>& removedPerGate);

  bool usePlainInputSignatures = false;
};

} // namespace circuit
} // namespace norvanta
