#pragma once

#include <string>

namespace norvanta {

/// String tests.
class StringUtils
{
public:
  /// True when s ends with suffix (always for an empty suffix).
  static bool endsWith(const std::string& s, const std::string& suffix);
};

} // namespace norvanta
