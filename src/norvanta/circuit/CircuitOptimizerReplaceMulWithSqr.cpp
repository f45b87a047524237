/*
 * Replaces each multiplication of a node by itself with a squaring node that takes over its
 * metadata and consumers, in one walk over a circuit that must be ready before and after.
 */
#include "norvanta/circuit/CircuitOptimizerReplaceMulWithSqr.h"

#include "norvanta/circuit/Circuit.h"
#include "norvanta/circuit/NodeKinds.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/NorvantaTimer.h"

#include <iostream>
#include <vector>

namespace norvanta {
namespace circuit {

bool CircuitOptimizerReplaceMulWithSqr::isMulNode(const std::shared_ptr<Node>& node)
{
  return node->getKind() == NodeKind::MUL;
}

void CircuitOptimizerReplaceMulWithSqr::optimize(Circuit& circuit)
{
  NorvantaTimer::ScopedPush timer("CircuitOptimizerReplaceMulWithSqr::optimize");
  always_assert(circuit.isCircuitReady());
  if (verbosity >= VERBOSITY_DETAILED)
    std::cout << "Circuit optimization: Replace nodes Mul(In, In) with SQ(In)" << std::endl;

  int replaced = 0;
  forEachNodeInEditingOrder(circuit, false, [&](const std::shared_ptr<Node>& mul) {
    // The size test must come first, since it guards the reads of both ids. Operands match by
    // producer id only: Mul(5, 5) is replaced, while two different nodes with equal values are
    // left alone.
    if (!isMulNode(mul) || mul->getInputIds().size() < 2 ||
        mul->getInputIds()[0] != mul->getInputIds()[1])
      return;
    const std::vector<std::shared_ptr<Node>> inputs = mul->getInputs();
    const std::vector<uint64_t> inputIds = mul->getInputIds();
    std::shared_ptr<Node> square =
        std::make_shared<SquareNode>(static_cast<uint64_t>(circuit.allocateNodeId()));
    // A square reads its operand once, so one of the two equal ids is enough.
    square->addInputId(inputIds[0]);
    square->copyMetadata(mul);
    // Copied before the rewiring, so that the loop does not depend on a list the edits may change.
    const std::vector<std::shared_ptr<Node>> consumers = mul->getConsumers();
    for (const auto& c : consumers)
      Node::replaceInputs(c, mul, square);
    for (const auto& in : inputs)
      in->removeConsumer(mul->getId());
    if (verbosity >= VERBOSITY_DETAILED)
      std::cout << "replace (" << mul->getId() << "):" << mul->getGateListName() << "  with ("
                << square->getId() << "): " << square->getGateListName() << std::endl;
    // Done last, when the consumers already read the square and the producers no longer list the
    // multiplication.
    circuit.addNode(square);
    circuit.removeNode(mul);
    ++replaced;
  }, {NodeKind::MUL});
  if (verbosity >= VERBOSITY_LOW)
    std::cout << "Circuit optimization: Replace mul with sqr - replaced " << replaced << " nodes"
              << std::endl;
  always_assert(circuit.isCircuitReady());
}

} // namespace circuit
} // namespace norvanta
