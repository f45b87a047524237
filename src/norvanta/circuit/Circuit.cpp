#include "norvanta/circuit/Circuit.h"

#include "norvanta/circuit/NodeKinds.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/base/OmpExceptionCatcher.h"

#include <iostream>
#include <stdexcept>
#include <algorithm>
#include <functional>
#include <iterator>
#include <limits>
#include <tuple>
#include <unordered_set>

namespace norvanta {
namespace circuit {

namespace {

const bool registeredCircuit = Saveable::registerLoaderNoContext<Circuit>("Circuit");

std::runtime_error nodeNotFound(uint64_t id)
{
  return std::runtime_error("Could not find node with id " + std::to_string(id));
}

} // namespace

Circuit::Circuit()
    : tensorRepository(std::make_shared<TensorRepository>()),
      eras{std::make_shared<EraInfo>("prehistoric", "")}
{
}

Circuit::Circuit(const Circuit& c)
    : Saveable(), unlabeledInputs(c.unlabeledInputs), labelToId(c.labelToId),
      tensorShapes(c.tensorShapes), groups(c.groups), heConfigRequirement(c.heConfigRequirement),
      tensorRepository(c.tensorRepository), eras(c.eras)
{
  nextId.store(c.nextId.load());
  cloneNodesFrom(c);
  clearEdges();
  always_assert(!isCircuitReady());
  buildEdges();
}

void Circuit::cloneNodesFrom(const Circuit& c)
{
  NodeTable united;
  for (const auto& [id, node] : c.nodeById)
    united.emplace(id, node->clone());
  std::array<ShardMap, NUM_SHARDS> shards;
  size_t shardNodes = 0;
  for (const ShardMap& shard : c.nodeByIdWhenBuilding)
    shardNodes += shard.size();
  OmpExceptionCatcher catcher;
  // Starting a thread team costs more than cloning a few nodes.
#pragma omp parallel for schedule(static) if (shardNodes > 1000)
  for (int i = 0; i < NUM_SHARDS; ++i)
    catcher.run([&, i] {
      for (const auto& [id, node] : c.nodeByIdWhenBuilding[i])
        shards[i].entries.emplace_back(id, node->clone());
    });
  catcher.rethrow();
  // Only now are the old nodes let go; their edges first, so they are released.
  clearEdgesNoThrow();
  nodeById.swap(united);
  for (int i = 0; i < NUM_SHARDS; ++i)
    nodeByIdWhenBuilding[i].swap(shards[i]);
}

Circuit& Circuit::operator=(const Circuit& c)
{
  // Read before the edges are cleared, so that a self-assignment stays ready.
  const bool sourceReady = c.isCircuitReady();
  nextId.store(c.nextId.load());
  if (this != &c) {
    unlabeledInputs = c.unlabeledInputs;
    labelToId = c.labelToId;
    tensorShapes = c.tensorShapes;
    heConfigRequirement = c.heConfigRequirement;
    tensorRepository = c.tensorRepository;
    groups = c.groups;
    eras = c.eras;
  }
  cloneNodesFrom(c);
  clearEdges();
  if (sourceReady)
    buildEdges();
  return *this;
}

Circuit::Circuit(Circuit&& c)
{
  always_assert(c.isCircuitReady());
  swapContent(c);
  c.tensorRepository = std::make_shared<TensorRepository>();
  clearEdges();
  c.clearEdges();
}

Circuit& Circuit::operator=(Circuit&& c)
{
  if (this == &c)
    return *this;
  const bool sourceReady = c.isCircuitReady();
  clearEdges();
  swapContent(c);
  // The target's old content now sits in c; release it like a destroyed circuit's.
  c.clearEdges();
  c.nodeById.clear();
  for (auto& shard : c.nodeByIdWhenBuilding)
    shard.clear();
  c.unlabeledInputs.clear();
  c.labelToId.clear();
  c.tensorShapes.clear();
  c.groups.clear();
  c.eras.clear();
  c.tensorRepository = std::make_shared<TensorRepository>();
  clearEdges();
  if (sourceReady)
    buildEdges();
  return *this;
}

void Circuit::swapContent(Circuit& other)
{
  const int32_t n = nextId.load();
  nextId.store(other.nextId.load());
  other.nextId.store(n);
  for (int i = 0; i < NUM_SHARDS; ++i)
    nodeByIdWhenBuilding[i].swap(other.nodeByIdWhenBuilding[i]);
  nodeById.swap(other.nodeById);
  unlabeledInputs.swap(other.unlabeledInputs);
  labelToId.swap(other.labelToId);
  tensorShapes.swap(other.tensorShapes);
  groups.swap(other.groups);
  std::swap(heConfigRequirement, other.heConfigRequirement);
  tensorRepository.swap(other.tensorRepository);
  eras.swap(other.eras);
  forgetEditingOrder();
  other.forgetEditingOrder();
}

Circuit::~Circuit() { clearEdgesNoThrow(); }

void Circuit::clearEdgesNoThrow() const noexcept
{
  try {
    clearEdges();
  } catch (...) {
    // Only a failing mutex can throw here; edges of shards left uncleared then
    // merely delay the release of their nodes.
  }
}

int Circuit::allocateNodeId() { return nextId.fetch_add(1); }

bool Circuit::ShardMap::emplace(uint64_t id, std::shared_ptr<Node> node)
{
  if (entries.empty() || entries.back().first < id) {
    entries.emplace_back(id, std::move(node));
    return true;
  }
  // A thread that drew its id earlier came late: its place is near the end.
  const auto it = std::lower_bound(entries.begin(), entries.end(), id,
                                   [](const Entry& e, uint64_t v) { return e.first < v; });
  if (it != entries.end() && it->first == id)
    return false;
  entries.emplace(it, id, std::move(node));
  return true;
}

const std::shared_ptr<Node>* Circuit::ShardMap::find(uint64_t id) const
{
  const auto it = std::lower_bound(entries.begin(), entries.end(), id,
                                   [](const Entry& e, uint64_t v) { return e.first < v; });
  return it != entries.end() && it->first == id ? &it->second : nullptr;
}

std::shared_ptr<Node> Circuit::addNode(std::shared_ptr<Node> node)
{
  if (!circuitReady.load()) {
    if (!node->getGroups().empty())
      throw std::runtime_error("Edges are not built but a node already has groups set.");
    const size_t shard = node->getId() % NUM_SHARDS;
    {
      std::lock_guard<std::mutex> lock(nodeByIdWhenBuildingMutexes[shard]);
      // The group operations hold every shard mutex, so openGroups is stable here.
      auto& g = node->getGroupsRef();
      g.insert(g.end(), openGroups.begin(), openGroups.end());
      nodeByIdWhenBuilding[shard].emplace(node->getId(), node);
    }
    node->setEra(static_cast<int32_t>(eras.size()) - 1);
    return node;
  }
  // Ready: look every producer up before anything changes; the few of most nodes
  // are held without an allocation.
  const std::vector<uint64_t>& inputIds = node->getInputIds();
  std::array<std::shared_ptr<Node>, 4> few;
  std::vector<std::shared_ptr<Node>> many;
  if (inputIds.size() > few.size())
    many.resize(inputIds.size());
  std::shared_ptr<Node>* producers = many.empty() ? few.data() : many.data();
  for (size_t i = 0; i < inputIds.size(); ++i)
    producers[i] = inputIds[i] == node->getId() ? node : getNodeById(inputIds[i]);
  bool inserted;
  {
    std::lock_guard<std::mutex> lock(mutex);
    inserted = nodeById.emplace(node->getId(), node);
  }
  for (size_t i = 0; i < inputIds.size(); ++i) {
    node->addInputNode(producers[i]);
    producers[i]->addConsumer(node);
  }
  for (const std::string& g : node->getGroups())
    groups[g].insert(node->getId());
  // A node refused for its id is not the circuit's, so it takes no place in its order.
  if (inserted)
    placeInEditingOrder(node);
  return node;
}

void Circuit::uniteNodeMaps()
{
  // The shards are taken out whole and merged in ascending id order: the united
  // table grows at its end, and its entries lie in memory in the order in which
  // every later walk over the table visits them.
  std::vector<ShardMap::Entry> all;
  for (int i = 0; i < NUM_SHARDS; ++i) {
    std::lock_guard<std::mutex> lock(nodeByIdWhenBuildingMutexes[i]);
    std::vector<ShardMap::Entry>& shard = nodeByIdWhenBuilding[i].entries;
    all.insert(all.end(), std::make_move_iterator(shard.begin()),
               std::make_move_iterator(shard.end()));
    shard.clear();
  }
  std::sort(all.begin(), all.end(),
            [](const ShardMap::Entry& a, const ShardMap::Entry& b) { return a.first < b.first; });
  // Nodes that join the united table have no place in a kept editing order.
  if (!all.empty())
    forgetEditingOrder();
  // Entries whose id is already united go back to their shard, which the assertion
  // reports; the united node stays.
  std::vector<ShardMap::Entry> refused;
  if (!all.empty())
    nodeById.reserveIds(all.back().first, nodeById.size() + all.size());
  for (ShardMap::Entry& e : all) {
    if (nodeById.find(e.first))
      refused.push_back(std::move(e));
    else
      nodeById.emplace(e.first, std::move(e.second));
  }
  if (refused.empty())
    return;
  for (ShardMap::Entry& e : refused) {
    const size_t shard = e.first % NUM_SHARDS;
    std::lock_guard<std::mutex> lock(nodeByIdWhenBuildingMutexes[shard]);
    nodeByIdWhenBuilding[shard].emplace(e.first, std::move(e.second));
  }
  for (int i = 0; i < NUM_SHARDS; ++i) {
    std::lock_guard<std::mutex> lock(nodeByIdWhenBuildingMutexes[i]);
    always_assert(nodeByIdWhenBuilding[i].size() == 0);
  }
}

void Circuit::buildEdges() const
{
  NorvantaTimer timer("Circuit::buildEdges");
  if (circuitReady.load())
    clearEdges();
  forgetEditingOrder();
  NodeIndex index;
  index.reserve(nodeById.size());
  for (const auto& [id, node] : nodeById)
    index.emplace_back(id, &node);
  linkNodes(index);
}

void Circuit::linkNodes(const NodeIndex& index) const
{
  const size_t n = index.size();
  // Producers are found through a table indexed by id when the ids lie close together,
  // as recorded ids do, and by binary search over the sorted index otherwise.
  constexpr size_t NONE = std::numeric_limits<size_t>::max();
  const uint64_t lowest = n == 0 ? 0 : index.front().first;
  const bool dense = n != 0 && index.back().first - lowest < 2 * n + 1024;
  std::vector<uint32_t> byId;
  if (dense) {
    byId.assign(index.back().first - lowest + 1, std::numeric_limits<uint32_t>::max());
    for (size_t i = 0; i < n; ++i)
      byId[index[i].first - lowest] = static_cast<uint32_t>(i);
  }
  const auto find = [&](uint64_t id) -> size_t {
    if (dense) {
      if (id < lowest || id - lowest >= byId.size())
        return NONE;
      const uint32_t i = byId[id - lowest];
      return i == std::numeric_limits<uint32_t>::max() ? NONE : i;
    }
    const auto it = std::lower_bound(index.begin(), index.end(), id,
                                     [](const auto& e, uint64_t v) { return e.first < v; });
    return it != index.end() && it->first == id ? static_cast<size_t>(it - index.begin()) : NONE;
  };
  try {
    // First every producer is found, and what each node will hold is counted, so that
    // a missing producer changes nothing and every edge list is sized once.
    constexpr uint32_t OUTSIDE = std::numeric_limits<uint32_t>::max();
    std::vector<uint32_t> producers;
    std::vector<uint32_t> consumerCounts(n, 0);
    std::vector<bool> linked(n, true);
    // Producers still in a recording shard, in the order of their edges.
    std::vector<std::shared_ptr<Node>> outside;
    // A node object held under a key other than its own id may be held twice; it is
    // linked once.
    std::unordered_set<const Node*> foreignVisited;
    for (size_t i = 0; i < n; ++i) {
      const std::shared_ptr<Node>& node = *index[i].second;
      if (index[i].first != node->getId()) {
        const size_t own = find(node->getId());
        if ((own != NONE && *index[own].second == node) ||
            !foreignVisited.insert(node.get()).second) {
          linked[i] = false;
          continue;
        }
      }
      for (uint64_t in : node->getInputIds()) {
        const size_t p = find(in);
        if (p != NONE) {
          producers.push_back(static_cast<uint32_t>(p));
          ++consumerCounts[p];
        } else {
          outside.push_back(getNodeById(in));
          producers.push_back(OUTSIDE);
        }
      }
    }
    // Then one walk links them, each list sized when its node is first reached.
    size_t e = 0, o = 0;
    for (size_t i = 0; i < n; ++i) {
      if (!linked[i])
        continue;
      const std::shared_ptr<Node>& node = *index[i].second;
      node->reserveEdges(consumerCounts[i]);
      for (size_t k = node->getInputIds().size(); k > 0; --k, ++e) {
        const uint32_t p = producers[e];
        const std::shared_ptr<Node>& producer = p == OUTSIDE ? outside[o++] : *index[p].second;
        if (p != OUTSIDE)
          producer->reserveEdges(consumerCounts[p]);
        node->addInputNode(producer);
        producer->addConsumer(node);
      }
    }
  } catch (...) {
    clearEdges();
    throw;
  }
  circuitReady.store(true);
}

void Circuit::clearEdges() const
{
  forgetEditingOrder();
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& [id, node] : nodeById)
      node->clearEdges();
  }
  // The shard mutexes are taken after the circuit mutex is released: holding it
  // while taking them would invert the lock order of the group operations. Clearing
  // is cheap per node, so one thread walks the shards.
  for (int i = 0; i < NUM_SHARDS; ++i) {
    std::lock_guard<std::mutex> lock(nodeByIdWhenBuildingMutexes[i]);
    for (const auto& [id, node] : nodeByIdWhenBuilding[i])
      node->clearEdges();
  }
  circuitReady.store(false);
}

std::vector<std::shared_ptr<Node>> Circuit::getNodes() const
{
  std::lock_guard<std::mutex> lock(mutex);
  std::vector<std::shared_ptr<Node>> res;
  res.reserve(nodeById.size());
  for (const auto& [id, node] : nodeById)
    res.push_back(node);
  return res;
}

namespace {

using NodeList = std::vector<std::shared_ptr<Node>>;

std::runtime_error circleError()
{
  return std::runtime_error("getNodesInTopologicalOrder: Not all nodes were ordered. Most "
                            "probably the circuit contains a circle.");
}

// The general order: a binary heap of ready nodes keyed by execution index and a
// running sequence number. Its entries and the result take the nodes over by moving,
// so no reference count changes more than once per edge.
NodeList orderByHeap(const NodeList& sources, size_t numNodes)
{
  using Entry = std::tuple<int32_t, uint64_t, std::shared_ptr<Node>>;
  const auto later = [](const Entry& a, const Entry& b) {
    return std::get<0>(a) != std::get<0>(b) ? std::get<0>(a) > std::get<0>(b)
                                            : std::get<1>(a) > std::get<1>(b);
  };
  std::vector<Entry> ready;
  uint64_t seq = 0;
  for (const auto& n : sources)
    ready.emplace_back(n->getExecutionIndex(), seq++, n);
  std::make_heap(ready.begin(), ready.end(), later);
  NodeList res;
  res.reserve(numNodes);
  while (!ready.empty()) {
    std::pop_heap(ready.begin(), ready.end(), later);
    std::shared_ptr<Node> n = std::move(std::get<2>(ready.back()));
    ready.pop_back();
    n->forEachConsumer([&](std::shared_ptr<Node>&& c) {
      const int32_t left = c->getNumInputsNotReady() - 1;
      c->setNumInputsNotReady(left);
      if (left == 0) {
        const int32_t index = c->getExecutionIndex();
        ready.emplace_back(index, seq++, std::move(c));
        std::push_heap(ready.begin(), ready.end(), later);
      }
    });
    res.push_back(std::move(n));
  }
  return res;
}

// The same order from a bucket queue: one first-in, first-out list per execution
// index, and a cursor that only falls back when a node becomes ready below it.
// Execution indexes rarely fall from producer to consumer, so the cursor sweeps the
// range about once and the order costs linear time. Returns false, leaving the
// input counters spent, when the sweep grows beyond its budget (indexes that fall
// often); the caller then starts again with the heap.
bool orderByBuckets(const NodeList& sources, size_t numNodes, int32_t lowest, size_t range,
                    NodeList& res)
{
  std::vector<int32_t> head(range, -1), tail(range, -1), next;
  NodeList queued;
  queued.reserve(numNodes);
  next.reserve(numNodes);
  size_t cursor = range;
  const auto push = [&](std::shared_ptr<Node>&& n) {
    const size_t b = static_cast<size_t>(static_cast<int64_t>(n->getExecutionIndex()) - lowest);
    const auto s = static_cast<int32_t>(queued.size());
    queued.push_back(std::move(n));
    next.push_back(-1);
    if (tail[b] < 0)
      head[b] = s;
    else
      next[tail[b]] = s;
    tail[b] = s;
    cursor = std::min(cursor, b);
  };
  for (const auto& n : sources)
    push(std::shared_ptr<Node>(n));
  const size_t budget = 8 * (numNodes + range);
  size_t swept = 0;
  res.clear();
  res.reserve(numNodes);
  while (res.size() < queued.size()) {
    while (head[cursor] < 0)
      if (++cursor, ++swept > budget)
        return false;
    const int32_t s = head[cursor];
    head[cursor] = next[s];
    if (head[cursor] < 0)
      tail[cursor] = -1;
    std::shared_ptr<Node> n = std::move(queued[s]);
    n->forEachConsumer([&](std::shared_ptr<Node>&& c) {
      const int32_t left = c->getNumInputsNotReady() - 1;
      c->setNumInputsNotReady(left);
      if (left == 0)
        push(std::move(c));
    });
    res.push_back(std::move(n));
  }
  return true;
}

} // namespace

std::vector<std::shared_ptr<Node>> Circuit::getNodesInTopologicalOrder() const
{
  if (!circuitReady.load())
    throw std::runtime_error("Expecting edges to be built when calling getNodesInTopologicalOrder");
  // The ready set is ordered by smallest execution index first, and first in, first
  // out among equal indexes.
  NodeList sources;
  size_t numNodes;
  int32_t lowest = std::numeric_limits<int32_t>::max();
  int32_t highest = std::numeric_limits<int32_t>::min();
  const auto resetCounters = [&] {
    for (const auto& [id, n] : nodeById)
      n->setNumInputsNotReady(static_cast<int32_t>(n->getInputIds().size()));
  };
  {
    std::lock_guard<std::mutex> lock(mutex);
    numNodes = nodeById.size();
    NodeList inIdOrder;
    inIdOrder.reserve(numNodes);
    if (takeInIdOrderWhenTopological(
            [&](const std::shared_ptr<Node>& n) { inIdOrder.push_back(n); }))
      return inIdOrder;
    for (const auto& [id, n] : nodeById) {
      n->setNumInputsNotReady(static_cast<int32_t>(n->getInputIds().size()));
      lowest = std::min(lowest, n->getExecutionIndex());
      highest = std::max(highest, n->getExecutionIndex());
      if (n->getInputIds().empty())
        sources.push_back(n);
    }
  }
  NodeList res;
  const size_t range =
      numNodes == 0 ? 0 : static_cast<size_t>(static_cast<int64_t>(highest) - lowest + 1);
  // Sparse indexes would make the buckets cost more than the heap.
  if (numNodes == 0 || range > 4 * numNodes + 1024 ||
      !orderByBuckets(sources, numNodes, lowest, range, res)) {
    if (numNodes != 0 && range <= 4 * numNodes + 1024) {
      std::lock_guard<std::mutex> lock(mutex);
      resetCounters();
    }
    res = orderByHeap(sources, numNodes);
  }
  if (res.size() < numNodes)
    throw circleError();
  return res;
}

bool Circuit::takeInIdOrderWhenTopological(
    const std::function<void(const std::shared_ptr<Node>&)>& take) const
{
  // When execution indexes rise strictly with the id and every producer has a smaller
  // id, the smallest id left is always ready and comes before every other ready node
  // (their indexes are larger): the order is the id order. Recorded circuits are
  // mostly so, since a node's execution index starts as its id. Checked while the
  // nodes are taken, so that they are read once.
  int64_t lastIndex = std::numeric_limits<int64_t>::min();
  for (const auto& [id, n] : nodeById) {
    if (n->getId() != id || n->getExecutionIndex() <= lastIndex)
      return false;
    lastIndex = n->getExecutionIndex();
    for (uint64_t in : n->getInputIds())
      if (in >= id || !nodeById.find(in))
        return false;
    // As the general order leaves them.
    n->setNumInputsNotReady(0);
    take(n);
  }
  return true;
}

std::shared_ptr<Node> Circuit::getNodeById(const uint64_t& id) const
{
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (const std::shared_ptr<Node>* node = nodeById.find(id))
      return *node;
  }
  const size_t shard = id % NUM_SHARDS;
  std::lock_guard<std::mutex> lock(nodeByIdWhenBuildingMutexes[shard]);
  if (const std::shared_ptr<Node>* node = nodeByIdWhenBuilding[shard].find(id))
    return *node;
  throw nodeNotFound(id);
}

bool Circuit::hasNodeWithOutputId(const uint64_t& id) const
{
  std::lock_guard<std::mutex> lock(mutex);
  return nodeById.find(id) != nullptr;
}

int Circuit::getNumNodes() const
{
  std::lock_guard<std::mutex> lock(mutex);
  return static_cast<int>(nodeById.size());
}

const LeveledRawValues& Circuit::getRawValues(const uint64_t& id) const
{
  std::lock_guard<std::mutex> lock(mutex);
  const std::shared_ptr<Node>* node = nodeById.find(id);
  const InputPtxtNode* p = node ? dynamic_cast<const InputPtxtNode*>(node->get()) : nullptr;
  if (!p)
    throw std::runtime_error("Cannot find plaintext with id " + std::to_string(id));
  return p->rawValues;
}

} // namespace circuit
} // namespace norvanta
