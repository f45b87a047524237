/*
 * Finds the output cache that a forward pass uses for a node. A run either holds caches of its
 * own, indexed by the node's position, or reaches into the nodes; `ownCaches`, fixed at
 * construction, decides which.
 */
#include "norvanta/ai/tc/TcRun.h"

#include "norvanta/ai/tc/TcNode.h"
#include "norvanta/ai/tc/TensorCircuit.h"

namespace norvanta {

TcRun::TcRun(const TensorCircuit& circuit, bool releaseConsumedOutputs)
    : circuit(&circuit), ownCaches(true), release(releaseConsumedOutputs),
      caches(static_cast<size_t>(circuit.getNumNodes()))
{
  for (int i = 0; i < circuit.getNumNodes(); ++i)
    caches[static_cast<size_t>(i)].reset(
        static_cast<int>(circuit.getNode(i).getOutputNodes().size()));
}

TcRun::TcRun(const TensorCircuit& circuit)
    : circuit(&circuit), ownCaches(false), release(false)
{
}

TcRun TcRun::overNodeCaches(const TensorCircuit& circuit)
{
  return TcRun(circuit);
}

TcOutputCache& TcRun::outputOf(const TcNode& node)
{
  // Must precede the lookup: `caches` is empty in such a run.
  if (!ownCaches)
    return node.outputCache;
  return caches.at(static_cast<size_t>(node.getIndexId()));
}

const TcOutputCache& TcRun::outputOf(const TcNode& node) const
{
  if (!ownCaches)
    return node.outputCache;
  return caches.at(static_cast<size_t>(node.getIndexId()));
}

bool TcRun::releasesConsumedOutputs() const
{
  // The circuit's flag is read at each call, so a later resetOutputCache changes the answer.
  return ownCaches ? release : circuit->getReleaseConsumedOutputs();
}

} // namespace norvanta
