/*
 * Gives the optimization passes their common tools: a walk over the nodes, a bound for tables
 * indexed by id, and measures of how many chain indexes nodes use and need. The walk and the bound
 * draw on the circuit, while the two measures read only a node and its direct neighbours.
 */
#include "norvanta/circuit/CircuitOptimizer.h"

#include "norvanta/circuit/Circuit.h"
#include "norvanta/circuit/Node.h"

#include <algorithm>
#include <stdexcept>

namespace norvanta {
namespace circuit {

CircuitOptimizer::~CircuitOptimizer() = default;

void CircuitOptimizer::forEachNodeInEditingOrder(
    const Circuit& circuit, bool backwards,
    const std::function<void(const std::shared_ptr<Node>&)>& f,
    std::initializer_list<NodeKind> onlyKinds)
{
  static_assert(heop::GATE_COUNT <= 64, "a kind is a bit of a 64-bit mask");
  uint64_t kinds = 0;
  // An empty list leaves the mask at 0, which stands for no filter.
  for (NodeKind k : onlyKinds)
    kinds |= uint64_t(1) << static_cast<int>(k);
  circuit.walkEditingOrder(backwards, kinds, f);
}

uint64_t CircuitOptimizer::getNodeIdBound(const Circuit& circuit)
{
  std::lock_guard<std::mutex> lock(circuit.mutex);
  return circuit.nodeById.empty() ? 0 : circuit.nodeById.lastId() + 1;
}

int CircuitOptimizer::getNodeDepthConsumption(std::shared_ptr<Node>& node)
{
  return depthConsumptionOf(*node);
}

int CircuitOptimizer::depthConsumptionOf(const Node& node)
{
  // Settled before the rise check below, so these kinds may lie above their inputs without an
  // exception.
  const std::optional<NodeKind> kind = node.getKind();
  if (kind == NodeKind::BOOTSTRAP || kind == NodeKind::BOOTSTRAPREAL || kind == NodeKind::SET_CI)
    return 0;
  if (node.getInputs().empty())
    return 0;
  int m = -1; // no input seen yet
  // Inputs at 7 and 5 give m = 5; a node at 4 then consumes 1.
  for (const auto& in : node.getInputs())
    if (m == -1 || in->getChainIndex() < m)
      m = in->getChainIndex();
  if (node.getChainIndex() > m)
    throw std::runtime_error("Unexpected rise of CI ");
  return m - node.getChainIndex();
}

// Every consumer needs its entry first, so a pass that fills needs while walking must go
// backwards.
int CircuitOptimizer::getMaxConsumerNeeds(std::shared_ptr<Node>& node,
                                          std::map<unsigned long, int>& needs)
{
  int res = 0;
  for (const auto& c : node->getConsumers())
    res = std::max(res, needs.at(c->getId()));
  return res;
}

} // namespace circuit
} // namespace norvanta
