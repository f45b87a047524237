/*
 * Holds the nodes of a tensor circuit and keeps their graph consistent. A node sits in `nodes` at
 * its indexId, while the topological order is a separate doubly linked list running from firstNode
 * to lastNode, so the two orders may differ. Copying clones the nodes without weights, then
 * rebuilds edges and order by index. Nodes point back to their circuit, and that pointer is moved
 * along with the graph and cleared when the circuit dies. Flags record the state of the circuit
 * and guard operations that depend on it.
 */
#include "norvanta/ai/tc/TensorCircuit.h"
#include "norvanta/ai/tc/nodes/InputNode.h"

#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/PrintUtils.h"

#include <stdexcept>
#include <utility>

namespace norvanta {

const std::string TensorCircuit::FLAG_INIT_ARCH = "init_arch";
const std::string TensorCircuit::FLAG_PLAIN_WEIGHTS = "plain_weights";
const std::string TensorCircuit::FLAG_PACKING = "packing";
const std::string TensorCircuit::FLAG_CONFIDENTIAL_INFO_CLEARED = "confidential_info_cleared";

TensorCircuit::TensorCircuit(const TensorCircuitConfig& cfg) : config(cfg) {}

TensorCircuit::TensorCircuit(const TensorCircuit& src) : SaveableBasic(src) { copyFrom(src); }

TensorCircuit& TensorCircuit::operator=(const TensorCircuit& src)
{
  if (this == &src)
    return *this;
  // Built aside first, so that a failing copy leaves this circuit as it was.
  TensorCircuit tmp(src);
  // takeGraphOf does not carry the context over, so it is assigned here.
  heContext = tmp.heContext;
  takeGraphOf(tmp);
  return *this;
}

// Takes the nodes over from tmp, which must be a circuit about to be discarded. The raw firstNode
// and lastNode stay valid, because only the shared pointers move and the node objects stay where
// they are.
void TensorCircuit::takeGraphOf(TensorCircuit& tmp)
{
  config = tmp.config;
  flags = std::move(tmp.flags);
  // Someone else may still share the old nodes, so they are detached before the vector lets go of
  // them.
  for (const auto& node : nodes)
    node->tensorCircuit = nullptr;
  nodes = std::move(tmp.nodes);
  // The nodes still point at tmp, which dies soon after.
  for (const auto& node : nodes)
    node->tensorCircuit = this;
  firstNode = tmp.firstNode;
  lastNode = tmp.lastNode;
  tmp.firstNode = tmp.lastNode = nullptr;
}

TensorCircuit::~TensorCircuit()
{
  // Nodes that others still share must not point at a dead circuit.
  for (const auto& node : nodes)
    node->tensorCircuit = nullptr;
}

void TensorCircuit::copyFrom(const TensorCircuit& src)
{
  heContext = src.heContext;
  config = src.config;
  flags = src.flags;
  // The clones carry no weights, so the flag that promises them must not be copied.
  flags.erase(FLAG_PLAIN_WEIGHTS);
  copyNodeConnections(src);
  copyTopologicalOrder(src);
}

void TensorCircuit::copyNodeConnections(const TensorCircuit& src)
{
  for (const auto& s : src.nodes) {
    std::shared_ptr<TcNode> copy = s->cloneWithoutWeights();
    copy->tensorCircuit = this;
    nodes.push_back(std::move(copy));
  }
  // Edges wait until all the clones exist, because an input may have a higher index than its
  // consumer. Looking nodes up by index works as clones are stored in the source's positions.
  for (size_t i = 0; i < nodes.size(); ++i)
    for (const TcNode* in : src.nodes[i]->inputNodes)
      addEdgeInternal(getNode(in->indexId), *nodes[i]);
}

void TensorCircuit::copyTopologicalOrder(const TensorCircuit& src)
{
  always_assert(nodes.size() == src.nodes.size());
  // An empty source has no first node to start from below.
  if (nodes.empty()) {
    firstNode = lastNode = nullptr;
    return;
  }
  firstNode = &getNode(src.firstNode->indexId);
  lastNode = &getNode(src.lastNode->indexId);
  // Links are rebuilt pair by pair: an order of 0, 2, 1 links 0 to 2 and then 2 to 1. A single
  // node gets no link.
  for (const TcNode* s = src.firstNode; s->topologicalNext != nullptr; s = s->topologicalNext)
    addTopologicalOrderLink(&getNode(s->indexId), &getNode(s->topologicalNext->indexId));
}

// ----------------------------------------------------------------------- node access

TcNode& TensorCircuit::getNode(int i)
{
  // Converted to the vector's unsigned index, a negative value would become a huge one, and at()
  // would report that instead.
  if (i < 0)
    throw std::out_of_range("Tensor circuit node index " + std::to_string(i) + " is negative");
  return *nodes.at(i);
}

const TcNode& TensorCircuit::getNode(int i) const
{
  if (i < 0)
    throw std::out_of_range("Tensor circuit node index " + std::to_string(i) + " is negative");
  return *nodes.at(i);
}

std::shared_ptr<TcNode> TensorCircuit::getSharedPtrForNode(const TcNode& node)
{
  // Called only for its range check. The lookup goes by index alone, so a node of another circuit
  // yields this circuit's node at the same position.
  getNode(node.indexId);
  return nodes[node.indexId];
}

std::shared_ptr<const TcNode> TensorCircuit::getSharedPtrForNode(const TcNode& node) const
{
  getNode(node.indexId);
  return nodes[node.indexId];
}

int TensorCircuit::getInputNodeIndex() const
{
  always_assert(firstNode != nullptr);
  return firstNode->indexId;
}

InputNode& TensorCircuit::getInputNode()
{
  // The const overload does the checks; casting const away is legitimate because this circuit is
  // not const here.
  return const_cast<InputNode&>(std::as_const(*this).getInputNode());
}

const InputNode& TensorCircuit::getInputNode() const
{
  always_assert(firstNode != nullptr);
  const InputNode* input = std::as_const(*firstNode).as<InputNode>();
  always_assert_msg(input != nullptr, "the first node of a tensor circuit is its input node");
  return *input;
}

int TensorCircuit::getLastNodeIndex() const
{
  always_assert(lastNode != nullptr);
  return lastNode->indexId;
}

std::shared_ptr<TcNode> TensorCircuit::getFirstNodeInTopologicalOrderSharedPtr() const
{
  always_assert(firstNode != nullptr);
  return nodes.at(firstNode->indexId);
}

std::shared_ptr<TcNode> TensorCircuit::getLastNodeInTopologicalOrderSharedPtr() const
{
  always_assert(lastNode != nullptr);
  return nodes.at(lastNode->indexId);
}

int TensorCircuit::getNumNodes(NodeType type) const
{
  return getNumNodes(std::set<NodeType>{type});
}

int TensorCircuit::getNumNodes(const std::set<NodeType>& types) const
{
  int res = 0;
  for (const auto& node : nodes)
    if (types.count(node->getType()) > 0)
      ++res;
  return res;
}

int TensorCircuit::getNumParameters() const
{
  int res = 0;
  for (const auto& node : nodes)
    res += node->getNumParameters();
  return res;
}

TensorCircuit::iterator TensorCircuit::begin()
{
  // An empty circuit starts at null, exactly what end() holds, so a loop over it does not run.
  return iterator(this, nodes.empty() ? nullptr : firstNode);
}

TensorCircuit::iterator TensorCircuit::end() { return iterator(this, nullptr); }

TensorCircuit::const_iterator TensorCircuit::begin() const
{
  return const_iterator(this, nodes.empty() ? nullptr : firstNode);
}

TensorCircuit::const_iterator TensorCircuit::end() const { return const_iterator(this, nullptr); }

// ------------------------------------------------------- references and configuration

const NeuralNetConfig& TensorCircuit::getNeuralNetConfig() const
{
  if (neuralNetConfig == nullptr)
    throw std::runtime_error("NeuralNetConfig not set");
  return *neuralNetConfig;
}

const NeuralNetInterface& TensorCircuit::getNeuralNet() const
{
  if (neuralNet == nullptr)
    throw std::runtime_error("NeuralNet not set");
  return *neuralNet;
}

const HeContext& TensorCircuit::getHeContext() const
{
  if (heContext == nullptr)
    throw std::runtime_error("Tensor circuit has uninitialized HE");
  return *heContext;
}

void TensorCircuit::setHeContext(const HeContext& he)
{
  // Nodes drop their state for the previous context before the new one is stored. The context is
  // kept by address, so it must outlive its use by this circuit.
  for (const auto& node : nodes)
    node->clearHeContext();
  heContext = &he;
}

void TensorCircuit::clearHeContext()
{
  // The caches are reset and the nodes cleared before the pointer goes; after that getHeContext
  // throws. The argument also leaves releaseConsumedOutputs set until the next reset.
  resetOutputCache(true);
  for (const auto& node : nodes)
    node->clearHeContext();
  heContext = nullptr;
}

void TensorCircuit::resetOutputCache(bool release) const
{
  // TcRun::releasesConsumedOutputs returns this flag for a run over the nodes' own caches, so it
  // governs the passes that follow.
  releaseConsumedOutputs = release;
  for (const auto& node : nodes)
    node->resetOutputCache();
}

void TensorCircuit::runHe(const std::map<std::string, std::shared_ptr<const CTileTensor>>&) const
{
  throw std::runtime_error("TensorCircuit::runHe not implemented");
}

// ------------------------------------------------------------------------------ flags

void TensorCircuit::setFlags(const std::vector<std::string>& names)
{
  flags.insert(names.begin(), names.end());
}

void TensorCircuit::clearFlags(const std::vector<std::string>& names)
{
  for (const std::string& n : names)
    flags.erase(n);
}

// An empty list of names gives true.
bool TensorCircuit::hasFlags(const std::vector<std::string>& names) const
{
  for (const std::string& n : names)
    if (flags.count(n) == 0)
      return false;
  return true;
}

void TensorCircuit::assertHasFlags(const std::vector<std::string>& names,
                                   const std::string& context) const
{
  // The names are gathered first, so that a single error lists all the missing flags rather than
  // the first one.
  std::vector<std::string> missing;
  for (const std::string& n : names)
    if (flags.count(n) == 0)
      missing.push_back(n);
  if (!missing.empty())
    throw std::runtime_error(context + ": tensor-circuit is missing required flags " +
                             PrintUtils::toString(missing));
}

void TensorCircuit::assertNoFlags(const std::vector<std::string>& names,
                                  const std::string& context) const
{
  std::vector<std::string> present;
  for (const std::string& n : names)
    if (flags.count(n) > 0)
      present.push_back(n);
  if (!present.empty())
    throw std::runtime_error(context +
                             ": tensor-circuit has flags not allowed in this operation, " +
                             PrintUtils::toString(present));
}

std::string TensorCircuit::getFlagsAsString() const
{
  return PrintUtils::toString(std::vector<std::string>(flags.begin(), flags.end()), false, true);
}

void TensorCircuit::copyPlainWeights(const TensorCircuit& other)
{
  // Weights are paired by node index and weight number, so both circuits need the same number of
  // nodes.
  always_assert(getNumNodes() == other.getNumNodes());
  other.assertHasFlags({FLAG_PLAIN_WEIGHTS}, "copying plain weights");
  // Every node is checked before the first weight is copied.
  for (int i = 0; i < getNumNodes(); ++i) {
    const TcNode& dst = getNode(i);
    const TcNode& src = other.getNode(i);
    always_assert(dst.getWeightNames().size() == src.getWeightNames().size());
    for (size_t w = 0; w < src.getWeightNames().size(); ++w) {
      always_assert(dst.getPlainWeightShapes().at(0) == src.getPlainWeightShapes().at(0));
      // These two reads discard their result: at() throws for an absent weight while nothing has
      // changed yet, and the copy loop can then index the source without a check.
      src.getPlainWeights().at(w);
      dst.getPlainWeights().at(w);
    }
  }
  for (int i = 0; i < getNumNodes(); ++i) {
    const TcNode& src = other.getNode(i);
    for (size_t w = 0; w < src.getWeightNames().size(); ++w)
      getNode(i).setPlainWeight(static_cast<int>(w), src.getPlainWeights()[w]);
  }
  // Set last, so that a copy that throws midway does not raise the flag.
  setFlags({FLAG_PLAIN_WEIGHTS});
}

// ------------------------------------------------------------------- order primitives

void TensorCircuit::addToTopologicalOrder(std::shared_ptr<TcNode> node)
{
  // The node's index must be assigned before this call, since index 0 is what marks the start of
  // the list. Other nodes go behind the current last one: adding 0, 1 and 2 in turn gives 0, 1, 2.
  if (node->indexId == 0) {
    firstNode = node.get();
  } else {
    node->topologicalPrev = lastNode;
    if (lastNode != nullptr)
      lastNode->topologicalNext = node.get();
  }
  lastNode = node.get();
}

// Either end may be null, which lets callers link across the start or the end of the list without
// a special case.
void TensorCircuit::addTopologicalOrderLink(TcNode* a, TcNode* b)
{
  if (a != nullptr)
    a->topologicalNext = b;
  if (b != nullptr)
    b->topologicalPrev = a;
}

void TensorCircuit::removeTopologicalOrderLinks(TcNode& node)
{
  // Both neighbours are read before the links are cleared. Removing 1 from 0, 1, 2 links 0 to 2;
  // removing 2 instead gives node 1 a null successor and makes it lastNode. Removing the only node
  // leaves both ends null. The node's edges and its place in `nodes` are not touched.
  TcNode* prev = node.topologicalPrev;
  TcNode* next = node.topologicalNext;
  addTopologicalOrderLink(prev, next);
  // The ends are recognised by index, so a removal must come before any renumbering of the nodes.
  if (firstNode != nullptr && node.indexId == firstNode->indexId)
    firstNode = next;
  if (lastNode != nullptr && node.indexId == lastNode->indexId)
    lastNode = prev;
  node.topologicalPrev = nullptr;
  node.topologicalNext = nullptr;
}

} // namespace norvanta
