#pragma once

#include "norvanta/base/Device.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace norvanta {

class HeContext;
class Tile;

namespace circuit {

/// Synchronises the worker processes of one run over System V message queues: one
/// queue per worker (worker 0 is the CPU, GPU i is worker i + 1), keyed by a key file
/// in the output directory. Workers ping each other; carrying tiles between
/// processes is not available and its operations always throw. The queues and the
/// key file are owner-only.
class WorkerCommunicator
{
public:
  static constexpr int maxNumWorkers = 1000;

  /// Writes the key file "queue_comm_<contextId>.tmp" in the output directory and
  /// removes queues a previous run left behind.
  /// @throws assert_error "numWorkers <= maxNumWorkers"; std::runtime_error "Failed
  ///         to open file <path>" (also for a symbolic link), "Failed to create key",
  ///         "Failed to open message queue".
  WorkerCommunicator(int numWorkers, int contextId, std::map<std::string, long> estimatedMeasures);
  /// Removes the queues when this process is worker 0.
  ~WorkerCommunicator();
  WorkerCommunicator(const WorkerCommunicator&) = delete;
  WorkerCommunicator& operator=(const WorkerCommunicator&) = delete;

  /// Sets this process's worker and opens every worker's queue.
  /// @throws as the constructor's queue steps; assert_error "dti.getId() == 0".
  void finishInitForProcess(const Device& device);
  /// @throws assert_error "dti.getId() == 0" for a CPU device other than 0.
  static int getWorkerId(const Device& device);
  /// Removes the queue of every worker that exists, found by its key, whatever
  /// this process's role; the runner calls it once every worker has ended.
  void removeAllQueues() const noexcept;
  /// ftok of the key file with worker + 1; -1 on failure.
  int getMessageQueueKey(int worker) const;
  std::string getSharedMemoryKey(int worker) const;

  /// @throws std::out_of_range before finishInitForProcess or for an unknown worker;
  ///         std::runtime_error "Failed to send message".
  void sendPing(int worker) const;
  void sendPing(const Device& device) const;
  void sendPingToAllOthers() const;
  /// Blocks until one ping of every other worker was taken from this worker's queue.
  /// With a stop check set, the wait polls and gives up once the check is true, so
  /// a worker whose peer died does not wait forever.
  /// @throws std::runtime_error "Failed to receive message"; "WorkerCommunicator::
  ///         waitForOthersToPing - stopped while waiting for worker <k>".
  void waitForOthersToPing() const;
  /// Sets the check that ends a wait (for instance: the run is over).
  void setStopCheck(std::function<bool()> check) { stopCheck = std::move(check); }

  /// @throws std::runtime_error "Multi-process communication currently not supported".
  void sendTile(const Tile& tile, int tag, int worker) const;
  void sendTile(const Tile& tile, int tag, const Device& device) const;
  /// @throws std::runtime_error "Multi-process communication currently not supported".
  void recvTile(const HeContext& he, std::shared_ptr<Tile>& tile, int tag) const;
  void sendTileToAllOthers(const Tile& tile) const;
  void recvTileFromAllOthers(const HeContext& he, std::shared_ptr<Tile>& tile) const;

  int getWorkerId() const { return workerId; }
  int getNumWorkers() const { return numWorkers; }
  const std::string& getQueueKeyFile() const { return queueKeyFile; }
  const std::vector<int>& getQueueIds() const { return queueIds; }

private:
  int openQueue(int worker) const;

  std::vector<int> queueIds;
  std::string sharedMemoryKey;
  std::string queueKeyFile;
  int workerId = -1;
  int numWorkers;
  std::map<std::string, long> estimatedMeasures;
  std::function<bool()> stopCheck;
};

} // namespace circuit
} // namespace norvanta
