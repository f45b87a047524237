#include <gtest/gtest.h>

#ifndef NORVANTA_HAVE_SEAL
// Without the backend every SEAL test compiles away; this one says why.
TEST(SealBackend, Skipped) { GTEST_SKIP() << "SEAL backend not in the build (" << NORVANTA_SEAL_OFF_REASON << ")"; }
#endif
