// Bootstrapping under real keys on the insecure sets for tests (LattigoBootstrapCases.h):
// the chains of the secure sets of 16384 and 32768 slots on rings of an eighth of their
// degree. heavy/LattigoBootstrapTest.cpp runs the same cases on the secure sets.
#include "hebase/lattigo/LattigoBootstrapCases.h"

using namespace norvanta::lattigotest;

INSTANTIATE_TEST_SUITE_P(Toy, LattigoBootstrapTest, testing::Values(toySet()), SetName());
INSTANTIATE_TEST_SUITE_P(Toy, LattigoBootstrapSave, testing::Values(toySet()), SetName());
INSTANTIATE_TEST_SUITE_P(Toy, LattigoBootstrapLarge, testing::Values(largeToySet()), SetName());
INSTANTIATE_TEST_SUITE_P(Toy, LatticppBootstrap, testing::Values(toySet()), SetName());
