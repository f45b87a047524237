/*
 * Builds and stores the assignment of circuit nodes to workers. compute() resets a schedule and
 * passes it to a strategy's computeSchedule(), which appends node ids to the per-worker lists and
 * marks each node with its worker's device. A worker is known only by its index, so the metadata
 * and the lists must keep the same order. Saving writes the circuit, the worker records and the
 * main lists, and loading must read them in that same order.
 */
#include "norvanta/circuit/Schedule.h"

#include "norvanta/circuit/NodeKinds.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/base/PrintUtils.h"

#include <map>
#include <stdexcept>

namespace norvanta {
namespace circuit {

namespace {

// Initialising this constant registers the loader under the same name that getClassNameImpl()
// returns.
const bool registeredSchedule = Saveable::registerLoaderNoContext<Schedule>("Schedule");

} // namespace

std::streamoff WorkerMetadata::save(std::ostream& out) const
{
  BinIoUtils::writeInt32(out, static_cast<int32_t>(deviceType));
  BinIoUtils::writeInt32(out, deviceId);
  BinIoUtils::writeInt64(out, memoryLimit);
  return 16;
}

std::streamoff WorkerMetadata::load(std::istream& in)
{
  // All three reads go to locals before a member is assigned; that keeps the record whole when a
  // later read throws.
  const int32_t type = BinIoUtils::readInt32(in);
  const int32_t id = BinIoUtils::readInt32(in);
  const int64_t limit = BinIoUtils::readInt64(in);
  deviceType = static_cast<DeviceType>(type);
  deviceId = id;
  memoryLimit = limit;
  return 16;
}

std::vector<int> Schedule::getNumberOfAssignedNodes() const
{
  // Pre-run ids are not counted: main lists of 3 and 0 ids give {3, 0} whatever preRunAssignments
  // holds.
  std::vector<int> res;
  for (const auto& list : workerAssignments)
    res.push_back(static_cast<int>(list.size()));
  return res;
}

std::vector<std::vector<std::shared_ptr<Node>>>
Schedule::convertAssignmentsToPNode(const std::vector<std::vector<uint64_t>>& assignments) const
{
  std::vector<std::vector<std::shared_ptr<Node>>> res(assignments.size());
  for (size_t i = 0; i < assignments.size(); ++i) {
    res[i].resize(assignments[i].size());
    for (size_t j = 0; j < assignments[i].size(); ++j)
      res[i][j] = circuit.getNodeById(assignments[i][j]);
  }
  return res;
}

void Schedule::saveImpl(std::ostream& out) const
{
  circuit.save(out);
  BinIoUtils::writeSizeT(out, workerMetadata.size());
  for (const WorkerMetadata& w : workerMetadata)
    w.save(out);
  // Only one count is written, that of the workers, and the loader reads exactly as many lists.
  // The loop therefore runs over the workers: with 3 workers and 2 lists, the third list is
  // written empty.
  for (size_t i = 0; i < workerMetadata.size(); ++i) {
    // One list per worker, also when a strategy left a worker without a list.
    static const std::vector<uint64_t> empty;
    BinIoUtils::writeUint64Vector(out, i < workerAssignments.size() ? workerAssignments[i] : empty);
  }
}

void Schedule::loadImpl(std::istream& in)
{
  Schedule loaded;
  loaded.circuit.load(in);
  const uint64_t n = BinIoUtils::readSizeTChecked(in, MAX_LOADED_WORKERS);
  loaded.workerMetadata.resize(n);
  for (WorkerMetadata& w : loaded.workerMetadata)
    w.load(in);
  // Only the main lists are sized here, so after a load preRunAssignments has no lists at all,
  // unlike after compute(). The circuit has to be loaded by now, because its node count bounds the
  // length of each list.
  loaded.workerAssignments.resize(n);
  for (auto& list : loaded.workerAssignments)
    list = BinIoUtils::readUint64Vector(in, loaded.circuit.getNumNodes());
  *this = std::move(loaded);
}

void AbstractScheduler::compute(Schedule& schedule, const Circuit& circuit,
                                const std::vector<WorkerMetadata>& workerMetadata)
{
  NorvantaTimer timer("AbstractScheduler::compute");
  always_assert(workerMetadata.size() > 0);
  schedule.circuit = circuit;
  // The edges are built on the schedule's copy before the strategy runs, since the strategies
  // start from the topological order.
  if (!schedule.circuit.isCircuitReady())
    schedule.circuit.buildEdges();
  schedule.workerMetadata = workerMetadata;
  // Lists from an earlier compute() are dropped here; the strategies only append, so old ids would
  // otherwise stay in front.
  schedule.workerAssignments.assign(workerMetadata.size(), {});
  schedule.preRunAssignments.assign(workerMetadata.size(), {});
  computeSchedule(schedule);
}

void SingleThreadRecordedScheduler::computeSchedule(Schedule& schedule)
{
  NorvantaTimer timer("SingleThreadRecordedScheduler::computeSchedule");
  const auto nodes = schedule.circuit.getNodesInTopologicalOrder();
  auto& list = schedule.workerAssignments.at(0);
  const Device worker = schedule.workerMetadata.at(0).getDevice();
  list.reserve(nodes.size());
  for (const auto& node : nodes) {
    list.push_back(node->getId());
    node->setAssignedWorker(worker);
  }
}

void DevicePreservingRecordedScheduler::computeSchedule(Schedule& schedule)
{
  NorvantaTimer timer("DevicePreservingRecordedScheduler::computeSchedule");
  std::map<Device, size_t> workerOfDevice;
  // A later worker overwrites an earlier one on the same device: if workers 0 and 1 share a
  // device, the map holds 1 and worker 0 gets no nodes.
  for (size_t i = 0; i < schedule.workerMetadata.size(); ++i)
    workerOfDevice[schedule.workerMetadata[i].getDevice()] = i;
  for (const auto& node : schedule.circuit.getNodesInTopologicalOrder()) {
    const auto it = workerOfDevice.find(node->getDevice());
    if (it == workerOfDevice.end())
      throw std::runtime_error(
          "DevicePreservingRecordedScheduler::computeSchedule - there is no worker with device "
          "for node " +
          std::to_string(node->getId()) + "(" + node->getGateListName() +
          "). Required device: " + PrintUtils::deviceToString(node->getDevice()));
    const size_t w = it->second;
    bool preRun = false;
    // The cast is to a reference, so a SET node of another class would throw std::bad_cast instead
    // of being treated as a main-run node.
    if (gpuMemoryMode && node->getKind() == NodeKind::SET)
      preRun = dynamic_cast<const InputPtxtNode&>(*node).rawValues.getType() == RAW_VALUES_COMPLEX;
    auto& lists = preRun ? schedule.preRunAssignments : schedule.workerAssignments;
    lists.at(w).push_back(node->getId());
    node->setAssignedWorker(schedule.workerMetadata.at(w).getDevice());
  }
}

} // namespace circuit
} // namespace norvanta
