#include "norvanta/circuit/Circuit.h"
#include "norvanta/circuit/NodeKinds.h"

#include <stdexcept>
#include <string>

namespace norvanta {
namespace circuit {

namespace {

// A node of another circuit would be unlinked there while a node of the same id
// was erased here: refused before anything changes.
void checkOwnNode(const NodeTable& table, std::mutex& mutex, const std::shared_ptr<Node>& node,
                  const char* operation)
{
  bool own;
  {
    std::lock_guard<std::mutex> lock(mutex);
    const std::shared_ptr<Node>* held = table.find(node->getId());
    own = held && *held == node;
  }
  if (!own)
    throw std::invalid_argument(std::string("Circuit::") + operation + " - node " +
                                std::to_string(node->getId()) + " is not a node of this circuit");
}

} // namespace

void Circuit::removeNode(std::shared_ptr<Node> node)
{
  if (!isCircuitReady())
    throw std::runtime_error("Can't remove a node before edges are built");
  checkOwnNode(nodeById, mutex, node, "removeNode");
  // Dropping a plain input would let a pass decide which parameters a circuit
  // reads; that choice stays with whoever recorded it.
  if (isUnlabeledParameters(node))
    throw std::runtime_error("Removing an unlabeled parameter leaks information");
  if (node->getKind() == NodeKind::OUTPUT)
    throw std::runtime_error("Cannot remove an output node");
  bool consumed = false;
  node->forEachConsumer([&](std::shared_ptr<Node>&&) { consumed = true; });
  if (consumed)
    throw std::runtime_error("Can't remove a node with consumers");

  // A producer feeding two operands is listed twice and loses both entries.
  for (const auto& producer : node->getInputs())
    producer->removeConsumer(node->getId());
  for (const std::string& g : node->getGroups())
    groups[g].erase(node->getId());
  node->clearEdges();
  leaveEditingOrder(*node);
  std::lock_guard<std::mutex> lock(mutex);
  nodeById.erase(node->getId());
}

void Circuit::deleteUnaryNodeAndReconnectInputToOutputs(std::shared_ptr<Node>& node)
{
  const std::vector<std::shared_ptr<Node>> inputs = node->getInputs();
  const std::vector<std::shared_ptr<Node>> consumers = node->getConsumers();
  if (inputs.size() != 1)
    throw std::runtime_error("Expecting unary node");
  checkOwnNode(nodeById, mutex, node, "deleteUnaryNodeAndReconnectInputToOutputs");
  for (const auto& c : consumers)
    Node::replaceInputs(c, node, inputs[0]);
  removeNode(node);
}

void Circuit::deleteBootstrapRealNodeAndReconnectInputsToOutputs(std::shared_ptr<Node>& node)
{
  if (node->getKind() != NodeKind::BOOTSTRAPREAL)
    throw std::runtime_error("Expecting BootstrapReal Node");
  const std::vector<std::shared_ptr<Node>> inputs = node->getInputs();
  const std::vector<std::shared_ptr<Node>> consumers = node->getConsumers();
  if (inputs.size() != 2 || consumers.size() != 2)
    throw std::runtime_error("Expecting two inputs and two consumers for BOOTSTRAPREAL node");
  auto s0 = std::dynamic_pointer_cast<SelectorNode>(consumers[0]);
  auto s1 = std::dynamic_pointer_cast<SelectorNode>(consumers[1]);
  if (!s0 || !s1)
    throw std::runtime_error("Expecting selector consumers for BOOTSTRAPREAL node");
  checkOwnNode(nodeById, mutex, node, "deleteBootstrapRealNodeAndReconnectInputsToOutputs");
  if (s0->outputIndex != 0)
    std::swap(s0, s1);

  // Output k of a bootstrap of two real ciphertexts is its operand k refreshed.
  const std::vector<std::shared_ptr<Node>> users0 = s0->getConsumers();
  for (const auto& c : users0)
    Node::replaceInputs(c, s0, inputs[0]);
  const std::vector<std::shared_ptr<Node>> users1 = s1->getConsumers();
  for (const auto& c : users1)
    Node::replaceInputs(c, s1, inputs[1]);
  removeNode(s0);
  removeNode(s1);
  removeNode(node);
}

} // namespace circuit
} // namespace norvanta
