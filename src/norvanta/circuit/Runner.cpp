/*
 * Runs the node lists of a schedule on threads and collects their outcome. Construction prepares
 * the nodes and turns the assigned ids into node pointers; the caller then feeds inputs, may call
 * preRun(), calls run(), reads results by label and calls clearAfterRun() before the next run.
 * preRun() and run() share runAssignments(), which resets the counters, starts the threads and
 * joins them. The threads cooperate through the done flag, the atomic counters, the exception
 * catcher and one condition variable.
 */
#include "norvanta/circuit/Runner.h"

#include "norvanta/circuit/CtxtCache.h"
#include "norvanta/circuit/NodeKinds.h"
#include "norvanta/circuit/Worker.h"
#include "norvanta/circuit/WorkerCommunicator.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/Directories.h"
#include "norvanta/base/FileUtils.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/base/PrintUtils.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/base/Progress.h"

#include <chrono>
#include <cmath>
#include <iostream>
#include <map>
#include <thread>

namespace norvanta {
namespace circuit {

// Built once during static initialisation; a base directory that changes afterwards does not move
// this path.
std::string Runner::timeStatsFile = getBaseTempDir() + "/circuit_time_stats.out";
std::optional<int> Runner::profilingTime;

namespace {

// Switches automatic bootstrapping off for a run and restores it on every way out;
// restore() reports a failure to restore, the destructor swallows it.
class AutomaticBootstrappingOff
{
public:
  // The parameter hides the member of the same name, hence this->he in the body. The flag is
  // changed through a const reference, which is valid only if the context object itself was not
  // defined const.
  explicit AutomaticBootstrappingOff(const HeContext& he)
      : he(const_cast<HeContext*>(&he)), previous(he.getAutomaticBootstrapping())
  {
    this->he->setAutomaticBootstrapping(false);
  }
  // Takes the context current at the end of the run, which adoptContext() can have made a
  // different one. The member is cleared first, so the destructor does not try again if the setter
  // throws.
  void restore(const HeContext& current)
  {
    HeContext* target = const_cast<HeContext*>(&current);
    he = nullptr;
    target->setAutomaticBootstrapping(previous);
  }
  // Does work only when restore() was not reached, as when an exception unwinds runAssignments().
  // An exception leaving a destructor would terminate the program.
  ~AutomaticBootstrappingOff()
  {
    if (he == nullptr)
      return;
    try {
      he->setAutomaticBootstrapping(previous);
    } catch (...) {
    }
  }

private:
  HeContext* he;
  bool previous;
};

} // namespace

Runner::Runner(const HeContext& context, const Schedule& schedule)
    : context(&context), schedule(schedule)
{
  NorvantaTimer timer("Runner::Runner(schedule)");
  init();
}

Runner::Runner(const HeContext& context, const Circuit& circuit) : context(&context)
{
  NorvantaTimer timer("Runner::Runner(circuit)");
  SingleThreadRecordedScheduler().compute(schedule, circuit,
                                          {WorkerMetadata(DEVICE_CPU, 0, 1000000000)});
  init();
}

Runner::~Runner()
{
  try {
    if (!runDir.empty())
      FileUtils::removeDir(runDir);
  } catch (...) {
  }
}

void Runner::init()
{
  NorvantaTimer timer("Runner::init");
  // A directory of this runner's own: nothing else under the base temporary
  // directory is touched.
  runDir = FileUtils::createUniqueTempDir();
  try {
    always_assert(schedule.circuit.isCircuitReady());
    for (const auto& node : schedule.circuit.getNodes())
      node->prepareForCircuitRun(*this);
    nodeAssignments = schedule.convertAssignmentsToPNode(schedule.workerAssignments);
    preRunNodeAssignments = schedule.convertAssignmentsToPNode(schedule.preRunAssignments);
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the directory has to
    // be removed here.
    FileUtils::removeDir(runDir);
    runDir.clear();
    throw;
  }
}

void Runner::adoptContext(std::shared_ptr<HeContext> he)
{
  // The raw pointer must be read before the move, which leaves `he` empty. A null argument is not
  // allowed, because getContext() dereferences the pointer.
  context = he.get();
  adoptedContext = std::move(he);
}

void Runner::fillUnlabeledData(const CtxtCache& cache)
{
  NorvantaTimer timer("Runner::fillUnlabeledData");
  // Every tile and node is checked before any node is fed.
  std::vector<std::pair<InputCtxtNode*, std::shared_ptr<CTile>>> feeds;
  for (uint64_t id : cache.getCtxtIdsInMemory()) {
    std::shared_ptr<Tile> tile;
    cache.getById(tile, id);
    auto ctile = std::dynamic_pointer_cast<CTile>(tile);
    if (!ctile)
      throw std::runtime_error("Expecting CTile but found something else");
    context->validateSameContext(ctile->getHeContext(), "cached ciphertext");
    // The reference form of dynamic_cast throws on a node of another kind, which happens here in
    // the checking phase and so before the first initOutput().
    auto& node = dynamic_cast<InputCtxtNode&>(*schedule.circuit.getNodeById(id));
    feeds.emplace_back(&node, std::move(ctile));
  }
  for (auto& [node, tile] : feeds)
    node->initOutput(std::move(tile));
}

void Runner::preRun()
{
  if (verbosity > 0)
    std::cout << "Starting circuit pre-run" << std::endl;
  bool empty = true;
  for (const auto& list : preRunNodeAssignments)
    empty = empty && list.empty();
  if (empty)
    return;
  // runAssignments() demands a non-mockup context for more than one GPU worker, so together with
  // this check a non-empty pre-run is possible with at most one.
  always_assert(nonMockupContext == nullptr);
  runAssignments(preRunNodeAssignments);
  // The pre-run happens once: its nodes keep their outputs for every later run, and
  // clearing a run must not make their consumers wait for them again.
  for (const auto& list : preRunNodeAssignments)
    for (const auto& node : list)
      node->setIsPersistent(true);
}

void Runner::run()
{
  NorvantaTimer timer("Runner::run");
  if (ranSinceClear)
    throw std::logic_error("The circuit has run already: call clearAfterRun() before running it again");
  if (verbosity > 0)
    std::cout << "Starting circuit run" << std::endl;
  // A run refused before any node started leaves the nodes as they were.
  launched = false;
  try {
    runAssignments(nodeAssignments);
  } catch (...) {
    // If a check in runAssignments() fails before the threads start, launched is still false and
    // run() may be called again directly. Once launched is true, a failure counts as a run and
    // clearAfterRun() is required.
    ranSinceClear = launched;
    throw;
  }
  ranSinceClear = true;
}

void Runner::setDone()
{
  done.store(true);
  // A waiter holds this mutex from testing its condition until it sleeps, so taking it here keeps
  // the notification from falling in between. Callers must not hold wakeMutex themselves.
  std::lock_guard<std::mutex> lock(wakeMutex);
  wake.notify_all();
}

void Runner::reportFailure(std::exception_ptr e)
{
  // Rethrowing inside the catcher hands it an exception that was caught elsewhere. The catcher
  // exists only once runAssignments() has created it.
  failure->run([&] { std::rethrow_exception(e); });
  setDone();
}

void Runner::nodeCompleted(int64_t count)
{
  // fetch_add() returns the old value, so count is added again to get the new total: with 50 nodes
  // and 49 done, the next call computes 50 and wakes the progress thread.
  if (numCompleted.fetch_add(count) + count >= numNodes) {
    std::lock_guard<std::mutex> lock(wakeMutex);
    wake.notify_all();
  }
}

void Runner::runAssignments(const std::vector<std::vector<std::shared_ptr<Node>>>& lists)
{
  AutomaticBootstrappingOff bootstrappingOff(*context);
  // A plain integer is enough, since it is written before the threads start and only read while
  // they run.
  numNodes = 0;
  for (const auto& list : lists)
    numNodes += static_cast<int64_t>(list.size());
  numCompleted.store(0);
  numExecuting.store(0);
  numIdle.store(0);
  Node::Timestamps::startTime = Node::nowNanos();
  if (verbosity > 0) {
    std::cout << "#Nodes on workers: ";
    PrintUtils::printArray(std::cout, schedule.getNumberOfAssignedNodes());
    std::cout << std::endl;
  }
  // The previous run left this true, and the loops would leave at once. The new catcher likewise
  // drops an earlier run's exception.
  done.store(false);
  failure = std::make_unique<OmpExceptionCatcher>();
  // The progress thread reports for the caller: quiet when the caller's own trackers
  // would be (a run inside another call's trial runs).
  progressQuiet = ProgressTracker::quietOnThisThread();
  runStartTime = Node::nowNanos();
  workers.resize(lists.size());

  int gpuWorkers = 0;
  for (size_t i = 0; i < workers.size(); ++i)
    if (schedule.workerMetadata.at(i).deviceType == DEVICE_GPU)
      ++gpuWorkers;
  const bool multiProcess = gpuWorkers > 1;
  if (multiProcess) {
    // With two GPU workers there must be three in total, so exactly one worker is not a GPU.
    always_assert(workers.size() == (size_t)(gpuWorkers + 1));
    always_assert(nonMockupContext != nullptr);
    std::map<std::string, long> measures;
    for (const auto& [k, v] : nonMockupContext->getEstimatedMeasures())
      measures[k] = static_cast<long>(v);
    communicator = std::make_unique<WorkerCommunicator>(
        static_cast<int>(workers.size()), nonMockupContext->getContextId(), measures);
    // Lets the communicator ask whether the run has ended, so the flag reaches code that does not
    // know the runner.
    communicator->setStopCheck([this] { return done.load(); });
  } else {
    always_assert(nonMockupContext == nullptr);
  }

  std::vector<std::thread> threads;
  launched = true;
  try {
    for (size_t i = 0; i < lists.size(); ++i) {
      workers[i] = std::make_shared<Worker>(this, schedule.workerMetadata.at(i), lists.at(i),
                                            multiProcess);
      // The lambda holds its own shared pointer to the worker. A worker that finishes normally
      // does not end the run; that is left to the progress thread.
      threads.emplace_back([this, w = workers[i]] {
        failure->run([&] { w->start(); });
        if (failure->hasException())
          setDone();
      });
    }
    threads.emplace_back([this] {
      failure->run([&] { timeLimitLoop(); });
      if (failure->hasException())
        setDone();
    });
    // Started even when nothing is to be reported, because progressLoop() is what sets done once
    // all nodes have completed. With empty lists it sees 0 of 0 and ends the run immediately.
    threads.emplace_back([this] {
      failure->run([&] { progressLoop(); });
      if (failure->hasException())
        setDone();
    });
  } catch (...) {
    // If a thread cannot be created, those already running are told to stop and are still joined
    // below; destroying a joinable std::thread would terminate the program.
    reportFailure(std::current_exception());
  }
  for (std::thread& t : threads)
    t.join();
  // Every worker process has ended: no queue of this run is needed any more, also
  // when the run failed before the CPU worker took part.
  if (communicator)
    communicator->removeAllQueues();

  // Reaching the time limit raises no exception by itself, so such a run goes on to the statistics
  // below.
  if (failure->hasException()) {
    communicator.reset();
    failure->rethrow();
  }
  if (verbosity > 0) {
    std::cout << "Completed execution of " << numNodes << " outputs." << std::endl;
    outputTimeStatsPerOpType(std::cout);
  }
  if (profilingTime) {
    if (!timeStatsFile.empty()) {
      std::ofstream out = FileUtils::openOfstream(timeStatsFile, std::ios::out | std::ios::binary);
      // Turns a failed open or write into an exception instead of a silently incomplete file.
      out.exceptions(std::ios::badbit | std::ios::failbit);
      outputTimeStats(out);
    } else {
      outputTimeStats(std::cout);
    }
  }
  bootstrappingOff.restore(*context);
  communicator.reset();
}

void Runner::timeLimitLoop()
{
  std::unique_lock<std::mutex> lock(wakeMutex);
  while (!done.load()) {
    wake.wait_for(lock, std::chrono::milliseconds(10), [this] { return done.load(); });
    if (!done.load() && profilingTime) {
      // Integer division drops the fraction: with a limit of 5, an elapsed 5.9 seconds counts as 5
      // and the run goes on, until 6 seconds stop it.
      const int64_t seconds = (Node::nowNanos() - runStartTime) / 1000000000;
      if (seconds > *profilingTime) {
        // setDone() locks wakeMutex itself, so keeping it here would deadlock.
        lock.unlock();
        setDone();
        lock.lock();
      }
    }
  }
}

void Runner::printProgress(int64_t completed) const
{
  writeProgressLine("Computed " + std::to_string(completed) + " / " + std::to_string(numNodes) +
                    " nodes. Workers: " + std::to_string(numExecuting.load()) + " executing " +
                    std::to_string(numIdle.load()) + " idle.");
  const int64_t elapsed = (Node::nowNanos() - runStartTime) / 1000;
  writeProgressLine("Elapsed time " + NorvantaTimer::getDurationAsString(elapsed, true));
  // Scales the mean time per node to all nodes: 20 of 100 nodes in 2000000 microseconds give
  // 10000000 for the whole run, including the time already spent. The threshold also rules out a
  // division by zero.
  if (completed > 10) {
    const auto estimate = static_cast<int64_t>(
        std::floor(static_cast<double>(elapsed) / completed * numNodes + 0.5));
    writeProgressLine("Estimated total " + NorvantaTimer::getDurationAsString(estimate, true));
  }
}

void Runner::progressLoop()
{
  std::optional<ProgressTracker> tracker;
  if (!progressQuiet)
    tracker.emplace(progressTask, "nodes", numNodes);
  while (true) {
    // Tested first, so a run ended by a failure or the time limit gets no further report.
    if (done.load())
      return;
    // One reading serves the report and the test for the end, so the last report
    // is never skipped by nodes finishing in between.
    const int64_t completed = numCompleted.load();
    if (verbosity > 0)
      printProgress(completed);
    if (tracker)
      tracker->setDone(completed);
    if (completed == numNodes) {
      setDone();
      return;
    }
    // Woken by the last finishing node or by the end of the run; a report at most
    // once a second otherwise.
    std::unique_lock<std::mutex> lock(wakeMutex);
    wake.wait_for(lock, std::chrono::seconds(1),
                  [this] { return done.load() || numCompleted.load() >= numNodes; });
  }
}

void Runner::setByLabelCopy(const std::string& label, const CTileTensor& tensor,
                            const std::optional<Device>& device)
{
  context->validateSameContext(tensor.getHeContext(), "input tensor");
  schedule.circuit.setByLabelCopy(label, tensor, device);
}

void Runner::setByLabelCopy(const std::string& label, const CTile& tile)
{
  context->validateSameContext(tile.getHeContext(), "input tile");
  schedule.circuit.setByLabelCopy(label, tile, std::nullopt);
}

void Runner::getCTileTensorByLabel(const std::string& label, CTileTensor& out) const
{
  schedule.circuit.getCTileTensorByLabel(label, out);
}

std::shared_ptr<CTile> Runner::getCTileByLabel(const std::string& label) const
{
  return schedule.circuit.getCTileByLabel(label);
}

void Runner::clearAfterRun()
{
  for (const auto& node : schedule.circuit.getNodes())
    node->clearAfterCircuitRun();
  // Reset only after all nodes were cleared; if one throws, run() goes on refusing to start.
  ranSinceClear = false;
}

void Runner::outputTimeStats(std::ostream& out) const
{
  out << Node::getProfilingCsvHeader() << "\n" << std::flush;
  for (const auto& node : schedule.circuit.getNodes())
    out << node->getProfilingCsvData() << "\n" << std::flush;
}

void Runner::outputTimeStatsPerOpType(std::ostream& out) const
{
  std::map<std::string, int64_t> totals;
  for (const auto& node : schedule.circuit.getNodes()) {
    const auto& t = node->getTimestamps();
    // Each node is cut to whole microseconds before it is added, so two nodes of 1500 ns sum to 2,
    // not 3. Times from parallel workers add up and can exceed the elapsed time.
    totals[node->getGateListName()] += (t.finishedExecuting - t.startedExecuting) / 1000;
  }
  out << "Time statistics per operation type:\n" << std::flush;
  for (const auto& [name, total] : totals)
    out << name << " " << total << "\n" << std::flush;
}

} // namespace circuit
} // namespace norvanta
