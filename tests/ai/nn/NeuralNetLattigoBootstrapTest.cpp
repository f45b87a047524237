#ifdef NORVANTA_HAVE_LATTIGO

// The network of NeuralNetLattigoBootstrapCases.h on the insecure bootstrapping set for
// tests; heavy/ runs it on the secure set.
#include "ai/nn/NeuralNetLattigoBootstrapCases.h"

using namespace norvanta::testutil;

INSTANTIATE_TEST_SUITE_P(Toy, NeuralNetLattigoBootstrapTest, testing::Values(toyNetworkSet()),
                         SetName());

#endif
