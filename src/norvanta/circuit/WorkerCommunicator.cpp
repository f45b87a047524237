/*
 * Sets up the message queues through which a run's workers ping each other. The constructor writes
 * the key file and clears leftover queues, then finishInitForProcess fixes this process's worker
 * number and opens the queues in worker order; pinging needs both steps. A ping carries its
 * sender's number as message type, so the receiver can pick out one peer at a time. Tile
 * operations pass through the same numbering but end in notSupported.
 */
#include "norvanta/circuit/WorkerCommunicator.h"

#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/Directories.h"

#include <cerrno>
#include <chrono>
#include <thread>
#include <fcntl.h>
#include <stdexcept>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

namespace norvanta {
namespace circuit {

namespace {

// Queues belong to the user who runs the workers, no one else.
constexpr int QUEUE_FLAGS = IPC_CREAT | 0600;

// System V messages must start with a long type above zero; the sizes given to msgsnd and msgrcv
// count only the payload.
struct PingMessage
{
  long type;
  char payload[4];
};

[[noreturn]] void notSupported()
{
  throw std::runtime_error("Multi-process communication currently not supported");
}

// Writes the key file owner-only and never through a symbolic link.
void writeKeyFile(const std::string& path, int contextId)
{
  // An existing file is truncated in place. ftok derives its key from the file's identity, not its
  // content, so the old keys still lead to queues left by an earlier run.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    throw std::runtime_error("Failed to open file " + path);
  const std::string text = std::to_string(contextId);
  // The mode given to open applies only to a file it creates, so fchmod also tightens an existing
  // one. A short write counts as failure.
  const bool ok = ::fchmod(fd, 0600) == 0 &&
                  ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!ok)
    throw std::runtime_error("Failed to open file " + path);
}

} // namespace

WorkerCommunicator::WorkerCommunicator(int numWorkers, int contextId,
                                       std::map<std::string, long> estimatedMeasures)
    : numWorkers(numWorkers), estimatedMeasures(std::move(estimatedMeasures))
{
  always_assert(numWorkers <= maxNumWorkers);
  sharedMemoryKey = "/shm_comm_" + std::to_string(contextId);
  queueKeyFile = getOutputDir(true) + "/queue_comm_" + std::to_string(contextId) + ".tmp";
  // The file must exist before openQueue, because ftok fails on a missing path.
  writeKeyFile(queueKeyFile, contextId);
  // openQueue creates a queue that is absent, so there is always an id to remove. This also
  // destroys queues another process already opened with the same key file, so construction has to
  // come before any finishInitForProcess of the run.
  for (int k = 0; k < numWorkers; ++k)
    ::msgctl(openQueue(k), IPC_RMID, nullptr);
}

WorkerCommunicator::~WorkerCommunicator()
{
  // The number is -1 until finishInitForProcess, so an object that never got that far removes
  // nothing here.
  if (workerId != 0)
    return;
  for (int id : queueIds)
    ::msgctl(id, IPC_RMID, nullptr);
}

void WorkerCommunicator::removeAllQueues() const noexcept
{
  for (int k = 0; k < numWorkers; ++k) {
    const int key = getMessageQueueKey(k);
    if (key == -1)
      continue;
    // Without IPC_CREAT this only looks up a queue, so a worker without one is skipped and not
    // given a new one.
    const int id = ::msgget(key, 0);
    if (id != -1)
      ::msgctl(id, IPC_RMID, nullptr);
  }
}

int WorkerCommunicator::openQueue(int worker) const
{
  const int key = getMessageQueueKey(worker);
  if (key == -1)
    throw std::runtime_error("Failed to create key");
  const int id = ::msgget(key, QUEUE_FLAGS);
  if (id == -1)
    throw std::runtime_error("Failed to open message queue");
  return id;
}

void WorkerCommunicator::finishInitForProcess(const Device& device)
{
  // Position k of queueIds holds worker k's queue; the ping methods index by worker number.
  workerId = getWorkerId(device);
  for (int k = 0; k < numWorkers; ++k)
    queueIds.push_back(openQueue(k));
}

int WorkerCommunicator::getWorkerId(const Device& device)
{
  if (device.first != DEVICE_CPU)
    return device.second + 1;
  if (device.second != 0)
    always_assert_fail("dti.getId() == 0", __FILE__, __LINE__, __func__);
  return 0;
}

int WorkerCommunicator::getMessageQueueKey(int worker) const
{
  return static_cast<int>(::ftok(queueKeyFile.c_str(), worker + 1));
}

std::string WorkerCommunicator::getSharedMemoryKey(int worker) const
{
  // Context 7 and worker 2 give "/shm_comm_7_2".
  return sharedMemoryKey + "_" + std::to_string(worker);
}

void WorkerCommunicator::sendPing(int worker) const
{
  // The type is the sender's number plus one because zero is not a valid type: worker 0 sends type
  // 1.
  PingMessage msg{workerId + 1, {0, 0, 0, 0}};
  const int queue = queueIds.at(worker);
  if (::msgsnd(queue, &msg, sizeof(msg.payload), 0) == -1)
    throw std::runtime_error("Failed to send message");
}

void WorkerCommunicator::sendPing(const Device& device) const { sendPing(getWorkerId(device)); }

void WorkerCommunicator::sendPingToAllOthers() const
{
  for (int k = 0; k < numWorkers; ++k)
    if (k != workerId)
      sendPing(k);
}

void WorkerCommunicator::waitForOthersToPing() const
{
  // Peers are awaited in worker order, whatever order their pings arrive in. Worker 1 of 3 takes
  // type 1, then type 3; an early type 3 stays queued until its turn.
  for (int k = 0; k < numWorkers; ++k) {
    if (k == workerId)
      continue;
    PingMessage msg{};
    const int queue = queueIds.at(workerId);
    while (true) {
      // This tests whether a check is set, without calling it. With one, msgrcv returns at once
      // with ENOMSG on an empty queue; without one, it blocks.
      const ssize_t r = ::msgrcv(queue, &msg, sizeof(msg.payload), k + 1, stopCheck ? IPC_NOWAIT : 0);
      if (r != -1)
        break;
      // A signal that interrupts the wait is no reason to give it up.
      if (errno == EINTR)
        continue;
      if (errno != ENOMSG)
        throw std::runtime_error("Failed to receive message");
      // Reached only while polling, so stopCheck is set. It is asked after the receive attempt, so
      // a ping already queued still counts.
      if (stopCheck())
        throw std::runtime_error(
            "WorkerCommunicator::waitForOthersToPing - stopped while waiting for worker " +
            std::to_string(k));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

void WorkerCommunicator::sendTile(const Tile&, int, int) const { notSupported(); }

void WorkerCommunicator::sendTile(const Tile& tile, int tag, const Device& device) const
{
  sendTile(tile, tag, getWorkerId(device));
}

void WorkerCommunicator::recvTile(const HeContext&, std::shared_ptr<Tile>&, int) const
{
  notSupported();
}

void WorkerCommunicator::sendTileToAllOthers(const Tile& tile) const
{
  // The tag is sender times numWorkers plus receiver, distinct for each ordered pair. With 4
  // workers, 1 to 2 uses 6, which recvTileFromAllOthers computes on worker 2 for sender 1.
  for (int k = 0; k < numWorkers; ++k)
    if (k != workerId)
      sendTile(tile, workerId * numWorkers + k, k);
}

void WorkerCommunicator::recvTileFromAllOthers(const HeContext& he, std::shared_ptr<Tile>& tile) const
{
  for (int k = 0; k < numWorkers; ++k) {
    if (k == workerId)
      continue;
    tile.reset();
    recvTile(he, tile, k * numWorkers + workerId);
  }
}

} // namespace circuit
} // namespace norvanta
