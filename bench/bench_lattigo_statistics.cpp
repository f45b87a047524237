// Cost of one chunk's addData of the encrypted statistics on lattigo for 1, 4 and 16
// columns, each beside its reference measured alternately in the same run: the
// simple statistics against the same tile-tensor operations called directly, the
// heatmap per pair against one direct covariance product, and the histogram per
// bin against two raw sign approximations. Targets: at most 1.1 (simple
// statistics) and 1.2 (histogram per bin). With --short, 1 and 4 columns on insecure
// rings of 1024 slots, one sample each.
//   usage: bench_lattigo_statistics [--short]
#include "BenchUtils.h"

#include "norvanta/ai/statistic/AnalysisData.h"
#include "norvanta/ai/statistic/AnalysisDataPlain.h"
#include "norvanta/ai/statistic/CenteredColumns.h"
#include "norvanta/ai/statistic/Heatmap.h"
#include "norvanta/ai/statistic/Histogram.h"
#include "norvanta/ai/statistic/SimpleStats.h"
#include "norvanta/hebase/lattigo/LattigoContext.h"
#include "norvanta/math/evaluator/TTFunctionEvaluator.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <sstream>
#include <vector>

using namespace norvanta;

namespace {

// Builds the chunk as CSV text without a header line, then parses and encrypts it. The values
// depend only on row and column, so repeated calls give the same samples, between 0 and 9.6: row
// 1, column 2 gives (37 + 22) % 97 / 10 = 5.9.
AnalysisData chunkOf(const HeContext& he, int rows, int cols)
{
  std::ostringstream csv;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      csv << (c ? "," : "") << ((r * 37 + c * 11) % 97) / 10.0 << (c + 1 == cols ? "\n" : "");
  std::istringstream in(csv.str());
  AnalysisData d(he);
  d.encodeEncrypt(AnalysisDataPlain(in, false));
  return d;
}

std::shared_ptr<LattigoContext> context(int slots, int depth, bool quick)
{
  HeConfigRequirement req =
      quick ? HeConfigRequirement::insecure(slots, depth, 30, 10) : HeConfigRequirement(slots, depth, 30, 10);
  // Must be set before init, which takes the finished requirement. Nothing timed on this context
  // may depend on a rotation.
  req.publicFunctions.setRotate(NO_ROTATIONS);
  auto he = std::make_shared<LattigoContext>();
  he->init(req);
  return he;
}

void momentStatistics(const HeContext& he, int cols, int runs)
{
  const AnalysisData d = chunkOf(he, 1000, cols);
  // One over the row count less one, so it has to change together with the 1000 rows requested
  // above.
  const double f = 1.0 / 999;
  // Unordered column pairs including each column with itself: 4 columns give 10, 16 give 136.
  const int pairs = cols * (cols + 1) / 2;
  bench::printAlternatingComparison(
      "simple_stats_cols_" + std::to_string(cols), "addData",
      [&] {
        // A new object for each run keeps chunks from accumulating across samples; its
        // construction is part of the measured time.
        SimpleStats s(he);
        s.setMetadata(d.getMetadata());
        s.addData(d);
      },
      "direct",
      [&] {
        const std::vector<CenteredColumns::Centring> centrings =
            CenteredColumns::computeCentrings(d.getMetadata());
        for (const CTileTensor& k : CenteredColumns::center(d.getData(), centrings)) {
          // The factor f enters here once and carries into the third and fourth powers, which are
          // both built from p2.
          CTileTensor p2 = k.getMultiplyScalar(f);
          p2.multiply(k);
          CTileTensor p3 = p2.getMultiply(k);
          CTileTensor q = k;
          q.multiplyScalar(SimpleStats::DEFAULT_KURTOSIS_SCALE);
          q.square();
          // Multiplying two squares gives f * scale^2 * k^4 with one fewer successive
          // multiplication than p3 times k would take.
          CTileTensor p4 = p2.getMultiply(q);
          // The sums come last because p3 and p4 need the per-sample values of p2, not its total.
          p2.sumTilesOverDim(0);
          p3.sumTilesOverDim(0);
          p4.sumTilesOverDim(0);
        }
      },
      runs);
  // Centred outside the timed lambdas, so the reference covers the product, scaling and sum alone.
  const std::vector<CTileTensor> centred =
      CenteredColumns::center(d.getData(), CenteredColumns::computeCentrings(d.getMetadata()));
  const auto [ours, product] = bench::alternatingMedianSeconds(
      [&] {
        Heatmap h(he);
        h.setMetadata(d.getMetadata());
        h.addData(d);
      },
      [&] {
        // If there is only one centred tensor, front and back coincide and this is a square.
        CTileTensor p = centred[0].getMultiply(centred.back());
        p.multiplyScalar(f);
        p.sumTilesOverDim(0);
      },
      runs);
  std::printf("heatmap_cols_%d per_pair %10.1f us   product %10.1f us   ratio %.3f\n", cols,
              ours / pairs * 1e6, product * 1e6, ours / pairs / product);
  std::fflush(stdout);
}

void histogram(const HeContext& he, int cols, int runs)
{
  const AnalysisData d = chunkOf(he, 1000, cols);
  const int bins = 4;
  nlohmann::json config = {{"bins", bins}};
  TTFunctionEvaluator fe(he);
  // One column suffices, since the reference stands for a single bin of a single column.
  const CTileTensor col = d.getData().getSlice(1, 0, 1);
  const auto [ours, signs] = bench::alternatingMedianSeconds(
      [&] {
        Histogram h(he);
        h.init(config);
        h.setMetadata(d.getMetadata());
        h.addData(d);
      },
      [&] {
        // The sign overwrites its argument, so each run starts from fresh copies.
        CTileTensor a = col, b = col;
        fe.signInPlace(a, 3, 1, 1.0, true);
        fe.signInPlace(b, 3, 1, 1.0, true);
      },
      runs);
  // With 4 columns and 4 bins, a sixteenth of the addData time is set against the two signs.
  const double perBin = ours / (cols * bins);
  std::printf("histogram_cols_%d per_bin %10.1f us   two_signs %10.1f us   ratio %.3f\n", cols,
              perBin * 1e6, signs * 1e6, perBin / signs);
  std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const bool quick = bench::shortMode(argc, argv);
  const int runs = quick ? 1 : 5;
  const std::vector<int> columns = quick ? std::vector<int>{1, 4} : std::vector<int>{1, 4, 16};
  {
    // The inner scope releases this context before the deeper one below is created.
    auto he = context(quick ? 1024 : 8192, 4, quick);
    for (int cols : columns)
      momentStatistics(*he, cols, runs);
  }
  // Also covers creating the context. A failure at a larger column count keeps the rows already
  // printed, and the exit code stays 0.
  try {
    auto he = context(quick ? 1024 : 16384, 17, quick);
    for (int cols : columns)
      histogram(*he, cols, runs);
  } catch (const std::exception& e) {
    std::printf("histogram: skipped: %s\n", e.what());
  }
  return 0;
}
