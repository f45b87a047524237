#pragma once

#include <complex>
#include <vector>

namespace norvanta {

/// A real polynomial, made monic, with its complex roots, so that it can be
/// evaluated as a product of root factors. A plain value.
class PolyRootsSaver
{
public:
  /// Copies both lists and divides every coefficient by the last one.
  /// @throws std::invalid_argument when the leading coefficient is 0 or not
  ///         finite, or when there is not exactly one coefficient more than roots.
  PolyRootsSaver(const std::vector<double>& coefs, const std::vector<std::complex<double>>& roots);

  /// Whether `coefs`, divided by its own last coefficient, matches the stored
  /// coefficients within eps each. False for another length and for a last
  /// coefficient of 0; two empty lists are equal.
  bool isEqual(const std::vector<double>& coefs, double eps) const;

  const std::vector<double>& getCoefs() const { return coefs; }
  const std::vector<std::complex<double>>& getRoots() const { return roots; }

private:
  std::vector<double> coefs;
  std::vector<std::complex<double>> roots;
};

} // namespace norvanta
