/*
 * Supplies the ARIMA tests with profiles, plain models and series. A model is either given fixed
 * coefficients, ready to forecast, or set up for training on a known number of samples. The series
 * come from a known ARMA process, so the tests have data with real structure to fit.
 */
#pragma once

#include "norvanta/ai/HeProfile.h"
#include "norvanta/ai/arima/ArimaPlain.h"
#include "norvanta/hebase/HeConfigRequirement.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/TTShape.h"

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace testutil {

// The tile is a single column of all slots, so a series runs along its first dimension.
inline norvanta::HeProfile arimaProfile(int slots, int depth, bool encrypted,
                                        const std::string& context = "Mockup_Mockup")
{
  using namespace norvanta;
  return HeProfile::createForTest(HeConfigRequirement::insecure(slots, depth, 40, 10), TTShape({slots, 1}),
                                  "Default", -1, encrypted, false, NONE, context);
}

// The phi values alternate, so p = 3 gives {0.45, -0.2, 0.45}. Without varw the model is still
// valid, and its error variance stays NaN.
inline std::shared_ptr<norvanta::ArimaPlain> pretrainedArima(int p, int d, int n, bool withVarw = true)
{
  norvanta::PlainModelHyperParams hp;
  hp.setNumValuesUsedForPrediction(n);
  hp.setP(p);
  hp.setD(d);
  hp.setMu(0.05);
  std::vector<double> phi;
  for (int i = 0; i < p; ++i)
    phi.push_back(i % 2 ? -0.2 : 0.45);
  hp.setPhi(phi);
  hp.setTheta1(0.3);
  if (withVarw)
    hp.setVarw(0.7);
  auto plain = std::make_shared<norvanta::ArimaPlain>();
  plain->init(hp, {}, {});
  return plain;
}

inline std::shared_ptr<norvanta::ArimaPlain> trainableArima(int p, int d, int numSamples)
{
  norvanta::PlainModelHyperParams hp;
  // Must be set even though training does not use a window here, because init refuses the unset
  // value -1.
  hp.setNumValuesUsedForPrediction(0);
  hp.setP(p);
  hp.setD(d);
  hp.setTrainable(true);
  hp.setNumSamples(numSamples);
  auto plain = std::make_shared<norvanta::ArimaPlain>();
  plain->init(hp, {}, {});
  return plain;
}

/// An ARMA(2, 1) series y(t) = 0.2 + 0.5 y(t-1) - 0.3 y(t-2) + w(t) + 0.5 w(t-1), w normal
/// of the given deviation, from a fixed seed; `integrate` sums it once (an ARIMA(2,1,1)).
inline std::vector<double> armaSeries(int n, double sigma, bool integrate, unsigned seed = 7)
{
  std::mt19937 gen(seed);
  std::normal_distribution<double> noise(0, sigma);
  // The recursion starts from zeros, so 50 extra values are generated and dropped to let that
  // start fade.
  std::vector<double> y(n + 50, 0);
  double prevW = 0;
  for (int t = 2; t < n + 50; ++t) {
    const double w = noise(gen);
    y[t] = 0.2 + 0.5 * y[t - 1] - 0.3 * y[t - 2] + w + 0.5 * prevW;
    prevW = w;
  }
  std::vector<double> res(y.begin() + 50, y.end());
  // A running sum that keeps the first value: {1, 2, 3} becomes {1, 3, 6}. Differencing it once
  // gives back the values from the second one on.
  if (integrate)
    for (int t = 1; t < n; ++t)
      res[t] += res[t - 1];
  return res;
}

inline std::shared_ptr<norvanta::DoubleTensor> seriesTensor(const std::vector<double>& v)
{
  auto t = std::make_shared<norvanta::DoubleTensor>(std::vector<int>{static_cast<int>(v.size()), 1});
  for (size_t i = 0; i < v.size(); ++i)
    t->at(static_cast<int>(i), 0) = v[i];
  return t;
}

} // namespace testutil
