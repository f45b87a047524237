#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <unistd.h>

// OpenMP reads its wait policy when the runtime loads, before main: spinning
// OpenFHE threads slow the tests down many times on a shared machine, so the
// program starts itself again with a passive policy unless one was set.
int main(int argc, char** argv)
{
  if (std::getenv("OMP_WAIT_POLICY") == nullptr) {
    setenv("OMP_WAIT_POLICY", "passive", 1);
    execv("/proc/self/exe", argv);
    // Without /proc the tests still run, only slower.
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
