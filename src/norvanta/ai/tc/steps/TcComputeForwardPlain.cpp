/*
 * Checks the flags and the buffer size, places the input in its node's entry, then runs the other
 * nodes so that each finds its producers' outputs in the shared buffer. When outputs need not be
 * kept, a count of pending reads decides whether a tensor is copied or moved to its reader.
 */
#include "norvanta/ai/tc/steps/TcComputeForwardPlain.h"

#include "norvanta/ai/tc/TensorCircuit.h"

#include <exception>
#include <stdexcept>
#include <utility>

namespace norvanta {

void TcComputeForwardPlain::apply(const TensorCircuit& circuit,
                                  const std::vector<std::shared_ptr<const DoubleTensor>>& inputs)
{
  const std::vector<int> order = circuit.getTopologicalOrder();
  const int inputIndex = circuit.getInputNodeIndex();
  circuit.assertHasFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS, TensorCircuit::FLAG_INIT_ARCH},
                         "Running compute-forward-plain");
  if (outputs.size() != static_cast<size_t>(circuit.getNumNodes()))
    throw std::invalid_argument("The plain forward pass needs one output entry per node: " +
                                std::to_string(circuit.getNumNodes()) + " nodes, " +
                                std::to_string(outputs.size()) + " entries");
  const std::shared_ptr<const DoubleTensor>& first = inputs.at(0);
  if (!first)
    throw std::invalid_argument("The plain forward pass was given a null input");
  // The caller's tensor is shared and const, so the change of order is made on a copy.
  DoubleTensor input = *first;
  const TcNode& inputNode = circuit.getNode(inputIndex);
  input.changeOrder(inputNode.getInputShapes().at(0).getOrder());
  outputs.at(inputIndex) = std::move(input);
  // How many reads of each output are still to come: the last one may take the tensor.
  std::vector<int> readsLeft(outputs.size(), 0);
  // Counts reads, not readers: a node that lists one producer twice adds 2.
  if (!keepEveryOutput)
    for (int index : order)
      for (const TcNode* in : circuit.getNode(index).getInputNodes())
        ++readsLeft.at(in->getIndexId());
  for (int index : order) {
    if (index == inputIndex)
      continue;
    const TcNode& node = circuit.getNode(index);
    std::vector<DoubleTensor> nodeInputs;
    nodeInputs.reserve(node.getInputNodes().size());
    for (const TcNode* in : node.getInputNodes()) {
      const int from = in->getIndexId();
      // An output with two reads is copied while the count drops to 1 and moved when it reaches 0.
      // The last node's entry is exempt since it is the result. The move happens before the node
      // runs, so an entry handed over is not restored if the node throws.
      if (!keepEveryOutput && --readsLeft.at(from) == 0 && from != order.back())
        nodeInputs.push_back(std::move(outputs.at(from)));
      else
        nodeInputs.push_back(outputs.at(from));
    }
    const std::string prefix =
        "Tensor circuit plain forward pass of " + node.getTypeAndNameAsString() + " layer failed";
    try {
      outputs.at(node.getIndexId()) = node.tcComputeForwardPlainWrapper(nodeInputs);
    } catch (const std::exception& e) {
      // The original exception stays reachable as the nested one; something not derived from
      // std::exception is replaced by a plain message below.
      std::throw_with_nested(std::runtime_error(prefix + ": " + e.what()));
    } catch (...) {
      throw std::runtime_error(prefix + ": unknown exception");
    }
  }
}

} // namespace norvanta
