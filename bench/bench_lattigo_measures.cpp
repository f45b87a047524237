// Measures the lattigo backend for the optimiser: at every slot count it offers, the
// time of every operation of a ciphertext tile and the sizes of tiles at every chain
// index a context of that slot count can have at any security level, in CPU time, the
// sizes of a context and of a rotation key at every depth, and the workspace of a thread
// (bench::measureChains); and, for each bootstrappable preset that fits in the available
// memory, the time of one bootstrap and the sizes of its context and of one of its
// rotation keys. Writes the measures map (JSON, keys of RunStats::getTimeKey and
// getSizeKey, times in microseconds, sizes in bytes) to the file named by the last
// argument, or to standard output. bench/write_lattigo_measures.sh runs it into
// resources/optimizer/lattigo.json.
//
//   bench_lattigo_measures [--bootstrap-only | --no-bootstrap | --reference-only] [FILE]
//
// --bootstrap-only measures the bootstrappable presets alone and keeps every other
// measure FILE already holds; --no-bootstrap measures everything else and keeps FILE's
// bootstraps; --reference-only measures the reference of the machine's speed alone,
// against FILE's table (bench::writeReferenceOnly). A whole run writes the reference and
// the date beside the table. The bootstraps need FILE: each preset runs in a process of its own and
// adds to it. Bootstrapping keys take gigabytes: run it alone (flock
// ~/.norvanta-heavy.lock).
#include "MeasuresUtils.h"

#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/lattigo/LattigoContext.h"
#include "norvanta/hebase/lattigo/latticpp/Latticpp.h"
#include "norvanta/hebase/RunStats.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>

using namespace norvanta;

namespace {

// The peak memory of a bootstrappable preset: its keys, its bootstrapper and one
// bootstrap. Set 3 (2^14 slots) peaked at 7.7 GB here, N16QP1767H32768H32 (2^15
// slots) at 17.9 GB; the insecure sets for tests, on small rings, at 0.5 and 1.5 GB.
double neededGb(const LattigoPreset& p)
{
  if (p.securityLevel == 0)
    return 2;
  return p.numSlots <= 16384 ? 8 : 18;
}

// One bootstrap of a preset, keyed as the operation-counting context counts it:
// at the chain index the bootstrap yields, since the count is taken on the
// refreshed ciphertext. The context is keyed by the preset's depth, the one the
// optimiser asks for; its size is the memory the context keeps resident (its keys
// and the bootstrapper's precomputed transforms) and what a bootstrap holds beside
// it, and a rotation key of the requirement's comes on top of it. A thread's
// workspace is not measured here: after the keys are made the Go heap holds freed
// memory enough to hide it, and a lookup at a smaller depth would find that
// understated figure before the classical set's. The classical set of the same
// slots, deeper than any bootstrappable one, bounds it.
void measureBootstrap(const LattigoPreset& p, bench::Measures& out)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(
      p.numSlots, p.multiplicationDepth, static_cast<int>(p.fractionalPartPrecision),
      p.integerPartPrecision);
  req.securityLevel = p.securityLevel;
  req.bootstrappable = true;
  req.publicFunctions.setRotate(CUSTOM_ROTATIONS);
  req.publicFunctions.setRotationSteps({1});
  LattigoContext he;
  const int64_t before = bench::statusBytes("VmRSS:");
  he.init(req);
  const int64_t resident = bench::statusBytes("VmRSS:") - before;
  const int slots = he.slotCount();
  int64_t serialized = 0;
  {
    std::ostringstream ctx, rot;
    latticpp::marshalBinaryParameters(he.getParameters(), ctx);
    latticpp::marshalBinaryBootstrapParameters(he.getBootstrapParameters(), ctx);
    latticpp::marshalBinaryPublicKey(he.getPublicKey(), ctx);
    latticpp::marshalBinaryRelinearizationKey(he.getRelinearizationKey(), ctx);
    latticpp::marshalBinaryRotationKeys(he.getRotationKeys(), rot);
    serialized = static_cast<int64_t>(ctx.str().size()) +
                 latticpp::bootstrappingKeyBinarySize(he.getBootstrappingKey());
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
  int64_t bootstrapping = 0;
  for (int r = 0; r < 4; ++r) {
    CTile t(x);
    bench::restartResidentPeak();
    const int64_t idle = bench::statusBytes("VmRSS:");
    const auto t0 = std::chrono::steady_clock::now();
    t.bootstrap();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    bootstrapping = std::max(bootstrapping, bench::statusBytes("VmHWM:") - idle);
    if (r > 0)
      best = std::min(best, s);
  }
  out[RunStats::getSizeKey(RunStats::OBJ_CONTEXT_BS, p.multiplicationDepth, slots)] =
      std::max(serialized, resident + bootstrapping);
  out[RunStats::getTimeKey(RunStats::BOOTSTRAP, he.getChainIndexAfterBootstrapping(), slots,
                           DEVICE_CPU)] = bench::micros(best);
  std::fprintf(stderr,
               "  %s: bootstrap %.2f s at chain index %d, context %.1f GB resident and %.1f GB "
               "more while it bootstraps, peak memory %.1f GB\n",
               p.name.c_str(), best, he.getChainIndexAfterBootstrapping(),
               static_cast<double>(resident) / (1 << 30),
               static_cast<double>(bootstrapping) / (1 << 30), bench::peakMemoryGb());
}

// Each preset in a process of its own (this program with --preset NAME), so that
// one's memory is gone before the next is measured; each adds its measures to the
// file.
void measureBootstraps(const char* self, const char* path)
{
  for (const LattigoPreset& p : LattigoContext::presets()) {
    if (!p.bootstrappable)
      continue;
    const double have = bench::availableGb();
    if (have < neededGb(p)) {
      std::fprintf(stderr, "bootstrapping %s skipped: needs %.0f GB of available memory, %.1f GB "
                           "available; the search passes its bootstraps by, naming the missing "
                           "measure\n",
                   p.name.c_str(), neededGb(p), have);
      continue;
    }
    std::fprintf(stderr, "bootstrapping %s (%d slots)\n", p.name.c_str(), p.numSlots);
    const pid_t pid = fork();
    if (pid == 0) {
      execl(self, self, "--preset", p.name.c_str(), path, static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      std::fprintf(stderr, "bootstrapping %s failed (status %d)\n", p.name.c_str(), status);
  }
}

// The --preset child: one preset's bootstrap added to the file's measures.
int measureOnePreset(const std::string& name, const char* path)
{
  bench::Measures measures = bench::readMeasures(path);
  for (const LattigoPreset& p : LattigoContext::presets())
    if (p.name == name) {
      try {
        measureBootstrap(p, measures);
      } catch (const std::runtime_error& e) {
        // The library refuses keys that cannot fit before it makes them.
        std::fprintf(stderr, "bootstrapping %s skipped: %s\n", p.name.c_str(), e.what());
        return 0;
      }
      return bench::writeMeasures(measures, path);
    }
  std::fprintf(stderr, "no preset %s\n", name.c_str());
  return 1;
}

} // namespace

int main(int argc, char** argv)
{
  if (argc == 4 && std::strcmp(argv[1], "--preset") == 0)
    return measureOnePreset(argv[2], argv[3]);
  bool bootstrapOnly = false;
  bool noBootstrap = false;
  bool referenceOnly = false;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--bootstrap-only") == 0)
      bootstrapOnly = true;
    else if (std::strcmp(argv[i], "--no-bootstrap") == 0)
      noBootstrap = true;
    else if (std::strcmp(argv[i], "--reference-only") == 0)
      referenceOnly = true;
    else
      path = argv[i];
  }
  if (referenceOnly)
    return bench::writeReferenceOnly("Lattigo_CKKS", path);
  bench::Measures measures;
  if (bootstrapOnly && path)
    measures = bench::readMeasures(path);
  if (noBootstrap)
    measures = bench::keptMeasures(path);
  if (!bootstrapOnly) {
    bench::BackendMeasures b{"Lattigo_CKKS", true, false, nullptr, nullptr};
    // What a thread holds beside its tiles, keyed by the depth of the context of the
    // presets' precisions at 128 bits: a lookup at a depth without one takes the next
    // depth above, and that of a deeper context of level 0 would stand for the sets
    // between.
    b.extra = [](const HeContext& he, int slots, int lowest, int, bench::Measures& out) {
      if (lowest == 0 && he.getSecurityLevel() != 0)
        out[RunStats::getSizeKey(RunStats::OBJ_THREAD_WORKSPACE, he.getTopChainIndex(), slots)] =
            bench::measureThreadWorkspace(he, slots, 4);
    };
    bench::measureAllSlotCounts(b, measures, path);
  }
  if (noBootstrap || !path)
    return bench::writeMeasures(measures, path);
  // The bootstraps' children add to the file.
  if (const int rc = bench::writeMeasures(measures, path))
    return rc;
  measureBootstraps(argv[0], path);
  return 0;
}
