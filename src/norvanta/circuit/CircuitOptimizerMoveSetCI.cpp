#include "norvanta/circuit/CircuitOptimizerMoveSetCI.h"

#include "norvanta/circuit/Circuit.h"
#include "norvanta/circuit/NodeIdTable.h"
#include "norvanta/circuit/NodeKinds.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/utils/AlwaysAssert.h"
#include "norvanta/hebase/utils/NorvantaTimer.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>
#include <vector>

namespace norvanta {
namespace circuit {

namespace {

const std::string REMOVED = "removed ";
const std::string REDUCED = "reduced ";

std::runtime_error riseError()
{
  return std::runtime_error("Unexpected rise in chain index due to optimization");
}

// Producers whose output is not a ciphertext: a SET_CI node after them would fail
// on the plaintext or raw values when the circuit runs.
bool producesPlainValues(std::optional<NodeKind> kind)
{
  return kind == NodeKind::SET || kind == NodeKind::ENCODE || kind == NodeKind::EXTRACT_MTILE;
}

bool isBootstrap(std::optional<NodeKind> kind)
{
  return kind == NodeKind::BOOTSTRAP || kind == NodeKind::BOOTSTRAPREAL;
}

} // namespace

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
  std::vector<std::shared_ptr<Node>> nodes = circuit.getNodesInEditingOrder();
  NodeIdTable needs(nodes), depths(nodes);
  NamedCounters counters;
  upward(circuit, nodes, needs, depths, counters);
  downward(circuit, needs, depths, counters);
  if (verbosity >= VERBOSITY_LOW) {
    std::cout << "Circuit optimization: Move Set CI - " << std::endl;
    for (const auto& [name, count] : counters.getCounts())
      std::cout << "Circuit optimization:   " << name << ": " << count << std::endl;
  }
}

void CircuitOptimizerMoveSetCI::upwardPass(Circuit& circuit, std::map<unsigned long, int>& needs,
                                           std::map<unsigned long, int>& depths,
                                           NamedCounters& counters)
{
  std::vector<std::shared_ptr<Node>> nodes = circuit.getNodesInEditingOrder();
  NodeIdTable n(nodes), d(nodes);
  n.copyFrom(needs);
  d.copyFrom(depths);
  upward(circuit, nodes, n, d, counters);
  n.copyTo(needs);
  d.copyTo(depths);
}

void CircuitOptimizerMoveSetCI::downwardPass(Circuit& circuit,
                                             std::map<unsigned long, int>& needs,
                                             std::map<unsigned long, int>& depths,
                                             NamedCounters& counters)
{
  const std::vector<std::shared_ptr<Node>> all = circuit.getNodes();
  NodeIdTable n(all), d(all);
  n.copyFrom(needs);
  d.copyFrom(depths);
  downward(circuit, n, d, counters);
}

void CircuitOptimizerMoveSetCI::upward(Circuit& circuit, std::vector<std::shared_ptr<Node>>& nodes,
                                       NodeIdTable& needs, NodeIdTable& depths,
                                       NamedCounters& counters)
{
  if (verbosity >= VERBOSITY_DETAILED)
    std::cout << "Circuit optimization: Going up" << std::endl;
  // Backwards, so every node comes after all of its consumers.
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
    std::shared_ptr<Node>& n = *it;
    const uint64_t i = n->getId();
    const std::optional<NodeKind> kind = n->getKind();
    const std::string g = n->getGateListName();
    const int depth = getNodeDepthConsumption(n);
    depths.set(i, depth);
    int mx = 0;
    n->forEachConsumer([&](std::shared_ptr<Node>&& c) { mx = std::max(mx, needs.at(c->getId())); });
    if (kind == NodeKind::SET_CI) {
      if (verbosity >= VERBOSITY_DETAILED)
        std::cout << "Removing " << g << " (" << i << ")" << std::endl;
      circuit.deleteUnaryNodeAndReconnectInputToOutputs(n);
      counters.add(REMOVED + g, 1);
    } else if (isBootstrap(kind)) {
      if (mx > minChainIndexForBootstrapping) {
        needs.set(i, minChainIndexForBootstrapping);
        continue;
      }
      // The consumers are served without refreshing the ciphertext.
      if (verbosity >= VERBOSITY_DETAILED)
        std::cout << "Removing " << g << " (" << i << ")" << std::endl;
      if (kind == NodeKind::BOOTSTRAP) {
        circuit.deleteUnaryNodeAndReconnectInputToOutputs(n);
      } else {
        circuit.deleteBootstrapRealNodeAndReconnectInputsToOutputs(n);
        counters.add(REMOVED + heop::gateName(NodeKind::SELECTOR), 2);
      }
      counters.add(REMOVED + g, 1);
    } else {
      needs.set(i, mx + depth);
    }
  }
}

void CircuitOptimizerMoveSetCI::downward(Circuit& circuit, const NodeIdTable& needs,
                                         const NodeIdTable& depths, NamedCounters& counters)
{
  if (verbosity >= VERBOSITY_DETAILED)
    std::cout << "Circuit optimization: Going down" << std::endl;
  std::vector<std::shared_ptr<Node>> nodes = circuit.getNodesInEditingOrder();
  for (std::shared_ptr<Node>& n : nodes) {
    const uint64_t i = n->getId();
    const std::optional<NodeKind> kind = n->getKind();
    const std::string g = n->getGateListName();
    int c = 0;
    if (kind == NodeKind::SET) {
      auto p = std::dynamic_pointer_cast<InputPtxtNode>(n);
      if (!p)
        throw std::runtime_error("expecting InputPtxtNode");
      const int u = needs.at(i), r = p->rawValues.getChainIndex();
      if (r != u) {
        if (r < u)
          throw riseError();
        if (verbosity >= VERBOSITY_DETAILED)
          std::cout << "Lowering chain index of plain input (" << i << ") from " << r << " to "
                    << u << std::endl;
        p->rawValues.setChainIndex(u);
        counters.add(REDUCED + g, 1);
      }
      c = u;
    } else if (kind == NodeKind::ENCODE) {
      auto e = std::dynamic_pointer_cast<EncodeNode>(n);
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
        counters.add(REDUCED + g, 1);
      }
      c = u;
    } else if (kind == NodeKind::READ) {
      if (!std::dynamic_pointer_cast<InputCtxtNode>(n))
        throw std::runtime_error("expecting InputCtxtNode");
      if (needs.at(i) > n->getChainIndex())
        throw riseError();
      c = n->getChainIndex();
    } else if (isBootstrap(kind)) {
      c = n->getChainIndex();
    } else if (kind == NodeKind::SELECTOR) {
      c = n->getInputs().at(0)->getChainIndex();
    } else {
      c = needs.at(i) - depths.at(i);
    }
    n->setChainIndex(c);

    if (kind == NodeKind::BOOTSTRAPREAL || producesPlainValues(kind))
      continue;
    // Most nodes feed only consumers that need no less: those are seen without a copy
    // of the consumer list.
    bool lower = false;
    n->forEachConsumer(
        [&](std::shared_ptr<Node>&& q) { lower = lower || c > needs.at(q->getId()); });
    if (!lower)
      continue;
    const std::vector<std::shared_ptr<Node>> consumers = n->getConsumers();
    for (std::shared_ptr<Node> q : consumers) {
      const int e = needs.at(q->getId());
      if (c > e) {
        addSetCINode(circuit, n, q, e);
        counters.add(REDUCED + "CI", 1);
      }
    }
  }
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
  std::shared_ptr<SetCINode> setCI(new SetCINode(id));
  setCI->addInputId(producer->getId());
  setCI->param = chainIndex;
  std::shared_ptr<Node> node = setCI;
  node->copyMetadata(producer);
  node->setChainIndex(chainIndex);
  node->setExecutionIndex(consumer->getExecutionIndex());
  node->setDevice(producer->getDevice());
  Node::replaceInputs(consumer, producer, node);
  producer->removeConsumer(consumer->getId());
  circuit.addNode(node);
  return node;
}

} // namespace circuit
} // namespace norvanta
