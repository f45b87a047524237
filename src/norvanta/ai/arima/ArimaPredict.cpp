/*
 * Forecasts the next value of a time series held in one encrypted tile. The series is differenced
 * when d is 1, copied at lags 1 to p+1, and combined with the phi and mu coefficients, which fills
 * all autoregressive forecasts at once. A loop then feeds the forecast errors back through theta1,
 * one time step per round. Coefficients may be encrypted or plain, and each product follows that
 * mode. The forecast ends at slot numValuesUsedForPrediction, not at slot 0.
 */
#include "norvanta/ai/arima/Arima.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/math/tiletensor/CTileTensor.h"

#include <iostream>
#include <stdexcept>

// Assertion texts compare sizes with the int orders as written, so that a failure
// names the condition in the model's own terms.
#pragma GCC diagnostic ignored "-Wsign-compare"

namespace norvanta {

// Each pass subtracts a tile from its copy rotated by one, so slot i becomes x[i+1] - x[i]. The
// last count slots have no successor in the series and are zeroed by a single mask after all
// passes, at the cost of one plaintext product.
void Arima::differentiateSeries(CTile& x, int count, int length) const
{
  const int slots = getHeContext().slotCount();
  std::vector<int> keep(length < 0 ? slots : length, 1);
  for (int i = 0; i < count && i < static_cast<int>(keep.size()); ++i)
    keep[keep.size() - 1 - i] = 0;
  PTile mask(getHeContext());
  Encoder(getHeContext()).encode(mask, keep, getBaseChainIndex());
  for (int i = 0; i < count; ++i) {
    const CTile t = x;
    x.rotate(1);
    x.sub(t);
  }
  x.multiplyPlain(mask);
}

// Entry i is the series moved i+1 slots on, so slot t holds x[t-i-1]: in entry 1, slot 5 holds
// x[3]. The asserted w > p keeps the mask writes in range.
std::shared_ptr<std::vector<CTile>> Arima::calcSeriesPrefixes(const CTile& x, int w) const
{
  auto res = std::make_shared<std::vector<CTile>>();
  std::vector<CTile>& prefixes = *res;
  for (int i = 0; i <= p; ++i) {
    prefixes.push_back(i == 0 ? x : prefixes.back());
    prefixes.back().rotate(-1);
  }
  std::vector<int> nullifySlotsPlain(w, 1);
  always_assert(nullifySlotsPlain.size() > p && prefixes.size() > p);
  const Encoder enc(getHeContext());
  for (int i = 0; i <= p; ++i) {
    // Zeros from earlier rounds stay, so the mask of entry i clears slots 0 to i, which the
    // rotation filled with values from the tile's end.
    nullifySlotsPlain[i] = 0;
    PTile mask(getHeContext());
    enc.encode(mask, nullifySlotsPlain, getBaseChainIndex());
    prefixes[i].multiplyPlain(mask);
  }
  return res;
}

void Arima::predictSeriesByAr(CTile& out, const std::vector<CTile>& prefixes) const
{
  const bool encrypted = getIsEncryptedMode();
  if (encrypted)
    validateCoeffs(false);
  else
    validatePlainCoeffs(false);
  always_assert(prefixes.size() >= p);
  for (int i = 0; i < p; ++i) {
    CTile t = prefixes[i];
    if (encrypted)
      t.multiply(*phi[i]);
    else
      t.multiplyPlain(*phiPlain[i]);
    // The first term assigns out, whatever it held before, so p must be at least 1.
    if (i == 0)
      out = t;
    else
      out.add(t);
  }
  if (encrypted)
    out.add(*mu);
  else
    out.addPlain(*muPlain);
}

void Arima::predict(CTile& out, const CTile& series) const
{
  if (!isCoefsComputed())
    throw std::runtime_error("Arima::predict - the model is not initialized with weights or wasn't fit().");
  const bool encrypted = getIsEncryptedMode();
  if (encrypted) {
    validateCoeffs(true);
    if (isVerbose()) {
      std::cout << "Running Arima::predict using encrypted coefficients." << std::endl;
      if (getHeContext().hasSecretKey()) {
        mu->debugPrint("mu", VERBOSITY_REGULAR, std::cout);
        for (int i = 0; i < p; ++i)
          phi[i]->debugPrint("phi" + std::to_string(i + 1), VERBOSITY_REGULAR, std::cout);
        theta1->debugPrint("theta1", VERBOSITY_REGULAR, std::cout);
        if (varw)
          varw->debugPrint("varw", VERBOSITY_REGULAR, std::cout);
      }
    }
  } else {
    validatePlainCoeffs(true);
    if (isVerbose()) {
      std::cout << "Running Arima::predict using plain coefficients." << std::endl;
      muPlain->debugPrint("mu", VERBOSITY_REGULAR, std::cout);
      for (int i = 0; i < p; ++i)
        phiPlain[i]->debugPrint("phi" + std::to_string(i), VERBOSITY_REGULAR, std::cout);
      theta1Plain->debugPrint("theta1", VERBOSITY_REGULAR, std::cout);
      if (varwPlain)
        varwPlain->debugPrint("varw", VERBOSITY_REGULAR, std::cout);
    }
  }
  int n = numValuesUsedForPrediction;
  CTile x = series;
  if (d > 0) {
    differentiateSeries(x, d);
    n = numValuesUsedForPrediction - d;
  }
  CTile e(getHeContext());
  const std::shared_ptr<std::vector<CTile>> prefixesPtr = calcSeriesPrefixes(x, n + 1);
  always_assert(prefixesPtr != nullptr);
  CTile a(getHeContext());
  predictSeriesByAr(a, *prefixesPtr);
  // Round k makes slot p+k right, since its error term needs the forecast of the slot before. With
  // p = 1 and n = 3, slots 1, 2 and 3 are settled in rounds 0, 1 and 2; slot n is the forecast.
  // Each further round adds a product by theta1 to the chain.
  for (int k = 0; k <= n - p; ++k) {
    out = a;
    if (!e.isEmpty()) {
      if (encrypted)
        e.multiply(*theta1);
      else
        e.multiplyPlain(*theta1Plain);
      out.add(e);
    }
    if (k < n - p) {
      e = x;
      e.sub(out);
      e.rotate(-1);
    }
  }
  // Slot n holds the forecast difference and the series' last value, as n is one less than the
  // series length. With 10 values their sum stands at slot 9 and moves to slot 10, where d = 0
  // leaves it too.
  if (d > 0) {
    out.add(series);
    out.rotate(-1);
  }
}

Arima::CInputs Arima::predictImpl(const CInputs& inputs) const
{
  always_assert(inputs.size() == 1);
  if (!isCoefsComputed())
    throw std::runtime_error("coefficients are not computed yet. can not predict.");
  if (&inputs[0]->getHeContext() != &getHeContext())
    throw std::invalid_argument("Arima::predictImpl - the series belongs to another HE context than the model");
  verifyInput(inputs[0]->getShape());
  CTile out(getHeContext());
  predict(out, inputs[0]->getTileByFlatIndex(0));
  const int slots = getHeContext().slotCount();
  TTShape shape({slots, 1});
  shape.setOriginalSizes({slots, 1});
  return {std::make_shared<CTileTensor>(CTileTensor::createSingleTile(getHeContext(), shape, out))};
}

} // namespace norvanta
