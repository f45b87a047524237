/*
 * Turns numbers, arrays, containers and titles into text on a caller's stream. Single doubles and
 * complex numbers are formatted in a private stream set up from the process-wide print options,
 * then inserted as finished strings. The abbreviated array printers share one helper that picks
 * the indices and calls back to write each element, while container printing walks every element.
 * The templates that return strings run the same printers on a string stream. Options are read
 * anew during each call, so a change shows in the next print.
 */
#include "norvanta/base/PrintUtils.h"
#include "norvanta/base/PrintOptions.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <set>
#include <sstream>

namespace norvanta {

namespace {

// Formats in a fresh stream so the caller's flags and precision never leak in.
std::ostringstream formattedStream()
{
  const PrintOptions& opts = getPrintOptions();
  std::ostringstream ss;
  // Without std::fixed the stream keeps general notation, where precision counts significant
  // digits: at precision 3, 1234.5 gives 1.23e+03, while fixed gives 1234.500.
  if (!opts.useScientificNotation)
    ss << std::fixed;
  ss.precision(opts.precision);
  return ss;
}

// The leading blank is part of each entry, so entries joined by a " " separator stand two blanks
// apart.
template <typename T>
void printIndexed(std::ostream& out, std::size_t index, const T& val)
{
  out << " [" << index << "]=" << val;
}

// Writes the elements an abbreviated array shows, by index: the first
// numPrintedElements joined by headSeparator, then " ... " when elements are
// skipped, then the last numPrintedLastElements, each after a blank. No index
// is written twice, however the two counts compare with the size.
template <typename WriteElement>
void writeAbbreviated(std::ostream& out, int64_t n, const char* headSeparator,
                      WriteElement writeElement)
{
  const PrintOptions& opts = getPrintOptions();
  const int64_t p = opts.numPrintedElements;
  // Index where the tail begins; negative when the tail count exceeds the size.
  const int64_t t = n - opts.numPrintedLastElements;
  const int64_t head = std::min(n, p);
  for (int64_t i = 0; i < head; ++i) {
    if (i > 0)
      out << headSeparator;
    writeElement(i);
  }
  // A gap exists only if the tail starts beyond the head. With counts 4 and 1, size 10 gives t = 9
  // and skips indices 4 to 8; size 5 gives t = 4 and skips none.
  if (t > p)
    out << " ... ";
  // Starting at the larger of t and p keeps the tail from repeating the head: with counts 4 and 1,
  // size 3 gives t = 2, but the loop starts at 4 and writes nothing. The 0 matters when both are
  // negative, which would otherwise index before the array.
  for (int64_t i = std::max<int64_t>({t, p, 0}); i < n; ++i) {
    if (i > 0)
      out << " ";
    writeElement(i);
  }
}

} // namespace

void PrintUtils::printTitle(std::ostream& out, const std::string& objectName,
                            const std::string& title)
{
  out << objectName;
  if (!title.empty()) {
    if (!objectName.empty())
      out << " ";
    out << title << ":";
  }
}

void PrintUtils::printSeparator(std::ostream& out)
{
  out << std::string(53, '=') << std::endl;
}

void PrintUtils::printLargeTitle(std::ostream& out, const std::string& objectName,
                                 const std::string& title)
{
  printSeparator(out);
  printTitle(out, objectName, title);
  out << std::endl;
  printSeparator(out);
}

std::string PrintUtils::escapeNonPrintable(const std::string& text)
{
  static const char hex[] = "0123456789ABCDEF";
  std::string res;
  res.reserve(text.size());
  // The bytes must be unsigned: where char is signed, 0xC3 would be negative and the shift below
  // would index before the digit table. As unsigned it gives digits 12 and 3, written as \xC3.
  for (unsigned char c : text) {
    // Doubling the backslash keeps a literal \x41 in the text distinct from an escaped byte.
    if (c == '\\') {
      res += "\\\\";
    } else if (c >= 0x20 && c < 0x7f) {
      res += static_cast<char>(c);
    } else {
      res += "\\x";
      res += hex[c >> 4];
      res += hex[c & 15];
    }
  }
  return res;
}

std::string PrintUtils::boolToString(bool val) { return val ? "true" : "false"; }

Verbosity PrintUtils::lowerVerbosity(Verbosity verbosity)
{
  switch (verbosity) {
  case VERBOSITY_EXTRA_DETAILED:
    return VERBOSITY_DETAILED;
  case VERBOSITY_DETAILED:
    return VERBOSITY_REGULAR;
  case VERBOSITY_REGULAR:
    return VERBOSITY_LOW;
  // VERBOSITY_LOW lands here too, so repeated lowering settles at VERBOSITY_NONE.
  default:
    return VERBOSITY_NONE;
  }
}

void PrintUtils::printDouble(std::ostream& out, double val)
{
  std::ostringstream ss = formattedStream();
  ss << val;
  out << ss.str();
}

void PrintUtils::printComplex(std::ostream& out, const std::complex<double>& val)
{
  if (!getPrintOptions().printComplexNumbers) {
    printDouble(out, val.real());
    return;
  }
  // The library's operator for complex numbers applies this stream's notation and precision to
  // both parts.
  std::ostringstream ss = formattedStream();
  ss << val;
  out << ss.str();
}

void PrintUtils::printComplexArray(std::ostream& out,
                                   const std::vector<std::complex<double>>& vals)
{
  const bool printIndices = getPrintOptions().printIndices;
  writeAbbreviated(out, static_cast<int64_t>(vals.size()), " ", [&](int64_t i) {
    if (printIndices)
      out << i << ":";
    printComplex(out, vals[i]);
  });
}

void PrintUtils::printFactoredComplexArray(std::ostream& out,
                                           const std::vector<std::complex<double>>& vals,
                                           double factor)
{
  out << "Factored (by ";
  printDouble(out, factor);
  out << "): ";
  // The input is const, so a copy is scaled. All elements are multiplied even if few are shown, so
  // time and memory grow with the full size.
  std::vector<std::complex<double>> scaled(vals);
  for (auto& z : scaled)
    z = {z.real() * factor, z.imag() * factor};
  printComplexArray(out, scaled);
}

void PrintUtils::printDoubleArrayProfile(std::ostream& out, const std::string& title,
                                         const std::vector<double>& vals)
{
  const int32_t n = static_cast<int32_t>(vals.size());
  double sum = 0, sumSquares = 0, maxMag = 0;
  // Starting from 0 would make 0 the minimum for any input, so the first magnitude is used; an
  // empty vector has no first element to read. For {-3, 4} the line reports mean 0.5, meanSquares
  // 12.5, maxMag 4 and minMag 3.
  double minMag = vals.empty() ? 0 : std::abs(vals[0]);
  for (double v : vals) {
    sum += v;
    sumSquares += v * v;
    maxMag = std::max(maxMag, std::abs(v));
    minMag = std::min(minMag, std::abs(v));
  }
  out << title << ": N=" << n << ", mean=" << sum / n << ", meanSquares=" << sumSquares / n
      << ", maxMag=" << maxMag << ", minMag=" << minMag << std::endl;
}

std::string PrintUtils::deviceToString(const Device& device)
{
  // The parentheses are needed: without them the id would be appended to "GPU" alone.
  return (device.first == DEVICE_CPU ? "CPU" : "GPU") + std::to_string(device.second);
}

// Elements go through the stream's own operator, so the options decide which elements appear but
// not their precision. With the default counts, the integers 0 to 5 print as "[0,1,2,3 ...  5]".
template <typename T>
void PrintUtils::printArray(std::ostream& out, const std::vector<T>& vals, bool indexed)
{
  if (!indexed)
    out << "[";
  writeAbbreviated(out, static_cast<int64_t>(vals.size()), indexed ? " " : ",", [&](int64_t i) {
    if (indexed)
      printIndexed(out, i, vals[i]);
    else
      out << vals[i];
  });
  if (!indexed)
    out << "]";
}

template <typename C>
void PrintUtils::printContainerAll(std::ostream& out, const C& container, bool indexed,
                                   const std::string& separator)
{
  const std::string sep = !separator.empty() ? separator : (indexed ? " " : ",");
  if (!indexed)
    out << "[";
  // Counted by hand because the container need only support iteration; a std::set has no access by
  // index.
  std::size_t i = 0;
  for (const auto& val : container) {
    if (i > 0)
      out << sep;
    if (indexed)
      printIndexed(out, i, val);
    else
      out << val;
    ++i;
  }
  if (!indexed)
    out << "]";
}

template <typename T>
std::string PrintUtils::toString(const std::vector<T>& vals, bool indexed, bool all)
{
  std::ostringstream ss;
  if (all)
    printContainerAll(ss, vals, indexed, "");
  else
    printArray(ss, vals, indexed);
  return ss.str();
}

template <typename C>
std::string PrintUtils::containerToString(const C& container, bool indexed)
{
  std::ostringstream ss;
  printContainerAll(ss, container, indexed, "");
  return ss.str();
}

template <typename T>
void PrintUtils::printArrayWithTitle(std::ostream& out, std::string title,
                                     const std::vector<T>& vals, bool indexed)
{
  out << title << ":" << std::endl;
  printArray(out, vals, indexed);
}

// The template bodies are visible only in this source file, so other sources can link only against
// the instantiations listed here. A new element type needs a line of its own below.
#define NORVANTA_PRINT_UTILS_INSTANTIATE(T)                                                     \
  template void PrintUtils::printArray<T>(std::ostream&, const std::vector<T>&, bool);           \
  template void PrintUtils::printContainerAll<std::vector<T>>(std::ostream&,                     \
                                                              const std::vector<T>&, bool,       \
                                                              const std::string&);               \
  template std::string PrintUtils::toString<T>(const std::vector<T>&, bool, bool);               \
  template std::string PrintUtils::containerToString<std::vector<T>>(const std::vector<T>&, bool); \
  template void PrintUtils::printArrayWithTitle<T>(std::ostream&, std::string,                   \
                                                   const std::vector<T>&, bool);

NORVANTA_PRINT_UTILS_INSTANTIATE(int)
NORVANTA_PRINT_UTILS_INSTANTIATE(int64_t)
NORVANTA_PRINT_UTILS_INSTANTIATE(double)
NORVANTA_PRINT_UTILS_INSTANTIATE(std::complex<double>)
NORVANTA_PRINT_UTILS_INSTANTIATE(std::string)
#undef NORVANTA_PRINT_UTILS_INSTANTIATE

template void PrintUtils::printContainerAll<std::set<std::string>>(std::ostream&,
                                                                   const std::set<std::string>&,
                                                                   bool, const std::string&);
// A set gets only the two container functions, since the other templates take a std::vector.
template std::string PrintUtils::containerToString<std::set<std::string>>(
    const std::set<std::string>&, bool);

} // namespace norvanta
