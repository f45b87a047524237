#pragma once

#include <exception>
#include <string>

namespace norvanta::testutil {

// The message of the exception that `f` throws, or "<no throw>": lets a test
// compare a whole message, and see it in the failure report when it differs.
template <typename F>
std::string errorOf(F&& f)
{
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no throw>";
}

} // namespace norvanta::testutil
