#pragma once

#include <cstdlib>
#include <unistd.h>

namespace norvanta::testutil {

// OpenMP reads its wait policy when the runtime loads, before main: threads that
// spin between parallel regions (the default of the OpenMP runtime for OpenFHE's
// loops) slow a test program down many times on a shared machine. Called first in
// main, this starts the program again with a passive policy unless one was set.
// Without /proc the program goes on, only slower.
inline void restartWithPassiveOpenMp(char** argv)
{
  if (std::getenv("OMP_WAIT_POLICY") != nullptr)
    return;
  ::setenv("OMP_WAIT_POLICY", "passive", 1);
  ::execv("/proc/self/exe", argv);
}

} // namespace norvanta::testutil
