#pragma once

// Runs a recorded circuit under a schedule and reads its labelled output, for tests
// that compare a rewritten or redistributed circuit with the original.

#include "circuit/CircuitTestUtils.h"
#include "norvanta/circuit/CtxtCacheMem.h"
#include "norvanta/circuit/Runner.h"
#include "norvanta/circuit/Schedule.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

#include <map>
#include <string>

namespace norvanta::circuittest {

// Circuits run under the process's own directories and keep their time statistics there.
inline void useOwnRunDirectories() { circuit::Runner::timeStatsFile = processRunDir() + "/stats.csv"; }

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
