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

int8_t kindTag(const Node& n)
{
  const std::optional<NodeKind> kind = n.getKind();
  return kind ? static_cast<int8_t>(*kind) : int8_t(-1);
}

bool hasKind(uint64_t kinds, int8_t kind)
{
  return kinds == 0 || (kind >= 0 && (kinds >> kind & 1) != 0);
}

} // namespace

void Circuit::forgetEditingOrder() const
{
  std::vector<OrderEntry>().swap(editingOrder);
  std::vector<OrderEntry>().swap(editingOrderAdded);
  editingOrderKept = false;
  editingOrderPlaced = 0;
  ++editingOrderGeneration;
}

bool Circuit::mergeAddedIntoEditingOrder() const
{
  if (!editingOrderKept || !circuitReady.load() || editingOrderBreaks != Node::getOrderBreaks())
    return false;
  // The kept order and the added nodes are both by ascending place: merged from the
  // back within the kept array (it only grows). Among equal places (nodes without an
  // edge between them) the older entry comes first.
  // A pass mostly adds its nodes in the order it walks, so they seldom need sorting.
  const auto byPlace = [](const OrderEntry& a, const OrderEntry& b) {
    return a.place() < b.place();
  };
  if (!std::is_sorted(editingOrderAdded.begin(), editingOrderAdded.end(), byPlace))
    std::stable_sort(editingOrderAdded.begin(), editingOrderAdded.end(), byPlace);
  size_t i = editingOrder.size(), k = editingOrderAdded.size();
  editingOrder.resize(i + k);
  for (size_t w = i + k; k > 0;) {
    if (i > 0 && editingOrder[i - 1].place() > editingOrderAdded[k - 1].place())
      editingOrder[--w] = std::move(editingOrder[--i]);
    else
      editingOrder[--w] = std::move(editingOrderAdded[--k]);
  }
  editingOrderAdded.clear();
  return true;
}

std::vector<std::shared_ptr<Node>> Circuit::getNodesInEditingOrder() const
{
  // A walk has the kept order in hand; a read meanwhile sorts without keeping.
  if (editingOrderWalked)
    return getNodesInTopologicalOrder();
  std::vector<std::shared_ptr<Node>> res;
  if (mergeAddedIntoEditingOrder()) {
    // Read forwards, where the entries of nodes gone or moved are dropped.
    res.reserve(editingOrder.size());
    size_t kept = 0;
    for (OrderEntry& e : editingOrder) {
      if (e.node->getOrderPosition() != e.place())
        continue;
      res.push_back(e.node);
      if (&editingOrder[kept] != &e)
        editingOrder[kept] = std::move(e);
      ++kept;
    }
    editingOrder.erase(editingOrder.begin() + static_cast<std::ptrdiff_t>(kept),
                       editingOrder.end());
    editingOrderPlaced = kept;
    // A node that came in some other way, or twice, leaves the count short or long.
    if (res.size() == static_cast<size_t>(getNumNodes()))
      return res;
    res.clear();
  }
  return sortEditingOrder(true);
}

std::vector<std::shared_ptr<Node>> Circuit::sortEditingOrder(bool list) const
{
  forgetEditingOrder();
  std::vector<std::shared_ptr<Node>> res;
  int64_t place = 0;
  const auto keep = [&](const std::shared_ptr<Node>& n) {
    n->setOrderPosition(place);
    editingOrder.push_back(OrderEntry(place, n, kindTag(*n)));
    place += PLACE_GAP;
  };
  bool inIdOrder = circuitReady.load();
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (inIdOrder) {
      // Kept straight from the node table, without a list between; with room for the
      // nodes the passes add, so that merging them in moves no entry to new memory.
      editingOrder.reserve(nodeById.size() + nodeById.size() / 4 + 1024);
      if (list)
        res.reserve(nodeById.size());
      inIdOrder = takeInIdOrderWhenTopological([&](const std::shared_ptr<Node>& n) {
        keep(n);
        if (list)
          res.push_back(n);
      });
    }
  }
  if (!inIdOrder) {
    editingOrder.clear();
    place = 0;
    res = getNodesInTopologicalOrder();
    editingOrder.reserve(res.size() + res.size() / 4 + 1024);
    for (const auto& n : res)
      keep(n);
  }
  // Room for the nodes the passes add, taken once: growing the list step by step
  // would ask for ever larger blocks while the passes free many small ones.
  editingOrderAdded.reserve(editingOrder.size() / 8 + 64);
  editingOrderBreaks = Node::getOrderBreaks();
  editingOrderEnd = place;
  editingOrderPlaced = editingOrder.size();
  editingOrderKept = true;
  return res;
}

void Circuit::walkEditingOrder(bool backwards, uint64_t kinds,
                               const std::function<void(const std::shared_ptr<Node>&)>& f) const
{
  if (editingOrderWalked) {
    std::vector<std::shared_ptr<Node>> nodes = getNodesInTopologicalOrder();
    if (backwards)
      std::reverse(nodes.begin(), nodes.end());
    for (const auto& n : nodes)
      if (hasKind(kinds, kindTag(*n)))
        f(n);
    return;
  }
  // The count of placed nodes stands for reading every entry: the order is sorted
  // anew only when it may have lost a node or listed one that is gone.
  if (!mergeAddedIntoEditingOrder() || editingOrderPlaced != static_cast<size_t>(getNumNodes()))
    sortEditingOrder(false);
  // Taken out of the circuit while f edits it: an edit that makes the circuit
  // forget its order then leaves this walk's array alone.
  std::vector<OrderEntry> order;
  order.swap(editingOrder);
  const uint64_t generation = editingOrderGeneration;
  editingOrderWalked = true;
  // Each visited entry moves up to the next free slot, so the walk also drops the
  // entries of nodes gone before it reached them.
  const auto visit = [&](OrderEntry& e, OrderEntry& to) {
    if (hasKind(kinds, e.kind())) {
      if (e.node->getOrderPosition() != e.place()) {
        e.node.reset();
        return false;
      }
      f(e.node);
      // A node that f took out of the circuit is let go at once.
      if (e.node->getOrderPosition() != e.place()) {
        e.node.reset();
        return false;
      }
    }
    if (&to != &e)
      to = std::move(e);
    return true;
  };
  try {
    if (backwards) {
      size_t w = order.size();
      for (size_t r = order.size(); r > 0; --r)
        if (visit(order[r - 1], order[w - 1]))
          --w;
      order.erase(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(w));
    } else {
      size_t w = 0;
      for (size_t r = 0; r < order.size(); ++r)
        if (visit(order[r], order[w]))
          ++w;
      order.erase(order.begin() + static_cast<std::ptrdiff_t>(w), order.end());
    }
  } catch (...) {
    editingOrderWalked = false;
    forgetEditingOrder();
    throw;
  }
  editingOrderWalked = false;
  if (editingOrderGeneration == generation)
    editingOrder.swap(order);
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
  const bool wasPlaced = node->getOrderPosition() >= 0;
  if (placed && before == std::numeric_limits<int64_t>::max() &&
      static_cast<uint64_t>(editingOrderEnd + PLACE_GAP) < OrderEntry::PLACES) {
    editingOrderEnd += PLACE_GAP;
    node->setOrderPosition(editingOrderEnd);
  } else if (placed && before - after >= 2) {
    node->setOrderPosition(after + (before - after) / 2);
  } else {
    forgetEditingOrder();
    return;
  }
  if (!wasPlaced)
    ++editingOrderPlaced;
  editingOrderAdded.push_back(OrderEntry(node->getOrderPosition(), node, kindTag(*node)));
}

void Circuit::leaveEditingOrder(Node& node) const
{
  if (editingOrderKept && node.getOrderPosition() >= 0 && editingOrderPlaced > 0)
    --editingOrderPlaced;
  node.setOrderPosition(-1);
}

} // namespace circuit
} // namespace norvanta
