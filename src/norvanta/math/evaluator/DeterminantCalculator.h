#pragma once

#include "norvanta/hebase/CTile.h"
#include "norvanta/base/Printable.h"

#include <map>
#include <vector>

namespace norvanta {

class HeContext;
class CTileTensor;

/// The determinant of an encrypted n-by-n matrix held one element per ciphertext tile:
/// element (r, c) is the tile at tile indices (r, c), so every slot of the result holds
/// the determinant of the matrix formed by the same slot of the elements. Cofactor
/// expansion along the first remaining row, with the determinant of every sub-matrix
/// memoised, so each distinct minor is computed once (at most 2^n of them instead of
/// n!/2). The result lies n - 1 levels below the elements. The matrix is referenced: the
/// caller keeps it alive and unchanged. A calculator serves one thread at a time.
class DeterminantCalculator : public Printable
{
public:
  /// The rows and columns of the whole matrix present in a sub-matrix.
  class SubMatrixId : public Printable
  {
  public:
    /// @throws std::runtime_error "n is greater than the number of vector elements" when
    ///         either vector has fewer than n elements.
    SubMatrixId(int n, const std::vector<bool>& rows, const std::vector<bool>& cols);
    ~SubMatrixId() override;
    SubMatrixId(const SubMatrixId&) = default;
    SubMatrixId& operator=(const SubMatrixId&) = default;

    /// "n=.. N=..", then the row and column flags; nothing at VERBOSITY_NONE.
    void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                    std::ostream& out = std::cout) const override;

    int n;
    std::vector<bool> rows;
    std::vector<bool> cols;
  };

  /// Orders ids by n, then rows, then cols (false before true).
  struct SubMatrixIdCompare
  {
    /// @throws std::runtime_error "unexpected sub-matrix ids with different sizes" for
    ///         ids of equal n whose rows differ in length.
    bool operator()(const SubMatrixId& a, const SubMatrixId& b) const;
  };

  /// @throws std::invalid_argument "Determinants are only computed for square matrices."
  ///         (through the shape's error report) unless the matrix has two or three
  ///         dimensions, equal original sizes n in dimensions 0 and 1, original size 1 in
  ///         a third dimension and tile size 1 in dimensions 0 and 1; "Determinants need
  ///         a matrix of at least 1 by 1." for n = 0; for an unpacked matrix or one of
  ///         another context.
  DeterminantCalculator(const HeContext& he, const CTileTensor& matrix);
  ~DeterminantCalculator() override;

  /// res = the determinant (a copy of the element for n = 1). A second call copies the
  /// memoised result.
  void calcDeterminant(CTile& res);

  /// res = the determinant of the sub-matrix of size n described by id's flags, which are
  /// changed during the call and restored before it returns.
  void calcSubMatrixDeterminant(CTile& res, int n, SubMatrixId& id);

  /// The first i >= start with v[i] true, or -1.
  static int nextActive(const std::vector<bool>& v, int start);

  /// Prints the tiles of a sub-matrix row by row, to the standard output.
  void printSubMatrix(const SubMatrixId& id) const;

  /// The title line "DeterminantCalculator"; nothing at VERBOSITY_NONE.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// The memo of computed sub-matrix determinants.
  const std::map<SubMatrixId, CTile, SubMatrixIdCompare>& getSubMatrixDeterminants() const
  {
    return subMatrixDeterminants;
  }

private:
  std::map<SubMatrixId, CTile, SubMatrixIdCompare> subMatrixDeterminants;
  int matrixSize = 0;
  const CTileTensor& matrix;

  const CTile& element(int r, int c) const;
};

} // namespace norvanta
