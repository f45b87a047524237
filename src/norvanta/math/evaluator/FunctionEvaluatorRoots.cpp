/*
 * Evaluates polynomials on ciphertexts in two ways: as a sum of monomials, or as a product of
 * blocks built from the polynomial's roots. The monomial evaluator first looks for its
 * coefficients in a table of polynomials with known roots and, on a match, hands over to the root
 * method. Otherwise it folds each coefficient into the base before raising it to a power, so that
 * tiny coefficients are not encoded directly. The highest usable term is computed first, since its
 * chain index guides the lower ones.
 */
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/math/evaluator/CIBasedReducer.h"
#include "norvanta/math/evaluator/CTileReducer.h"
#include "norvanta/math/evaluator/FunctionEvaluator.h"
#include "norvanta/base/MathUtils.h"
#include "norvanta/math/evaluator/PolyRootsSaver.h"
#include "norvanta/math/impl/PolyRootFinder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace norvanta {

namespace {

// An odd polynomial from its odd-degree coefficients (x, x^3, ...).
std::vector<double> oddPoly(const std::vector<double>& odd)
{
  // Coefficients run from the constant up, so {a, b} becomes {0, a, 0, b}, that is a*x + b*x^3.
  std::vector<double> res(2 * odd.size(), 0.0);
  for (size_t i = 0; i < odd.size(); ++i)
    res[2 * i + 1] = odd[i];
  return res;
}

// q = p / (x - r), the top half of q by division from the leading coefficient
// down and the bottom half from the constant up, so that the remainder left by
// a rounded r lands in the middle, where the coefficients are largest.
std::vector<long double> deflate(const std::vector<long double>& p, long double r)
{
  int n = static_cast<int>(p.size()) - 1;
  std::vector<long double> q(n, 0);
  // Division by x just drops the constant term. It needs its own branch because the lower half
  // below divides by r.
  if (r == 0) {
    q.assign(p.begin() + 1, p.end());
    return q;
  }
  // For x^2 - 3x + 2 and r = 1, mid is 1: the upper loop sets q[1] = 1, the lower one sets q[0] =
  // -2, and the quotient is x - 2.
  int mid = n / 2;
  long double carry = 0;
  for (int i = n; i >= 1 && i - 1 >= mid; --i) {
    carry = p[i] + carry * r;
    q[i - 1] = carry;
  }
  long double prev = 0;
  for (int i = 0; i < mid; ++i) {
    // p_i = q_{i-1} - r q_i
    prev = (prev - p[i]) / r;
    q[i] = prev;
  }
  return q;
}

// The stated real roots, followed by the complex pairs of the polynomial, which
// are computed here rather than written out: the roots of the quotient by the
// stated real factors, so that the product of all factors stays closest to the
// polynomial although the stated roots are rounded.
PolyRootsSaver withComputedPairs(const std::vector<double>& coefs,
                                 const std::vector<std::complex<double>>& realRoots)
{
  // Real roots are divided out one after another in long double, so rounding from one division
  // weighs less on the next; the quotient is narrowed to double just for the root finder.
  std::vector<long double> q(coefs.begin(), coefs.end());
  for (const auto& r : realRoots)
    q = deflate(q, r.real());
  std::vector<std::complex<double>> roots(realRoots);
  for (const auto& r : findPolyRoots(std::vector<double>(q.begin(), q.end())))
    roots.push_back(r);
  // A polynomial of degree d has d + 1 coefficients, so this confirms that no root was lost or
  // added.
  always_assert(roots.size() + 1 == coefs.size());
  return PolyRootsSaver(coefs, roots);
}

std::vector<PolyRootsSaver> buildSavedPolynomials()
{
  // Coefficients are listed from the constant up: {2, 3, 1} is x^2 + 3x + 2 with roots -1 and -2.
  // The odd polynomials have 0 as a root, and it is stated exactly so that deflate takes its
  // shifting branch.
  std::vector<PolyRootsSaver> res;
  res.emplace_back(std::vector<double>{2, 3, 1}, std::vector<std::complex<double>>{-1, -2});
  res.emplace_back(std::vector<double>{2, -3, 1}, std::vector<std::complex<double>>{1, 2});
  res.push_back(withComputedPairs(
      oddPoly({16.8285511926011, -339.811750495659, 2790.6999879384703, -11351.415157378999,
               26623.001028374503, -39384.0328661975, 38788.423034806, -26239.530384498798,
               12365.620701653199, -4053.3646008999904, 906.0428809510871, -131.687649208288,
               11.217607903362302, -0.424938020467471}),
      {-1.9759747116073094, 1.9759747115146362, 0}));
  res.push_back(withComputedPairs(
      oddPoly({24.905214319375403, -682.3830575824301, 6809.42845390599, -31250.7100017105,
               74765.9388363757, -96504.6838475839, 63697.7923778246, -16860.262134719}),
      {-1.000116534166613, 1.000116534166613, 0}));
  res.push_back(withComputedPairs(
      oddPoly({5.31755497689391, -35.4371531531577, 184.12244132914, -655.386830146253,
               1638.7833542806002, -2953.86237048226, 3908.06423362418, -3834.9673916513098,
               2799.6065476651697, -1512.8623188669198, 596.160139340009, -166.321739302958,
               31.098836973988398, -3.4934937450619, 0.17814215695649502}),
      {0}));
  return res;
}

} // namespace

const std::vector<PolyRootsSaver>& FunctionEvaluator::savedPolynomials()
{
  // Built once, on first use, by whichever thread gets there first.
  static const std::vector<PolyRootsSaver> table = buildSavedPolynomials();
  return table;
}

// The first table entry that matches with tolerance 0.01 wins; out is left unchanged when there is
// none.
bool FunctionEvaluator::findSavedPolynomial(PolyRootsSaver& out, const std::vector<double>& coefs)
{
  for (const auto& p : savedPolynomials())
    if (p.isEqual(coefs, 0.01)) {
      out = p;
      return true;
    }
  return false;
}

// Finds the common divisor g of the exponents whose coefficients matter, so the polynomial can be
// evaluated in x^g. Coefficients {1, 0, 3, 0, 5} use exponents 2 and 4 and give 2. With no such
// exponent the result is 1, so callers can divide by it.
int FunctionEvaluator::findPolynomialDegreesGCD(const std::vector<double>& coefs) const
{
  int g = -1;
  for (int i = 1; i < static_cast<int>(coefs.size()); ++i) {
    // The same threshold decides in the evaluator which terms of degree 2 and up are computed. The
    // two must agree, or an exponent not divisible by g would be evaluated.
    if (!(std::pow(std::abs(coefs[i]), 1.0 / i) > epsilonMin))
      continue;
    if (g == -1) {
      g = i;
      continue;
    }
    int a = g, b = i;
    while (b != 0) {
      int t = a % b;
      a = b;
      b = t;
    }
    g = a;
    if (g == 1)
      break;
  }
  return g == -1 ? 1 : g;
}

// Returns whether c now holds a usable product; on false the caller drops the term. A factor of 1
// costs nothing, factors of at least epsilonMax in magnitude go through the scalar product, and
// smaller ones are encoded as a plaintext and count as applied if the chain index changed.
bool FunctionEvaluator::multiplyScalarOrMultiplyScalarRawIfNot1AndNot0(CTile& c, double x,
                                                                       bool raw) const
{
  if (x == 1)
    return true;
  if (std::abs(x) >= epsilonMax) {
    if (raw)
      c.multiplyScalarRaw(x);
    else
      c.multiplyScalar(x);
    return true;
  }
  int before = c.getChainIndex();
  Encoder enc(he);
  PTile p(he);
  enc.encode(p, x, -1);
  if (raw)
    c.multiplyPlainRaw(p);
  else
    c.multiplyPlain(p);
  return c.getChainIndex() != before;
}

// Computes coef * x^exp as (r * x)^exp with r = |coef|^(1 / exp), which keeps the encoded factor
// away from zero: 1e-6 * x^3 becomes (0.01 * x)^3. On false, res holds an unfinished value that
// must not be added.
bool FunctionEvaluator::numericallyStableComputeMonomial(CTile& res, double coef, const CTile& x,
                                                         int exp, bool nonLinearizedMonomials,
                                                         bool nonScaledMonomials, int ci) const
{
  double r = std::pow(std::abs(coef), 1.0 / exp);
  if (!(r >= epsilonMin))
    throw std::runtime_error("expRootOfCoef: " + std::to_string(r) +
                             " smaller than epsilon: " + std::to_string(epsilonMin));
  CTile tmp(x);
  // An odd power carries the sign through r. An even power would lose it, so the result is negated
  // at the end: -16 * x^4 is -(2x)^4.
  if (coef < 0 && exp % 2 == 1)
    r = -r;
  // For exponent 1 the scaling is itself the last operation, so the chain index and the raw option
  // apply here rather than in powInPlace.
  if (exp == 1) {
    if (ci != 0 && nonScaledMonomials)
      tmp.setChainIndex(ci);
    bool ok = multiplyScalarOrMultiplyScalarRawIfNot1AndNot0(tmp, r, nonScaledMonomials);
    res = std::move(tmp);
    return ok;
  }
  if (!multiplyScalarOrMultiplyScalarRawIfNot1AndNot0(tmp, r, false)) {
    res = std::move(tmp);
    return false;
  }
  powInPlace(tmp, exp, nonLinearizedMonomials, nonScaledMonomials, ci);
  if (coef < 0 && exp % 2 == 0)
    tmp.negate();
  res = std::move(tmp);
  return true;
}

void FunctionEvaluator::numericalStabilityPolyEvalInPlace(CTile& src,
                                                          const std::vector<double>& coefs) const
{
  checkContext(src, "numericalStabilityPolyEvalInPlace");
  if (coefs.empty())
    throw std::invalid_argument("numericalStabilityPolyEvalInPlace: no coefficients given");
  validateCoefficients(coefs, "numericalStabilityPolyEvalInPlace");
  bool lazy = lazyRelinearizeAndRescale;
  // The unscaled path is taken just when no bootstrap is expected, because its terms share a
  // single rescale at the end.
  bool raw = lazy && !polyEvalNeedBs(src, coefs, NUMERICAL_STABILITY);

  PolyRootsSaver match({1}, {});
  if (findSavedPolynomial(match, coefs)) {
    // The roots come from the table but the leading coefficient from the caller; -1 lets the
    // callee choose the block size.
    polyEvalByRootsInPlace(src, match.getRoots(), coefs.back(), -1);
    return;
  }

  CTile x(src);
  CTile acc(he);
  SimpleCTileReducer reducer(acc, &CTile::add);
  int top = static_cast<int>(coefs.size()) - 1;
  // After x becomes x^g, exponent i is evaluated as i / g: 1 + 3x^2 + 5x^4 turns into 1 + 3y +
  // 5y^2.
  int g = findPolynomialDegreesGCD(coefs);
  if (g > 1)
    powInPlace(x, g, false, false, 0);
  int ciTop = 0;

  int L = top <= 1 ? top : 1;
  // Searches down for the highest term that can be computed. L records its exponent, so the
  // ascending loop further on stops below it; if none qualifies, that loop does not run.
  for (int i = top; i >= 2; --i) {
    if (!(std::pow(std::abs(coefs[i]), 1.0 / i) > epsilonMin))
      continue;
    int e = i / g;
    if (polyEvalNeedBs(x, e, false))
      x.bootstrap();
    CTile m(he);
    if (numericallyStableComputeMonomial(m, coefs[i], x, e, lazy, raw, 0)) {
      if (raw)
        ciTop = m.getChainIndex();
      reducer.push(m);
      L = i;
      break;
    }
  }

  bool linearSkipped = true;
  CTile t1(he);
  // A linear coefficient above the threshold forces g to 1, so x still stands for the original
  // input here.
  if (coefs.size() >= 2 && std::abs(coefs[1]) > epsilonMin) {
    if (numericallyStableComputeMonomial(t1, coefs[1], x, 1, false, raw, ciTop)) {
      linearSkipped = false;
      if (!lazy)
        reducer.push(t1);
    }
  }

  for (int j = 2; j < L; ++j) {
    if (!(std::pow(std::abs(coefs[j]), 1.0 / j) > epsilonMin))
      continue;
    CTile m(he);
    if (numericallyStableComputeMonomial(m, coefs[j], x, j / g, lazy, raw, ciTop))
      reducer.push(m);
  }

  // The monomials are relinearized once as a sum. The linear term involves no ciphertext product,
  // so it is left out until that is done.
  if (lazy) {
    bool pushed = reducer.getCount() > 0;
    if (pushed)
      acc.relinearize();
    bool linearIntegral = coefs.size() < 2 || MathUtils::isInt(coefs[1]);
    if (!linearIntegral) {
      if (!linearSkipped)
        reducer.push(t1);
      if (raw && reducer.getCount() > 0)
        acc.rescale();
    } else if (linearSkipped) {
      if (raw && pushed)
        acc.rescale();
    } else {
      if (raw && pushed)
        acc.rescale();
      if (pushed)
        acc.add(t1);
      else
        acc = t1;
    }
  }

  // With no term pushed there is nothing to add to, so the constant is encrypted on its own.
  if (acc.isEmpty())
    encryptConstant(acc, coefs[0], x.getChainIndex());
  else
    acc.addScalar(coefs[0]);
  src = std::move(acc);
}

// Expands the product of (x - r) over the roots: each mask selects a subset, whose product of
// negated roots is added to the coefficient of x^(k - bits). Roots 1 and 2 give {2, -3, 1}. The
// work doubles with each root, hence the limit of 30.
std::vector<std::complex<double>>
FunctionEvaluator::expandPoly(const std::vector<std::complex<double>>& roots)
{
  int k = static_cast<int>(roots.size());
  always_assert(k <= 30);
  std::vector<std::complex<double>> res(k + 1, 0.0);
  int64_t masks = MathUtils::integerPow2(k);
  for (int64_t mask = 0; mask < masks; ++mask) {
    std::complex<double> prod = 1;
    int bits = 0;
    for (int j = 0; j < k; ++j)
      if (mask & (int64_t(1) << j)) {
        prod *= -roots[j];
        ++bits;
      }
    res[k - bits] += prod;
  }
  return res;
}

// powersStore[i] must hold x^i for i >= 1; entry 0 is not read and may be empty. The store may be
// longer than the coefficients, as happens for a shorter last block.
void FunctionEvaluator::polyEvalInPlace(CTile& res, const std::vector<std::complex<double>>& coefs,
                                        const std::vector<CTile>& powersStore)
{
  always_assert(coefs.size() > 1);
  always_assert((coefs.back().real() != 0) || (coefs.back().imag() != 0));
  always_assert(powersStore.size() >= coefs.size());
  for (size_t i = 1; i < powersStore.size(); ++i)
    always_assert(!powersStore[i].isEmpty());
  size_t n = coefs.size();
  CTile acc(powersStore[n - 1]);
  acc.multiplyScalar(coefs[n - 1]);
  for (int i = static_cast<int>(n) - 2; i >= 1; --i) {
    if (coefs[i] == std::complex<double>(1, 0))
      acc.add(powersStore[i]);
    else if (coefs[i] == std::complex<double>(0, 0))
      continue;
    else {
      CTile t(powersStore[i]);
      t.multiplyScalar(coefs[i]);
      acc.add(t);
    }
  }
  acc.addScalar(coefs[0]);
  res = std::move(acc);
}

// Splits the roots into blocks of b, expands each into ordinary coefficients, evaluates the blocks
// from shared powers of src and multiplies them. The magnitude of coef is spread evenly: with 8
// roots and coef = 8, b is 3, there are 3 blocks, and each is scaled by 2. The sign is applied at
// the end.
void FunctionEvaluator::polyEvalByRootsInPlace(CTile& src,
                                               const std::vector<std::complex<double>>& roots,
                                               double coef, int blockSize) const
{
  checkContext(src, "polyEvalByRootsInPlace");
  int n = static_cast<int>(roots.size());
  if (n == 0)
    throw std::invalid_argument("polyEvalByRootsInPlace: no roots given");
  if (n == 1) {
    src.addScalar(-roots[0]);
    if (coef != 1)
      src.multiplyScalar(coef);
    return;
  }
  int b;
  if (blockSize < 1) {
    // The cap of 16 bounds the subset enumeration in expandPoly, while a block size near the
    // square root balances stored powers against blocks.
    b = std::min(static_cast<int>(std::round(std::sqrt(static_cast<double>(n)))), 16);
    always_assert(b >= 1);
  } else if (blockSize > 30) {
    throw std::invalid_argument(
        "polyEvalByRoots requires \"blockSize\" to be no more than 30. The given value is " +
        std::to_string(blockSize));
  } else {
    b = blockSize;
  }
  int k = MathUtils::integerDivisionCeil(n, b);
  double s = std::pow(std::abs(coef), 1.0 / k);

  std::vector<CTile> P(b + 1, CTile(he));
  P[1] = src;
  // f is the largest power of two below i, so x^i is x^(i - f) * x^f at depth ceil(log2 i): x^5 is
  // x * x^4. For b = 5, s is applied to the shallow x factor, where it adds no depth to the
  // product.
  for (int i = 2, f = 1; i <= b; ++i) {
    P[i] = P[i - f];
    if (i == b && s != 1)
      P[b].multiplyScalar(s);
    P[i].multiply(P[f]);
    if (i == 2 * f)
      f *= 2;
  }
  if (b == 1 && s != 1)
    P[1].multiplyScalar(s);

  CTile product(he);
  CIBasedReducer reducer(product, &CTile::multiply);
  for (int start = 0; start < n; start += b) {
    std::vector<std::complex<double>> run(roots.begin() + start,
                                          roots.begin() + std::min(n, start + b));
    std::vector<std::complex<double>> q = expandPoly(run);
    // The leading coefficient of a full block is skipped because P[b] already contains s. A
    // shorter last block does not reach P[b], so all its coefficients are scaled here.
    for (size_t i = 0; i < q.size() && static_cast<int>(i) < b; ++i)
      q[i] *= s;
    CTile t(he);
    polyEvalInPlace(t, q, P);
    reducer.push(t);
  }
  // The factors still held by the reducer must be combined before product is negated and moved
  // out.
  reducer.flush();
  if (coef < 0)
    product.negate();
  src = std::move(product);
}

void FunctionEvaluator::polyEvalByRoots(CTile& res, const CTile& src,
                                        const std::vector<std::complex<double>>& roots,
                                        double coef, int blockSize) const
{
  CTile tmp(src);
  polyEvalByRootsInPlace(tmp, roots, coef, blockSize);
  res = std::move(tmp);
}

} // namespace norvanta
