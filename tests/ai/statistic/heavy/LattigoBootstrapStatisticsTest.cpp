#ifdef NORVANTA_HAVE_LATTIGO

// The statistics of LattigoBootstrapStatisticsCases.h on the secure set of 16384 slots,
// with the long tests (NORVANTA_TEST_LONG=1). The test command runs them on the insecure
// set for tests.
#include "ai/statistic/LattigoBootstrapStatisticsCases.h"

using namespace norvanta::stattest;

INSTANTIATE_TEST_SUITE_P(Secure, LattigoBootstrapStatisticsTest,
                         testing::Values(secureStatisticsSet()), SetName());

#endif
