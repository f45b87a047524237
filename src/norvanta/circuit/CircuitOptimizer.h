#pragma once

#include "norvanta/circuit/Node.h"
#include "norvanta/base/Verbosity.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>

namespace norvanta {
namespace circuit {

class Circuit;
class Node;

/// Base of the passes that rewrite a ready circuit in place. A pass keeps every
/// result of the circuit exactly; it prints its summary from VERBOSITY_LOW, per-gate
/// counts from VERBOSITY_REGULAR and per-node lines from VERBOSITY_DETAILED, all to
/// standard output.
class CircuitOptimizer
{
public:
  explicit CircuitOptimizer(Verbosity verbosity) : verbosity(verbosity) {}
  virtual ~CircuitOptimizer();

  /// Rewrites the circuit in place.
  /// @throws assert_error "circuit.isCircuitReady()" for a circuit whose edges are
  ///         not built, before anything changes.
  virtual void optimize(Circuit& circuit) = 0;

  /// How many chain indexes the node consumes: its lowest input's chain index less
  /// its own; 0 for BOOTSTRAP, BOOTSTRAPREAL, SET_CI and nodes without inputs.
  /// @throws std::runtime_error "Unexpected rise of CI " when the node's chain
  ///         index lies above its lowest input's.
  int getNodeDepthConsumption(std::shared_ptr<Node>& node);
  /// The largest need among the node's consumers, 0 without consumers.
  /// @throws std::out_of_range when a consumer has no entry in needs.
  int getMaxConsumerNeeds(std::shared_ptr<Node>& node, std::map<unsigned long, int>& needs);

  Verbosity getVerbosity() const { return verbosity; }

protected:
  /// Calls f with every node of the circuit, producers first (consumers first when
  /// `backwards`), in the order the circuit keeps for the passes, without listing
  /// the nodes. f may add, remove and rewire nodes: the nodes it adds are not
  /// visited, nor are those it removes before the walk reaches them. With `onlyKinds`,
  /// only the nodes of those kinds are visited, and the others are not read.
  /// @throws as Circuit::getNodesInEditingOrder; what f throws.
  static void forEachNodeInEditingOrder(const Circuit& circuit, bool backwards,
                                        const std::function<void(const std::shared_ptr<Node>&)>& f,
                                        std::initializer_list<NodeKind> onlyKinds = {});
  /// One more than the largest node id of the circuit (0 without nodes): the size of
  /// a table indexed by id.
  static uint64_t getNodeIdBound(const Circuit& circuit);
  /// getNodeDepthConsumption without a reference to the node's owner.
  static int depthConsumptionOf(const Node& node);

  Verbosity verbosity;
};

} // namespace circuit
} // namespace norvanta
