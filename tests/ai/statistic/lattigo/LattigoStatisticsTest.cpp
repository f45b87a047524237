/*
 * Repeats the moment and correlation checks on a Lattigo context instead of the simulator. A
 * thousand rows are encrypted in two chunks, passed through the calculator, saved, reloaded and
 * decrypted. The references are computed in the clear, with a tolerance of 1e-2 where the
 * simulator tests use 1e-3.
 */
#include "norvanta/ai/statistic/StatisticOutput.h"
#include "norvanta/ai/statistic/StatisticsCalculator.h"

#include "ai/statistic/StatisticTestUtils.h"
#include "hebase/lattigo/LattigoTestUtils.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace norvanta;
using namespace norvanta::stattest;
using nlohmann::json;

// The moment statistics need four levels per chunk, which the 8192-slot preset
// holds without bootstrapping.
TEST(LattigoStatisticsTest, SimpleStatsAndHeatmapOfAThousandRows)
{
  auto he = lattigotest::makeContext(lattigotest::req(8192, 4, 34, 10, 128, NO_ROTATIONS));
  std::vector<double> x, y;
  // The remainders are taken on integers before the division. Row 1 gives x = 37 / 10.0 = 3.7 and
  // y = 1.85 + 13 / 4.0 = 5.1. The shared half of x makes the columns correlate.
  for (int i = 0; i < 1000; ++i) {
    x.push_back((i * 37) % 101 / 10.0);
    y.push_back(0.5 * x.back() + (i * 13) % 17 / 4.0);
  }
  AnalysisMetadata merged(*he);
  std::vector<std::shared_ptr<AnalysisData>> chunks;
  // Chunks of 600 and 400 rows are kept until both are in merged, since the calculator needs the
  // complete metadata before it accepts the first one.
  for (int start : {0, 600}) {
    const int end = start == 0 ? 600 : 1000;
    chunks.push_back(encrypt(*he, plainFromColumns({"x", "y"}, {{x.begin() + start, x.begin() + end},
                                                                {y.begin() + start, y.begin() + end}})));
    merged.add(chunks.back()->getMetadata());
  }
  // Scales near 1 / max |x - mean| keep the fourth powers well above the noise.
  StatisticsCalculator calc(
      *he, {{"simpleStats", {{"kurtosis_scales", {{"x", 0.2}, {"y", 0.15}}}}}, {"heatmap", {}}});
  calc.setMetadata(merged);
  for (const auto& c : chunks)
    calc.addData(*c);
  std::stringstream ss;
  calc.compute()->save(ss);
  const json r = loadStatisticOutput(*he, ss)->decryptDecode();

  for (const auto& [name, v] : {std::make_pair("x", x), std::make_pair("y", y)}) {
    const PlainMoments p = plainMoments(v);
    expectRelNear(p.mean, r["simpleStats"]["mean"][name].get<double>(), 1e-2, name);
    expectRelNear(p.variance, r["simpleStats"]["variance"][name].get<double>(), 1e-2, name);
    expectRelNear(p.skewness, r["simpleStats"]["skewness"][name].get<double>(), 1e-2, name);
    expectRelNear(p.kurtosis, r["simpleStats"]["kurtosis"][name].get<double>(), 1e-2, name);
  }
  const PlainMoments px = plainMoments(x), py = plainMoments(y);
  // Divides by n - 1 = 999 like plainMoments(), so that the factor cancels in the correlation.
  double cov = 0;
  for (int i = 0; i < 1000; ++i)
    cov += (x[i] - px.mean) * (y[i] - py.mean) / 999;
  EXPECT_NEAR(r["heatmap"]["data"][1]["value"].get<double>(),
              cov / std::sqrt(px.variance * py.variance), 1e-2);
}
