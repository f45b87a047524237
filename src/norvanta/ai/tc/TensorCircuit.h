#pragma once

#include "norvanta/ai/tc/NodeType.h"
#include "norvanta/ai/tc/TcNode.h"
#include "norvanta/ai/tc/TensorCircuitConfig.h"
#include "norvanta/base/SaveableBasic.h"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <set>
#include <string>
#include <vector>

namespace norvanta {

class CTileTensor;
class HeContext;
class InputNode;
class NeuralNetConfig;
class NeuralNetInterface;

/// A neural network below its layers: a directed acyclic graph of tensor-level nodes
/// with an explicit topological order (a doubly linked list through the nodes,
/// independent of the order of the node vector) and named flags recording which passes
/// have run.
///
/// Each edge is stored twice: the consumer in the producer's output nodes and the
/// producer in the consumer's input nodes, whose position is the operand number.
/// Parallel edges are allowed. Node positions are dense: the node at position i has
/// index i, and a deletion moves the last node into the freed position.
///
/// Editing operations check everything first and leave the circuit and every node as
/// they were when they throw. References to the network, its configuration and the HE
/// context are not owned. One thread uses a circuit at a time.
class TensorCircuit : public SaveableBasic
{
public:
  static const std::string FLAG_INIT_ARCH;
  static const std::string FLAG_PLAIN_WEIGHTS;
  static const std::string FLAG_PACKING;
  static const std::string FLAG_CONFIDENTIAL_INFO_CLEARED;

  /// Load limits of the saved form.
  static constexpr int64_t maxFlags = 100000;
  static constexpr int64_t maxFlagLength = 1024;
  static constexpr uint64_t maxOperands = 100;

  /// Walks the explicit topological order.
  template <typename Circuit, typename Node>
  class IteratorBase
  {
  public:
    IteratorBase(Circuit* circuit, Node* node) : circuit(circuit), node(node) {}
    /// @throws std::runtime_error "Iterator at end of circuit".
    Node& operator*() const { return checked(); }
    Node* operator->() const { return &checked(); }
    IteratorBase& operator++()
    {
      if (node != nullptr)
        node = node->getTopologicalNext();
      return *this;
    }
    IteratorBase operator++(int)
    {
      IteratorBase old = *this;
      ++*this;
      return old;
    }
    bool operator==(const IteratorBase& o) const { return circuit == o.circuit && node == o.node; }
    bool operator!=(const IteratorBase& o) const { return !(*this == o); }

  private:
    Node& checked() const;
    Circuit* circuit;
    Node* node;
  };
  using iterator = IteratorBase<TensorCircuit, TcNode>;
  using const_iterator = IteratorBase<const TensorCircuit, const TcNode>;

  explicit TensorCircuit(const TensorCircuitConfig& config = TensorCircuitConfig());
  /// Copies the context reference, configuration, flags (without "plain_weights") and
  /// the nodes without their weights, with the same operands and order. The network
  /// references start null.
  TensorCircuit(const TensorCircuit& src);
  /// As the copy constructor, keeping this circuit's network references and
  /// releaseConsumedOutputs. Assigning a circuit to itself changes nothing.
  TensorCircuit& operator=(const TensorCircuit& src);
  ~TensorCircuit() override;

  // ----------------------------------------------------------------- node access

  /// @throws std::out_of_range for a position outside the nodes.
  TcNode& getNode(int i);
  const TcNode& getNode(int i) const;
  /// @throws std::out_of_range when the node's index is outside the nodes.
  std::shared_ptr<TcNode> getSharedPtrForNode(const TcNode& node);
  std::shared_ptr<const TcNode> getSharedPtrForNode(const TcNode& node) const;
  /// Index of the first node of the order. @throws assert_error for an empty circuit.
  int getInputNodeIndex() const;
  /// The first node of the order, the circuit's input.
  /// @throws assert_error for an empty circuit or a first node that is no input node.
  InputNode& getInputNode();
  const InputNode& getInputNode() const;
  /// Index of the last node of the order. @throws assert_error for an empty circuit.
  int getLastNodeIndex() const;
  std::shared_ptr<TcNode> getFirstNodeInTopologicalOrderSharedPtr() const;
  std::shared_ptr<TcNode> getLastNodeInTopologicalOrderSharedPtr() const;
  int getNumNodes() const { return static_cast<int>(nodes.size()); }
  int getNumNodes(NodeType type) const;
  int getNumNodes(const std::set<NodeType>& types) const;
  /// The number of nodes of T's kinds (T::hasKind, as TcNode::as reads it).
  template <class T>
  int getNumNodesOf() const
  {
    int res = 0;
    for (const auto& node : nodes)
      if (T::hasKind(node->getType()))
        ++res;
    return res;
  }
  int getNumParameters() const;
  /// Indices from the first node along the order.
  /// @throws assert_error "res.size() == nodes.size()" when the order misses nodes.
  std::vector<int> getTopologicalOrder() const;

  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;

  // ------------------------------------------------------- references and configuration

  const TensorCircuitConfig& getConfig() const { return config; }
  TensorCircuitConfig& getConfig() { return config; }
  /// @throws std::runtime_error "NeuralNetConfig not set".
  const NeuralNetConfig& getNeuralNetConfig() const;
  void setNeuralNetConfig(const NeuralNetConfig* nnConfig) { neuralNetConfig = nnConfig; }
  bool hasNeuralNetConfig() const { return neuralNetConfig != nullptr; }
  /// @throws std::runtime_error "NeuralNet not set".
  const NeuralNetInterface& getNeuralNet() const;
  void setNeuralNet(const NeuralNetInterface* net) { neuralNet = net; }
  bool hasNeuralNet() const { return neuralNet != nullptr; }
  /// @throws std::runtime_error "Tensor circuit has uninitialized HE".
  const HeContext& getHeContext() const;
  bool hasHeContext() const { return heContext != nullptr; }
  /// Clears every node's context-bound state, then keeps a reference to he.
  void setHeContext(const HeContext& he);
  /// Resets the output caches, clears every node's context-bound state and drops the
  /// reference.
  void clearHeContext();
  bool isVerbose() const { return config.verbosity > 0; }
  /// Stores the setting and resets every node's output cache.
  void resetOutputCache(bool releaseConsumedOutputs) const;
  bool getReleaseConsumedOutputs() const { return releaseConsumedOutputs; }
  std::chrono::system_clock::time_point getRunStartTime() const { return runStartTime; }
  void setRunStartTime(std::chrono::system_clock::time_point t) { runStartTime = t; }
  /// @throws std::runtime_error "TensorCircuit::runHe not implemented" always: encrypted
  ///         inference runs node by node in the network.
  void runHe(const std::map<std::string, std::shared_ptr<const CTileTensor>>& inputs) const;

  // -------------------------------------------------------------------------- flags

  void setFlags(const std::vector<std::string>& names);
  void clearFlags(const std::vector<std::string>& names);
  bool hasFlags(const std::vector<std::string>& names) const;
  /// @throws std::runtime_error context + ": tensor-circuit is missing required flags "
  ///         + the absent names as a list.
  void assertHasFlags(const std::vector<std::string>& names, const std::string& context) const;
  /// @throws std::runtime_error context + ": tensor-circuit has flags not allowed in this
  ///         operation, " + the present names as a list.
  void assertNoFlags(const std::vector<std::string>& names, const std::string& context) const;
  /// Every flag in ascending order, as "[a,b]".
  std::string getFlagsAsString() const;
  const std::set<std::string>& getFlags() const { return flags; }

  /// Copies the plain weights of a circuit with the same nodes into this one and sets
  /// "plain_weights". Everything is checked before anything is copied.
  /// @throws assert_error when node counts, weight counts or first weight shapes differ;
  ///         std::runtime_error when src lacks "plain_weights"; std::out_of_range for a
  ///         missing shape or weight.
  void copyPlainWeights(const TensorCircuit& src);

  // --------------------------------------------------------------- order primitives

  /// Appends a node to the order (a node with index 0 becomes the first node).
  void addToTopologicalOrder(std::shared_ptr<TcNode> node);
  /// Links a before b; the first and last nodes are not touched.
  void addTopologicalOrderLink(TcNode* a, TcNode* b);
  /// Unlinks a node from the order, joining its neighbours.
  void removeTopologicalOrderLinks(TcNode& node);
  /// Takes the order of a circuit with the same nodes.
  /// @throws assert_error "nodes.size() == src.nodes.size()".
  void copyTopologicalOrder(const TensorCircuit& src);

  // ------------------------------------------------------------------------ editing

  /// A new node of the kind, adopted (index = node count) but without edges and not in
  /// the order. @throws as TcNode::constructByType.
  std::shared_ptr<TcNode> createNode(NodeType type);
  /// A new node appended to the order, fed by inputs in operand order.
  /// @throws std::invalid_argument when an input does not belong to this circuit; as
  ///         TcNode::constructByType.
  std::shared_ptr<TcNode> addNode(NodeType type,
                                  const std::vector<std::shared_ptr<const TcNode>>& inputs);
  /// addNode for the kind of T, a class of the catalogue (TcNodeKinds.h), answering the
  /// node as T. @throws as addNode.
  template <class T>
  std::shared_ptr<T> addNode(const std::vector<std::shared_ptr<const TcNode>>& inputs)
  {
    // The factory builds the class of the kind's row.
    return std::static_pointer_cast<T>(addNode(T::KIND, inputs));
  }
  /// The same for a detached node built elsewhere.
  /// @throws std::invalid_argument for a null node, a node that belongs to a circuit or
  ///         has edges, or an input that does not belong to this circuit.
  void addNode(std::shared_ptr<TcNode> node,
               const std::vector<std::shared_ptr<const TcNode>>& inputs);
  /// Appends both copies of an edge, unchecked: for the operations below, copying and
  /// loading.
  void addEdgeInternal(TcNode& src, TcNode& dst);
  /// An edge to the node added last.
  /// @throws std::invalid_argument "Can not connect node <a> to node <b> because the
  ///         second node is not last in the topological order", or when a node does not
  ///         belong to this circuit.
  void addEdge(TcNode& src, TcNode& dst);
  /// Removes the single edge from src to dst.
  /// @throws std::runtime_error when there is no edge or more than one.
  void removeEdge(TcNode& src, TcNode& dst);
  bool doesEdgeExists(const TcNode& src, const TcNode& dst) const;
  /// Position of src among dst's inputs, or -1 when absent and not mustExist.
  /// @throws std::runtime_error "findInputEdgeIndex() failed: There is more than one edge
  ///         ..." or "... There is no edge ..." (with mustExist).
  int findInputEdgeIndex(const TcNode& src, const TcNode& dst, bool mustExist) const;
  /// Position of dst among src's outputs, or -1. @throws as findInputEdgeIndex.
  int findOutputEdgeIndex(const TcNode& src, const TcNode& dst, bool mustExist) const;
  /// Every position of src among dst's inputs, ascending.
  /// @throws std::runtime_error when none with mustExist.
  std::vector<int> findInputEdgesIndexes(const TcNode& src, const TcNode& dst,
                                         bool mustExist) const;
  /// The operand position of the edge that is entry outputEdgeIndex of src's outputs.
  /// @throws assert_error for an entry outside the outputs; std::runtime_error "...
  ///         There is no edge number <k> ..." when the two copies disagree.
  int findInputEdgeIndex(const TcNode& src, int outputEdgeIndex) const;

  /// Puts an unconnected node of this circuit on operand inputIndex of dst.
  /// @throws std::runtime_error "Node <i> must not be connected", "output node not
  ///         found"; std::out_of_range for a missing operand; std::invalid_argument for a
  ///         node of another circuit.
  void placeUnaryNodeBefore(TcNode& node, int inputIndex, TcNode& dst);
  /// Puts an unconnected node of this circuit between src and all its consumers.
  /// @throws as placeUnaryNodeBefore.
  void placeUnaryNodeAfter(TcNode& node, TcNode& src);
  std::shared_ptr<TcNode> addPreprocessingNode(TcNode& node, int inputIndex, NodeType type);
  /// addPreprocessingNode for the kind of T, a class of the catalogue, answering it as T.
  template <class T>
  T& addPreprocessingNode(TcNode& node, int inputIndex)
  {
    return static_cast<T&>(*addPreprocessingNode(node, inputIndex, T::KIND));
  }
  std::vector<std::shared_ptr<TcNode>> addPreprocessingMultiNodes(TcNode& node, NodeType type);
  std::shared_ptr<TcNode> addPostprocessingNode(TcNode& node, NodeType type);
  /// @throws std::out_of_range for a missing output edge; "output node not found".
  std::shared_ptr<TcNode> addPostprocessingNode(TcNode& node, int outputIndex, NodeType type);
  /// addPostprocessingNode for the kind of T, a class of the catalogue, answering it as T.
  template <class T>
  T& addPostprocessingNode(TcNode& node, int outputIndex)
  {
    return static_cast<T&>(*addPostprocessingNode(node, outputIndex, T::KIND));
  }
  template <class T>
  T& addPostprocessingNode(TcNode& node)
  {
    return static_cast<T&>(*addPostprocessingNode(node, T::KIND));
  }
  /// @throws std::runtime_error "input node not found" when the edge copies disagree.
  std::vector<std::shared_ptr<TcNode>> addPostprocessingMultiNodes(TcNode& node, NodeType type);

  /// Connects the node's producer (if any) to its consumers and leaves it without edges.
  /// @throws std::invalid_argument "detachUnaryNode() failed: Node <n> is not unary node".
  void detachUnaryNode(const TcNode& node);
  /// Detaches the node and removes it from the order and the nodes; the last node
  /// takes its position.
  /// @throws std::out_of_range, std::runtime_error "Trying to delete a node that is not
  ///         in this circuit <id>", or as detachUnaryNode.
  void deleteUnaryNode(const TcNode& node);
  /// Puts a deleted node back with the values recorded before deleting it.
  /// @throws std::runtime_error "Node's tensorCircuit pointer is not null: it is already
  ///         part of a circuit"; std::invalid_argument for recorded values that do not fit
  ///         the circuit; assert_error for the internal conditions.
  void restoreUnaryNode(std::shared_ptr<TcNode> node, std::vector<int>& outputNodeIds,
                        std::vector<int>& inputEdgeIndexes, std::optional<int> inputNodeId,
                        std::optional<int> outputEdgeIndexInInputNode, int prevNodeId,
                        int nextNodeId);
  /// origVector with entry index replaced by all of newVector.
  static std::vector<const TcNode*> replaceElementByVector(
      const std::vector<const TcNode*>& origVector, int index,
      const std::vector<const TcNode*>& newVector);

  /// Reorders the nodes into the topological order and renumbers them.
  void sortNodeVectorTopologically();
  /// Moves flatten nodes next to the convolution before them (toConvolution) or the
  /// fully connected node after them, across polynomial activations.
  void alignFlattenNodes(bool toConvolution);
  /// Merges every slice node that is the only consumer of another slice node into that
  /// node, which then feeds the merged node's consumers.
  /// @throws assert_error for a slice node without exactly one operand;
  ///         std::invalid_argument for a slice whose range leaves its producer's (the
  ///         merges done before stay).
  void aggregateSliceNodes();
  /// The first node's consumers, one entry per edge.
  std::vector<int> getNodesFedByInput() const;
  /// The first convolution or average pooling fed by the input, else the second node
  /// of the order. @throws assert_error "!fedByInput.empty()".
  int getLeadingFirstNodeIndex() const;

  // ---------------------------------------------------------------------- validation

  /// @throws std::runtime_error naming the first violation of a legal simple circuit.
  void validateLegalSimpleCircuit() const;
  /// @throws std::runtime_error naming the first inconsistency of the bookkeeping.
  void assertIntegrity() const;
  /// Each node's debugPrint in topological order; nothing at VERBOSITY_NONE.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;
  /// Writes the Graphviz text of the graph to the output directory.
  /// @throws std::runtime_error or boost::filesystem::filesystem_error when the
  ///         directory or the file cannot be written.
  void outputToGraph(const std::string& fileName) const;

  // ---------------------------------------------------------------------- saved form

  /// Returns the number of bytes written.
  std::streamoff save(std::ostream& out) const override;
  /// Reads a saved circuit into a fresh circuit and takes it over only when it is
  /// whole: every index in range, at most 100 operands per node, a consistent order in
  /// which every producer precedes its consumers. The HE context reference is used for
  /// weight tile tensors. Returns the number of bytes read.
  /// @throws std::runtime_error on any violation or short read; the circuit is then
  ///         unchanged.
  std::streamoff load(std::istream& in) override;
  void saveNodeConnections(std::ostream& out, std::shared_ptr<TcNode> node) const;
  /// @throws std::runtime_error for an index outside the nodes or too many operands.
  void loadNodeConnections(std::istream& in, std::shared_ptr<TcNode> node);

private:
  void copyNodeConnections(const TensorCircuit& src);
  void copyFrom(const TensorCircuit& src);
  /// Takes tmp's configuration, flags and nodes (re-pointed at this circuit) in place of
  /// its own; tmp is left without nodes. The commit step of copying and loading.
  void takeGraphOf(TensorCircuit& tmp);
  /// @throws std::invalid_argument when node is not the node at its position here.
  void checkOwned(const TcNode& node, const std::string& operation) const;
  static void checkUnconnected(const TcNode& node);
  /// Refuses an order in which some producer does not precede its consumer.
  void checkProducersPrecedeConsumers() const;

  const NeuralNetConfig* neuralNetConfig = nullptr;
  const NeuralNetInterface* neuralNet = nullptr;
  const HeContext* heContext = nullptr;
  std::vector<std::shared_ptr<TcNode>> nodes;
  TensorCircuitConfig config;
  std::set<std::string> flags;
  TcNode* firstNode = nullptr;
  TcNode* lastNode = nullptr;
  mutable bool releaseConsumedOutputs = true;
  std::chrono::system_clock::time_point runStartTime{};
};

template <typename Circuit, typename Node>
Node& TensorCircuit::IteratorBase<Circuit, Node>::checked() const
{
  if (node == nullptr)
    throw std::runtime_error("Iterator at end of circuit");
  return *node;
}

} // namespace norvanta
