/*
 * Does interval arithmetic on tensors, element by element, and tracks the largest magnitude met on
 * the way. Both hull and linear finish in `of`, which checks the shapes and folds the ends into
 * `largest`, while polynomialRange works on single numbers and answers through its reference
 * parameters.
 */
#include "norvanta/ai/tc/TcValueBounds.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

namespace norvanta {

TcValueBounds TcValueBounds::of(DoubleTensor low, DoubleTensor high, double held)
{
  if (low.getShape() != high.getShape())
    throw std::invalid_argument("TcValueBounds: the low end of shape " + low.getShapeAsString() +
                                " and the high end of shape " + high.getShapeAsString() +
                                " differ");
  TcValueBounds res;
  res.low = std::move(low);
  res.high = std::move(high);
  res.largest = std::max(held, res.largestEnd());
  return res;
}

TcValueBounds TcValueBounds::hull(const DoubleTensor& a, const DoubleTensor& b, double held)
{
  // Only elements in reverse order or with a NaN are rewritten. With a = {1, 5} and b = {2, 3} the
  // first stays [1, 2] and the second becomes [3, 5]. A NaN compares false with everything, hence
  // the explicit tests, which widen the element to the whole line.
  DoubleTensor low = a, high = b;
  for (int k = 0; k < low.size(); ++k)
    if (b.at(k) < a.at(k) || std::isnan(a.at(k)) || std::isnan(b.at(k))) {
      low.at(k) = std::isnan(a.at(k)) || std::isnan(b.at(k)) ? -HUGE_VAL : b.at(k);
      high.at(k) = std::isnan(a.at(k)) || std::isnan(b.at(k)) ? HUGE_VAL : a.at(k);
    }
  return of(std::move(low), std::move(high), held);
}

TcValueBounds TcValueBounds::linear(const TcValueBounds& in, const DoubleTensor& w,
                                    const std::optional<DoubleTensor>& bias, const LinearMap& apply)
{
  // For one product with x in [1, 3], w = -2 and a bias of 1, the centre 2 gives -3 and the radius
  // 1 by |w| gives 2, so the output lies in [-5, -1]. The magnitude 3 by |w| gives 6, which
  // exceeds both ends and becomes `largest`.
  const DoubleTensor absW = absolute(w);
  DoubleTensor low = apply(in.centre(), w, bias);
  DoubleTensor high = low;
  // The bias is left out, since it shifts the interval without widening it.
  const DoubleTensor spread = apply(in.radius(), absW, std::nullopt);
  for (int k = 0; k < low.size(); ++k) {
    low.at(k) -= spread.at(k);
    high.at(k) += spread.at(k);
  }
  // The bias joins the sum of the products last: the partial sums hold the products
  // alone, and then the output.
  double held = std::max(largestOf(apply(in.magnitude(), absW, std::nullopt)), largestOf(w));
  if (bias)
    held = std::max(held, largestOf(*bias));
  return of(std::move(low), std::move(high), held);
}

DoubleTensor TcValueBounds::centre() const
{
  DoubleTensor res = low;
  // Each end is halved before the addition, so that ends such as 1e308 and 1.5e308 do not overflow
  // in their sum.
  for (int k = 0; k < res.size(); ++k)
    res.at(k) = low.at(k) / 2 + high.at(k) / 2;
  return res;
}

DoubleTensor TcValueBounds::radius() const
{
  DoubleTensor res = low;
  for (int k = 0; k < res.size(); ++k)
    res.at(k) = high.at(k) / 2 - low.at(k) / 2;
  return res;
}

DoubleTensor TcValueBounds::magnitude() const
{
  DoubleTensor res = low;
  for (int k = 0; k < res.size(); ++k)
    res.at(k) = std::max(std::abs(low.at(k)), std::abs(high.at(k)));
  return res;
}

double TcValueBounds::largestEnd() const
{
  return std::max(largestOf(low), largestOf(high));
}

double TcValueBounds::largestOf(const DoubleTensor& t)
{
  double res = 0;
  for (int k = 0; k < t.size(); ++k) {
    const double v = std::abs(t.at(k));
    // std::max(res, v) would return res for a NaN v and so hide it. Once res is infinite, later
    // elements cannot lower it.
    res = std::isnan(v) ? HUGE_VAL : std::max(res, v);
  }
  return res;
}

DoubleTensor TcValueBounds::absolute(const DoubleTensor& t)
{
  DoubleTensor res = t;
  for (int k = 0; k < res.size(); ++k)
    res.at(k) = std::abs(res.at(k));
  return res;
}

void TcValueBounds::polynomialRange(const std::vector<double>& coeffs, double a, double b,
                                    double& low, double& high, double& held)
{
  // Expects a <= b; the test for an interval around 0 below relies on that order.
  const double m = std::max(std::abs(a), std::abs(b));
  low = 0;
  high = 0;
  // An evaluation scales a monomial's argument by a root of its coefficient at most,
  // which holds values within 1 or within the monomial's own size.
  held = 1;
  double sum = 0;
  double powA = 1, powB = 1, powM = 1;
  for (size_t k = 0; k < coeffs.size(); ++k) {
    // The range of x^k over [a, b]: an even power of an interval around 0 starts at 0.
    double pLow = std::min(powA, powB), pHigh = std::max(powA, powB);
    if (k % 2 == 0 && a < 0 && b > 0)
      pLow = 0;
    const double c = coeffs[k];
    // A negative coefficient swaps the ends of its power. For x^2 - x over [-1, 2] the terms add
    // [-2, 1] and [0, 4], giving [-2, 5]: wider than the true range [-0.25, 2], but enclosing it.
    // There held ends at 6, the sum of 2 and 4.
    low += c >= 0 ? c * pLow : c * pHigh;
    high += c >= 0 ? c * pHigh : c * pLow;
    sum += std::abs(c) * powM;
    held = std::max({held, powM, std::abs(c) * powM, sum, std::abs(c)});
    powA *= a;
    powB *= b;
    powM *= m;
  }
  // A zero coefficient times an infinite power, or infinities of opposite sign, yield NaN; the
  // result is then the whole line.
  if (std::isnan(low) || std::isnan(high) || std::isnan(held)) {
    low = -HUGE_VAL;
    high = HUGE_VAL;
    held = HUGE_VAL;
  }
}

} // namespace norvanta
