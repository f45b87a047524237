#pragma once

#include "norvanta/base/Verbosity.h"

#include <iosfwd>
#include <string>

namespace norvanta {
namespace er {

/// The text form of a point of P-256 as it travels between the parties: exactly
/// 130 hexadecimal digit characters (65 octets of the hybrid encoding), stored
/// without a terminator.
struct SerializedPoint
{
  static constexpr int SIZE = 130;

  char data[SIZE] = {};

  /// Writes the 130 characters raw, without length or terminator.
  void save(std::ostream& out) const;

  /// Reads exactly 130 characters raw into this point.
  /// @throws std::runtime_error if the stream ends before 130 characters were read;
  ///         the point is then unchanged.
  void load(std::istream& in);

  /// Prints nothing at VERBOSITY_NONE; otherwise the title and ": " (when the title
  /// is not empty), each character as two lowercase hexadecimal digits of its code,
  /// and a line end.
  void debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const;

  /// Returns the 130 characters as a string.
  std::string toString() const { return std::string(data, SIZE); }
};

/// All 130 characters equal.
bool operator==(const SerializedPoint& a, const SerializedPoint& b);
bool operator!=(const SerializedPoint& a, const SerializedPoint& b);
/// Lexicographic order over the characters compared as signed 8-bit values.
bool operator<(const SerializedPoint& a, const SerializedPoint& b);
bool operator>(const SerializedPoint& a, const SerializedPoint& b);
bool operator<=(const SerializedPoint& a, const SerializedPoint& b);
bool operator>=(const SerializedPoint& a, const SerializedPoint& b);

} // namespace er
} // namespace norvanta
