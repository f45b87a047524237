/*
 * Serves matrix entries through a movable window. A lookup remaps its window coordinates, adds the
 * window's origin and asks the derived class for the value, so no entry is kept between lookups.
 * Cropping moves four bounds, which the printing loops here take as limits; a lookup is not
 * checked against them.
 */
#include "norvanta/hebase/bootstrap/seal/FunctionalMatrix.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/base/Warnings.h"

#include <cmath>
#include <iomanip>
#include <iostream>
#include <stdexcept>
#include <string>

namespace norvanta {

FunctionalMatrix::FunctionalMatrix(int size)
    : size(size), fromRow(0), fromCol(0), toRow(2 * size - 1), toCol(2 * size - 1)
{
  // The diagonal addressing reduces modulo the size.
  if (size < 1)
    throw std::invalid_argument("FunctionalMatrix: the size must be positive, got " +
                                std::to_string(size));
}

int FunctionalMatrix::bitReverseIndex(int index, int n)
{
  // log2 of a non-positive n has no integer value.
  if (n < 2)
    return 0;
  // The cast rounds down, so n = 12 reverses 3 bits, like n = 8. With n = 8, index 6 (110) becomes
  // 3 (011).
  const int k = static_cast<int>(std::log2(static_cast<double>(n)));
  int res = 0;
  for (int t = 0; t < k; ++t)
    if (index & (1 << t))
      res |= 1 << (k - 1 - t);
  return res;
}

std::complex<double> FunctionalMatrix::get(int i, int j)
{
  NorvantaTimer timer("get");
  int row = i;
  int col = j;
  if (diagonalMode) {
    row = j;
    // The column wraps before the origin is added, so a window starting at column size stays in
    // its own half. With size 4, i = 1 and j = 3 address row 3, column 0.
    col = (i + j) % size;
  }
  if (bitReversedColumns)
    col = bitReverseIndex(col, size);
  return getter(row + fromRow, col + fromCol);
}

void FunctionalMatrix::crop(int a, int b, int d, int e)
{
  if (fromRow + d > toRow || fromCol + e > toCol) {
    warn(WarningKind::PRECISION, "FunctionalMatrix",
         "Crop extends previous matrix scope. Was [" + std::to_string(fromRow) + "," +
             std::to_string(fromCol) + "]-[" + std::to_string(toRow) + "," +
             std::to_string(toCol) + "], and crop params are [" + std::to_string(a) + "," +
             std::to_string(b) + "]-[" + std::to_string(d) + "," + std::to_string(e) + "]");
  }
  // The new ends count from the old origin: from row 4, a = 1 and d = 3 give rows 5 to 7.
  const int oldRow = fromRow;
  const int oldCol = fromCol;
  fromRow += a;
  fromCol += b;
  toRow = oldRow + d;
  toCol = oldCol + e;
}

void FunctionalMatrix::print()
{
  std::cout << std::setprecision(16);
  for (int r = 0; r <= toRow - fromRow; ++r) {
    for (int c = 0; c <= toCol - fromCol; ++c)
      std::cout << get(r, c) << " ";
    std::cout << std::endl;
  }
}

void FunctionalMatrix::printLogScale(double factor, std::complex<double> base)
{
  for (int r = 0; r <= toRow - fromRow; ++r) {
    for (int c = 0; c <= toCol - fromCol; ++c) {
      const std::complex<double> v = std::log(factor * get(r, c)) / std::log(base);
      std::cout << std::setw(5) << std::round(v.real()) << " ";
    }
    std::cout << std::endl;
  }
}

} // namespace norvanta
