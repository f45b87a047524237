#pragma once

#include <istream>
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

  /// As above, converting each cell with std::stoi. Returns false when no
  /// line could be read.
  /// @throws std::runtime_error (nested around the conversion's exception)
  ///         "parseCsvLine(vector<int>, istream, delimiter) failed: Can't parse
  ///         \"<cell>\" to an int.: <reason>"; cells converted before stay in out.
  static bool parseCsvLine(std::vector<int>& out, std::istream& in, char separator);

  /// As above with std::stod.
  /// @throws std::runtime_error (nested) "parseCsvLine(vector<double>, istream,
  ///         delimiter) failed: Can't parse \"<cell>\" to a double.: <reason>".
  static bool parseCsvLine(std::vector<double>& out, std::istream& in, char separator);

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
