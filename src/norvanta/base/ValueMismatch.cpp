/*
 * Prints a failed comparison to standard output and then throws, so the exception carries only a
 * fixed text and the details are in the printed report. reportSlot formats the numbers, fills a
 * ValueMismatch and hands it to report(), which does the printing and throwing.
 */
#include "norvanta/base/ValueMismatch.h"

#include "norvanta/base/PrintUtils.h"

#include <iostream>
#include <sstream>
#include <stdexcept>

namespace norvanta {

void ValueMismatch::report() const
{
  // The stream is flushed here and after the fields, so the report is out before the exception
  // leaves.
  std::cout << (relative ? "Error in checking relative diff:" : "Error in checking diff:")
            << std::endl;
  std::cout << title << ", at " << position << " " << index;
  for (const auto& [name, value] : fields)
    std::cout << ", " << name << ": " << value;
  std::cout << std::endl;
  throw std::runtime_error("Assert Equals Failed");
}

void ValueMismatch::reportSlot(const std::string& title, bool relative, std::size_t slot,
                               const std::complex<double>& expected,
                               const std::complex<double>& actual, double diff,
                               double relativeDiff, double eps)
{
  const auto complexText = [](const std::complex<double>& v) {
    std::ostringstream s;
    PrintUtils::printComplex(s, v);
    return s.str();
  };
  const auto doubleText = [](double v) {
    std::ostringstream s;
    PrintUtils::printDouble(s, v);
    return s.str();
  };
  ValueMismatch m;
  m.relative = relative;
  m.title = title;
  m.position = "slot";
  m.index = slot;
  // The order here is the order printed. The real diff is passed as a complex number with a zero
  // imaginary part, so it is formatted like the two values above it.
  m.fields = {{"expected value", complexText(expected)},
              {"actual value", complexText(actual)},
              {"diff", complexText({diff, 0})},
              {"relative-diff", doubleText(relativeDiff)},
              {"epsilon", doubleText(eps)}};
  m.report();
}

} // namespace norvanta
