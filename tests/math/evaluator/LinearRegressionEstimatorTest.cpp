/*
 * Holds LinearRegressionEstimator to its binary format, its seeded simulators, its two kinds of
 * fit, its bounds for the inverse and its refusals, on a mockup context of 128 slots. Samples
 * start as plain tensors, are packed or encrypted into tile tensors, go through a fit, and come
 * back as coefficients compared with plain numbers. The multiple fit takes x and y as two tensors
 * in one call, while the simple fit works on two-column batches added beforehand. Refusals are
 * matched by exact message or by exception type, often with a check that earlier state survived.
 */
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/evaluator/LinearRegressionEstimator.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

#include "base/TestHelpers.h"
#include "math/tiletensor/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

using namespace norvanta;
using norvanta::testutil::bytesOf;
using testutil::errorOf;

namespace {

class LinearRegressionEstimatorTest : public ::testing::Test
{
protected:
  std::unique_ptr<MockupContext> he = testutil::mockup(128, 45);

  // Uses the estimator's own static packer, so the tile layout is the one that addInput and
  // fitMultipleLinearRegression check for.
  std::shared_ptr<const CTileTensor> pack(const DoubleTensor& t) const
  {
    auto c = std::make_shared<CTileTensor>(*he);
    LinearRegressionEstimator::packDoubleTensor(*c, t);
    return c;
  }
};

// The size check is non-fatal: on a wrong count the test fails but the bytes are still returned
// for the caller's comparison.
std::string bytesOf(const LinearRegressionEstimator& e)
{
  std::ostringstream out;
  EXPECT_EQ(e.save(out), 44);
  return out.str();
}

} // namespace

TEST_F(LinearRegressionEstimatorTest, SavesTheSettingsAsFortyFourBytes)
{
  LinearRegressionEstimator e(*he);
  std::ostringstream expected;
  // The layout is two int32 (8 bytes), four doubles (32) and one int32 (4), which gives the 44.
  // The values are those of a freshly built estimator.
  BinIoUtils::writeInt32(expected, 0);
  BinIoUtils::writeInt32(expected, 1);
  for (double v : {0.0, 1.0, 0.0, 1.0})
    BinIoUtils::writeDouble(expected, v);
  BinIoUtils::writeInt32(expected, 5);
  EXPECT_EQ(bytesOf(e), expected.str());

  // The new values differ from the defaults in all seven settings, so a field that load skipped
  // would keep its default and show up in the byte comparison.
  LinearRegressionEstimator changed(*he);
  changed.setVerbosity(2);
  changed.setDistribution(LR_NORMAL_DISTRIBUTION);
  changed.setMinX(-1);
  changed.setMaxX(3);
  changed.setMeanX(0.5);
  changed.setStdX(2);
  changed.setInverseApproximationPrecision(9);
  const std::string saved = bytesOf(changed);
  std::istringstream in(saved);
  EXPECT_EQ(e.load(in), 44);
  EXPECT_EQ(bytesOf(e), saved);

  // A refused load leaves the settings as they were.
  std::string badDistribution = saved;
  // Offset 4 is where the second int32, the distribution, begins.
  badDistribution[4] = 3;
  std::istringstream bad(badDistribution);
  LinearRegressionEstimator fresh(*he);
  EXPECT_THROW(fresh.load(bad), std::runtime_error);
  // One byte short cuts into the last int32, after the other settings were readable. The fresh
  // estimator must still save its defaults, so load may not assign settings while it reads.
  std::istringstream shortRead(saved.substr(0, 43));
  EXPECT_THROW(fresh.load(shortRead), std::runtime_error);
  EXPECT_EQ(bytesOf(fresh), expected.str());
}

TEST_F(LinearRegressionEstimatorTest, SimulatesInputsFromThePinnedEngine)
{
  // The rows are pinned to 1e-12 for seed 42, so another engine, or another order of draws,
  // changes them and fails here.
  const DoubleTensor u =
      LinearRegressionEstimator::getSimulatedInputsUniformSimpleLR(0.5, 1.5, 2.0, 5.0, 3, 42);
  ASSERT_EQ(u.getShape(), (std::vector<int>{3, 2}));
  const double uniformRows[3][2] = {{2.588857476742187, 2.6691734755256182},
                                    {3.5369543260901843, 5.9834883162804067},
                                    {3.356085926952681, 6.2904128779967472}};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 2; ++j)
      EXPECT_NEAR(u.at(i, j), uniformRows[i][j], 1e-12) << i << "," << j;

  DoubleTensor x, y;
  LinearRegressionEstimator::getSimulatedInputsNormalMultipleLR(x, y, {2, 3, -1}, 1.0, 2.0, 2, 0.1,
                                                                -7);
  ASSERT_EQ(x.getShape(), (std::vector<int>{2, 2}));
  ASSERT_EQ(y.getShape(), (std::vector<int>{2, 1}));
  // The columns are x0, x1 and y, with phi[0] as the intercept. Row 0 gives 2 + 3 * 1.558835 -
  // 0.810817 = 5.865687, and the remaining 0.161470 in y is noise.
  const double multipleRows[2][3] = {{1.5588346899600629, 0.81081675566874978, 6.0271576968591543},
                                     {0.47899391841911587, -1.7198154459666233, 5.2939747480601476}};
  for (int i = 0; i < 2; ++i) {
    EXPECT_NEAR(x.at(i, 0), multipleRows[i][0], 1e-12) << i;
    EXPECT_NEAR(x.at(i, 1), multipleRows[i][1], 1e-12) << i;
    EXPECT_NEAR(y.at(i, 0), multipleRows[i][2], 1e-12) << i;
  }

  // Two is the smallest accepted phi, an intercept and one coefficient. The outputs are reused and
  // must shrink from two feature columns to one.
  LinearRegressionEstimator::getSimulatedInputsNormalMultipleLR(x, y, {2, 3}, 0, 1, 5, 1, 1);
  EXPECT_EQ(x.getShape(), (std::vector<int>{5, 1}));
  EXPECT_EQ(errorOf<std::invalid_argument>([&] {
              LinearRegressionEstimator::getSimulatedInputsNormalMultipleLR(x, y, {2}, 0, 1, 5, 1, 1);
            }),
            "Input simulation for LinearRegression failed: \"phi\" vector must be of size 2 or "
            "more. The given vector is of size 1.");
  // The refused call must leave x with the shape from the call before it.
  EXPECT_EQ(x.getShape(), (std::vector<int>{5, 1}));
  // A plain tensor cannot be empty: no samples is refused.
  EXPECT_EQ(errorOf<std::invalid_argument>(
                [] { LinearRegressionEstimator::getSimulatedInputsUniformSimpleLR(0, 1, 0, 1, 0, 3); }),
            "Input simulation for LinearRegression failed: numSamples must be positive, received 0");
  const DoubleTensor n = LinearRegressionEstimator::getSimulatedInputsNormalSimpleLR(0, 1, 0, 1, 4, 3);
  EXPECT_EQ(n.getShape(), (std::vector<int>{4, 2}));
  for (int i = 0; i < 4; ++i)
    EXPECT_TRUE(std::isfinite(n.at(i, 0)) && std::isfinite(n.at(i, 1)));
}

TEST_F(LinearRegressionEstimatorTest, FitsMultipleRegressionInClosedForm)
{
  DoubleTensor x, y;
  LinearRegressionEstimator::getSimulatedInputsNormalMultipleLR(x, y, {2, 3, -1}, 1.0, 1.0, 100,
                                                                0.1, 5);
  LinearRegressionEstimator e(*he);
  std::vector<std::shared_ptr<const CTileTensor>> in;
  // The order matters: the fit reads the first tensor as xTrain and the second as yTrain.
  e.encodeEncrypt(in, {std::make_shared<DoubleTensor>(x), std::make_shared<DoubleTensor>(y)});
  ASSERT_EQ(in.size(), 2u);
  e.fitMultipleLinearRegression(in);
  std::vector<double> phi = e.decryptDecodePhi();
  ASSERT_EQ(phi.size(), 3u);
  // The comparison is with the coefficients that generated the data, so the tolerance has to cover
  // sampling noise as well as the error of the encrypted computation.
  EXPECT_NEAR(phi[0], 2, 0.05);
  EXPECT_NEAR(phi[1], 3, 0.05);
  EXPECT_NEAR(phi[2], -1, 0.05);
  // A second fit must replace the coefficients; appending them would give six.
  e.fitMultipleLinearRegression(in);
  EXPECT_EQ(e.decryptDecodePhi().size(), 3u);
}

TEST_F(LinearRegressionEstimatorTest, FitsSimpleRegressionLikeLeastSquares)
{
  const DoubleTensor data =
      LinearRegressionEstimator::getSimulatedInputsUniformSimpleLR(0.5, 2.0, 0, 1, 100, 17);
  const DoubleTensor more =
      LinearRegressionEstimator::getSimulatedInputsUniformSimpleLR(0.5, 2.0, 0, 1, 60, 18);
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  int n = 0;
  // The sums run over both batches, n = 160, because the estimator is expected to fit the union of
  // its added inputs, not the last one.
  for (const DoubleTensor* d : {&data, &more})
    for (int i = 0; i < d->getDimSize(0); ++i, ++n) {
      sx += d->at(i, 0);
      sy += d->at(i, 1);
      sxx += d->at(i, 0) * d->at(i, 0);
      sxy += d->at(i, 0) * d->at(i, 1);
    }
  // Ordinary least squares from running sums. The points (0,1) and (1,3) give slope (3 - 1 * 4 /
  // 2) / (1 - 1 * 1 / 2) = 2 and intercept 4 / 2 - 2 * 1 / 2 = 1.
  const double slope = (sxy - sx * sy / n) / (sxx - sx * sx / n);
  const double intercept = sy / n - slope * sx / n;

  LinearRegressionEstimator e(*he);
  // Fitting without input trips an assertion, and the same object must remain usable for the real
  // fit that follows.
  EXPECT_THROW(e.fitSimpleLinearRegression(), assert_error);
  e.addInput(pack(data));
  e.addInput(pack(more));
  e.fitSimpleLinearRegression();
  TTEncoder enc(*he);
  EXPECT_NEAR(enc.decryptDecodeDouble(e.getPhi1()).at(0), slope, 1e-2);
  EXPECT_NEAR(enc.decryptDecodeDouble(e.getPhi0()).at(0), intercept, 1e-2);
}

TEST_F(LinearRegressionEstimatorTest, PredictsTheInverseIntervalFromTheDistribution)
{
  LinearRegressionEstimator e(*he);
  const int n = 100;
  // The bounded quantity is the denominator of the slope, sxx - sx * sx / n. For uniform x on [0,
  // 1] its mean is about n / 12, so n = 100 gives 8.333 plus or minus 2.236, or 6.097 to 10.569.
  // The clamp at 0 matters for small n, up to 7.
  auto [low, high] = e.inverseBounds(n);
  EXPECT_NEAR(low, std::max(0.0, n / 12.0 - 3 * std::sqrt(n / 180.0)), 1e-9);
  EXPECT_NEAR(high, n / 12.0 + 3 * std::sqrt(n / 180.0), 1e-9);
  e.setDistribution(LR_UNKNOWN_DISTRIBUTION);
  e.setMinX(-1);
  e.setMaxX(3);
  // With just a range known, the variance is at most a quarter of the squared width: 4 * 4 / 4 =
  // 4, hence 400 for 100 samples. The lower bound is 0 because the samples could all be equal.
  std::tie(low, high) = e.inverseBounds(n);
  EXPECT_EQ(low, 0);
  EXPECT_NEAR(high, n * 4.0, 1e-9);
  e.setDistribution(LR_NORMAL_DISTRIBUTION);
  e.setStdX(2);
  std::tie(low, high) = e.inverseBounds(n);
  // For normal x the quantity is the variance times a chi-square value with n - 1 = 99 degrees of
  // freedom: mean 99 * 4 = 396, deviation 4 * sqrt(198) = 56.28, so about 227.1 to 564.9.
  EXPECT_NEAR(high, 99 * 4 + 3 * 4 * std::sqrt(198.0), 1e-9);
  EXPECT_NEAR(low, 99 * 4 - 3 * 4 * std::sqrt(198.0), 1e-9);
}

TEST_F(LinearRegressionEstimatorTest, RefusesMalformedInputsBeforeAnyChange)
{
  LinearRegressionEstimator e(*he);
  const auto x100 = pack(DoubleTensor({100, 2}));
  const auto y99 = pack(DoubleTensor({99, 1}));
  const auto y100 = pack(DoubleTensor({100, 1}));
  const auto y100wide = pack(DoubleTensor({100, 2}));
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { e.fitMultipleLinearRegression({x100, y100, y100}); }),
            "LinearRegression fit failed. Exactly two inputs were expected. 3 inputs are received.");
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { e.fitMultipleLinearRegression({x100, y99}); }),
            "LinearRegression fit failed due to unmatching number of samples between xTrain and "
            "yTrain. xTrain has 100 samples, while yTrain has 99 smaples");
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { e.fitMultipleLinearRegression({x100, y100wide}); }),
            "LinearRegression fit failed: the second dimension of yTrain must have an original "
            "size of 1.");
  // Tiles of 64 by 2 also fill 128 slots, but they spread the 100 samples over two tiles, whereas
  // the fit wants one column per tile.
  auto narrow = std::make_shared<CTileTensor>(*he);
  TTEncoder(*he).encodeEncrypt(*narrow, TTShape({64, 2}), DoubleTensor({100, 1}));
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { e.fitMultipleLinearRegression({narrow, y100}); }),
            "LinearRegression fit expects 2 dimensional input with tile sizes [he.slotCount(), 1]");
  // None of the refused fits may leave coefficients behind.
  EXPECT_TRUE(e.getPhi().empty());

  EXPECT_EQ(errorOf<std::invalid_argument>([&] { e.addInput(pack(DoubleTensor({10, 3}))); }),
            "expecting input tensor to be of shape [samples/slotCount, 2/1]");
  // The list starts with one entry so that a refused call that cleared or extended it would be
  // noticed.
  std::vector<std::shared_ptr<const CTileTensor>> out = {x100};
  EXPECT_EQ(errorOf<std::invalid_argument>(
                [&] { e.encodeEncrypt(out, {std::make_shared<DoubleTensor>(DoubleTensor({4, 1}))}); }),
            "encodeEncrypt failed: Expecting two inputs, but 1 were received");
  EXPECT_EQ(out.size(), 1u);
}
