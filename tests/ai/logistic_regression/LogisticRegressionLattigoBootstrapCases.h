#pragma once

// Two and twenty gradient steps on the breast-cancer set, encrypted under lattigo:
// too deep for any chain, so the optimiser plans automatic bootstrapping, priced by
// the backend's stored measures. In the test command at security level 0, where the
// optimiser takes lattigo's insecure bootstrapping sets for tests
// (LogisticRegressionLattigoBootstrapTest.cpp); at 128 bits with the long tests
// (heavy/, NORVANTA_TEST_LONG=1: gigabytes of keys, so that program runs alone under
// the ctest resource lock heavy_memory). Each prints its time and peak memory.

#include "ai/logistic_regression/LogisticRegressionTestUtils.h"
#include "base/TestHelpers.h"
#include "hebase/lattigo/LattigoTestSets.h"

#include "norvanta/ai/HeModel.h"
#include "norvanta/ai/HeProfile.h"
#include "norvanta/ai/HeRunRequirements.h"
#include "norvanta/ai/ModelIoEncoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/lattigo/LattigoContext.h"
#include "norvanta/math/tiletensor/EncryptedData.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace norvanta::testutil {

using lattigotest::LattigoTestSet;
using lattigotest::SetName;

// The first `rows` rows of `t`.
inline std::shared_ptr<DoubleTensor> firstRows(const DoubleTensor& t, int rows)
{
  auto res = std::make_shared<DoubleTensor>(std::vector<int>{rows, t.getDimSize(1)});
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < t.getDimSize(1); ++c)
      res->at(r, c) = t.at(r, c);
  return res;
}

// `steps` full-batch steps over the first `samples` samples, encrypted, against the plain
// model's fit of as many (LogisticRegressionPlainTest holds it within 1e-9 of the
// generator's): every weight and the bias within `tolerance`; on the profile compiled
// for `planned` steps at the set's security level.
inline void fitAndCompare(const LattigoTestSet& set, int planned, int steps, double tolerance,
                          int samples = 569)
{
  const auto [allX, allY] = testutil::breastCancer();
  const auto x = firstRows(*allX, samples);
  const auto y = firstRows(*allY, samples);
  const auto plain = testutil::breastCancerPlain(steps, samples);

  HeRunRequirements req;
  req.setHeContextOptions({std::make_shared<LattigoContext>()});
  if (set.requirement.securityLevel == 0)
    req.setNotSecure();
  // Lattigo's bootstrappable sets of 2^14 slots (and 2^11 at level 0) keep 31 fractional
  // bits; the sets of 2^15 slots need more memory than the test machine has.
  req.setFractionalPartPrecision(30, true);
  testing::internal::CaptureStdout();
  const std::optional<HeProfile> p =
      HeModel::compile(*testutil::breastCancerPlain(planned, samples), req);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(p.has_value()) << out;
  ASSERT_TRUE(p->getHeConfigRequirement().automaticBootstrapping) << p->toString();
  ASSERT_GT(p->getModelMeasures().bootstraps, 0) << p->toString();
  ASSERT_EQ(p->getHeConfigRequirement().securityLevel, set.requirement.securityLevel);
  EXPECT_EQ(p->getHeConfigRequirement().numSlots, set.requirement.numSlots) << p->toString();

  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  const auto he = HeContext::create(p->getContextName(), p->getHeConfigRequirement());
  const auto model = plain->getEmptyHeModel(*he);
  model->encodeEncrypt(*plain, *p);
  const ModelIoEncoder encoder = model->createModelIoEncoder();
  EncryptedData in(*he);
  encoder.encodeEncrypt(in, {x, y});
  const auto t1 = Clock::now();
  model->fit(in, nullptr);
  const auto t2 = Clock::now();

  const auto fitted = std::dynamic_pointer_cast<LogisticRegressionPlain>(model->decryptDecode());
  ASSERT_TRUE(fitted);
  const std::vector<double> got = testutil::weightsThenBias(*fitted);
  const auto reference = testutil::breastCancerPlain(steps, samples);
  reference->fit({x, y});
  const std::vector<double> want = testutil::weightsThenBias(*reference);
  ASSERT_EQ(got.size(), want.size());
  double worst = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_NEAR(got[i], want[i], tolerance) << i;
    worst = std::max(worst, std::abs(got[i] - want[i]));
  }
  EXPECT_EQ(testutil::accuracy(got, *x, *y), testutil::accuracy(want, *x, *y));

  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
  };
  std::printf("%s, %d slots, layout %s: context, model and %d samples %.1f s, %d steps %.1f s "
              "(%d bootstraps planned), largest weight error %.2e, accuracy %.4f, peak memory "
              "%.1f GB\n",
              p->getContextName().c_str(), he->slotCount(),
              p->getTileLayout().tileLayoutToString().c_str(), samples, seconds(t0, t1),
              steps, seconds(t1, t2), p->getModelMeasures().bootstraps, worst,
              testutil::accuracy(got, *x, *y), static_cast<double>(usage.ru_maxrss) / (1 << 20));
}

// The bootstrapping keys, the rotation keys and the bootstraps: a peak of 8.0 GB. A
// step takes about 100 s on one core, nearly all of it in its 8 bootstraps. Five steps
// are too deep for any chain (four fit lattigo's classical set of 32768 slots), so the
// optimiser plans automatic bootstrapping for them; two of them, the second from the
// first one's bootstrapped weights, show how the fit tracks the plain one: 9.3e-6 from
// it measured (ten steps ended 2.3e-5 from it). A bias gradient bootstrapped before its
// scale had the bias 0.09 off after three steps; gradients scaled before their sums
// ended 9.6e-4 off after ten.
class LogisticRegressionLattigoBootstrapTest : public testing::TestWithParam<LattigoTestSet>
{
};

TEST_P(LogisticRegressionLattigoBootstrapTest, TwoStepsOfAFitTooDeepForAnyChainMeetThePlainFit)
{
  const LattigoTestSet& set = GetParam();
  NORVANTA_LONG_SET(set);
  NORVANTA_NEED_GB(set.neededGb);
  fitAndCompare(set, 5, 2, 5e-5);
}

// Twenty steps, 159 bootstraps on the secure set, stay on the plain fit: 5.0e-5 from it
// measured. They train on as many samples as a sixteenth of the slots holds: all 569 on
// the secure set; on the insecure one, whose 2048 slots take eight times the tiles, the
// first 128: 159 bootstraps too, 91 s, 3.0e-5 from the plain fit (all 569 took 3.4
// minutes there, 419 bootstraps; the first 64, one tile, 82 s and 139 bootstraps).
TEST_P(LogisticRegressionLattigoBootstrapTest, TwentyStepsOnBreastCancerMeetThePlainFit)
{
  const LattigoTestSet& set = GetParam();
  NORVANTA_LONG_SET(set);
  NORVANTA_NEED_GB(set.neededGb);
  fitAndCompare(set, 20, 20, 1e-3, std::min(569, set.requirement.numSlots / 16));
}

/// The insecure set for tests at 2048 slots: a peak of 0.7 GB; the two steps take 21 s,
/// the twenty 96 s.
inline LattigoTestSet toyFitSet() { return lattigotest::toyBootstrappingSet(1.5); }

/// N15QP880H16384H32: a peak of 8.0 GB; the twenty steps take about 25 minutes (159
/// bootstraps).
inline LattigoTestSet secureFitSet()
{
  return lattigotest::secureBootstrappingSet(9, "3 to 25 minutes and 9 GB at 16384 slots");
}

} // namespace norvanta::testutil
