/*
 * Trains ARIMA models on encrypted series and compares the decrypted coefficients with a reference
 * computed in double precision. The estimate function is that reference, and it also reports the
 * quantities the encrypted fit has to invert, so a test can first prove that its series keeps them
 * in range. The train helper runs the whole encrypted path, from encoding the model to decrypting
 * the result. The other tests cover refused or doubtful sample counts, a series from a foreign
 * context and the order of the verbose output.
 */
#include "norvanta/ai/ModelIoEncoder.h"
#include "base/CapturedWarnings.h"
#include "norvanta/ai/arima/Arima.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/tiletensor/EncryptedData.h"

#include "ai/arima/ArimaTestUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <numeric>
#include <sstream>

using namespace norvanta;
using testutil::arimaProfile;
using testutil::seriesTensor;

namespace {

constexpr int SLOTS = 512;

// Carries the fitted coefficients together with the intermediate values that the encrypted fit
// divides by. The det field is filled for p = 2 only and stays 0 for other orders.
struct Moments
{
  std::vector<double> phi;
  double mu = 0, theta1 = 0, varw = 0;
  // The quantities the encrypted estimator inverts.
  double gamma1 = 0, residualVar = 0, theta1Squared = 0, det = 0;
};

// Averages the half-open range [from, to), which must not be empty because its length is the
// divisor.
double meanOf(const std::vector<double>& v, int from, int to)
{
  return std::accumulate(v.begin() + from, v.begin() + to, 0.0) / (to - from);
}

// The same method-of-moments estimator in double precision.
Moments estimate(std::vector<double> x, int p, int d)
{
  // Differencing in place works front to back because x[j + 1] is still unchanged when x[j] is
  // overwritten: {1, 2, 4, 7} becomes {1, 2, 3, 7}, and dropping the stale last value leaves {1,
  // 2, 3}.
  if (d == 1) {
    for (size_t j = 0; j + 1 < x.size(); ++j)
      x[j] = x[j + 1] - x[j];
    x.pop_back();
  }
  const int n = static_cast<int>(x.size());
  const double m = meanOf(x, 0, n);
  double sq = 0;
  for (double v : x)
    sq += v * v;
  // gamma[0] is the variance and gamma[k] the covariance at lag k. The loop goes up to lag p + 1
  // because the equations for phi start at lag 2, beyond the reach of a first-order moving
  // average.
  std::vector<double> gamma = {sq / n - m * m};
  for (int i = 0; i <= p; ++i) {
    double s = 0;
    for (int j = i + 1; j < n; ++j)
      s += x[j] * x[j - i - 1];
    // Lag i + 1 leaves n - 1 - i pairs. Each side of the pairs gets the mean of just the samples
    // it uses, so the two means differ slightly from the overall one.
    gamma.push_back(s / (n - 1 - i) - meanOf(x, i + 1, n) * meanOf(x, 0, n - 1 - i));
  }
  Moments r;
  r.gamma1 = gamma[1];
  if (p == 1) {
    r.phi = {gamma[2] / gamma[1]};
  } else {
    // Gaussian elimination on A(e, u) = gamma(|e + 1 - u|), b(e) = gamma(e + 2).
    std::vector<std::vector<double>> a(p, std::vector<double>(p + 1));
    // For p = 2 the rows are [gamma1, gamma0 | gamma2] and [gamma2, gamma1 | gamma3], with the
    // right-hand side kept in column p.
    for (int e = 0; e < p; ++e) {
      for (int u = 0; u < p; ++u)
        a[e][u] = gamma[std::abs(e + 1 - u)];
      a[e][p] = gamma[e + 2];
    }
    // Taken before the elimination, which overwrites the matrix. For p = 2 it equals gamma1^2 -
    // gamma0 * gamma2.
    r.det = p == 2 ? a[0][0] * a[1][1] - a[0][1] * a[1][0] : 0;
    // Rows are not exchanged, so each pivot must be nonzero; the first one is gamma(1).
    for (int c = 0; c < p; ++c)
      for (int e = c + 1; e < p; ++e) {
        const double f = a[e][c] / a[c][c];
        for (int u = c; u <= p; ++u)
          a[e][u] -= f * a[c][u];
      }
    r.phi.assign(p, 0);
    // Back substitution runs from the last row up, since row e needs the phi values after it.
    for (int e = p - 1; e >= 0; --e) {
      double s = a[e][p];
      for (int u = e + 1; u < p; ++u)
        s -= a[e][u] * r.phi[u];
      r.phi[e] = s / a[e][e];
    }
  }
  // Follows from the stationary mean: m = mu + m * sum(phi).
  r.mu = m * (1 - std::accumulate(r.phi.begin(), r.phi.end(), 0.0));
  // The first p entries have no full history and stay 0; the sums below start at p to leave them
  // out.
  std::vector<double> e(n, 0);
  for (int j = p; j < n; ++j) {
    double ar = r.mu;
    for (int i = 0; i < p; ++i)
      ar += r.phi[i] * x[j - i - 1];
    e[j] = x[j] - ar;
  }
  const double me = meanOf(e, p, n);
  double se = 0, c = 0;
  for (int j = p; j < n; ++j)
    se += e[j] * e[j];
  for (int j = p; j + 1 < n; ++j)
    c += e[j] * e[j + 1];
  r.residualVar = se / (n - p) - me * me;
  // Lag-one autocorrelation of the residuals, which have n - p values but only n - p - 1
  // neighbouring pairs.
  const double corr = (c / (n - p - 1) - me * me) / r.residualVar;
  // An odd cubic turns the correlation into theta1 without solving an equation, and keeps its
  // sign: a correlation of 0.4 gives about 0.52.
  r.theta1 = corr * (3.6117925383151372 * corr * corr + 0.7326498668393175);
  r.theta1Squared = r.theta1 * r.theta1;
  // Uses the lag-one equation: gamma1 minus the autoregressive part equals theta1 * varw. Hence
  // theta1 must not be 0 in the division below.
  double num = gamma[1] - r.phi[0] * gamma[0];
  for (int i = 1; i < p; ++i)
    num -= r.phi[i] * gamma[i];
  r.varw = num / r.theta1;
  return r;
}

// The model is encoded before its encoder is created, and the fit takes the first batch of the
// encrypted series with no labels. The number of samples comes from the series itself, so both
// agree.
std::shared_ptr<ArimaPlain> train(const HeContext& he, const HeProfile& profile, const std::vector<double>& series,
                                  int p, int d, bool verbose = false)
{
  Arima model(he);
  auto plain = testutil::trainableArima(p, d, static_cast<int>(series.size()));
  plain->setVerbose(verbose);
  model.encodeEncrypt(*plain, profile);
  const ModelIoEncoder encoder = model.createModelIoEncoder();
  EncryptedData in(he);
  encoder.encodeEncrypt(in, {seriesTensor(series)});
  model.fit(in.getBatch(0).getItems(), nullptr);
  EXPECT_TRUE(model.isCoefsComputed());
  return std::dynamic_pointer_cast<ArimaPlain>(model.decryptDecode());
}

void expectInRange(double v, double lo, double hi, const std::string& what)
{
  EXPECT_TRUE(v >= lo && v <= hi) << what << " = " << v << " outside [" << lo << ", " << hi << "]";
}

} // namespace

// For d = 1 the series is the integrated one, so the differencing inside both estimators gets back
// to a stationary series. The range checks come before the training, so a failure there points at
// the data rather than at the fit.
TEST(ArimaFitTest, MatchesTheMomentEstimatorInDoublePrecision)
{
  const HeProfile profile = arimaProfile(SLOTS, 120, true);
  auto he = HeContext::create("Mockup_Mockup", profile.getHeConfigRequirement());
  for (int d : {0, 1}) {
    const std::vector<double> series = testutil::armaSeries(500, 0.6, d == 1);
    for (int p : {1, 2}) {
      SCOPED_TRACE("p " + std::to_string(p) + " d " + std::to_string(d));
      const Moments ref = estimate(series, p, d);
      // The fixture keeps every inverted quantity where the approximations hold.
      if (p == 1)
        expectInRange(ref.gamma1, 0.01, 2.5, "gamma(1)");
      else
        expectInRange(ref.det * ref.det, 0.001, 10, "det(A)^2");
      expectInRange(ref.residualVar, 0.01, 2.5, "residual variance");
      expectInRange(ref.theta1Squared, 0.01, 2.5, "theta1^2");
      const auto trained = train(*he, profile, series, p, d);
      ASSERT_EQ(static_cast<size_t>(p), trained->phi.size());
      for (int i = 0; i < p; ++i)
        EXPECT_NEAR(ref.phi[i], trained->phi[i], 1e-2) << i;
      EXPECT_NEAR(ref.mu, trained->mu, 1e-2);
      EXPECT_NEAR(ref.theta1, trained->theta1, 1e-2);
      EXPECT_NEAR(ref.varw, trained->varw, 1e-2);
      EXPECT_EQ(p, trained->p);
      EXPECT_EQ(d, trained->d);
      // The decrypted model forecasts.
      EXPECT_TRUE(std::isfinite(trained->predict({seriesTensor(series)}).at(0)->at(0, 0)));
    }
  }
}

TEST(ArimaFitTest, WarnsAboutShortSeriesAndRefusesTooShortOnes)
{
  const HeProfile profile = arimaProfile(64, 120, true);
  auto he = HeContext::create("Mockup_Mockup", profile.getHeConfigRequirement());
  const std::vector<double> series = testutil::armaSeries(30, 0.6, false);
  {
    // The warning must reach the warning capture exactly once, as a DATA warning, and must not
    // appear on standard output.
    CapturedWarnings warnings;
    testing::internal::CaptureStdout();
    train(*he, profile, series, 2, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("too short"), std::string::npos);
    EXPECT_NE(std::string::npos,
              warnings.text.find("Warning: The input series is too short (30 elements)"));
    EXPECT_EQ(warnings.kinds, std::vector<WarningKind>({WarningKind::DATA}));
  }

  // Too few samples for the fit's covariances is refused before anything is encrypted (3
  // reached an assertion inside the fit, 2 its refusal of a series of p values or fewer).
  for (const int samples : {2, 3}) {
    Arima model(*he);
    try {
      model.encodeEncrypt(*testutil::trainableArima(2, 0, samples), profile);
      FAIL() << samples;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ("An encrypted ARIMA fit of p = 2 after d = 0 differencings needs p + d + 2 "
                "samples, and numSamples is " + std::to_string(samples) + ": set it to 4 or more",
                std::string(e.what()));
    }
  }

  // A series encrypted under another context is refused before anything is computed.
  auto other = HeContext::create("Mockup_Mockup", profile.getHeConfigRequirement());
  Arima foreign(*other);
  foreign.encodeEncrypt(*testutil::trainableArima(2, 0, 30), profile);
  EncryptedData foreignIn(*other);
  foreign.createModelIoEncoder().encodeEncrypt(foreignIn, {seriesTensor(series)});
  Arima fresh(*he);
  fresh.encodeEncrypt(*testutil::trainableArima(2, 0, 30), profile);
  EXPECT_THROW(fresh.fit(foreignIn.getBatch(0).getItems(), nullptr), std::invalid_argument);
  EXPECT_FALSE(fresh.isCoefsComputed());
}

TEST(ArimaFitTest, AVerboseTrainingPrintsItsStatisticsInOrder)
{
  const HeProfile profile = arimaProfile(64, 120, true);
  auto he = HeContext::create("Mockup_Mockup", profile.getHeConfigRequirement());
  testing::internal::CaptureStdout();
  train(*he, profile, testutil::armaSeries(40, 0.6, false), 1, 0, true);
  const std::string out = testing::internal::GetCapturedStdout();
  // Each search starts one character past the previous hit, so repeated labels such as VAR have to
  // occur again at a later place, and a label printed too early is not found.
  size_t at = 0;
  for (const char* label : {"Running Arima::computeCoefs", "MEAN", "VAR", "COV1=", "COV2=", "phi1 = ", "mu",
                            "VAR", "meanY", "VARY", "COVY", "CORY", "theta1", "varw"}) {
    const size_t found = out.find(label, at);
    ASSERT_NE(std::string::npos, found) << label << " after " << at << " in\n" << out;
    at = found + 1;
  }
}
