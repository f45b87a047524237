#pragma once

#include <set>

namespace norvanta {

class TensorCircuit;

/// Reachability over the edges of a tensor circuit.
class GraphAlgorithms
{
public:
  /// The indices reachable from nodeId, itself included, following consumers when
  /// forward and producers when backward (breadth first).
  /// @throws std::runtime_error "Calculating reachable nodes in graph must go at least
  ///         in one direction: forward or backward"; std::out_of_range for a bad index.
  static std::set<int> getReachableNodes(const TensorCircuit& circuit, int nodeId, bool forward,
                                         bool backward);
  /// Every node is connected to the node at position 0 by edges in either direction.
  /// @throws std::out_of_range for an empty circuit.
  static bool isSingleComponent(const TensorCircuit& circuit);
};

} // namespace norvanta
