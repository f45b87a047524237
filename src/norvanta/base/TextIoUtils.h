#pragma once

#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace norvanta {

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
};

} // namespace norvanta
