#include "norvanta/base/TextIoUtils.h"

#include "norvanta/base/CsvText.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace norvanta {

namespace {

// Splits the next line of in; false when there is none.
bool splitLine(std::vector<std::string>& cells, std::istream& in, char separator)
{
  cells.clear();
  std::string line;
  if (!std::getline(in, line))
    return false;
  cells = TextIoUtils::splitCsvLine(line, separator);
  return true;
}

template <typename T, typename Convert>
bool parseNumbers(std::vector<T>& out, std::istream& in, char separator, const char* typeName,
                  const char* article, Convert convert)
{
  out.clear();
  std::vector<std::string> cells;
  if (!splitLine(cells, in, separator))
    return false;
  // A line of a CRLF file keeps its CR: it ends the line, not the last number.
  if (!cells.empty() && !cells.back().empty() && cells.back().back() == '\r')
    cells.back().pop_back();
  out.reserve(cells.size());
  for (const std::string& cell : cells) {
    std::string text = std::string("parseCsvLine(vector<") + typeName +
                       ">, istream, delimiter) failed: Can't parse " + CsvText::quote(cell) + " to " +
                       article + " " + typeName + ".";
    try {
      out.push_back(convert(cell));
    } catch (const std::exception& e) {
      std::throw_with_nested(std::runtime_error(text + ": " + e.what()));
    } catch (...) {
      throw std::runtime_error(text + ": unknown exception");
    }
  }
  return true;
}

} // namespace

std::vector<std::string> TextIoUtils::splitCsvLine(const std::string& line, char separator)
{
  std::vector<std::string> cells;
  std::istringstream ls(line);
  std::string cell;
  while (std::getline(ls, cell, separator)) {
    if (!cell.empty() && cell.back() == '"')
      cell.pop_back();
    if (!cell.empty() && cell.front() == '"')
      cell.erase(0, 1);
    cells.push_back(cell);
  }
  return cells;
}

bool TextIoUtils::parseCsvLine(std::vector<std::string>& out, std::istream& in, char separator)
{
  return splitLine(out, in, separator);
}

bool TextIoUtils::parseCsvLine(std::vector<int>& out, std::istream& in, char separator)
{
  return parseNumbers(out, in, separator, "int", "an", [](const std::string& s) {
    // stoi stops silently at the first character it cannot use ("12abc" reads as 12).
    size_t used = 0;
    const int v = std::stoi(s, &used);
    if (s.find_first_not_of(" \t", used) != std::string::npos)
      throw std::invalid_argument("it is not wholly a base-10 integer");
    return v;
  });
}

bool TextIoUtils::parseCsvLine(std::vector<double>& out, std::istream& in, char separator)
{
  // The table reader's rule: a cell is wholly one finite decimal number, blanks around it
  // allowed; stod would read "1.5abc" as 1.5, and hexadecimal, "inf" and "nan" too.
  return parseNumbers(out, in, separator, "double", "a", [](const std::string& s) {
    std::string why;
    const std::optional<double> v = CsvText::parseDecimal(s, why);
    if (!v)
      throw std::invalid_argument(why);
    return *v;
  });
}

void TextIoUtils::refuseRowsAfterBlankLine(std::istream& in, long blankLine)
{
  std::string line;
  for (long number = blankLine + 1; std::getline(in, line); ++number) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (!CsvText::isBlank(line))
      throw std::runtime_error("Illegal CSV file: line " + std::to_string(blankLine) +
                               " is blank, which ends the data, but line " +
                               std::to_string(number) +
                               " holds more; a blank line may only follow the last row");
  }
}

void TextIoUtils::removeWhiteSpaces(std::string& s)
{
  s.erase(std::remove_if(s.begin(), s.end(),
                         [](char c) { return std::isspace(static_cast<unsigned char>(c)); }),
          s.end());
}

int TextIoUtils::readNextNonWhiteSpace(std::istream& in)
{
  int c;
  do {
    c = in.get();
  } while (c != std::char_traits<char>::eof() && std::isspace(c));
  return c;
}

int TextIoUtils::readNextNonWhiteSpace(std::istream& in, char expected)
{
  int c = readNextNonWhiteSpace(in);
  if (c != static_cast<unsigned char>(expected)) {
    // The end-of-file value is no character: name it instead of printing a stray byte.
    std::string got = c == std::char_traits<char>::eof() ? std::string("end of input")
                                                         : std::string(1, static_cast<char>(c));
    throw std::invalid_argument(std::string("Read failed. '") + expected +
                                "' charecter was expected. Got: '" + got + "'.");
  }
  return c;
}

} // namespace norvanta
