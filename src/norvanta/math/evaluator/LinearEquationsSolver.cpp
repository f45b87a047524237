/*
 * Solves an encrypted linear system through determinants, with one inversion shared by all the
 * unknowns. The constructor checks the two tensors and keeps references to them. Then solve turns
 * the determinant of the left side into an encrypted reciprocal, asks replaceColumn for one
 * modified matrix per unknown, and multiplies that matrix's determinant by the reciprocal. The
 * result is assigned only after the last unknown is done.
 */
#include "norvanta/math/evaluator/LinearEquationsSolver.h"

#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/PrintUtils.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/evaluator/DeterminantCalculator.h"
#include "norvanta/math/evaluator/FunctionEvaluator.h"

#include <iostream>
#include <stdexcept>
#include <string>

namespace norvanta {

LinearEquationsSolver::LinearEquationsSolver(const HeContext& he, const CTileTensor& lhs,
                                             const CTileTensor& rhs)
    : he(he), lhs(lhs), rhs(rhs)
{
  if (&lhs.getHeContext() != &he || &rhs.getHeContext() != &he)
    throw std::invalid_argument("LinearEquationsSolver: the system belongs to another HE context");
  lhs.validatePacked();
  rhs.validatePacked();
  const TTShape& a = lhs.getShape();
  const TTShape& b = rhs.getShape();
  // The system size comes from dimension 0 of rhs, or is 0 if rhs has no dimensions, so a size
  // mismatch shows up as an error about lhs: with a 3x1 rhs, a 2x2x1 lhs is the one reported.
  n = b.getNumDims() > 0 ? b.getDim(0).getOriginalSize() : 0;
  if (a.getNumDims() != 3 || a.getOriginalSizes() != std::vector<int>{n, n, 1} ||
      a.getDim(0).getTileSize() != 1 || a.getDim(1).getTileSize() != 1)
    a.reportError("expecting lhs tensor to be of shape nxnx1", -1);
  if (b.getNumDims() != 2 || b.getOriginalSizes() != std::vector<int>{n, 1} ||
      b.getDim(0).getTileSize() != 1)
    b.reportError("expecting rhs tensor to be of shape nx1", -1);
}

LinearEquationsSolver::~LinearEquationsSolver() = default;

void LinearEquationsSolver::replaceColumn(CTileTensor& out, int col) const
{
  if (col < 0 || col >= n)
    throw std::out_of_range("replaceColumn: column " + std::to_string(col) +
                            " is outside a system of " + std::to_string(n) + " unknowns");
  // The outer index is the column and the inner one the row, so dimension 0 runs fastest: for n =
  // 2 the order is (0,0), (1,0), (0,1), (1,1), and col = 1 takes the last two from rhs.
  std::vector<CTile> tiles;
  tiles.reserve(static_cast<size_t>(n) * n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      tiles.push_back(i == col ? rhs.getTileByFlatIndex(rhs.tileIndsToFlatInd({j}))
                               : lhs.getTileByFlatIndex(lhs.tileIndsToFlatInd({j, i})));
  TTShape shape = lhs.getShape();
  shape.getDim(2).setUnusedSlotsUnknown();
  out = CTileTensor::internalCreateFromCTileVector(he, shape, tiles);
}

void LinearEquationsSolver::solve(CTileTensor& result) const
{
  const Verbosity v = static_cast<Verbosity>(verbosity);
  if (verbosity != 0) {
    std::cout << "Solving a system of " << n << " equations with " << n << " unknowns"
              << std::endl;
    std::cout << "LHS=";
    lhs.debugPrint("", v, std::cout);
    std::cout << std::endl;
    std::cout << "RHS=";
    rhs.debugPrint("", v, std::cout);
    std::cout << std::endl;
  }
  CTile det(he);
  DeterminantCalculator(he, lhs).calcDeterminant(det);
  det.debugPrint("determinant", v, std::cout);
  // The inverse needs positive input while a determinant may be negative, so the square is
  // inverted and the product with det restores the sign: det = -2 gives 4, then about 0.25, then
  // about -0.5.
  CTile t = det;
  t.square();
  t.debugPrint("determinant^2", v, std::cout);
  FunctionEvaluator(he, VERBOSITY_NONE)
      .inversePositive(t, inverseLowerBound, inverseUpperBound, inverseApproximationPrecision);
  t.debugPrint("1/determinant^2", v, std::cout);
  t.multiply(det);
  t.debugPrint("detInverse", v, std::cout);

  std::vector<CTile> xs;
  xs.reserve(n);
  CTileTensor temp(he);
  for (int i = 0; i < n; ++i) {
    replaceColumn(temp, i);
    CTile d(he);
    DeterminantCalculator(he, temp).calcDeterminant(d);
    d.multiply(t);
    xs.push_back(std::move(d));
  }
  TTShape shape = rhs.getShape();
  shape.getDim(1).setUnusedSlotsUnknown();
  result = CTileTensor::internalCreateFromCTileVector(he, shape, xs);
}

void LinearEquationsSolver::debugPrint(const std::string& title, Verbosity verbosity,
                                       std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "LinearEquationSolver", title);
  out << std::endl;
}

} // namespace norvanta
