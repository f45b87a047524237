/*
 * Checks the bookkeeping that simulated contexts do beside the arithmetic: counting operations by
 * chain index and device, pricing those counts, and keeping the chain index and device of
 * ciphertexts and plaintexts consistent. Statistics exist only after counting is started; stopping
 * keeps them, resuming continues them, and starting again resets them. Which mismatches are
 * repaired and which are refused depends on the context's traits, so several tests replace the
 * traits midway, and objects already created follow the change. The last tests reach the same
 * counter through a const context and through contexts that lack the capability.
 */
#include "norvanta/hebase/mockup/DebugContext.h"
#include "norvanta/hebase/counting/EmptyContext.h"
#include "norvanta/hebase/mockup/MockupCiphertext.h"
#include "norvanta/hebase/mockup/MockupContext.h"
#include "norvanta/hebase/mockup/MockupPlaintext.h"

#include "base/TestHelpers.h"

#include <gtest/gtest.h>

#include <sstream>
#include <typeinfo>

using namespace norvanta;
using norvanta::testutil::errorOf;

// The counting behaviour of the tracking base, seen through its concrete simulator.

namespace {

std::shared_ptr<MockupContext> makeContext(RotationSetType rot)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(8, 5, 40, 10);
  // Under custom rotations, 3 is the only step made available, so a test can see how other steps
  // are composed from it.
  req.publicFunctions.setRotate(rot);
  if (rot == CUSTOM_ROTATIONS)
    req.publicFunctions.setRotationSteps({3});
  return std::dynamic_pointer_cast<MockupContext>(HeContext::create("Mockup_Mockup", req));
}

std::string printed(const TrackingContext& he)
{
  std::ostringstream out;
  // Printing also clears the counts, so a second call shows only what was counted in between.
  he.printStatsAndClear(out);
  return out.str();
}

} // namespace

TEST(TrackingContextTest, CountingStates)
{
  auto he = makeContext(DEFAULT_ROTATIONS);
  EXPECT_EQ(printed(*he), "Performance tracking is disabled.\n"
                          "Call startOperationCountTrack() to enable tracking.\n");
  // Counting calls before any start, even after a resume, are harmless.
  he->resumeOperationCountTrack();
  // The chain index -1 is not looked at while nothing is being counted, and the resume above
  // creates no statistics, which is why the pointer below is still null.
  he->increaseOpCounter(RunStats::NEGATE, -1, DEVICE_CPU);
  EXPECT_EQ(he->getRunStats(), nullptr);

  he->startOperationCountTrack();
  he->increaseOpCounter(RunStats::NEGATE, 2, DEVICE_CPU);
  he->stopOperationCountTrack();
  he->increaseOpCounter(RunStats::NEGATE, 2, DEVICE_CPU);
  he->increaseOpCounter(RunStats::NEGATE, -1, DEVICE_CPU); // not counted, not checked
  he->resumeOperationCountTrack();
  he->increaseOpCounter(RunStats::NEGATE, 3, DEVICE_GPU);
  // The printed total sums over chain indexes and devices: one negation at 2 on the CPU and one at
  // 3 on the GPU give 2. The calls made while stopped are missing.
  EXPECT_EQ(printed(*he), "Run stats\nnegate         :    2\n");
  EXPECT_EQ(printed(*he), "Run stats\n");
  he->increaseOpCounter(RunStats::NEGATE, 3, DEVICE_GPU);
  // A second start discards the negation counted just above, which would otherwise read as 1.
  he->startOperationCountTrack();
  EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::NEGATE), 0);

  MockupContext fresh;
  // Counting needs an initialized context, and this one has no configuration yet.
  EXPECT_THROW(fresh.startOperationCountTrack(), std::runtime_error);
}

TEST(TrackingContextTest, RotationSteps)
{
  auto none = makeContext(NO_ROTATIONS);
  none->startOperationCountTrack();
  EXPECT_THROW(none->increaseRotationCounter(1, 2, DEVICE_CPU), std::runtime_error);
  // Eight is a full turn of the eight slots, so it passes even without rotation keys and adds
  // nothing to the rotation count. The step is still recorded in the list of rotations, while the
  // refused step 1 is not.
  none->increaseRotationCounter(8, 2, DEVICE_CPU);
  EXPECT_EQ(none->getRunStats()->getOperationCount(RunStats::ROTATE), 0);
  EXPECT_EQ(none->getRunStats()->getRotations(), std::vector<int>({8}));

  auto custom = makeContext(CUSTOM_ROTATIONS);
  custom->startOperationCountTrack();
  // With only step 3 available, a rotation by 6 is done as 3 + 3 and counts as two.
  custom->increaseRotationCounter(6, 2, DEVICE_CPU);
  EXPECT_EQ(custom->getRunStats()->getOperationCount(RunStats::ROTATE), 2);
}

TEST(TrackingContextTest, ImitateTraits)
{
  MockupContext other;
  HeTraits t = other.getTraits();
  t.setIsCircuit(true);
  t.setSupportsGetSize(true);
  t.setIsMockup(false);
  t.setSupportsGpu(true);
  MockupContext he;
  // Imitation takes over the GPU support, but the context stays a mockup, does not become a
  // circuit and does not claim to report sizes, whatever the given traits say.
  he.imitateTraits(t);
  EXPECT_FALSE(he.getTraits().isCircuit());
  EXPECT_FALSE(he.getTraits().supportsGetSize());
  EXPECT_TRUE(he.getTraits().isMockup());
  EXPECT_TRUE(he.getTraits().supportsGpu());
}

TEST(TrackingContextTest, TrackedObjects)
{
  auto he = makeContext(DEFAULT_ROTATIONS);
  MockupCiphertext c(*he);
  // A new object carries -1 as its chain index and 2 as its device type until something sets them.
  EXPECT_EQ(c.getChainIndex(), -1);
  EXPECT_EQ(c.getCurrentDevice(), Device(DeviceType(2), 0));

  // The first setting may go up from the unset -1. After that a ciphertext can only go down, so 5
  // to 3 is accepted and 3 to 4 is refused.
  c.setChainIndex(5);
  c.setChainIndex(3);
  EXPECT_EQ(c.getChainIndex(), 3);
  try {
    c.setChainIndex(4);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("larger than the current chain index"),
              std::string::npos);
  }
  EXPECT_EQ(c.getChainIndex(), 3);
  MockupPlaintext p(*he);
  p.setChainIndex(3);
  // A plaintext, unlike a ciphertext, may be raised again.
  p.setChainIndex(5);
  EXPECT_EQ(p.getChainIndex(), 5);

  // Devices must match, and the message names both.
  MockupCiphertext a(*he), b(*he);
  a.toDevice(DEVICE_CPU, 0);
  // The device type is the same and only its number differs, which is already a mismatch.
  b.toDevice(DEVICE_CPU, 1);
  try {
    a.validateAndMakeCompatible(b);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Operands are not in the same device (CPU / GPU). This ciphertext is "
                           "on CPU0 while the other ciphertext is on CPU1");
  }

  // Chain indexes are matched only as the traits allow.
  b.toDevice(DEVICE_CPU, 0);
  a.setChainIndex(5);
  b.setChainIndex(4);
  try {
    a.validateAndMakeCompatible(b);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "TrackingCiphertext: mismatching chain indexes. This ciphertext: 5, other "
                 "ciphertext: 4");
  }
  HeTraits t = he->getTraits();
  t.setAutomaticallyMatchChainIndicesReduce(true);
  t.setAutomaticallyMatchChainIndicesIncreasePTile(true);
  // `a` and `b` were created before this call and still follow the new traits.
  he->imitateTraits(t);
  // Called on the lower ciphertext, matching leaves it at 4; called on the higher one, it brings
  // that one down from 5 to 4.
  b.validateAndMakeCompatible(a);
  EXPECT_EQ(b.getChainIndex(), 4);
  a.validateAndMakeCompatible(b);
  EXPECT_EQ(a.getChainIndex(), 4);

  MockupPlaintext q(*he);
  q.toDevice(DEVICE_CPU, 0);
  q.setChainIndex(2);
  // The plaintext at 2 is below the ciphertext's 4, so a raised plaintext is returned and `q` is
  // left alone; the caller has to go on with the returned object.
  std::shared_ptr<AbstractPlaintext> re = a.validateAndMakeCompatible(q);
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->getChainIndex(), 4);
  EXPECT_EQ(q.getChainIndex(), 2);
  q.setChainIndex(5);
  // A plaintext above the ciphertext needs no replacement, and null tells the caller to use `q`
  // itself.
  EXPECT_EQ(a.validateAndMakeCompatible(q), nullptr);
  EXPECT_EQ(a.getChainIndex(), 4);

  // Save and load count at the chain index of their moment.
  he->startOperationCountTrack();
  std::stringstream ss;
  a.save(ss);
  // This object starts at chain index -1, so its load can be counted at 4 only once the index has
  // been read from the stream.
  MockupCiphertext loaded(*he);
  loaded.load(ss);
  EXPECT_EQ(loaded.getChainIndex(), 4);
  EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::C_SAVE, 4), 1);
  EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::C_LOAD, 4), 1);
}

TEST(TrackingContextTest, MismatchMessagesNameBothOperands)
{
  auto he = makeContext(DEFAULT_ROTATIONS);
  const std::string devices =
      "Operands are not in the same device (CPU / GPU). This ciphertext is on ";
  struct Case
  {
    Device mine, theirs;
    int myChainIndex, theirChainIndex;
    bool plain;
    std::string message;
  };
  const Device cpu0(DEVICE_CPU, 0), unplaced(DeviceType(2), 0);
  // The device cases use equal chain indexes and the chain index cases equal devices, so a single
  // check can fail in each. The last two cover both directions, since these traits allow neither
  // raising nor lowering.
  std::vector<Case> cases = {
      // An object nothing has placed yet reads as a GPU.
      {cpu0, unplaced, 3, 3, false, devices + "CPU0 while the other ciphertext is on GPU0"},
      {Device(DEVICE_GPU, 1), cpu0, 3, 3, true, devices + "GPU1 while the plaintext is on CPU0"},
      {cpu0, cpu0, 3, 5, true,
       "TrackingCiphertext: mismatching chain indexes. This ciphertext: 3, other plaintext: 5"},
      {cpu0, cpu0, 5, 3, true,
       "TrackingCiphertext: mismatching chain indexes. This ciphertext: 5, other plaintext: 3"},
  };
  for (const Case& c : cases) {
    MockupCiphertext a(*he), b(*he);
    MockupPlaintext p(*he);
    a.toDevice(c.mine.first, c.mine.second);
    a.setChainIndex(c.myChainIndex);
    b.toDevice(c.theirs.first, c.theirs.second);
    b.setChainIndex(c.theirChainIndex);
    p.toDevice(c.theirs.first, c.theirs.second);
    p.setChainIndex(c.theirChainIndex);
    std::string got = c.plain ? errorOf([&] { a.validateAndMakeCompatible(p); })
                              : errorOf([&] { a.validateAndMakeCompatible(b); });
    EXPECT_EQ(got, c.message);
    // A refusal must come before any adjustment, so the chain index is still the one set above.
    EXPECT_EQ(a.getChainIndex(), c.myChainIndex);
  }
}

TEST(TrackingContextTest, WithoutExplicitChainIndicesNothingIsStored)
{
  auto he = makeContext(DEFAULT_ROTATIONS);
  HeTraits t = he->getTraits();
  t.setSupportsExplicitChainIndices(false);
  he->imitateTraits(t);
  MockupCiphertext c(*he);
  MockupPlaintext p(*he);
  c.setChainIndex(3);
  p.setChainIndex(3);
  EXPECT_EQ(c.getChainIndex(), -1);
  EXPECT_EQ(p.getChainIndex(), -1);
  // Index 9 is above both the 3 given before and the context's maximum of 5, yet it is ignored
  // just the same.
  c.setChainIndex(9); // not even validated
  // Counting needs a chain index, so an operation on such an object cannot be
  // counted.
  c.toDevice(DEVICE_CPU, 0);
  he->startOperationCountTrack();
  EXPECT_THROW(c.negate(), std::out_of_range);
  EXPECT_EQ(he->getRunStats()->getMinChainIndex(), -1);
}

// A model holds its context const and reaches counting, pricing and sizing through the
// counter alone; only the dry run sizes objects, at the chain indexes of the context
// it imitates.
TEST(TrackingContextTest, TheCounterCountsPricesAndSizesThroughAConstContext)
{
  const HeConfigRequirement req = HeConfigRequirement::insecure(8, 5, 40, 10);
  EmptyContext empty;
  empty.init(req);
  // Sizes are looked up at the requested chain index less this offset: a request for 5 finds the
  // entries stored under 3, while a request for 4 looks under 2 and throws. The counts and times
  // below use index 3 directly.
  empty.setChainIndexOffset(2);
  empty.setEstimatedMeasures({{RunStats::getSizeKey(RunStats::OBJ_CTILE, 3, 8), 700},
                              {RunStats::getSizeKey(RunStats::OBJ_PTILE, 3, 8), 300}});
  const HeContext& he = empty;
  const OperationCounter& counter = OperationCounter::of(he);
  EXPECT_EQ(&counter, he.getOperationCounter());

  const std::map<std::string, int64_t> times = {
      {RunStats::getTimeKey(RunStats::MULTIPLY_RAW, 3, 8, DEVICE_CPU), 40},
      {RunStats::getTimeKey(RunStats::BOOTSTRAP, 3, 8, DEVICE_CPU), 1000}};
  // Without statistics a price of zero would be misleading, so asking for one before the start is
  // an error.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { counter.getEstimatedTime(times); }),
            "No operations were counted on this " + empty.getLibraryName() +
                " context: call startOperationCountTrack() first");
  counter.startOperationCountTrack();
  counter.increaseOpCounter(RunStats::MULTIPLY_RAW, 3, DEVICE_CPU, 2);
  counter.increaseOpCounter(RunStats::BOOTSTRAP, 3, DEVICE_CPU);
  counter.stopOperationCountTrack();
  counter.increaseOpCounter(RunStats::BOOTSTRAP, 3, DEVICE_CPU); // not counted
  // Stopping keeps what was counted: two multiplications at 40 and one bootstrap at 1000 give
  // 1080.
  EXPECT_EQ(counter.getEstimatedTime(times), 2 * 40 + 1000);
  EXPECT_EQ(counter.getEstimatedTime(times, RunStats::BOOTSTRAP), 1000);
  // An operation that was not counted costs 0, even though the table has no time for it.
  EXPECT_EQ(counter.getEstimatedTime(times, RunStats::ROTATE), 0);

  EXPECT_TRUE(counter.estimatesObjectSizes());
  const OperationCounter& sizing = OperationCounter::sizingOf(he);
  EXPECT_EQ(sizing.getEstimatedObjectSize(OperationCounter::tileType(true), 5), 700);
  EXPECT_EQ(sizing.getEstimatedObjectSize(OperationCounter::tileType(false), 5), 300);
  EXPECT_THROW(sizing.getEstimatedObjectSize(OperationCounter::OBJ_CTILE, 4), std::out_of_range);

  // The other simulations count but size nothing; the debugging context counts nothing.
  auto mockupCtx = makeContext(DEFAULT_ROTATIONS);
  auto second = makeContext(DEFAULT_ROTATIONS);
  DebugContext debug(*mockupCtx, *second);
  EXPECT_FALSE(OperationCounter::of(*mockupCtx).estimatesObjectSizes());
  EXPECT_THROW(OperationCounter::sizingOf(*mockupCtx), std::bad_cast);
  EXPECT_THROW(mockupCtx->getEstimatedObjectSize(OperationCounter::OBJ_CTILE, 1), std::bad_cast);
  EXPECT_THROW(OperationCounter::of(debug), std::bad_cast);
  EXPECT_THROW(OperationCounter::sizingOf(debug), std::bad_cast);
}

// A look-up of a capability the context lacks is still a std::bad_cast, and says what
// was asked of which context.
TEST(TrackingContextTest, ACounterAskedOfAContextWithoutItSaysWhatWasAskedOfWhich)
{
  auto mockupCtx = makeContext(DEFAULT_ROTATIONS);
  auto second = makeContext(DEFAULT_ROTATIONS);
  DebugContext debug(*mockupCtx, *second);
  EXPECT_EQ(errorOf<std::bad_cast>([&] { OperationCounter::of(debug); }),
            "Counting operations was asked of a context (DEBUG:Mockup:Mockup) that counts none; "
            "only the simulation contexts count operations");
  // The debugging context already fails the look-up for a counter, so both requests give the same
  // text. The mockup context below does have a counter and fails only at the question of sizing.
  EXPECT_EQ(errorOf<std::bad_cast>([&] { OperationCounter::sizingOf(debug); }),
            errorOf<std::bad_cast>([&] { OperationCounter::of(debug); }));
  EXPECT_EQ(errorOf<std::bad_cast>([&] { OperationCounter::sizingOf(*mockupCtx); }),
            "Sizing objects was asked of a context (Mockup) that sizes none; only the dry-run "
            "context sizes objects");
}
