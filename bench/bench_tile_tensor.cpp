// Overhead of tile tensors over the single-tile calls they are made of, on the clear-value
// simulator, SEAL and lattigo (8192 slots) when present: a 16-tile tensor
// is encoded, encrypted, multiplied and decrypted through TTEncoder and CTileTensor, and
// the same tiles through raw Encoder and CTile calls, in one run. The raw side encodes
// from slot vectors prepared beforehand, so the encoding ratio includes the layout
// gather. Both sides run on one thread, so the ratio measures overhead, not
// parallelism. Runs alternate between the sides; figures are medians.
// Targets: arithmetic within 1.10, encoding within 1.25.
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/hebase/mockup/MockupContext.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/PTileTensor.h"
#include "norvanta/math/tiletensor/TTEncoder.h"
#ifdef NORVANTA_HAVE_SEAL
#include "norvanta/hebase/seal/SealCkksContext.h"
#endif
#ifdef NORVANTA_HAVE_LATTIGO
#include "norvanta/hebase/lattigo/LattigoContext.h"
#endif

#include "BenchUtils.h"

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

using namespace norvanta;

namespace {

const bench::RawTileComparison compare{8, 10};

void run(const char* backend, const HeContext& he, int reps)
{
  const int slots = he.slotCount();
  // Tile sizes t0 x t1 = slots; the tensor spans 4 x 4 tiles.
  const int t1 = 128;
  const int t0 = slots / t1;
  const TTShape shape({t0, t1});
  DoubleTensor vals(std::vector<int>{4 * t0, 4 * t1});
  for (int k = 0; k < vals.size(); ++k)
    vals.at(k) = std::sin(0.001 * k);

  TTEncoder ttEnc(he);
  const Encoder& enc = ttEnc.getEncoder();
  PTileTensor p(he);
  ttEnc.encode(p, shape, vals);
  const int n = p.getNumUsedTiles();
  std::vector<std::vector<double>> tileVals(n);
  for (int t = 0; t < n; ++t)
    tileVals[t] = enc.decodeDouble(p.getTileByFlatIndex(t));
  std::vector<PTile> rawPlain(n, PTile(he));
  std::vector<CTile> rawX(n, CTile(he)), rawY(n, CTile(he));
  CTileTensor x(he), y(he);
  ttEnc.encrypt(x, p);
  ttEnc.encrypt(y, p);
  for (int t = 0; t < n; ++t) {
    enc.encode(rawPlain[t], tileVals[t]);
    enc.encrypt(rawX[t], rawPlain[t]);
    enc.encrypt(rawY[t], rawPlain[t]);
  }

  compare(backend, "encode", reps, [&] { ttEnc.encode(p, shape, vals); },
          [&] {
            for (int t = 0; t < n; ++t)
              enc.encode(rawPlain[t], tileVals[t]);
          });
  CTileTensor c(he);
  std::vector<CTile> rawC(n, CTile(he));
  compare(backend, "encrypt", reps, [&] { ttEnc.encrypt(c, p); },
          [&] {
            for (int t = 0; t < n; ++t)
              enc.encrypt(rawC[t], rawPlain[t]);
          });
  // Both sides produce a new set of 16 result tiles from copies of x.
  compare(backend, "multiply", reps, [&] { x.getMultiply(y); },
          [&] {
            std::vector<CTile> out(rawX);
            for (int t = 0; t < n; ++t)
              out[t].multiply(rawY[t]);
          });
  compare(backend, "add", reps, [&] { x.getAdd(y); },
          [&] {
            std::vector<CTile> out(rawX);
            for (int t = 0; t < n; ++t)
              out[t].add(rawY[t]);
          });
  PTileTensor d(he);
  std::vector<PTile> rawD(n, PTile(he));
  compare(backend, "decrypt", reps, [&] { ttEnc.decrypt(d, x); },
          [&] {
            for (int t = 0; t < n; ++t)
              enc.decrypt(rawD[t], rawX[t]);
          });
}

} // namespace

int main()
{
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  omp_set_num_threads(1);
  std::printf("Tile tensor overhead, 16 tiles (targets: arithmetic <= 1.10, encoding <= 1.25)\n");
  {
    MockupContext he;
    he.init(HeConfigRequirement::insecure(4096, 2, 40, 10));
    run("mockup", he, 31);
  }
#ifdef NORVANTA_HAVE_SEAL
  {
    HeConfigRequirement req(8192, 2, 40, 20);
    req.publicFunctions.setRotate(CUSTOM_ROTATIONS);
    req.publicFunctions.setConjugate(CONJUGATION_SUPPORT_FALSE);
    req.publicFunctions.setRotationSteps({1});
    SealCkksContext he;
    he.init(req);
    run("SEAL", he, 7);
  }
#else
  std::printf("SEAL     skipped: the SEAL backend is not in this build\n");
#endif
#ifdef NORVANTA_HAVE_LATTIGO
  {
    HeConfigRequirement req(8192, 1, 20, 10);
    LattigoContext he;
    he.init(req);
    run("lattigo", he, 7);
  }
#else
  std::printf("lattigo  skipped: the lattigo backend is not in this build\n");
#endif
  return 0;
}
