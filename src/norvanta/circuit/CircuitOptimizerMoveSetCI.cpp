/*
 * Rewrites a homomorphic circuit so that values travel at the lowest chain index their consumers
 * allow. Two walks share tables indexed by node id: upward goes from consumers to producers,
 * records needs and depths, and deletes SET_CI nodes and unneeded bootstraps; downward goes from
 * producers to consumers, derives chain indexes from those tables and inserts SET_CI nodes where a
 * producer delivers more than a consumer needs. Downward depends on upward having filled the
 * tables for the same circuit. The two public passes run the same walks on maps supplied by the
 * caller.
 */
#include "norvanta/circuit/CircuitOptimizerMoveSetCI.h"

#include "norvanta/circuit/Circuit.h"
#include "norvanta/circuit/NodeIdTable.h"
#include "norvanta/circuit/NodeKinds.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/NorvantaTimer.h"

#include <algorithm>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <vector>

namespace norvanta {
namespace circuit {

namespace {

const std::string REMOVED = "removed ";
const std::string REDUCED = "reduced ";

// Returned rather than thrown, so that the plain input, ENCODE and READ checks in downward share
// one message and keep the throw visible where it happens.
std::runtime_error riseError()
{
  return std::runtime_error("Unexpected rise in chain index due to optimization");
}

// Producers whose output is not a ciphertext: a SET_CI node after them would fail
// on the plaintext or raw values when the circuit runs.
bool producesPlainValues(std::optional<NodeKind> kind)
{
  // An empty kind compares unequal to each of these, so a node without a kind is treated as a
  // ciphertext producer.
  return kind == NodeKind::SET || kind == NodeKind::ENCODE || kind == NodeKind::EXTRACT_MTILE;
}

bool isBootstrap(std::optional<NodeKind> kind)
{
  return kind == NodeKind::BOOTSTRAP || kind == NodeKind::BOOTSTRAPREAL;
}

} // namespace

// With a context that is not bootstrappable the threshold is 0, so upward then keeps a bootstrap
// only if some consumer needs a chain index above 0.
CircuitOptimizerMoveSetCI::CircuitOptimizerMoveSetCI(const HeContext& he, Verbosity verbosity)
    : CircuitOptimizer(verbosity),
      minChainIndexForBootstrapping(he.getBootstrappable() ? he.getMinChainIndexForBootstrapping()
                                                           : 0)
{
}

void CircuitOptimizerMoveSetCI::optimize(Circuit& circuit)
{
  NorvantaTimer::ScopedPush timer("CircuitOptimizerMoveSetCI::optimize");
  always_assert(circuit.isCircuitReady());
  if (verbosity >= VERBOSITY_DETAILED)
    std::cout << "Circuit optimization: Move Set CI" << std::endl;
  // Tables indexed by id rather than maps: a pass over a million nodes would spend
  // most of its time allocating map entries and searching them.
  const uint64_t bound = getNodeIdBound(circuit);
  const size_t numNodes = static_cast<size_t>(circuit.getNumNodes());
  // All three tables are sized before the first edit and serve both walks; lowestNeeds is written
  // by upward and only read by downward.
  NodeIdTable needs(bound, numNodes), depths(bound, numNodes), lowestNeeds(bound, numNodes);
  NamedCounters counters;
  upward(circuit, needs, depths, counters, &lowestNeeds);
  downward(circuit, needs, depths, counters, &lowestNeeds);
  if (verbosity >= VERBOSITY_LOW) {
    std::cout << "Circuit optimization: Move Set CI - " << std::endl;
    for (const auto& [name, count] : counters.getCounts())
      std::cout << "Circuit optimization:   " << name << ": " << count << std::endl;
  }
}

// Runs upward on table copies of the maps and writes the results back. If the walk throws, the
// maps keep their old contents although the circuit may already be changed.
void CircuitOptimizerMoveSetCI::upwardPass(Circuit& circuit, std::map<unsigned long, int>& needs,
                                           std::map<unsigned long, int>& depths,
                                           NamedCounters& counters)
{
  const uint64_t bound = getNodeIdBound(circuit);
  const size_t numNodes = static_cast<size_t>(circuit.getNumNodes());
  NodeIdTable n(bound, numNodes), d(bound, numNodes);
  n.copyFrom(needs);
  d.copyFrom(depths);
  upward(circuit, n, d, counters);
  n.copyTo(needs);
  d.copyTo(depths);
}

// Expects the maps as upwardPass left them. They are not written back, since downward only reads
// the tables; without lowestNeeds it looks at the consumers of each node instead.
void CircuitOptimizerMoveSetCI::downwardPass(Circuit& circuit,
                                             std::map<unsigned long, int>& needs,
                                             std::map<unsigned long, int>& depths,
                                             NamedCounters& counters)
{
  const uint64_t bound = getNodeIdBound(circuit);
  const size_t numNodes = static_cast<size_t>(circuit.getNumNodes());
  NodeIdTable n(bound, numNodes), d(bound, numNodes);
  n.copyFrom(needs);
  d.copyFrom(depths);
  downward(circuit, n, d, counters);
}

namespace {

// Counts by gate within one walk, handed to the named counters at its end: a text
// key built and looked up per node would cost more than the node's own work.
class GateCounts
{
public:
  void add(const char* gate, int amount)
  {
    // Compares pointers, not text, which is enough for a short linear search. Should one gate name
    // arrive under two addresses it gets two entries, and addTo sums them again because
    // NamedCounters adds by name.
    for (auto& [g, n] : counts)
      if (g == gate) {
        n += amount;
        return;
      }
    counts.emplace_back(gate, amount);
  }
  void addTo(CircuitOptimizerMoveSetCI::NamedCounters& counters, const std::string& prefix) const
  {
    for (const auto& [g, n] : counts)
      counters.add(prefix + g, n);
  }

private:
  std::vector<std::pair<const char*, int>> counts;
};

// Runs the walk and hands its counts on, also when an edit fails part-way: what was
// changed before the failure is counted.
template <typename Walk>
void walkCounting(Walk&& walk, const GateCounts& counts,
                  CircuitOptimizerMoveSetCI::NamedCounters& counters, const std::string& prefix)
{
  // The counts are held by reference: the walk fills them while it runs, so they must be read
  // after it ends, on the normal path as well as before rethrowing.
  try {
    walk();
  } catch (...) {
    counts.addTo(counters, prefix);
    throw;
  }
  counts.addTo(counters, prefix);
}

} // namespace

void CircuitOptimizerMoveSetCI::upward(Circuit& circuit, NodeIdTable& needs, NodeIdTable& depths,
                                       NamedCounters& counters, NodeIdTable* lowestNeeds)
{
  if (verbosity >= VERBOSITY_DETAILED)
    std::cout << "Circuit optimization: Going up" << std::endl;
  GateCounts removed;
  // Backwards, so every node comes after all of its consumers.
  const auto visit = [&](const std::shared_ptr<Node>& n) {
    const uint64_t i = n->getId();
    const std::optional<NodeKind> kind = n->getKind();
    const int depth = depthConsumptionOf(*n);
    depths.set(i, depth);
    // These start values decide the case without consumers: the node needs just its own depth, and
    // the lowest need stays at the integer maximum, so downward finds nothing to lower.
    int mx = 0, mn = std::numeric_limits<int>::max();
    n->forEachConsumer([&](std::shared_ptr<Node>&& c) {
      const int need = needs.at(c->getId());
      mx = std::max(mx, need);
      mn = std::min(mn, need);
    });
    // A node's consumers stay as they are now until downward reaches it: those of the
    // nodes removed later go to producers not reached yet.
    if (lowestNeeds)
      lowestNeeds->set(i, mn);
    // No need is recorded for the removed node. Its consumers now hang on its producer, which is
    // visited later and takes their needs into account directly.
    if (kind == NodeKind::SET_CI) {
      const char* g = n->getGateListName();
      if (verbosity >= VERBOSITY_DETAILED)
        std::cout << "Removing " << g << " (" << i << ")" << std::endl;
      std::shared_ptr<Node> removedNode = n;
      circuit.deleteUnaryNodeAndReconnectInputToOutputs(removedNode);
      removed.add(g, 1);
    } else if (isBootstrap(kind)) {
      // With a threshold of 3, consumers needing at most 3 make the bootstrap superfluous, while a
      // need of 4 keeps it. A kept one asks 3 of its own input however much its consumers need,
      // which stops their needs from spreading further up.
      if (mx > minChainIndexForBootstrapping) {
        needs.set(i, minChainIndexForBootstrapping);
        return;
      }
      // The consumers are served without refreshing the ciphertext.
      const char* g = n->getGateListName();
      if (verbosity >= VERBOSITY_DETAILED)
        std::cout << "Removing " << g << " (" << i << ")" << std::endl;
      std::shared_ptr<Node> removedNode = n;
      if (kind == NodeKind::BOOTSTRAP) {
        circuit.deleteUnaryNodeAndReconnectInputToOutputs(removedNode);
      } else {
        circuit.deleteBootstrapRealNodeAndReconnectInputsToOutputs(removedNode);
        // The two SELECTOR nodes that go with a BOOTSTRAPREAL are counted here, under their own
        // gate name.
        removed.add(heop::gateName(NodeKind::SELECTOR), 2);
      }
      removed.add(g, 1);
    } else {
      // Consumers needing 2 and 4 and a depth of 1 give a need of 5: the inputs must arrive at 5
      // for the result to come out at 4.
      needs.set(i, mx + depth);
    }
  };
  walkCounting([&] { forEachNodeInEditingOrder(circuit, true, visit); }, removed, counters,
               REMOVED);
}

void CircuitOptimizerMoveSetCI::downward(Circuit& circuit, const NodeIdTable& needs,
                                         const NodeIdTable& depths, NamedCounters& counters,
                                         const NodeIdTable* lowestNeeds)
{
  if (verbosity >= VERBOSITY_DETAILED)
    std::cout << "Circuit optimization: Going down" << std::endl;
  GateCounts reduced;
  const auto visit = [&](const std::shared_ptr<Node>& n) {
    const uint64_t i = n->getId();
    const std::optional<NodeKind> kind = n->getKind();
    int c = 0;
    if (kind == NodeKind::SET) {
      auto* p = dynamic_cast<InputPtxtNode*>(n.get());
      if (!p)
        throw std::runtime_error("expecting InputPtxtNode");
      const int u = needs.at(i), r = p->rawValues.getChainIndex();
      // Lowering is the only change allowed here: a plain input at 9 with a need of 6 is set to 6,
      // whereas one at 5 throws, because the walk must not raise a chain index.
      if (r != u) {
        if (r < u)
          throw riseError();
        if (verbosity >= VERBOSITY_DETAILED)
          std::cout << "Lowering chain index of plain input (" << i << ") from " << r << " to "
                    << u << std::endl;
        p->rawValues.setChainIndex(u);
        reduced.add(n->getGateListName(), 1);
      }
      c = u;
    } else if (kind == NodeKind::ENCODE) {
      auto* e = dynamic_cast<EncodeNode*>(n.get());
      if (!e)
        throw std::runtime_error("expecting EncodeNode");
      const int u = needs.at(i), r = e->encodeChainIndex;
      if (r != u) {
        if (r < u)
          throw riseError();
        if (verbosity >= VERBOSITY_DETAILED)
          std::cout << "Lowering chain index of encode node (" << i << ") from " << r << " to "
                    << u << std::endl;
        e->encodeChainIndex = u;
        reduced.add(n->getGateListName(), 1);
      }
      c = u;
    } else if (kind == NodeKind::READ) {
      if (!dynamic_cast<const InputCtxtNode*>(n.get()))
        throw std::runtime_error("expecting InputCtxtNode");
      // The chain index of a READ node is kept as it is. A surplus is lowered by SET_CI nodes
      // after it, but a need above it cannot be met and throws.
      if (needs.at(i) > n->getChainIndex())
        throw riseError();
      c = n->getChainIndex();
    } else if (isBootstrap(kind)) {
      c = n->getChainIndex();
    } else if (kind == NodeKind::SELECTOR) {
      // The input was visited earlier in this walk, so it already carries its final chain index,
      // which the selector passes on.
      c = n->getInputs().at(0)->getChainIndex();
    } else {
      // Takes the node's own consumption off again, leaving the highest need among its consumers:
      // a need of 5 with a depth of 1 delivers at 4.
      c = needs.at(i) - depths.at(i);
    }
    n->setChainIndex(c);

    // Nothing is inserted directly behind a BOOTSTRAPREAL; its SELECTOR nodes take over its chain
    // index and are lowered at their own visit.
    if (kind == NodeKind::BOOTSTRAPREAL || producesPlainValues(kind))
      return;
    // Most nodes feed only consumers that need no less: those are seen without a copy
    // of the consumer list.
    bool lower = false;
    if (lowestNeeds)
      lower = c > lowestNeeds->at(i);
    else
      n->forEachConsumer(
          [&](std::shared_ptr<Node>&& q) { lower = lower || c > needs.at(q->getId()); });
    if (!lower)
      return;
    std::shared_ptr<Node> producer = n;
    // A copy, because addSetCINode removes entries from the producer's consumer list during the
    // loop.
    const std::vector<std::shared_ptr<Node>> consumers = n->getConsumers();
    for (std::shared_ptr<Node> q : consumers) {
      const int e = needs.at(q->getId());
      // Each consumer with a lower need gets its own SET_CI node: from a producer at 4, a consumer
      // needing 4 stays connected directly and one needing 2 reads through a SET_CI to 2.
      if (c > e) {
        addSetCINode(circuit, producer, q, e);
        reduced.add("CI", 1);
      }
    }
  };
  walkCounting([&] { forEachNodeInEditingOrder(circuit, false, visit); }, reduced, counters,
               REDUCED);
}

std::shared_ptr<Node> CircuitOptimizerMoveSetCI::addSetCINode(Circuit& circuit,
                                                              std::shared_ptr<Node>& producer,
                                                              std::shared_ptr<Node>& consumer,
                                                              int chainIndex)
{
  const uint64_t id = static_cast<uint64_t>(circuit.allocateNodeId());
  if (verbosity >= VERBOSITY_DETAILED)
    std::cout << "Adding SetCI(" << id << ") " << chainIndex << " node between "
              << producer->getId() << " and " << consumer->getId() << std::endl;
  auto setCI = std::make_shared<SetCINode>(id);
  setCI->addInputId(producer->getId());
  setCI->param = chainIndex;
  std::shared_ptr<Node> node = setCI;
  node->copyMetadata(producer);
  // Set after copyMetadata, so that the lowered chain index and the consumer's execution index
  // hold whatever was copied from the producer.
  node->setChainIndex(chainIndex);
  node->setExecutionIndex(consumer->getExecutionIndex());
  node->setDevice(producer->getDevice());
  // Moves the consumer over to the new node and then drops it from the producer's list, so that
  // the producer no longer counts it as a direct reader.
  Node::replaceInputs(consumer, producer, node);
  producer->removeConsumer(consumer->getId());
  circuit.addNode(node);
  return node;
}

} // namespace circuit
} // namespace norvanta
