#pragma once

#include <sstream>
#include <string>

namespace norvanta::testutil {

// The bytes of a binary form written by `save`.
template <typename T>
std::string binaryForm(const T& params)
{
  std::ostringstream out;
  params.saveBin(out);
  return out.str();
}

// The bytes in lower-case hexadecimal, separated by blanks.
inline std::string hexOf(const std::string& bytes)
{
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    if (!hex.empty())
      hex += ' ';
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

} // namespace norvanta::testutil
