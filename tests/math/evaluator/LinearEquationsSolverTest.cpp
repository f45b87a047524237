/*
 * Checks a solver for encrypted n x n linear systems that works by Cramer's rule, using plain
 * Gaussian elimination as the reference. The fixture encrypts the matrix and the right-hand side,
 * a solver is built from the two, and solve() writes the unknowns to a separate tensor. The tests
 * cover accuracy, refused shapes, column replacement, the order of the printed steps, and accuracy
 * and depth across a range of determinants.
 */
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/evaluator/DeterminantCalculator.h"
#include "norvanta/math/evaluator/LinearEquationsSolver.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

#include "base/TestHelpers.h"
#include "math/tiletensor/TileTensorTestUtils.h"
#include "math/evaluator/MatrixTestUtils.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

using namespace norvanta;
using testutil::errorOf;
using fe3test::Matrix;

namespace {

// Gaussian elimination with partial pivoting.
std::vector<double> plainSolve(Matrix a, std::vector<double> b)
{
  // Both arguments are copies, so elimination may overwrite them. The matrix must be nonsingular,
  // since each pivot is used as a divisor.
  const size_t n = b.size();
  for (size_t c = 0; c < n; ++c) {
    size_t p = c;
    for (size_t r = c + 1; r < n; ++r)
      if (std::abs(a[r][c]) > std::abs(a[p][c]))
        p = r;
    std::swap(a[c], a[p]);
    std::swap(b[c], b[p]);
    for (size_t r = c + 1; r < n; ++r) {
      const double f = a[r][c] / a[c][c];
      // The factor was saved in f beforehand because the first pass, k = c, clears the very entry
      // it was computed from.
      for (size_t k = c; k < n; ++k)
        a[r][k] -= f * a[c][k];
      b[r] -= f * b[c];
    }
  }
  std::vector<double> x(n);
  // The index is unsigned: the condition tests before it decrements, so the body sees n - 1 down
  // to 0 and the loop ends without relying on a negative value. Going backwards means every x[k]
  // with k > i is already known.
  for (size_t i = n; i-- > 0;) {
    double s = b[i];
    for (size_t k = i + 1; k < n; ++k)
      s -= a[i][k] * x[k];
    x[i] = s / a[i][i];
  }
  return x;
}

class LinearEquationsSolverTest : public ::testing::Test
{
protected:
  // Declared before the encoder, which is initialised from it.
  std::unique_ptr<MockupContext> he = testutil::mockup(4, 40);
  TTEncoder enc{*he};

  CTileTensor encryptLhs(const Matrix& m) const { return fe3test::encryptPerTile(*he, enc, m); }

  CTileTensor encryptRhs(const std::vector<double>& b) const
  {
    const int n = static_cast<int>(b.size());
    DoubleTensor vals({n, 1});
    for (int r = 0; r < n; ++r)
      vals.at(r, 0) = b[r];
    CTileTensor t(*he);
    // A tile covers one row and four slots along the second dimension, so n right-hand values
    // occupy n tiles.
    enc.encodeEncrypt(t, TTShape({1, 4}), vals);
    return t;
  }
};

} // namespace

TEST_F(LinearEquationsSolverTest, SolvesWellConditionedSystemsByCramersRule)
{
  std::mt19937 gen(11);
  std::uniform_real_distribution<double> small(-0.3, 0.3);
  Matrix a(3, std::vector<double>(3));
  std::vector<double> b(3);
  for (int r = 0; r < 3; ++r) {
    // The diagonal is at least 0.7 and the two other entries of a row add up to at most 0.6 in
    // magnitude. The matrix is thus strictly diagonally dominant and cannot be singular.
    for (int c = 0; c < 3; ++c)
      a[r][c] = (r == c ? 1.0 : 0.0) + small(gen);
    b[r] = 3 * small(gen);
  }
  struct Case
  {
    Matrix a;
    std::vector<double> b;
  };
  // The second system is the smallest possible, 0.8 x = 0.6, with solution 0.75.
  for (const Case& c : std::vector<Case>{{a, b}, {{{0.8}}, {0.6}}}) {
    const CTileTensor lhs = encryptLhs(c.a), rhs = encryptRhs(c.b);
    LinearEquationsSolver solver(*he, lhs, rhs);
    EXPECT_EQ(solver.getN(), static_cast<int>(c.b.size()));
    CTileTensor x(*he);
    solver.solve(x);
    EXPECT_EQ(x.getShape().getOriginalSizes(), rhs.getShape().getOriginalSizes());
    const DoubleTensor got = enc.decryptDecodeDouble(x);
    const std::vector<double> want = plainSolve(c.a, c.b);
    for (size_t i = 0; i < want.size(); ++i)
      EXPECT_NEAR(got.at(static_cast<int>(i), 0), want[i], 1e-2) << c.b.size() << ": " << i;
  }
}

TEST_F(LinearEquationsSolverTest, RefusesShapesOtherThanNByNAndNByOne)
{
  const CTileTensor a3 = encryptLhs({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}});
  const CTileTensor b3 = encryptRhs({1, 2, 3});
  const CTileTensor b2 = encryptRhs({1, 2});
  // Each of these breaks one rule: a third dimension of 2 instead of 1, a tile that spans two
  // rows, and a right-hand side with two columns. Their contents play no part.
  CTileTensor a3batch2(*he), a3tile2(*he), b3wide(*he);
  enc.encodeEncrypt(a3batch2, TTShape({1, 1, 4}), DoubleTensor({3, 3, 2}));
  enc.encodeEncrypt(a3tile2, TTShape({2, 1, 2}), DoubleTensor({3, 3, 1}));
  enc.encodeEncrypt(b3wide, TTShape({1, 4}), DoubleTensor({3, 2}));
  const std::string lhsMessage = "expecting lhs tensor to be of shape nxnx1";
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { LinearEquationsSolver(*he, a3batch2, b3); }),
            lhsMessage);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { LinearEquationsSolver(*he, a3tile2, b3); }),
            lhsMessage);
  // A right-hand side of the wrong length is reported against the matrix: a 3 x 3 matrix does not
  // fit two values.
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { LinearEquationsSolver(*he, a3, b2); }),
            lhsMessage);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { LinearEquationsSolver(*he, a3, b3wide); }),
            "expecting rhs tensor to be of shape nx1");
}

TEST_F(LinearEquationsSolverTest, ReplacesColumnsAndPrintsTheStepsInOrder)
{
  const Matrix m = {{1.5, 0.25}, {-0.5, 1.0}};
  const CTileTensor lhs = encryptLhs(m), rhs = encryptRhs({2, -1});
  LinearEquationsSolver solver(*he, lhs, rhs);
  CTileTensor replaced(*he);
  // Column 1, which held 0.25 and 1, must become the right-hand side 2 and -1 while column 0 keeps
  // its values. Valid indices are 0 and 1, so 2 is refused below.
  solver.replaceColumn(replaced, 1);
  const DoubleTensor r = enc.decryptDecodeDouble(replaced);
  EXPECT_NEAR(r.at(0, 0, 0), 1.5, 1e-9);
  EXPECT_NEAR(r.at(1, 0, 0), -0.5, 1e-9);
  EXPECT_NEAR(r.at(0, 1, 0), 2, 1e-9);
  EXPECT_NEAR(r.at(1, 1, 0), -1, 1e-9);
  EXPECT_THROW(solver.replaceColumn(replaced, 2), std::out_of_range);

  std::ostringstream title;
  solver.debugPrint("sys", VERBOSITY_REGULAR, title);
  EXPECT_EQ(title.str(), "LinearEquationSolver sys:\n");
  std::ostringstream none;
  solver.debugPrint("sys", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");

  CTileTensor x(*he);
  // With the verbosity untouched, solve() must print nothing; the second run differs only in the
  // verbosity set before it.
  testing::internal::CaptureStdout();
  solver.solve(x);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  solver.setVerbosity(1);
  testing::internal::CaptureStdout();
  solver.solve(x);
  const std::string out = testing::internal::GetCapturedStdout();
  size_t at = 0;
  for (const char* label : {"Solving a system of 2 equations with 2 unknowns", "LHS=", "RHS=",
                            "determinant", "determinant^2", "1/determinant^2", "detInverse"}) {
    const size_t found = out.find(label, at);
    ASSERT_NE(found, std::string::npos) << label << " in\n" << out;
    // Starting the next search one character further on enforces the order of the labels and keeps
    // one occurrence from matching twice, which matters because "determinant" is also the
    // beginning of "determinant^2".
    at = found + 1;
  }
}

TEST_F(LinearEquationsSolverTest, HoldsOverTheWholeStatedRangeOfTheDeterminant)
{
  // 2x2 systems whose det(A)^2 lies at and near both ends of [0.001, 10], and log-uniform
  // in between; A = [[d, 0.5], [0, 1]] rotated keeps det(A) = d.
  std::vector<double> dets2{0.001, 0.0012, 0.002, 9.5, 9.9, 10};
  std::mt19937 gen(5);
  // Drawing the logarithm uniformly gives each decade of the range the same weight; drawing det^2
  // itself would rarely produce small values.
  std::uniform_real_distribution<double> logU(std::log(0.001), std::log(10.0));
  for (int i = 0; i < 6; ++i)
    dets2.push_back(std::exp(logU(gen)));
  std::uniform_real_distribution<double> angle(0, 3.14159), rhs(-1, 1);
  for (double det2 : dets2) {
    const double d = std::sqrt(det2), th = angle(gen);
    const double c = std::cos(th), s = std::sin(th);
    const Matrix base = {{d, 0.5}, {0, 1}};
    Matrix a(2, std::vector<double>(2));
    // Multiplies the base matrix from the left by a rotation, whose determinant is 1, so all
    // entries become nonzero in general while det(A) stays d.
    for (int r = 0; r < 2; ++r)
      for (int k = 0; k < 2; ++k)
        a[r][k] = (r == 0 ? c * base[0][k] - s * base[1][k] : s * base[0][k] + c * base[1][k]);
    const std::vector<double> b{rhs(gen), rhs(gen)};
    const CTileTensor lhs = encryptLhs(a), rhsT = encryptRhs(b);
    LinearEquationsSolver solver(*he, lhs, rhsT);
    EXPECT_EQ(solver.getInverseApproximationPrecision(), 16);
    CTileTensor x(*he);
    solver.solve(x);
    // The determinant is computed once more on its own just to learn its chain index, from which
    // the depth of the remaining steps is counted: x must end exactly 21 indices lower.
    CTile det(*he);
    DeterminantCalculator(*he, lhs).calcDeterminant(det);
    EXPECT_EQ(x.getTileByFlatIndex(0).getChainIndex(), det.getChainIndex() - (16 + 5));
    const DoubleTensor got = enc.decryptDecodeDouble(x);
    const std::vector<double> want = plainSolve(a, b);
    // The tolerance is absolute up to 1 and relative beyond it, because small determinants give
    // large unknowns: at det^2 = 0.001, d is about 0.032 and an unknown can reach about 50.
    for (int i = 0; i < 2; ++i)
      EXPECT_NEAR(got.at(i, 0), want[i], 1e-3 * std::max(1.0, std::abs(want[i])))
          << "det^2 = " << det2 << ", unknown " << i;
  }
}
