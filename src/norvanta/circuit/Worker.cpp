/*
 * Runs one worker's nodes, either directly in the calling process or in a CPU or GPU role of a
 * multi-process run. In those roles the worker first reports that its process is ready, then
 * switches to its own context, loads the hand-over files and warms up in step with the others, and
 * only then executes nodes. Pings act as barriers between these phases, so each send must keep its
 * matching wait in the other workers.
 */
#include "norvanta/circuit/Worker.h"

#include "norvanta/circuit/CtxtCacheMem.h"
#include "norvanta/circuit/MultiGpuUtils.h"
#include "norvanta/circuit/Node.h"
#include "norvanta/circuit/Runner.h"
#include "norvanta/circuit/WorkerCommunicator.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/HeTraits.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/math/tiletensor/CTileTensor.h"

#include <chrono>
#include <iostream>
#include <thread>

namespace norvanta {
namespace circuit {

namespace {

// Keeps a counter raised while the object lives, also when the body throws.
class CounterRaised
{
public:
  explicit CounterRaised(std::atomic<int64_t>& c) : counter(c) { ++counter; }
  ~CounterRaised() { --counter; }

private:
  std::atomic<int64_t>& counter;
};

// Only the multi-process roles call this; there a runner without a communicator is an error.
WorkerCommunicator& communicatorOf(const Runner& runner)
{
  WorkerCommunicator* c = runner.getCommunicator();
  always_assert(c != nullptr);
  return *c;
}

} // namespace

// The worker keeps pointers to the runner and to the node list, not copies, so both must outlive
// it.
Worker::Worker(Runner* runner, const WorkerMetadata& metadata,
               const std::vector<std::shared_ptr<Node>>& nodes, bool multiProcess)
    : runner(runner), dti(metadata.getDevice()), nodes(&nodes), multiProcess(multiProcess)
{
}

void Worker::debugPrint(const std::string&, Verbosity, std::ostream&) const {}

void Worker::start()
{
  if (!multiProcess) {
    execute(*nodes);
    return;
  }
  if (dti.first == DEVICE_CPU) {
    runCpuWorker();
    return;
  }
  // The GPU role runs in the child, so this process credits the whole list in one call: a list of
  // 40 nodes adds 40.
  MultiGpuUtils::runInChild([this] { runGpuWorker(); });
  // The child's counters lived in the child.
  runner->nodeCompleted(static_cast<int64_t>(nodes->size()));
}

void Worker::execute(const std::vector<std::shared_ptr<Node>>& list)
{
  NorvantaTimer timer("worker::execute");
  size_t pos = 0;
  // isDone() is asked again after each sleep, so a worker waiting for an input that will not come
  // still leaves when the run is done.
  while (!runner->isDone() && pos < list.size()) {
    const std::shared_ptr<Node> node = list[pos];
    // A persistent node kept its output from an earlier run and its consumers no
    // longer count it: running it again would tell them once too often.
    if (node->getIsPersistent() && node->getState() == NODE_READY) {
      runner->nodeCompleted();
      ++pos;
      continue;
    }
    // pos does not move while the node waits, so a later node is held back even if its own inputs
    // are ready. The position in the list is thus the execution order.
    if (node->getNumInputsNotReady() != 0) {
      CounterRaised idle(runner->idleCounter());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    {
      // The inner scope lowers the executing counter before nodeCompleted() is called. If
      // execute() throws, the counter still drops, but the node is not reported as completed.
      CounterRaised executing(runner->executingCounter());
      node->getTimestamps().startedExecuting = Node::nowNanos();
      node->execute();
      node->getTimestamps().finishedExecuting = Node::nowNanos();
    }
    runner->nodeCompleted();
    ++pos;
  }
}

void Worker::runCpuWorker()
{
  // The GPU workers send their first ping to CPU device 0, so the CPU role must have that id.
  if (dti.second != 0)
    always_assert_fail("dti.getId() == 0", __FILE__, __LINE__, __func__);
  WorkerCommunicator& comm = communicatorOf(*runner);
  comm.finishInitForProcess(dti);
  // Waits for the ping that each GPU worker sends once its own process initialisation is finished;
  // the context switch comes after it.
  comm.waitForOthersToPing();
  switchToNonMockupContext();
  for (const auto& node : *nodes) {
    const std::optional<NodeKind> kind = node->getKind();
    // The CPU role accepts only nodes that receive from a worker or deliver an output. A node
    // without a kind fails too, as an empty optional equals neither.
    if (!(kind == NodeKind::OUTPUT || kind == NodeKind::FROM_WORKER))
      always_assert_fail("type == \"OUTPUT\" || type == \"FROM_WORKER\"", __FILE__, __LINE__,
                         __func__);
  }
  execute(*nodes);
  printDuration();
}

void Worker::runGpuWorker()
{
  WorkerCommunicator& comm = communicatorOf(*runner);
  comm.finishInitForProcess(dti);
  comm.sendPing(Device(DEVICE_CPU, 0));
  switchToNonMockupContext();
  // Computing, sending and receiving get a thread each, so a receive that blocks does not stop the
  // computation. Order is kept within each list; between the lists only the wait for ready inputs
  // in execute() orders the nodes.
  std::vector<std::shared_ptr<Node>> computing, sending, receiving;
  for (const auto& node : *nodes) {
    const std::optional<NodeKind> kind = node->getKind();
    if (kind == NodeKind::OUTPUT)
      always_assert_fail("type != \"OUTPUT\"", __FILE__, __LINE__, __func__);
    (kind == NodeKind::TO_WORKER     ? sending
     : kind == NodeKind::FROM_WORKER ? receiving
                                     : computing)
        .push_back(node);
  }
  // An exception that leaves a std::thread function ends the process, so each body runs inside the
  // catcher. Rethrowing comes after all three joins, because destroying a thread that is still
  // joinable would also terminate.
  OmpExceptionCatcher catcher;
  std::thread a([&] { catcher.run([&] { execute(computing); }); });
  std::thread b([&] { catcher.run([&] { execute(sending); }); });
  std::thread c([&] { catcher.run([&] { execute(receiving); }); });
  a.join();
  b.join();
  c.join();
  catcher.rethrow();
  printDuration();
}

void Worker::switchToNonMockupContext()
{
  const std::shared_ptr<HeContext>& nonMockup = runner->getNonMockupContext();
  always_assert(runner->getNonMockupContext() != nullptr);
  workerContext = nonMockup->clone();
  if (dti.first != DEVICE_CPU) {
    const bool gpu = nonMockup->getTraits().supportsGpu();
    if (!gpu)
      always_assert_fail("nonMockupContext->getTraits().supportsGpu()", __FILE__, __LINE__,
                         __func__);
    workerContext->setCudaDeviceId(dti.second);
    workerContext->setAlwaysSyncMovingToGpu(true);
  } else {
    workerContext->setCudaDeviceId(std::nullopt);
  }
  // The id is read before adoptContext() and names all three hand-over files: context, constants
  // and input.
  const int id = runner->getContext().getContextId();
  workerContext->loadFromFile(MultiGpuUtils::getContextFileName(id));
  CtxtCacheMem cache(*workerContext);
  cache.loadFromFile(MultiGpuUtils::getConstantsFileName(id));
  // The runner gets the new context before the nodes are prepared against it, and the nodes are
  // prepared before the unlabeled data is filled from the cache.
  runner->adoptContext(workerContext);
  for (const auto& node : runner->getCircuit().getNodes())
    node->prepareForCircuitRun(*runner);
  runner->fillUnlabeledData(cache);
  WorkerCommunicator& comm = communicatorOf(*runner);
  // Pinging all others and then waiting for them forms a barrier: no worker starts to warm up
  // before the rest have loaded their data.
  comm.sendPingToAllOthers();
  comm.waitForOthersToPing();
  // The barrier at the end of each round keeps the workers in the same round, so the tiles sent in
  // one warmup() meet the receives of that round.
  for (int i = 0; i < 10; ++i) {
    warmup();
    comm.sendPingToAllOthers();
    comm.waitForOthersToPing();
  }
  // Pending device work is finished before the clock starts, so the warm-up is not measured.
  // Loading the input comes after it and is part of the printed duration.
  runner->getContext().cudaDeviceSynchronize();
  durationStart = Node::nowNanos();
  CTileTensor input(*workerContext);
  input.loadFromFile(MultiGpuUtils::getInputFileName(id));
  runner->setByLabelCopy("input", input, dti);
}

void Worker::warmup() const
{
  const HeContext& he = runner->getContext();
  WorkerCommunicator& comm = communicatorOf(*runner);
  Encoder enc(he);
  CTile tile(he);
  enc.encodeEncrypt(tile, std::vector<double>(he.slotCount(), 3.14));
  he.cudaDeviceSynchronize();
  tile.toDevice(dti.first, dti.second);
  he.cudaDeviceSynchronize();
  tile.toDevice(DEVICE_CPU, 0);
  he.cudaDeviceSynchronize();
  // The tile is back on the CPU before it is sent, and each worker sends before it receives.
  comm.sendTileToAllOthers(tile);
  std::shared_ptr<Tile> received;
  comm.recvTileFromAllOthers(he, received);
  he.cudaDeviceSynchronize();
  // The pointer stays null when nothing was received, and the second round trip to the device is
  // then skipped.
  if (received) {
    received->toDevice(dti.first, dti.second);
    he.cudaDeviceSynchronize();
    received->toDevice(DEVICE_CPU, 0);
    he.cudaDeviceSynchronize();
  }
}

void Worker::printDuration() const
{
  // Synchronising first makes the time include device work still under way. durationStart is set
  // in switchToNonMockupContext(), which must therefore have run before.
  runner->getContext().cudaDeviceSynchronize();
  std::cout << "Worker " << (dti.first != DEVICE_CPU ? "GPU" : "CPU") << dti.second
            << " duration (ms): " << (Node::nowNanos() - durationStart) / 1000000 << std::endl;
}

} // namespace circuit
} // namespace norvanta
