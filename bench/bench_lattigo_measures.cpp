// Measures the lattigo backend for the optimiser: the time of every operation
// of a ciphertext tile at every chain index, and the sizes of contexts, keys
// and tiles, for each slot count of the classical presets. Writes the measures
// map (JSON, keys of RunStats::getTimeKey and getSizeKey, times in
// microseconds, sizes in bytes) to the file named by the first argument, or to
// standard output. bench/write_lattigo_measures.sh runs it into
// resources/optimizer/lattigo.json.
#include "MeasuresUtils.h"

#include "norvanta/hebase/lattigo/LattigoContext.h"
#include "norvanta/hebase/lattigo/latticpp/Latticpp.h"
#include "norvanta/hebase/mockup/RunStats.h"

#include <cstdio>
#include <sstream>

using namespace norvanta;

namespace {

void measure(int slots, bench::Measures& out)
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

  bench::measureTileOperations(he, slots, out, true);
}

} // namespace

int main(int argc, char** argv)
{
  bench::Measures measures;
  for (int slots : {2048, 4096, 8192, 16384, 32768}) {
    std::fprintf(stderr, "measuring %d slots\n", slots);
    measure(slots, measures);
  }
  return bench::writeMeasures(measures, argc > 1 ? argv[1] : nullptr);
}
