/*
 * Writes a tensor circuit to a stream and rebuilds it from one. Links between nodes are stored as
 * indexes, so all node bodies come before the end nodes and the connections, with the
 * configuration at the front and the flags at the back. Loading reads the same sequence into a
 * temporary circuit, checks it and only then takes over its graph. A change to what is written, or
 * to its order, therefore has to be made on both sides.
 */
#include "norvanta/ai/tc/TensorCircuit.h"

#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/BinIoUtils.h"

#include <exception>
#include <istream>
#include <limits>
#include <ostream>
#include <stdexcept>

namespace norvanta {

namespace {

// Checks the range before any lookup uses the index: with 5 nodes, 0 to 4 pass, while -1 and 5
// throw.
int32_t readNodeIndex(std::istream& in, int numNodes, const std::string& what)
{
  const int32_t id = BinIoUtils::readInt32(in);
  if (id < 0 || id >= numNodes)
    throw std::runtime_error("A saved tensor circuit names " + what + " " + std::to_string(id) +
                             ", outside its " + std::to_string(numNodes) + " nodes");
  return id;
}

} // namespace

std::streamoff TensorCircuit::save(std::ostream& out) const
{
  const std::streampos start = out.tellp();
  config.save(out);
  BinIoUtils::writeSizeT(out, nodes.size());
  for (const auto& node : nodes) {
    BinIoUtils::writeInt32(out, node->getType());
    node->save(out);
  }
  // An empty circuit has no end nodes to dereference, so neither ends nor connections are stored;
  // load makes the same distinction by its count.
  if (!nodes.empty()) {
    BinIoUtils::writeInt32(out, firstNode->indexId);
    BinIoUtils::writeInt32(out, lastNode->indexId);
    for (const auto& node : nodes)
      saveNodeConnections(out, node);
  }
  BinIoUtils::writeStringVector(out, std::vector<std::string>(flags.begin(), flags.end()));
  BinIoUtils::checkStream(out, "Saving a tensor circuit");
  return out.tellp() - start;
}

// For inputs 0 and 2 and predecessor 2 this writes 2, 0, 2, 2: the count, the inputs in order, the
// predecessor. The first node omits the predecessor, and the reader detects that only by comparing
// indexes with firstNode, so no other node may lack one.
void TensorCircuit::saveNodeConnections(std::ostream& out, std::shared_ptr<TcNode> node) const
{
  BinIoUtils::writeSizeT(out, node->inputNodes.size());
  for (const TcNode* in : node->inputNodes)
    BinIoUtils::writeInt32(out, in->indexId);
  if (node->topologicalPrev != nullptr)
    BinIoUtils::writeInt32(out, node->topologicalPrev->indexId);
  else
    always_assert(node->getIndexId() == firstNode->getIndexId());
}

void TensorCircuit::loadNodeConnections(std::istream& in, std::shared_ptr<TcNode> node)
{
  always_assert(firstNode != nullptr);
  const int numNodes = getNumNodes();
  const uint64_t numOperands = BinIoUtils::readSizeTChecked(in, maxOperands);
  for (uint64_t i = 0; i < numOperands; ++i)
    addEdgeInternal(getNode(readNodeIndex(in, numNodes, "a producer")), *node);
  if (node->indexId != firstNode->indexId) {
    TcNode& prev = getNode(readNodeIndex(in, numNodes, "a predecessor"));
    // A node can be claimed as predecessor only once, which keeps the order a chain without forks;
    // a node naming itself is refused too.
    if (prev.topologicalNext != nullptr || &prev == node.get())
      throw std::runtime_error("A saved tensor circuit gives node " +
                               std::to_string(prev.indexId) + " two successors");
    addTopologicalOrderLink(&prev, node.get());
  }
}

void TensorCircuit::checkProducersPrecedeConsumers() const
{
  // Inverts the order: {2, 0, 1} gives node 2 position 0, node 0 position 1 and node 1 position 2,
  // so an edge from 2 to 0 passes and one from 0 to 2 throws.
  std::vector<int> position(nodes.size());
  const std::vector<int> order = getTopologicalOrder();
  for (size_t i = 0; i < order.size(); ++i)
    position[order[i]] = static_cast<int>(i);
  for (const auto& node : nodes)
    for (const TcNode* in : node->inputNodes)
      if (!(position[in->indexId] < position[node->indexId]))
        throw std::runtime_error("A saved tensor circuit feeds node " + node->getStringId() +
                                 " from node " + in->getStringId() +
                                 ", which does not precede it in the topological order");
}

std::streamoff TensorCircuit::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  // Read into a fresh circuit and take it over only when it is whole.
  TensorCircuit tmp;
  tmp.heContext = heContext;
  tmp.config.load(in);
  const uint64_t n = BinIoUtils::readSizeTChecked(in, std::numeric_limits<int32_t>::max());
  // Nothing is reserved from the stored count: a forged count ends with the stream.
  for (uint64_t i = 0; i < n; ++i) {
    const NodeType type = static_cast<NodeType>(BinIoUtils::readInt32(in));
    std::shared_ptr<TcNode> node = TcNode::constructByType(type);
    tmp.nodes.push_back(node);
    node->tensorCircuit = &tmp;
    node->load(in);
    // Assigned after the node's own load, so the place in the stream decides the index.
    node->indexId = static_cast<int32_t>(i);
  }
  if (n > 0) {
    const int numNodes = tmp.getNumNodes();
    tmp.firstNode = &tmp.getNode(readNodeIndex(in, numNodes, "a first node"));
    tmp.lastNode = &tmp.getNode(readNodeIndex(in, numNodes, "a last node"));
    // Needs a second pass because a node may name a producer or predecessor with a higher index
    // than its own.
    for (const auto& node : tmp.nodes)
      tmp.loadNodeConnections(in, node);
  }
  const std::vector<std::string> loadedFlags =
      BinIoUtils::readStringVector(in, maxFlags, maxFlagLength + 1);
  tmp.flags = std::set<std::string>(loadedFlags.begin(), loadedFlags.end());
  try {
    tmp.assertIntegrity();
    tmp.checkProducersPrecedeConsumers();
  } catch (const std::runtime_error& e) {
    std::throw_with_nested(std::runtime_error(
        std::string("A saved tensor circuit is inconsistent: ") + e.what()));
  }

  takeGraphOf(tmp);
  return in.tellg() - start;
}

} // namespace norvanta
