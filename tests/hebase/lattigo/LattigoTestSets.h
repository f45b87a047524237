#pragma once

// The lattigo parameter sets that tests of bootstrapping computations run on: an
// insecure set for tests in the test command (keys in seconds, well under 2 GB), the
// secure set whose chain it carries with the long tests (NORVANTA_TEST_LONG=1: a minute
// of keys and gigabytes, in a program under a folder "heavy", which runs alone). A test
// is one TEST_P over this parameter, instantiated on each.

#include "base/TestHelpers.h"

#include "norvanta/hebase/HeConfigRequirement.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace norvanta::lattigotest {

struct LattigoTestSet
{
  /// The preset's name, also the case's.
  std::string name;
  HeConfigRequirement requirement;
  /// The peak memory of the test in GB: it skips, saying so, where that is not
  /// available.
  double neededGb;
  /// What the test takes on a secure set, for its skip without the long tests; empty
  /// for an insecure set, which always runs.
  std::string takes;
};

inline std::ostream& operator<<(std::ostream& out, const LattigoTestSet& s)
{
  return out << s.name;
}

/// Names a case by its set's name (any parameter with a `name`).
struct SetName
{
  template <class Set>
  std::string operator()(const testing::TestParamInfo<Set>& info) const
  {
    return info.param.name;
  }
};

/// A requirement of lattigo's bootstrappable chain of 15 levels, 4 after a bootstrap and
/// 31 fractional bits, bootstrapping automatically: N15QP880H16384H32 at 16384 slots and
/// security level 128, its insecure set for tests N12QP880H2048H32 at 2048 slots and level 0.
inline HeConfigRequirement bootstrappingRequirement(int slots, int securityLevel)
{
  HeConfigRequirement r = HeConfigRequirement::insecure(slots, 10, 31, 20);
  r.securityLevel = securityLevel;
  r.bootstrappable = true;
  r.automaticBootstrapping = true;
  return r;
}

/// N12QP880H2048H32: keys in 3 s, 0.5 GB with one bootstrap.
inline LattigoTestSet toyBootstrappingSet(double neededGb = 1)
{
  return {"N12QP880H2048H32", bootstrappingRequirement(2048, 0), neededGb, ""};
}

/// N15QP880H16384H32, the smallest secure bootstrapping set: a minute of keys and 8 GB
/// and more.
inline LattigoTestSet secureBootstrappingSet(double neededGb, const std::string& takes)
{
  return {"N15QP880H16384H32", bootstrappingRequirement(16384, 128), neededGb, takes};
}

} // namespace norvanta::lattigotest

/// Skips the running case of a secure set without the long tests, saying what it takes.
#define NORVANTA_LONG_SET(set)                                                                     \
  if (!(set).takes.empty())                                                                        \
  NORVANTA_LONG_TEST((set).takes)
