// Measures the SEAL backend for the optimiser: the time of every operation of a
// ciphertext tile at every chain index and the sizes of contexts, rotation keys and tiles, for
// each slot count at 128-bit security with the largest depth (at least 1) of 40
// fractional and 10 integer bits, and the time of one bootstrap (recorded at chain index 0, where
// it starts) at 2048 and 4096 slots (security level 0: smaller degrees than 2^15
// are bootstrappable only there) and, with "--large", at 16384 slots and 128 bits
// (several GB). Writes the measures map (JSON, keys of RunStats::getTimeKey and
// getSizeKey, times in microseconds, sizes in bytes) to the file named by the last
// argument, or to standard output. bench/write_seal_measures.sh runs it into
// resources/optimizer/seal.json.
#include "MeasuresUtils.h"

#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/mockup/RunStats.h"
#include "norvanta/hebase/seal/SealCkksContext.h"

#include <seal/seal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <sstream>

using namespace norvanta;
using bench::micros;

namespace {

void measureBootstrap(const HeConfigRequirement& base, bench::Measures& out)
{
  HeConfigRequirement req = base;
  req.bootstrappable = true;
  auto he = HeContext::create("SEAL_CKKS", req);
  Encoder enc(*he);
  std::vector<double> v(static_cast<size_t>(req.numSlots), 0.25);
  double best = 1e300;
  for (int r = 0; r < 2; ++r) {
    CTile c(*he);
    enc.encodeEncrypt(c, v, 0);
    auto t0 = std::chrono::steady_clock::now();
    c.bootstrap();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  out[RunStats::getTimeKey(RunStats::BOOTSTRAP, 0, req.numSlots, DEVICE_CPU)] = micros(best);
  std::ostringstream ctx;
  he->save(ctx);
  out[RunStats::getSizeKey(RunStats::OBJ_CONTEXT_BS, he->getTopChainIndex(), req.numSlots)] =
      static_cast<int64_t>(ctx.str().size());
}

void measure(int slots, bench::Measures& out)
{
  HeConfigRequirement req(slots, 1, 40, 10);
  req.publicFunctions.setRotate(CUSTOM_ROTATIONS);
  req.publicFunctions.setRotationSteps({1});
  auto probe = HeContext::create(std::vector<std::string>{"SEAL_CKKS"});
  req.multiplicationDepth = probe->getBestFeasibleMulDepth(req);
  if (req.multiplicationDepth < 1) {
    std::fprintf(stderr, "  no depth of 1 at 128 bits: skipped\n");
    return;
  }
  auto ctx = HeContext::create("SEAL_CKKS", req);
  HeContext& he = *ctx;
  {
    // The optimiser prices a context as its size without rotation keys plus one
    // key's size per rotation the requirement asks for, so the saved context is
    // split into those two parts.
    std::ostringstream c, g;
    he.save(c);
    const seal::GaloisKeys& keys = dynamic_cast<SealCkksContext&>(he).getGalKeys();
    keys.save(g, seal::compr_mode_type::none);
    const int64_t keyBytes = static_cast<int64_t>(g.str().size());
    out[RunStats::getSizeKey(RunStats::OBJ_CONTEXT, he.getTopChainIndex(), slots)] =
        static_cast<int64_t>(c.str().size()) - keyBytes;
    out[RunStats::getSizeKey(RunStats::OBJ_ROTATION_KEY, he.getTopChainIndex(), slots)] =
        keyBytes / std::max<int64_t>(1, static_cast<int64_t>(keys.size()));
  }
  // SEAL refuses products at chain index 0, where no prime is left to rescale.
  bench::measureTileOperations(he, slots, out, false);
}

} // namespace

int main(int argc, char** argv)
{
  bool large = false;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--large") == 0)
      large = true;
    else
      path = argv[i];
  }
  bench::Measures measures;
  for (int slots : {1024, 2048, 4096, 8192, 16384}) {
    std::fprintf(stderr, "measuring %d slots\n", slots);
    measure(slots, measures);
  }
  for (int slots : {2048, 4096}) {
    std::fprintf(stderr, "bootstrapping %d slots\n", slots);
    measureBootstrap(HeConfigRequirement::insecure(slots, 17, 40, 4), measures);
  }
  if (large) {
    std::fprintf(stderr, "bootstrapping 16384 slots\n");
    measureBootstrap(HeConfigRequirement(16384, 17, 40, 4, 128), measures);
  }
  return bench::writeMeasures(measures, path);
}
