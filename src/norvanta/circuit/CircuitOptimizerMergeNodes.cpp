#include "norvanta/circuit/CircuitOptimizerMergeNodes.h"

#include "norvanta/circuit/Circuit.h"
#include "norvanta/circuit/NodeKinds.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/NorvantaTimer.h"

#include <algorithm>
#include <complex>
#include <cstring>
#include <functional>
#include <string_view>
#include <iostream>
#include <unordered_map>
#include <stdexcept>
#include <vector>

namespace norvanta {
namespace circuit {

namespace {

// The kinds whose duplicates are merged; the walk reads no node of another kind.
constexpr std::initializer_list<NodeKind> MERGEABLE = {
    NodeKind::PMUL, NodeKind::MUL, NodeKind::PADD,      NodeKind::ADD,
    NodeKind::PSUB, NodeKind::SUB, NodeKind::SQ,        NodeKind::NEG,
    NodeKind::ROTATE, NodeKind::BOOTSTRAP, NodeKind::BOOTSTRAPREAL, NodeKind::SET_CI};

bool isMergeable(std::optional<NodeKind> kind)
{
  return kind && std::find(MERGEABLE.begin(), MERGEABLE.end(), *kind) != MERGEABLE.end();
}

const ExtractMTileNode& extractOfEncode(const std::shared_ptr<Node>& encode)
{
  auto extract = std::dynamic_pointer_cast<ExtractMTileNode>(encode->getInputs().at(0));
  if (!extract)
    throw std::runtime_error(
        "MergeNodes optimization: Expecting input of EncodeNode of type extractMTileNode");
  return *extract;
}

void printNodeLine(const char* title, const std::shared_ptr<Node>& n)
{
  std::cout << title << n->getGateListName() << " (" << n->getId()
            << ") Execution-Index=" << n->getExecutionIndex() << std::endl;
}

// SELECTOR consumers of a BOOTSTRAPREAL node, the one passing on output 0 first.
std::vector<std::shared_ptr<Node>> selectorsByOutput(const std::shared_ptr<Node>& bootstrapReal)
{
  std::vector<std::shared_ptr<Node>> res = bootstrapReal->getConsumers();
  auto index = [](const std::shared_ptr<Node>& n) {
    auto s = std::dynamic_pointer_cast<SelectorNode>(n);
    if (!s)
      throw std::runtime_error("Expecting selector consumers for BOOTSTRAPREAL node");
    return s->outputIndex;
  };
  if (res.size() == 2 && index(res[0]) > index(res[1]))
    std::swap(res[0], res[1]);
  return res;
}

// The signature of a node with at most two recorded operands and no plain or
// bootstrap part, held as fields: equal exactly when the texts are equal, and made
// without building the text.
struct ShortSignature
{
  const char* gate = nullptr;
  uint64_t ids[2] = {0, 0};
  int64_t param = 0;
  uint8_t numIds = 0;
  bool hasParam = false;

  bool operator==(const ShortSignature& o) const
  {
    return numIds == o.numIds && hasParam == o.hasParam && ids[0] == o.ids[0] &&
           ids[1] == o.ids[1] && param == o.param && std::strcmp(gate, o.gate) == 0;
  }
};

struct ShortSignatureHash
{
  size_t operator()(const ShortSignature& k) const
  {
    size_t h = std::hash<std::string_view>()(k.gate);
    for (uint64_t v : {k.ids[0], k.ids[1], static_cast<uint64_t>(k.param),
                       uint64_t(k.numIds) << 1 | uint64_t(k.hasParam)})
      h = (h ^ std::hash<uint64_t>()(v)) * 0x100000001b3ULL;
    return h;
  }
};

// The representatives of the short signatures: the signatures in the order first
// seen, each with its representative, and an open-addressed index over them. A
// million signatures would otherwise cost a million allocations. Where the node ids
// lie close together, a key's first slot lies by its first operand's id: the walk
// meets the nodes about in id order, so the slots it probes lie close together in
// memory, where a hashed slot would miss the cache at nearly every node. Each slot
// holds part of its key's hash, so a probe reads a key only when that part matches.
class ShortRepresentatives
{
public:
  ShortRepresentatives(size_t expected, uint64_t idBound)
      : byOperand(idBound <= 2 * static_cast<uint64_t>(expected) + 1024)
  {
    uint64_t want = expected + expected / 2;
    if (byOperand)
      want = std::max<uint64_t>(want, idBound);
    size_t capacity = 16;
    while (capacity < want)
      capacity <<= 1;
    slots.assign(capacity, Slot{0, 0});
    entries.reserve(expected);
  }

  // Key's representative, to be updated by the caller; key is entered with `node` as
  // its representative when it is new, and then nullptr is returned. A representative
  // stays in the circuit until the caller replaces it.
  const Node** find(const ShortSignature& key, const Node* node)
  {
    const size_t mask = slots.size() - 1;
    // Mixed once more, so that the low bits and the step depend on every field.
    uint64_t h = ShortSignatureHash()(key) * 0x9e3779b97f4a7c15ULL;
    h ^= h >> 29;
    const auto print = static_cast<uint32_t>(h >> 32);
    // The first probes take the next slots, in the cache line already read; then an
    // odd step, which visits every slot of the power-of-two table, so that a producer
    // with many consumers makes no long run.
    const size_t step = static_cast<size_t>(h >> 1) | 1;
    size_t probes = 0;
    for (size_t i = (byOperand ? key.ids[0] : h) & mask;;
         i = (i + (++probes < NEAR_PROBES ? 1 : step)) & mask) {
      Slot& slot = slots[i];
      if (slot.entry == 0) {
        entries.emplace_back(key, node);
        slot = Slot{static_cast<uint32_t>(entries.size()), print};
        return nullptr;
      }
      if (slot.print != print)
        continue;
      Entry& e = entries[slot.entry - 1];
      if (e.first == key)
        return &e.second;
    }
  }

private:
  static constexpr size_t NEAR_PROBES = 8;
  // entry is one more than the entry's index; 0 marks a free slot.
  struct Slot
  {
    uint32_t entry;
    uint32_t print;
  };
  using Entry = std::pair<ShortSignature, const Node*>;
  bool byOperand;
  std::vector<Slot> slots;
  std::vector<Entry> entries;
};

// Fills `key` and returns true where the node's signature has the short form; the
// other nodes (plain operands, bootstraps, more operands) take the text.
bool shortSignatureOf(const Node& node, bool usePlainInputSignatures, ShortSignature& key)
{
  const std::optional<NodeKind> kind = node.getKind();
  if (!isMergeable(kind) || kind == NodeKind::BOOTSTRAP || kind == NodeKind::BOOTSTRAPREAL)
    return false;
  if (usePlainInputSignatures && node.getNodeInputType() == BINARY_PTXT)
    return false;
  const std::vector<uint64_t>& recorded = node.getInputIds();
  key.gate = node.getGateListName();
  if (kind == NodeKind::ROTATE || kind == NodeKind::SET_CI) {
    if (recorded.empty())
      return false;
    key.ids[0] = recorded[0];
    key.numIds = 1;
    key.hasParam = true;
    key.param = static_cast<const IntUnaryNode&>(node).param;
    return true;
  }
  if (recorded.size() > 2)
    return false;
  const auto& inputs = node.getInputs();
  const bool swap = node.isCommutative() && inputs.size() == 2 &&
                    std::less<const Node*>()(inputs[1].get(), inputs[0].get()) &&
                    recorded.size() >= 2;
  for (size_t i = 0; i < recorded.size(); ++i)
    key.ids[i] = recorded[swap ? 1 - i : i];
  key.numIds = static_cast<uint8_t>(recorded.size());
  return true;
}

} // namespace

std::string CircuitOptimizerMergeNodes::getNodeSignature(std::shared_ptr<Node> node,
                                                         Circuit& circuit)
{
  const std::optional<NodeKind> kind = node->getKind();
  if (!isMergeable(kind))
    return "";
  const std::string gate = node->getGateListName();
  // Appended by hand: a text stream per node is the larger part of the pass's
  // cost on big circuits; the decimal forms are the same.
  std::string out = gate;
  const std::vector<uint64_t>& recorded = node->getInputIds();

  if (usePlainInputSignatures && node->getNodeInputType() == BINARY_PTXT) {
    out += "-" + std::to_string(recorded.at(0)) + "-";
    const std::shared_ptr<Node> plain =
        node->getInputs().size() > 1 ? node->getInputs()[1] : std::shared_ptr<Node>();
    if (plain && plain->getKind() == NodeKind::SET &&
        std::dynamic_pointer_cast<InputPtxtNode>(plain)) {
      out += std::to_string(static_cast<uint64_t>(
          std::static_pointer_cast<InputPtxtNode>(plain)->rawValues.getSignature()));
    } else if (plain && plain->getKind() == NodeKind::ENCODE &&
               std::dynamic_pointer_cast<EncodeNode>(plain)) {
      const int ci = std::static_pointer_cast<EncodeNode>(plain)->encodeChainIndex;
      out += std::to_string(static_cast<uint64_t>(extractOfEncode(plain).getSignature(circuit, ci)));
    } else {
      throw std::runtime_error("MergeNodes optimization: Expecting 2nd input node of type "
                               "InputPtxtNode or EncodeNode for PlainOp (like PMUL/PADD/PSUB)");
    }
    return out;
  }

  // Unordered operands get one canonical order, so (a, b) and (b, a) meet.
  const auto& inputs = node->getInputs();
  const bool swap = (node->isCommutative() || isBootstrapRealNode(node)) && inputs.size() == 2 &&
                    std::less<const Node*>()(inputs[1].get(), inputs[0].get()) &&
                    recorded.size() >= 2;
  if (kind == NodeKind::ROTATE || kind == NodeKind::SET_CI) {
    out += "-" + std::to_string(recorded.at(0)) + "-" +
           std::to_string(static_cast<IntUnaryNode&>(*node).param);
  } else {
    for (size_t i = 0; i < recorded.size(); ++i) {
      const size_t k = swap && i < 2 ? 1 - i : i;
      out += "-" + std::to_string(recorded[k]);
    }
  }
  if (kind == NodeKind::BOOTSTRAP || kind == NodeKind::BOOTSTRAPREAL) {
    const auto* b = dynamic_cast<const BaseBootstrapNode*>(node.get());
    if (b && b->bootstrapConfig)
      out += "-" + b->bootstrapConfig->getSignature();
  }
  return out;
}

bool CircuitOptimizerMergeNodes::areNodesWithEqualSignaturesActuallyDuplicates(
    std::shared_ptr<Node> first, std::shared_ptr<Node> second, Circuit& circuit)
{
  if (usePlainInputSignatures)
    return true;
  if (first->getNodeInputType() != BINARY_PTXT)
    return true;
  if (first->getKind() != second->getKind())
    return false;
  if (first->getInputIds().at(0) != second->getInputIds().at(0))
    return false;
  const std::shared_ptr<Node> p1 = first->getInputs().at(1);
  const std::shared_ptr<Node> p2 = second->getInputs().at(1);
  if (p1->getKind() == NodeKind::SET) {
    auto s1 = std::dynamic_pointer_cast<InputPtxtNode>(p1);
    auto s2 = std::dynamic_pointer_cast<InputPtxtNode>(p2);
    if (!s1 || !s2)
      throw std::runtime_error("MergeNodes optimization: Expecting 2nd input node of type "
                               "InputPtxtNode for PlainOp (like PMUL/PADD/PSUB) in compared nodes");
    return s1->rawValues.equals(s2->rawValues);
  }
  if (p1->getKind() == NodeKind::ENCODE) {
    const ExtractMTileNode& e1 = extractOfEncode(p1);
    const ExtractMTileNode& e2 = extractOfEncode(p2);
    // Plain == so that a NaN never equals anything.
    const std::vector<double> r1 = e1.getRawValues(circuit), r2 = e2.getRawValues(circuit);
    if (r1.size() != r2.size())
      return false;
    for (size_t i = 0; i < r1.size(); ++i)
      if (!(r1[i] == r2[i]))
        return false;
    const std::vector<std::complex<double>> c1 = e1.getRawValuesComplex(circuit),
                                            c2 = e2.getRawValuesComplex(circuit);
    if (c1.size() != c2.size())
      return false;
    for (size_t i = 0; i < c1.size(); ++i)
      if (!(c1[i].real() == c2[i].real()) || !(c1[i].imag() == c2[i].imag()))
        return false;
    return true;
  }
  throw std::runtime_error("MergeNodes optimization: unexpected plain input type for PlainOp "
                           "(like PMUL/PADD/PSUB) in compared nodes");
}

bool CircuitOptimizerMergeNodes::isBootstrapRealNode(std::shared_ptr<Node> node)
{
  return node->getKind() == NodeKind::BOOTSTRAPREAL;
}

bool CircuitOptimizerMergeNodes::isSwapBootstrapRealDeadNode(std::shared_ptr<Node> kept,
                                                             std::shared_ptr<Node> removed)
{
  if (!isBootstrapRealNode(kept))
    return false;
  const auto& k = kept->getInputIds();
  const auto& r = removed->getInputIds();
  always_assert(k.size() == 2 && r.size() == 2);
  return k[0] == r[1] && k[1] == r[0];
}

void CircuitOptimizerMergeNodes::checkExecutionIndex(std::shared_ptr<Node> consumer,
                                                     std::shared_ptr<Node> oldInput,
                                                     std::shared_ptr<Node> newInput)
{
  if (consumer->getExecutionIndex() >= newInput->getExecutionIndex())
    return;
  printNodeLine("Consumer ", consumer);
  printNodeLine("Old input ", oldInput);
  printNodeLine("new input ", newInput);
  throw std::runtime_error("Connecting consumer to a new input where the consumer has a lower "
                           "execution than the new input");
}

void CircuitOptimizerMergeNodes::removeNode(std::shared_ptr<Node>& node, Circuit& circuit,
                                            int& removedCount,
                                            std::map<std::string, int>& removedPerGate)
{
  const std::string gate = node->getGateListName();
  circuit.removeNode(node);
  ++removedCount;
  ++removedPerGate[gate];
}

void CircuitOptimizerMergeNodes::mergeBootstrapReal(std::shared_ptr<Node>& kept,
                                                    std::shared_ptr<Node>& removed,
                                                    Circuit& circuit, int& removedCount,
                                                    std::map<std::string, int>& removedPerGate)
{
  // Output k belongs to operand k: with the operands swapped, output i of the
  // removed node is output 1 - i of the kept one.
  const bool swap = isSwapBootstrapRealDeadNode(kept, removed);
  if (removed->getConsumers().size() != 2) {
    std::cout << "MergeNodes optimization: bootstrapReal node (" << removed->getId() << ") "
              << removed->getGateListName() << " has " << removed->getConsumers().size()
              << " consumers. Must be 2" << std::endl;
    throw std::runtime_error("Number of consumers of bootstrap real node is not 2 ");
  }
  std::vector<std::shared_ptr<Node>> removedSelector = selectorsByOutput(removed);
  std::vector<std::shared_ptr<Node>> keptSelector = selectorsByOutput(kept);
  // A kept node that lost a selector cannot take the other's users over.
  if (keptSelector.size() != 2)
    throw std::runtime_error("Number of consumers of bootstrap real node is not 2 ");
  for (int i = 0; i < 2; ++i) {
    const int j = swap ? 1 - i : i;
    const std::vector<std::shared_ptr<Node>> users = removedSelector[i]->getConsumers();
    for (const auto& c : users) {
      Node::replaceInputs(c, removedSelector[i], keptSelector[j]);
      checkExecutionIndex(c, removedSelector[i], keptSelector[j]);
    }
    removeNode(removedSelector[i], circuit, removedCount, removedPerGate);
  }
}

void CircuitOptimizerMergeNodes::optimize(Circuit& circuit)
{
  NorvantaTimer::ScopedPush timer("CircuitOptimizerMergeNodes::optimize");
  always_assert(circuit.isCircuitReady());
  if (verbosity >= VERBOSITY_DETAILED)
    std::cout << "Circuit optimization: Merge nodes" << std::endl;

  // Hashed: an ordered map of a million signatures would search through long
  // strings at every level.
  // Most signatures have the short form, which needs no text.
  std::unordered_map<std::string, std::shared_ptr<Node>> representatives;
  ShortRepresentatives shortRepresentatives(static_cast<size_t>(circuit.getNumNodes()),
                                            getNodeIdBound(circuit));
  std::map<std::string, int> removedPerGate;
  int removedCount = 0;
  forEachNodeInEditingOrder(circuit, false, [&](const std::shared_ptr<Node>& n) {
    ShortSignature key;
    std::string signature;
    std::shared_ptr<Node>* representative = nullptr;
    const Node** shortRepresentative = nullptr;
    if (shortSignatureOf(*n, usePlainInputSignatures, key)) {
      shortRepresentative = shortRepresentatives.find(key, n.get());
      if (!shortRepresentative)
        return;
      if (verbosity >= VERBOSITY_DETAILED)
        signature = getNodeSignature(n, circuit);
    } else {
      signature = getNodeSignature(n, circuit);
      if (signature.empty())
        return;
      const auto [it, inserted] = representatives.try_emplace(signature, n);
      if (inserted)
        return;
      representative = &it->second;
    }
    std::shared_ptr<Node> r =
        representative ? *representative : circuit.getNodeById((*shortRepresentative)->getId());
    if (!areNodesWithEqualSignaturesActuallyDuplicates(r, n, circuit))
      return;
    std::shared_ptr<Node> kept = r, removed = n;
    if (n->getExecutionIndex() < r->getExecutionIndex()) {
      kept = n;
      removed = r;
      if (representative)
        *representative = n;
      else
        *shortRepresentative = n.get();
    }
    if (verbosity >= VERBOSITY_DETAILED)
      std::cout << "removing node (" << removed->getId() << ") which duplicates ("
                << kept->getId() << "): " << signature << std::endl;
    if (isBootstrapRealNode(removed)) {
      mergeBootstrapReal(kept, removed, circuit, removedCount, removedPerGate);
    } else {
      const std::vector<std::shared_ptr<Node>> consumers = removed->getConsumers();
      for (const auto& c : consumers) {
        Node::replaceInputs(c, removed, kept);
        checkExecutionIndex(c, removed, kept);
      }
    }
    removeNode(removed, circuit, removedCount, removedPerGate);
  }, MERGEABLE);

  if (verbosity >= VERBOSITY_LOW)
    std::cout << "Circuit optimization: Merge Nodes - removed " << removedCount
              << " nodes in total" << std::endl;
  if (verbosity >= VERBOSITY_REGULAR)
    for (const auto& [gate, count] : removedPerGate)
      std::cout << "Circuit optimization: Merge Nodes -     removed " << count << " " << gate
                << " nodes" << std::endl;
}

} // namespace circuit
} // namespace norvanta
