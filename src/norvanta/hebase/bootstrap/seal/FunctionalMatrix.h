#pragma once

#include <complex>

namespace norvanta {

/// A complex matrix that is never stored: a derived class supplies its entries
/// through getter(row, column), and this base adds a rectangular window (crop), an
/// optional diagonal addressing and an optional bit-reversed column order.
///
/// get() only reads and may run on many threads at once; crop and the flags are set
/// before such use.
class FunctionalMatrix
{
public:
  /// A matrix of size n: window [0, 2n-1] x [0, 2n-1], both flags off.
  /// @throws std::invalid_argument if size is below 1.
  explicit FunctionalMatrix(int size);

  /// The entry at absolute coordinates, supplied by the derived class.
  virtual std::complex<double> getter(int row, int col) = 0;

  /// The window entry (i, j): with diagonalMode the j-th entry of the i-th generalized
  /// diagonal; with bitReversedColumns the column bit-reversed; relative to the
  /// window's origin.
  std::complex<double> get(int i, int j);

  /// Narrows the window to rows a..d and columns b..e relative to the current origin;
  /// prints a warning (and crops all the same) when it extends past the current window.
  void crop(int a, int b, int d, int e);

  /// index with its lowest log2(n) bits reversed (higher bits ignored); 0 when n < 2.
  static int bitReverseIndex(int index, int n);

  /// Writes the window to standard output with 16 significant digits.
  void print();

  /// Writes round(Re(log(factor * v) / log(base))) for every window entry.
  void printLogScale(double factor, std::complex<double> base);

  int getSize() const { return size; }
  int getFromRow() const { return fromRow; }
  int getFromCol() const { return fromCol; }
  int getToRow() const { return toRow; }
  int getToCol() const { return toCol; }

  bool diagonalMode = false;
  bool bitReversedColumns = false;

protected:
  // Matrices are destroyed as their derived class, never through this base.
  ~FunctionalMatrix() = default;

  int size;
  int fromRow;
  int fromCol;
  int toRow;
  int toCol;
};

} // namespace norvanta
