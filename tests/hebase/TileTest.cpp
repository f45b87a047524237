/*
 * Checks that Tile::mod gives a remainder with the sign of its first argument, strictly between -m
 * and m, and that a zero modulus raises assert_error for positive, zero and negative first
 * arguments.
 */
#include "norvanta/hebase/Tile.h"
#include "norvanta/base/AlwaysAssert.h"

#include <gtest/gtest.h>

using namespace norvanta;

TEST(TileTest, ModKeepsSignAndStaysInOpenRange)
{
  struct Case
  {
    int n, m, expected;
  };
  // For example, -11 = -1 * 8 - 3 gives -3, not 5. INT32_MIN is -2^31, a multiple of 8, so it
  // gives 0, and the value one above it gives -7.
  for (const Case& c : std::vector<Case>{{0, 8, 0},
                                         {3, 8, 3},
                                         {-3, 8, -3},
                                         {7, 8, 7},
                                         {-7, 8, -7},
                                         {8, 8, 0},
                                         {-8, 8, 0},
                                         {11, 8, 3},
                                         {-11, 8, -3},
                                         {-16, 8, 0},
                                         {INT32_MAX, 8, 7},
                                         {INT32_MIN, 8, 0},
                                         {INT32_MIN + 1, 8, -7},
                                         {5, 1, 0},
                                         {-5, 1, 0}})
    EXPECT_EQ(Tile::mod(c.n, c.m), c.expected) << "mod(" << c.n << ", " << c.m << ")";
}

TEST(TileTest, ModOfZeroSlotsFailsTheAssertion)
{
  EXPECT_THROW(Tile::mod(3, 0), assert_error);
  EXPECT_THROW(Tile::mod(0, 0), assert_error);
  EXPECT_THROW(Tile::mod(-3, 0), assert_error);
}
