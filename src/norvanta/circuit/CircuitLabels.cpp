// Labels, tensor metadata, unlabeled inputs and groups of a circuit.
#include "norvanta/circuit/Circuit.h"

#include "norvanta/circuit/CtxtCache.h"
#include "norvanta/circuit/NodeKinds.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/math/tiletensor/CTileTensor.h"

#include <stdexcept>

namespace norvanta {
namespace circuit {

namespace {

// Numbers the groups opened as unique, process-wide; opened from one thread at a time.
int uniqueGroupCounter = 1;

} // namespace

// Locks every shard mutex in ascending order and then the circuit mutex; the
// destructor releases the circuit mutex first, on every way out.
class GroupLocks
{
public:
  template <typename Shards>
  GroupLocks(Shards& shards, std::mutex& circuitMutex)
  {
    for (auto& m : shards)
      shardLocks.emplace_back(m);
    // Taken last, the same order as elsewhere: code that needs a shard mutex must get it before
    // the circuit mutex, or two threads could wait for each other.
    circuitLock = std::unique_lock<std::mutex>(circuitMutex);
  }
  ~GroupLocks()
  {
    // The lock is held here for certain, since the destructor runs only after the constructor has
    // finished.
    circuitLock.unlock();
    shardLocks.clear();
  }

private:
  std::vector<std::unique_lock<std::mutex>> shardLocks;
  std::unique_lock<std::mutex> circuitLock;
};

// Tile numbers in labels start at 1 while indexes start at 0: index 0 of "x" gives "x-tensor-1".
// Storing and fetching a tensor both go through this method, so the two stay in step.
std::string Circuit::getTileTensorTileLabel(const std::string& label, int index)
{
  return label + "-tensor-" + std::to_string(index + 1);
}

// A node without inputs takes the label itself and stops being an unlabeled input. For a computed
// node a new OutputNode is made that reads it, and the label points to that node, which is why
// getCTileByLabel can insist on the OUTPUT kind.
void Circuit::setLabelCtxt(const std::string& label, uint64_t id)
{
  const std::shared_ptr<Node> node = getNodeById(id);
  if (node->getInputIds().empty()) {
    std::lock_guard<std::mutex> lock(mutex);
    unlabeledInputs.erase(id);
    // emplace does not overwrite: a label that is already registered keeps its first id.
    labelToId.emplace(label, id);
    return;
  }
  // A ready circuit adds nodes under the circuit mutex, which the label step needs;
  // labelling is a recording-phase operation.
  if (circuitReady.load())
    throw std::runtime_error("Circuit::setLabelCtxt - cannot label a computed ciphertext of a "
                             "ready circuit (label " + label + ").");
  auto output = std::make_shared<OutputNode>(static_cast<uint64_t>(allocateNodeId()));
  output->addInputId(id);
  output->setChainIndex(node->getChainIndex());
  output->setDevice(node->getDevice());
  // The output node is added before the circuit mutex is taken, so no shard mutex
  // is ever taken while the circuit mutex is held.
  addNode(output);
  std::lock_guard<std::mutex> lock(mutex);
  labelToId.emplace(label, output->getId());
}

uint64_t Circuit::getNodeIdByLabel(const std::string& label) const
{
  auto it = labelToId.find(label);
  if (it == labelToId.end())
    throw std::invalid_argument("Unknown label " + label);
  return it->second;
}

// The first shape registered under a label stays; a later call with the same label changes
// nothing.
void Circuit::setTensorMetadata(const std::string& label, const TTShape& shape)
{
  std::lock_guard<std::mutex> lock(mutex);
  tensorShapes.emplace(label, shape);
}

// The reference points into tensorShapes and is used after the lock is released, so the entry must
// stay in place for as long as the caller reads it.
const TTShape& Circuit::getTensorMetadataShape(const std::string& label) const
{
  std::lock_guard<std::mutex> lock(mutex);
  auto it = tensorShapes.find(label);
  if (it == tensorShapes.end())
    throw std::runtime_error("No tensor-shape registered wit label " + label);
  return it->second;
}

// Hands the caller's tile to the node without copying it or moving it to the node's device. The
// reference cast throws std::bad_cast when the label belongs to a node that is not an
// InputCtxtNode.
void Circuit::setByLabelShare(const std::string& label, std::shared_ptr<CTile> tile)
{
  const std::shared_ptr<Node> node = getNodeById(getNodeIdByLabel(label));
  dynamic_cast<InputCtxtNode&>(*node).initOutput(std::move(tile));
}

// The device argument is a filter, not a destination: when it differs from the node's assigned
// worker the call returns without storing anything. Without a device the copy is always made, and
// it goes to the assigned worker.
void Circuit::setByLabelCopy(const std::string& label, const CTile& tile,
                             const std::optional<Device>& device)
{
  const std::shared_ptr<Node> node = getNodeById(getNodeIdByLabel(label));
  InputCtxtNode& input = dynamic_cast<InputCtxtNode&>(*node);
  // value() throws std::bad_optional_access for a node that has no assigned worker.
  const Device worker = input.getAssignedWorker().value();
  if (device && *device != worker)
    return;
  auto copy = std::make_shared<CTile>(tile);
  copy->toDevice(worker.first, worker.second);
  input.initOutput(std::move(copy));
}

// Works in three passes: find every input node and its worker, make the copies, then hand them
// over. An unknown tile label or a missing worker therefore fails before any tile is copied.
void Circuit::setByLabelCopy(const std::string& label, const CTileTensor& tensor,
                             const std::optional<Device>& device)
{
  tensor.validatePacked();
  const int n = tensor.getNumUsedTiles();
  std::vector<InputCtxtNode*> inputs;
  std::vector<Device> workers;
  for (int i = 0; i < n; ++i) {
    const std::shared_ptr<Node> node = getNodeById(getNodeIdByLabel(getTileTensorTileLabel(label, i)));
    inputs.push_back(&dynamic_cast<InputCtxtNode&>(*node));
    workers.push_back(inputs.back()->getAssignedWorker().value());
  }
  // Copies are made and moved before any node takes one, so a failing copy stores nothing.
  std::vector<std::shared_ptr<CTile>> copies(n);
  // Tiles of other devices keep a null entry, which the last loop skips. With workers A, B, A and
  // device A, copies 0 and 2 are made and entry 1 stays null.
  for (int i = 0; i < n; ++i) {
    if (device && *device != workers[i])
      continue;
    copies[i] = std::make_shared<CTile>(tensor.getTileByFlatIndex(i));
    copies[i]->toDevice(workers[i].first, workers[i].second);
  }
  for (int i = 0; i < n; ++i)
    if (copies[i])
      inputs[i]->initOutput(std::move(copies[i]));
}

// The tensor is built in a local object and moved into out at the end, so a missing tile or shape
// leaves out as it was. Only the context of out is read before that.
void Circuit::getCTileTensorByLabel(const std::string& label, CTileTensor& out) const
{
  const TTShape& shape = getTensorMetadataShape(label);
  CTileTensor result(out.getHeContext(), shape);
  const int n = result.getNumUsedTiles();
  for (int i = 0; i < n; ++i) {
    const std::string tileLabel = getTileTensorTileLabel(label, i);
    std::shared_ptr<CTile> tile = getCTileByLabel(tileLabel);
    if (!tile)
      throw std::runtime_error("Circuit::getCTileTensorByLabel - no ciphertext output for tile " +
                               tileLabel);
    result.getTileByFlatIndex(i) = *tile;
  }
  result.internalSetPacked();
  out = std::move(result);
}

// Returns null when the node holds no output or its output is not a CTile; getCTileTensorByLabel
// turns that null into an error.
std::shared_ptr<CTile> Circuit::getCTileByLabel(const std::string& label) const
{
  const std::shared_ptr<Node> node = getNodeById(getNodeIdByLabel(label));
  if (node->getKind() != NodeKind::OUTPUT)
    throw std::runtime_error("Can get OUTPUT node only");
  return std::dynamic_pointer_cast<CTile>(node->getOutput());
}

// The id comes from the caller and is not allocated here. The circuit mutex is released around
// addNode, because shard mutexes must not be taken while it is held, and it is taken again to
// record the values.
std::shared_ptr<Node> Circuit::addInputNode(uint64_t id, int chainIndex, const Device& device,
                                            const std::vector<std::complex<double>>& values)
{
  {
    // Checked first, so a refused input leaves no node behind.
    std::lock_guard<std::mutex> lock(mutex);
    if (unlabeledInputs.count(id))
      throw std::runtime_error("Inserting unlabeled ciphertext twice. Id = " + std::to_string(id));
  }
  auto node = std::make_shared<InputCtxtNode>(id);
  node->setChainIndex(chainIndex);
  node->setDevice(device);
  addNode(node);
  std::lock_guard<std::mutex> lock(mutex);
  setUnlabeledInput(id, values, chainIndex);
  return node;
}

// Takes no lock itself: addInputNode calls it with the circuit mutex held, and locking that
// std::mutex again on the same thread would be undefined behaviour. The duplicate check is
// repeated because the mutex was released since the first one.
void Circuit::setUnlabeledInput(const uint64_t& id, const std::vector<std::complex<double>>& values,
                                int chainIndex)
{
  if (unlabeledInputs.count(id))
    throw std::runtime_error("Inserting unlabeled ciphertext twice. Id = " + std::to_string(id));
  unlabeledInputs.emplace(id, LeveledRawValues(values, chainIndex));
}

void Circuit::unsetUnlabeledInput(const uint64_t& id) { unlabeledInputs.erase(id); }

bool Circuit::isUnlabeledParameters(std::shared_ptr<Node> node) const
{
  return unlabeledInputs.count(node->getId()) != 0;
}

// The nodes are collected before any is changed, so a lookup that throws leaves every persistence
// flag as it was.
void Circuit::reuseParams(bool reuse)
{
  std::vector<Node*> targets;
  for (const auto& [id, values] : unlabeledInputs)
    targets.push_back(nodeById.at(id).get());
  for (Node* n : targets)
    n->setIsPersistent(reuse);
}

void Circuit::saveUnlabeledInputs(CtxtCache* cache, bool clear)
{
  NorvantaTimer timer("Circuit::saveUnlabeledInputs");
  if (cache == nullptr)
    throw std::invalid_argument("Circuit::saveUnlabeledInputs - given cache is nullptr.");
  // Values loaded from a saved circuit may be in any representation; none is lost.
  for (const auto& [id, values] : unlabeledInputs)
    cache->setById(id, values.getSlotValues(), values.getChainIndex());
  // Reached only after every value went to the cache, so an exception on the way keeps the inputs
  // here.
  if (clear)
    unlabeledInputs.clear();
}

// A unique group gets a numbered name, such as "conv #1" and later "conv #2". The number is taken
// before the check, so a refused start still uses one up.
void Circuit::startGroup(const std::string& name, bool unique)
{
  const std::string prefix = name + " #";
  const std::string fullName = unique ? prefix + std::to_string(uniqueGroupCounter++) : name;
  GroupLocks locks(nodeByIdWhenBuildingMutexes, mutex);
  for (const std::string& g : openGroups) {
    if (g == name)
      throw std::runtime_error("Trying to start group " + name + " but it is already open");
    // Tests whether g starts with the prefix. An open "conv #3" blocks another "conv", while
    // "conv2 #3" does not, as it does not begin with "conv #".
    if (g.compare(0, prefix.size(), prefix) == 0)
      throw std::runtime_error("Trying to start group " + name + " but it already open");
  }
  openGroups.insert(fullName);
}

// Takes the name as it was given to startGroup, without the number: ending "conv" also closes an
// open "conv #7".
void Circuit::endGroup(const std::string& name)
{
  const std::string prefix = name + " #";
  GroupLocks locks(nodeByIdWhenBuildingMutexes, mutex);
  for (auto it = openGroups.begin(); it != openGroups.end(); ++it)
    if (*it == name || it->compare(0, prefix.size(), prefix) == 0) {
      // Erasing invalidates the iterator, so the method returns at once instead of continuing the
      // loop.
      openGroups.erase(it);
      return;
    }
  throw std::runtime_error("Ending group " + name + " but it is not open");
}

// Only adds to groups: ids already listed there stay, and repeats vanish in the set.
void Circuit::populateNodesToGroups()
{
  for (const auto& [id, node] : nodeById)
    for (const std::string& g : node->getGroups())
      groups[g].insert(id);
}

// The reverse of populateNodesToGroups, run by loadImpl once the loaded nodes are in the table. It
// appends, so a second run would list each name twice.
void Circuit::populateGroupsToNodes()
{
  // All members are looked up first, so a missing node changes no group list.
  std::vector<std::pair<std::shared_ptr<Node>, const std::string*>> entries;
  for (const auto& [name, members] : groups)
    for (uint64_t id : members)
      entries.emplace_back(getNodeById(id), &name);
  // The name pointers refer to keys of groups, which must not change between the two loops.
  for (auto& [node, name] : entries)
    node->getGroupsRef().push_back(*name);
}

} // namespace circuit
} // namespace norvanta
