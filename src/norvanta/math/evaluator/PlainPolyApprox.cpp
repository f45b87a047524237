/*
 * Evaluates on plain doubles the polynomial approximations used for encrypted data: inverse,
 * inverse square root, sign, maximum, ReLU, GELU, power normalization and argmax. The tensor
 * methods work in place and mostly apply a scalar routine to each element. Sign is the shared
 * core: repeated giant and baby polynomials give a value near -1 or 1, which approxMax turns into
 * a selector and argmax into a tournament. The approximations hold only on bounded inputs, so
 * several methods first divide by a bound given by the caller.
 */
#include "norvanta/math/evaluator/PlainPolyApprox.h"

#include "norvanta/math/DoubleTensorOperators.h"
#include "norvanta/math/evaluator/FunctionEvaluator.h"
#include "norvanta/base/MathUtils.h"
#include "norvanta/math/evaluator/TTFunctionEvaluator.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <map>
#include <stdexcept>

namespace norvanta {

namespace {

// The two degree-15 polynomials whose composition approximates the sign, lowest
// degree first: p1 is the product of the first factor set of the encrypted ReLU,
// p2 twice the product of the second.
const std::vector<double> reluP1 = {
    3.85169741234183e-44,     18.0966285718807,        -4.597304169163771e-42,
    -434.038703274886,        7.9629916037569e-41,     4154.97103545696,
    -5.28977110396316e-40,    -18684.6943613149,       1.67219551148917e-39,
    44165.717788932896,       -2.6977742479850596e-39, -56552.7928983401,
    2.1412459138356895e-39,   37115.6122725781,        -6.617224559271979e-40,
    -9782.41933892781};
const std::vector<double> reluP2 = {
    -1.04501074063854e-46,  3.79753323360856,        4.2284220981801603e-45,
    -11.7718157771192,      -2.2557111393663896e-44, 24.977108667834603,
    4.4246287510686197e-44, -31.523884160399298,     -4.13554194411645e-44,
    23.7294863126722,       2.00060158783094e-44,    -10.433180019592301,
    -4.8604113271279603e-45, 2.46743976260838,       4.7125621405204895e-46,
    -0.24213010024761702};

// The largest magnitude that FunctionEvaluator::evalProductOfPolyDeg4Or3 holds at x, step
// by step as it computes each factor (a3 x + a2) (x^2 + a1 / a3) + a0 - a2 a1 / a3 [+ x^4]
// and multiplies them as its reducer does (CIBasedReducer: a factor meets the pending one
// of its chain index, each product a chain index lower, and the flush multiplies the
// lowest two while more than one is left); `product` is the product it returns.
double heldByProductOfFactors(const std::vector<std::vector<double>>& polys, double x,
                              double& product)
{
  // Tracks the largest intermediate magnitude, not only that of the result, because each factor
  // and partial product is a value the evaluation has to hold.
  const double x2 = x * x, x4 = x2 * x2;
  double held = std::max({std::abs(x), x2, x4});
  std::multimap<int, double> pending;
  // Needs a pending entry after a. The product and its index are computed before the erasures,
  // which invalidate both iterators.
  const auto combine = [&](std::multimap<int, double>::iterator a) {
    const auto b = std::next(a);
    const double v = a->second * b->second;
    const int ci = std::min(a->first, b->first) - 1;
    held = std::max(held, std::abs(v));
    pending.erase(a);
    pending.erase(b);
    return pending.emplace(ci, v);
  };
  for (const std::vector<double>& p : polys) {
    double u = p[3] * x;
    held = std::max(held, std::abs(u));
    u += p[2];
    const double w = x2 + p[1] / p[3];
    double f = u * w;
    held = std::max({held, std::abs(u), std::abs(w), std::abs(f)});
    f += p[0] - p[2] * p[1] / p[3];
    held = std::max(held, std::abs(f));
    // The fourth-degree term is added with coefficient 1; p[4] itself is not read.
    if (p.size() == 5)
      f += x4;
    held = std::max(held, std::abs(f));
    // Indices are relative, starting at 0 for a new factor. Four factors merge as two pairs at -1
    // and then one product at -2; a fifth waits at 0 until the final loop joins it with the
    // product at -3.
    auto at = pending.emplace(0, f);
    while (std::next(at) != pending.end() && std::next(at)->first == at->first)
      at = combine(at);
    while (at != pending.begin() && std::prev(at)->first == at->first)
      at = combine(std::prev(at));
  }
  while (pending.size() > 1)
    combine(pending.begin());
  product = pending.empty() ? 1 : pending.begin()->second;
  return held;
}

void forEach(DoubleTensor& t, double (*f)(double, const void*), const void* arg)
{
  for (int i = 0; i < t.size(); ++i)
    t.at(i) = f(t.at(i), arg);
}

} // namespace

// Goldschmidt iteration for 1 / x, converging for x strictly between 0 and 2. After n iterations a
// equals (1 - (1 - x)^(2^n)) / x, so the relative error squares each time. For x = 0.5 the values
// are 1.5, 1.875 and 1.9921875, approaching 2. Fewer than two iterations return 2 - x.
double PlainPolyApprox::inversePositiveWithoutScaling(double x, int iterations)
{
  double a = 2 - x;
  double b = 1 - x;
  for (int i = 1; i < iterations; ++i) {
    b = b * b;
    a = a * (b + 1);
  }
  return a;
}

double PlainPolyApprox::inversePositive(double x, double lowerBound, double upperBound,
                                        int bitResolution)
{
  // Centres the interval on 1, which keeps a positive range inside (0, 2): bounds 1 and 3 give s =
  // 0.5 and the range [0.5, 1.5]. Multiplying the result by s undoes the scaling, since 1 / x = s
  // / (s x). bitResolution serves directly as the iteration count.
  double s = 2 / (lowerBound + upperBound);
  return s * inversePositiveWithoutScaling(s * x, bitResolution);
}

void PlainPolyApprox::goldschmidtInversePositive(DoubleTensor& tensor, double lowerBound,
                                                 double upperBound, int bitResolution)
{
  for (int i = 0; i < tensor.size(); ++i)
    tensor.at(i) = inversePositive(tensor.at(i), lowerBound, upperBound, bitResolution);
}

// Newton's step p (1.5 - y p^2 / 2) for 1 / sqrt(y), started from 2 - y with y scaled into [0, 1].
// h carries y p^2 / 2 of the previous estimate, so updating it by e twice avoids recomputing it
// from y. At y = 1 the estimate is 1 at once; at y = 0 it stays finite and grows by 1.5 per
// iteration.
double PlainPolyApprox::goldschmidtInverseSqrt(double x, int iterations, double maxAbsVal)
{
  TTFunctionEvaluator::validateInverseSqrtBound(maxAbsVal);
  double y = x / maxAbsVal;
  double r = 2 - y;
  double h = y * 0.5 * r * r;
  double e = 1.5 - h;
  double p = r * e;
  for (int i = 1; i < iterations; ++i) {
    h = h * e * e;
    e = 1.5 - h;
    p = p * e;
  }
  // Undoes the scaling, as 1 / sqrt(x) is 1 / sqrt(maxAbsVal) times 1 / sqrt(y).
  return std::sqrt(1 / maxAbsVal) * p;
}

void PlainPolyApprox::goldschmidtInverseSqrt(DoubleTensor& tensor, int iterations,
                                             double maxAbsVal)
{
  TTFunctionEvaluator::validateInverseSqrtBound(maxAbsVal);
  for (int i = 0; i < tensor.size(); ++i)
    tensor.at(i) = goldschmidtInverseSqrt(tensor.at(i), iterations, maxAbsVal);
}

// coefs runs from the lowest degree up; an empty list turns every element into 0.
void PlainPolyApprox::polyEvalPlainInPlace(DoubleTensor& tensor, const std::vector<double>& coefs)
{
  forEach(
      tensor,
      [](double x, const void* arg) {
        const auto& c = *static_cast<const std::vector<double>*>(arg);
        double sum = 0;
        for (size_t k = 0; k < c.size(); ++k)
          sum += c[k] * std::pow(x, static_cast<int>(k));
        return sum;
      },
      &coefs);
}

void PlainPolyApprox::reluBySign15(DoubleTensor& tensor, double scale)
{
  validatePositiveBound(scale, "scale", "reluBySign15");
  // The unscaled input is needed twice after the sign is known: the result is (x sign + x) / 2.
  // For x = 2 and sign 1 that is 2, and for x = -2 and sign -1 it is 0.
  DoubleTensor copy = tensor;
  tensor.multiplyScalar(1 / scale);
  polyEvalPlainInPlace(tensor, reluP1);
  polyEvalPlainInPlace(tensor, reluP2);
  tensor.elementMultiply(copy);
  tensor.elementAdd(copy);
  tensor.multiplyScalar(0.5);
}

void PlainPolyApprox::reluBySign15Bounds(double& errorOverScale, double& signHeld)
{
  struct Measured
  {
    double error = 0;
    double held = 1;
  };
  // Measured at the first call and shared by later ones; initialization of a local static is
  // thread-safe. Scale 1 is enough because the error grows in proportion to the scale.
  static const Measured measured = [] {
    // The polynomials are smooth on [-1, 1]: a step of 1e-4 finds their extremes to far
    // better than the slack added.
    const int points = 20001;
    DoubleTensor t({points});
    for (int i = 0; i < points; ++i)
      t.at(i) = -1.0 + 2.0 * i / (points - 1);
    DoubleTensor relu = t;
    reluBySign15(relu, 1.0);
    Measured res;
    for (int i = 0; i < points; ++i) {
      res.error = std::max(res.error, std::abs(relu.at(i) - std::max(t.at(i), 0.0)));
      // What the encrypted evaluation holds: the two products of factors, the second on
      // the first's value, then half the sign plus a half.
      double first = 0, second = 0;
      // The braces matter: a braced list is evaluated from left to right, so first is set before
      // the second call reads it and second before the last entry does.
      res.held = std::max(
          {res.held, heldByProductOfFactors(FunctionEvaluator::sign15Apolys, t.at(i), first),
           heldByProductOfFactors(FunctionEvaluator::sign15Bpolys, first, second),
           std::abs(second + 0.5)});
    }
    res.error = res.error * 1.01 + 1e-6;
    res.held *= 1.01;
    return res;
  }();
  errorOverScale = measured.error;
  signHeld = measured.held;
}

void PlainPolyApprox::powerNorm(DoubleTensor& tensor, int dim, int power, int numOfIterations,
                                double epsilon, double maxDenominator)
{
  if (power <= 0 || !MathUtils::isPowerOf2(static_cast<uint64_t>(power)))
    throw std::runtime_error("Expecting the power to be a power of 2");
  // Each pass squares the elements, so power 8 takes three passes and power 1 none. The operand is
  // a copy because the tensor changes while it is being multiplied.
  for (int p = power; p > 1; p /= 2)
    tensor.elementMultiply(DoubleTensor(tensor));
  DoubleTensor d = tensor;
  d.sumOverDim(dim);
  // epsilon keeps the denominator away from 0 and is also the lower bound of the inverse, so the
  // sums must lie between 0 and maxDenominator.
  d.addScalar(epsilon);
  for (int i = 0; i < d.size(); ++i)
    d.at(i) = inversePositive(d.at(i), epsilon, epsilon + maxDenominator, numOfIterations);
  DoubleTensor res;
  DoubleTensorOperators::broadcastingMul(tensor, d, res);
  tensor = std::move(res);
}

// An odd polynomial that maps 1 to 1 and has slope about 2.19 at 0, so repeating it settles values
// towards -1 or 1.
double PlainPolyApprox::signBaby(double x, int index)
{
  if (index != 3)
    throw std::runtime_error(
        "baby step functions for sign (f1, f2, ...) supported only for index 3 (i.e. f3)");
  double x2 = x * x;
  return -0.3125 * x * (x2 - 2.525847987286031) *
         (x2 * x2 - 1.6741520127139695 * x2 + 2.7713465082755633);
}

double PlainPolyApprox::signGiant(double x, int index)
{
  // Its slope at 0 is about 4.48, twice that of the baby step, so small inputs leave 0 faster. It
  // maps 1 to about 0.748 only, which leaves the final approach to 1 to the baby steps.
  if (index == 3) {
    double x2 = x * x;
    return -12.55859375 * x * (x2 - 1.1309851054301223) *
           (x2 * x2 - 0.8607722818171561 * x2 + 0.3155151399266237);
  }
  if (index == 1)
    return -1.3271484375 * std::pow(x, 3) + 2.076171875 * x;
  throw std::runtime_error("Giant step functions for sign (g1, g2, ...) supported only for "
                           "index 1 or 3 (i.e. g1 or g3)");
}

// Giant steps come first to separate small inputs from 0, then baby steps sharpen them: with one
// of each, 1 becomes about 0.748 and then 0.987. x must lie in [-1, 1].
double PlainPolyApprox::approxSign(double x, int gRep, int fRep, bool binaryRes)
{
  for (int i = 0; i < gRep; ++i)
    x = signGiant(x, 3);
  for (int i = 0; i < fRep; ++i)
    x = signBaby(x, 3);
  return binaryRes ? 0.5 * x + 0.5 : x;
}

// Blends a and b by a selector near 1 when a is larger and near 0 when b is. Equal inputs give the
// selector 0.5 and the exact maximum. The difference a - b must lie in [-1, 1].
void PlainPolyApprox::approxMax(double& max, double& sign, double a, double b, int gRep,
                                int fRep)
{
  double s = approxSign(a - b, gRep, fRep, true);
  sign = s;
  max = a * s + b * (1 - s);
}

void PlainPolyApprox::signByGiantBabyComposition(DoubleTensor& tensor,
                                                 const std::string& composition, bool binaryRes)
{
  const auto list = TTFunctionEvaluator::getCompositionList(composition);
  for (int i = 0; i < tensor.size(); ++i) {
    double v = tensor.at(i);
    // Applies the polynomials in list order to a local value, so an element is stored only after
    // its whole composition succeeded.
    for (const auto& c : list) {
      if (c.name == "g")
        v = signGiant(v, c.index);
      else if (c.name == "f")
        v = signBaby(v, c.index);
      else
        throw std::invalid_argument("signByGiantBabyComposition() failed: The given composition "
                                    "string contains an unknown sign polynomial " +
                                    c.name);
    }
    tensor.at(i) = binaryRes ? 0.5 * v + 0.5 : v;
  }
}

void PlainPolyApprox::geluBySigmoid(DoubleTensor& tensor, double scale,
                                    const std::string& composition)
{
  validatePositiveBound(scale, "scale", "geluBySigmoid");
  // Parse first, so that a malformed string leaves the tensor unchanged.
  TTFunctionEvaluator::getCompositionList(composition);
  DoubleTensor copy = tensor;
  // Multiplies x by a smooth selector between 0 and 1. Only the selector's input is scaled; the
  // final product uses the untouched copy.
  tensor.multiplyScalar(FunctionEvaluator::GELU_FROM_SIGMOID_SCALE / scale);
  signByGiantBabyComposition(tensor, composition, true);
  tensor.elementMultiply(copy);
}

// On return src holds the indicators, with its original size along dim, and res holds the maxima
// with size 1 along dim, still divided by maxAbsDiff.
void PlainPolyApprox::argmax(DoubleTensor& src, DoubleTensor& res, int dim, int gRep, int fRep,
                             double maxAbsDiff)
{
  validatePositiveBound(maxAbsDiff, "maxAbsDiff", "argmax");
  if (dim < 0 || dim >= src.order())
    throw std::invalid_argument("argmax: dimension " + std::to_string(dim) +
                                " does not exist in a tensor of order " +
                                std::to_string(src.order()));
  // Brings the differences into [-1, 1], the range approxMax needs.
  src.multiplyScalar(1 / maxAbsDiff);
  const int n = src.getDimSize(dim);
  const int padded = static_cast<int>(MathUtils::roundUpToPowerOf2(static_cast<uint64_t>(n)));
  src.resizeDim(dim, padded);
  res = src;
  src.setVal(1.0);

  // Storage is column-major: element (inner, i, outer) lies at inner + stride * (i + padded * outer).
  std::vector<int> shape = src.getShape();
  // For shape (2, 4, 3) and dim 1, stride is 2 and outerCount is 24 / 8 = 3; element (1, 2, 2)
  // lies at 1 + 2 * (2 + 4 * 2) = 21.
  int stride = 1;
  for (int d = 0; d < dim; ++d)
    stride *= shape[d];
  const int outerCount = src.size() / (stride * padded);
  if (n > 1) {
    // Before each round, every block of w positions holds its own maximum throughout, so comparing
    // the first positions of two blocks is enough. With n = 3, padded to 4, the rounds compare (0,
    // 1) and (2, 3), then (0, 2). A single element skips the rounds and keeps indicator 1.
    for (int w = 1;; w *= 2) {
      for (int outer = 0; outer < outerCount; ++outer)
        for (int inner = 0; inner < stride; ++inner)
          for (int i0 = 0; i0 + w < padded; i0 += 2 * w) {
            auto at = [&](int i) { return inner + stride * (i + padded * outer); };
            double m, s;
            approxMax(m, s, res.at(at(i0)), res.at(at(i0 + w)), gRep, fRep);
            for (int i = i0; i < i0 + w; ++i) {
              res.at(at(i)) = m;
              src.at(at(i)) *= s;
            }
            // The second block takes the complementary factor, so a tie gives 0.5 to both sides.
            for (int i = i0 + w; i < i0 + 2 * w; ++i) {
              res.at(at(i)) = m;
              src.at(at(i)) *= 1 - s;
            }
          }
      if (2 * w >= n)
        break;
    }
  }
  // All positions along dim hold the same maximum by now, so one is enough.
  res.resizeDim(dim, 1);
  src.resizeDim(dim, n);
}

} // namespace norvanta
