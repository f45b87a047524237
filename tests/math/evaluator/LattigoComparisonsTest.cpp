#ifdef NORVANTA_HAVE_LATTIGO

// The comparisons of LattigoComparisonsCases.h on insecure sets of 2048 slots: the
// sign on a set built from prime sizes, the maximum and the sort on the insecure
// bootstrapping set for tests. heavy/LattigoComparisonsTest.cpp runs them on the secure
// sets.
#include "math/evaluator/LattigoComparisonsCases.h"

using namespace norvanta::comparisontest;

INSTANTIATE_TEST_SUITE_P(Toy, LattigoComparisonsTest, testing::Values(toySignSet()), SetName());
INSTANTIATE_TEST_SUITE_P(Toy, LattigoBootstrappedComparisonsTest,
                         testing::Values(toyBootstrappedSet()), SetName());

#endif
