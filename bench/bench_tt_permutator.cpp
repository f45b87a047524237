// Overhead of the slot permutation engine over its own plan written out as CTile calls,
// on the clear-value simulator and SEAL (N = 16384) when present, at 8192 slots: the
// transpose of a 128 x 128 matrix and the compression of a tensor [800/128, 3/64] (seven
// tiles folded into one). The raw side rotates each source tile once per rotation
// amount, multiplies a freshly encoded mask per target tile, adds and rescales once per
// target tile, exactly as the plan says. Both sides run on one thread; runs alternate;
// figures are medians. Also printed: the rotations performed against the (source tile,
// rotation) groups of the plan. Target: ratio within 1.15.
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/hebase/mockup/MockupContext.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/PermutationUtils.h"
#include "norvanta/math/tiletensor/TTEncoder.h"
#include "norvanta/math/tiletensor/TTPermutator.h"
#include "norvanta/math/tiletensor/TTRemapOps.h"
#ifdef NORVANTA_HAVE_SEAL
#include "norvanta/hebase/seal/SealCkksContext.h"
#endif

#include "BenchUtils.h"

#include <omp.h>

#include <cstdio>
#include <map>
#include <set>
#include <vector>

using namespace norvanta;

namespace {

using Plan = std::map<std::pair<int, int>, std::map<int, std::set<int>>>;

Plan planOf(const FlatPermutation& perm, int slots)
{
  Plan plan;
  for (const auto& p : perm) {
    const int rot = ((p.second.indexInTile - p.first.indexInTile) % slots + slots) % slots;
    plan[{p.second.tileIndex, rot}][p.first.tileIndex].insert(p.first.indexInTile);
  }
  return plan;
}

// The plan carried out by hand on the tiles of src into numTargets tiles.
std::vector<CTile> runRaw(const HeContext& he, const CTileTensor& src, const Plan& plan,
                          int numTargets, const CTile& zero)
{
  const int slots = he.slotCount();
  Encoder enc(he);
  std::vector<CTile> out(numTargets, CTile(he));
  std::vector<bool> masked(numTargets, false);
  for (const auto& group : plan) {
    CTile rotated(src.getTileByFlatIndex(group.first.first));
    rotated.rotate(group.first.second);
    for (const auto& target : group.second) {
      CTile c(rotated);
      if (static_cast<int>(target.second.size()) < slots) {
        std::vector<double> mask(slots, 0.0);
        for (int s : target.second)
          mask[s] = 1.0;
        PTile p(he);
        enc.encode(p, mask, c.getChainIndex());
        c.multiplyPlainRaw(p);
        masked[target.first] = true;
      }
      if (out[target.first].isEmpty())
        out[target.first] = c;
      else
        out[target.first].add(c);
    }
  }
  for (int i = 0; i < numTargets; ++i) {
    if (out[i].isEmpty())
      out[i] = zero;
    else if (masked[i])
      out[i].rescale();
  }
  return out;
}

void compare(const char* backend, const char* name, const HeContext& he, TrackingContext* tracking,
             const CTileTensor& src, const FlatPermutation& perm, const TTShape& target, int reps)
{
  const Plan plan = planOf(perm, he.slotCount());
  TTPermutator engine(src, perm, target, 1.0);
  CTile zero(he);
  Encoder(he).encodeEncrypt(zero, std::vector<double>(he.slotCount(), 0.0), src.getChainIndex());
  CTileTensor res(he);
  const auto [a, b] = bench::alternatingMedianSeconds(
      [&] { engine.getPermutation(res); },
      [&] { runRaw(he, src, plan, target.getNumUsedTiles(), zero); }, reps);

  int rotations = 0;
  if (tracking != nullptr) {
    tracking->startOperationCountTrack();
    engine.getPermutation(res);
    rotations = tracking->getRunStats()->getOperationCount(RunStats::ROTATE);
    tracking->stopOperationCountTrack();
  }
  std::printf("%-7s %-12s engine %10.1f us   raw plan %10.1f us   ratio %.3f   groups %d",
              backend, name, a * 1e6, b * 1e6, a / b, engine.getNumRotationGroups());
  if (rotations > 0)
    std::printf("   counted rotations %d (composed from power-of-2 keys)", rotations);
  std::printf("\n");
}

void run(const char* backend, const HeContext& he, TrackingContext* tracking, int reps)
{
  // Transpose of a 128 x 128 matrix in [128/64, 128/128] tiles.
  const TTShape matrix = [] {
    TTShape s({64, 128});
    s.setOriginalSizes({128, 128});
    return s;
  }();
  DoubleTensor m(std::vector<int>{128, 128});
  for (int i = 0; i < m.size(); ++i)
    m.at(i) = (i % 97) * 0.01;
  CTileTensor src(he);
  TTEncoder(he).encodeEncrypt(src, matrix, m);
  const std::vector<FlatIndexDetails> slotOf = TTPermutator::mapFlatToDetails(matrix);
  FlatPermutation transpose;
  for (int i = 0; i < 128; ++i)
    for (int j = 0; j < 128; ++j)
      transpose.emplace_back(slotOf[PermutationUtils::cordsToFlat({128, 128}, {i, j}, true)],
                             slotOf[PermutationUtils::cordsToFlat({128, 128}, {j, i}, true)]);
  compare(backend, "transpose", he, tracking, src, transpose, matrix, reps);

  // Compression of [800/128, 3/64]: seven tiles into one.
  TTShape wide({128, 64});
  wide.setOriginalSizes({800, 3});
  DoubleTensor w(std::vector<int>{800, 3});
  for (int i = 0; i < w.size(); ++i)
    w.at(i) = (i % 89) * 0.01;
  CTileTensor ws(he);
  TTEncoder(he).encodeEncrypt(ws, wide, w);
  TTShape compressed;
  FlatPermutation perm;
  TTRemapOps::getCompressInfo(wide, compressed, perm);
  compare(backend, "compress", he, tracking, ws, perm, compressed, reps);
}

} // namespace

int main()
{
  omp_set_num_threads(1);
  {
    MockupContext he;
    he.init(HeConfigRequirement::insecure(8192, 4, 40, 20));
    run("mockup", he, &he, 5);
  }
#ifdef NORVANTA_HAVE_SEAL
  {
    HeConfigRequirement req(8192, 2, 40, 20);
    SealCkksContext he;
    he.init(req);
    run("SEAL", he, nullptr, 3);
  }
#else
  std::printf("SEAL    skipped: the SEAL backend is not in this build\n");
#endif
  return 0;
}
