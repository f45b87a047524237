#ifdef NORVANTA_HAVE_LATTIGO

// The comparisons of LattigoComparisonsCases.h on the secure sets of 16384 slots, with
// the long tests (NORVANTA_TEST_LONG=1): gigabytes of bootstrapping keys, so this
// program runs alone (the ctest resource lock heavy_memory). The test command runs
// them on insecure sets of 2048 slots.
#include "math/evaluator/LattigoComparisonsCases.h"

using namespace norvanta::comparisontest;

INSTANTIATE_TEST_SUITE_P(Secure, LattigoComparisonsTest, testing::Values(secureSignSet()),
                         SetName());
INSTANTIATE_TEST_SUITE_P(Secure, LattigoBootstrappedComparisonsTest,
                         testing::Values(secureBootstrappedSet()), SetName());

#endif
