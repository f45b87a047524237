/*
 * Holds an ARIMA(p, d, 1) model in the clear and forecasts the next value of a series with it.
 * doInit takes the orders and, unless the model is trainable, the coefficients from the
 * hyper-parameters. predictImpl differences the series if d is 1, runs the residual recursion over
 * it using predictByAr for the autoregressive part, and undoes the differencing at the end. A
 * trainable model keeps phi empty, which is how predictImpl recognises that it cannot forecast.
 * getEmptyHeModel supplies the encrypted counterpart.
 */
#include "norvanta/ai/arima/ArimaPlain.h"
#include "norvanta/ai/ModelIoEncoder.h"
#include "norvanta/ai/ModelIoEncoderImpl.h"
#include "norvanta/ai/PlainModelRegistry.h"
#include "norvanta/ai/arima/Arima.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/PrintUtils.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/PlainShape.h"
#include "norvanta/base/CallNames.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <stdexcept>

// Assertion texts compare sizes with the int orders as written, so that a failure
// names the condition in the model's own terms.
#pragma GCC diagnostic ignored "-Wsign-compare"

namespace norvanta {

namespace {

// The flag exists so that the factory is registered during static initialisation.
const bool registeredArimaPlain = [] {
  PlainModelRegistry::setFactory(PlainModelFamily::ARIMA, [] { return std::make_shared<ArimaPlain>(); });
  return true;
}();

} // namespace

using std::isnan;

ArimaPlain::~ArimaPlain() = default;

// Other methods lean on these limits: p >= 1 keeps an empty phi distinct from a full one, d < 2
// lets predictImpl difference just once, and q == 1 matches the single theta1.
void ArimaPlain::validateParams() const
{
  always_assert(p > 0 && p <= 10);
  always_assert(d < 2);
  always_assert(q == 1);
  // A negative d would difference the series without adding the last value back.
  always_assert(d >= 0);
}

void ArimaPlain::doInit(const PlainModelHyperParams& hyperParams, const Streams& streams,
                        const std::vector<std::string>& files)
{
  // Each refusal a user can reach names the setting as the running program names it; the
  // orders are left to validateParams, as every setter and loader checks them already.
  const std::string call = callName("ArimaPlain::init");
  if (!streams.empty() || !files.empty())
    throw std::invalid_argument(call + " takes no files: an ARIMA model is made from its "
                                "hyper-parameters alone, and " +
                                std::to_string(std::max(streams.size(), files.size())) +
                                " were given");
  const auto unset = [&](const char* key, const std::string& what) {
    return std::invalid_argument(call + " needs " + callName(key) + ", " + what +
                                 ": it is -1 (not set); set it to 0 or more");
  };
  if (hyperParams.numValuesUsedForPrediction() < 0)
    throw unset("numValuesUsedForPrediction",
                "the number of the latest series values a prediction uses");
  p = hyperParams.p();
  d = hyperParams.d();
  q = hyperParams.q();
  validateParams();
  numValuesUsedForPrediction = hyperParams.numValuesUsedForPrediction();
  // Returns before the coefficients are looked at, so a trainable model may be set up without
  // them.
  if (hyperParams.trainable()) {
    if (hyperParams.numSamples() < 0)
      throw unset("numSamples", "the length of the series a trainable model is fit on");
    numSamples = hyperParams.numSamples();
    return;
  }
  // varw is not required here: the forecast does not use it, and debugPrint leaves it out when it
  // is NaN.
  for (const auto& [key, value] : {std::make_pair("mu", hyperParams.mu()),
                                   std::make_pair("theta1", hyperParams.theta1())})
    if (isnan(value))
      throw std::invalid_argument(call + " needs the coefficient " + callName(key) +
                                  " of a model that is not trainable: it is NaN (not set)");
  const std::vector<double> givenPhi = hyperParams.phi();
  // predictByAr reads exactly p entries of phi, one for each lag.
  if (givenPhi.size() != p)
    throw std::invalid_argument(call + " needs p = " + std::to_string(p) +
                                " phi coefficients (" + callName("setPhi") + "), and " +
                                std::to_string(givenPhi.size()) + " were given");
  mu = hyperParams.mu();
  phi = givenPhi;
  theta1 = hyperParams.theta1();
  varw = hyperParams.varw();
}

double ArimaPlain::predictByAr(const std::vector<double>& x, int index) const
{
  // index may equal x.size(), which predicts the value after the last one. With p = 2 and index =
  // 5 the result is mu + phi[0] x[4] + phi[1] x[3]; a smaller index than p would read before the
  // start.
  always_assert((index >= p) && (index <= static_cast<int>(x.size())));
  double res = mu;
  for (int i = 0; i < p; ++i)
    res += phi.at(i) * x[index - 1 - i];
  return res;
}

PlainModel::Outputs ArimaPlain::predictImpl(const Inputs& inputs) const
{
  if (phi.size() != static_cast<size_t>(p))
    throw std::invalid_argument(callName("ArimaPlain::predict") +
                                " - a trainable model has no coefficients to predict with");
  const std::vector<double> x = inputs.at(0)->getFlattened();
  std::vector<double> y = x;
  if (d != 0) {
    y.clear();
    // Writing the bound as j + 1 < size avoids unsigned wrap-around on an empty series. {1, 3, 6}
    // becomes {2, 3}.
    for (size_t j = 0; j + 1 < x.size(); ++j)
      y.push_back(x[j + 1] - x[j]);
  }
  const int n = static_cast<int>(y.size());
  // Differencing shortens the series by d, so the required count drops by d as well.
  always_assert(n >= numValuesUsedForPrediction - d);
  if (n < p + 1)
    throw std::invalid_argument(callName("ArimaPlain::predict") + " - the series has " +
                                std::to_string(n) +
                                " values after differencing, but at least p+1=" + std::to_string(p + 1) +
                                " are needed");
  // The first residual that can be computed is at index p, and the one before it is taken as 0;
  // this is why p + 1 values are needed.
  double e = y[p] - predictByAr(y, p);
  // Each residual depends on the previous one, so the order of t matters. With p = 1, mu = 0, phi
  // = {0.5}, theta1 = 0.4 and y = {2, 3, 4}, e goes from 2 to 4 - (0.8 + 1.5) = 1.7, and the
  // forecast below is 0.68 + 2 = 2.68.
  for (int t = p + 1; t < n; ++t)
    e = y[t] - (e * theta1 + predictByAr(y, t));
  double f = e * theta1 + predictByAr(y, n);
  // On a differenced series f is only the next step, so the last original value turns it back into
  // a level.
  if (d == 1)
    f += x.back();
  auto res = std::make_shared<DoubleTensor>(std::vector<int>{1, 1});
  res->at(0, 0) = f;
  return {res};
}

void ArimaPlain::validateInputs(const Inputs& inputs) const
{
  // In fit mode the minimum length for prediction does not apply, so the base check stands alone.
  if (isFitMode()) {
    PlainModel::validateInputs(inputs);
    return;
  }
  ModelIoEncoder::validateNumInputs(static_cast<int>(inputs.size()), 1);
  const std::vector<int> shape = inputs[0]->getShape();
  ModelIoEncoderImpl::validateGivenInputShape(shape, getInputsPlainTensorMetadata().at(0).getShape(), 0);
  if (shape.at(0) < numValuesUsedForPrediction)
    throw std::invalid_argument("Input has shape " + PrintUtils::toString(shape, false, false) +
                                ", but expecting at least " + std::to_string(numValuesUsedForPrediction) +
                                " elements for prediction");
}

std::vector<PlainShape> ArimaPlain::getInputsPlainTensorMetadata() const
{
  validateInit();
  // A fit expects numSamples values, a prediction numValuesUsedForPrediction.
  const int len = isFitMode() ? numSamples : numValuesUsedForPrediction;
  // A length of 0 sets no bound: the series may have any length.
  if (len == 0)
    return {PlainShape({-1, 1}, 0)};
  return {PlainShape({len, 1})};
}

std::shared_ptr<HeModel> ArimaPlain::getEmptyHeModel(const HeContext& he) const
{
  // The new model has only its context; coefficients arrive later, through init or a fit.
  return std::make_shared<Arima>(he);
}

void ArimaPlain::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "ArimaPlain", title);
  out << std::endl;
  out << "mu     = " << mu << std::endl;
  for (size_t i = 0; i < phi.size(); ++i)
    out << "phi" << i + 1 << "   = " << phi[i] << std::endl;
  out << "theta1 = " << theta1 << std::endl;
  if (!isnan(varw))
    out << "varw   = " << varw << std::endl;
}

} // namespace norvanta
