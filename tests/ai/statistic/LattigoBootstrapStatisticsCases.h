#pragma once

// Simple statistics and the correlation heatmap on lattigo's bootstrappable chain of
// 15 levels, bootstrapping automatically between the moments: on its insecure set for
// tests in the test command (LattigoBootstrapStatisticsTest.cpp), on the secure set of
// 16384 slots with the long tests (heavy/, NORVANTA_TEST_LONG=1: gigabytes of keys, so
// that program runs alone under the ctest resource lock heavy_memory).

#include "norvanta/ai/statistic/StatisticOutput.h"
#include "norvanta/ai/statistic/StatisticsCalculator.h"
#include "norvanta/hebase/HeContext.h"

#include "ai/statistic/StatisticTestUtils.h"
#include "base/TestHelpers.h"
#include "hebase/lattigo/LattigoTestSets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

namespace norvanta::stattest {

using lattigotest::LattigoTestSet;
using lattigotest::SetName;
using nlohmann::json;

/// The insecure set peaked at 0.5 GB in 5 s; the secure one at 11.5 GB.
inline LattigoTestSet toyStatisticsSet() { return lattigotest::toyBootstrappingSet(1); }

inline LattigoTestSet secureStatisticsSet()
{
  return lattigotest::secureBootstrappingSet(12, "minutes and 12 GB at 16384 slots");
}

class LattigoBootstrapStatisticsTest : public testing::TestWithParam<LattigoTestSet>
{
};

TEST_P(LattigoBootstrapStatisticsTest, SimpleStatsAndHeatmapOfAThousandRows)
{
  const LattigoTestSet& set = GetParam();
  NORVANTA_LONG_SET(set);
  NORVANTA_NEED_GB(set.neededGb);
  auto he = HeContext::create("Lattigo_CKKS", set.requirement);

  std::vector<double> x, y;
  for (int i = 0; i < 1000; ++i) {
    x.push_back((i * 37) % 101 / 10.0);
    y.push_back(0.5 * x.back() + (i * 13) % 17 / 4.0);
  }
  auto data = encrypt(*he, plainFromColumns({"x", "y"}, {x, y}));
  StatisticsCalculator calc(*he, {{"simpleStats", {{"kurtosis_scales", {{"x", 0.2}, {"y", 0.15}}}}},
                                  {"heatmap", nlohmann::json::object()}});
  calc.setMetadata(data->getMetadata());
  calc.addData(*data);
  std::stringstream ss;
  calc.compute()->save(ss);
  const json res = loadStatisticOutput(*he, ss)->decryptDecode();

  for (const auto& [name, v] : {std::make_pair("x", x), std::make_pair("y", y)}) {
    const PlainMoments p = plainMoments(v);
    expectRelNear(p.mean, res["simpleStats"]["mean"][name].get<double>(), 1e-2, name);
    expectRelNear(p.variance, res["simpleStats"]["variance"][name].get<double>(), 1e-2, name);
    expectRelNear(p.skewness, res["simpleStats"]["skewness"][name].get<double>(), 1e-2, name);
    expectRelNear(p.kurtosis, res["simpleStats"]["kurtosis"][name].get<double>(), 1e-2, name);
  }
  const PlainMoments px = plainMoments(x), py = plainMoments(y);
  double cov = 0;
  for (int i = 0; i < 1000; ++i)
    cov += (x[i] - px.mean) * (y[i] - py.mean) / 999;
  EXPECT_NEAR(res["heatmap"]["data"][1]["value"].get<double>(),
              cov / std::sqrt(px.variance * py.variance), 1e-2);
}


} // namespace norvanta::stattest
