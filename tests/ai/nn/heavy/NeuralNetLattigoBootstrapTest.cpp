#ifdef NORVANTA_HAVE_LATTIGO

// The network of NeuralNetLattigoBootstrapCases.h on the secure set of 16384 slots, with
// the long tests (NORVANTA_TEST_LONG=1). The test command runs it on the insecure set
// for tests.
#include "ai/nn/NeuralNetLattigoBootstrapCases.h"

using namespace norvanta::testutil;

INSTANTIATE_TEST_SUITE_P(Secure, NeuralNetLattigoBootstrapTest,
                         testing::Values(secureNetworkSet()), SetName());

#endif
