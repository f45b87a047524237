#include "norvanta/math/impl/PolyRootFinder.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace norvanta {

namespace {

using cld = std::complex<long double>;

// p(z) and p'(z) by Horner.
template <typename C, typename R>
void evalWithDerivative(const std::vector<R>& a, C z, C& p, C& dp)
{
  p = C(a.back());
  dp = C(0);
  for (int i = static_cast<int>(a.size()) - 2; i >= 0; --i) {
    dp = dp * z + p;
    p = p * z + C(a[i]);
  }
}

} // namespace

std::vector<std::complex<double>> findPolyRoots(const std::vector<double>& coefs)
{
  int n = static_cast<int>(coefs.size()) - 1;
  if (n < 1 || coefs.back() == 0 || !std::isfinite(coefs.back()))
    throw std::invalid_argument("findPolyRoots: a polynomial of degree at least 1 with a finite, "
                                "non-zero leading coefficient is required");
  std::vector<long double> a(coefs.begin(), coefs.end());
  for (auto& c : a)
    c /= static_cast<long double>(coefs.back());

  // Initial guesses on a circle of the Cauchy bound, rotated off the real axis.
  long double bound = 0;
  for (int i = 0; i < n; ++i)
    bound = std::max(bound, std::abs(a[i]));
  long double radius = std::min<long double>(1 + bound, 10);
  std::vector<cld> z(n);
  const long double pi = 3.141592653589793238462643383279502884L;
  for (int i = 0; i < n; ++i)
    z[i] = std::polar(radius * 0.9L, 2 * pi * i / n + 0.4L);

  // Rounding in evaluating p near clustered roots of large coefficients limits
  // the attainable step to about 1e-14; once every step is below 1e-11 a few
  // further sweeps take the roots to that limit.
  bool converged = false;
  int extraSweeps = 10;
  for (int iter = 0; iter < 5000 && extraSweeps > 0; ++iter) {
    bool small = true;
    for (int i = 0; i < n; ++i) {
      cld p, dp;
      evalWithDerivative(a, z[i], p, dp);
      if (p == cld(0))
        continue;
      cld ratio = p / dp;
      cld sum(0);
      for (int j = 0; j < n; ++j)
        if (j != i)
          sum += cld(1) / (z[i] - z[j]);
      cld w = ratio / (cld(1) - ratio * sum);
      z[i] -= w;
      if (!(std::abs(w) <= 1e-11L * std::max<long double>(1, std::abs(z[i]))))
        small = false;
    }
    if (small)
      converged = true;
    if (converged)
      --extraSweeps;
  }
  if (!converged)
    throw std::runtime_error("findPolyRoots: the root iteration did not converge");

  // Polish in double by Newton steps on the original coefficients.
  std::vector<std::complex<double>> roots;
  for (const cld& r : z) {
    std::complex<double> x(static_cast<double>(r.real()), static_cast<double>(r.imag()));
    for (int k = 0; k < 3; ++k) {
      std::complex<double> p, dp;
      evalWithDerivative(coefs, x, p, dp);
      if (dp == std::complex<double>(0))
        break;
      std::complex<double> step = p / dp;
      if (!(std::abs(step) < 1e-6 * std::max(1.0, std::abs(x))))
        break;
      x -= step;
    }
    roots.push_back(x);
  }

  // Real roots exactly real; each conjugate pair as (positive, negative) imaginary part.
  const double realTol = 1e-12;
  std::vector<std::complex<double>> res;
  std::vector<bool> used(roots.size(), false);
  for (size_t i = 0; i < roots.size(); ++i) {
    if (used[i])
      continue;
    used[i] = true;
    const auto& r = roots[i];
    if (std::abs(r.imag()) <= realTol * std::max(1.0, std::abs(r))) {
      res.emplace_back(r.real(), 0.0);
      continue;
    }
    // Its partner: the unused root nearest to the conjugate.
    size_t best = roots.size();
    double bestDist = 0;
    for (size_t j = 0; j < roots.size(); ++j) {
      if (used[j])
        continue;
      double dist = std::abs(roots[j] - std::conj(r));
      if (best == roots.size() || dist < bestDist) {
        best = j;
        bestDist = dist;
      }
    }
    if (best == roots.size())
      throw std::runtime_error("findPolyRoots: a complex root has no conjugate partner");
    used[best] = true;
    double re = (r.real() + roots[best].real()) / 2;
    double im = (std::abs(r.imag()) + std::abs(roots[best].imag())) / 2;
    res.emplace_back(re, im);
    res.emplace_back(re, -im);
  }
  return res;
}

} // namespace norvanta
