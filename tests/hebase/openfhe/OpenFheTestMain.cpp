#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#ifdef NORVANTA_HAVE_OPENFHE
int openFheFreshProcessChild(const std::string& dir);
int openFheBgvFreshProcessChild(const std::string& dir);
int openFheMutationScanChild(const std::string& dir);
#endif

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
#ifdef NORVANTA_HAVE_OPENFHE
  // The saved-form test starts this program again as a fresh process.
  if (const char* dir = std::getenv("NORVANTA_OPENFHE_CHILD_DIR"))
    return openFheFreshProcessChild(dir);
  if (const char* dir = std::getenv("NORVANTA_OPENFHE_BGV_CHILD_DIR"))
    return openFheBgvFreshProcessChild(dir);
  if (const char* dir = std::getenv("NORVANTA_OPENFHE_SCAN_DIR"))
    return openFheMutationScanChild(dir);
#endif
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
