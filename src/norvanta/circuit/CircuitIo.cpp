// The saved form of a circuit.
#include "norvanta/circuit/Circuit.h"

#include "norvanta/circuit/NodeKinds.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/BlockWriter.h"
#include "norvanta/base/SaveableHeader.h"

#include <algorithm>
#include <stdexcept>

namespace norvanta {
namespace circuit {

namespace {

constexpr int64_t MAX_STRING_LENGTH = 10240;
constexpr uint64_t MAX_GROUPS = 10000;
constexpr uint64_t MAX_GROUP_MEMBERS = 1000000;

// Reads the saved nodes one after another. The class name is checked before its
// loader runs, so a saved circuit nested where a node belongs is refused instead of
// loaded: nested circuits would otherwise recurse as deep as the input allows. Runs
// of one kind are common, so the loader of the previous node is tried first.
class NodeLoader
{
public:
  std::shared_ptr<Node> load(std::istream& in)
  {
    const SaveableHeader header(in);
    const std::string& name = header.getClassName();
    if (!loader || name != lastName) {
      static const std::set<std::string> kinds(getNodeKindClassNames().begin(),
                                               getNodeKindClassNames().end());
      const auto& registry = Saveable::getRegisteredSaveableNoContextMap();
      const auto it = registry.find(name);
      if (it == registry.end())
        throw std::runtime_error("File contains unrecognized Saveable object (no context)" +
                                 name);
      if (!kinds.count(name))
        throw std::runtime_error(
            "Expected input to contain an object of type Node. Instead found " + name);
      loader = &it->second;
      lastName = name;
    }
    return std::static_pointer_cast<Node>((*loader)(header, in));
  }

private:
  const Saveable::LoaderNoContext* loader = nullptr;
  std::string lastName;
};

} // namespace

void Circuit::validateFlushed() const
{
  for (const ShardMap& shard : nodeByIdWhenBuilding)
    if (!shard.empty())
      throw std::runtime_error(
          "Circuit::saveImpl - can't save a circuit before calling CircuitContext::flush().");
}

std::streamoff Circuit::save(std::ostream& out) const
{
  // Checked before the header goes out, so a refused save leaves the stream untouched.
  validateFlushed();
  return Saveable::save(out);
}

void Circuit::saveImpl(std::ostream& target) const
{
  validateFlushed();
  // Gathered in blocks that stay in the cache and reach the target one write each,
  // whatever the target's buffer costs per field. A block as large as the whole
  // form would be fresh memory on every save: measured slower than no block at all.
  constexpr size_t MAX_BLOCK = size_t(256) << 10;
  BlockWriter writer(target, std::min(MAX_BLOCK, nodeById.size() * 128 + (size_t(64) << 10)));
  std::ostream& out = writer.stream();
  BinIoUtils::writeSizeT(out, nodeById.size());
  for (const auto& [id, node] : nodeById)
    node->save(out);
  BinIoUtils::writeSizeT(out, unlabeledInputs.size());
  for (const auto& [id, values] : unlabeledInputs) {
    BinIoUtils::writeUint64(out, id);
    values.save(out);
  }
  BinIoUtils::writeSizeT(out, labelToId.size());
  for (const auto& [label, id] : labelToId) {
    BinIoUtils::writeString(out, label);
    BinIoUtils::writeUint64(out, id);
  }
  BinIoUtils::writeSizeT(out, tensorShapes.size());
  for (const auto& [label, shape] : tensorShapes) {
    BinIoUtils::writeString(out, label);
    shape.save(out);
  }
  heConfigRequirement.save(out);
  tensorRepository->save(out);
  BinIoUtils::writeSizeT(out, groups.size());
  for (const auto& [name, members] : groups) {
    BinIoUtils::writeString(out, name);
    BinIoUtils::writeSizeT(out, members.size());
    for (uint64_t id : members)
      BinIoUtils::writeUint64(out, id);
  }
  BinIoUtils::writeSizeT(out, eras.size());
  for (const auto& era : eras)
    era->save(out);
  writer.finish();
}

void Circuit::uniteLoadedNodes(std::vector<std::shared_ptr<Node>> nodes,
                               const std::vector<uint64_t>& ids)
{
  // Saved in ascending id order; any other order is put right, a repeated id taking
  // the later node.
  std::vector<uint32_t> order;
  if (!std::is_sorted(ids.begin(), ids.end())) {
    order.resize(ids.size());
    for (size_t i = 0; i < order.size(); ++i)
      order[i] = static_cast<uint32_t>(i);
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return ids[a] < ids[b]; });
  }
  const auto at = [&](size_t i) { return order.empty() ? i : order[i]; };
  if (!ids.empty())
    nodeById.reserveIds(ids[at(ids.size() - 1)], ids.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    const uint64_t id = ids[at(i)];
    if (i + 1 < nodes.size() && ids[at(i + 1)] == id)
      continue;
    nodeById.emplace(id, std::move(nodes[at(i)]));
  }
  // The index points into the table, so it is taken once the table stops growing.
  NodeIndex index;
  index.reserve(nodeById.size());
  for (const auto& [id, node] : nodeById)
    index.emplace_back(id, &node);
  forgetEditingOrder();
  linkNodes(index);
}

void Circuit::loadImpl(std::istream& in)
{
  // On the heap: a circuit with its shards is large for a stack frame.
  auto loadedPtr = std::make_unique<Circuit>();
  Circuit& loaded = *loadedPtr;
  const uint64_t numNodes = BinIoUtils::readSizeTChecked(in, MAX_LOADED_COUNT);
  NodeLoader nodeLoader;
  // The count is untrusted: the list grows with the nodes actually read.
  std::vector<std::shared_ptr<Node>> nodes;
  std::vector<uint64_t> ids;
  nodes.reserve(static_cast<size_t>(std::min<uint64_t>(numNodes, 1 << 16)));
  ids.reserve(nodes.capacity());
  for (uint64_t i = 0; i < numNodes; ++i) {
    nodes.push_back(nodeLoader.load(in));
    // Kept beside the nodes while each is at hand, so that ordering them touches no node.
    ids.push_back(nodes.back()->getId());
  }
  const uint64_t numInputs = BinIoUtils::readSizeTChecked(in, MAX_LOADED_COUNT);
  for (uint64_t i = 0; i < numInputs; ++i) {
    const uint64_t id = BinIoUtils::readUint64(in);
    loaded.unlabeledInputs[id].load(in);
  }
  const uint64_t numLabels = BinIoUtils::readSizeTChecked(in, MAX_LOADED_COUNT);
  for (uint64_t i = 0; i < numLabels; ++i) {
    std::string label = BinIoUtils::readString(in, MAX_STRING_LENGTH);
    loaded.labelToId[label] = BinIoUtils::readUint64(in);
  }
  const uint64_t numShapes = BinIoUtils::readSizeTChecked(in, MAX_LOADED_COUNT);
  for (uint64_t i = 0; i < numShapes; ++i) {
    std::string label = BinIoUtils::readString(in, MAX_STRING_LENGTH);
    loaded.tensorShapes[label].load(in);
  }
  loaded.heConfigRequirement.load(in);
  loaded.tensorRepository->load(in);
  const uint64_t numGroups = BinIoUtils::readSizeTChecked(in, MAX_GROUPS);
  for (uint64_t i = 0; i < numGroups; ++i) {
    std::string name = BinIoUtils::readString(in, MAX_STRING_LENGTH);
    const uint64_t numMembers = BinIoUtils::readSizeTChecked(in, MAX_GROUP_MEMBERS);
    std::set<uint64_t> members;
    for (uint64_t k = 0; k < numMembers; ++k)
      members.insert(BinIoUtils::readUint64(in));
    loaded.groups.emplace(std::move(name), std::move(members));
  }
  const uint64_t numEras = BinIoUtils::readSizeTChecked(in, MAX_LOADED_COUNT);
  loaded.eras.clear();
  for (uint64_t i = 0; i < numEras; ++i) {
    auto era = std::make_shared<EraInfo>();
    era->load(in);
    loaded.eras.push_back(std::move(era));
  }
  loaded.uniteLoadedNodes(std::move(nodes), ids);
  loaded.nextId.store(loaded.nodeById.empty()
                          ? 1
                          : static_cast<int32_t>(loaded.nodeById.lastId() + 1));
  loaded.populateGroupsToNodes();
  // Everything was read and checked: only now does this circuit change. Its old
  // content goes with `loaded`, whose destructor clears the old edges.
  clearEdges();
  swapContent(loaded);
  circuitReady.store(true);
}

} // namespace circuit
} // namespace norvanta
