/*
 * Tests how a rotation is built from a limited set of supported steps. Building the map for a slot
 * count and a step list comes first, and queries before that are refused. Rotations are taken
 * modulo the slot count, and a query answers with the steps to apply, their number, or whether the
 * offset can be reached. The cases cover negative, oversized, repeated and zero steps as well as
 * unreachable offsets, and check that failed calls leave earlier state in place. A separate static
 * function picks signed powers of two for given rotations.
 */
#include "norvanta/hebase/RotateDependencyMapper.h"

#include "base/TestHelpers.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using namespace norvanta;
using testutil::errorOf;

namespace {

// Meant for reachable rotations. The expectation does not stop the test, so an unreachable one is
// reported and the list built so far is returned.
std::vector<int> compose(const RotateDependencyMapper& m, int rotation)
{
  std::vector<int> out;
  EXPECT_TRUE(m.composeRotate(rotation, out)) << "rotation " << rotation;
  return out;
}

} // namespace

TEST(RotateDependencyMapperTest, PowersOfTwoComposeShortestFirstFound)
{
  RotateDependencyMapper m;
  m.init(8, {1, 2, 4});
  struct Case
  {
    int rotation;
    std::vector<int> steps;
  };
  // With 8 slots, -1 and 15 both become 7, which needs 4, 2 and 1, while 8 and -16 become 0 and
  // need no step. The order of the steps is part of the result, larger ones first here.
  for (const Case& c : std::vector<Case>{{0, {}},
                                         {1, {1}},
                                         {2, {2}},
                                         {3, {2, 1}},
                                         {4, {4}},
                                         {5, {4, 1}},
                                         {6, {4, 2}},
                                         {7, {4, 2, 1}},
                                         {-1, {4, 2, 1}},
                                         {8, {}},
                                         {-16, {}},
                                         {15, {4, 2, 1}}}) {
    EXPECT_EQ(compose(m, c.rotation), c.steps) << "rotation " << c.rotation;
    EXPECT_EQ(m.getNumComposedRotations(c.rotation), static_cast<int>(c.steps.size()));
  }
}

TEST(RotateDependencyMapperTest, NegativeStepReachesOffsetInOneStep)
{
  RotateDependencyMapper m;
  m.init(8, {1, -1});
  // In 8 slots 7 is the same offset as -1, so one backward step replaces seven forward ones.
  EXPECT_EQ(compose(m, 7), std::vector<int>{-1});
  EXPECT_EQ(m.getNumComposedRotations(7), 1);
  // Steps whose magnitude exceeds the slot count are taken modulo it.
  m.init(8, {9});
  // Step 9 moves by 1 in 8 slots, and 9 + 9 = 18 leaves 2. The result lists the step as it was
  // given, 9 and not 1, so callers can match it to the supported list.
  EXPECT_EQ(compose(m, 2), (std::vector<int>{9, 9}));
}

TEST(RotateDependencyMapperTest, UnreachableOffsetsAreReported)
{
  RotateDependencyMapper m;
  m.init(8, {2});
  // Step 2 reaches only even offsets in 8 slots, so 3 fails, and so does -1, which is 7. The
  // marker 42 shows that a failed query does not touch the caller's list.
  std::vector<int> out = {42};
  EXPECT_FALSE(m.composeRotate(3, out));
  EXPECT_EQ(out, std::vector<int>{42});
  EXPECT_FALSE(m.canComposeRotate(-1));
  EXPECT_TRUE(m.canComposeRotate(6));
  EXPECT_EQ(errorOf([&] { m.getNumComposedRotations(3); }),
            "Insufficient rotation keys: cannot compose a rotation of 3 out of the supported "
            "rotations: [2]");
  // The message names the offset modulo the slot count.
  EXPECT_EQ(errorOf([&] { m.getNumComposedRotations(-5); }),
            "Insufficient rotation keys: cannot compose a rotation of 3 out of the supported "
            "rotations: [2]");
}

TEST(RotateDependencyMapperTest, EmptyDuplicateAndZeroSteps)
{
  RotateDependencyMapper m;
  m.init(8, {});
  // Even with no steps a full turn succeeds, because offset 0 needs none.
  EXPECT_EQ(compose(m, 8), std::vector<int>{});
  EXPECT_FALSE(m.canComposeRotate(1));

  RotateDependencyMapper a, b;
  a.init(16, {1, 4});
  // Zero steps and repeats must not alter the chosen compositions, which are compared with those
  // of the plain list for all 16 offsets.
  b.init(16, {0, 1, 1, 4, 0, 4});
  for (int r = 0; r < 16; ++r)
    EXPECT_EQ(compose(a, r), compose(b, r)) << "rotation " << r;
}

TEST(RotateDependencyMapperTest, ComposeAppendsWithoutClearing)
{
  RotateDependencyMapper m;
  m.init(8, {1, 2, 4});
  // A caller that reuses one list must clear it first, or the new steps follow the old ones.
  std::vector<int> out = {5};
  EXPECT_TRUE(m.composeRotate(3, out));
  EXPECT_EQ(out, (std::vector<int>{5, 2, 1}));
}

TEST(RotateDependencyMapperTest, InitRefusesNonPositiveSlotCount)
{
  RotateDependencyMapper m;
  EXPECT_EQ(errorOf([&] { m.init(0, {1}); }), "Slot count must be positive. Recieved: 0");
  EXPECT_THROW(m.init(-5, {1}), std::invalid_argument);
  EXPECT_EQ(errorOf([&] { m.init(-5, {1}); }), "Slot count must be positive. Recieved: -5");
  EXPECT_FALSE(m.isInitialized());

  // A refused rebuild keeps the previous map, slot count and steps included.
  m.init(8, {1});
  for (int refused : {0, -5}) {
    EXPECT_THROW(m.init(refused, {2}), std::invalid_argument);
    EXPECT_TRUE(m.isInitialized());
    EXPECT_EQ(m.getSlotCount(), 8);
    EXPECT_EQ(m.getSteps(), std::vector<int>{1});
    std::vector<int> out;
    EXPECT_TRUE(m.composeRotate(-1, out));
    // With the kept step 1, -1 is 7 and takes seven steps. The refused step 2 could not reach it
    // at all, so this also tells which list is in force.
    EXPECT_EQ(out.size(), 7u);
    EXPECT_EQ(m.getNumComposedRotations(3), 3);
  }
}

TEST(RotateDependencyMapperTest, UninitialisedMapRefusesQueries)
{
  RotateDependencyMapper m;
  std::vector<int> out;
  EXPECT_EQ(errorOf([&] { m.composeRotate(1, out); }), "RotateDependencyMapper not initialized");
  // Rotation 0 needs no steps, yet it is refused as well: the check for an initialised map comes
  // before any shortcut.
  EXPECT_EQ(errorOf([&] { m.canComposeRotate(0); }), "RotateDependencyMapper not initialized");
  EXPECT_EQ(errorOf([&] { m.getNumComposedRotations(0); }),
            "RotateDependencyMapper not initialized");
}

TEST(RotateDependencyMapperTest, UsedPowersOfTwo)
{
  // The three powers serve both rotations: 3 = 1 + 2 and -3 = -4 + 1. The result is in ascending
  // order, with the sign kept.
  EXPECT_EQ(RotateDependencyMapper::getUsedPowersOfTwoRotations(16, {3, -3}),
            (std::vector<int>{-4, 1, 2}));
  EXPECT_EQ(RotateDependencyMapper::getUsedPowersOfTwoRotations(16, {}), std::vector<int>{});
  // In 8 slots 16 is a full turn and contributes no step, which leaves only 4.
  EXPECT_EQ(RotateDependencyMapper::getUsedPowersOfTwoRotations(8, {16, 4}), std::vector<int>{4});
}
