/*
 * Fills a tensor with uniform random values, zeroing a random share of the elements given by the
 * sparse rate. The shorter overload delegates with bounds -0.5 and 0.5 and no sparsity.
 */
#include "norvanta/math/RandomTensor.h"
#include "norvanta/base/RandUtils.h"
#include "norvanta/math/DoubleTensor.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace norvanta {

void initRandom(RandUtils& rand, DoubleTensor& t, double min, double max, double sparseRate)
{
  // The bounds often come from a model's hyper-parameters: each refusal names them.
  if (!(sparseRate >= 0 && sparseRate <= 1))
    throw std::invalid_argument("The sparse rate of random values must be from 0 to 1, got " +
                                std::to_string(sparseRate));
  // Also refuses NaN and infinite bounds, before any element is written.
  if (!(std::isfinite(min) && std::isfinite(max) && min <= max))
    throw std::invalid_argument("Random values need finite bounds, the lower not above the "
                                "upper; got " + std::to_string(min) + " and " +
                                std::to_string(max));
  RandUtils::Exclusive draws(rand);
  double* x = t.data();
  const int n = t.size();
  for (int i = 0; i < n; ++i) {
    // A zeroed element uses one draw and a filled one two, so the rate affects which draws later
    // elements get.
    const double u = draws.canonical();
    if (sparseRate > u) {
      x[i] = 0;
      continue;
    }
    // With bounds -0.5 and 0.5, a draw of 0.75 gives 0.25.
    x[i] = min + (max - min) * draws.canonical();
  }
}

void initRandom(RandUtils& rand, DoubleTensor& t)
{
  initRandom(rand, t, -0.5, 0.5, 0);
}

} // namespace norvanta
