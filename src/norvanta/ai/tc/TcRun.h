#pragma once

#include "norvanta/ai/tc/TcOutputCache.h"

#include <vector>

namespace norvanta {

class TcNode;
class TensorCircuit;

/// What one encrypted forward pass of a circuit changes: every node's output cache and
/// end time. A pass over a run of its own leaves the shared circuit untouched, so that
/// passes of one prepared circuit run from several threads at once. The circuit must
/// outlive the run and keep its nodes while the run is used.
class TcRun
{
public:
  /// A run over caches of its own, one per node of the circuit, each expecting one read
  /// per consumer edge; `releaseConsumedOutputs` drops an output once all have read it.
  TcRun(const TensorCircuit& circuit, bool releaseConsumedOutputs);

  /// A run over the nodes' own caches, for the single-threaded passes (training, packing)
  /// that inspect the nodes' outputs afterwards; the circuit's flag says whether
  /// consumed outputs are released.
  static TcRun overNodeCaches(const TensorCircuit& circuit);

  /// The cache of a node of the circuit.
  /// @throws std::out_of_range for a node outside the circuit's positions.
  TcOutputCache& outputOf(const TcNode& node);
  const TcOutputCache& outputOf(const TcNode& node) const;

  bool releasesConsumedOutputs() const;
  const TensorCircuit& getCircuit() const { return *circuit; }

private:
  explicit TcRun(const TensorCircuit& circuit);

  const TensorCircuit* circuit;
  bool ownCaches;
  bool release;
  std::vector<TcOutputCache> caches;
};

} // namespace norvanta
