// Overhead of tile-tensor operations over the tile calls they are made of, on the
// clear-value simulator and SEAL (N = 16384) when present, in one run: a 256 x 256
// matrix-vector product by multiplyAndSum and a rotation along a dimension, against the
// same CTile calls written out by hand (raw products, one relinearisation and rescale,
// rotate-and-add; rotations, a precomputed mask, subtraction, a tile permutation and
// addition). Both sides run on one thread; runs alternate; figures are medians.
// Target: ratio within 1.10.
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

const bench::RawTileComparison compare{7, 16};

void run(const char* backend, const HeContext& he, int reps)
{
  const int slots = he.slotCount();
  const int t1 = 256;
  const int t0 = slots / t1;
  TTDim dupCols(1, t1);
  dupCols.duplicate(-1);
  TTShape vecShape;
  vecShape.addDim(TTDim(-1, t0));
  vecShape.addDim(dupCols);
  DoubleTensor m(std::vector<int>{256, 256}), v(std::vector<int>{256, 1});
  for (int k = 0; k < m.size(); ++k)
    m.at(k) = std::sin(0.001 * k);
  for (int k = 0; k < v.size(); ++k)
    v.at(k) = std::cos(0.01 * k);
  TTEncoder enc(he);
  CTileTensor cm(he), cv(he);
  enc.encodeEncrypt(cm, TTShape({t0, t1}), m);
  enc.encodeEncrypt(cv, vecShape, v);
  const int n = cm.getNumUsedTiles();

  // multiplyAndSum over dimension 0: raw products summed over the tiles, one
  // relinearisation and rescale, then rotate-and-add over the t0 rows of the tile.
  compare(backend, "multiplyAndSum", reps, [&] { cm.getMultiplyAndSum(cv, 0); },
          [&] {
            CTile acc = cm.getTileByFlatIndex(0);
            acc.multiplyTileRaw(cv.getTileByFlatIndex(0));
            for (int t = 1; t < n; ++t) {
              CTile p = cm.getTileByFlatIndex(t);
              p.multiplyTileRaw(cv.getTileByFlatIndex(t));
              acc.add(p);
            }
            acc.relinearize();
            acc.rescale();
            for (int step = t1; step < t1 * t0; step *= 2) {
              CTile r = acc;
              r.rotate(step);
              acc.add(r);
            }
          });

  // Rotation by one row along dimension 0 (n tiles): rotate every tile by one row, take
  // out the last row of each with a mask, move those rows one tile back and add.
  PTile mask(he);
  {
    std::vector<double> mv(slots, 0.0);
    for (int s = (t0 - 1) * t1; s < slots; ++s)
      mv[s] = 1;
    Encoder(he).encode(mask, mv, cm.getChainIndex());
  }
  compare(backend, "rotateAlongDim", reps, [&] { cm.getRotateAlongDim(0, 1); },
          [&] {
            std::vector<CTile> rot(n, CTile(he)), wrapped(n, CTile(he));
            for (int t = 0; t < n; ++t) {
              rot[t] = cm.getTileByFlatIndex(t);
              rot[t].rotate(t1);
              wrapped[t] = rot[t];
              wrapped[t].multiplyPlain(mask);
              rot[t].sub(wrapped[t]);
            }
            for (int t = 0; t < n; ++t)
              rot[t].add(wrapped[(t + 1) % n]);
          });
}

} // namespace

int main()
{
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  omp_set_num_threads(1);
  std::printf("Tile-tensor operations against raw tiles, 256 x 256 (target: ratio <= 1.10)\n");
  {
    MockupContext he;
    he.init(HeConfigRequirement::insecure(8192, 2, 40, 10));
    run("mockup", he, 31);
  }
#ifdef NORVANTA_HAVE_SEAL
  {
    HeConfigRequirement req(8192, 2, 40, 20);
    SealCkksContext he;
    he.init(req);
    run("SEAL", he, 5);
  }
#else
  std::printf("SEAL    skipped: the SEAL backend is not in this build\n");
#endif
  return 0;
}
