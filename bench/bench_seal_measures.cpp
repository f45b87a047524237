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
//   bench_seal_measures [--large] [--bootstrap-only | --no-bootstrap | --reference-only] [FILE]
//
// --bootstrap-only measures the bootstraps alone, replacing those FILE holds and
// keeping its other measures; --no-bootstrap measures everything else and keeps
// FILE's bootstraps; --reference-only measures the reference of the machine's speed
// alone, against FILE's table (bench::writeReferenceOnly). A whole run writes the
// reference and the date beside the table.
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

// The size of one of a bootstrappable context's rotation keys: SEAL saves its Galois
// keys whole.
int64_t rotationKeyBytes(const HeContext& he)
{
  std::ostringstream g;
  const seal::GaloisKeys& keys = dynamic_cast<const SealCkksContext&>(he).getGalKeys();
  keys.save(g, seal::compr_mode_type::none);
  return static_cast<int64_t>(g.str().size()) / std::max<int64_t>(1, static_cast<int64_t>(keys.size()));
}

// The peak memory of a bootstrap at the search's requirement (depth 30), in GB, by slot
// count: 1.4, 3.3 and 7.6 GB measured here at 512, 1024 and 2048 slots; above, the
// factor 2.3 between the last two, doubling after doubling.
const std::map<int, double> bootstrapPeaks = {{512, 1.4}, {1024, 3.3}, {2048, 7.6},
                                              {4096, 18},  {8192, 41},  {16384, 95}};

} // namespace

int main(int argc, char** argv)
{
  bool large = false;
  bool bootstrapOnly = false;
  bool noBootstrap = false;
  bool referenceOnly = false;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--large") == 0)
      large = true;
    else if (std::strcmp(argv[i], "--bootstrap-only") == 0)
      bootstrapOnly = true;
    else if (std::strcmp(argv[i], "--no-bootstrap") == 0)
      noBootstrap = true;
    else if (std::strcmp(argv[i], "--reference-only") == 0)
      referenceOnly = true;
    else
      path = argv[i];
  }
  if (referenceOnly)
    return bench::writeReferenceOnly("SEAL_CKKS", path);
  bench::Measures measures;
  if (bootstrapOnly) {
    if (path)
      measures = bench::readMeasures(path);
    bench::dropBootstrapMeasures(measures);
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
    bench::measureBootstrap("SEAL_CKKS", slots, measures, rotationKeyBytes, true, false);
  }
  return bench::writeMeasures(measures, path);
}
