/*
 * Runs the GoogleTest suite, unless one of three environment variables, tested in a fixed order,
 * turns the process into a child that does one job and returns its result as the exit status.
 */
#include "base/PassiveOpenMp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#ifdef NORVANTA_HAVE_OPENFHE
// Declared by hand, so these signatures must match their definitions.
int openFheFreshProcessChild(const std::string& dir);
int openFheBgvFreshProcessChild(const std::string& dir);
int openFheMutationScanChild(const std::string& dir);
#endif

int main(int argc, char** argv)
{
  norvanta::testutil::restartWithPassiveOpenMp(argv);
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
