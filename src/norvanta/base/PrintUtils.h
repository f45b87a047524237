#pragma once

#include "norvanta/base/Device.h"
#include "norvanta/base/Verbosity.h"

#include <complex>
#include <iosfwd>
#include <string>
#include <vector>

namespace norvanta {

/// The formatting operations that every debugPrint uses. Doubles, complex numbers and
/// abbreviated arrays follow the process-wide PrintOptions; nothing here writes a line
/// break unless its comment says so.
///
/// The templates are instantiated for int, int64_t, double, std::complex<double> and
/// std::string elements (printContainerAll and containerToString also for
/// std::set<std::string>; printArrayWithTitle for int).
class PrintUtils
{
public:
  PrintUtils() = delete;

  /// Writes the object name; then, if the title is not empty, one blank (only after a
  /// non-empty object name), the title and ":".
  static void printTitle(std::ostream& out, const std::string& objectName,
                         const std::string& title);

  /// Writes 53 "=" characters and a line break, and flushes.
  static void printSeparator(std::ostream& out);

  /// Writes a separator, the title (as printTitle), a line break and a separator.
  static void printLargeTitle(std::ostream& out, const std::string& objectName,
                              const std::string& title);

  /// Returns "true" or "false".
  static std::string boolToString(bool val);

  /// `text` with every byte that is not printable ASCII written as \xHH (and the
  /// backslash as \\), for messages that quote bytes read from saved data: a message
  /// must neither carry control characters to a terminal or log nor break a decoder.
  static std::string escapeNonPrintable(const std::string& text);

  /// Returns the verbosity one level below `verbosity`; VERBOSITY_NONE stays.
  static Verbosity lowerVerbosity(Verbosity verbosity);

  /// Writes `val` with the notation and precision of the print options, whatever the
  /// flags of `out`.
  static void printDouble(std::ostream& out, double val);

  /// Writes "(re,im)" formatted as printDouble, or only the real part when the print
  /// options say not to print complex numbers.
  static void printComplex(std::ostream& out, const std::complex<double>& val);

  /// Writes the first and last elements of `vals` (as many as the print options say),
  /// separated by blanks, with " ... " where elements are skipped; no brackets.
  static void printComplexArray(std::ostream& out, const std::vector<std::complex<double>>& vals);

  /// Writes "Factored (by <factor>): " and then printComplexArray of every element
  /// multiplied by `factor`.
  static void printFactoredComplexArray(std::ostream& out,
                                        const std::vector<std::complex<double>>& vals,
                                        double factor);

  /// Writes "<title>: N=<n>, mean=..., meanSquares=..., maxMag=..., minMag=..." and a
  /// line break, and flushes. The numbers use the stream's own format.
  static void printDoubleArrayProfile(std::ostream& out, const std::string& title,
                                      const std::vector<double>& vals);

  /// Returns "CPU" or "GPU" (for any type but DEVICE_CPU) followed by the device id.
  static std::string deviceToString(const Device& device);

  /// Writes an abbreviated array: "[a,b,c,d ...  z]" in the plain form, or
  /// " [0]=a  [1]=b ..." in the indexed form.
  template <typename T>
  static void printArray(std::ostream& out, const std::vector<T>& vals, bool indexed = false);

  /// Writes every element of a container: "[a<sep>b<sep>c]" in the plain form, or
  /// " [0]=a<sep> [1]=b" in the indexed form. An empty separator means "," (plain)
  /// or " " (indexed).
  template <typename C>
  static void printContainerAll(std::ostream& out, const C& container, bool indexed = false,
                                const std::string& separator = "");

  /// Returns the text of printContainerAll (all = true, empty separator) or of
  /// printArray (all = false).
  template <typename T>
  static std::string toString(const std::vector<T>& vals, bool indexed = false,
                              bool all = false);

  /// Returns the text of printContainerAll with an empty separator.
  template <typename C>
  static std::string containerToString(const C& container, bool indexed = false);

  /// Writes the title, ":", a line break (flushed), and then printArray of `vals`.
  template <typename T>
  static void printArrayWithTitle(std::ostream& out, std::string title,
                                  const std::vector<T>& vals, bool indexed = false);
};

} // namespace norvanta
