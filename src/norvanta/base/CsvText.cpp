/*
 * Reads text line by line and converts single cells, either to a double or to a printable quoted
 * form cut at a limit. LineReader::next strips what surrounds a line's content, while parseDecimal
 * trims blanks itself, checks the whole cell against a plain decimal grammar and only then
 * converts it. A refused cell gives no value and a reason in `why`, which is left alone on
 * success.
 */
#include "norvanta/base/CsvText.h"

#include "norvanta/base/PrintUtils.h"

#include <charconv>
#include <istream>

namespace norvanta {

namespace {

bool isBlankChar(char c) { return c == ' ' || c == '\t'; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

} // namespace

bool CsvText::LineReader::next(std::string& line)
{
  if (!std::getline(in, line)) {
    line.clear();
    return false;
  }
  // Only the first line can open with the UTF-8 byte order mark; a line shorter than three bytes
  // simply compares unequal.
  if (++count == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0)
    line.erase(0, 3);
  if (!line.empty() && line.back() == '\r')
    line.pop_back();
  return true;
}

bool CsvText::isBlank(const std::string& line)
{
  for (char c : line)
    if (!isBlankChar(c))
      return false;
  return true;
}

std::string CsvText::quote(const std::string& cell)
{
  if (cell.size() <= MAX_QUOTED_BYTES)
    return "\"" + PrintUtils::escapeNonPrintable(cell) + "\"";
  return "\"" + PrintUtils::escapeNonPrintable(cell.substr(0, MAX_QUOTED_BYTES)) + "\"... (" +
         std::to_string(cell.size()) + " bytes)";
}

std::optional<double> CsvText::parseDecimal(const std::string& cell, std::string& why)
{
  size_t begin = 0;
  size_t end = cell.size();
  while (begin < end && isBlankChar(cell[begin]))
    ++begin;
  while (end > begin && isBlankChar(cell[end - 1]))
    --end;

  // The grammar is checked by hand: the library conversions also take hexadecimal,
  // "inf" and "nan", and stop silently at the first character they cannot use.
  size_t i = begin;
  if (i < end && (cell[i] == '+' || cell[i] == '-'))
    ++i;
  // The decimal magnitude (position of the first significant digit relative to the
  // point, plus the exponent) tells an underflow from an overflow below.
  long magnitude = 0;
  bool significant = false;
  size_t digits = 0;
  for (; i < end && isDigit(cell[i]); ++i, ++digits)
    if (significant || cell[i] != '0') {
      significant = true;
      ++magnitude;
    }
  if (i < end && cell[i] == '.')
    for (++i; i < end && isDigit(cell[i]); ++i, ++digits)
      if (!significant && cell[i] == '0')
        --magnitude;
      else
        significant = true;
  // At least one digit is needed, on either side of the point: ".5" and "5." pass, "." and a blank
  // cell do not.
  bool valid = digits > 0;
  if (valid && i < end && (cell[i] == 'e' || cell[i] == 'E')) {
    ++i;
    const bool negative = i < end && cell[i] == '-';
    if (i < end && (cell[i] == '+' || cell[i] == '-'))
      ++i;
    long exponent = 0;
    const size_t first = i;
    // The cap keeps the exponent from overflowing, at 999999 at most, while the remaining digits
    // are still consumed.
    for (; i < end && isDigit(cell[i]); ++i)
      if (exponent < 100000)
        exponent = exponent * 10 + (cell[i] - '0');
    valid = i > first;
    magnitude += negative ? -exponent : exponent;
  }
  if (!valid || i != end) {
    why = "it is not wholly a decimal number";
    return std::nullopt;
  }

  // from_chars does not read a leading "+".
  const char* first = cell.data() + begin + (cell[begin] == '+' ? 1 : 0);
  double value = 0;
  const std::from_chars_result r = std::from_chars(first, cell.data() + end, value);
  // from_chars reports both ends of the range this way. "1e-400" has magnitude 1 - 400 = -399 and
  // becomes zero with its sign kept; "1e400" has 401 and is refused.
  if (r.ec == std::errc::result_out_of_range) {
    if (!significant || magnitude <= 0)
      return cell[begin] == '-' ? -0.0 : 0.0;
    why = "it lies beyond the range of a double";
    return std::nullopt;
  }
  if (r.ec != std::errc() || r.ptr != cell.data() + end) {
    why = "it is not wholly a decimal number";
    return std::nullopt;
  }
  return value;
}

} // namespace norvanta
