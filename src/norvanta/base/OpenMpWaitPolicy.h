#pragma once

namespace norvanta {

/// The OpenMP wait policy the library chose for its process. Where the library is
/// loaded into a running process (Python's import of the module) and the user set no
/// policy (neither OMP_WAIT_POLICY nor GOMP_SPINCOUNT), it sets OMP_WAIT_POLICY=passive
/// before the OpenMP runtime that loads with it reads it, so that idle workers sleep
/// instead of spinning between parallel regions, and takes the variable out of the
/// environment again once the runtime has read it. A runtime that another module loaded
/// before the library keeps the settings it read then. A program linked with the library
/// starts OpenMP's runtime before its environment can be changed: it sets the policy
/// itself.
class OpenMpWaitPolicy
{
public:
  /// Whether the library set the passive policy for the OpenMP runtime's start-up
  /// (false where the user chose a policy, and in a program linked with the library).
  static bool chosenByLibrary();
};

} // namespace norvanta
