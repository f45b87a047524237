#pragma once

#include "norvanta/circuit/EraInfo.h"
#include "norvanta/circuit/LeveledRawValues.h"
#include "norvanta/circuit/Node.h"
#include "norvanta/circuit/NodeTable.h"
#include "norvanta/math/tiletensor/TTShape.h"
#include "norvanta/circuit/TensorRepository.h"
#include "norvanta/hebase/HeConfigRequirement.h"
#include "norvanta/base/Saveable.h"

#include <array>
#include <atomic>
#include <complex>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace norvanta {

class CTile;
class CTileTensor;

namespace circuit {

class CtxtCache;

/// One recorded HE computation as a graph of nodes keyed by 64-bit id.
///
/// While recording (not ready), any number of threads add nodes; the nodes go to
/// 100 shard maps chosen by id modulo 100, each with its own mutex. Uniting the
/// shards and building the edges makes the circuit ready: every node knows its
/// producers and consumers and the nodes can be listed in topological order,
/// saved, copied and printed. Lock order: shard mutexes in ascending index, then
/// the circuit mutex; no operation holds the circuit mutex while it takes a shard
/// mutex. Saved under the class name "Circuit" with context id -1.
class Circuit : public Saveable
{
public:
  static constexpr int NUM_SHARDS = 100;

  /// nextId 1, nothing recorded, not ready, one era "prehistoric" with an empty type.
  Circuit();
  /// A ready copy: nodes cloned (also those still in shards), tables copied, the
  /// tensor repository and the era objects shared.
  Circuit(const Circuit& c);
  /// Replaces this circuit's content by clones and copies of c's; the target is
  /// ready exactly when c was (also for self-assignment).
  Circuit& operator=(const Circuit& c);
  /// Takes over a ready circuit; the result and the source are not ready.
  /// @throws assert_error "c.isCircuitReady()" before anything moves.
  Circuit(Circuit&& c);
  /// Takes over c's content; the target is rebuilt ready when c was ready.
  Circuit& operator=(Circuit&& c);
  /// Clears the edges of all nodes first, so the producer-consumer references
  /// release the nodes.
  ~Circuit() override;

  int32_t getContextId() const override { return -1; }
  std::string getClassNameImpl() const override { return "Circuit"; }

  /// Saves the header and body; refuses before writing anything while a shard
  /// holds a node.
  /// @throws std::runtime_error "Circuit::saveImpl - can't save a circuit before
  ///         calling CircuitContext::flush()."; or as Saveable::save.
  std::streamoff save(std::ostream& out) const override;
  using Saveable::load;

  // ------------------------------------------------------------- graph

  /// The next node id (fetch-and-add on the 32-bit counter); the first is 1.
  int allocateNodeId();

  /// Adds a node in the current phase and returns it. Recording: the node takes
  /// the names of the open groups and the newest era and goes to its shard (an id
  /// already there keeps its node). Ready: the node is linked to its producers at
  /// once and entered into the groups it names.
  /// @throws std::runtime_error "Edges are not built but a node already has groups
  ///         set." while recording (nothing inserted); on a ready circuit, "Could not
  ///         find node with id <id>" for a missing producer (nothing inserted).
  std::shared_ptr<Node> addNode(std::shared_ptr<Node> node);

  /// Moves every node of every shard into the united map.
  /// @throws assert_error "nodeByIdWhenBuilding[i].size() == 0" when an id is in a
  ///         shard and in the united map.
  void uniteNodeMaps();

  /// Links every node to its producers and consumers and makes the circuit ready.
  /// @throws std::runtime_error "Could not find node with id <id>" for a missing
  ///         producer; all edges are then cleared and the circuit is not ready.
  void buildEdges() const;
  /// Removes all edges; the circuit is not ready.
  void clearEdges() const;
  bool isCircuitReady() const { return circuitReady.load(); }

  /// The united nodes in ascending id order.
  std::vector<std::shared_ptr<Node>> getNodes() const;
  /// Every node once, producers first; among ready nodes the smallest execution
  /// index first, equal indexes first in, first out.
  /// @throws std::runtime_error "Expecting edges to be built when calling
  ///         getNodesInTopologicalOrder", or "getNodesInTopologicalOrder: Not all
  ///         nodes were ordered. Most probably the circuit contains a circle.".
  std::vector<std::shared_ptr<Node>> getNodesInTopologicalOrder() const;
  /// Every node once, producers first, for the passes that edit a ready circuit.
  /// The first call orders as getNodesInTopologicalOrder; the circuit then keeps
  /// that order through addNode, removeNode and Node::replaceInputs, and later calls
  /// return it without sorting again while those edits kept every producer first.
  /// @throws as getNodesInTopologicalOrder.
  std::vector<std::shared_ptr<Node>> getNodesInEditingOrder() const;
  /// Finds a node in the united map or in its shard, never holding two locks.
  /// @throws std::runtime_error "Could not find node with id <id>".
  std::shared_ptr<Node> getNodeById(const uint64_t& id) const;
  /// Whether the united map holds the id.
  bool hasNodeWithOutputId(const uint64_t& id) const;
  int getNumNodes() const;
  /// The raw values of the plaintext-input node of that id.
  /// @throws std::runtime_error "Cannot find plaintext with id <id>".
  const LeveledRawValues& getRawValues(const uint64_t& id) const;

  // ------------------------------------------------------------- editing
  // The optimisation passes rewrite a ready circuit through these three; each
  // keeps the edges, the node table and the group table consistent, so the
  // circuit stays ready. Chain indexes and other metadata are left alone.

  /// Removes a node that nothing consumes: its producers lose their consumer
  /// entries for it, it leaves its groups and the node table, its edges are cleared.
  /// @throws std::runtime_error, checked in this order before anything changes:
  ///         "Can't remove a node before edges are built", "Removing an unlabeled
  ///         parameter leaks information", "Cannot remove an output node", "Can't
  ///         remove a node with consumers"; std::invalid_argument "Circuit::removeNode -
  ///         node <id> is not a node of this circuit" for another circuit's node.
  void removeNode(std::shared_ptr<Node> node);
  /// Hands every consumer of a one-producer node to that producer (operand for
  /// operand) and removes the node.
  /// @throws std::runtime_error "Expecting unary node" unless the node has exactly
  ///         one producer entry, std::invalid_argument for another circuit's node
  ///         (nothing changes); errors of Node::replaceInputs and removeNode pass through.
  void deleteUnaryNodeAndReconnectInputToOutputs(std::shared_ptr<Node>& node);
  /// Bypasses a BOOTSTRAPREAL node: the consumers of its SELECTOR of output k read
  /// its operand k; the node and both selectors are removed.
  /// @throws std::runtime_error "Expecting BootstrapReal Node", "Expecting two
  ///         inputs and two consumers for BOOTSTRAPREAL node" or "Expecting selector
  ///         consumers for BOOTSTRAPREAL node", std::invalid_argument for another
  ///         circuit's node, before anything changes; errors of the rewiring pass through
  ///         and leave the rewiring done so far.
  void deleteBootstrapRealNodeAndReconnectInputsToOutputs(std::shared_ptr<Node>& node);

  // ------------------------------------------------- labels and metadata

  /// label + "-tensor-" + (index + 1).
  static std::string getTileTensorTileLabel(const std::string& label, int index);
  /// Labels the ciphertext of node id: an input node is named itself and leaves
  /// the unlabeled inputs; a computed node gets a new OUTPUT node that is named.
  /// A label already in use keeps its first node.
  /// @throws std::runtime_error "Could not find node with id <id>"; for a computed
  ///         node of a ready circuit, "Circuit::setLabelCtxt - cannot label a
  ///         computed ciphertext of a ready circuit (label <label>)."; nothing changes.
  void setLabelCtxt(const std::string& label, uint64_t id);
  /// @throws std::invalid_argument "Unknown label <label>".
  uint64_t getNodeIdByLabel(const std::string& label) const;
  /// Registers the shape of a tensor label; an existing entry stays.
  void setTensorMetadata(const std::string& label, const TTShape& shape);
  /// @throws std::runtime_error "No tensor-shape registered wit label <label>".
  const TTShape& getTensorMetadataShape(const std::string& label) const;
  /// Makes `tile` the only output of the labelled input node.
  /// @throws std::invalid_argument for an unknown label; std::bad_cast when the node
  ///         is not an input ciphertext node.
  void setByLabelShare(const std::string& label, std::shared_ptr<CTile> tile);
  /// Stores a copy of the tile, moved to the node's assigned worker, when `device`
  /// is empty or equals that worker; with another device nothing is stored.
  /// @throws as setByLabelShare; std::bad_optional_access when the node has no
  ///         assigned worker; nothing changes.
  void setByLabelCopy(const std::string& label, const CTile& tile,
                      const std::optional<Device>& device);
  /// The single-tile form for every tile of the packed tensor in flat tile order,
  /// tile i under getTileTensorTileLabel(label, i). Every tile's node is looked up
  /// before any tile is stored, so a refused call stores nothing.
  /// @throws std::runtime_error "This tile tensor has not been packed"; as the
  ///         single-tile form.
  void setByLabelCopy(const std::string& label, const CTileTensor& tensor,
                      const std::optional<Device>& device);
  /// The ciphertext output of the labelled OUTPUT node; empty when the output is
  /// empty or not a ciphertext.
  /// @throws std::runtime_error "Can get OUTPUT node only", or as getOutput.
  std::shared_ptr<CTile> getCTileByLabel(const std::string& label) const;

  /// Replaces `out` by a packed tensor of the label's registered shape (over out's
  /// context) whose tile i is a copy of the output labelled getTileTensorTileLabel(
  /// label, i). `out` changes only when every tile was found.
  /// @throws as getTensorMetadataShape and getCTileByLabel; std::runtime_error
  ///         "Circuit::getCTileTensorByLabel - no ciphertext output for tile <tile
  ///         label>" when a tile's output is empty.
  void getCTileTensorByLabel(const std::string& label, CTileTensor& out) const;

  // ---------------------------------------------------- unlabeled inputs

  /// Records an input ciphertext of the given id, chain index, device and plain
  /// values, and returns its READ node.
  /// @throws std::runtime_error "Inserting unlabeled ciphertext twice. Id = <id>".
  std::shared_ptr<Node> addInputNode(uint64_t id, int chainIndex, const Device& device,
                                     const std::vector<std::complex<double>>& values);
  /// @throws std::runtime_error "Inserting unlabeled ciphertext twice. Id = <id>".
  void setUnlabeledInput(const uint64_t& id, const std::vector<std::complex<double>>& values,
                         int chainIndex);
  void unsetUnlabeledInput(const uint64_t& id);
  bool isUnlabeledParameters(std::shared_ptr<Node> node) const;
  /// Sets the keep-output flag of every unlabeled input's node.
  /// @throws std::out_of_range "map::at" for an unlabeled input without a node
  ///         (checked for all before any flag changes).
  void reuseParams(bool reuse);
  /// Hands every unlabeled input to the cache; empties them when `clear`.
  /// @throws std::invalid_argument "Circuit::saveUnlabeledInputs - given cache is
  ///         nullptr."
  void saveUnlabeledInputs(CtxtCache* cache, bool clear);

  // ------------------------------------------------------ groups and eras

  /// Opens a group (name, or name + " #" + n when unique).
  /// @throws std::runtime_error "Trying to start group <name> but it is already
  ///         open" or "... but it already open"; no lock stays held.
  void startGroup(const std::string& name, bool unique);
  /// Closes the smallest open group equal to name or beginning with name + " #".
  /// @throws std::runtime_error "Ending group <name> but it is not open".
  void endGroup(const std::string& name);
  void populateNodesToGroups();
  /// @throws std::runtime_error "Could not find node with id <id>" for a member
  ///         without a node.
  void populateGroupsToNodes();
  /// Starts a new era; nodes recorded afterwards carry its index.
  void addEra(std::shared_ptr<EraInfo> era) { eras.push_back(std::move(era)); }
  const std::vector<std::shared_ptr<EraInfo>>& getEras() const { return eras; }

  const std::map<uint64_t, LeveledRawValues>& getUnlabeledInputs() const
  {
    return unlabeledInputs;
  }
  const std::map<std::string, uint64_t>& getLabelToId() const { return labelToId; }
  const std::map<std::string, TTShape>& getTensorShapes() const { return tensorShapes; }
  const std::map<std::string, std::set<uint64_t>>& getGroups() const { return groups; }
  const std::set<std::string>& getOpenGroups() const { return openGroups; }
  const HeConfigRequirement& getHeConfigRequirement() const { return heConfigRequirement; }
  void setHeConfigRequirement(const HeConfigRequirement& r) { heConfigRequirement = r; }
  const std::shared_ptr<TensorRepository>& getTensorRepository() const { return tensorRepository; }

  // ------------------------------------------------------------ text views

  /// Plain inputs ("PARAM"), labels, tensor shapes, nodes in topological order and
  /// groups, one line each; at most three PARAM lines and "..." when truncating.
  /// @throws as getNodesInTopologicalOrder, after the first three sections.
  void writeGateList(std::ostream& out, bool truncateParams) const;
  /// The six lines of node counts.
  void printStats(std::ostream& out) const;
  /// Run times of the last run per era and gate name.
  /// @throws std::out_of_range when a node's era is not an index of the eras.
  void outputTimeStatsPerEra(std::ostream& out) const;

  /// Largest count of nodes, inputs, labels, shapes or eras that a load accepts.
  static constexpr uint64_t MAX_LOADED_COUNT = 2147483647;

protected:
  /// @throws std::runtime_error "Circuit::saveImpl - can't save a circuit before
  ///         calling CircuitContext::flush()." while a shard holds a node; nothing
  ///         is written.
  void saveImpl(std::ostream& out) const override;
  /// Loads into a fresh circuit and takes its content over only when the whole
  /// load succeeded, so a refused load leaves this circuit as it was.
  /// @throws std::runtime_error on a short read, a count above its bound, an
  ///         object that is not a node ("Expected input to contain an object of type
  ///         Node. Instead found <name>"), or a missing producer or group member.
  void loadImpl(std::istream& in) override;

private:
  // One shard of the recording table: its nodes in ascending id order in one array.
  // Ids are drawn in ascending order, so a new node almost always goes at the end:
  // an insertion allocates nothing per node and touches only the end of the array,
  // where a tree would rebalance nodes that the other recording threads share.
  // Consecutive ids go to neighbouring shards, recorded by different threads at once:
  // each shard and each mutex sits on its own cache line.
  struct alignas(64) ShardMap
  {
    using Entry = std::pair<uint64_t, std::shared_ptr<Node>>;
    std::vector<Entry> entries;

    /// Adds the node unless the id is there; false when it was.
    bool emplace(uint64_t id, std::shared_ptr<Node> node);
    /// The node of the id, or null.
    const std::shared_ptr<Node>* find(uint64_t id) const;
    std::vector<Entry>::const_iterator begin() const { return entries.begin(); }
    std::vector<Entry>::const_iterator end() const { return entries.end(); }
    size_t size() const { return entries.size(); }
    bool empty() const { return entries.empty(); }
    void clear() { entries.clear(); }
    void swap(ShardMap& other) { entries.swap(other.entries); }
  };
  struct alignas(64) ShardMutex : std::mutex
  {
  };
  friend class GroupLocks;
  // The passes walk the kept editing order in place (walkEditingOrder).
  friend class CircuitOptimizer;

  // The united nodes in ascending id order, each beside its id.
  using NodeIndex = std::vector<std::pair<uint64_t, const std::shared_ptr<Node>*>>;
  // Links the nodes of the index to their producers and makes the circuit ready; the
  // edges of the nodes must be empty.
  void linkNodes(const NodeIndex& index) const;
  // Fills the empty node table of a circuit being loaded with the nodes read, whose ids
  // are `ids`, and links them.
  void uniteLoadedNodes(std::vector<std::shared_ptr<Node>> nodes,
                        const std::vector<uint64_t>& ids);

  // Exchanges every recorded table with other's; mutexes and open groups stay.
  void swapContent(Circuit& other);
  void cloneNodesFrom(const Circuit& c);
  void clearEdgesNoThrow() const noexcept;
  void validateFlushed() const;
  // Hands the united nodes to `take` in ascending id order while that order is their
  // topological order, and tells whether it is (then every node was taken); call with
  // the mutex held.
  bool takeInIdOrderWhenTopological(
      const std::function<void(const std::shared_ptr<Node>&)>& take) const;
  void forgetEditingOrder() const;
  void placeInEditingOrder(const std::shared_ptr<Node>& node) const;
  // The node left the circuit: its entry in the kept order no longer counts.
  void leaveEditingOrder(Node& node) const;
  // Merges the nodes added since the kept order was last read into it; false when
  // there is no kept order to merge into, or it may no longer list producers first.
  bool mergeAddedIntoEditingOrder() const;
  // Sorts the nodes and keeps that order; returns it when `list`.
  std::vector<std::shared_ptr<Node>> sortEditingOrder(bool list) const;
  // Calls f with every node of the kept order (sorted first where it is not valid),
  // consumers first when `backwards`, without listing the nodes. f may add, remove and
  // rewire nodes: nodes added meanwhile are not visited, nodes removed before they are
  // reached are not either. With a nonzero `kinds`, only the nodes whose kind has its
  // bit (1 << kind) set there are visited. Not to be nested.
  void walkEditingOrder(bool backwards, uint64_t kinds,
                        const std::function<void(const std::shared_ptr<Node>&)>& f) const;

  std::atomic<int32_t> nextId{1};
  std::array<ShardMap, NUM_SHARDS> nodeByIdWhenBuilding;
  mutable std::array<ShardMutex, NUM_SHARDS> nodeByIdWhenBuildingMutexes;
  NodeTable nodeById;
  std::map<uint64_t, LeveledRawValues> unlabeledInputs;
  std::map<std::string, uint64_t> labelToId;
  std::map<std::string, TTShape> tensorShapes;
  mutable std::mutex mutex;
  mutable std::atomic<bool> circuitReady{false};
  std::set<std::string> openGroups;
  std::map<std::string, std::set<uint64_t>> groups;
  HeConfigRequirement heConfigRequirement;
  std::shared_ptr<TensorRepository> tensorRepository;
  std::vector<std::shared_ptr<EraInfo>> eras;
  // The order kept for the passes: entries by ascending place, and the nodes added
  // since it was sorted, each under the place it had then. A node whose place has
  // changed since (it left the circuit, or came back) is left out when the order is
  // read. An entry holds its node, so that a walk hands the node on without touching
  // its reference count; a node that left is let go when a read or walk drops its
  // entry. Each entry also holds its node's kind (-1 for none), so that a walk over a
  // few kinds passes the other nodes by without reading them.
  // The kind sits in the top byte of the place's word, far above any place, which
  // keeps an entry at 24 bytes.
  struct OrderEntry
  {
    OrderEntry() = default;
    OrderEntry(int64_t place, std::shared_ptr<Node> n, int8_t kind)
        : placeAndKind(static_cast<uint64_t>(place) | uint64_t(uint8_t(kind)) << 56),
          node(std::move(n))
    {
    }
    static constexpr uint64_t PLACES = uint64_t(1) << 56;
    int64_t place() const { return static_cast<int64_t>(placeAndKind & (PLACES - 1)); }
    int8_t kind() const { return static_cast<int8_t>(placeAndKind >> 56); }

    uint64_t placeAndKind = 0;
    std::shared_ptr<Node> node;
  };
  mutable std::vector<OrderEntry> editingOrder;
  mutable std::vector<OrderEntry> editingOrderAdded;
  mutable bool editingOrderKept = false;
  mutable uint64_t editingOrderBreaks = 0;
  mutable int64_t editingOrderEnd = 0;
  // How many nodes hold a place of the kept order: equal to the node count exactly
  // when the kept order lists every node, so that a walk need not count them.
  mutable size_t editingOrderPlaced = 0;
  // Changes whenever the kept order is forgotten or sorted anew.
  mutable uint64_t editingOrderGeneration = 0;
  mutable bool editingOrderWalked = false;
};

} // namespace circuit
} // namespace norvanta
