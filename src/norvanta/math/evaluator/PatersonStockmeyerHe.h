#pragma once

#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"

#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace norvanta {

class HeContext;

/// Evaluates a real polynomial on one ciphertext tile by the Paterson-Stockmeyer
/// method: baby steps x .. x^k and giant steps x^(k 2^j) are prepared once, and
/// the polynomial is split recursively into parts matching the giant steps, so
/// the number of ciphertext products grows with the square root of the degree
/// and the depth stays near log2 of the degree. An object serves one input at a
/// time and one thread.
class PatersonStockmeyerHe
{
public:
  explicit PatersonStockmeyerHe(const HeContext& he);

  /// The polynomial's value at x.
  /// @throws std::runtime_error "Can't evaluate a zero polynomial ..." when every
  ///         coefficient is at most 1e-10 in magnitude.
  CTile sp(const CTile& x, const std::vector<double>& coefs);

  /// Chooses k and m for degree n (at least 2), fills the power lists and returns m.
  int sp0(const CTile& x, int n);

  /// The recursive evaluation; needs the lists of sp0 for the same x and a
  /// degree of at most k(2^m - 1).
  CTile sp1(const CTile& x, const std::vector<double>& coefs, int m) const;

  /// One or two coefficients.
  /// @throws std::runtime_error for a zero polynomial.
  CTile evalLinearPoly(const CTile& x, const std::vector<double>& coefs) const;

  /// Horner evaluation, one product more than the degree.
  CTile horner(const CTile& x, const std::vector<double>& coefs);

  /// True for one coefficient, or two with a negligible linear one, that is not zero.
  static bool isNonZeroConstant(const std::vector<double>& coefs);

  /// True when every coefficient is at most 1e-10 in magnitude (an empty list too).
  static bool isZeroPolynomial(const std::vector<double>& coefs);

  /// A debugging aid: asserts that both tiles decrypt to the same values within 1e-6.
  void psAssertEquals(const CTile& expected, const CTile& actual, const std::string& title) const;

  int getK() const { return k; }

private:
  const HeContext& he;
  Encoder encoder;
  int k = 0;
  std::vector<CTile> babySteps;
  std::vector<CTile> giantSteps;
  std::vector<CTile> giantStepProducts;
  enum PowerList
  {
    BABY = 0,
    GIANT = 1,
    PRODUCT = 2,
  };
  // Powers brought down to the chain indices at which they are used, keyed
  // (list, position, chain index).
  mutable std::map<std::tuple<int, int, int>, CTile> loweredPowers;

  // The power at `index` of `list`, at chain index at most `chainIndex`.
  const CTile& lowered(PowerList list, int index, int chainIndex) const;
  // A part of the recursion: sp1, or for degree below 2 the value made at
  // (at most) `chainIndex`.
  CTile subPart(const CTile& x, const std::vector<double>& coefs, int m, int chainIndex) const;
};

} // namespace norvanta
