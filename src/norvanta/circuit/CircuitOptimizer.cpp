#include "norvanta/circuit/CircuitOptimizer.h"

#include "norvanta/circuit/Node.h"

#include <algorithm>
#include <stdexcept>

namespace norvanta {
namespace circuit {

CircuitOptimizer::~CircuitOptimizer() = default;

int CircuitOptimizer::getNodeDepthConsumption(std::shared_ptr<Node>& node)
{
  const std::optional<NodeKind> kind = node->getKind();
  if (kind == NodeKind::BOOTSTRAP || kind == NodeKind::BOOTSTRAPREAL || kind == NodeKind::SET_CI)
    return 0;
  if (node->getInputs().empty())
    return 0;
  int m = -1; // no input seen yet
  for (const auto& in : node->getInputs())
    if (m == -1 || in->getChainIndex() < m)
      m = in->getChainIndex();
  if (node->getChainIndex() > m)
    throw std::runtime_error("Unexpected rise of CI ");
  return m - node->getChainIndex();
}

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
