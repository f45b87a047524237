#pragma once

// Runs a recorded circuit under a schedule and reads its labelled output, for tests
// that compare a rewritten or redistributed circuit with the original.

#include "norvanta/circuit/CtxtCacheMem.h"
#include "norvanta/circuit/Runner.h"
#include "norvanta/circuit/Schedule.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/utils/FileUtils.h"
#include "norvanta/math/CTileTensor.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/TTEncoder.h"

#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace norvanta::circuittest {

// Every test process runs circuits under temporary and output directories of its
// own, and keeps its time statistics there.
inline void useOwnRunDirectories()
{
  static const std::string dir = [] {
    char tmpl[] = "/tmp/norvanta_circuit_run_XXXXXX";
    const char* d = mkdtemp(tmpl);
    if (d == nullptr)
      throw std::runtime_error("mkdtemp failed");
    const std::string base = d;
    setenv("NORVANTA_TEMP_DIR", (base + "/tmp").c_str(), 1);
    setenv("NORVANTA_OUTPUT_DIR", (base + "/out").c_str(), 1);
    mkdir((base + "/tmp").c_str(), 0700);
    mkdir((base + "/out").c_str(), 0700);
    return base;
  }();
  static const struct Cleanup
  {
    ~Cleanup() { FileUtils::removeDir(dir); }
  } cleanup;
  circuit::Runner::timeStatsFile = dir + "/stats.csv";
}

// Schedules `c` with `scheduler` over `workers`, runs it once with the labelled
// inputs and returns the decrypted tensor labelled `output`.
inline DoubleTensor runCircuit(const HeContext& he, circuit::Circuit c,
                               circuit::AbstractScheduler& scheduler,
                               const std::vector<circuit::WorkerMetadata>& workers,
                               const std::map<std::string, const CTileTensor*>& inputs,
                               const std::string& output)
{
  useOwnRunDirectories();
  circuit::Schedule s;
  scheduler.compute(s, c, workers);
  circuit::Runner runner(he, s);
  circuit::CtxtCacheMem cache(he);
  c.saveUnlabeledInputs(&cache, false);
  cache.encrypt();
  runner.fillUnlabeledData(cache);
  runner.preRun();
  for (const auto& [label, tensor] : inputs)
    runner.setByLabelCopy(label, *tensor);
  runner.run();
  CTileTensor out(he);
  runner.getCTileTensorByLabel(output, out);
  return TTEncoder(he).decryptDecodeDouble(out);
}

} // namespace norvanta::circuittest
