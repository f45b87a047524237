// The cases of LattigoBootstrapCases.h on the secure sets, with the long tests
// (NORVANTA_TEST_LONG=1): gigabytes of keys, so this program runs alone (the ctest
// resource lock heavy_memory). The test command runs them on the insecure sets for tests.
#include "hebase/lattigo/LattigoBootstrapCases.h"

using namespace norvanta::lattigotest;

INSTANTIATE_TEST_SUITE_P(Secure, LattigoBootstrapTest, testing::Values(secureSet()), SetName());
INSTANTIATE_TEST_SUITE_P(Secure, LattigoBootstrapSave, testing::Values(secureSet()), SetName());
INSTANTIATE_TEST_SUITE_P(Secure, LattigoBootstrapLarge, testing::Values(largeSecureSet()), SetName());
INSTANTIATE_TEST_SUITE_P(Secure, LatticppBootstrap, testing::Values(secureSet()), SetName());
