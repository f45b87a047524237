#ifdef NORVANTA_HAVE_LATTIGO

// Simple statistics and the correlation heatmap on lattigo's smallest bootstrappable
// preset, bootstrapping automatically between the moments: gigabytes of keys. This
// program runs alone (the ctest resource lock heavy_memory).

#include "norvanta/ai/statistic/StatisticOutput.h"
#include "norvanta/ai/statistic/StatisticsCalculator.h"
#include "norvanta/hebase/HeContext.h"

#include "ai/statistic/StatisticTestUtils.h"
#include "base/TestHelpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

using namespace norvanta;
using namespace norvanta::stattest;
using nlohmann::json;

TEST(LattigoBootstrapStatisticsTest, SimpleStatsAndHeatmapOfAThousandRows)
{
  NORVANTA_NEED_GB(12); // measured peak 11.5 GB
  HeConfigRequirement r;
  r.numSlots = 16384;
  r.multiplicationDepth = 10;
  r.fractionalPartPrecision = 31;
  r.integerPartPrecision = 20;
  r.securityLevel = 128;
  r.bootstrappable = true;
  r.automaticBootstrapping = true;
  auto he = HeContext::create("Lattigo_CKKS", r);

  std::vector<double> x, y;
  for (int i = 0; i < 1000; ++i) {
    x.push_back((i * 37) % 101 / 10.0);
    y.push_back(0.5 * x.back() + (i * 13) % 17 / 4.0);
  }
  auto data = encrypt(*he, plainFromColumns({"x", "y"}, {x, y}));
  StatisticsCalculator calc(
      *he, {{"simpleStats", {{"kurtosis_scales", {{"x", 0.2}, {"y", 0.15}}}}}, {"heatmap", {}}});
  calc.setMetadata(data->getMetadata());
  calc.addData(data->getData());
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

#endif
