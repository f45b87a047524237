#pragma once

namespace norvanta {

/// The OpenMP wait policy the library chose for its process. Where the user set none
/// (neither OMP_WAIT_POLICY nor GOMP_SPINCOUNT), the library's start-up sets
/// OMP_WAIT_POLICY=passive before the OpenMP runtime that loads with it reads it, so
/// that idle workers sleep instead of spinning between parallel regions, and takes the
/// variable out of the environment again once the runtime has read it. A runtime that
/// another module loaded before the library keeps the settings it read then.
class OpenMpWaitPolicy
{
public:
  /// Whether the library set the passive policy for the OpenMP runtime's start-up
  /// (false where the user chose a policy).
  static bool chosenByLibrary();
};

} // namespace norvanta
