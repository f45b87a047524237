// Filtered queries of the encrypted table on the lattigo backend:
//  1. a filtered average over 8 batches of an 8-bit column on one thread against all
//     threads (target: speed-up at least 4 on 8 cores);
//  2. the same query on one thread against the multiplications it performs, counted on
//     the operation-counting simulator and timed on their own at the same chain indices
//     (target: ratio at most 1.15);
//  3. equality of 16-bit numbers in the complemented form against the plain form
//     (target: ratio at most 0.6).
// Usage: bench_lattigo_table [slots] (default 4096).

#include "norvanta/db/SQLUtils.h"
#include "norvanta/db/Table.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeConfigRequirement.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/mockup/MockupContext.h"

#include "BenchUtils.h"

#include <omp.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace norvanta;

namespace {

constexpr int BATCHES = 8;
constexpr int DEPTH = 7;

std::string csvOf(int rows)
{
  std::string csv = "age:HYBRID_BITWISE;8,price:NUM\n";
  for (int r = 0; r < rows; ++r)
    csv += std::to_string(r % 120 - 20) + "," + std::to_string((r % 13) * 0.25) + "\n";
  return csv;
}

std::unique_ptr<Table> tableOf(const HeContext& he, const std::string& csv)
{
  std::istringstream in(csv);
  return std::make_unique<Table>(he, in, false, true);
}

void filteredAverage(const Table& t, const Field& value)
{
  (void)t.averageQuery("price", "age", value, IS_GREATER);
}

// Multiplications (products and squares) of one filtered average, by levels below the top.
std::map<int, int> countedMultiplications(int slots, const std::string& csv)
{
  MockupContext sim;
  sim.init(HeConfigRequirement::insecure(slots, DEPTH, 40, 10));
  auto t = tableOf(sim, csv);
  const Field value = t->createCompareValue(30, "age", true);
  sim.startOperationCountTrack();
  filteredAverage(*t, value);
  sim.stopOperationCountTrack();
  std::map<int, int> res;
  const int top = sim.getTopChainIndex();
  for (int ci = 0; ci <= top; ++ci) {
    const int n = sim.getRunStats()->getOperationCount(RunStats::MULTIPLY_RAW, ci) +
                  sim.getRunStats()->getOperationCount(RunStats::SQUARE_RAW, ci);
    if (n > 0)
      res[top - ci] = n;
  }
  return res;
}

std::vector<CTile> bits(const HeContext& he, int value, int n, bool complemented)
{
  const Encoder enc(he);
  std::vector<CTile> res;
  for (int k = 0; k < n; ++k) {
    const int bit = (value >> k) & 1;
    res.emplace_back(he);
    const double slot = complemented ? 1 - bit : bit;
    enc.encodeEncrypt(res.back(), std::vector<double>(he.slotCount(), slot));
  }
  return res;
}

} // namespace

int main(int argc, char** argv)
{
  const int slots = argc > 1 ? std::atoi(argv[1]) : 4096;
  const int cores = omp_get_max_threads();
  auto he = HeContext::create("Lattigo_CKKS", HeConfigRequirement::insecure(slots, DEPTH, 40, 10));
  const std::string csv = csvOf(BATCHES * slots);
  auto table = tableOf(*he, csv);
  const Field value = table->createCompareValue(30, "age", true);
  std::printf("Encrypted table on lattigo: %d slots, %d batches of an 8-bit column, %d threads\n",
              slots, BATCHES, cores);
  std::fflush(stdout);

  // 1. One thread against all.
  {
    auto oneThread = [&] {
      omp_set_num_threads(1);
      filteredAverage(*table, value);
      omp_set_num_threads(cores);
    };
    auto allThreads = [&] { filteredAverage(*table, value); };
    const auto [one, all] = bench::alternatingMedianSeconds(oneThread, allThreads, 3);
    std::printf("filtered average: 1 thread %.3f s   %d threads %.3f s   speed-up %.2f "
                "(target >= 4 on 8 cores)\n",
                one, cores, all, one / all);
    std::fflush(stdout);
  }

  // 2. One thread against its own multiplications timed on their own.
  {
    const std::map<int, int> counted = countedMultiplications(slots, csv);
    int total = 0;
    for (const auto& [below, n] : counted)
      total += n;
    const int top = he->getTopChainIndex();
    std::map<int, std::pair<CTile, CTile>> operands;
    for (const auto& [below, n] : counted) {
      const Encoder enc(*he);
      CTile x(*he), y(*he);
      enc.encodeEncrypt(x, std::vector<double>(slots, 0.5), top - below);
      enc.encodeEncrypt(y, std::vector<double>(slots, 0.5), top - below);
      operands.emplace(below, std::make_pair(x, y));
    }
    auto query = [&] {
      omp_set_num_threads(1);
      filteredAverage(*table, value);
      omp_set_num_threads(cores);
    };
    auto multiplications = [&] {
      for (const auto& [below, n] : counted)
        for (int i = 0; i < n; ++i) {
          CTile p(operands.at(below).first);
          p.multiply(operands.at(below).second);
        }
    };
    const auto [ours, raw] = bench::alternatingMedianSeconds(query, multiplications, 3);
    std::printf("filtered average, 1 thread: query %.3f s   its %d multiplications alone %.3f s   "
                "ratio %.3f (target <= 1.15)\n",
                ours, total, raw, ours / raw);
    std::fflush(stdout);
  }

  // 3. Complemented against plain equality at 16 bits.
  {
    SQLUtils sql(*he);
    const auto a = bits(*he, 1234, 16, false);
    const auto b = bits(*he, 1234, 16, false);
    const auto bInv = bits(*he, 1234, 16, true);
    omp_set_num_threads(1);
    bench::printAlternatingComparison(
        "equality of 16 bits:", "complemented", [&] { (void)sql.isEqual(a, bInv, true); }, "plain",
        [&] { (void)sql.isEqual(a, b, false); }, 11);
    std::printf("(target: ratio <= 0.6)\n");
    std::fflush(stdout);
  }
  return 0;
}
