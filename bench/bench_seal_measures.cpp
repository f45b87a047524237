// Measures the SEAL backend for the optimiser: at every slot count SEAL offers, the time
// of every operation of a ciphertext tile and the sizes of tiles at every chain index a
// context of that slot count can have at any security level (up to 62: SEAL takes at
// most 64 primes), in CPU time, and the sizes of a context and of a rotation key at
// every depth (bench::measureChains: the deep contexts' keys take gigabytes at 2^15, so
// their sizes are carried from the two smallest rings, checked against the contexts
// made); and, at each slot count where the optimiser's search makes a bootstrappable
// requirement (security level 0 below 2^15 slots, the depth SEAL allows, the same for
// every precision), the time of one bootstrap, recorded at the chain index it yields as
// the operation-counting context counts it, the sizes of that context and of one of its
// rotation keys, and the tile operations on its chain. Slot counts whose bootstrap needs
// more than 3 GB come with "--large", each when the available memory covers it. Writes
// the measures map (JSON, keys of RunStats::getTimeKey and getSizeKey, times in
// microseconds, sizes in bytes) to the file named by the last argument, or to standard
// output. bench/write_seal_measures.sh runs it into resources/optimizer/seal.json.
//
//   bench_seal_measures [--large] [--bootstrap-only | --no-bootstrap] [FILE]
//
// --bootstrap-only measures the bootstraps alone, replacing those FILE holds and
// keeping its other measures; --no-bootstrap measures everything else and keeps
// FILE's bootstraps.
#include "MeasuresUtils.h"

#include "norvanta/ai/HeRunRequirements.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/RunStats.h"
#include "norvanta/hebase/seal/SealCkksContext.h"

#include <seal/seal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

using namespace norvanta;
using bench::micros;

namespace {

// The requirement the search makes for a bootstrappable profile of `slots` slots at
// security level 0 and the default precisions; the depth it gets does not depend on them.
HeConfigRequirement searchRequirement(int slots)
{
  const HeRunRequirements defaults;
  HeConfigRequirement r = HeConfigRequirement::insecure(
      slots, 100, defaults.getFractionalPartPrecision(), defaults.getIntegerPartPrecision());
  r.bootstrappable = true;
  r.automaticBootstrapping = true;
  auto probe = HeContext::create(std::vector<std::string>{"SEAL_CKKS"});
  r.multiplicationDepth = -1;
  r.multiplicationDepth = probe->getBestFeasibleMulDepth(r);
  r.bootstrapConfig = probe->getBootstrapChainIndexes(r);
  return r;
}

void measureBootstrap(int slots, bench::Measures& out)
{
  const HeConfigRequirement req = searchRequirement(slots);
  auto he = HeContext::create("SEAL_CKKS", req);
  Encoder enc(*he);
  std::vector<double> v(static_cast<size_t>(req.numSlots), 0.25);
  double best = 1e300;
  for (int r = 0; r < 2; ++r) {
    CTile c(*he);
    enc.encodeEncrypt(c, v, he->getMinChainIndexForBootstrapping());
    auto t0 = std::chrono::steady_clock::now();
    c.bootstrap();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  const int after = he->getChainIndexAfterBootstrapping();
  out[RunStats::getTimeKey(RunStats::BOOTSTRAP, after, req.numSlots, DEVICE_CPU)] = micros(best);
  // Keyed by the requirement's depth, as the optimiser asks.
  std::ostringstream ctx, g;
  he->save(ctx);
  const seal::GaloisKeys& keys = dynamic_cast<SealCkksContext&>(*he).getGalKeys();
  keys.save(g, seal::compr_mode_type::none);
  out[RunStats::getSizeKey(RunStats::OBJ_CONTEXT_BS, req.multiplicationDepth, req.numSlots)] =
      static_cast<int64_t>(ctx.str().size());
  out[RunStats::getSizeKey(RunStats::OBJ_ROTATION_KEY_BS, req.multiplicationDepth,
                           req.numSlots)] =
      static_cast<int64_t>(g.str().size()) / std::max<int64_t>(1, static_cast<int64_t>(keys.size()));
  // The search prices what runs between bootstraps on this chain too; at these slot
  // counts the chains of 128 bits are shorter, or absent.
  bench::measureTileOperations(*he, slots, out, false);
  std::fprintf(stderr, "  depth %d: bootstrap %.2f s to chain index %d, peak memory %.1f GB\n",
               req.multiplicationDepth, best, after, bench::peakMemoryGb());
}

// The peak memory of a bootstrap at the search's requirement (depth 30), in GB, by slot
// count: 1.4, 3.3 and 7.6 GB measured here at 512, 1024 and 2048 slots; above, the
// factor 2.3 between the last two, doubling after doubling.
const std::map<int, double> bootstrapPeaks = {{512, 1.4}, {1024, 3.3}, {2048, 7.6},
                                              {4096, 18},  {8192, 41},  {16384, 95}};

// Drops the bootstrap measures of an earlier run: they are measured anew.
void dropBootstrapMeasures(bench::Measures& m)
{
  for (auto it = m.begin(); it != m.end();) {
    const std::string& k = it->first;
    const bool bs = k.rfind("time.bootstrap.", 0) == 0 || k.rfind("size.contextBs.", 0) == 0 ||
                    k.rfind("size.rotationKeyBs.", 0) == 0;
    it = bs ? m.erase(it) : std::next(it);
  }
}

} // namespace

int main(int argc, char** argv)
{
  bool large = false;
  bool bootstrapOnly = false;
  bool noBootstrap = false;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--large") == 0)
      large = true;
    else if (std::strcmp(argv[i], "--bootstrap-only") == 0)
      bootstrapOnly = true;
    else if (std::strcmp(argv[i], "--no-bootstrap") == 0)
      noBootstrap = true;
    else
      path = argv[i];
  }
  bench::Measures measures;
  if (bootstrapOnly) {
    if (path)
      measures = bench::readMeasures(path);
    dropBootstrapMeasures(measures);
  } else {
    if (noBootstrap)
      measures = bench::keptMeasures(path);
    // SEAL refuses products at chain index 0, where no prime is left to rescale.
    bench::measureAllSlotCounts({"SEAL_CKKS", false, true, nullptr, nullptr}, measures, path);
  }
  if (noBootstrap)
    return bench::writeMeasures(measures, path);
  for (const auto& [slots, gb] : bootstrapPeaks) {
    if (gb > 3 && !large)
      continue;
    const double have = bench::availableGb();
    if (have < gb + 1) {
      std::fprintf(stderr, "bootstrapping %d slots skipped: needs %.0f GB of available memory, "
                           "%.1f GB available\n",
                   slots, gb + 1, have);
      continue;
    }
    std::fprintf(stderr, "bootstrapping %d slots\n", slots);
    measureBootstrap(slots, measures);
  }
  return bench::writeMeasures(measures, path);
}
