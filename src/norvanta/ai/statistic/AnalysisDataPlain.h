#pragma once

#include "norvanta/base/Printable.h"
#include "norvanta/math/DoubleTensor.h"

#include <iosfwd>
#include <string>
#include <vector>

namespace norvanta {

/// A plain data set read from CSV text: one row per record, one named column of
/// real numbers per feature. The data owner computes metadata from it and
/// encrypts it chunk by chunk (AnalysisMetadata, AnalysisData).
class AnalysisDataPlain : public Printable
{
public:
  /// Reads the CSV file at csvPath (see initFromCsv).
  /// @throws std::runtime_error "Failed to open file <path>" and the errors of initFromCsv.
  explicit AnalysisDataPlain(const std::string& csvPath, bool withHeader = true);

  /// Reads CSV text from an open stream (see initFromCsv).
  AnalysisDataPlain(std::istream& in, bool withHeader);

  /// Replaces the names and the data with the CSV text of in. With a header the
  /// names are the first line's cells; without one they are COL_0, COL_1, ...
  /// Every other line that is not blank is a row; each cell must be wholly a decimal
  /// number (CsvText::parseDecimal). Line ends may be CRLF, and a UTF-8 byte-order
  /// mark before the first line is dropped.
  /// @throws std::runtime_error naming the line and column of a cell that is not a
  ///         number (quoting its start), for a repeated column name, rows of
  ///         different lengths, no data row, or a header whose cell count differs from
  ///         the column count. The object is then left without names.
  void initFromCsv(std::istream& in, bool withHeader);

  std::vector<std::string> getColumnNames() const { return columnNames; }
  const DoubleTensor& getData() const { return data; }

  /// The index of the first column named exactly name.
  /// @throws std::invalid_argument "This AnalysisDataPlain object doesn't contain
  ///         column <name>" when there is none.
  int getColumnIndex(const std::string& name) const;

  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

private:
  std::vector<std::string> columnNames;
  DoubleTensor data;
};

} // namespace norvanta
