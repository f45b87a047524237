#pragma once

#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace norvanta {

class DoubleTensor;

/// Reading delimited lines and single characters from text streams.
class TextIoUtils
{
public:
  /// Reads one line and splits it at every separator into out (cleared
  /// first). A separator ending the line adds no empty cell; an empty line
  /// gives no cells. One double quote at each end of a cell is removed;
  /// nothing else is changed (no trimming; quoted separators still split).
  /// Returns false, with out empty, when no line could be read.
  static bool parseCsvLine(std::vector<std::string>& out, std::istream& in, char separator);

  /// The cells of one line, split and unquoted as parseCsvLine does.
  static std::vector<std::string> splitCsvLine(const std::string& line, char separator);

  /// As above, converting each cell with std::stoi, which must use the whole cell but
  /// for blanks after it. Returns false when no line could be read.
  /// @throws std::runtime_error (nested around the conversion's exception)
  ///         "parseCsvLine(vector<int>, istream, delimiter) failed: Can't parse
  ///         \"<cell>\" to an int.: <reason>", the cell quoted as CsvText::quote does;
  ///         cells converted before stay in out.
  static bool parseCsvLine(std::vector<int>& out, std::istream& in, char separator);

  /// As above, each cell wholly one finite decimal number (blanks around it allowed), as
  /// CsvText::parseDecimal reads it: "1.5abc", hexadecimal, "inf" and "nan" are refused.
  /// @throws std::runtime_error (nested) "parseCsvLine(vector<double>, istream,
  ///         delimiter) failed: Can't parse \"<cell>\" to a double.: <reason>".
  static bool parseCsvLine(std::vector<double>& out, std::istream& in, char separator);

  /// Reads the rest of `in`, which follows the blank line numbered `blankLine` that
  /// ended the data of a CSV text: further blank lines (spaces and tabs, a carriage
  /// return at the end) are accepted, anything else would be data dropped unread.
  /// @throws std::runtime_error "Illegal CSV file: line <blankLine> is blank, which
  ///         ends the data, but line <n> holds more; a blank line may only follow the
  ///         last row", n the first line that is not blank.
  static void refuseRowsAfterBlankLine(std::istream& in, long blankLine);

  /// Removes, in place, every white-space character.
  static void removeWhiteSpaces(std::string& s);

  /// Reads until a character that is not white space and returns it, or the
  /// stream's end-of-file value at the end of input.
  static int readNextNonWhiteSpace(std::istream& in);

  /// As above, and checks the character read.
  /// @throws std::invalid_argument "Read failed. '<expected>' charecter was
  ///         expected. Got: '<read>'." on a mismatch, including end of input.
  static int readNextNonWhiteSpace(std::istream& in, char expected);

  /// Writes an order-2 tensor as CSV text: one line per row, values joined by ","
  /// with the stream's own formatting, every line ended by a newline.
  /// @throws assert_error "dt.order() == 2".
  static void writeMatrixToCsv(const DoubleTensor& dt, std::ostream& out);

  /// As above into a file (replaced if it exists), with default formatting (6
  /// significant digits).
  /// @throws std::runtime_error "Failed to open file <path>" or on a failed write.
  static void writeMatrixToCsv(const DoubleTensor& dt, const std::string& fileName);

  /// The CSV text of dt (default formatting) as a stream to read from its start.
  static std::shared_ptr<std::istream> getCsvMatrixStream(const DoubleTensor& dt);

  /// Reads CSV rows of numbers (after one skipped header line when hasHeader) until
  /// the first empty line or the end, into a tensor [rows, columns]. Only blank lines
  /// may follow the empty line that ends the data.
  /// @throws std::runtime_error "Illegal CSV file: all rows must have the same number
  ///         of columns", "Illegal CSV file: could not read any row, file must start
  ///         with a valid row of values", the refusal of refuseRowsAfterBlankLine for
  ///         rows after the empty line, or the parse error of a bad value.
  static DoubleTensor readMatrixFromCsvStream(std::istream& in, bool hasHeader);

  /// As above from a file.
  /// @throws std::runtime_error "Failed to open file <path>" and the errors above.
  static DoubleTensor readMatrixFromCsvFile(const std::string& fileName, bool hasHeader);
};

} // namespace norvanta
