/*
 * Checks the structure of a tensor circuit and exports it in readable forms.
 * validateLegalSimpleCircuit looks at the graph as a network: one input node, one connected
 * component, the right number of inputs per node. assertIntegrity looks at the bookkeeping
 * underneath, where the nodes vector, each node's indexId and the linked list from firstNode to
 * lastNode must agree. getTopologicalOrder follows that same list, while outputToGraph goes
 * through the vector and the input edges.
 */
#include "norvanta/ai/tc/GraphAlgorithms.h"
#include "norvanta/ai/tc/TensorCircuit.h"

#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/Directories.h"
#include "norvanta/base/SafeFileWriter.h"

#include <iostream>
#include <sstream>
#include <stdexcept>

namespace norvanta {

// Throws std::runtime_error at the first rule broken. The emptiness check has to come first,
// because a later one reads nodes[0].
void TensorCircuit::validateLegalSimpleCircuit() const
{
  if (nodes.empty())
    throw std::runtime_error("Tensor circuit is empty");
  if (getNumNodes(INPUT_NODE) != 1)
    throw std::runtime_error("Tensor circuit must contain a single input node");
  if (nodes[0]->getType() != INPUT_NODE)
    throw std::runtime_error("The first node of the tensor circuit be an input node");
  if (nodes.size() == 1)
    throw std::runtime_error("Tensor circuit contains an input node only");
  if (!GraphAlgorithms::isSingleComponent(*this))
    throw std::runtime_error("Tensor circuit is not a single component");
  for (const auto& node : nodes) {
    const int expected = node->getExpectedNumInputs();
    const int given = static_cast<int>(node->inputNodes.size());
    if (expected != given)
      throw std::runtime_error("Node " + node->getTypeAndNameAsString() + " is expected to have " +
                               std::to_string(expected) + " inputs, " + std::to_string(given) +
                               " given");
  }
}

// Walks the topological list once and requires that each node points back to this circuit, sits in
// nodes at its own indexId, and has a topologicalPrev equal to the node just left. It does not
// look at the input edges, so the order of producers and consumers plays no part here.
void TensorCircuit::assertIntegrity() const
{
  if (nodes.empty()) {
    if (firstNode != nullptr)
      throw std::runtime_error("There are no nodes, but firstNode is set");
    if (lastNode != nullptr)
      throw std::runtime_error("There are no nodes, but lastNode is set");
    return;
  }
  if (firstNode == nullptr)
    throw std::runtime_error("There are nodes, but firstNode is not set");
  if (lastNode == nullptr)
    throw std::runtime_error("There are nodes, but lastNode is not set");
  std::vector<bool> visited(nodes.size(), false);
  const TcNode* prev = nullptr;
  // The loop needs no end condition: it returns at the node without a next pointer, and a cycle
  // runs into the visited check. With links 0, 2, 1 and back to 2, the second arrival at node 2
  // throws.
  for (const TcNode* node = firstNode;; node = node->topologicalNext) {
    if (node->tensorCircuit != this) {
      std::ostringstream msg;
      msg << "Node " << node->getStringId() << " has a tensorCircuit pointer "
          << static_cast<const void*>(node->tensorCircuit) << " that mismatches this "
          << static_cast<const void*>(this);
      throw std::runtime_error(msg.str());
    }
    const int id = node->indexId;
    // Must precede the uses of id as an index into visited and nodes.
    if (id < 0 || id >= static_cast<int>(nodes.size()))
      throw std::runtime_error("Node with illegal id " + std::to_string(id));
    if (visited[id])
      throw std::runtime_error("Toplogical order visits node " + std::to_string(id) + " twice");
    visited[id] = true;
    if (nodes[id].get() != node)
      throw std::runtime_error("Node " + node->getStringId() + " mismatches node at " +
                               std::to_string(id) + " location " + nodes[id]->getStringId());
    if (node->topologicalPrev != prev)
      throw std::runtime_error("Node prev pointer mismatches prev node");
    if (node->topologicalNext == nullptr) {
      if (node != lastNode)
        throw std::runtime_error("Node has no next pointer, but is not last");
      // A list can be consistent and still too short. With four nodes and links 0, 1, 3, the walk
      // ends properly at lastNode, but node 2 was left out.
      for (size_t i = 0; i < visited.size(); ++i)
        if (!visited[i])
          throw std::runtime_error("Node at " + std::to_string(i) +
                                   " not visited by topological order");
      return;
    }
    prev = node;
  }
}

std::vector<int> TensorCircuit::getTopologicalOrder() const
{
  std::vector<int> res;
  // Bounded by the node count, so that a looping order fails the assertion instead of
  // running forever.
  for (const TcNode* n = firstNode; n != nullptr && res.size() <= nodes.size();
       n = n->topologicalNext)
    res.push_back(n->indexId);
  // The loop may collect one entry more than there are nodes, which is what exposes a cycle: with
  // three nodes it stops at four entries and fails here. A list that ends early has too few and
  // fails as well.
  always_assert(res.size() == nodes.size());
  return res;
}

void TensorCircuit::debugPrint(const std::string&, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  for (const TcNode& node : *this)
    node.debugPrint("", verbosity, out);
}

// Writes the circuit in Graphviz's DOT language, with one record per node and an arrow from each
// input to its consumer.
void TensorCircuit::outputToGraph(const std::string& fileName) const
{
  const std::string path = getOutputDir(true) + "/" + fileName;
  std::cout << "Writing tensor circuit visualization file into " << path << std::endl;
  SafeFileWriter file(path);
  std::ostream& out = file.out();
  out << "digraph {\n";
  out << "node [shape=record];\n";
  for (const auto& node : nodes) {
    // The \l in a DOT label ends a line and aligns it to the left.
    out << node->indexId << " [label=\"Index: " << node->indexId
        << "\\lType: " << node->getTypeAsString() << "\\lName: " << node->getName()
        << "\\lScale: " << node->outputMetadata.scaleFactor
        << "\\lCI: " << node->outputMetadata.chainIndex << "\\l\"]\n";
    for (const TcNode* in : node->inputNodes)
      out << in->indexId << "->" << node->indexId << "\n";
  }
  out << "}\n";
  file.commit();
}

} // namespace norvanta
