#pragma once

#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/PTile.h"

#include <utility>
#include <vector>

namespace norvanta {

class HeContext;
class SealBootstrapUtils;

/// Chebyshev interpolation coefficients of sin(pi x) on [-1, 1]: row n (4 <= n <= 50)
/// interpolates at the n Chebyshev-Lobatto points; rows 0..3 and 51 hold {0}. Built
/// once when the library is loaded (in long double, each value rounded to double).
extern const std::vector<std::vector<long double>> manyCsins;

/// The same for cos(pi x).
extern const std::vector<std::vector<long double>> manyCcoss;

/// The largest error, over [-1, 1], of rows numCoefs of manyCsins and manyCcoss
/// against sin(pi x) and cos(pi x) (sampled at 2001 points).
/// @throws std::invalid_argument for a row outside 4..50.
double sineCosineSeriesError(int numCoefs);

/// Accessor of the coefficient tables limited to the row range the modular
/// reduction supports.
class Chebyshev
{
public:
  Chebyshev(int minIndex, int maxIndex) : minIndex(minIndex), maxIndex(maxIndex) {}

  /// A copy of row i of manyCsins.
  /// @throws std::runtime_error "i too small" below minIndex, "i too big" above maxIndex.
  std::vector<long double> getCsin(int i) const;

  /// A copy of row i of manyCcoss; throws as getCsin.
  std::vector<long double> getCcos(int i) const;

  int minIndex;
  int maxIndex;

private:
  void check(int i) const;
};

/// Number of chain indexes that PatersonStockmeyerChHe consumes, at most, for a
/// series of numCoefs coefficients (numCoefs >= 2).
int chebyshevEvaluationDepth(int numCoefs);

/// Evaluates series in the Chebyshev basis (long double coefficients) on one
/// ciphertext by the Paterson-Stockmeyer method. The powers of the input are
/// computed once by precompute and shared by every series of the declared length.
class PatersonStockmeyerChHe
{
public:
  PatersonStockmeyerChHe(const HeContext& he, const SealBootstrapUtils& utils);

  /// Computes the baby and giant steps of x for a series of numCoefs coefficients.
  /// @throws std::invalid_argument if numCoefs is below 1.
  void precompute(int numCoefs, const CTile& x);

  /// The series evaluated on the precomputed steps.
  /// @throws std::runtime_error "number of coefficients is different from the value
  ///         declared in precompute method." for another length.
  CTile eval(const std::vector<long double>& coefs) const;

  /// One-shot evaluation; leaves the declared length unchanged.
  /// @throws std::invalid_argument if coefs is empty; std::runtime_error as sp1 for
  ///         a single coefficient.
  CTile eval(const std::vector<long double>& coefs, const CTile& x);

  /// Computes the steps for a polynomial of the given degree and returns their count m.
  int sp0(int degree, const CTile& x);

  void calculateBs(const CTile& x, int b, const CTile& one);
  void calculateGs(int m, const CTile& one);

  /// p evaluated at x, recursively.
  /// @throws std::runtime_error for a constant polynomial.
  CTile sp1(const std::vector<long double>& p, int level) const;

  void sp1_eval(const std::vector<long double>& c, int level, CTile& ctile, PTile& ptile,
                bool& noPendingConstant) const;

  /// A constant series as a plaintext.
  /// @throws std::runtime_error unless c has exactly one coefficient.
  PTile sp1_deg0(const std::vector<long double>& c, int chainIndex, double scale) const;

  /// Long division in the Chebyshev basis: (quotient, remainder).
  static std::pair<std::vector<long double>, std::vector<long double>>
  t_div(const std::vector<long double>& p, std::vector<long double> d);

  /// A copy of v with c added to coefficient i (extended with zeros as needed).
  static std::vector<long double> add_coef(const std::vector<long double>& v, int i,
                                           long double c);

  /// (b, m) for a polynomial of the given degree.
  static std::pair<int, int> stepSizes(int degree);

  std::vector<CTile> babySteps;
  std::vector<CTile> giantSteps;
  std::vector<CTile> monicTerms;

  int getBabyStepSize() const { return babyStepSize; }
  int getNumGiantSteps() const { return numGiantSteps; }

private:
  const HeContext& he;
  const SealBootstrapUtils& utils;
  int babyStepSize = 0;
  int numGiantSteps = 0;
  int numCoefs = 0;
  int chainIndex = 0;
  double scale = 0;
};

} // namespace norvanta
