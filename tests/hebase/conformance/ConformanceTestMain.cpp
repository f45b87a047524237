#include "base/PassiveOpenMp.h"

#include <gtest/gtest.h>

// The suite runs OpenFHE among the other backends.
int main(int argc, char** argv)
{
  norvanta::testutil::restartWithPassiveOpenMp(argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
