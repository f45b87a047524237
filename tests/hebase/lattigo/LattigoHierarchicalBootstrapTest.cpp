// Hierarchical bootstrapping on its insecure set for tests (LattigoHierarchicalBootstrapCases.h):
// the chain of the secure set on the ring 2^12. heavy/LattigoHierarchicalBootstrapTest.cpp
// runs the same cases on the secure set.
#include "hebase/lattigo/LattigoHierarchicalBootstrapCases.h"

using namespace norvanta::lattigotest;

INSTANTIATE_TEST_SUITE_P(Toy, LattigoHierarchicalBootstrap, testing::Values(toyHierarchicalSet()),
                         SetName());
