#pragma once

#include <complex>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace norvanta {

/// A value that failed a check against the value expected, as the checks of tensors,
/// tiles and tile tensors report it on standard output before they throw: the heading,
/// then "<title>, at <position> <index>" and each field as ", <name>: <value>".
struct ValueMismatch
{
  /// "Error in checking relative diff:" rather than "Error in checking diff:".
  bool relative = false;
  std::string title;
  /// What the index counts: "slot", "index".
  std::string position;
  std::size_t index = 0;
  /// Names and formatted values, in the order printed.
  std::vector<std::pair<std::string, std::string>> fields;

  /// Prints the report.
  /// @throws std::runtime_error "Assert Equals Failed", always.
  [[noreturn]] void report() const;

  /// The report of a slot of a decrypted tile or tile tensor, its values formatted by
  /// PrintUtils.
  /// @throws std::runtime_error "Assert Equals Failed", always.
  [[noreturn]] static void reportSlot(const std::string& title, bool relative, std::size_t slot,
                                      const std::complex<double>& expected,
                                      const std::complex<double>& actual, double diff,
                                      double relativeDiff, double eps);
};

} // namespace norvanta
