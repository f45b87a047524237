#pragma once

#include "norvanta/base/Progress.h"

#include <exception>
#include <stdexcept>
#include <string>

namespace norvanta {

/// Runs f; a std::exception from it is rethrown as std::runtime_error
/// "<prefix>: <its message>" with the original nested inside, anything else as
/// "<prefix>: unknown exception"; an interruption passes as it is. The neural networks
/// report a failing import or node this way, so that the message names the stage and
/// the cause stays reachable.
template <typename F>
void runWrapped(const std::string& prefix, F&& f)
{
  try {
    f();
  } catch (const std::exception& e) {
    std::throw_with_nested(std::runtime_error(prefix + ": " + e.what()));
  } catch (const CallInterrupted&) {
    throw;
  } catch (...) {
    throw std::runtime_error(prefix + ": unknown exception");
  }
}

} // namespace norvanta
