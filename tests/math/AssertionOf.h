#pragma once

#include "norvanta/hebase/utils/AlwaysAssert.h"

#include <string>

namespace norvanta::testutil {

// What the assert_error that `f` throws names after "Assertion failed: " (the
// expression, then any message), or "<no assertion>": lets a test compare exactly
// which broken precondition an operation reports.
template <typename F>
std::string assertionOf(F&& f)
{
  try {
    f();
  } catch (const assert_error& e) {
    const std::string msg = e.what();
    const std::string marker = ": Assertion failed: ";
    const std::size_t at = msg.find(marker);
    return at == std::string::npos ? msg : msg.substr(at + marker.size());
  }
  return "<no assertion>";
}

} // namespace norvanta::testutil
