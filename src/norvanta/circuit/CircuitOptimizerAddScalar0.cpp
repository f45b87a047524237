/*
 * Takes additions of zero out of a circuit by connecting each one's consumers straight to its
 * input. The walk offers only the two scalar addition kinds, the test on the scalar picks the
 * nodes to drop, and the edges are rewired before the node leaves the circuit.
 */
#include "norvanta/circuit/CircuitOptimizerAddScalar0.h"

#include "norvanta/circuit/Circuit.h"
#include "norvanta/circuit/NodeKinds.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/NorvantaTimer.h"

#include <cmath>
#include <iostream>
#include <vector>

namespace norvanta {
namespace circuit {

bool CircuitOptimizerAddScalar0::isAddScalar0(const std::shared_ptr<Node>& node)
{
  const std::optional<NodeKind> kind = node->getKind();
  if (kind == NodeKind::ADD_SCALAR_INT)
    return std::static_pointer_cast<AddScalarIntNode>(node)->param == 0;
  // A scalar of 5e-11 counts as zero, 1e-9 does not.
  if (kind == NodeKind::ADD_SCALAR_DOUBLE)
    return std::fabs(std::static_pointer_cast<AddScalarDoubleNode>(node)->param) < 1e-10;
  return false;
}

void CircuitOptimizerAddScalar0::optimize(Circuit& circuit)
{
  NorvantaTimer::ScopedPush timer("CircuitOptimizerAddScalar0::optimize");
  always_assert(circuit.isCircuitReady());
  if (verbosity >= VERBOSITY_DETAILED)
    std::cout << "Circuit optimization: Remove Add Scalar 0" << std::endl;

  int removed = 0;
  forEachNodeInEditingOrder(circuit, false, [&](const std::shared_ptr<Node>& node) {
    if (!isAddScalar0(node))
      return;
    // Both lists are copied, so the loops do not depend on lists that rewiring may change.
    const std::vector<std::shared_ptr<Node>> inputs = node->getInputs();
    const std::vector<std::shared_ptr<Node>> consumers = node->getConsumers();
    // Chains collapse in one walk: in x, +0, +0, y the first removal makes the second addition
    // read x, and the second makes y read x.
    for (const auto& c : consumers)
      Node::replaceInputs(c, node, inputs.at(0));
    for (const auto& in : inputs)
      in->removeConsumer(node->getId());
    if (verbosity >= VERBOSITY_DETAILED)
      std::cout << "Remove Add Scalar with 0: remove node (" << node->getId() << ") " << std::endl;
    circuit.removeNode(node);
    ++removed;
  }, {NodeKind::ADD_SCALAR_INT, NodeKind::ADD_SCALAR_DOUBLE});
  if (verbosity >= VERBOSITY_LOW)
    std::cout << "Circuit optimization: Remove Add Scalar with 0 - removed " << removed
              << " nodes" << std::endl;
}

} // namespace circuit
} // namespace norvanta
