#pragma once

// The contexts the conformance suite runs over, each with the requirement it is
// initialised with and what it promises about values.

#include "norvanta/hebase/HeConfigRequirement.h"
#include "norvanta/hebase/HeContext.h"

#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace norvanta::conformance {

/// What a backend computes.
enum class Values
{
  Approximate, // CKKS: within a precision of the plain result
  Exact,       // integers modulo a plaintext modulus
  None         // a simulator that records or counts, but carries no values
};

struct Backend
{
  /// The test name: the registry key, or the class for a context not registered.
  std::string name;

  /// A new, uninitialised context of the backend (it keeps alive whatever the
  /// context refers to).
  std::function<std::shared_ptr<HeContext>()> make;

  /// The requirement of the parameter set.
  HeConfigRequirement req;

  Values values = Values::Approximate;

  /// Approximate backends: the least number of correct bits below the binary
  /// point of every result of the values the suite draws (magnitude at most 1).
  int precisionBits = 0;

  /// Whether the backend registered itself, so that loadHeContext finds it.
  bool registered = false;

  /// Cases of the suite the backend does not keep, by the case's name, each with
  /// the reason; the suite reports them as it passes over them.
  std::map<std::string, std::string> exceptions;
};

inline std::ostream& operator<<(std::ostream& out, const Backend& b) { return out << b.name; }

/// Every registered backend with its short-mode requirement, then the contexts
/// that are not registered; with NORVANTA_TEST_LONG set, each again at 128-bit
/// security and more slots and chain indices where the backend allows that.
std::vector<Backend> allBackends();

} // namespace norvanta::conformance
