#include "base/PassiveOpenMp.h"

#include <gtest/gtest.h>

// The queries run OpenMP loops over a few batches, many times over: spinning threads
// between those short regions would slow the program down many times on a shared machine.
int main(int argc, char** argv)
{
  norvanta::testutil::restartWithPassiveOpenMp(argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
