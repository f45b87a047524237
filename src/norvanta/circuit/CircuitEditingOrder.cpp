// The order a circuit keeps for the passes that edit it.
#include "norvanta/circuit/Circuit.h"

#include <algorithm>
#include <limits>

namespace norvanta {
namespace circuit {

namespace {

// Room between neighbouring places, so that a node added between two of them takes
// a place of its own and no other node moves.
constexpr int64_t PLACE_GAP = int64_t(1) << 20;

} // namespace

void Circuit::forgetEditingOrder() const
{
  std::vector<OrderEntry>().swap(editingOrder);
  std::vector<OrderEntry>().swap(editingOrderAdded);
  editingOrderKept = false;
}

std::vector<std::shared_ptr<Node>> Circuit::getNodesInEditingOrder() const
{
  std::vector<std::shared_ptr<Node>> res;
  if (editingOrderKept && circuitReady.load() && editingOrderBreaks == Node::getOrderBreaks()) {
    // The kept order and the added nodes are both by ascending place: merged from
    // the back within the kept array (it only grows), then read forwards, where the
    // entries of nodes gone or moved are dropped. Among equal places (nodes without
    // an edge between them) the older entry comes first.
    std::stable_sort(editingOrderAdded.begin(), editingOrderAdded.end(),
                     [](const OrderEntry& a, const OrderEntry& b) { return a.first < b.first; });
    size_t i = editingOrder.size(), k = editingOrderAdded.size();
    editingOrder.resize(i + k);
    for (size_t w = i + k; k > 0;) {
      if (i > 0 && editingOrder[i - 1].first > editingOrderAdded[k - 1].first)
        editingOrder[--w] = std::move(editingOrder[--i]);
      else
        editingOrder[--w] = std::move(editingOrderAdded[--k]);
    }
    editingOrderAdded.clear();
    res.reserve(editingOrder.size());
    size_t kept = 0;
    for (OrderEntry& e : editingOrder) {
      std::shared_ptr<Node> n = e.second.lock();
      if (!n || n->getOrderPosition() != e.first)
        continue;
      res.push_back(std::move(n));
      if (&editingOrder[kept] != &e)
        editingOrder[kept] = std::move(e);
      ++kept;
    }
    editingOrder.resize(kept);
    // A node that came in some other way, or twice, leaves the count short or long.
    if (res.size() == static_cast<size_t>(getNumNodes()))
      return res;
    res.clear();
  }
  res = getNodesInTopologicalOrder();
  editingOrderBreaks = Node::getOrderBreaks();
  editingOrderAdded.clear();
  editingOrder.clear();
  editingOrder.reserve(res.size());
  int64_t place = 0;
  for (const auto& n : res) {
    n->setOrderPosition(place);
    editingOrder.emplace_back(place, n);
    place += PLACE_GAP;
  }
  editingOrderEnd = place;
  editingOrderKept = true;
  return res;
}

void Circuit::placeInEditingOrder(const std::shared_ptr<Node>& node) const
{
  if (!editingOrderKept)
    return;
  // After every producer and before every consumer; a node without consumers goes
  // last. Without room between them the order is sorted again when next read.
  int64_t after = -1, before = std::numeric_limits<int64_t>::max();
  bool placed = true;
  for (const auto& p : node->getInputs()) {
    placed = placed && p != node && p->getOrderPosition() >= 0;
    after = std::max(after, p->getOrderPosition());
  }
  node->forEachConsumer([&](std::shared_ptr<Node>&& c) {
    placed = placed && c != node && c->getOrderPosition() >= 0;
    before = std::min(before, c->getOrderPosition());
  });
  if (placed && before == std::numeric_limits<int64_t>::max()) {
    editingOrderEnd += PLACE_GAP;
    node->setOrderPosition(editingOrderEnd);
  } else if (placed && before - after >= 2) {
    node->setOrderPosition(after + (before - after) / 2);
  } else {
    forgetEditingOrder();
    return;
  }
  editingOrderAdded.emplace_back(node->getOrderPosition(), node);
}

} // namespace circuit
} // namespace norvanta
