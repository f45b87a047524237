#ifdef NORVANTA_HAVE_LATTIGO

// The statistics of LattigoBootstrapStatisticsCases.h on the insecure bootstrapping set
// for tests; heavy/ runs them on the secure set.
#include "ai/statistic/LattigoBootstrapStatisticsCases.h"

using namespace norvanta::stattest;

INSTANTIATE_TEST_SUITE_P(Toy, LattigoBootstrapStatisticsTest, testing::Values(toyStatisticsSet()),
                         SetName());

#endif
