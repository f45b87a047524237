// The profile optimiser on the lattigo backend, priced with its shipped measures:
// the same compilation with parallel search on and off (dry runs, time, and whether
// both reach one profile), the dry runs of the local search against the exhaustive
// one, and the estimated predict time of the compiled profile against the predict
// time measured on real ciphertexts under it.

#include "../tests/ai/OptimizerTestUtils.h"
#include "BenchUtils.h"
#include "norvanta/ai/HeModel.h"
#include "norvanta/ai/compile/HeProfileOptimizer.h"
#include "norvanta/ai/ModelIoEncoder.h"
#include "norvanta/math/tiletensor/EncryptedData.h"

#include <cstdio>
#include <iostream>
#include <sstream>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// The requirement of a classical preset, whose depth the shipped measures price, with
// the batch tile size searched too, so that the slot count offers several layouts.
HeRunRequirements requirements(bool parallel, bool exhaustive)
{
  HeRunRequirements req = optimizerRequirements(std::make_shared<LattigoContext>());
  req.setExplicitHeConfigRequirement(HeConfigRequirement(8192, 9, 30, 10, 128));
  req.setNoFixedBatchSize();
  req.setParallelSearch(parallel);
  req.setExhaustiveSearch(exhaustive);
  return req;
}

struct Compilation
{
  std::optional<HeProfile> profile;
  int dryRuns = 0;
};

Compilation compileQuietly(const HeRunRequirements& req)
{
  auto plain = modesLinearPlain();
  std::streambuf* saved = std::cout.rdbuf();
  std::ostringstream sink;
  std::cout.rdbuf(sink.rdbuf());
  Compilation c;
  try {
    c.profile = HeProfileOptimizer(*plain, req).getOptimizedProfile();
  } catch (...) {
    std::cout.rdbuf(saved);
    throw;
  }
  std::cout.rdbuf(saved);
  // One HE model lists the modes; every other one is a dry run.
  c.dryRuns = plain->heModels - 1;
  return c;
}

std::string layoutOf(const Compilation& c)
{
  return c.profile ? c.profile->tileLayout.tileLayoutToString() : std::string("none");
}

} // namespace

int main()
{
  const Compilation on = compileQuietly(requirements(true, true));
  const Compilation off = compileQuietly(requirements(false, true));
  std::printf("exhaustive dry runs: parallel %d, serial %d; same profile: %s (%s)\n", on.dryRuns,
              off.dryRuns,
              on.profile && off.profile && on.profile->tileLayout == off.profile->tileLayout
                  ? "yes"
                  : "no",
              layoutOf(on).c_str());
  std::fflush(stdout);
  bench::printAlternatingComparison(
      "compile_exhaustive", "parallel", [] { compileQuietly(requirements(true, true)); }, "serial",
      [] { compileQuietly(requirements(false, true)); }, 5);
  std::fflush(stdout);

  const Compilation local = compileQuietly(requirements(true, false));
  std::printf("dry runs: local %d, exhaustive %d, ratio %.3f; same profile: %s (%s)\n",
              local.dryRuns, on.dryRuns, double(local.dryRuns) / on.dryRuns,
              local.profile && on.profile && local.profile->tileLayout == on.profile->tileLayout
                  ? "yes"
                  : "no",
              layoutOf(local).c_str());
  std::fflush(stdout);

  if (!on.profile) {
    std::printf("no profile compiled; no predict time to compare\n");
    return 1;
  }
  const HeProfile& p = *on.profile;
  auto plain = modesLinearPlain();
  const std::shared_ptr<HeContext> he = HeModel::createContext(p);
  ModesLinear model(*he, *plain);
  model.encodeEncrypt(*plain, p);
  const ModelIoEncoder encoder = model.createModelIoEncoder();
  EncryptedData data(*he);
  encoder.encodeEncryptRandomInputs(data, 1);
  const double measured = bench::medianSeconds([&] {
    EncryptedData res(*he);
    model.predict(res, data);
  }, 11);
  const double estimated = p.measures.predictCpuTime / 1e6;
  std::printf("predict on %s: estimated %.6f s, measured %.6f s, ratio %.3f\n",
              p.tileLayout.tileLayoutToString().c_str(), estimated, measured,
              estimated / measured);
  std::fflush(stdout);
  return 0;
}
