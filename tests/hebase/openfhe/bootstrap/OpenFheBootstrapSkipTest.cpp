#include <gtest/gtest.h>

#ifndef NORVANTA_HAVE_OPENFHE
// Without the backend every OpenFHE test compiles away; this one says why.
TEST(OpenFheBootstrap, Skipped) { GTEST_SKIP() << "OpenFHE backend not in the build (" << NORVANTA_OPENFHE_OFF_REASON << ")"; }
#endif
