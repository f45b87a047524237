#ifdef NORVANTA_HAVE_LATTIGO

// The fits of LogisticRegressionLattigoBootstrapCases.h at 128 bits, on the secure set of
// 16384 slots, with the long tests (NORVANTA_TEST_LONG=1). The test command runs them at
// security level 0.
#include "ai/logistic_regression/LogisticRegressionLattigoBootstrapCases.h"

using namespace norvanta::testutil;

INSTANTIATE_TEST_SUITE_P(Secure, LogisticRegressionLattigoBootstrapTest,
                         testing::Values(secureFitSet()), SetName());

#endif
