/*
 * Compares encrypted bit vectors through SQLUtils and checks the decrypted 0/1 indicators against
 * plain integer relations. Operands are vectors of tiles, one per bit with the lowest first, so a
 * single call compares as many pairs as there are slots. The order comparisons take the second
 * operand with its bits complemented, while equality takes either form and a flag that names it.
 * Multiplication counts and consumed levels are checked too, because they decide how deep a
 * context a query needs.
 */
#include "norvanta/db/SQLUtils.h"

#include "db/DbTestUtils.h"
#include "base/TestHelpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace norvanta;
using testutil::bitVector;
using testutil::decryptSlots;
using testutil::errorOf;

namespace {

// The number that n bits stand for, read signed (two's complement) or unsigned.
int valueOf(int bits, int n, bool isSigned)
{
  // With the top bit set, a signed reading subtracts 2^n: for 3 bits, 7 becomes 7 - 8 = -1 and 4
  // becomes -4, while 3 stays 3.
  return isSigned && (bits >> (n - 1)) & 1 ? bits - (1 << n) : bits;
}

bool holds(ComparisonType type, int x, int v)
{
  switch (type) {
  case IS_EQUAL:
    return x == v;
  case IS_GREATER:
    return x > v;
  case IS_SMALLER:
    return x < v;
  case IS_GREATER_EQUAL:
    return x >= v;
  case IS_SMALLER_EQUAL:
    return x <= v;
  }
  return false;
}

// Equality is left out because it has its own path and costs; the loops over this list cover the
// order relations.
const std::vector<ComparisonType> ORDER_TYPES = {IS_GREATER, IS_SMALLER, IS_GREATER_EQUAL,
                                                 IS_SMALLER_EQUAL};

// Squarings are counted apart from products of two different tiles, so both counters are added to
// get the total.
int multiplications(const MockupContext& he)
{
  return he.getRunStats()->getOperationCount(RunStats::MULTIPLY_RAW) +
         he.getRunStats()->getOperationCount(RunStats::SQUARE_RAW);
}

} // namespace

// Every pair of 3-bit numbers, one pair per slot, in every comparison type, signed and
// unsigned, against the plain relation.
TEST(SQLUtilsTest, EveryPairOfThreeBitNumbersComparesAsThePlainRelation)
{
  // 8 x 8 pairs fill the 64 slots exactly, so one comparison covers the whole input space.
  auto he = testutil::dbContext(64);
  SQLUtils sql(*he);
  std::vector<int> as, bs;
  for (int x = 0; x < 8; ++x)
    for (int y = 0; y < 8; ++y) {
      as.push_back(x);
      bs.push_back(y);
    }
  const auto a = bitVector(*he, as, 3);
  const auto b = bitVector(*he, bs, 3);
  const auto bInv = bitVector(*he, bs, 3, true);

  // The indicator must be close to 1 where the plain relation holds and to 0 elsewhere; the
  // message names the pair of the slot that failed.
  auto check = [&](const CTile& res, const std::function<bool(int, int)>& expected,
                   const std::string& what) {
    const auto got = decryptSlots(res);
    for (size_t s = 0; s < as.size(); ++s)
      EXPECT_NEAR(expected(as[s], bs[s]) ? 1 : 0, got[s], 1e-9)
          << what << ": " << as[s] << " against " << bs[s];
  };
  for (bool isSigned : {false, true})
    for (ComparisonType type : ORDER_TYPES)
      check(sql.bitwiseCompareOptimized(a, bInv, type, isSigned),
            [&](int x, int y) {
              return holds(type, valueOf(x, 3, isSigned), valueOf(y, 3, isSigned));
            },
            "type " + std::to_string(type) + (isSigned ? " signed" : " unsigned"));
  auto equal = [](int x, int y) { return x == y; };
  check(sql.isEqual(a, b, false), equal, "plain equality");
  check(sql.isEqual(a, bInv, true), equal, "complemented equality");
  check(sql.bitwiseCompareOptimized(a, bInv, IS_EQUAL, true), equal, "equality by the order path");
  // A flag that does not match the operand's form marks where a is b's complement.
  auto complement = [](int x, int y) { return x == (~y & 7); };
  // With the wrong flag a slot matches when x equals the flipped y: y = 5 (101) pairs with x = 2
  // (010). The call does not fail, so the caller has to pass the right flag.
  check(sql.isEqual(a, bInv, false), complement, "plain equality of a complemented operand");
  check(sql.isEqual(a, b, true), complement, "complemented equality of a plain operand");
}

TEST(SQLUtilsTest, OneBitUsesOnlyTheTopBitTerm)
{
  auto he = testutil::dbContext(4);
  SQLUtils sql(*he);
  const std::vector<int> as = {0, 0, 1, 1}, bs = {0, 1, 0, 1};
  const auto a = bitVector(*he, as, 1);
  const auto bInv = bitVector(*he, bs, 1, true);
  const auto suffix = sql.createSuffixEquals(a, bInv);
  ASSERT_EQ(1u, suffix.size());
  // With b' = 1 - b the difference a - b' is a + b - 1: -1 for two zeros, 1 for two ones and 0 for
  // different bits. Squaring it gives the 0/1 equality of the next check.
  testutil::expectNear({-1, 0, 0, 1}, decryptSlots(suffix[0]), 1e-12); // a0 - b'0
  testutil::expectNear({1, 0, 0, 1}, decryptSlots(sql.isEqualInverse(a, bInv)), 1e-12);
  const int top = he->getTopChainIndex();
  const CTile greater = sql.bitwiseCompareOptimized(a, bInv, IS_GREATER, false);
  testutil::expectNear({0, 0, 1, 0}, decryptSlots(greater), 1e-12);
  // Even a single bit consumes two levels of the chain index.
  EXPECT_EQ(2, top - greater.getChainIndex());
  // Signed, a set bit is -1.
  testutil::expectNear({0, 1, 0, 0},
                       decryptSlots(sql.bitwiseCompareOptimized(a, bInv, IS_GREATER, true)), 1e-12);
}

TEST(SQLUtilsTest, ThreeOnesAgainstOneDependOnTheSign)
{
  auto he = testutil::dbContext(4);
  SQLUtils sql(*he);
  // Three set bits are 7 unsigned but -1 signed, so the relation to 1 flips with the flag. Just
  // slot 0 was given a value, so just slot 0 is read.
  const auto a = bitVector(*he, {7}, 3);
  const auto bInv = bitVector(*he, {1}, 3, true);
  EXPECT_NEAR(1, decryptSlots(sql.bitwiseCompareOptimized(a, bInv, IS_GREATER, false))[0], 1e-12);
  EXPECT_NEAR(0, decryptSlots(sql.bitwiseCompareOptimized(a, bInv, IS_GREATER, true))[0], 1e-12);
  EXPECT_NEAR(1, decryptSlots(sql.bitwiseCompareOptimized(a, bInv, IS_SMALLER, true))[0], 1e-12);
}

TEST(SQLUtilsTest, EqualityCostsAndComparisonDepthAsPlanned)
{
  auto he = testutil::dbContext(4, 12);
  SQLUtils sql(*he);
  const int top = he->getTopChainIndex();
  for (int n : {1, 2, 5, 8, 16}) {
    const auto a = bitVector(*he, {3, 9, 1, 0}, n);
    const auto b = bitVector(*he, {3, 9, 1, 0}, n);
    const auto bInv = bitVector(*he, {3, 9, 1, 0}, n, true);
    // Tracking is started again before each call so that the two counts stay separate.
    he->startOperationCountTrack();
    sql.isEqual(a, bInv, true);
    // The differences a - b' are -1, 0 or 1, so n - 1 products and one final squaring suffice: 8
    // multiplications for 8 bits.
    EXPECT_EQ(n, multiplications(*he)) << n << " bits, complemented";
    he->startOperationCountTrack();
    sql.isEqual(a, b, false);
    // Plain operands cost one multiplication per bit and n - 1 to combine the bits: 15 for 8 bits.
    EXPECT_EQ(2 * n - 1, multiplications(*he)) << n << " bits, plain";
    he->stopOperationCountTrack();
  }
  for (int n : {8, 16}) {
    const auto a = bitVector(*he, {3, 9, 1, 0}, n);
    const auto bInv = bitVector(*he, {2, 9, 7, 0}, n, true);
    // For 8 bits log2(7) rounds up to 3, giving 5 levels; for 16 bits log2(15) rounds up to 4,
    // giving 6. The formula needs n > 1, since log2(0) is not finite.
    const int depth = 2 + static_cast<int>(std::ceil(std::log2(n - 1)));
    for (ComparisonType type : ORDER_TYPES)
      EXPECT_EQ(depth, top - sql.bitwiseCompareOptimized(a, bInv, type, true).getChainIndex())
          << n << " bits, type " << type;
  }
}

TEST(SQLUtilsTest, InverseApproximatesTheReciprocal)
{
  auto he = testutil::dbContext(4);
  SQLUtils sql(*he);
  const CTile c = testutil::encryptSlots(*he, {0.5, 1.5, 1, 1});
  testutil::expectNear({2, 1 / 1.5, 1}, decryptSlots(sql.inverse(c, 6)), 1e-6);
  // With no refinement steps the result is the first guess 2 - x: 0.5 gives 1.5 and 1.5 gives 0.5.
  // It is exact at x = 1.
  testutil::expectNear({1.5, 0.5, 1}, decryptSlots(sql.inverse(c, 0)), 1e-12);
}

TEST(SQLUtilsTest, UnusableOperandsAreRefused)
{
  auto he = testutil::dbContext(4);
  auto other = testutil::dbContext(4);
  SQLUtils sql(*he);
  const auto a4 = bitVector(*he, {1}, 4);
  const auto a8 = bitVector(*he, {1}, 8);
  const auto foreign = bitVector(*other, {1}, 4);
  const std::vector<CTile> none;
  EXPECT_EQ("SQLUtils::isEqualInverse: the two bit vectors must be non-empty and of equal "
            "length, but hold 8 and 4 tiles",
            errorOf<std::invalid_argument>([&] { sql.isEqualInverse(a8, a4); }));
  // Two empty vectors have equal length, so they need a check of their own.
  EXPECT_NE("<no throw>", errorOf<std::invalid_argument>([&] { sql.isEqual(none, none, false); }));
  EXPECT_NE("<no throw>",
            errorOf<std::invalid_argument>(
                [&] { sql.bitwiseCompareOptimized(a4, a8, IS_GREATER, true); }));
  EXPECT_NE("<no throw>",
            errorOf<std::invalid_argument>(
                [&] { sql.bitwiseCompareOptimized(a4, foreign, IS_GREATER, true); }));
  // The end of the range is inclusive and four bits are numbered 0 ... 3, so an end of 4 is one
  // too far.
  EXPECT_EQ("SQLUtils::isEqBits: the bit range 2 ... 4 does not lie within the 4 bits",
            errorOf<std::invalid_argument>([&] { sql.isEqBits(a4, a4, 2, 4); }));
  SQLUtils::SuffixMemo memo;
  // A range that starts at 3 and ends at 1 is reversed, and is refused before the recursion could
  // run on it.
  EXPECT_NE("<no throw>",
            errorOf<std::invalid_argument>([&] { sql.createSuffixEqualsRec(a4, a4, 3, 1, memo); }));
  EXPECT_EQ("SQLUtils::bitwiseCompareOptimized: unknown comparison type 7",
            errorOf<std::invalid_argument>([&] {
              // The cast makes a value outside the enumeration, which must reach the error and not
              // fall through to some relation.
              sql.bitwiseCompareOptimized(a4, a4, static_cast<ComparisonType>(7), true);
            }));
}
