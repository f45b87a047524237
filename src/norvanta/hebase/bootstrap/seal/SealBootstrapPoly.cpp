// Monomial-basis polynomial evaluators of SealBootstrapUtils.
#include "norvanta/hebase/bootstrap/seal/SealBootstrapUtils.h"

#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"

#include <cmath>
#include <iostream>
#include <stdexcept>

namespace norvanta {

namespace {

// A coefficient no larger than one unit at the default scale is treated as zero, which saves the
// products for its term. With a scale of 2^40 the limit is 2^-40.
bool significant(const HeContext& he, double c) { return std::fabs(c) > 1.0 / he.getDefaultScale(); }

const char* zeroPolynomial = "Can't evaluate zero polynomial to Ctxt";

} // namespace

CTile SealBootstrapUtils::polyEval(const std::vector<double>& coefs, const CTile& x) const
{
  CTile r = x;
  polyEvalInPlace(coefs, r);
  return r;
}

void SealBootstrapUtils::polyEvalInPlace(const std::vector<double>& coefs, CTile& x) const
{
  bool first = true;
  if (coefs.empty())
    throw std::runtime_error(zeroPolynomial);
  CTile base = x;
  CTile power = x;
  // The accumulator is built aside so that x stays as it was when nothing is
  // significant or a step fails.
  CTile result = x;
  polyEvalDFS(result, coefs, base, 0, power, first);
  // The flag is still set only if no coefficient was significant, so there is no sum to hand over.
  if (first)
    throw std::runtime_error(zeroPolynomial);
  x = std::move(result);
}

// Walks the exponents as a binary tree in which i leads to 2i and 2i + 1, so each power comes from
// its parent by one squaring and at most one product with the base. On entry power holds x^i,
// except at i = 0, where it already holds x for the step to exponent 1. Six coefficients are
// visited in the order 0, 1, 2, 4, 5, 3.
void SealBootstrapUtils::polyEvalDFS(CTile& result, const std::vector<double>& coefs, CTile& base,
                                     int i, CTile& power, bool& first) const
{
  const int n = (int)coefs.size();
  if (significant(he, coefs[i])) {
    Encoder enc(he);
    std::vector<double> v(he.slotCount(), coefs[i]);
    if (first) {
      enc.encodeEncrypt(result, v, -1);
      if (i != 0)
        result.multiply(power);
      first = false;
    } else {
      // Exponent 0 is visited first, while the flag is still set, so a term added here has i >= 1.
      // The product is made on a separate tile because power is still needed for the children.
      CTile t = power;
      PTile p(he);
      enc.encode(p, v, t.getChainIndex());
      t.multiplyPlain(p);
      result.add(t);
    }
  }
  if (i == 0) {
    if (n >= 2)
      polyEvalDFS(result, coefs, base, 1, power, first);
    return;
  }
  const int j = 2 * i;
  if (j >= n)
    return;
  power.square();
  // The even branch squares the power it is given, so it works on copies: x^(2i) is needed again
  // below to form x^(2i+1).
  CTile baseCopy = base;
  CTile powerCopy = power;
  polyEvalDFS(result, coefs, baseCopy, j, powerCopy, first);
  if (j + 1 < n) {
    power.multiply(base);
    polyEvalDFS(result, coefs, base, j + 1, power, first);
  }
}

// Computes x^d as the product of x^(d/2) rounded down and rounded up, which keeps the
// multiplication depth logarithmic. For d = 7 the halves are 3 and 4; both need x^2, which is
// computed once and then found in the cache. A hit does not look at x, so one cache must serve a
// single x.
void SealBootstrapUtils::recursiveExp(CTile& out, CTile& x, int d,
                                      std::vector<std::shared_ptr<CTile>>& cache) const
{
  if (d < 0 || (int)cache.size() <= d)
    throw std::invalid_argument("recursiveExp needs 0 <= d < cache size, got d = " +
                                std::to_string(d) + " and " + std::to_string(cache.size()) +
                                " entries");
  if (cache[d]) {
    out = *cache[d];
    return;
  }
  if (d == 0) {
    Encoder enc(he);
    enc.encodeEncrypt(out, std::vector<double>(he.slotCount(), 1.0), -1);
  } else if (d == 1)
    out = x;
  else {
    recursiveExp(out, x, d / 2, cache);
    CTile t(he);
    recursiveExp(t, x, (d + 1) / 2, cache);
    out.multiply(t);
  }
  cache[d] = std::make_shared<CTile>(out);
}

// Adds the terms in rising order, drawing the powers from a cache shared by the whole sum, so only
// powers that significant terms need are computed. x is replaced at the very end and keeps its
// value when nothing was significant.
void SealBootstrapUtils::polyEvalInPlace2(const std::vector<double>& coefs, CTile& x) const
{
  const int n = (int)coefs.size();
  if (n == 0)
    throw std::runtime_error(zeroPolynomial);
  CTile acc(he);
  CTile xc = x;
  // One entry per exponent: the highest exponent asked for is n - 1, which meets the bound that
  // recursiveExp checks.
  std::vector<std::shared_ptr<CTile>> cache(n);
  bool first = true;
  Encoder enc(he);
  for (int i = 0; i < n; ++i) {
    if (!significant(he, coefs[i]))
      continue;
    if (first && i == 0)
      enc.encodeEncrypt(acc, std::vector<double>(he.slotCount(), coefs[0]), -1);
    else {
      CTile t(he);
      recursiveExp(t, xc, i, cache);
      t.multiplyScalar(coefs[i]);
      if (first)
        acc = std::move(t);
      else
        acc.add(t);
    }
    first = false;
  }
  if (first)
    throw std::runtime_error(zeroPolynomial);
  x = std::move(acc);
}

// Works from the highest coefficient down, one product with x per step: coefficients 1, 2, 3 give
// 3, then 3x + 2, then (3x + 2)x + 1. The products form a chain, so the depth grows with the
// degree and not with its logarithm. Small coefficients are not skipped.
CTile SealBootstrapUtils::polyEvalHorner(std::vector<double>& coefs, const CTile& x) const
{
  if (coefs.empty())
    throw std::invalid_argument("polyEvalHorner needs at least one coefficient");
  Encoder enc(he);
  const int slots = he.slotCount();
  CTile result(he);
  enc.encodeEncrypt(result, std::vector<double>(slots, coefs.back()), -1);
  for (int i = (int)coefs.size() - 2; i >= 0; --i) {
    CTile t(he);
    enc.encodeEncrypt(t, std::vector<double>(slots, coefs[i]), -1);
    result.multiply(x);
    result.add(t);
  }
  return result;
}

// Multiplies each coefficient into a low power before the large products, instead of into the
// finished x^i. With h = i/2 rounded down, an even term is (c x^h) x^h and an odd one (c x) x^h
// x^h; for i = 5 that is (c x) x^2 x^2.
CTile SealBootstrapUtils::polyEvalCoefFirst(const std::vector<double>& coefs, const CTile& x) const
{
  const int n = (int)coefs.size();
  if (n == 0)
    throw std::invalid_argument("polyEvalCoefFirst needs at least one coefficient");
  Encoder enc(he);
  const int slots = he.slotCount();
  std::vector<PTile> P;
  for (double c : coefs) {
    PTile p(he);
    enc.encode(p, std::vector<std::complex<double>>(slots, std::complex<double>(c, 0)), -1);
    P.push_back(std::move(p));
  }
  std::vector<CTile> powers;
  powers.emplace_back(he);
  // Holds the place of exponent 0 so that powers[i] is x^i; it is not read, because h is at least
  // 1 from i = 2 on.
  enc.encodeEncrypt(powers[0], std::vector<std::complex<double>>(slots), -1);
  powers.push_back(x);
  CTile result(he);
  enc.encrypt(result, P[0]);
  if (n >= 2 && significant(he, coefs[1]))
    result.add(x.getMultiplyPlain(P[1]));
  for (int i = 2; i < n; ++i) {
    const int h = i / 2;
    CTile xi = powers[h];
    xi.multiply(powers[h]);
    if (i % 2 == 1)
      xi.multiply(x);
    // The power is stored before the coefficient is tested, since later exponents read it through
    // h even when this term is skipped.
    powers.push_back(xi);
    if (!significant(he, coefs[i]))
      continue;
    CTile t = i % 2 == 0 ? powers[h] : x;
    t.multiplyPlain(P[i]);
    t.multiply(powers[h]);
    if (i % 2 == 1)
      t.multiply(powers[h]);
    result.add(t);
  }
  return result;
}

// Estimates the remainder with one fixed polynomial: the input is divided by 3 * 2^30, put through
// P and multiplied by 2^20. These constants do not follow q, which appears in the printed line
// alone. Each stage decrypts and prints, so the context must be able to decrypt.
void SealBootstrapUtils::modInPlaceViaPolyEstimate(CTile& c, double q) const
{
  static const std::vector<double> P = {
      3.8039698423301705e-10, 3072.000002062379, -0.003576560783332004, -5.641932698771097,
      -46.3938668170213, -3998809.4363494436, 1700.6656663007545, 82605046.08938633,
      -23912.379514041146, -635994031.6742617, 153742.6563423743, 1765845926.7376971,
      -352243.0862287792, 712391029.1866399, -647028.3929662436, -5232693541.106179,
      3269128.431611211, -10245393056.885593, 4325260.908826019, -2488950497.4556417,
      -30276063.328252073, 31541345453.872326, 31393265.620144237, 94473781726.3248,
      -38224199.815363966, 147314734565.6062, 161081417.61648062, 55334523862.938126,
      -21252250.274642162, -464360406837.3972, -489462256.56411886, -1767444586437.9358,
      793107023.5172682, -3651472871730.8115, -270919461.36364347, -3404875212598.8623,
      -6384169109.694547, 7885601397285.51, 6218433283.155995, 44884750479852.92,
      27123659233.126328, 83101956858725.16, -36610385852.60687, -211538119253962.66};
  Encoder enc(he);
  const int slots = he.slotCount();
  // v follows the computation in plain arithmetic from the first decryption on, while w is
  // decrypted again after each stage. Comparing the result with both separates the error of one
  // stage from the error gathered so far.
  std::vector<std::complex<double>> v = enc.decryptDecodeComplex(c);
  std::vector<std::complex<double>> w = enc.decryptDecodeComplex(c);
  std::cout << "computing  " << std::round(v[0].real()) << " % " << q << std::endl;
  std::cout << "1. C       actual  : " << v[0] << std::endl;
  std::cout << "           expected: " << std::round(v[0].real()) << std::endl;
  std::cout << "           level   : " << c.getChainIndex() << std::endl;

  const double divisor = 3.0 * (1 << 30);
  PTile p(he);
  enc.encode(p, std::vector<std::complex<double>>(slots, std::complex<double>(1 / divisor, 0)), -1);
  c.multiplyPlain(p);
  for (auto& x : v)
    x = {x.real() / divisor, 0};
  std::cout << "2: C/(q*(mm+1)): expected  : " << v[0] << std::endl;
  std::cout << "           expected' : " << w[0] / divisor << std::endl;
  w = enc.decryptDecodeComplex(c);
  std::cout << "           actual    : " << w[0] << std::endl;

  c = polyEvalCoefFirst(P, c);
  for (auto& x : v)
    x = {polyEvalPlainHorner(P, x.real()), 0};
  std::cout << "3. Poly    expected  : " << v[0] << std::endl;
  std::cout << "           expected' : " << polyEvalPlainHorner(P, w[0].real()) << std::endl;
  w = enc.decryptDecodeComplex(c);
  std::cout << "           actual    : " << w[0] << std::endl;

  const double z = 1048576;
  // The multiplier is encoded at the chain index that c has reached after the polynomial.
  enc.encode(p, std::vector<std::complex<double>>(slots, std::complex<double>(z, 0)), c.getChainIndex());
  c.multiplyPlain(p);
  for (auto& x : v)
    x *= z;
  std::cout << "4. c3*Z    expected  : " << v[0] << std::endl;
  std::cout << "           expected' : " << z * w[0].real() << std::endl;
  w = enc.decryptDecodeComplex(c);
  std::cout << "           actual    : " << w[0] << std::endl;
  std::cout << "           level    : " << c.getChainIndex() << std::endl;
}

} // namespace norvanta
