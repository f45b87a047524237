#pragma once

#include "norvanta/base/OpenMpWaitPolicy.h"

#include <cstdlib>
#include <unistd.h>

namespace norvanta::testutil {

// OpenMP reads its wait policy when the runtime loads, before main: threads that
// spin between parallel regions (the default of the OpenMP runtime for OpenFHE's
// loops) slow a test program down many times on a shared machine. Called first in
// main, this starts the program again with a passive policy unless one was set, by the
// user or by the library's start-up (which takes its variable out of the environment
// again, so that the variable alone does not tell). It restarts at most once: a start-up
// that took the variable out of a restarted program's environment would otherwise
// restart it for ever. Without /proc the program goes on, only slower.
inline void restartWithPassiveOpenMp(char** argv)
{
  if (std::getenv("OMP_WAIT_POLICY") != nullptr || OpenMpWaitPolicy::chosenByLibrary() ||
      std::getenv("NORVANTA_TEST_RESTARTED") != nullptr)
    return;
  ::setenv("OMP_WAIT_POLICY", "passive", 1);
  ::setenv("NORVANTA_TEST_RESTARTED", "1", 1);
  ::execv("/proc/self/exe", argv);
}

} // namespace norvanta::testutil
