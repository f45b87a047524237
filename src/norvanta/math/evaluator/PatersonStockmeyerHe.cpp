#include "norvanta/math/evaluator/PatersonStockmeyerHe.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/MathUtils.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace norvanta {

namespace {

constexpr double PS_EPS = 1e-10;

} // namespace

PatersonStockmeyerHe::PatersonStockmeyerHe(const HeContext& he) : he(he), encoder(he) {}

bool PatersonStockmeyerHe::isNonZeroConstant(const std::vector<double>& coefs)
{
  if (coefs.empty() || isZeroPolynomial(coefs))
    return false;
  return coefs.size() == 1 || (coefs.size() == 2 && !(std::abs(coefs[1]) > PS_EPS));
}

bool PatersonStockmeyerHe::isZeroPolynomial(const std::vector<double>& coefs)
{
  for (double c : coefs)
    if (!(std::abs(c) <= PS_EPS))
      return false;
  return true;
}

CTile PatersonStockmeyerHe::sp(const CTile& x, const std::vector<double>& coefs)
{
  if (coefs.size() <= 2)
    return evalLinearPoly(x, coefs);
  if (isZeroPolynomial(coefs))
    return evalLinearPoly(x, {0});
  int n = static_cast<int>(coefs.size()) - 1;
  int m = sp0(x, n);
  int K = k * ((1 << m) - 1);
  // With the degree at K, the recursion divides by 1 + c_K, then 2 + c_K and so
  // on; a leading coefficient below -0.5 could make one of these (nearly) zero.
  // -p has the same depth, and negating the result costs no level.
  if (n == K && coefs[n] < -0.5) {
    std::vector<double> neg(coefs);
    for (double& c : neg)
      c = -c;
    CTile res = sp1(x, neg, m);
    res.negate();
    return res;
  }
  return sp1(x, coefs, m);
}

int PatersonStockmeyerHe::sp0(const CTile& x, int n)
{
  double h = static_cast<double>(n / 2);
  k = static_cast<int>(std::round(std::sqrt(h)));
  int m = static_cast<int>(std::ceil(std::log2(static_cast<long double>(n) / k + 1)));
  if (!(std::floor(std::sqrt(h)) <= k && k <= std::ceil(std::sqrt(h))))
    throw std::runtime_error("was expecting that floor(sqrt(n/2)) <= k <= ceil(sqrt(n/2))");
  if (static_cast<int64_t>(k) * ((int64_t(1) << m) - 1) < n)
    throw std::runtime_error("was expecting that k(2^m - 1) >= n");

  babySteps.clear();
  loweredPowers.clear();
  babySteps.emplace_back(he);
  babySteps.push_back(x);
  for (int i = 2, j = 1; i <= k; ++i) {
    CTile t(babySteps[j]);
    t.multiply(babySteps[i - j]);
    babySteps.push_back(std::move(t));
    if (MathUtils::isPowerOf2(i))
      j *= 2;
  }

  giantSteps.clear();
  giantStepProducts.clear();
  giantStepProducts.emplace_back(he);
  CTile g(babySteps[k]);
  CTile p(babySteps[k]);
  for (int j = 0; j < m; ++j) {
    giantSteps.push_back(g);
    giantStepProducts.push_back(p);
    if (j != m - 1) {
      g.square();
      p.multiply(g);
    }
  }
  return m;
}

CTile PatersonStockmeyerHe::sp1(const CTile& x, const std::vector<double>& coefs, int m) const
{
  int d = static_cast<int>(coefs.size()) - 1;
  if (d < 2)
    return evalLinearPoly(x, coefs);
  int K = k * ((1 << m) - 1);
  std::vector<double> a(coefs);
  if (K <= d)
    a[K] += 1;
  else {
    a.resize(K + 1, 0.0);
    a[K] = 1;
  }
  int H = k * (1 << (m - 1));
  int Kp = k * ((1 << (m - 1)) - 1);
  std::vector<double> r(a.begin(), a.begin() + H);
  std::vector<double> q(a.begin() + H, a.end());
  r[Kp] -= 1;

  // Long division of r by q: quotient c of degree k - 1, remainder s of degree below Kp.
  std::vector<double> c(k, 0.0);
  std::vector<double> rem(r);
  while (rem.size() >= q.size()) {
    size_t shift = rem.size() - q.size();
    double f = rem.back() / q.back();
    c[shift] = f;
    for (size_t i = 0; i < q.size(); ++i)
      rem[shift + i] -= f * q[i];
    rem.pop_back();
  }
  std::vector<double> t(rem);
  t.resize(Kp, 0.0);
  t.push_back(1);

  // T starts at the lowest chain index that one of its terms reaches, so
  // that no addition has to lower T again.
  int tCi = giantSteps[m - 1].getChainIndex();
  for (int i = 1; i < k; ++i)
    if (std::abs(c[i]) >= PS_EPS)
      tCi = std::min(tCi, babySteps[i].getChainIndex() - (MathUtils::isInt(c[i]) ? 0 : 1));
  CTile T(lowered(GIANT, m - 1, tCi));
  T.addScalar(c[0]);
  for (int i = 1; i < k; ++i) {
    if (!(std::abs(c[i]) >= PS_EPS))
      continue;
    CTile b(lowered(BABY, i, MathUtils::isInt(c[i]) ? tCi : tCi + 1));
    b.multiplyScalar(c[i]);
    T.add(b);
  }
  // A constant part is applied as a scalar: no encryption and no ciphertext
  // product (and no chain index when it is integral). Other parts of degree
  // below 2 are made at the chain index where they meet T.
  if (isNonZeroConstant(q)) {
    T.multiplyScalar(q[0]);
  } else {
    CTile p1 = subPart(x, q, m - 1, T.getChainIndex());
    T.multiply(p1);
  }
  if (isNonZeroConstant(t)) {
    T.addScalar(t[0]);
  } else {
    CTile p2 = subPart(x, t, m - 1, T.getChainIndex());
    T.add(p2);
  }
  T.sub(lowered(PRODUCT, m, T.getChainIndex()));
  return T;
}

const CTile& PatersonStockmeyerHe::lowered(PowerList list, int index, int chainIndex) const
{
  // The powers are brought down to the chain indices at which they are used
  // once per chain index, instead of once per use in every part of the
  // recursion: under accurate scaling each lowering costs a product and a rescale.
  const std::vector<CTile>& src =
      list == BABY ? babySteps : (list == GIANT ? giantSteps : giantStepProducts);
  const CTile& tile = src[index];
  if (tile.getChainIndex() <= chainIndex)
    return tile;
  auto key = std::make_tuple(static_cast<int>(list), index, chainIndex);
  auto it = loweredPowers.find(key);
  if (it == loweredPowers.end()) {
    CTile t(tile);
    t.setChainIndex(chainIndex);
    it = loweredPowers.emplace(key, std::move(t)).first;
  }
  return it->second;
}

CTile PatersonStockmeyerHe::subPart(const CTile& x, const std::vector<double>& coefs, int m,
                                    int chainIndex) const
{
  if (static_cast<int>(coefs.size()) - 1 >= 2)
    return sp1(x, coefs, m);
  if (isZeroPolynomial(coefs))
    return evalLinearPoly(x, coefs);
  int target = std::max(0, std::min(chainIndex, x.getChainIndex()));
  if (coefs.size() == 2 && std::abs(coefs[1]) > PS_EPS) {
    CTile res(lowered(BABY, 1, MathUtils::isInt(coefs[1]) ? target : target + 1));
    res.multiplyScalar(coefs[1]);
    res.addScalar(coefs[0]);
    return res;
  }
  CTile res(he);
  encoder.encodeEncrypt(res, std::vector<double>(he.slotCount(), coefs[0]), target);
  return res;
}

CTile PatersonStockmeyerHe::evalLinearPoly(const CTile& x, const std::vector<double>& coefs) const
{
  if (isZeroPolynomial(coefs))
    throw std::runtime_error(
        "Can't evaluate a zero polynomial (all coefficients are smaller than " +
        MathUtils::toString(PS_EPS, 10) + ") to a CTile: the result will be a clear-text zero");
  if (coefs.size() == 2 && std::abs(coefs[1]) > PS_EPS) {
    CTile res(x);
    res.multiplyScalar(coefs[1]);
    res.addScalar(coefs[0]);
    return res;
  }
  CTile res(he);
  encoder.encodeEncrypt(res, std::vector<double>(he.slotCount(), coefs[0]), x.getChainIndex());
  return res;
}

CTile PatersonStockmeyerHe::horner(const CTile& x, const std::vector<double>& coefs)
{
  Encoder enc(he);
  CTile res(he);
  enc.encodeEncrypt(res, std::vector<double>(he.slotCount(), 0.0), x.getChainIndex());
  for (int i = static_cast<int>(coefs.size()) - 1; i >= 0; --i) {
    res.multiply(x);
    res.addScalar(coefs[i]);
  }
  return res;
}

void PatersonStockmeyerHe::psAssertEquals(const CTile& expected, const CTile& actual,
                                          const std::string& title) const
{
  std::vector<double> e = encoder.decryptDecodeDouble(expected);
  encoder.assertEquals(actual, title, e, 1e-6);
}

} // namespace norvanta
