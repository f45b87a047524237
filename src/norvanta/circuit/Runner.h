#pragma once

#include "norvanta/circuit/Schedule.h"
#include "norvanta/base/Device.h"
#include "norvanta/base/OmpExceptionCatcher.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace norvanta {

class HeContext;
class CTile;
class CTileTensor;

namespace circuit {

class CtxtCache;
class Node;
class Worker;
class WorkerCommunicator;

/// Executes a schedule: one Worker and one thread per worker list, a time-limit
/// thread and a progress thread, all joined before run() returns. Nodes hand their
/// tiles to each other; a cache only feeds the unlabeled inputs.
///
/// The first exception of any run thread stops the run (every thread sees `done`)
/// and is rethrown on the caller's thread after all threads were joined; automatic
/// bootstrapping is restored on every way out. Each runner works in a directory of
/// its own under the base temporary directory and removes only that one.
class Runner
{
public:
  /// Where the per-node time statistics go; empty: standard output.
  static std::string timeStatsFile;
  /// When set, a run stops once more whole seconds than this have passed, and the
  /// per-node time statistics are written after every run.
  static std::optional<int> profilingTime;

  /// Copies the schedule and prepares every node.
  /// @throws assert_error "schedule.circuit.isCircuitReady()"; as the node lookups.
  Runner(const HeContext& context, const Schedule& schedule);
  /// Schedules the circuit on one CPU worker (CPU 0, 1000000000 bytes).
  Runner(const HeContext& context, const Circuit& circuit);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  const HeContext& getContext() const { return *context; }
  /// Makes `he` the context of the following runs and keeps it alive with the
  /// runner (a worker that switched to its own context).
  void adoptContext(std::shared_ptr<HeContext> he);
  const std::shared_ptr<HeContext>& getNonMockupContext() const { return nonMockupContext; }
  void setNonMockupContext(std::shared_ptr<HeContext> he) { nonMockupContext = std::move(he); }
  const Schedule& getSchedule() const { return schedule; }
  const Circuit& getCircuit() const { return schedule.circuit; }
  WorkerCommunicator* getCommunicator() const { return communicator.get(); }
  /// The directory of this runner, removed with it.
  const std::string& getRunDir() const { return runDir; }

  /// Hands the cache's ciphertexts to the input nodes of their ids (shared). All
  /// are checked first, so a refused call feeds nothing.
  /// @throws std::bad_cast for an id whose node is no input ciphertext node; a tile
  ///         of another context as HeContext::validateSameContext; as the lookups.
  void fillUnlabeledData(const CtxtCache& cache);
  /// Runs the pre-run lists once (nothing when all are empty); their nodes then
  /// keep their outputs across runs.
  void preRun();
  /// Runs the main lists.
  /// @throws the first exception of any node or run thread, after all threads ended.
  /// @throws std::logic_error if the circuit ran before and clearAfterRun() was not
  ///         called since (its nodes would wait forever for inputs already used).
  void run();
  void runAssignments(const std::vector<std::vector<std::shared_ptr<Node>>>& lists);

  /// Stores copies of the tensor's tiles as the inputs of the label.
  /// @throws a tensor of another context as HeContext::validateSameContext, before
  ///         anything is stored; as Circuit::setByLabelCopy.
  void setByLabelCopy(const std::string& label, const CTileTensor& tensor,
                      const std::optional<Device>& device = std::nullopt);
  void setByLabelCopy(const std::string& label, const CTile& tile);
  void getCTileTensorByLabel(const std::string& label, CTileTensor& out) const;
  std::shared_ptr<CTile> getCTileByLabel(const std::string& label) const;
  /// Re-arms every node for the next run.
  void clearAfterRun();

  /// The per-node CSV of the last run.
  void outputTimeStats(std::ostream& out) const;
  /// Microseconds per gate name of the last run.
  void outputTimeStatsPerOpType(std::ostream& out) const;

  int getVerbosity() const { return verbosity; }
  void setVerbosity(int v) { verbosity = v; }

  /// The call whose progress a run reports, by its C++ name (ProgressTracker): the
  /// prediction that runs the circuit, which its owner sets.
  void setProgressTask(std::string task) { progressTask = std::move(task); }

  // Run state shared with the workers.
  bool isDone() const { return done.load(); }
  /// Ends the run: every thread leaves at its next check.
  void setDone();
  /// Keeps the first failure of a run thread and ends the run.
  void reportFailure(std::exception_ptr e);
  int64_t getNumNodes() const { return numNodes; }
  int64_t getNumCompleted() const { return numCompleted.load(); }
  std::atomic<int64_t>& executingCounter() { return numExecuting; }
  std::atomic<int64_t>& idleCounter() { return numIdle; }
  /// Called by a worker after each node (or after a child process ran `count`
  /// nodes): wakes the progress thread when the last one is done.
  void nodeCompleted(int64_t count = 1);

private:
  void init();
  void timeLimitLoop();
  void progressLoop();
  /// Whether the progress thread of the current run stays quiet (see run()).
  bool progressQuiet = false;
  void printProgress(int64_t completed) const;

  const HeContext* context;
  std::shared_ptr<HeContext> adoptedContext;
  std::shared_ptr<HeContext> nonMockupContext;
  Schedule schedule;
  std::vector<std::vector<std::shared_ptr<Node>>> nodeAssignments;
  std::vector<std::vector<std::shared_ptr<Node>>> preRunNodeAssignments;
  std::vector<std::shared_ptr<Worker>> workers;
  std::unique_ptr<WorkerCommunicator> communicator;
  std::atomic<bool> done{false};
  int verbosity = 0;
  std::string progressTask = "Runner::run";
  int64_t numNodes = 0;
  std::atomic<int64_t> numCompleted{0};
  std::atomic<int64_t> numExecuting{0};
  std::atomic<int64_t> numIdle{0};
  int64_t runStartTime = 0;
  std::string runDir;
  // Set by a run whose nodes started, cleared by clearAfterRun().
  bool ranSinceClear = false;
  // Whether the current run got as far as starting its threads.
  bool launched = false;

  // Wakes the progress and time-limit threads when the run ends.
  std::mutex wakeMutex;
  std::condition_variable wake;
  std::unique_ptr<OmpExceptionCatcher> failure;
};

} // namespace circuit
} // namespace norvanta
