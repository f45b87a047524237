// The cases of LattigoHierarchicalBootstrapCases.h on the secure set of the ring 2^16, with
// the long tests (NORVANTA_TEST_LONG=1): tens of GB of keys, so this program runs alone (the
// ctest resource lock heavy_memory). The test command runs them on the insecure set for tests.
#include "hebase/lattigo/LattigoHierarchicalBootstrapCases.h"

using namespace norvanta::lattigotest;

INSTANTIATE_TEST_SUITE_P(Secure, LattigoHierarchicalBootstrap,
                         testing::Values(secureHierarchicalSet()), SetName());
