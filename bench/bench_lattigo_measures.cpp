// Measures the lattigo backend for the optimiser: the time of every operation
// of a ciphertext tile at every chain index, and the sizes of contexts, keys
// and tiles, for each slot count of the classical presets; and, for each
// bootstrappable preset that fits in the available memory, the time of one
// bootstrap and the sizes of its context and of one of its rotation keys.
// Writes the measures map (JSON, keys of RunStats::getTimeKey and getSizeKey,
// times in microseconds, sizes in bytes) to the file named by the last
// argument, or to standard output. bench/write_lattigo_measures.sh runs it into
// resources/optimizer/lattigo.json.
//
//   bench_lattigo_measures [--bootstrap-only | --sizes-only] [FILE]
//
// --bootstrap-only measures the bootstrappable presets alone and keeps every
// other measure FILE already holds; --sizes-only measures the sizes of the
// classical presets' contexts, keys and tiles alone, and keeps the times. Bootstrapping keys take gigabytes: run it
// alone (flock /tmp/heavy.lock).
#include "MeasuresUtils.h"

#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/lattigo/LattigoContext.h"
#include "norvanta/hebase/lattigo/latticpp/Latticpp.h"
#include "norvanta/hebase/mockup/RunStats.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>

using namespace norvanta;

namespace {

// With sizesOnly, the sizes of contexts, keys and tiles alone, no time.
void measure(int slots, bench::Measures& out, bool sizesOnly)
{
  HeConfigRequirement req(slots, 1, 20, 10);
  // The preset's own depth, so that every chain index of its chain is measured.
  req.multiplicationDepth = LattigoContext::getMostSuitablePreset(req)->multiplicationDepth;
  req.publicFunctions.setRotate(CUSTOM_ROTATIONS);
  req.publicFunctions.setRotationSteps({1});
  LattigoContext he;
  he.init(req);
  // Context and key sizes, from the library's blobs.
  {
    std::ostringstream ctx, rot;
    latticpp::marshalBinaryParameters(he.getParameters(), ctx);
    latticpp::marshalBinaryPublicKey(he.getPublicKey(), ctx);
    latticpp::marshalBinaryRelinearizationKey(he.getRelinearizationKey(), ctx);
    latticpp::marshalBinaryRotationKeys(he.getRotationKeys(), rot);
    out[RunStats::getSizeKey(RunStats::OBJ_CONTEXT, he.getTopChainIndex(), slots)] =
        static_cast<int64_t>(ctx.str().size());
    out[RunStats::getSizeKey(RunStats::OBJ_ROTATION_KEY, he.getTopChainIndex(), slots)] =
        static_cast<int64_t>(rot.str().size());
  }

  if (sizesOnly)
    bench::measureTileSizes(he, slots, out);
  else
    bench::measureTileOperations(he, slots, out, true);
  out[RunStats::getSizeKey(RunStats::OBJ_THREAD_WORKSPACE, he.getTopChainIndex(), slots)] =
      bench::measureThreadWorkspace(he, slots, 4);
}

// The peak memory of a bootstrappable preset: its keys, its bootstrapper and one
// bootstrap. Set 3 (2^14 slots) peaked at 7.6 GB here. A set of twice the ring
// degree holds four times as much (twice the coefficients on about twice the
// primes): from set 3's measured context when the measures hold it, else 40 GB, at
// which the sets of 2^15 slots were killed for want of memory with 20 GB free.
double neededGb(const LattigoPreset& p, const bench::Measures& out)
{
  if (p.numSlots <= 16384)
    return 8;
  const std::string set3 = "size." + RunStats::objectTypeStrs[RunStats::OBJ_CONTEXT_BS] + ".16384.";
  for (const auto& [key, value] : out)
    if (key.rfind(set3, 0) == 0)
      return 4 * static_cast<double>(value) / (1 << 30) + 1;
  return 40;
}

// One bootstrap of a preset, keyed as the operation-counting context counts it:
// at the chain index the bootstrap yields, since the count is taken on the
// refreshed ciphertext. The context is keyed by the preset's depth, the one the
// optimiser asks for; its size holds the bootstrapping keys, and a rotation key
// of the requirement's comes on top of it.
void measureBootstrap(const LattigoPreset& p, bench::Measures& out)
{
  HeConfigRequirement req(p.numSlots, p.multiplicationDepth,
                          static_cast<int>(p.fractionalPartPrecision), p.integerPartPrecision,
                          p.securityLevel);
  req.bootstrappable = true;
  req.publicFunctions.setRotate(CUSTOM_ROTATIONS);
  req.publicFunctions.setRotationSteps({1});
  LattigoContext he;
  const int64_t before = bench::statusBytes("VmRSS:");
  he.init(req);
  // The context holds, beside its keys, the bootstrapper's precomputed transforms:
  // what its making leaves resident is what it takes.
  const int64_t resident = bench::statusBytes("VmRSS:") - before;
  const int slots = he.slotCount();
  {
    std::ostringstream ctx, rot;
    latticpp::marshalBinaryParameters(he.getParameters(), ctx);
    latticpp::marshalBinaryBootstrapParameters(he.getBootstrapParameters(), ctx);
    latticpp::marshalBinaryPublicKey(he.getPublicKey(), ctx);
    latticpp::marshalBinaryRelinearizationKey(he.getRelinearizationKey(), ctx);
    latticpp::marshalBinaryRotationKeys(he.getRotationKeys(), rot);
    const int64_t keys = latticpp::bootstrappingKeyBinarySize(he.getBootstrappingKey());
    out[RunStats::getSizeKey(RunStats::OBJ_CONTEXT_BS, p.multiplicationDepth, slots)] =
        std::max(static_cast<int64_t>(ctx.str().size()) + keys, resident);
    out[RunStats::getSizeKey(RunStats::OBJ_ROTATION_KEY_BS, p.multiplicationDepth, slots)] =
        static_cast<int64_t>(rot.str().size());
  }
  Encoder enc(he);
  std::vector<double> v(static_cast<size_t>(slots));
  for (int i = 0; i < slots; ++i)
    v[static_cast<size_t>(i)] = std::sin(0.1 * i) * 0.5;
  CTile x(he);
  enc.encodeEncrypt(x, v, he.getMinChainIndexForBootstrapping());
  // The best of three after a warm-up: the copy a call starts from costs
  // microseconds against seconds.
  double best = 1e300;
  for (int r = 0; r < 4; ++r) {
    CTile t(x);
    bench::restartResidentPeak();
    const int64_t idle = bench::statusBytes("VmRSS:");
    const auto t0 = std::chrono::steady_clock::now();
    t.bootstrap();
    // What one thread holds while it bootstraps, beside the ciphertext.
    if (r == 0)
      out[RunStats::getSizeKey(RunStats::OBJ_THREAD_WORKSPACE, p.multiplicationDepth, slots)] =
          std::max<int64_t>(0, bench::statusBytes("VmHWM:") - idle);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (r > 0)
      best = std::min(best, s);
  }
  out[RunStats::getTimeKey(RunStats::BOOTSTRAP, he.getChainIndexAfterBootstrapping(), slots,
                           DEVICE_CPU)] = bench::micros(best);
  std::fprintf(stderr, "  %s: bootstrap %.2f s at chain index %d, peak memory %.1f GB\n",
               p.name.c_str(), best, he.getChainIndexAfterBootstrapping(),
               bench::peakMemoryGb());
}

void measureBootstraps(bench::Measures& out)
{
  for (const LattigoPreset& p : LattigoContext::presets()) {
    if (!p.bootstrappable)
      continue;
    const double have = bench::availableGb();
    const double need = neededGb(p, out);
    if (have < need) {
      std::fprintf(stderr, "bootstrapping %s skipped: needs %.0f GB of available memory, %.1f GB "
                           "available\n",
                   p.name.c_str(), need, have);
      continue;
    }
    std::fprintf(stderr, "bootstrapping %s (%d slots)\n", p.name.c_str(), p.numSlots);
    try {
      measureBootstrap(p, out);
    } catch (const std::runtime_error& e) {
      // The library refuses keys that cannot fit before it makes them.
      std::fprintf(stderr, "bootstrapping %s skipped: %s\n", p.name.c_str(), e.what());
    }
  }
}

} // namespace

int main(int argc, char** argv)
{
  bool bootstrapOnly = false;
  bool sizesOnly = false;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--bootstrap-only") == 0)
      bootstrapOnly = true;
    else if (std::strcmp(argv[i], "--sizes-only") == 0)
      sizesOnly = true;
    else
      path = argv[i];
  }
  bench::Measures measures;
  if ((bootstrapOnly || sizesOnly) && path)
    measures = bench::readMeasures(path);
  if (!bootstrapOnly)
    for (int slots : {2048, 4096, 8192, 16384, 32768}) {
      std::fprintf(stderr, "measuring %d slots\n", slots);
      measure(slots, measures, sizesOnly);
    }
  if (!sizesOnly)
    measureBootstraps(measures);
  return bench::writeMeasures(measures, path);
}
