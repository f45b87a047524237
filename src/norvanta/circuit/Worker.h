#pragma once

#include "norvanta/circuit/Schedule.h"
#include "norvanta/base/Device.h"
#include "norvanta/base/Printable.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace norvanta {

class HeContext;

namespace circuit {

class Node;
class Runner;

/// Executes one worker's node list in order on the thread the runner starts for it.
/// In a run with several GPU workers, each GPU worker runs in a forked child process
/// and every worker computes with its own clone of the real context, loaded from the
/// hand-over files.
class Worker : public Printable
{
public:
  Worker(Runner* runner, const WorkerMetadata& metadata,
         const std::vector<std::shared_ptr<Node>>& nodes, bool multiProcess);

  /// Prints nothing.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// The thread body: runs the list, or takes this worker's multi-process role.
  void start();
  /// Executes the nodes in order, waiting (polling 1 ms) for each node's inputs,
  /// until the list ends or the run is done.
  void execute(const std::vector<std::shared_ptr<Node>>& nodes);
  void runCpuWorker();
  void runGpuWorker();
  void switchToNonMockupContext();
  void warmup() const;
  void printDuration() const;

  const Device& getDevice() const { return dti; }

private:
  Runner* runner;
  Device dti;
  const std::vector<std::shared_ptr<Node>>* nodes;
  bool multiProcess;
  std::shared_ptr<HeContext> workerContext;
  int64_t durationStart = 0;
};

} // namespace circuit
} // namespace norvanta
