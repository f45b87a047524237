/*
 * Computes the determinant of an encrypted matrix by expansion into minors and checks it against a
 * plain recursive computation. The tests also pin the cost: the chain index drops by one for each
 * size above 1, and each minor is computed once and kept in the calculator, which a second call
 * then reuses. The remaining tests cover the matrix shapes and contexts the constructor refuses,
 * and the ids under which minors are stored.
 */
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/RunStats.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/evaluator/DeterminantCalculator.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

#include "base/TestHelpers.h"
#include "math/tiletensor/TileTensorTestUtils.h"
#include "math/evaluator/MatrixTestUtils.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace norvanta;
using testutil::errorOf;
using fe3test::Matrix;

namespace {

// Expands along the first row: each element, with alternating sign, times the determinant of the
// matrix without its row and column. For {{1.5, 2}, {-0.5, 3}} that is 1.5 * 3 - 2 * (-0.5) = 5.5.
// The matrix must be square, and nothing is remembered between calls, so the work grows as n!,
// which is fine up to size 4.
double plainDet(const Matrix& m)
{
  const size_t n = m.size();
  if (n == 1)
    return m[0][0];
  double det = 0;
  for (size_t c = 0; c < n; ++c) {
    Matrix minor;
    for (size_t r = 1; r < n; ++r) {
      std::vector<double> row;
      for (size_t k = 0; k < n; ++k)
        if (k != c)
          row.push_back(m[r][k]);
      minor.push_back(row);
    }
    det += (c % 2 == 0 ? 1 : -1) * m[0][c] * plainDet(minor);
  }
  return det;
}

class DeterminantCalculatorTest : public ::testing::Test
{
protected:
  // Declared before enc, which is constructed from it.
  std::unique_ptr<MockupContext> he = testutil::mockup(4, 10);
  TTEncoder enc{*he};

  CTileTensor encrypt(const Matrix& m) const { return fe3test::encryptPerTile(*he, enc, m); }

  double firstSlot(const CTile& c) const { return enc.getEncoder().decryptDecodeDouble(c)[0]; }
};

} // namespace

TEST_F(DeterminantCalculatorTest, ExpandsAlongTheFirstRowOneLevelPerSize)
{
  const std::vector<Matrix> cases = {
      {{0.5}},
      {{1.5, 2.0}, {-0.5, 3.0}},
      {{1, 2, 3}, {0, -1, 4}, {2, 1, 0.5}},
      {{1, 0.5, 2, -1}, {0, 3, 1, 2}, {-2, 1, 0.5, 1}, {1, 1, -1, 2}},
  };
  for (const Matrix& m : cases) {
    const int n = static_cast<int>(m.size());
    const CTileTensor t = encrypt(m);
    DeterminantCalculator calc(*he, t);
    CTile det(*he);
    calc.calcDeterminant(det);
    EXPECT_NEAR(firstSlot(det), plainDet(m), 1e-6) << n;
    // Size 1 is the element itself and costs no level; size 4 ends three levels lower.
    EXPECT_EQ(det.getChainIndex(), t.getChainIndex() - (n - 1)) << n;
  }
}

TEST_F(DeterminantCalculatorTest, MemoisesEveryMinorOnce)
{
  const Matrix m = {{1, 0.5, 2, -1}, {0, 3, 1, 2}, {-2, 1, 0.5, 1}, {1, 1, -1, 2}};
  const CTileTensor t = encrypt(m);
  DeterminantCalculator calc(*he, t);
  CTile det(*he);
  he->startOperationCountTrack();
  calc.calcDeterminant(det);
  // 6 minors of size 2 at two products each, 4 of size 3 at three, the whole at four.
  EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::MULTIPLY_RAW), 6 * 2 + 4 * 3 + 4);
  const auto& memo = calc.getSubMatrixDeterminants();
  // 6 + 4 + 1 = 11 entries: minors of size 1 are matrix elements and are not stored.
  ASSERT_EQ(memo.size(), 11u);
  std::map<int, int> bySize;
  for (const auto& [id, tile] : memo) {
    // The number of set column flags is the size of the minor.
    int present = 0;
    for (bool c : id.cols)
      present += c ? 1 : 0;
    ++bySize[present];
  }
  EXPECT_EQ(bySize, (std::map<int, int>{{2, 6}, {3, 4}, {4, 1}}));

  // Starts the count again from zero, so the 28 products of the first call do not show below.
  he->startOperationCountTrack();
  CTile again(*he);
  calc.calcDeterminant(again);
  EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::MULTIPLY_RAW), 0);
  // Exact equality is right here, because the second call does no new multiplication and returns
  // the stored determinant.
  EXPECT_EQ(firstSlot(again), firstSlot(det));
  he->stopOperationCountTrack();
}

TEST_F(DeterminantCalculatorTest, RefusesShapesThatAreNotSquareElementGrids)
{
  const std::string message = "Determinants are only computed for square matrices.";
  // In turn: 3 by 4 elements, a tile that packs two rows, a last dimension of 2, and a fourth
  // dimension. Each breaks one condition, and t can be reused because the vector keeps copies.
  std::vector<CTileTensor> refused;
  CTileTensor t(*he);
  enc.encodeEncrypt(t, TTShape({1, 1, 4}), DoubleTensor({3, 4, 1}));
  refused.push_back(t);
  enc.encodeEncrypt(t, TTShape({2, 1, 2}), DoubleTensor({3, 3, 1}));
  refused.push_back(t);
  enc.encodeEncrypt(t, TTShape({1, 1, 4}), DoubleTensor({3, 3, 2}));
  refused.push_back(t);
  enc.encodeEncrypt(t, TTShape({1, 1, 1, 4}), DoubleTensor({3, 3, 1, 1}));
  refused.push_back(t);
  for (const CTileTensor& r : refused)
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { DeterminantCalculator(*he, r); }), message)
        << r.getShape().toString(VERBOSITY_REGULAR);
  const CTileTensor square = encrypt({{1, 2}, {3, 4}});
  // Created with the same parameters, yet refused: the matrix must come from the very context
  // given to the calculator.
  auto other = testutil::mockup(4, 10);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { DeterminantCalculator(*other, square); }),
            "DeterminantCalculator: the matrix belongs to another HE context");
}

TEST_F(DeterminantCalculatorTest, SubMatrixIdsAndNextActive)
{
  const std::vector<bool> flags = {false, true, false, true};
  // The search goes upwards from the given index: from 2 it finds 3, and from 0 it finds 1.
  // Starting at the end, or finding no set flag, gives -1.
  EXPECT_EQ(DeterminantCalculator::nextActive(flags, 2), 3);
  EXPECT_EQ(DeterminantCalculator::nextActive(flags, 0), 1);
  EXPECT_EQ(DeterminantCalculator::nextActive(flags, 4), -1);
  EXPECT_EQ(DeterminantCalculator::nextActive({false, false}, 0), -1);

  // A minor of size 3 cannot be chosen from 2 rows.
  EXPECT_EQ(errorOf<std::runtime_error>(
                [] { DeterminantCalculator::SubMatrixId(3, {true, true}, {true, true, true}); }),
            "n is greater than the number of vector elements");
  DeterminantCalculator::SubMatrixIdCompare less;
  // Here a and b have equal n but flags of different length, that is, they come from matrices of
  // different size and cannot be ordered.
  const DeterminantCalculator::SubMatrixId a(2, {true, true}, {true, true});
  const DeterminantCalculator::SubMatrixId b(2, {true, true, false}, {true, true, false});
  const DeterminantCalculator::SubMatrixId c(2, {false, true, true}, {true, true, false});
  EXPECT_EQ(errorOf<std::runtime_error>([&] { less(a, b); }),
            "unexpected sub-matrix ids with different sizes");
  // c and b differ only in the rows, and at the first flag false sorts before true. The next two
  // checks hold the order strict, as a map key needs: never both ways, and never less than itself.
  EXPECT_TRUE(less(c, b));
  EXPECT_FALSE(less(b, c));
  EXPECT_FALSE(less(b, b));

  std::ostringstream out;
  // The title does not appear in the output.
  b.debugPrint("ignored", VERBOSITY_REGULAR, out);
  EXPECT_EQ(out.str(), "n=2 N=3\nR[ 1 1 0 ]\nC[ 1 1 0 ]\n");
  std::ostringstream none;
  b.debugPrint("", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");
}
