// The set intersection's two costly steps on the lattigo backend, each against its
// reference measured in the same run:
// - generateIndicatorVector for 1000 and 10000 UIDs on each side, against one
//   sub-table's encryption and comparison (target: a ratio of at most the number of
//   sub-tables, which is printed);
// - compaction of n = 8, 16 and 32 samples, against n^2 raw tile products and
//   additions (target: at most 1.2). n = 8 and 16 run on the smallest preset of depth
//   n + 1; n = 32 bootstraps on the bootstrappable 16384-slot preset and runs only
//   when 14 GB are available.
#include "BenchUtils.h"

#include "norvanta/ai/psi_federated_learning/RtsPsiManager.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/TTEncoder.h"
#include "norvanta/math/tiletensor/TTShape.h"

#include <cstdio>
#include <memory>
#include <set>
#include <vector>

using namespace norvanta;
using namespace norvanta::bench;

namespace {

const std::vector<uint64_t> SECRET = {0x9e3779b97f4a7c15ULL, 0xbf58476d1ce4e5b9ULL};

std::shared_ptr<HeContext> lattigo(int slots, int depth, bool bootstrappable)
{
  HeConfigRequirement r;
  r.numSlots = slots;
  r.multiplicationDepth = depth;
  r.fractionalPartPrecision = bootstrappable ? 31 : 30;
  r.integerPartPrecision = 20;
  r.securityLevel = 128;
  r.bootstrappable = bootstrappable;
  r.automaticBootstrapping = bootstrappable;
  return HeContext::create("Lattigo_CKKS", r);
}

// The number of sub-tables that a client of these UIDs lays out over the table of m
// slots of client id: UIDs whose candidate slots overlap go to separate ones.
int countSubTables(const RtsPsiManager& client, const std::vector<uint64_t>& uids, uint64_t m,
                   uint8_t id)
{
  std::vector<uint64_t> perm;
  client.generateRandomPerm(perm, m, id);
  const std::set<uint64_t> distinct(uids.begin(), uids.end());
  std::vector<uint64_t> left(distinct.begin(), distinct.end());
  int count = 0;
  while (!left.empty()) {
    std::vector<bool> used(m, false);
    std::vector<uint64_t> later;
    for (uint64_t u : left) {
      const uint64_t a = perm[RtsPsiManager::hash(u, 0, m)];
      const uint64_t b = perm[RtsPsiManager::hash(u, 1, m)];
      if (used[a] || used[b]) {
        later.push_back(u);
        continue;
      }
      used[a] = used[b] = true;
    }
    left = std::move(later);
    ++count;
  }
  return count;
}

void indicatorVectors()
{
  const auto he = lattigo(8192, 8, false);
  for (int n : {1000, 10000}) {
    std::vector<uint64_t> source, other;
    for (int i = 0; i < n; ++i) {
      source.push_back(static_cast<uint64_t>(2 * i + 1));
      other.push_back(static_cast<uint64_t>(3 * i + 1));
    }
    DoubleTensor data({n, 1});
    RtsPsiManager s(*he, *he, 1, source, data, SECRET, 16);
    RtsPsiManager k(*he, *he, 2, other, data, SECRET, 16);
    CTileTensor table(*he);
    s.insertToHash(table);
    const int subTables = countSubTables(k, other, static_cast<uint64_t>(2 * n), 1);

    TTEncoder encoder(*he);
    DoubleTensor zeros(table.getShape().getOriginalSizes());
    auto ours = [&] {
      CTileTensor res(*he);
      k.generateIndicatorVector(1, res, table);
    };
    auto oneSubTable = [&] {
      CTileTensor e(*he);
      encoder.encodeEncrypt(e, table.getShape(), zeros, -1);
      e.sub(table);
      e.square();
      e.addScalar(-1, false);
      e.multiplyScalar(-1);
      e.multiplyOverDim(1);
    };
    const auto [a, b] = alternatingMedianSeconds(ours, oneSubTable, 3);
    std::printf("generateIndicatorVector %5d UIDs: %d sub-tables  ours %8.3f s  one sub-table "
                "%8.3f s  ratio %.2f (target <= %d)\n",
                n, subTables, a, b, a / b, subTables);
    std::fflush(stdout);
  }
}

void compactionAgainstProducts(int n, const std::shared_ptr<HeContext>& he)
{
  std::vector<uint64_t> uids;
  DoubleTensor data({n, 4});
  DoubleTensor x({n, 1});
  for (int i = 0; i < n; ++i) {
    uids.push_back(static_cast<uint64_t>(i + 1));
    for (int f = 0; f < 4; ++f)
      data.at(i, f) = 0.01 * (i + f);
    x.at(i, 0) = i % 3 == 0 ? 0 : 1;
  }
  RtsPsiManager s(*he, *he, 1, uids, data, SECRET, 8);
  TTShape shape;
  TTDim rows(n, he->slotCount());
  rows.setInterleaved(true, 1);
  shape.addDim(rows);
  shape.addDim(TTDim(1, 1));
  CTileTensor indicator(*he);
  TTEncoder(*he).encodeEncrypt(indicator, shape, x, -1);

  Encoder enc(*he);
  CTile tile(*he);
  enc.encodeEncrypt(tile, std::vector<double>(static_cast<size_t>(he->slotCount()), 0.5), -1);
  auto ours = [&] {
    CTileTensor res(*he);
    s.compaction(res, indicator);
  };
  auto products = [&] {
    CTile acc = tile;
    for (int k = 0; k < n * n; ++k) {
      CTile p = tile;
      p.multiplyRaw(tile);
      acc.addRaw(p);
    }
  };
  const auto [a, b] = alternatingMedianSeconds(ours, products, 3);
  std::printf("compaction n = %2d: ours %8.3f s  %4d raw products and additions %8.3f s  ratio "
              "%.2f (target <= 1.2)\n",
              n, a, n * n, b, a / b);
  std::fflush(stdout);
}

} // namespace

int main()
{
  indicatorVectors();
  compactionAgainstProducts(8, lattigo(8192, 9, false));
  compactionAgainstProducts(16, lattigo(16384, 17, false));
  if (availableGb() < 14) {
    std::printf("compaction n = 32: skipped, needs 14 GB for bootstrapping keys, %.1f GB "
                "available\n",
                availableGb());
    return 0;
  }
  compactionAgainstProducts(32, lattigo(16384, 15, true));
  std::printf("peak memory %.1f GB\n", peakMemoryGb());
  return 0;
}
