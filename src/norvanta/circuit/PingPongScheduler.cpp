/*
 * Splits a circuit between two GPU workers by topological position, or places it wholly on worker
 * 0 when fewer than two GPUs are listed. computeSchedule() checks the worker layout, fills the
 * device-to-worker map and passes the nodes in topological order to assignNode(), which sets the
 * device and has addTransferNodes() bridge inputs held by another device before it lists the node.
 * The order matters, because an input's device must be known when its consumer is placed and the
 * lists are built by appending. One id counter is passed by reference through these calls, so
 * inserted nodes get distinct ids.
 */
#include "norvanta/circuit/PingPongScheduler.h"

#include "norvanta/circuit/NodeKinds.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/NorvantaTimer.h"

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <string>

namespace norvanta {
namespace circuit {

using std::string;

void PingPongScheduler::computeSchedule(Schedule& schedule)
{
  NorvantaTimer::ScopedPush timer("PingPongScheduler::computeSchedule");
  const auto gpus = std::count_if(schedule.workerMetadata.begin(), schedule.workerMetadata.end(),
                                  [](const WorkerMetadata& w) { return w.deviceType == DEVICE_GPU; });
  if (gpus < 2) {
    computeSimpleSchedule(schedule);
    return;
  }
  // The code below relies on this exact layout: the GPU index alternates between device ids 0 and
  // 1 and OUTPUT nodes go to CPU 0, so these three devices need entries in workersMapping.
  always_assert(schedule.workerMetadata.size() == 3);
  always_assert(schedule.workerMetadata.at(0).deviceType == DEVICE_GPU);
  always_assert(schedule.workerMetadata.at(1).deviceType == DEVICE_GPU);
  always_assert(schedule.workerMetadata.at(2).deviceType == DEVICE_CPU);
  always_assert(schedule.workerMetadata.at(0).deviceId == 0);
  always_assert(schedule.workerMetadata.at(1).deviceId == 1);
  always_assert(schedule.workerMetadata.at(2).deviceId == 0);
  initWorkersMapping(schedule);

  // Taken before any transfer node is added, so the positions counted below are those of the
  // circuit as it came in, and the loop does not place inserted nodes a second time.
  const std::vector<std::shared_ptr<Node>> nodes = schedule.circuit.getNodesInTopologicalOrder();
  // Transfer ids continue from the largest id of the circuit; its own counter is
  // left alone.
  size_t nextId = 0;
  for (const auto& n : nodes)
    nextId = std::max<size_t>(nextId, n->getId());
  // Position 0 already flips this value, so a circuit that starts with an ordinary node begins on
  // GPU 1: positions 0 to 9 go there, 10 to 19 to GPU 0. If position 10 holds an OUTPUT or a
  // SELECTOR, that flip is skipped, not postponed, and GPU 1 keeps its turn up to position 19.
  int gpu = 0;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const std::shared_ptr<Node>& node = nodes[i];
    const std::optional<NodeKind> kind = node->getKind();
    if (kind == NodeKind::OUTPUT) {
      assignNode(schedule, node, DEVICE_CPU, 0, nextId);
      continue;
    }
    // A SELECTOR stays with the bootstrap whose output it passes on.
    if (static_cast<uint32_t>(i) % 10 == 0 && kind != NodeKind::SELECTOR)
      gpu = 1 - gpu;
    assignNode(schedule, node, DEVICE_GPU, gpu, nextId);
  }
}

void PingPongScheduler::initWorkersMapping(const Schedule& schedule)
{
  workersMapping.clear();
  // For a repeated device emplace() would keep the first index; the layout checks in
  // computeSchedule() rule that out.
  for (size_t i = 0; i < schedule.workerMetadata.size(); ++i)
    workersMapping.emplace(schedule.workerMetadata[i].getDevice(), i);
}

void PingPongScheduler::computeSimpleSchedule(Schedule& schedule)
{
  const std::vector<std::shared_ptr<Node>> nodes = schedule.circuit.getNodesInTopologicalOrder();
  // The list of worker 0 must exist already, as at() throws otherwise. All nodes share one device
  // here, so topological order is enough and no transfers are needed.
  std::vector<uint64_t>& list = schedule.workerAssignments.at(0);
  const Device first = schedule.workerMetadata.at(0).getDevice();
  list.reserve(list.size() + nodes.size());
  for (const auto& node : nodes) {
    list.push_back(node->getId());
    node->setAssignedWorker(first);
  }
}

void PingPongScheduler::assignNode(Schedule& schedule, const std::shared_ptr<Node>& node,
                                   DeviceType type, int id, size_t& nextId)
{
  // Set before the inputs are examined, because the comparison below and addTransferNodes() both
  // read the consumer's device.
  node->setAssignedWorker(Device(type, id));
  // A copy of the input list, since addTransferNodes() rewires this node's inputs while the loop
  // runs.
  const std::vector<std::shared_ptr<Node>> inputs = node->getInputs();
  string inputsText;
  for (const auto& in : inputs) {
    inputsText += std::to_string(in->getId()) + " ";
    if (in->getAssignedWorker().value() != *node->getAssignedWorker())
      addTransferNodes(schedule, in, node, nextId);
  }
  const size_t w = workersMapping.at(Device(type, id));
  std::cout << "Assign node " << node->getId() << " of type " << node->getGateListName()
            << " with inputs " << inputsText << " to worker " << w << std::endl;
  // Listed after its transfers, so the receiving nodes stand ahead of the consumer in the same
  // worker's list.
  schedule.workerAssignments.at(w).push_back(node->getId());
}

void PingPongScheduler::addTransferNodes(Schedule& schedule, const std::shared_ptr<Node>& producer,
                                         const std::shared_ptr<Node>& consumer, size_t& nextId)
{
  const std::shared_ptr<Node>& n1 = producer;
  const std::shared_ptr<Node>& n2 = consumer;
  // Transfer nodes are refused as endpoints. Rewiring concerns just the given consumer, so a
  // second consumer on the other GPU still sees the same producer and gets a chain of its own.
  always_assert(n1->getKind() != NodeKind::TO_DEVICE);
  always_assert(n1->getKind() != NodeKind::TO_WORKER);
  always_assert(n1->getKind() != NodeKind::FROM_WORKER);
  always_assert(n1->getKind() != NodeKind::OUTPUT);
  always_assert(n2->getKind() != NodeKind::TO_DEVICE);
  always_assert(n2->getKind() != NodeKind::TO_WORKER);
  always_assert(n2->getKind() != NodeKind::FROM_WORKER);
  always_assert(n1->getAssignedWorker()->first == DEVICE_GPU);
  const bool toOutput = n2->getKind() == NodeKind::OUTPUT;
  if (!toOutput) {
    always_assert(n2->getAssignedWorker()->first == DEVICE_GPU);
    always_assert(n1->getAssignedWorker()->second != n2->getAssignedWorker()->second);
  } else {
    always_assert(n2->getAssignedWorker()->first == DEVICE_CPU);
  }
  std::cout << "Transfer from node " << producer->getId() << " of type "
            << producer->getGateListName() << " to node " << consumer->getId() << " of type "
            << consumer->getGateListName() << std::endl;

  // With nextId at 40, a GPU consumer gets outbound 41, send 42, receive 43 and inbound 44, and
  // nextId ends at 44. An OUTPUT consumer is on the CPU already, so its chain ends with receive
  // 43.
  const size_t b = nextId;
  auto outbound = std::make_shared<ToDeviceNode>(static_cast<uint64_t>(b + 1));
  outbound->param = Device(DEVICE_CPU, 0);
  outbound->addInputId(producer->getId());
  auto send = std::make_shared<ToWorkerNode>(static_cast<uint64_t>(b + 2));
  send->param = *consumer->getAssignedWorker();
  send->addInputId(outbound->getId());
  auto receive = std::make_shared<FromWorkerNode>(static_cast<uint64_t>(b + 3));
  // The receiver refers to its sender by id and is given no input edge, so this field ties the two
  // halves of the chain together.
  receive->senderNodeId = send->getId();
  nextId = b + 3;
  std::shared_ptr<ToDeviceNode> inbound;
  if (!toOutput) {
    inbound = std::make_shared<ToDeviceNode>(static_cast<uint64_t>(nextId + 1));
    inbound->param = *consumer->getAssignedWorker();
    inbound->addInputId(receive->getId());
    nextId = nextId + 1;
  }
  const std::shared_ptr<Node> last = inbound ? std::shared_ptr<Node>(inbound) : receive;
  Node::replaceInputs(consumer, producer, last);

  outbound->setAssignedWorker(producer->getAssignedWorker());
  send->setAssignedWorker(producer->getAssignedWorker());
  receive->setAssignedWorker(consumer->getAssignedWorker());
  if (inbound)
    inbound->setAssignedWorker(consumer->getAssignedWorker());
  schedule.circuit.addNode(outbound);
  schedule.circuit.addNode(send);
  schedule.circuit.addNode(receive);
  if (inbound)
    schedule.circuit.addNode(inbound);

  const size_t from = workersMapping.at(*producer->getAssignedWorker());
  const size_t to = workersMapping.at(*consumer->getAssignedWorker());
  schedule.workerAssignments.at(from).push_back(outbound->getId());
  schedule.workerAssignments.at(from).push_back(send->getId());
  schedule.workerAssignments.at(to).push_back(receive->getId());
  if (inbound)
    schedule.workerAssignments.at(to).push_back(inbound->getId());
}

} // namespace circuit
} // namespace norvanta
