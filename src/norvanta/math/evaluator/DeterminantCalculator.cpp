/*
 * Computes a determinant over encrypted elements by recursive cofactor expansion with a memo.
 * calcDeterminant starts from flags that select the whole matrix; calcSubMatrixDeterminant clears
 * one row flag and one column flag per step, recurses on the smaller minor and sets the flags
 * again. The flags themselves, ordered by SubMatrixIdCompare, are the memo key, so they have to be
 * back in their entry state when a result is stored. The memo lives as long as the calculator,
 * which is why the matrix may not change in between.
 */
#include "norvanta/math/evaluator/DeterminantCalculator.h"

#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/base/PrintUtils.h"
#include "norvanta/math/tiletensor/CTileTensor.h"

#include <iostream>
#include <stdexcept>

namespace norvanta {

DeterminantCalculator::SubMatrixId::SubMatrixId(int n, const std::vector<bool>& rows,
                                                const std::vector<bool>& cols)
    : n(n), rows(rows), cols(cols)
{
  if (n < 0 || static_cast<size_t>(n) > rows.size() || static_cast<size_t>(n) > cols.size())
    throw std::runtime_error("n is greater than the number of vector elements");
}

DeterminantCalculator::SubMatrixId::~SubMatrixId() = default;

void DeterminantCalculator::SubMatrixId::debugPrint(const std::string&, Verbosity verbosity,
                                                    std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  out << "n=" << n << " N=" << rows.size() << std::endl;
  out << "R[ ";
  for (bool r : rows)
    out << (r ? 1 : 0) << " ";
  out << "]" << std::endl;
  out << "C[ ";
  for (bool c : cols)
    out << (c ? 1 : 0) << " ";
  out << "]" << std::endl;
}

bool DeterminantCalculator::SubMatrixIdCompare::operator()(const SubMatrixId& a,
                                                           const SubMatrixId& b) const
{
  // Comparing n first keeps minors of different sizes apart cheaply; the flag vectors are compared
  // only between minors of the same size.
  if (a.n != b.n)
    return a.n < b.n;
  if (a.rows.size() != b.rows.size())
    throw std::runtime_error("unexpected sub-matrix ids with different sizes");
  if (a.rows != b.rows)
    return a.rows < b.rows;
  return a.cols < b.cols;
}

DeterminantCalculator::DeterminantCalculator(const HeContext& he, const CTileTensor& matrix)
    : matrix(matrix)
{
  if (&matrix.getHeContext() != &he)
    throw std::invalid_argument("DeterminantCalculator: the matrix belongs to another HE context");
  matrix.validatePacked();
  const TTShape& shape = matrix.getShape();
  const int dims = shape.getNumDims();
  bool ok = dims == 2 || dims == 3;
  // The dimension count is settled first, because dimensions 1 and 2 may be read only if they
  // exist. Tile size 1 in the first two dimensions puts each matrix element in a tile of its own.
  if (ok) {
    const int n = shape.getDim(0).getOriginalSize();
    ok = shape.getDim(1).getOriginalSize() == n &&
         (dims == 2 || shape.getDim(2).getOriginalSize() == 1) &&
         shape.getDim(0).getTileSize() == 1 && shape.getDim(1).getTileSize() == 1;
  }
  if (!ok)
    shape.reportError("Determinants are only computed for square matrices.", -1);
  matrixSize = shape.getDim(0).getOriginalSize();
  if (matrixSize < 1)
    shape.reportError("Determinants need a matrix of at least 1 by 1.", -1);
}

DeterminantCalculator::~DeterminantCalculator() = default;

const CTile& DeterminantCalculator::element(int r, int c) const
{
  return matrix.getTileByFlatIndex(matrix.tileIndsToFlatInd({r, c}));
}

void DeterminantCalculator::calcDeterminant(CTile& res)
{
  NorvantaTimer::ScopedPush timer("calc");
  std::vector<bool> all(matrixSize, true);
  SubMatrixId id(matrixSize, all, all);
  calcSubMatrixDeterminant(res, matrixSize, id);
}

void DeterminantCalculator::calcSubMatrixDeterminant(CTile& res, int n, SubMatrixId& id)
{
  // Expansion removes the first remaining row, so minors of one size reached from the whole matrix
  // share their rows and differ only in columns. For a 4-by-4 matrix the 2-by-2 minors are asked
  // for 12 times, but only 6 column pairs are distinct.
  auto found = subMatrixDeterminants.find(id);
  if (found != subMatrixDeterminants.end()) {
    res = found->second;
    return;
  }
  if (n == 1) {
    // The whole of a 1-by-1 matrix: its single element, at no level.
    res = element(nextActive(id.rows, 0), nextActive(id.cols, 0));
  } else if (n == 2) {
    // The flags must select exactly n rows and n columns; otherwise nextActive returns -1 here and
    // that would be used as an index.
    const int r0 = nextActive(id.rows, 0);
    const int r1 = nextActive(id.rows, r0 + 1);
    const int c0 = nextActive(id.cols, 0);
    const int c1 = nextActive(id.cols, c0 + 1);
    // The products are formed on copies, since the matrix elements are shared by other minors.
    CTile out = element(r0, c0);
    out.multiply(element(r1, c1));
    CTile t = element(r0, c1);
    t.multiply(element(r1, c0));
    out.sub(t);
    res = std::move(out);
  } else {
    // The row is cleared once for the whole expansion, while the columns are cleared one at a time
    // inside the loop.
    const int r = nextActive(id.rows, 0);
    id.rows[r] = false;
    int c = nextActive(id.cols, 0);
    CTile out(matrix.getHeContext());
    for (int i = 0; i < n; ++i) {
      id.cols[c] = false;
      CTile t(matrix.getHeContext());
      calcSubMatrixDeterminant(t, n - 1, id);
      // The column has to return before the next one is cleared, or the following minor would lack
      // two columns.
      id.cols[c] = true;
      t.multiply(element(r, c));
      if (i == 0)
        out = std::move(t);
      else if (i % 2 == 1)
        out.sub(t);
      else
        out.add(t);
      // The sign follows the position i among the remaining columns, not the column number: with
      // columns 0, 2 and 3 left, column 2 is at position 1 and its term is subtracted. After the
      // last column c becomes -1, but the loop ends before using it.
      c = nextActive(id.cols, c + 1);
    }
    id.rows[r] = true;
    res = std::move(out);
  }
  // Both branches that reach this point leave id as it was on entry, so the copied key describes
  // this minor and not a smaller one.
  subMatrixDeterminants.emplace(id, res);
}

int DeterminantCalculator::nextActive(const std::vector<bool>& v, int start)
{
  for (int i = std::max(start, 0); i < static_cast<int>(v.size()); ++i)
    if (v[i])
      return i;
  return -1;
}

void DeterminantCalculator::printSubMatrix(const SubMatrixId& id) const
{
  int k = 0;
  // k and i count positions within the sub-matrix, while r and c are indices in the whole matrix.
  // Each loop stops when nextActive returns -1.
  for (int r = nextActive(id.rows, 0); r >= 0; r = nextActive(id.rows, r + 1), ++k) {
    std::cout << "ROW [" << k << "=" << r << "]:" << std::endl;
    int i = 0;
    for (int c = nextActive(id.cols, 0); c >= 0; c = nextActive(id.cols, c + 1), ++i) {
      std::cout << "    COL[" << i << "=" << c << " row=" << r << " col=" << c << "]:";
      element(r, c).debugPrint("", VERBOSITY_REGULAR, std::cout);
      std::cout << std::endl;
    }
    std::cout << std::endl;
  }
}

void DeterminantCalculator::debugPrint(const std::string& title, Verbosity verbosity,
                                       std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "DeterminantCalculator", title);
  out << std::endl;
}

} // namespace norvanta
