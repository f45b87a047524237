/*
 * Evaluates Chebyshev series, such as those of sine and cosine, on a ciphertext. The coefficient
 * rows are built once at load time and handed out by the Chebyshev accessor.
 * PatersonStockmeyerChHe works in two phases: sp0 stores baby steps, giant steps and monic terms
 * as members, then sp1 splits the series recursively with t_div and combines the stored tiles. The
 * stored steps must therefore match the input and the length of the series before the const eval
 * runs.
 */
#include "norvanta/hebase/bootstrap/seal/Chebyshev.h"

#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/OmpExceptionCatcher.h"
#include "norvanta/base/MathUtils.h"
#include "norvanta/hebase/bootstrap/seal/SealBootstrapUtils.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace norvanta {

namespace {

// Row n interpolates f at the n Chebyshev-Lobatto points (a DCT of type I). The sums
// run in extended precision and every value is then rounded to double, so the rows
// do not depend on the order of summation beyond the last double bit.
std::vector<std::vector<long double>> makeRows(bool sine)
{
  const long double pi = 3.141592653589793238462643383279502884L;
  std::vector<std::vector<long double>> rows(52, std::vector<long double>{0.0L});
  for (int n = 4; n <= 50; ++n) {
    std::vector<long double> f(n);
    for (int k = 0; k < n; ++k) {
      long double x = std::cos(pi * k / (n - 1));
      f[k] = sine ? std::sin(pi * x) : std::cos(pi * x);
    }
    std::vector<long double> row(n, 0.0L);
    for (int j = 0; j < n; ++j) {
      // Structural zeros: sin(pi x) is odd, cos(pi x) even.
      if ((j % 2 == 0) == sine)
        continue;
      long double s = 0;
      for (int k = 0; k < n; ++k) {
        long double w = (k == 0 || k == n - 1) ? 0.5L : 1.0L;
        // Reducing j * k modulo 2(n - 1) takes whole turns off the angle: for n = 4 and j = k = 3,
        // 9 % 6 = 3 gives cos(pi) instead of cos(3 pi).
        s += w * f[k] * std::cos(pi * (long double)((int64_t)j * k % (2 * (n - 1))) / (n - 1));
      }
      s *= 2.0L / (n - 1);
      if (j == 0 || j == n - 1)
        s /= 2;
      row[j] = (long double)(double)s;
    }
    rows[n] = row;
  }
  return rows;
}

} // namespace

// Other files must not read these tables from their own static initializers, as the order of
// initialization between files is not fixed.
const std::vector<std::vector<long double>> manyCsins = makeRows(true);
const std::vector<std::vector<long double>> manyCcoss = makeRows(false);

double sineCosineSeriesError(int numCoefs)
{
  if (numCoefs < 4 || numCoefs > 50)
    throw std::invalid_argument("The sine and cosine series have 4 to 50 coefficients, got " +
                                std::to_string(numCoefs));
  const long double pi = 3.141592653589793238462643383279502884L;
  // Clenshaw's recurrence for sum c_j T_j(x).
  auto sum = [](const std::vector<long double>& c, long double x) {
    long double b1 = 0, b2 = 0;
    for (int j = (int)c.size() - 1; j >= 1; --j) {
      long double b = 2 * x * b1 - b2 + c[j];
      b2 = b1;
      b1 = b;
    }
    return x * b1 - b2 + c[0];
  };
  double worst = 0;
  for (int k = 0; k <= 2000; ++k) {
    const long double x = -1 + k / 1000.0L;
    worst = std::max(worst, (double)std::fabs(sum(manyCsins[numCoefs], x) - std::sin(pi * x)));
    worst = std::max(worst, (double)std::fabs(sum(manyCcoss[numCoefs], x) - std::cos(pi * x)));
  }
  return worst;
}

void Chebyshev::check(int i) const
{
  if (i < minIndex)
    throw std::runtime_error("i too small");
  if (i > maxIndex)
    throw std::runtime_error("i too big");
}

std::vector<long double> Chebyshev::getCsin(int i) const
{
  check(i);
  return manyCsins.at(i);
}

std::vector<long double> Chebyshev::getCcos(int i) const
{
  check(i);
  return manyCcoss.at(i);
}

// Picks b near sqrt(degree / 2) and the least m with b * (2^m - 1) >= degree, the highest degree
// sp1 handles at level m. Degree 28 gives b = 4 and m = 3, as 4 * 7 = 28; degree 29 needs m = 4.
std::pair<int, int> PatersonStockmeyerChHe::stepSizes(int degree)
{
  int b = degree > 1 ? (int)std::round(std::sqrt((double)(degree / 2))) : 1;
  if (b < 1)
    b = 1;
  int m = (int)std::ceil(std::log2((long double)degree / b + 1.0L));
  return {b, m};
}

int chebyshevEvaluationDepth(int numCoefs)
{
  if (numCoefs < 2)
    throw std::invalid_argument("A Chebyshev series needs at least 2 coefficients, got " +
                                std::to_string(numCoefs));
  auto [b, m] = PatersonStockmeyerChHe::stepSizes(numCoefs - 1);
  auto ceilLog2 = [](int v) {
    int l = 0;
    while ((1 << l) < v)
      ++l;
    return l;
  };
  // The giant steps T_b, T_2b, ... start ceil(log2 b) below the input; the
  // baby-step part multiplies T_{b-1} by a constant, one more. Each level of the
  // recursion then costs one product.
  int giant = ceilLog2(b);
  // For 32 coefficients b = 4 and m = 4, so giant = 2, baby = 2 + 1 = 3 and the result is 3 + 4 =
  // 7.
  int baby = b >= 2 ? ceilLog2(b - 1) + 1 : 0;
  return std::max(giant, baby) + m;
}

PatersonStockmeyerChHe::PatersonStockmeyerChHe(const HeContext& he,
                                               const SealBootstrapUtils& utils)
    : he(he), utils(utils)
{
}

void PatersonStockmeyerChHe::precompute(int numCoefs, const CTile& x)
{
  if (numCoefs < 1)
    throw std::invalid_argument("precompute needs at least 1 coefficient, got " +
                                std::to_string(numCoefs));
  int m = sp0(numCoefs - 1, x);
  numGiantSteps = m;
  this->numCoefs = numCoefs;
}

CTile PatersonStockmeyerChHe::eval(const std::vector<long double>& coefs) const
{
  if ((int)coefs.size() != numCoefs)
    throw std::runtime_error(
        "number of coefficients is different from the value declared in precompute method.");
  return sp1(coefs, numGiantSteps);
}

// Replaces the stored steps but not numCoefs or numGiantSteps, so a later series on the earlier
// input needs precompute again.
CTile PatersonStockmeyerChHe::eval(const std::vector<long double>& coefs, const CTile& x)
{
  if (coefs.empty())
    throw std::invalid_argument("eval needs at least 1 coefficient");
  int m = sp0((int)coefs.size() - 1, x);
  return sp1(coefs, m);
}

int PatersonStockmeyerChHe::sp0(int degree, const CTile& x)
{
  chainIndex = x.getChainIndex();
  scale = x.getScale();
  auto [b, m] = stepSizes(degree);
  babyStepSize = b;
  Encoder enc(he);
  CTile one(he);
  enc.encrypt(one, utils.encode(1, chainIndex, scale));
  calculateBs(x, b, one);
  calculateGs(m, one);
  return m;
}

void PatersonStockmeyerChHe::calculateBs(const CTile& x, int b, const CTile& one)
{
  // w[i] = T_i(x): for i in (c, 2c], c a power of two, T_i = 2 T_c T_(i-c) - T_(2c-i)
  // reads only powers up to c, so each such block is computed in parallel.
  std::vector<CTile> w(std::max(b + 1, 2), CTile(he));
  w[0] = one;
  w[1] = x;
  OmpExceptionCatcher catcher;
  for (int c = 1; c < b; c *= 2) {
    const int last = std::min(2 * c, b);
#pragma omp parallel for schedule(dynamic)
    for (int i = c + 1; i <= last; ++i)
      catcher.run([&] {
        CTile t = w[c];
        t.multiplyPlainRaw(utils.encode(2, t.getChainIndex(), 1.0));
        t.multiply(w[i - c]);
        // T_0 is 1 and can be subtracted as a plaintext: for c = 2, T_4 = 2 T_2 T_2 - 1, while T_3
        // = 2 T_2 T_1 - T_1.
        if (i == 2 * c)
          t.subPlain(utils.encode(1, t.getChainIndex(), t.getScale()));
        else
          t.sub(w[2 * c - i]);
        w[i] = std::move(t);
      });
    // An exception must not leave an OpenMP region, so it is rethrown here, before the next block
    // reads tiles that were not computed.
    catcher.rethrow();
  }
  babySteps.clear();
  babySteps.push_back(one);
  for (int i = 1; i < b; ++i)
    babySteps.push_back(w[i]);
  babySteps.push_back(w[b]);
}

// With g = T_(b 2^k), each pass appends 2 g g - 1 = T_(b 2^(k+1)) to giantSteps and T_(b (2^(k+1)
// - 1)) to monicTerms. The latter rests on 2 T_i T_j = T_(i+j) + T_|i-j|: for k = 2, 2 T_3b T_4b -
// T_b = T_7b.
void PatersonStockmeyerChHe::calculateGs(int m, const CTile& one)
{
  const int b = (int)babySteps.size() - 1;
  giantSteps.clear();
  giantSteps.push_back(babySteps[b]);
  CTile g = babySteps[b];
  monicTerms.clear();
  monicTerms.push_back(one);
  CTile prev = one;
  OmpExceptionCatcher catcher;
  for (int k = 0; k < m; ++k) {
    CTile t = g;
    // The next monic term and the next giant step both read only g.
#pragma omp parallel for schedule(static)
    for (int task = 0; task < 2; ++task)
      catcher.run([&] {
        if (task == 0) {
          if (k == 0) {
            prev = giantSteps[0];
            prev.setChainIndex(prev.getChainIndex() - 1);
          } else {
            prev.multiplyPlainRaw(utils.encode(2, prev.getChainIndex(), 1.0));
            prev.multiply(g);
            prev.sub(giantSteps[0]);
          }
        } else {
          t.multiplyPlainRaw(utils.encode(2, t.getChainIndex(), 1.0));
          t.multiply(g);
          t.subPlainRaw(utils.encode(1, t.getChainIndex(), t.getScale()));
        }
      });
    catcher.rethrow();
    monicTerms.push_back(prev);
    g = t;
    // Appended only after both tasks have ended, since growing the vector may move giantSteps[0],
    // which task 0 reads.
    giantSteps.push_back(g);
  }
}

// Each pass clears the top coefficient of r by subtracting qk T_k d, where T_k T_j is half T_(k+j)
// plus half T_|k-j|. Dividing T_2 by T_1 gives quotient {0, 2} and remainder {-1}, as T_2 = 2 T_1
// T_1 - 1. The last coefficient of d must not be zero; a p shorter than d comes back whole as the
// remainder.
std::pair<std::vector<long double>, std::vector<long double>>
PatersonStockmeyerChHe::t_div(const std::vector<long double>& p, std::vector<long double> d)
{
  const int np = (int)p.size();
  const int nd = (int)d.size();
  if (nd < 1)
    throw std::invalid_argument("t_div: empty divisor");
  std::vector<long double> q(std::max(0, np - nd + 1), 0.0L);
  std::vector<long double> r = p;
  int L = np;
  while (L >= nd) {
    int k = L - nd;
    long double gamma = r[L - 1];
    long double beta = d[nd - 1];
    // For k = 0 or a constant divisor both halves land on the top coefficient; otherwise only one
    // does, hence the factor 2.
    long double qk = (k == 0 || nd == 1) ? gamma / beta : 2 * gamma / beta;
    q[k] = qk;
    for (int j = 0; j < nd; ++j)
      r[k + j] -= qk * d[j] / 2;
    for (int j = 0; j < nd; ++j)
      r[std::abs(k - j)] -= qk * d[j] / 2;
    --L;
  }
  r.resize(L);
  return {q, r};
}

std::vector<long double> PatersonStockmeyerChHe::add_coef(const std::vector<long double>& v,
                                                          int i, long double c)
{
  std::vector<long double> r = v;
  if (i < (int)r.size())
    r[i] += c;
  else {
    r.resize(i, 0.0L);
    r.push_back(c);
  }
  return r;
}

// Adds T_(b (full - 1)) to p so that the division has a known shape, then rewrites the sum as
// (T_(b half) + K) Q + S1 and subtracts the added term at the end. K has b coefficients and needs
// only baby steps; Q and S1 have degree b (half - 1) and go one level down. For b = 1, level 1 and
// p = {3, 1}: Q = {2}, K = {1}, S1 = {1}, and (x + 1) * 2 + 1 - x = x + 3. The degree of p must
// not exceed b (full - 1).
CTile PatersonStockmeyerChHe::sp1(const std::vector<long double>& p, int level) const
{
  if (p.size() == 1)
    throw std::runtime_error("unexpected call to sp1 with a constant polynomial. Need to call "
                             "sp1_deg0 instead in this case.");
  const int b = babyStepSize;
  const int64_t half = MathUtils::integerPow2(level - 1);
  const int64_t full = MathUtils::integerPow2(level);
  std::vector<long double> p1 = add_coef(p, (int)(b * (full - 1)), 1.0L);
  std::vector<long double> D(b * half + 1, 0.0L);
  D.back() = 1.0L;
  auto [Q, Rm] = t_div(p1, D);
  std::vector<long double> R1 = add_coef(Rm, (int)(b * (half - 1)), -1.0L);
  auto [K, S] = t_div(R1, Q);
  CTile ctile(he);
  PTile ptile(he);
  bool noPendingConstant = true;
  sp1_eval(K, level, ctile, ptile, noPendingConstant);
  std::vector<long double> S1 = add_coef(S, (int)(b * (half - 1)), 1.0L);

  CTile acc = giantSteps.at(level - 1);
  if (!ctile.isEmpty())
    acc.add(ctile);
  else if (!noPendingConstant)
    acc.addPlain(ptile);

  // Q and S1 are constants here. The second encoding reads the chain index and scale again because
  // the multiplication may have changed them.
  if (level == 1) {
    acc.multiplyPlain(sp1_deg0(Q, acc.getChainIndex(), acc.getScale()));
    acc.addPlain(sp1_deg0(S1, acc.getChainIndex(), acc.getScale()));
  } else {
    CTile A(he), B(he);
    // Forks at this one level only, so the recursion opens no nested parallel regions; both halves
    // just read the stored steps.
    if (level == 3) {
      OmpExceptionCatcher catcher;
      // A structured binding cannot be captured before C++20 (clang refuses it).
      const auto& quotient = Q;
#pragma omp parallel sections
      {
#pragma omp section
        catcher.run([&] { A = sp1(quotient, level - 1); });
#pragma omp section
        catcher.run([&] { B = sp1(S1, level - 1); });
      }
      catcher.rethrow();
    } else {
      A = sp1(Q, level - 1);
      B = sp1(S1, level - 1);
    }
    acc.multiply(A);
    acc.add(B);
  }
  acc.sub(monicTerms.at(level));
  return acc;
}

// Sums c[i] T_i over the baby steps, skipping coefficients that are practically zero. The constant
// waits in ptile until a first ciphertext term can take it. If none comes, noPendingConstant stays
// false and sp1 adds ptile to the giant step itself, which is why it is encoded at that tile's
// chain index and scale. With no terms at all, ctile stays empty and the flag true.
void PatersonStockmeyerChHe::sp1_eval(const std::vector<long double>& c, int level,
                                      CTile& ctile, PTile& ptile,
                                      bool& noPendingConstant) const
{
  noPendingConstant = true;
  for (int i = 0; i < (int)c.size(); ++i) {
    if (std::fabs(c[i]) <= 1e-15L)
      continue;
    if (i == 0) {
      const CTile& g = giantSteps.at(level - 1);
      ptile = utils.encode((double)c[0], g.getChainIndex(), g.getScale());
      noPendingConstant = false;
      continue;
    }
    CTile t = babySteps.at(i);
    t.multiplyPlain(utils.encode((double)c[i], t.getChainIndex(), t.getScale()));
    if (ctile.isEmpty()) {
      ctile = t;
      if (!noPendingConstant) {
        ctile.addPlain(ptile);
        noPendingConstant = true;
      }
    } else
      ctile.add(t);
  }
}

PTile PatersonStockmeyerChHe::sp1_deg0(const std::vector<long double>& c, int chainIndex,
                                       double scale) const
{
  if (c.size() != 1)
    throw std::runtime_error(
        "sp1_deg0 can only be called with a polynomial of degree 0, and got degree = " +
        std::to_string((int)c.size() - 1));
  Encoder enc(he);
  // Sets the scale on a local encoder, so the constant matches the tile it will be combined with.
  enc.setDefaultScale(scale);
  PTile p(he);
  enc.encode(p, std::vector<double>(he.slotCount(), (double)c[0]), chainIndex);
  return p;
}

} // namespace norvanta
