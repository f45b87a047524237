/*
 * Evaluates polynomials with clear coefficients on encrypted tiles, offering several schemes that
 * trade products against depth. The polyEval entry points check the context and coefficients,
 * bootstrap if the predicted depth exceeds the levels left, and then dispatch to the chosen
 * scheme. The power-based schemes build the powers of the input from smaller ones, scale them, and
 * add the terms grouped by chain index. Depth prediction uses formulas for those schemes and a dry
 * run on an EmptyContext for the others. A separate routine handles cubics through a factored
 * form.
 */
#include "norvanta/math/evaluator/FunctionEvaluator.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/counting/EmptyContext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/CallNames.h"
#include "norvanta/base/MathUtils.h"
#include "norvanta/math/evaluator/PatersonStockmeyerHe.h"

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

namespace norvanta {

void validatePositiveBound(double value, const char* name, const char* operation)
{
  // The finiteness test is needed as well as the sign test, since positive infinity would pass the
  // latter.
  if (std::isfinite(value) && value > 0)
    return;
  // The call and the argument as the user writes them: in Python, the method and the
  // parameter in snake case.
  const std::string argument = callName(name);
  std::ostringstream msg;
  msg << callName(operation) << ": \"" << argument
      << "\" must be finite and strictly positive, while the given \"" << argument << "\" is "
      << value << ".";
  throw std::invalid_argument(msg.str());
}

FunctionEvaluator::FunctionEvaluator(const HeContext& he, Verbosity verbosity)
    : he(he), verbosity(verbosity)
{}

FunctionEvaluator::~FunctionEvaluator() = default;

void FunctionEvaluator::checkContext(const Tile& t, const char* operation) const
{
  if (t.getContextId() != he.getContextId())
    throw std::invalid_argument(callName(operation) +
                                ": the tile belongs to another context than the evaluator (" +
                                std::to_string(t.getContextId()) + " versus " +
                                std::to_string(he.getContextId()) + ")");
}

void FunctionEvaluator::encryptConstant(CTile& dest, double value, int chainIndex) const
{
  // Used for polynomials that reduce to a constant: no power of the input takes part, so a new
  // ciphertext with the value in every slot replaces it at the requested chain index.
  Encoder enc(he);
  enc.encodeEncrypt(dest, std::vector<double>(he.slotCount(), value), chainIndex);
}

// --------------------------------------------------------------------- dispatch

void FunctionEvaluator::polyEvalInPlace(CTile& src, const std::vector<double>& coefs,
                                        EvalType type) const
{
  checkContext(src, "polyEvalInPlace");
  validateCoefficients(coefs, "polyEvalInPlace");
  // Validation comes first, so a bad coefficient is reported before a bootstrap is spent or src is
  // changed.
  if (polyEvalNeedBs(src, coefs, type))
    src.bootstrap();
  switch (type) {
  case PATERSONSTOCKMAYER:
    src = patersonStockmeyerPolyEval(src, coefs);
    break;
  case EFFICIENT_POWERS:
    efficientPowersPolyEvalInPlace(src, coefs);
    break;
  case MIN_DEPTH:
    minDepthPolyEvalInPlace(src, coefs);
    break;
  case NUMERICAL_STABILITY:
    numericalStabilityPolyEvalInPlace(src, coefs);
    break;
  default:
    throw std::runtime_error("Evaluation type not supported");
  }
}

void FunctionEvaluator::polyEval(CTile& res, const CTile& src, const std::vector<double>& coefs,
                                 EvalType type) const
{
  checkContext(src, "polyEval");
  validateCoefficients(coefs, "polyEval");
  // The other schemes overwrite their input and therefore get a copy. Paterson-Stockmeyer reads a
  // const source, so below a copy is made only when a bootstrap has to change it.
  if (type != PATERSONSTOCKMAYER) {
    CTile tmp(src);
    polyEvalInPlace(tmp, coefs, type);
    res = std::move(tmp);
    return;
  }
  if (polyEvalNeedBs(src, coefs, PATERSONSTOCKMAYER)) {
    CTile copy(src);
    copy.bootstrap();
    res = patersonStockmeyerPolyEval(copy, coefs);
  } else {
    res = patersonStockmeyerPolyEval(src, coefs);
  }
}

void FunctionEvaluator::compositePolynomialEvaluationInPlace(
    CTile& src, const std::vector<std::vector<double>>& polys, EvalType type) const
{
  // Each polynomial takes the previous output as its input, so the list {p, q} yields q(p(x)). The
  // need for a bootstrap is decided anew before each one. An empty list leaves src as it is.
  for (const auto& p : polys)
    polyEvalInPlace(src, p, type);
}

void FunctionEvaluator::compositePolynomialEvaluation(CTile& res, const CTile& src,
                                                      const std::vector<std::vector<double>>& polys,
                                                      EvalType type) const
{
  // Working on a copy keeps res unchanged if a later polynomial in the list fails.
  CTile tmp(src);
  compositePolynomialEvaluationInPlace(tmp, polys, type);
  res = std::move(tmp);
}

CTile FunctionEvaluator::patersonStockmeyerPolyEval(const CTile& src,
                                                    const std::vector<double>& coefs) const
{
  validateCoefficients(coefs, "patersonStockmeyerPolyEval");
  PatersonStockmeyerHe ps(he);
  return ps.sp(src, coefs);
}

// ------------------------------------------------------------ depth prediction

void FunctionEvaluator::validateCoefficients(const std::vector<double>& coefs,
                                             const std::string& where)
{
  // NaN has to be stopped here: it compares false with the threshold used later, so it would pass
  // for a negligible coefficient and its term would silently vanish.
  for (size_t i = 0; i < coefs.size(); ++i)
    if (!std::isfinite(coefs[i]))
      throw std::invalid_argument(where + ": coefficient " + std::to_string(i) + " is " +
                                  MathUtils::toString(coefs[i], 10) +
                                  "; polynomial coefficients must be finite");
}

int FunctionEvaluator::polyEvalGetMaxExponent(const std::vector<double>& coefs)
{
  validateCoefficients(coefs, "polyEvalGetMaxExponent");
  // Negligible coefficients at the top do not count towards the degree, so padding a polynomial
  // with zeros costs no depth. A result of 0 means a constant, which callers handle without
  // computing powers.
  for (int i = static_cast<int>(coefs.size()) - 1; i >= 0; --i)
    if (std::abs(coefs[i]) > POLY_EVAL_EPS)
      return i;
  throw std::runtime_error("Can't evaluate a zero polynomial (all coefficients are smaller than " +
                           MathUtils::toString(POLY_EVAL_EPS, 10) +
                           ") to a CTile: the result will be a clear-text zero");
}

namespace {

// res += the sum of terms. Terms of equal chain index are summed first and the
// group sums are added from the highest chain index down, so that bringing
// operands to a common chain index (which costs a product and a rescale under
// accurate scaling) happens once per chain index rather than once per term.
void addGroupedByChainIndex(CTile& res, std::vector<CTile>& terms)
{
  // The descending key order makes the second loop start at the highest chain index and work down.
  std::map<int, CTile, std::greater<int>> groups;
  for (CTile& t : terms) {
    int ci = t.getChainIndex();
    auto it = groups.find(ci);
    if (it == groups.end())
      groups.emplace(ci, std::move(t));
    else
      it->second.add(t);
  }
  std::unique_ptr<CTile> acc;
  for (auto& g : groups) {
    if (!acc)
      acc = std::make_unique<CTile>(std::move(g.second));
    else
      acc->add(g.second);
  }
  // Without terms there is no accumulator, and res stays as it is.
  if (acc)
    res.add(*acc);
}

// The smallest d with 2^d >= m, so 5 gives 3 and 8 also gives 3; it is the depth needed to build
// x^m from products. The 64-bit shift keeps the comparison correct for m above 2^30.
int ceilLog2(int m)
{
  int d = 0;
  while ((int64_t(1) << d) < m)
    ++d;
  return d;
}

} // namespace

int FunctionEvaluator::getPolyEvalMulDepth(const std::vector<double>& coefs, EvalType type)
{
  validateCoefficients(coefs, "getPolyEvalMulDepth");
  if (type == EFFICIENT_POWERS || type == MIN_DEPTH) {
    int m = polyEvalGetMaxExponent(coefs);
    if (m == 0)
      return 0;
    int d = ceilLog2(m);
    // computeMonomial can fold the coefficient into the shallower factor unless the exponent is a
    // power of two, where both factors are equally deep. So 0.5x^6 takes 3 levels, while 0.5x^8
    // takes 4. Integer coefficients are counted as free.
    if (type == MIN_DEPTH)
      return (MathUtils::isPowerOf2(m) && !MathUtils::isInt(coefs[m])) ? d + 1 : d;
    // Only exponents above the largest power of two below m reach the full depth d. For m = 6
    // these are 5 and 6, at depth 3; a fractional coefficient on x^3, at depth 2, still ends
    // within 3 levels. The case m = 1 is separate because m - 1 would be 0.
    int from = m == 1 ? 1 : static_cast<int>(MathUtils::roundDownToPowerOf2(m - 1)) + 1;
    for (int n = from; n <= m; ++n)
      if (!MathUtils::isInt(coefs[n]))
        return d + 1;
    return d;
  }
  always_assert(type == PATERSONSTOCKMAYER || type == NUMERICAL_STABILITY);
  // The planner dry-runs the evaluation on a context of its own making: the one place
  // besides the simulators where a simulator class is named rather than asked for
  // through a capability of HeContext.
  EmptyContext ec;
  ec.init(HeConfigRequirement::insecure(1, 100, -1, -1));
  Encoder enc(ec);
  CTile x(ec);
  enc.encodeEncrypt(x, std::vector<double>{}, -1);
  FunctionEvaluator fe(ec, VERBOSITY_NONE);
  int res;
  if (type == NUMERICAL_STABILITY) {
    // This scheme overwrites its argument, so it runs on a copy and x keeps the starting chain
    // index for the subtraction at the end.
    CTile y(x);
    fe.numericalStabilityPolyEvalInPlace(y, coefs);
    res = y.getChainIndex();
  } else {
    res = fe.patersonStockmeyerPolyEval(x, coefs).getChainIndex();
  }
  return x.getChainIndex() - res;
}

bool FunctionEvaluator::polyEvalNeedBs(const CTile& src, const std::vector<double>& coefs,
                                       EvalType type) const
{
  if (!he.getAutomaticBootstrapping())
    return false;
  // The number of levels that can be spent before the tile falls below the lowest index from which
  // it can be bootstrapped. With a minimum of 3 and a tile at 5 this is 2, so an evaluation of
  // depth 3 calls for a bootstrap first.
  int m = src.getChainIndex() - he.getMinChainIndexForBootstrapping();
  // Having fewer coefficients than levels to spend settles the answer without the depth
  // computation, which for some schemes is a whole dry run.
  if (m < 0 || static_cast<int>(coefs.size()) < m)
    return false;
  return m < getPolyEvalMulDepth(coefs, type);
}

void FunctionEvaluator::bootstrapAheadOfUncomposedComputationOfGivenDepth(CTile& c, int depth)
{
  const HeContext& ctx = c.getHeContext();
  // Exactly enough levels is not a reason to bootstrap: for depth 2 and a minimum of 3, a tile at
  // 4 is bootstrapped and one at 5 is not.
  if (ctx.getBootstrappable() &&
      c.getChainIndex() < depth + ctx.getMinChainIndexForBootstrapping())
    c.bootstrap();
}

// ------------------------------------------------------------ power schemes

void FunctionEvaluator::polyEvalPowerDeps(int n, std::vector<int>& deps)
{
  // Marks n and, recursively, the powers its product is built from; deps needs more than n
  // entries. Each n splits into the largest power of two strictly below it and the rest: 6 marks 4
  // and 2, and these lead to 2 and 1. Powers already marked are not visited again.
  deps[n] = 1;
  if (n <= 1)
    return;
  int l = 1;
  while (l < n)
    l *= 2;
  l /= 2;
  if (deps[l] == 0)
    polyEvalPowerDeps(l, deps);
  if (deps[n - l] == 0)
    polyEvalPowerDeps(n - l, deps);
}

void FunctionEvaluator::efficientPowersPolyEvalInPlace(CTile& src,
                                                       const std::vector<double>& coefs) const
{
  checkContext(src, "efficientPowersPolyEvalInPlace");
  int m = polyEvalGetMaxExponent(coefs);
  if (m == 0) {
    encryptConstant(src, coefs[0], src.getChainIndex());
    return;
  }
  std::vector<int> deps(m + 1, 0);
  for (int i = 1; i <= m; ++i)
    if (std::abs(coefs[i]) > POLY_EVAL_EPS && deps[i] == 0)
      polyEvalPowerDeps(i, deps);
  // Powers that no term depends on stay null and cost no product.
  std::vector<std::unique_ptr<CTile>> powers(m + 1);
  powers[1] = std::make_unique<CTile>(src);
  int d = 1;
  // d is the largest power of two strictly below i, the same split as in polyEvalPowerDeps, so
  // both factors of a marked power already exist. It doubles only after a power of two is done:
  // x^4 is x^2 times x^2, and x^5 is x^4 times x.
  for (int i = 2; i <= m; ++i) {
    if (deps[i] > 0) {
      powers[i] = std::make_unique<CTile>(*powers[d]);
      powers[i]->multiply(*powers[i - d]);
    }
    if (MathUtils::isPowerOf2(i))
      d *= 2;
  }
  CTile res(*powers[m]);
  if (coefs[m] != 1)
    res.multiplyScalar(coefs[m]);
  if (std::abs(coefs[0]) > POLY_EVAL_EPS)
    res.addScalar(coefs[0]);
  std::vector<CTile> terms;
  // Scaling happens in place and so must wait until all powers are built, since a scaled power
  // would spoil every higher one made from it.
  for (int i = 1; i < m; ++i) {
    if (!(std::abs(coefs[i]) > POLY_EVAL_EPS))
      continue;
    if (coefs[i] != 1)
      powers[i]->multiplyScalar(coefs[i]);
    terms.push_back(std::move(*powers[i]));
  }
  addGroupedByChainIndex(res, terms);
  src = std::move(res);
}

// Returns multiplier times x^exp, placing the multiplier where it adds the least depth.
// powersStore acts as a memo in which an empty tile means not yet computed; entry 1 must hold x
// beforehand. Only unscaled powers are stored, so they can serve terms with different
// coefficients.
CTile FunctionEvaluator::computeMonomial(int exp, std::vector<CTile>& powersStore,
                                         double multiplier) const
{
  always_assert(exp > 0 && exp < (int32_t)powersStore.size());
  // NaN is not 1, so a NaN multiplier is applied.
  bool scale = !(multiplier == 1);
  if (exp == 1) {
    always_assert(!powersStore[1].isEmpty());
    CTile r(powersStore[1]);
    if (scale)
      r.multiplyScalar(multiplier);
    return r;
  }
  if (!powersStore[exp].isEmpty() && !scale)
    return powersStore[exp];
  // Splits exp into the largest power of two strictly below it and a remainder between 1 and p: 7
  // gives 4 and 3, while 8 gives 4 and 4.
  int p = static_cast<int>(MathUtils::roundDownToPowerOf2(exp - 1));
  int r = exp - p;
  // For a power of two both halves are equally deep, so scaling either one would gain nothing; the
  // multiplier is applied to the finished square.
  if (exp == 2 * p) {
    if (powersStore[exp].isEmpty()) {
      CTile half = computeMonomial(exp / 2, powersStore, 1);
      half.square();
      powersStore[exp] = std::move(half);
    }
    CTile res(powersStore[exp]);
    if (scale)
      res.multiplyScalar(multiplier);
    return res;
  }
  CTile t(he);
  // A remainder above p/2 is already as deep as x^p, so the multiplier goes further down the
  // recursion: c*x^7 becomes x^4 * (x^2 * (c*x)), still 3 levels. Such a remainder is never a
  // power of two, so it always has a shallower factor to take it. A smaller remainder has a level
  // to spare and is scaled directly.
  if (r > p / 2) {
    t = computeMonomial(r, powersStore, multiplier);
  } else {
    t = computeMonomial(r, powersStore, 1);
    if (scale)
      t.multiplyScalar(multiplier);
  }
  CTile res = computeMonomial(p, powersStore, 1);
  res.multiply(t);
  // A scaled result must not enter the store, because later calls would take it for the plain
  // power.
  if (!scale)
    powersStore[exp] = res;
  return res;
}

void FunctionEvaluator::minDepthPolyEvalInPlace(CTile& src, const std::vector<double>& coefs) const
{
  checkContext(src, "minDepthPolyEvalInPlace");
  int m = polyEvalGetMaxExponent(coefs);
  if (m == 0) {
    encryptConstant(src, coefs[0], src.getChainIndex());
    return;
  }
  // Entries start empty, which computeMonomial reads as not yet computed. Computing the leading
  // term first leaves powers behind that the lower terms reuse.
  std::vector<CTile> powersStore(m + 1, CTile(he));
  powersStore[1] = src;
  CTile res = computeMonomial(m, powersStore, coefs[m]);
  if (std::abs(coefs[0]) > POLY_EVAL_EPS)
    res.addScalar(coefs[0]);
  std::vector<CTile> terms;
  for (int e = 1; e < m; ++e)
    if (std::abs(coefs[e]) > POLY_EVAL_EPS)
      terms.push_back(computeMonomial(e, powersStore, coefs[e]));
  addGroupedByChainIndex(res, terms);
  src = std::move(res);
}

// Evaluates a cubic in two levels as (a3*x + a2)(x^2 + a1/a3) + (a0 - a2*a1/a3). For 2x^3 + 4x^2 +
// 6x + 5 this is (2x + 4)(x^2 + 3) - 7. The leading coefficient is a divisor, so a negligible one
// is refused, and exactly four coefficients are needed.
void FunctionEvaluator::deg3PolyEvalInPlace(CTile& src, const std::vector<double>& coefs)
{
  validateCoefficients(coefs, "deg3PolyEvalInPlace");
  if (coefs.size() > 4)
    throw std::runtime_error("Expecting polynomial of degree 3 or lower");
  if (coefs.size() < 4 || !(std::abs(coefs[3]) > epsilonMin))
    throw std::runtime_error("Expecting non negligent coefficient for monom of degree 3");
  double a0 = coefs[0], a1 = coefs[1], a2 = coefs[2], a3 = coefs[3];
  bootstrapAheadOfUncomposedComputationOfGivenDepth(src, 2);
  // The copy is taken after a possible bootstrap and before src is scaled, so the square is that
  // of the plain input.
  CTile t(src);
  t.square();
  src.multiplyScalar(a3);
  if (std::abs(a2) > epsilonMin)
    src.addScalar(a2);
  double b = a1 / a3;
  if (std::abs(b) > epsilonMin)
    t.addScalar(b);
  src.multiply(t);
  // The product of the two factors contributes a2*a1/a3 to the constant term, which is taken off
  // a0 here.
  double e = a0 - a2 * a1 / a3;
  if (std::abs(e) > epsilonMin)
    src.addScalar(e);
}

void FunctionEvaluator::scalePolyInput(std::vector<double>& coefs, double a) const
{
  // Turns the coefficients of p(x) into those of p(a*x) by multiplying coefficient i by a^i: with
  // a = 2, {1, 2, 3} becomes {1, 4, 12}.
  double p = 1;
  for (double& c : coefs) {
    c *= p;
    p *= a;
  }
}

void FunctionEvaluator::scalePolyRes(std::vector<double>& coefs, double a) const
{
  // Scales the output instead of the input, giving a*p(x): with a = 2, {1, 2, 3} becomes {2, 4,
  // 6}.
  for (double& c : coefs)
    c *= a;
}

} // namespace norvanta
