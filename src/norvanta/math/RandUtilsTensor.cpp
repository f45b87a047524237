// The members of RandUtils that fill plain tensors, kept apart from the scalar draws
// so that the generator itself does not depend on the tensor classes.
#include "norvanta/base/RandUtils.h"
#include "norvanta/math/DoubleTensor.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace norvanta {

double RandUtils::drawCanonical()
{
  const double first = static_cast<double>(gen_());
  const double second = static_cast<double>(gen_());
  double u = (first + second * 4294967296.0) * (1.0 / 18446744073709551616.0);
  if (u >= 1.0)
    u = std::nextafter(1.0, 0.0);
  return u;
}

void RandUtils::initRandom(DoubleTensor& t, double min, double max, double sparseRate)
{
  // The bounds often come from a model's hyper-parameters: each refusal names them.
  if (!(sparseRate >= 0 && sparseRate <= 1))
    throw std::invalid_argument("The sparse rate of random values must be from 0 to 1, got " +
                                std::to_string(sparseRate));
  if (!(std::isfinite(min) && std::isfinite(max) && min <= max))
    throw std::invalid_argument("Random values need finite bounds, the lower not above the "
                                "upper; got " + std::to_string(min) + " and " +
                                std::to_string(max));
  std::lock_guard<std::mutex> lock(mutex_);
  double* x = t.data();
  const int n = t.size();
  for (int i = 0; i < n; ++i) {
    const double u = drawCanonical();
    if (sparseRate > u) {
      x[i] = 0;
      continue;
    }
    x[i] = min + (max - min) * drawCanonical();
  }
}

void RandUtils::initRandom(DoubleTensor& t)
{
  initRandom(t, -0.5, 0.5, 0);
}

} // namespace norvanta
