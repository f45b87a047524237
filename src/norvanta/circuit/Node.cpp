/*
 * Implements the graph node: its saved description, its links to neighbouring nodes and its
 * progress during a run. Input ids are collected first, while no links exist; the input pointers
 * then run parallel to them, position by position, and consumers are held weakly. In a run,
 * reduceInputs() counts down the missing inputs until the node is ripe. The unary and binary kinds
 * at the end check their input tiles and pass them on to the concrete operation.
 */
#include "norvanta/circuit/Node.h"

#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/BinIoUtils.h"

#include <atomic>
#include <chrono>
#include <ostream>
#include <stdexcept>

namespace norvanta {
namespace circuit {

int64_t Node::Timestamps::startTime = 0;

namespace {

// Counts, over all circuits of the process, the replacements that put an input at or after its
// consumer in the order, such as position 9 feeding position 4. It never goes down, so new breaks
// show as a difference between two readings.
std::atomic<uint64_t> orderBreaks{0};

} // namespace

uint64_t Node::getOrderBreaks() { return orderBreaks.load(); }

int64_t Node::nowNanos()
{
  // This is wall-clock time, so differences between two readings shift when the system clock is
  // adjusted.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Node::Node(const uint64_t& id) : id(id), executionIndex(static_cast<int32_t>(id)) {}

Node::Node() = default;

// Copies the input ids but neither the links nor the order position. A copy that has inputs
// therefore fails validateEdgesInformation() until its links are built.
Node::Node(const Node& other)
    : Saveable(), id(other.id), executionIndex(other.executionIndex),
      isPersistent(other.isPersistent), chainIndex(other.chainIndex), device(other.device),
      inputIds(other.inputIds), assignedWorker(other.assignedWorker),
      expectedExecutionWindow(other.expectedExecutionWindow), groups(other.groups),
      era(other.era), timestamps(other.timestamps)
{
  validateNoRuntimeInformation();
}

Node::Node(Node&& other)
    : Saveable(), id(other.id), executionIndex(other.executionIndex),
      isPersistent(other.isPersistent), chainIndex(other.chainIndex), device(other.device),
      inputIds(std::move(other.inputIds)), assignedWorker(other.assignedWorker),
      expectedExecutionWindow(other.expectedExecutionWindow), groups(std::move(other.groups)),
      era(other.era), timestamps(other.timestamps)
{
  other.inputIds.clear();
  other.groups.clear();
  // The links are dropped, not moved, because the neighbours point to the source object and not to
  // the new one. The neighbours' own lists are not updated here.
  other.clearEdges();
  validateNoRuntimeInformation();
}

Node::~Node() = default;

void Node::printGateListParameters(std::ostream& out) const
{
  for (uint64_t in : inputIds)
    out << " " << in;
}

void Node::addInputId(const uint64_t& inputId)
{
  // inputIds and inputNodes are matched by position, so an id added after linking would have no
  // pointer.
  validateNoEdgesInformation();
  inputIds.push_back(inputId);
}

void Node::addConsumer(const std::shared_ptr<Node>& consumer) { consumers.push_back(consumer); }

std::vector<std::shared_ptr<Node>> Node::getConsumers() const
{
  std::vector<std::shared_ptr<Node>> res;
  res.reserve(consumers.size());
  // Consumers that no longer exist are skipped, so the result can be shorter than the stored list.
  for (const auto& c : consumers)
    if (std::shared_ptr<Node> n = c.lock())
      res.push_back(std::move(n));
  return res;
}

// Removes one entry at most. A consumer listed twice keeps its other entry, which suits
// replaceInputs() changing one input at a time. An unknown id changes nothing.
void Node::removeConsumer(uint64_t consumerId)
{
  for (auto it = consumers.begin(); it != consumers.end(); ++it) {
    const std::shared_ptr<Node> n = it->lock();
    if (n && n->id == consumerId) {
      consumers.erase(it);
      return;
    }
  }
}

// Replaces the first match only: with inputs 3, 5, 3, replacing 3 by 7 gives 7, 5, 3. The checks
// come before the first change, so a refused call leaves the links as they were.
void Node::replaceInputs(std::shared_ptr<Node> consumer, std::shared_ptr<Node> oldInput,
                         std::shared_ptr<Node> newInput)
{
  consumer->validateEdgesInformation();
  size_t i = 0;
  while (i < consumer->inputIds.size() && consumer->inputIds[i] != oldInput->id)
    ++i;
  if (i == consumer->inputIds.size())
    throw std::runtime_error("Node::replaceInputs - given oldInputId is not an input of this node.");
  always_assert(consumer->inputNodes[i] == oldInput);
  consumer->inputIds[i] = newInput->id;
  consumer->inputNodes[i] = newInput;
  oldInput->removeConsumer(consumer->id);
  newInput->addConsumer(consumer);
  // An input without a place yet is placed when its circuit adds it.
  if (newInput->orderPosition >= 0 && consumer->orderPosition >= 0 &&
      newInput->orderPosition >= consumer->orderPosition)
    orderBreaks.fetch_add(1);
}

// Clears this node's side only and keeps inputIds, from which the links can be built again.
void Node::clearEdges()
{
  inputNodes.clear();
  consumers.clear();
}

// The id, inputs, era and assigned worker of this node stay its own.
void Node::copyMetadata(const std::shared_ptr<Node>& other)
{
  executionIndex = other->executionIndex;
  if (other.get() != this)
    groups = other->groups;
  device = other->device;
  chainIndex = other->chainIndex;
}

void Node::validateNoEdgesInformation() const
{
  if (!inputNodes.empty() || !consumers.empty())
    throw std::runtime_error("Node::validateNoEdgesInformation failed");
}

void Node::validateEdgesInformation() const
{
  // A node without inputs passes with no links at all.
  if (inputIds.empty())
    return;
  if (inputNodes.empty())
    throw std::runtime_error(
        "This node has no edges information. Edges information is expected at this step.");
  if (inputNodes.size() != inputIds.size())
    throw std::runtime_error("Inconsistent edge information");
}

void Node::validateNoRuntimeInformation() const
{
  if (state.load() != NODE_WAITING || !inputs.empty() || !outputs.empty())
    throw std::runtime_error("Node::validateNoRuntimeInformation failed");
}

void Node::writeGateListString(std::ostream& out) const
{
  out << getGateListName() << " (" << id << ") [CI=" << chainIndex << "]";
  printGateListParameters(out);
}

std::shared_ptr<Tile> Node::getOutput() const
{
  // A node with no output is refused here too, not just one with several.
  if (outputs.size() != 1)
    throw std::runtime_error("Node::getOutput - node has more than a single output.");
  return outputs[0];
}

std::vector<std::shared_ptr<Tile>> Node::getOutputs() const
{
  // A single output is refused as well, so the caller must know the count and use getOutput() for
  // one.
  if (outputs.size() <= 1)
    throw std::runtime_error("Node::getOutputs - node has " + std::to_string(outputs.size()) +
                             " output.");
  return outputs;
}

void Node::reduceInputs()
{
  // fetch_sub returns the count before the subtraction, hence the extra - 1. As the step is
  // atomic, exactly one of several threads finishing the last inputs sees zero and ripens the
  // node.
  if (numInputsNotReady.fetch_sub(1) - 1 == 0) {
    state.exchange(NODE_RIPENED);
    timestamps.ripened = nowNanos();
  }
}

int64_t Node::getExecutionTime() const
{
  // Nanoseconds become whole microseconds, rounded towards zero: 2999 gives 2.
  return (timestamps.finishedExecuting - timestamps.startedExecuting) / 1000;
}

void Node::saveImpl(std::ostream& out) const
{
  BinIoUtils::writeUint64(out, id);
  // The sign is extended to 64 bits, so -1 is stored with all bits set; loadImpl() keeps the low
  // 32 bits and gets -1 back.
  BinIoUtils::writeUint64(out, static_cast<uint64_t>(static_cast<int64_t>(executionIndex)));
  BinIoUtils::writeBool(out, isPersistent);
  BinIoUtils::writeInt32(out, chainIndex);
  BinIoUtils::writeInt32(out, device.first);
  BinIoUtils::writeInt32(out, device.second);
  BinIoUtils::writeUint64Vector(out, inputIds);
  // A flag of 1 or 0 says whether the two worker fields follow.
  BinIoUtils::writeInt32(out, assignedWorker ? 1 : 0);
  if (assignedWorker) {
    BinIoUtils::writeInt32(out, assignedWorker->first);
    BinIoUtils::writeInt32(out, assignedWorker->second);
  }
  BinIoUtils::writeInt64(out, expectedExecutionWindow.first);
  BinIoUtils::writeInt64(out, expectedExecutionWindow.second);
  BinIoUtils::writeInt64(out, era);
}

// Everything is read into locals before the first member changes, so a failing read leaves the
// node as it was. Links and groups are not part of the saved data and are not touched.
void Node::loadImpl(std::istream& in)
{
  validateNoRuntimeInformation();
  const uint64_t newId = BinIoUtils::readUint64(in);
  const auto newIndex = static_cast<int32_t>(static_cast<uint32_t>(BinIoUtils::readUint64(in)));
  const bool newPersistent = BinIoUtils::readBool(in);
  const int32_t newCi = BinIoUtils::readInt32(in);
  const int32_t devType = BinIoUtils::readInt32(in);
  const int32_t devId = BinIoUtils::readInt32(in);
  std::vector<uint64_t> newInputs = BinIoUtils::readUint64Vector(in, 100000);
  std::optional<Device> newWorker;
  if (BinIoUtils::readInt32(in) != 0) {
    const int32_t t = BinIoUtils::readInt32(in);
    const int32_t d = BinIoUtils::readInt32(in);
    newWorker = Device(static_cast<DeviceType>(t), d);
  }
  const int64_t winStart = BinIoUtils::readInt64(in);
  const int64_t winEnd = BinIoUtils::readInt64(in);
  const auto newEra = static_cast<int32_t>(static_cast<uint32_t>(BinIoUtils::readInt64(in)));
  id = newId;
  executionIndex = newIndex;
  isPersistent = newPersistent;
  chainIndex = newCi;
  device = Device(static_cast<DeviceType>(devType), devId);
  inputIds = std::move(newInputs);
  assignedWorker = newWorker;
  expectedExecutionWindow = {winStart, winEnd};
  era = newEra;
}

// Expects exactly one input tile; the cast to a reference throws std::bad_cast if it is not a
// CTile.
void UnaryNode::executeOp()
{
  auto& in = getInputTiles();
  always_assert(in.size() == 1);
  executeUnaryOp(dynamic_cast<CTile&>(*in[0]));
}

void BinaryCtxtNode::executeOp()
{
  auto& in = getInputTiles();
  always_assert(in.size() == 2);
  // The first tile is passed as modifiable and the second as const, so the order of the inputs
  // matters.
  executeBinaryOp(dynamic_cast<CTile&>(*in[0]), dynamic_cast<const CTile&>(*in[1]));
}

void BinaryPtxtNode::executeOp()
{
  auto& in = getInputTiles();
  always_assert(in.size() == 2);
  // The ciphertext must be input 0 and the plaintext input 1; swapped inputs fail in the casts.
  executeBinaryOp(dynamic_cast<CTile&>(*in[0]), dynamic_cast<const PTile&>(*in[1]));
}

} // namespace circuit
} // namespace norvanta
