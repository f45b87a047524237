// What a node does in a run: preparing, bringing operands, computing, releasing
// producers, and the profiling record.
#include "norvanta/circuit/Node.h"

#include "norvanta/hebase/Tile.h"
#include "norvanta/base/AlwaysAssert.h"

#include <sstream>
#include <stdexcept>

namespace norvanta {
namespace circuit {

namespace {

std::string profilingTime(int64_t t)
{
  // A stored 0 prints as 0 instead of a large negative offset; 5,000,000 ns after startTime prints
  // as 5000 microseconds.
  return t == 0 ? "0" : std::to_string((t - Node::Timestamps::startTime) / 1000);
}

void moveToWorker(Tile& tile, const std::optional<Device>& worker)
{
  const Device& d = worker.value();
  tile.toDevice(d.first, d.second);
}

} // namespace

void Node::prepareForCircuitRun(const Runner&)
{
  state.exchange(NODE_WAITING);
  inputs.assign(inputIds.size(), nullptr);
  outputs.assign(1, nullptr);
  // Persistent producers count as not ready here too; clearAfterCircuitRun is what discounts them
  // afterwards.
  numInputsNotReady.store(static_cast<int32_t>(inputIds.size()));
  numRemainingConsumers.store(static_cast<int32_t>(consumers.size()));
}

void Node::clearAfterCircuitRun()
{
  if (isPersistent)
    return;
  state.exchange(NODE_WAITING);
  inputs.assign(inputIds.size(), nullptr);
  outputs.assign(1, nullptr);
  numRemainingConsumers.store(static_cast<int32_t>(consumers.size()));
  int32_t notReady = 0;
  // With three operands, one of them from a persistent producer, the count becomes 2.
  for (const auto& producer : inputNodes)
    if (!producer->isPersistent)
      ++notReady;
  numInputsNotReady.store(notReady);
}

void Node::updateConsumers() const
{
  // A consumer that takes this node for two operands has two entries and is reduced twice, which
  // matches its two input ids.
  for (const auto& consumer : getConsumers())
    consumer->reduceInputs();
}

void Node::setReady()
{
  // The state must change before consumers are told: bringing an operand throws unless its
  // producer is READY.
  state.exchange(NODE_READY);
  updateConsumers();
}

void Node::reduceConsumer()
{
  // fetch_sub returns the old count, so when consumers finish concurrently just one of them sees
  // the new count 0 and releases the outputs. A tile still held by a consumer survives the
  // clearing.
  if (numRemainingConsumers.fetch_sub(1) - 1 == 0 && !isPersistent) {
    outputs.clear();
    state.exchange(NODE_RETIRED);
    timestamps.retired = nowNanos();
  }
}

void Node::execute()
{
  bringInputs();
  timestamps.finishedFetchingPhase = nowNanos();
  executeOp();
  // Operand 0 was brought for exclusive use and changed in place, so its tile is the result.
  outputs.assign(1, inputs.at(0));
  inputs.at(0) = nullptr;
  // Starts at 1 because bringExclusiveInputCopy already told the producer of operand 0; a second
  // call would release that producer too early.
  for (size_t i = 1; i < inputIds.size(); ++i) {
    inputs.at(i) = nullptr;
    inputNodes.at(i)->reduceConsumer();
  }
  setReady();
}

void Node::bringInputs()
{
  for (size_t i = 1; i < inputNodes.size(); ++i)
    inputs.at(i) = bringInputShareOrCopy(static_cast<int>(i));
  // Operand 0 comes last because bringing it lowers its producer's count, so a failure on an
  // earlier operand leaves the counts unchanged. For a product x*x on one worker, x has count 2:
  // slot 1 shares the tile, slot 0 gets a copy and the count drops to 1, and execute lowers it to
  // 0 after computing.
  inputs.at(0) = bringExclusiveInputCopy(0);
}

std::shared_ptr<Tile> Node::bringInputShareOrCopy(int i) const
{
  const Node& producer = *inputNodes.at(i);
  if (producer.getState() != NODE_READY)
    throw std::runtime_error("Node::bringInputShareOrCopy - input node is not ready.");
  const Device& theirs = producer.assignedWorker.value();
  const Device& mine = assignedWorker.value();
  std::shared_ptr<Tile> res = producer.getOutput();
  // The move below changes the tile itself, so a tile that other consumers still need is copied
  // before it goes to another worker. The test of res lets an empty output reach the assertion
  // instead of being dereferenced.
  if (!(theirs == mine || producer.getNumRemainingConsumers() == 1) && res)
    res = res->cloneSharedPtr();
  always_assert(res != nullptr);
  moveToWorker(*res, assignedWorker);
  return res;
}

std::shared_ptr<Tile> Node::bringExclusiveInputCopy(int i) const
{
  Node& producer = *inputNodes.at(i);
  if (producer.getState() != NODE_READY)
    throw std::runtime_error("Node::bringExclusiveInputCopy - input node is not ready.");
  std::shared_ptr<Tile> res = producer.getOutput();
  // A persistent producer keeps its tile for later runs, so a consumer that changes
  // its operand in place always gets a copy of it.
  if ((producer.getNumRemainingConsumers() != 1 || producer.isPersistent) && res)
    res = res->cloneSharedPtr();
  always_assert(res != nullptr);
  // A kind defined outside the library has no NodeKind and compares unequal, so its operand is
  // moved as well.
  if (getKind() != NodeKind::TO_WORKER)
    moveToWorker(*res, assignedWorker);
  // Must follow getOutput, since it may clear the producer's outputs; res keeps the tile alive.
  producer.reduceConsumer();
  return res;
}

std::shared_ptr<Tile> Node::bringInputFromOutputsVector(int i) const
{
  if (inputNodes.size() != 1)
    throw std::runtime_error("Node::bringInputFromOutputsVector - the node has multiple input nodes.");
  Node& producer = *inputNodes[0];
  if (producer.getState() != NODE_READY)
    throw std::runtime_error("Node::bringInputFromOutputsVector - input node is not ready.");
  std::shared_ptr<Tile> res = producer.getOutputs().at(i);
  always_assert(res != nullptr);
  moveToWorker(*res, assignedWorker);
  producer.reduceConsumer();
  return res;
}

std::string Node::getProfilingCsvHeader()
{
  return "Node id,Gate Name,Ripened,Started Executing,Finished Fetching Phase,Finished "
         "Executing,Retired,Executing Worker,(optional) Expected Execution Window";
}

std::string Node::getProfilingCsvData() const
{
  const Device& worker = assignedWorker.value();
  std::ostringstream out;
  out << id << "," << getGateListName() << "," << profilingTime(timestamps.ripened) << ","
      << profilingTime(timestamps.startedExecuting) << ","
      << profilingTime(timestamps.finishedFetchingPhase) << ","
      << profilingTime(timestamps.finishedExecuting) << "," << profilingTime(timestamps.retired)
      << "," << (worker.first == DEVICE_CPU ? "CPU" : "GPU") << worker.second << ",";
  // The unset window {-1, -1} prints as "-", and {100, 250} as "100-250".
  if (expectedExecutionWindow.first < 0)
    out << "-";
  else
    out << expectedExecutionWindow.first << "-" << expectedExecutionWindow.second;
  return out.str();
}

void Node::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty())
    out << title << "\t";
  out << getGateListName() << " (" << id << ")";
  printGateListParameters(out);
  if (verbosity < VERBOSITY_DETAILED) {
    out << std::endl;
    return;
  }
  out << " ";
  const std::pair<const char*, int64_t> stamps[] = {
      {"ripened", timestamps.ripened},
      {"startedExecuting", timestamps.startedExecuting},
      {"finishedFetchingPhase", timestamps.finishedFetchingPhase},
      {"finishedExecuting", timestamps.finishedExecuting},
      {"retired", timestamps.retired}};
  // Below 1000 ns the division would print 0. These are microseconds since the epoch, not since
  // startTime as in the CSV.
  for (const auto& [name, value] : stamps)
    if (value >= 1000)
      out << name << ":" << value / 1000 << " ";
}

} // namespace circuit
} // namespace norvanta
