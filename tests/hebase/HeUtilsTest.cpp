/*
 * Pins the rotation steps by powers of two below the slot count, each followed by its negative
 * unless both are the same rotation, as 8 and -8 are among 16 slots.
 */
#include "norvanta/hebase/HeUtils.h"

#include <gtest/gtest.h>

#include <climits>

using namespace norvanta;

TEST(HeUtilsTest, PowerOf2RotationsLeaveOutMinusHalf)
{
  using V = std::vector<int>;
  EXPECT_EQ(HeUtils::getPowerOf2Rotations(16), (V{1, -1, 2, -2, 4, -4, 8}));
  EXPECT_EQ(HeUtils::getPowerOf2Rotations(8), (V{1, -1, 2, -2, 4}));
  EXPECT_EQ(HeUtils::getPowerOf2Rotations(6), (V{1, -1, 2, -2, 4, -4}));
  EXPECT_EQ(HeUtils::getPowerOf2Rotations(2), (V{1}));
  EXPECT_EQ(HeUtils::getPowerOf2Rotations(1), V{});
  EXPECT_EQ(HeUtils::getPowerOf2Rotations(-4), V{});
  // The 31 powers from 2^0 to 2^30, each with its negative; doubling once more would overflow int.
  EXPECT_EQ(HeUtils::getPowerOf2Rotations(INT_MAX).size(), 62u);
}
