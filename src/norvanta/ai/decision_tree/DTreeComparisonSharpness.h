#pragma once

#include <limits>
#include <vector>

namespace norvanta {

/// How sharp the encrypted comparisons of a tree model are, and what that costs in
/// precision. A comparison is the sign polynomial (gRep giant steps, then fRep baby
/// steps, each 3 levels) of the difference of a mapped value and a mapped threshold.
/// Mapped differences are odd multiples of a smallest gap, so the worst error of a
/// comparison is known from the polynomial alone: choose() finds the cheapest counts
/// that keep every comparison within a required error.
struct DTreeComparisonSharpness
{
  /// The most steps that choose() considers.
  static constexpr int MAX_STEPS = 20;

  int gRep = 0;
  int fRep = 0;
  /// The smallest distance of a mapped value from a mapped threshold, as a fraction of
  /// the comparison's maximal difference; 0 when values pass unmapped and no distance
  /// is bounded.
  double gap = 0;
  /// The largest distance of a comparison's result from its exact 0 or 1, over every
  /// possible difference of mapped values; NaN when values pass unmapped.
  double comparisonError = std::numeric_limits<double>::quiet_NaN();

  /// The largest |1 - sign(x)| / 2 over x = (2j + 1) * gap <= 1, for each gap (every
  /// multiple up to 2048 of them, then evenly spread points); infinity for a NaN.
  static double errorOver(const std::vector<double>& gaps, int gRep, int fRep);

  /// The given counts when they keep every comparison within maxError, else the
  /// cheapest counts that do (fewest steps, then smallest error). Without gaps (values
  /// unmapped) the given counts, with no error stated.
  /// @throws std::runtime_error when no counts of at most MAX_STEPS steps reach maxError.
  static DTreeComparisonSharpness choose(const std::vector<double>& gaps, int gRep, int fRep,
                                         double maxError);
};

} // namespace norvanta
