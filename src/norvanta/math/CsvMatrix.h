#pragma once

#include <istream>
#include <memory>
#include <ostream>
#include <string>

namespace norvanta {

class DoubleTensor;

/// Writes an order-2 tensor as CSV text: one line per row, values joined by ","
/// with the stream's own formatting, every line ended by a newline.
/// @throws assert_error "dt.order() == 2".
void writeMatrixToCsv(const DoubleTensor& dt, std::ostream& out);

/// As above into a file (replaced if it exists), with default formatting (6
/// significant digits).
/// @throws std::runtime_error "Failed to open file <path>" or on a failed write.
void writeMatrixToCsv(const DoubleTensor& dt, const std::string& fileName);

/// The CSV text of dt (default formatting) as a stream to read from its start.
std::shared_ptr<std::istream> getCsvMatrixStream(const DoubleTensor& dt);

/// Reads CSV rows of numbers (after one skipped header line when hasHeader) until
/// the first empty line or the end, into a tensor [rows, columns]; the lines are
/// split and their cells read as TextIoUtils::parseCsvLine does. Only blank lines
/// may follow the empty line that ends the data.
/// @throws std::runtime_error "Illegal CSV file: all rows must have the same number
///         of columns", "Illegal CSV file: could not read any row, file must start
///         with a valid row of values", the refusal of
///         TextIoUtils::refuseRowsAfterBlankLine for rows after the empty line, or the
///         parse error of a bad value.
DoubleTensor readMatrixFromCsvStream(std::istream& in, bool hasHeader);

/// As above from a file.
/// @throws std::runtime_error "Failed to open file <path>" and the errors above.
DoubleTensor readMatrixFromCsvFile(const std::string& fileName, bool hasHeader);

} // namespace norvanta
