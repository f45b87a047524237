#pragma once

#include "norvanta/base/Printable.h"

#include <cstdint>

namespace norvanta {

class HeContext;
class CTileTensor;

/// Solves a square linear system A x = b with encrypted coefficients by Cramer's rule,
/// x_i = det(A_i) / det(A), one value per ciphertext tile. The single division is a
/// multiplication by an approximation of 1/det(A) computed as det(A) / det(A)^2 with the
/// positive inverse, which assumes det(A)^2 within [inverseLowerBound,
/// inverseUpperBound] = [0.001, 10]: outside that range (a singular or badly scaled A)
/// the result is wrong without notice. The inverse's relative error is about
/// (1 - 2 det(A)^2 / 10.001)^(2^p) for p = inverseApproximationPrecision steps, worst at
/// the two ends of the range: the default 16 keeps it below 2e-6 over the whole range
/// (13 steps leave 0.19 at either end). The solution lies p + 5 chain indices below the
/// determinant of A (its square, two scalings, p steps, and two products).
/// The context and both tensors are referenced and must outlive the solver.
class LinearEquationsSolver : public Printable
{
public:
  /// lhs: original sizes [n, n, 1], tile size 1 in dimensions 0 and 1 (element (r, c) is
  /// the tile at (r, c)); rhs: original sizes [n, 1], tile size 1 in dimension 0.
  /// @throws std::invalid_argument "expecting lhs tensor to be of shape nxnx1" or
  ///         "expecting rhs tensor to be of shape nx1" (n is taken from rhs, lhs is
  ///         checked first), or for tensors of another context.
  LinearEquationsSolver(const HeContext& he, const CTileTensor& lhs, const CTileTensor& rhs);
  ~LinearEquationsSolver() override;

  /// result = x, element i at tile index i (shape of rhs, dimension 1 flagged unknown).
  /// Errors of the determinants and the inverse propagate; result is then unchanged.
  void solve(CTileTensor& result) const;

  /// out = A with column col replaced by b.
  /// @throws std::out_of_range for col outside [0, n).
  void replaceColumn(CTileTensor& out, int col) const;

  /// The title line "LinearEquationSolver"; nothing at VERBOSITY_NONE.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  int getN() const { return n; }
  int getInverseApproximationPrecision() const { return inverseApproximationPrecision; }
  void setInverseApproximationPrecision(int val) { inverseApproximationPrecision = val; }
  int getVerbosity() const { return verbosity; }
  void setVerbosity(int val) { verbosity = val; }

private:
  int32_t n = 0;
  double inverseLowerBound = 0.001;
  double inverseUpperBound = 10.0;
  int32_t inverseApproximationPrecision = 16;
  const HeContext& he;
  const CTileTensor& lhs;
  const CTileTensor& rhs;
  int32_t verbosity = 0;
};

} // namespace norvanta
