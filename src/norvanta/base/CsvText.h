#pragma once

#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>

namespace norvanta {

/// The lines and cells of CSV text written by people and by spreadsheet programs:
/// Windows line ends and a UTF-8 byte-order mark read like plain text, and a message
/// about a cell quotes only its start, however long the cell is.
class CsvText
{
public:
  /// The most bytes of a cell that quote() shows.
  static constexpr size_t MAX_QUOTED_BYTES = 40;

  /// Reads a stream line by line and counts the lines.
  class LineReader
  {
  public:
    explicit LineReader(std::istream& in) : in(in) {}

    /// Reads the next line into `line` without its line end: the line feed, a
    /// carriage return before it and, on the first line, a UTF-8 byte-order mark are
    /// dropped. Returns false, with `line` empty, at the end of input.
    bool next(std::string& line);

    /// The 1-based number of the line last read; 0 before the first.
    int lineNumber() const { return count; }

  private:
    std::istream& in;
    int count = 0;
  };

  /// Whether `line` holds nothing but spaces and tabs.
  static bool isBlank(const std::string& line);

  /// `cell` in double quotes for a message: its first MAX_QUOTED_BYTES bytes, each
  /// byte outside printable ASCII written as \xHH, and for a longer cell "..." and
  /// its length in bytes after the closing quote.
  static std::string quote(const std::string& cell);

  /// The number that `cell` spells wholly in decimal notation: an optional sign,
  /// digits with an optional decimal point, an optional exponent, and nothing else but
  /// spaces and tabs around it. Hexadecimal, "inf" and "nan" are no decimal numbers.
  /// A number too small for a normal double reads as the nearest double (possibly 0).
  /// Returns nothing when the cell is no such number or lies beyond the range of a
  /// double, and then sets `why` to a clause that says which.
  static std::optional<double> parseDecimal(const std::string& cell, std::string& why);
};

} // namespace norvanta
