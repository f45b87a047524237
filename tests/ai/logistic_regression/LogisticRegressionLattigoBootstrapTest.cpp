#ifdef NORVANTA_HAVE_LATTIGO

// The fits of LogisticRegressionLattigoBootstrapCases.h at security level 0, on the
// insecure bootstrapping set for tests; heavy/ runs them at 128 bits.
#include "ai/logistic_regression/LogisticRegressionLattigoBootstrapCases.h"

using namespace norvanta::testutil;

INSTANTIATE_TEST_SUITE_P(Toy, LogisticRegressionLattigoBootstrapTest,
                         testing::Values(toyFitSet()), SetName());

#endif
