// The tile-tensor sign (4, 2) under SEAL at 16384 slots on a tensor of 8 tiles,
// run tile by tile in parallel by the tile-tensor evaluator with the default
// thread team, against the same 8 tiles through the single-tile sign one after
// another on one thread, measured in the same run. Target ratio <= 0.25 with 8
// threads (the thread count is printed: the target scales with it).
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/seal/SealCkksContext.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/evaluator/FunctionEvaluator.h"
#include "norvanta/math/tiletensor/TTEncoder.h"
#include "norvanta/math/evaluator/TTFunctionEvaluator.h"

#include <omp.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

using namespace norvanta;

namespace {

constexpr int SLOTS = 16384;
constexpr int TILES = 8;
constexpr int DEPTH = 19;

template <typename F>
double seconds(F&& f)
{
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main()
{
  HeConfigRequirement req = HeConfigRequirement::insecure(SLOTS, DEPTH, 40, 10);
  req.securityLevel = 128;
  SealCkksContext he;
  he.init(req);
  TTEncoder enc(he);
  DoubleTensor vals({TILES * SLOTS});
  for (int i = 0; i < vals.size(); ++i)
    vals.at(i) = std::sin(0.001 * i);
  CTileTensor tt(he);
  enc.encodeEncrypt(tt, TTShape({SLOTS}), vals);
  std::vector<CTile> tiles;
  for (int i = 0; i < TILES; ++i)
    tiles.push_back(tt.getTileByFlatIndex(i));

  TTFunctionEvaluator tfe(he);
  FunctionEvaluator fe(he);
  const int threads = omp_get_max_threads();
  const double ours = seconds([&] { tfe.signInPlace(tt, 4, 2, 1.0, false); });
  const double peer = seconds([&] {
    for (CTile& t : tiles)
      fe.signInPlace(t, 4, 2, 1.0, false);
  });

  // Both must compute the same values.
  double worst = 0;
  for (int i = 0; i < TILES; ++i) {
    auto a = enc.getEncoder().decryptDecodeDouble(tt.getTileByFlatIndex(i));
    auto b = enc.getEncoder().decryptDecodeDouble(tiles[i]);
    for (int s = 0; s < SLOTS; ++s)
      worst = std::max(worst, std::abs(a[s] - b[s]));
  }
  std::printf("tile-tensor sign (4, 2), %d tiles of %d slots, %d threads: %.3f s\n", TILES, SLOTS,
              threads, ours);
  std::printf("single-tile sign on each tile, one thread:               %.3f s\n", peer);
  std::printf("ratio %.3f (target <= %.3f with %d threads); largest difference %.2e\n",
              ours / peer, 2.0 / std::max(threads, 1), threads, worst);
  return 0;
}
