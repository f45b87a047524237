#pragma once

#include "norvanta/circuit/Schedule.h"

#include <cstddef>
#include <map>
#include <memory>

namespace norvanta {
namespace circuit {

/// The strategy "ping_pong": hands the computation back and forth between two GPU
/// workers in runs of ten nodes (topological positions), keeps the OUTPUT nodes on
/// the CPU worker, and inserts explicit transfer nodes (TO_DEVICE, TO_WORKER,
/// FROM_WORKER) on every edge between workers. The two-GPU layout must be exactly
/// (GPU 0), (GPU 1), (CPU 0); with fewer than two GPU workers everything runs on
/// worker 0. Prints one line per placed node and per inserted transfer.
class PingPongScheduler : public AbstractScheduler
{
public:
  bool supportsMultipleGpus() const override { return true; }

  /// @throws assert_error for a list with two or more GPU workers that is not
  ///         (GPU 0), (GPU 1), (CPU 0), and for transfers the layout cannot carry.
  void computeSchedule(Schedule& schedule) override;

  void initWorkersMapping(const Schedule& schedule);
  /// Every node on worker 0, with worker 0's device.
  void computeSimpleSchedule(Schedule& schedule);
  /// Gives the node a device, inserts transfers from inputs on another worker, and
  /// lists it on its worker.
  /// @throws std::out_of_range "map::at" for a device without a worker.
  void assignNode(Schedule& schedule, const std::shared_ptr<Node>& node, DeviceType type, int id,
                  size_t& nextId);
  /// Inserts outbound, send, receive and (unless the consumer is OUTPUT) inbound
  /// nodes with ids nextId + 1, ... between producer and consumer.
  void addTransferNodes(Schedule& schedule, const std::shared_ptr<Node>& producer,
                        const std::shared_ptr<Node>& consumer, size_t& nextId);

  const std::map<Device, size_t>& getWorkersMapping() const { return workersMapping; }

private:
  std::map<Device, size_t> workersMapping;
};

} // namespace circuit
} // namespace norvanta
