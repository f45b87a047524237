/*
 * Edits the graph of a tensor circuit: adds nodes and edges, looks up edge positions, splices
 * single-operand nodes in and out, and rewrites flatten and slice nodes. Three structures have to
 * change together: the node vector with its dense indices, both copies of an edge, and the linked
 * topological order with its first and last pointers. The methods that insert a new node check
 * ownership and edges first, then call createNode and rewire. deleteUnaryNode builds on
 * detachUnaryNode, and restoreUnaryNode reverses both from recorded positions. Deleting, restoring
 * or sorting can change indices, while node addresses stay valid because the vector holds shared
 * pointers.
 */
#include "norvanta/ai/tc/TensorCircuit.h"
#include "norvanta/ai/tc/nodes/SliceNode.h"
#include "norvanta/ai/tc/nodes/Sliding2DNode.h"

#include "norvanta/base/AlwaysAssert.h"

#include <algorithm>
#include <stdexcept>

namespace norvanta {

namespace {

// Position of the first entry that is this very object, or -1.
int findObject(const std::vector<TcNode*>& list, const TcNode* node)
{
  // Compares addresses, unlike the edge searches below, which compare indices. With parallel edges
  // it finds the first one only.
  auto it = std::find(list.begin(), list.end(), node);
  return it == list.end() ? -1 : static_cast<int>(it - list.begin());
}

} // namespace

void TensorCircuit::checkOwned(const TcNode& node, const std::string& operation) const
{
  // The range test must come before the vector access. The final address comparison rejects an
  // object that claims a valid index here while another node occupies that position.
  if (node.tensorCircuit != this || node.indexId < 0 ||
      node.indexId >= static_cast<int>(nodes.size()) || nodes[node.indexId].get() != &node)
    throw std::invalid_argument(operation + ": node " + node.getStringId() +
                                " does not belong to this tensor circuit");
}

void TensorCircuit::checkUnconnected(const TcNode& node)
{
  if (!node.inputNodes.empty() || !node.outputNodes.empty())
    throw std::runtime_error("Node " + std::to_string(node.indexId) + " must not be connected");
}

// ---------------------------------------------------------------- creating and adding

std::shared_ptr<TcNode> TensorCircuit::createNode(NodeType type)
{
  // Construction comes first, so a kind that cannot be built throws before the vector grows. The
  // result is in the vector but not in the topological order; the caller must link it, or walks
  // along the order will miss it.
  std::shared_ptr<TcNode> node = TcNode::constructByType(type);
  node->tensorCircuit = this;
  node->indexId = static_cast<int32_t>(nodes.size());
  nodes.push_back(node);
  return node;
}

std::shared_ptr<TcNode> TensorCircuit::addNode(
    NodeType type, const std::vector<std::shared_ptr<const TcNode>>& inputs)
{
  // All inputs are checked before the node is created, so a foreign input cannot leave a
  // half-connected node behind.
  for (const auto& in : inputs)
    checkOwned(*in, "addNode");
  std::shared_ptr<TcNode> node = createNode(type);
  addToTopologicalOrder(node);
  // Edges are appended one by one, so the position in inputs becomes the operand number. Listing a
  // node twice gives two parallel edges. The lookup by index turns the const input into the
  // circuit's own modifiable node.
  for (const auto& in : inputs)
    addEdgeInternal(getNode(in->indexId), *node);
  return node;
}

void TensorCircuit::addNode(std::shared_ptr<TcNode> node,
                            const std::vector<std::shared_ptr<const TcNode>>& inputs)
{
  if (!node)
    throw std::invalid_argument("addNode: the node is null");
  if (node->tensorCircuit != nullptr)
    throw std::invalid_argument("addNode: node " + node->getStringId() +
                                " already belongs to a tensor circuit");
  checkUnconnected(*node);
  for (const auto& in : inputs)
    checkOwned(*in, "addNode");
  node->tensorCircuit = this;
  node->indexId = static_cast<int32_t>(nodes.size());
  // Clears order links the node may still carry from elsewhere before it joins this circuit's
  // order.
  node->topologicalPrev = node->topologicalNext = nullptr;
  nodes.push_back(node);
  addToTopologicalOrder(node);
  for (const auto& in : inputs)
    addEdgeInternal(getNode(in->indexId), *node);
}

// ------------------------------------------------------------------------------ edges

void TensorCircuit::addEdgeInternal(TcNode& src, TcNode& dst)
{
  src.outputNodes.push_back(&dst);
  dst.inputNodes.push_back(&src);
}

void TensorCircuit::addEdge(TcNode& src, TcNode& dst)
{
  checkOwned(src, "addEdge");
  checkOwned(dst, "addEdge");
  // Every other node precedes the last one, so an edge from any of them into it agrees with the
  // topological order without reordering anything.
  if (dst.indexId != lastNode->indexId)
    throw std::invalid_argument("Can not connect node " + std::to_string(src.indexId) +
                                " to node " + std::to_string(dst.indexId) +
                                " because the second node is not last in the topological order");
  addEdgeInternal(src, dst);
}

void TensorCircuit::removeEdge(TcNode& src, TcNode& dst)
{
  // Both positions are found before either list is touched, so a missing or ambiguous edge throws
  // with both copies intact. Operands of dst after the removed one move down by one.
  const int in = findInputEdgeIndex(src, dst, true);
  const int out = findOutputEdgeIndex(src, dst, true);
  dst.inputNodes.erase(dst.inputNodes.begin() + in);
  src.outputNodes.erase(src.outputNodes.begin() + out);
}

bool TensorCircuit::doesEdgeExists(const TcNode& src, const TcNode& dst) const
{
  // Reads only the producer's copy of the edges, and parallel edges count as one match.
  for (const TcNode* n : src.outputNodes)
    if (n->indexId == dst.indexId)
      return true;
  return false;
}

int TensorCircuit::findInputEdgeIndex(const TcNode& src, const TcNode& dst, bool mustExist) const
{
  int res = -1;
  // The scan goes on after a match in order to notice parallel edges. Those throw even when
  // mustExist is false, because a single position could not identify the edge; callers that expect
  // them use findInputEdgesIndexes.
  for (size_t i = 0; i < dst.inputNodes.size(); ++i) {
    if (dst.inputNodes[i]->indexId != src.indexId)
      continue;
    if (res != -1)
      throw std::runtime_error(
          "findInputEdgeIndex() failed: There is more than one edge from node " +
          std::to_string(src.indexId) + " to node " + std::to_string(dst.indexId));
    res = static_cast<int>(i);
  }
  if (res == -1 && mustExist)
    throw std::runtime_error("findInputEdgeIndex() failed: There is no edge from node " +
                             src.getStringId() + " to node " + dst.getStringId());
  return res;
}

int TensorCircuit::findOutputEdgeIndex(const TcNode& src, const TcNode& dst, bool mustExist) const
{
  int res = -1;
  // Mirrors findInputEdgeIndex on the producer's list, with the same refusal of parallel edges.
  for (size_t i = 0; i < src.outputNodes.size(); ++i) {
    if (src.outputNodes[i]->indexId != dst.indexId)
      continue;
    if (res != -1)
      throw std::runtime_error(
          "findOutputEdgeIndex() failed: There is more than one edge from node " +
          std::to_string(src.indexId) + " to node " + std::to_string(dst.indexId));
    res = static_cast<int>(i);
  }
  if (res == -1 && mustExist)
    throw std::runtime_error("findOutputEdgeIndex() failed: There is no edge from node " +
                             std::to_string(src.indexId) + " to node " +
                             std::to_string(dst.indexId));
  return res;
}

std::vector<int> TensorCircuit::findInputEdgesIndexes(const TcNode& src, const TcNode& dst,
                                                      bool mustExist) const
{
  std::vector<int> res;
  // Positions come out in ascending order. detachUnaryNode depends on this when it walks them
  // backwards to erase operands.
  for (size_t i = 0; i < dst.inputNodes.size(); ++i)
    if (dst.inputNodes[i]->indexId == src.indexId)
      res.push_back(static_cast<int>(i));
  if (res.empty() && mustExist)
    throw std::runtime_error("findInputEdgesIndexes() failed: There is no edge from node " +
                             src.getStringId() + " to node " + dst.getStringId());
  return res;
}

int TensorCircuit::findInputEdgeIndex(const TcNode& srcNode, int outputEdgeIndex) const
{
  always_assert(outputEdgeIndex >= 0);
  always_assert(outputEdgeIndex < static_cast<int>(srcNode.outputNodes.size()));
  const TcNode& dst = *srcNode.outputNodes[outputEdgeIndex];
  // Parallel edges are paired by occurrence: the k-th entry of dst among the outputs matches the
  // k-th entry of the producer among dst's inputs. With outputs {A, B, A} and entry 2, the count
  // is 2; if A's inputs are {src, x, src}, the second match is operand 2.
  int dstOutputsCount = 0;
  for (int i = 0; i <= outputEdgeIndex; ++i)
    if (srcNode.outputNodes[i]->indexId == dst.indexId)
      ++dstOutputsCount;
  always_assert(dstOutputsCount > 0);
  int seen = 0;
  for (size_t i = 0; i < dst.inputNodes.size(); ++i)
    if (dst.inputNodes[i]->indexId == srcNode.indexId && ++seen == dstOutputsCount)
      return static_cast<int>(i);
  throw std::runtime_error("findInputEdgeIndex() failed: There is no edge number " +
                           std::to_string(dstOutputsCount) + " from node " +
                           srcNode.getStringId() + " to node " + dst.getStringId());
}

// -------------------------------------------------------------- inserting unary nodes

void TensorCircuit::placeUnaryNodeBefore(TcNode& node, int inputIndex, TcNode& dst)
{
  // The node must already be in the vector but have no edges. It may still be in the topological
  // order, as a detached flatten node is in alignFlattenNodes.
  checkUnconnected(node);
  checkOwned(node, "placeUnaryNodeBefore");
  checkOwned(dst, "placeUnaryNodeBefore");
  if (inputIndex < 0)
    throw std::out_of_range("Operand " + std::to_string(inputIndex) + " of node " +
                            dst.getStringId() + " does not exist");
  TcNode& src = *dst.inputNodes.at(inputIndex);
  // Looked up before any change, because a producer that does not list dst would leave the two
  // edge copies impossible to update together.
  const int out = findObject(src.outputNodes, &dst);
  if (out == -1)
    throw std::runtime_error("output node not found");

  node.inputNodes = {&src};
  node.outputNodes = {&dst};
  dst.inputNodes[inputIndex] = &node;
  // The node is unlinked before dst's predecessor is read. If the node was itself that
  // predecessor, reading earlier would link it to itself.
  removeTopologicalOrderLinks(node);
  TcNode* prev = dst.topologicalPrev;
  addTopologicalOrderLink(prev, &node);
  addTopologicalOrderLink(&node, &dst);
  src.outputNodes[out] = &node;
  if (dst.indexId == firstNode->indexId)
    firstNode = &node;
}

void TensorCircuit::placeUnaryNodeAfter(TcNode& node, TcNode& src)
{
  checkUnconnected(node);
  checkOwned(node, "placeUnaryNodeAfter");
  checkOwned(src, "placeUnaryNodeAfter");
  // The node takes over the whole consumer list of src, which is then left with the node as its
  // only consumer. If src had no consumers, the node has none either.
  node.outputNodes = src.outputNodes;
  node.inputNodes = {&src};
  src.outputNodes = {&node};
  // A consumer with parallel edges appears several times in the list. Its first visit redirects
  // all its operands, so later visits find none, which is why the search must not insist on a
  // match.
  for (TcNode* consumer : node.outputNodes)
    for (int i : findInputEdgesIndexes(src, *consumer, false))
      consumer->inputNodes[i] = &node;
  removeTopologicalOrderLinks(node);
  const bool wasLast = src.indexId == lastNode->indexId;
  // Read after the node has been unlinked, since the node may have been src's direct successor. It
  // is null when src ends the order.
  TcNode* next = src.topologicalNext;
  addTopologicalOrderLink(&src, &node);
  addTopologicalOrderLink(&node, next);
  if (wasLast)
    lastNode = &node;
}

std::shared_ptr<TcNode> TensorCircuit::addPreprocessingNode(TcNode& node, int inputIndex,
                                                            NodeType type)
{
  checkOwned(node, "addPreprocessingNode");
  if (inputIndex < 0)
    throw std::out_of_range("Operand " + std::to_string(inputIndex) + " of node " +
                            node.getStringId() + " does not exist");
  // These checks repeat those of placeUnaryNodeBefore on purpose: createNode has already extended
  // the vector by the time that method runs, so a refusal there would leave an unconnected node in
  // the circuit.
  const TcNode& src = *node.inputNodes.at(inputIndex);
  if (findObject(src.outputNodes, &node) == -1)
    throw std::runtime_error("output node not found");
  // The kind is created before anything changes, so an unknown kind changes nothing.
  TcNode::constructByType(type);
  std::shared_ptr<TcNode> res = createNode(type);
  placeUnaryNodeBefore(*res, inputIndex, node);
  return res;
}

std::vector<std::shared_ptr<TcNode>> TensorCircuit::addPreprocessingMultiNodes(TcNode& node,
                                                                               NodeType type)
{
  checkOwned(node, "addPreprocessingMultiNodes");
  // All operands are checked before the first insertion, so a broken edge copy is reported while
  // the circuit is still unchanged.
  for (const TcNode* src : node.inputNodes)
    if (findObject(src->outputNodes, &node) == -1)
      throw std::runtime_error("output node not found");
  if (!node.inputNodes.empty())
    TcNode::constructByType(type);
  std::vector<std::shared_ptr<TcNode>> res;
  // Each insertion replaces an operand in place, so the operand count and the remaining positions
  // hold during the loop. Each new node goes directly before the consumer, which gives the order
  // p0, p1, p2, node for three operands.
  for (size_t i = 0; i < node.inputNodes.size(); ++i)
    res.push_back(addPreprocessingNode(node, static_cast<int>(i), type));
  return res;
}

std::shared_ptr<TcNode> TensorCircuit::addPostprocessingNode(TcNode& node, NodeType type)
{
  checkOwned(node, "addPostprocessingNode");
  TcNode::constructByType(type);
  // The new node takes over all consumers at once; the overload with an output index splits one
  // edge and leaves the others on the node.
  std::shared_ptr<TcNode> res = createNode(type);
  placeUnaryNodeAfter(*res, node);
  return res;
}

std::shared_ptr<TcNode> TensorCircuit::addPostprocessingNode(TcNode& node, int outputIndex,
                                                             NodeType type)
{
  checkOwned(node, "addPostprocessingNode");
  if (outputIndex < 0)
    throw std::out_of_range("Output edge " + std::to_string(outputIndex) + " of node " +
                            node.getStringId() + " does not exist");
  TcNode& dst = *node.outputNodes.at(outputIndex);
  const int in = findObject(dst.inputNodes, &node);
  if (in == -1)
    throw std::runtime_error("output node not found");
  TcNode::constructByType(type);

  std::shared_ptr<TcNode> res = createNode(type);
  res->outputNodes = {&dst};
  res->inputNodes = {&node};
  node.outputNodes[outputIndex] = res.get();
  // Placing the new node directly after its producer puts it ahead of every consumer. The old
  // successor is saved first because linking overwrites it. Being new, the node has no earlier
  // place in the order to be removed from, unlike in placeUnaryNodeAfter.
  TcNode* next = node.topologicalNext;
  addTopologicalOrderLink(&node, res.get());
  addTopologicalOrderLink(res.get(), next);
  dst.inputNodes[in] = res.get();
  if (&node == lastNode)
    lastNode = res.get();
  return res;
}

std::vector<std::shared_ptr<TcNode>> TensorCircuit::addPostprocessingMultiNodes(TcNode& node,
                                                                                NodeType type)
{
  checkOwned(node, "addPostprocessingMultiNodes");
  std::vector<std::shared_ptr<TcNode>> res;
  // Without consumers there is nothing to insert, and the kind is not examined.
  if (node.outputNodes.empty())
    return res;
  // Each edge takes the first remaining entry of the node in its consumer, so every
  // consumer must list the node at least as often as the node lists the consumer.
  for (const TcNode* dst : node.outputNodes)
    if (std::count(node.outputNodes.begin(), node.outputNodes.end(), dst) >
        std::count(dst->inputNodes.begin(), dst->inputNodes.end(), &node))
      throw std::runtime_error("input node not found");
  TcNode::constructByType(type);

  TcNode* next = node.topologicalNext;
  for (size_t n = 0; n < node.outputNodes.size(); ++n) {
    TcNode& dst = *node.outputNodes[n];
    std::shared_ptr<TcNode> added = createNode(type);
    added->outputNodes = {&dst};
    added->inputNodes = {&node};
    // Each pass overwrites one entry of the node, so the next parallel edge finds the following
    // one. For a consumer with inputs {node, x, node}, the first added node takes operand 0 and
    // the second operand 2. The count check above guarantees that an entry is left.
    dst.inputNodes[findObject(dst.inputNodes, &node)] = added.get();
    node.outputNodes[n] = added.get();
    res.push_back(added);
  }
  // Chains the added nodes between the node and its old successor in the order of the output
  // edges: node, a0, a1, next.
  TcNode* prev = &node;
  for (const auto& added : res) {
    addTopologicalOrderLink(prev, added.get());
    prev = added.get();
  }
  addTopologicalOrderLink(prev, next);
  if (&node == lastNode)
    lastNode = prev;
  return res;
}

// ------------------------------------------------------------ taking nodes out and back

void TensorCircuit::detachUnaryNode(const TcNode& constNode)
{
  checkOwned(constNode, "detachUnaryNode");
  TcNode& node = *nodes[constNode.indexId];
  // A node without operands is accepted; its consumers then lose the operand instead of getting a
  // replacement.
  if (node.inputNodes.size() > 1)
    throw std::invalid_argument("detachUnaryNode() failed: Node " + node.getTypeAndNameAsString() +
                                " is not unary node");
  TcNode* producer = node.inputNodes.empty() ? nullptr : node.inputNodes[0];
  // Found before anything is rewired, so an inconsistent edge throws with the graph untouched.
  const int out = producer == nullptr ? -1 : findOutputEdgeIndex(*producer, node, true);

  for (TcNode* consumer : node.outputNodes) {
    std::vector<int> positions = findInputEdgesIndexes(node, *consumer, false);
    // Runs from the highest position down, because erasing an operand shifts those after it. With
    // a producer the entry is replaced in place and the consumer's operand numbers stay the same.
    for (auto it = positions.rbegin(); it != positions.rend(); ++it) {
      if (producer != nullptr)
        consumer->inputNodes[*it] = producer;
      else
        consumer->inputNodes.erase(consumer->inputNodes.begin() + *it);
    }
  }
  if (producer != nullptr) {
    std::vector<TcNode*>& list = producer->outputNodes;
    // The producer's entry for the node gives way to the node's consumers at the same spot:
    // outputs {A, node, B} with consumers {C, D} become {A, C, D, B}. restoreUnaryNode relies on
    // this block being contiguous and starting at the old entry.
    list.erase(list.begin() + out);
    list.insert(list.begin() + out, node.outputNodes.begin(), node.outputNodes.end());
  }
  // Only the edges go. The node keeps its index and its place in the topological order until the
  // caller deletes or places it.
  node.outputNodes.clear();
  node.inputNodes.clear();
}

void TensorCircuit::deleteUnaryNode(const TcNode& constNode)
{
  if (constNode.indexId < 0 || constNode.indexId >= static_cast<int>(nodes.size()))
    throw std::out_of_range("Node index " + std::to_string(constNode.indexId) +
                            " is outside the tensor circuit");
  if (nodes[constNode.indexId].get() != &constNode)
    throw std::runtime_error("Trying to delete a node that is not in this circuit " +
                             constNode.getStringId());
  TcNode& node = *nodes[constNode.indexId];
  // Detaching must come before the circuit pointer is cleared, since it checks that the node
  // belongs here.
  detachUnaryNode(node);
  removeTopologicalOrderLinks(node);
  node.tensorCircuit = nullptr;
  // Keeps the node alive until it is out of the vector, since the caller may hold only
  // the reference.
  std::shared_ptr<TcNode> keep = nodes[node.indexId];
  const int pos = node.indexId;
  // Filling the gap with the last node keeps indices dense: deleting index 1 of 5 nodes turns node
  // 4 into node 1. The deleted node keeps its own index, which restoreUnaryNode uses as the
  // position to return to. When the deleted node is itself the last, the assignment changes
  // nothing.
  nodes[pos] = nodes.back();
  nodes[pos]->indexId = pos;
  nodes.pop_back();
}

void TensorCircuit::restoreUnaryNode(std::shared_ptr<TcNode> node,
                                     std::vector<int>& outputNodeIds,
                                     std::vector<int>& inputEdgeIndexes,
                                     std::optional<int> inputNodeId,
                                     std::optional<int> outputEdgeIndexInInputNode,
                                     int prevNodeId, int nextNodeId)
{
  if (!node)
    throw std::invalid_argument("restoreUnaryNode: the node is null");
  if (node->tensorCircuit != nullptr)
    throw std::runtime_error(
        "Node's tensorCircuit pointer is not null: it is already part of a circuit");
  // An index equal to the current count is valid and means that the node was last in the vector
  // when it was deleted.
  always_assert(node->getIndexId() <= static_cast<int>(nodes.size()));
  // The recorded values name positions after the restore; they are checked against
  // that numbering before anything changes.
  const int newCount = static_cast<int>(nodes.size()) + 1;
  // With 4 nodes present, ids 0 to 4 are accepted except the restored node's own.
  auto checkId = [&](int id, const std::string& what) {
    if (id < 0 || id >= newCount || id == node->indexId)
      throw std::invalid_argument("restoreUnaryNode: " + what + " " + std::to_string(id) +
                                  " does not name another node of the circuit");
  };
  if (outputNodeIds.size() != inputEdgeIndexes.size())
    throw std::invalid_argument("restoreUnaryNode: " + std::to_string(outputNodeIds.size()) +
                                " consumers but " + std::to_string(inputEdgeIndexes.size()) +
                                " operand positions");
  for (int id : outputNodeIds)
    checkId(id, "consumer");
  if (inputNodeId.has_value())
    checkId(*inputNodeId, "producer");
  if (prevNodeId != -1)
    checkId(prevNodeId, "predecessor");
  if (nextNodeId != -1)
    checkId(nextNodeId, "successor");
  if (node->indexId < 0)
    throw std::invalid_argument("restoreUnaryNode: illegal node index " +
                                std::to_string(node->indexId));
  always_assert(!inputNodeId.has_value() || outputEdgeIndexInInputNode.has_value());

  node->tensorCircuit = this;
  const int pos = node->indexId;
  // Reverses the move made by the deletion: the node now at this position returns to the end and
  // the restored node takes its place. This has to precede every getNode call below, because the
  // recorded ids use the numbering it re-creates.
  if (pos < static_cast<int>(nodes.size())) {
    nodes.push_back(nodes[pos]);
    nodes.back()->indexId = static_cast<int32_t>(nodes.size() - 1);
    nodes[pos] = node;
  } else {
    nodes.push_back(node);
  }
  if (inputNodeId.has_value()) {
    TcNode& inode = getNode(*inputNodeId);
    // Removes the direct edges that detaching had created. Going backwards keeps recorded
    // positions valid when a consumer occurs more than once: operands {P, x, P} with positions 0
    // and 2 lose 2 first, then 0. Without a producer, detaching had already erased these operands.
    for (int i = static_cast<int>(outputNodeIds.size()) - 1; i >= 0; --i) {
      std::vector<TcNode*>& list = getNode(outputNodeIds[i]).inputNodes;
      list.erase(list.begin() + inputEdgeIndexes[i]);
    }
    // The consumers that replaced the node form one block in the producer's outputs, with one
    // entry per recorded edge. The block is removed and the node inserted where it began.
    const auto first = inode.outputNodes.begin() + *outputEdgeIndexInInputNode;
    inode.outputNodes.erase(first, first + outputNodeIds.size());
    always_assert(static_cast<size_t>(*outputEdgeIndexInInputNode) <= inode.outputNodes.size());
    node->inputNodes.push_back(&inode);
    inode.outputNodes.insert(inode.outputNodes.begin() + *outputEdgeIndexInInputNode, node.get());
  }
  // Inserts in recorded order, so positions for the same consumer must be ascending. Continuing
  // with {x} and positions 0 and 2, the operands become {N, x} and then {N, x, N}.
  for (size_t i = 0; i < outputNodeIds.size(); ++i) {
    TcNode& consumer = getNode(outputNodeIds[i]);
    node->outputNodes.push_back(&consumer);
    consumer.inputNodes.insert(consumer.inputNodes.begin() + inputEdgeIndexes[i], node.get());
  }
  // An id of -1 means no neighbour on that side. Linking leaves the first and last pointers alone,
  // so they are set here.
  if (prevNodeId == -1) {
    node->topologicalPrev = nullptr;
    firstNode = node.get();
  } else {
    addTopologicalOrderLink(&getNode(prevNodeId), node.get());
  }
  if (nextNodeId == -1) {
    node->topologicalNext = nullptr;
    lastNode = node.get();
  } else {
    addTopologicalOrderLink(node.get(), &getNode(nextNodeId));
  }
}

std::vector<const TcNode*> TensorCircuit::replaceElementByVector(
    const std::vector<const TcNode*>& origVector, int index,
    const std::vector<const TcNode*>& newVector)
{
  always_assert(origVector.size() + newVector.size() >= 1);
  // The index must name an existing entry. Replacing index 1 of {a, b, c} by {x, y} gives {a, x,
  // y, c}, and an empty newVector simply drops the entry.
  std::vector<const TcNode*> res(origVector.begin(), origVector.begin() + index);
  res.insert(res.end(), newVector.begin(), newVector.end());
  res.insert(res.end(), origVector.begin() + index + 1, origVector.end());
  return res;
}

// ------------------------------------------------------------------ reordering, rewrites

void TensorCircuit::sortNodeVectorTopologically()
{
  std::vector<std::shared_ptr<TcNode>> sorted;
  sorted.reserve(nodes.size());
  // The size bound ends the walk even if the links form a cycle. Old indices are needed for the
  // lookup, so renumbering waits until all nodes are collected.
  for (TcNode* n = firstNode; n != nullptr && sorted.size() < nodes.size(); n = n->topologicalNext)
    sorted.push_back(nodes.at(n->indexId));
  const size_t nodeIndex = sorted.size();
  // An order that misses nodes is refused here, before any index changes; otherwise the missing
  // nodes would be dropped from the vector.
  always_assert(nodeIndex == nodes.size());
  for (size_t i = 0; i < sorted.size(); ++i)
    sorted[i]->indexId = static_cast<int32_t>(i);
  nodes = std::move(sorted);
}

void TensorCircuit::alignFlattenNodes(bool toConvolution)
{
  for (int i = 0; i < getNumNodes(); ++i) {
    TcNode& flatten = getNode(i);
    if (flatten.getType() != FLATTEN_NODE)
      continue;
    int j = i;
    // Walks from the flatten node towards the producer or the consumer while it meets polynomial
    // nodes. It also stops at a node without exactly one consumer, because moving the flatten past
    // a branch would affect the other consumers. The node where it stops is the target, and the
    // flatten moves only if the target has the wanted kind.
    do {
      TcNode& cur = getNode(j);
      if (cur.outputNodes.size() != 1)
        break;
      j = toConvolution ? cur.inputNodes.at(0)->indexId : cur.outputNodes[0]->indexId;
    } while (getNode(j).getType() == POLY_NODE);
    TcNode& target = getNode(j);
    if (toConvolution && target.getType() == CONVOLUTION_NODE) {
      if (doesEdgeExists(target, flatten))
        return;
      // Turns convolution, polynomial, flatten into convolution, flatten, polynomial. Detaching
      // first joins the flatten's neighbours and leaves it without edges, as placeUnaryNodeAfter
      // requires. No index changes, so the outer loop can go on.
      detachUnaryNode(flatten);
      placeUnaryNodeAfter(flatten, target);
    } else if (!toConvolution && target.getType() == FULLY_CONNECTED_NODE) {
      if (doesEdgeExists(flatten, target))
        return;
      // After detaching, operand 0 of the target comes from the polynomial node next to it, and
      // the flatten goes onto that edge.
      detachUnaryNode(flatten);
      placeUnaryNodeBefore(flatten, 0, target);
    }
  }
}

void TensorCircuit::aggregateSliceNodes()
{
  for (int i = 0; i < getNumNodes();) {
    TcNode& node = getNode(i);
    const auto* slice = node.as<SliceNode>();
    if (slice == nullptr) {
      ++i;
      continue;
    }
    always_assert(node.inputNodes.size() == 1);
    TcNode& prev = *node.inputNodes[0];
    // A slice with several consumers is not merged into, since changing its range would change
    // what the other consumers receive.
    auto* prevSlice = prev.outputNodes.size() == 1 ? prev.as<SliceNode>() : nullptr;
    if (prevSlice == nullptr) {
      ++i;
      continue;
    }
    // Absorbing comes before the deletion, so a range that is refused leaves the second slice
    // connected as it was.
    prevSlice->absorb(*slice);
    // The last node moves into position i, which is examined again.
    deleteUnaryNode(node);
  }
}

std::vector<int> TensorCircuit::getNodesFedByInput() const
{
  std::vector<int> res;
  // An empty circuit gives an empty list, which getLeadingFirstNodeIndex refuses.
  if (firstNode == nullptr)
    return res;
  for (const TcNode* n : firstNode->outputNodes)
    res.push_back(n->indexId);
  return res;
}

int TensorCircuit::getLeadingFirstNodeIndex() const
{
  const std::vector<int> fedByInput = getNodesFedByInput();
  always_assert(!fedByInput.empty());
  // Candidates are tried in the order of the input's output edges, which need not be their
  // topological order.
  for (int i : fedByInput)
    if (Sliding2DNode::hasKind(getNode(i).getType()))
      return i;
  // The first node has at least one consumer at this point, and consumers come later in the order,
  // so a second node exists.
  return firstNode->topologicalNext->indexId;
}

} // namespace norvanta
