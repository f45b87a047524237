#ifdef NORVANTA_HAVE_LATTIGO

// Two and twenty gradient steps on the breast-cancer set, encrypted under lattigo:
// too deep for any chain, so the optimiser plans automatic bootstrapping, priced by
// the backend's stored measures. The bootstrapping keys take gigabytes: this program
// runs alone (the ctest resource lock heavy_memory) and prints its time and peak
// memory.

#include "ai/logistic_regression/LogisticRegressionTestUtils.h"
#include "base/TestHelpers.h"

#include "norvanta/ai/HeModel.h"
#include "norvanta/ai/HeProfile.h"
#include "norvanta/ai/HeRunRequirements.h"
#include "norvanta/ai/ModelIoEncoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/lattigo/LattigoContext.h"
#include "norvanta/math/tiletensor/EncryptedData.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

using namespace norvanta;

namespace {

// `steps` full-batch steps, encrypted, against the generator's plain fit of as many:
// every weight and the bias within `tolerance`; on the profile compiled for `planned`
// steps.
void fitAndCompare(int planned, int steps, double tolerance)
{
  const auto [x, y] = testutil::breastCancer();
  const auto plain = testutil::breastCancerPlain(steps);

  HeRunRequirements req;
  req.setHeContextOptions({std::make_shared<LattigoContext>()});
  // Lattigo's bootstrappable set of 2^14 slots keeps 31 fractional bits; the sets of
  // 2^15 slots need more memory than the test machine has.
  req.setFractionalPartPrecision(30, true);
  testing::internal::CaptureStdout();
  const std::optional<HeProfile> p = HeModel::compile(*testutil::breastCancerPlain(planned), req);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(p.has_value()) << out;
  ASSERT_TRUE(p->getHeConfigRequirement().automaticBootstrapping) << p->toString();
  ASSERT_GT(p->getModelMeasures().bootstraps, 0) << p->toString();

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
  const std::vector<double> want = testutil::breastCancerPlainFit(steps);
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
  std::printf("%s, %d slots, layout %s: context, model and samples %.1f s, %d steps %.1f s "
              "(%d bootstraps planned), largest weight error %.2e, accuracy %.4f, peak memory "
              "%.1f GB\n",
              p->getContextName().c_str(), he->slotCount(),
              p->getTileLayout().tileLayoutToString().c_str(), seconds(t0, t1),
              steps, seconds(t1, t2), p->getModelMeasures().bootstraps, worst,
              testutil::accuracy(got, *x, *y), static_cast<double>(usage.ru_maxrss) / (1 << 20));
}

} // namespace

// The bootstrapping keys, the rotation keys and the bootstraps: a peak of 8.0 GB. A
// step takes about 100 s on one core, nearly all of it in its 8 bootstraps. Five steps
// are too deep for any chain (four fit lattigo's classical set of 32768 slots), so the
// optimiser plans automatic bootstrapping for them; two of them, the second from the
// first one's bootstrapped weights, show how the fit tracks the plain one: 9.3e-6 from
// it measured (ten steps ended 2.3e-5 from it). A bias gradient bootstrapped before its
// scale had the bias 0.09 off after three steps; gradients scaled before their sums
// ended 9.6e-4 off after ten.
TEST(LogisticRegressionLattigoBootstrapTest, TwoStepsOfAFitTooDeepForAnyChainMeetThePlainFit)
{
  NORVANTA_NEED_GB(9);
  fitAndCompare(5, 2, 5e-5);
}

TEST(LogisticRegressionLattigoBootstrapTest, TwentyStepsOnBreastCancerMeetThePlainFit)
{
  NORVANTA_LONG_TEST("about 25 minutes on lattigo (159 bootstraps)");
  NORVANTA_NEED_GB(9);
  fitAndCompare(20, 20, 1e-3);  // 5.0e-5 measured
}

#endif
