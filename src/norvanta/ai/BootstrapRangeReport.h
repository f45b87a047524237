#pragma once

#include <string>
#include <utility>
#include <vector>

namespace norvanta {

/// What a model's plan knows of the values its bootstraps take, judged against one
/// backend's bootstrap: whether they were checked against the range it keeps, the
/// layers whose values leave it, and the precision of the model's outputs that
/// follows from the backend's measured bootstrap error and how the layers after each
/// bootstrap amplify it. A plain value.
struct BootstrapRangeReport
{
  enum Status : int
  {
    /// The plan knows no ranges of the values it bootstraps (no sample batch).
    UNCHECKED = 0,
    /// Every bootstrapped value lies within the range the bootstrap keeps.
    WITHIN = 1,
    /// Some bootstrapped layers' values leave the range (named in `outside`).
    OUTSIDE = 2,
  };

  Status status = UNCHECKED;
  /// Each layer, by the name its warnings give it, whose values enter a bootstrap
  /// beyond the range kept, with the largest magnitude they reach there.
  std::vector<std::pair<std::string, double>> outside;
  /// The largest magnitude the bootstrap keeps (the backend's range).
  double range = 0;
  /// The largest magnitude that enters a bootstrap, as the plan scales it; 0 when
  /// unchecked.
  double largestBootstrapped = 0;
  /// The largest error of any output, in the outputs' own units, for inputs within
  /// the recorded ranges; -1 when not stated (why: `unstated`).
  double precisionBound = -1;
  std::string unstated;
  /// The layer whose kind kept the plan from scaling the values into the range; empty
  /// when it scaled them (or had no ranges to scale by).
  std::string unscaledBecause;

  /// "Layer <name> enters a bootstrap with values up to <m>, ..." for every layer
  /// outside, joined by "; ".
  std::string describeOutside() const;
};

} // namespace norvanta
