/*
 * Evaluates polynomials whose coefficients are themselves encrypted, and plans the chain index for
 * encrypting each coefficient. The evaluation adds up monomials from computeMonomial, which share
 * one store of powers of x and report the chain index at which each coefficient was multiplied in.
 * The planner runs the same evaluation on a simulated context and returns those reports, so a
 * change to the multiplication order changes the plan with it.
 */
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/counting/EmptyContext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/math/evaluator/FunctionEvaluator.h"
#include "norvanta/base/MathUtils.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace norvanta {

int FunctionEvaluator::getPolyEvalMulDepth(int numEncryptedCoefs, bool normalized)
{
  if (numEncryptedCoefs < 0)
    throw std::invalid_argument("getPolyEvalMulDepth: the number of encrypted coefficients must "
                                "not be negative, while it is " +
                                std::to_string(numEncryptedCoefs));
  // In 64 bits: the largest int count plus the normalising term does not fit an int.
  const int64_t n = int64_t(numEncryptedCoefs) + (normalized ? 1 : 0);
  // Finds the smallest d with 2^d >= n: 4 coefficients give 2, 5 give 3, and 0 or 1 give 0. A
  // coefficient times x^(n-1) is a product of n factors, which a balanced tree forms in that many
  // levels.
  int d = 0;
  while ((int64_t(1) << d) < n)
    ++d;
  return d;
}

bool FunctionEvaluator::polyEvalNeedBs(const CTile& src, int numEncryptedCoefs,
                                       bool normalized) const
{
  // Landing exactly on the minimum is allowed. With chain index 5, minimum 3 and 5 coefficients, 2
  // levels remain but 3 are needed, so the answer is true.
  return he.getAutomaticBootstrapping() &&
         src.getChainIndex() - he.getMinChainIndexForBootstrapping() <
             getPolyEvalMulDepth(numEncryptedCoefs, normalized);
}

// Multiplies the coefficient in where it adds least depth, rather than after x^exp is complete.
// The caller must have filled powersStore[1]; an empty tile elsewhere means that the power is not
// computed yet. Products containing the coefficient are never stored, because the store is shared
// by all monomials.
CTile FunctionEvaluator::computeMonomial(int exp, std::vector<CTile>& powersStore,
                                         const CTile& coef, int& ci) const
{
  always_assert(exp > 0 && exp < (int32_t)powersStore.size());
  CTile r(he);
  if (exp == 1) {
    always_assert(!powersStore[1].isEmpty());
    r = powersStore[1];
  } else if (!powersStore[exp].isEmpty()) {
    r = powersStore[exp];
  } else {
    // p is the largest power of two below exp, so s lies between 1 and p. For exp = 7, p = 4 and s
    // = 3; for exp = 8, p = 4 and s = 4, which is a plain squaring.
    int p = static_cast<int>(MathUtils::roundDownToPowerOf2(exp - 1));
    int s = exp - p;
    if (exp == 2 * p) {
      CTile half = computeMonomial(p, powersStore, 1.0);
      half.square();
      powersStore[exp] = half;
      r = std::move(half);
    } else {
      CTile t(he);
      // For s above p/2, x^s is already as deep as x^p, so the coefficient must go further down
      // inside it. Otherwise x^s has a level to spare and takes the coefficient directly. For exp
      // = 7 this gives ((coef * x) * x^2) * x^4, three levels instead of the four that coef * x^7
      // would need.
      if (s > p / 2) {
        t = computeMonomial(s, powersStore, coef, ci);
      } else {
        t = computeMonomial(s, powersStore, 1.0);
        ci = t.getChainIndex();
        t.multiply(coef);
      }
      CTile res = computeMonomial(p, powersStore, 1.0);
      res.multiply(t);
      return res;
    }
  }
  // Read before the multiplication, which lowers the index: the coefficient needs the index of the
  // tile it meets, not that of the product.
  ci = r.getChainIndex();
  r.multiply(coef);
  return r;
}

void FunctionEvaluator::polyEvalInPlace(CTile& src, const std::vector<CTile>& coefs,
                                        std::vector<int>& requiredCiForCoefs, bool normalized,
                                        bool ignoreFreeCoef) const
{
  NorvantaTimer::ScopedPush timer("polyEvalInPlace (ctxt coefs)");
  int n = static_cast<int>(coefs.size());
  if (n == 0)
    throw std::invalid_argument("polyEvalInPlace: no encrypted coefficients given");
  checkContext(src, "polyEvalInPlace");
  for (const auto& c : coefs)
    checkContext(c, "polyEvalInPlace");
  if (n == 1 && ignoreFreeCoef)
    throw std::invalid_argument("polyEvalInPlace: a polynomial of one coefficient has nothing "
                                "but its free coefficient to ignore");
  // New entries start at the input's chain index, while entries the caller already had keep their
  // value until overwritten. With ignoreFreeCoef, entry 0 is not written again.
  requiredCiForCoefs.resize(n, src.getChainIndex());
  CTile x(src);
  if (polyEvalNeedBs(x, n, normalized))
    x.bootstrap();
  if (n == 1) {
    requiredCiForCoefs[0] = x.getChainIndex();
    src = coefs[0];
    return;
  }
  // Indices up to n are needed, since a normalized polynomial computes x^n; slot 0 stays empty.
  std::vector<CTile> powersStore(n + 2, CTile(he));
  powersStore[1] = x;
  int top;
  CTile res(he);
  if (normalized) {
    res = computeMonomial(n, powersStore, 1.0);
    top = n;
  } else {
    top = n - 1;
    res = computeMonomial(n - 1, powersStore, coefs[n - 1], requiredCiForCoefs[n - 1]);
  }
  if (!ignoreFreeCoef) {
    // The free coefficient is added, not multiplied, so it is recorded at the index of the highest
    // term, which is computed first.
    requiredCiForCoefs[0] = res.getChainIndex();
    res.add(coefs[0]);
  }
  // Starts just below the term already in res: at n - 1 when normalized, at n - 2 otherwise. src
  // is replaced after the last term, so a failure on the way leaves it as it was.
  for (int e = top - 1; e >= 1; --e)
    res.add(computeMonomial(e, powersStore, coefs[e], requiredCiForCoefs[e]));
  src = std::move(res);
}

void FunctionEvaluator::polyEvalInPlace(CTile& src, const std::vector<CTile>& coefs,
                                        bool normalized, bool ignoreFreeCoef) const
{
  std::vector<int> cis;
  polyEvalInPlace(src, coefs, cis, normalized, ignoreFreeCoef);
}

std::vector<int> FunctionEvaluator::polyEvalGetCoefsCI(int ci, int numEncryptedCoefs,
                                                       bool normalized, bool ignoreFreeCoef,
                                                       int minCi, int ciAfterBootstrapping)
{
  if (numEncryptedCoefs < 2)
    throw std::invalid_argument("polyEvalGetCoefsCI() failed: \"numEncryptedCoefs\" should be at "
                                "least 2, but the received value is: " +
                                std::to_string(numEncryptedCoefs));
  std::vector<int> result(numEncryptedCoefs, 0);
  // A dry run on a context of the planner's own making, like the depth planner of
  // FunctionEvaluator: the allowed use of a simulator class by name.
  EmptyContext ec;
  HeConfigRequirement req =
      HeConfigRequirement::insecure(1, std::max(ci, ciAfterBootstrapping), -1, -1);
  // The evaluation bootstraps where the caller's will: without, an input too low for
  // the polynomial would run out of chain indexes here, where the caller's refreshes it.
  if (minCi != -1 && ciAfterBootstrapping != -1) {
    req.bootstrappable = true;
    req.automaticBootstrapping = true;
    BootstrapConfig config;
    config.minChainIndexForBootstrapping = minCi;
    config.targetChainIndex = ciAfterBootstrapping;
    req.bootstrapConfig = config;
  }
  ec.init(req);
  // The encoder, tiles and evaluator below refer to ec, so it is declared before them and
  // destroyed after them; the plain integers in result outlive it.
  Encoder enc(ec);
  std::vector<CTile> coefs;
  for (int i = 0; i < numEncryptedCoefs; ++i) {
    CTile c(ec);
    enc.encodeEncrypt(c, 1, -1);
    coefs.push_back(std::move(c));
  }
  CTile x(ec);
  enc.encodeEncrypt(x, 1, ci);
  FunctionEvaluator fe(ec, VERBOSITY_NONE);
  // For 4 coefficients, not normalized, from index 10 with one index per multiplication, result is
  // {8, 10, 9, 10}: c3 and c1 meet x, c2 meets x^2 and c0 is added to the sum.
  fe.polyEvalInPlace(x, coefs, result, normalized, ignoreFreeCoef);
  // The evaluation left entry 0 at its initial 0, so it is set from the result's index; x now
  // holds the result, not the input.
  if (ignoreFreeCoef)
    result[0] = x.getChainIndex() + 1;
  // Keeps the planned indices above minCi. With minCi 3 and ci 9, an entry of 3 becomes max(4, 8)
  // = 8; with ci 2 it becomes 4.
  if (minCi != -1)
    for (int& r : result)
      if (r <= minCi)
        r = std::max(minCi + 1, ci - 1);
  return result;
}

} // namespace norvanta
