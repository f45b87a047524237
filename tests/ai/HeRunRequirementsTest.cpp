/*
 * Checks the object in which a caller states what a run needs: its defaults, the values its
 * setters refuse, the conflicts validate() finds and the text debugPrint() writes. A bad single
 * value is refused by the setter at once, while conflicts between settings are mostly left to
 * validate(), which also measures them against the HE context options. The printed report doubles
 * as a snapshot of the state, so a test can compare it before and after a refused call. Table rows
 * each get a fresh object, so no row sees the settings of another.
 */
#include "norvanta/ai/HeRunRequirements.h"

#include "ai/RunRequirementsTestUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <iostream>
#include <sstream>

namespace norvanta {
namespace {

using testutil::slotRangeOption;

// Requirements with the one simulator option of slots 4 to 1024.
HeRunRequirements withOneOption()
{
  HeRunRequirements r;
  // The bounds 4 and 1024 of this option are what the slot cases of the validate() test run into,
  // and its name, Mockup_Mockup, appears in the expected messages and in the golden text.
  r.setHeContextOptions({slotRangeOption()});
  return r;
}

// Turns the object into the text of debugPrint(), to search for one line or to compare as a whole.
// A setting that is not printed stays invisible to such a comparison and needs an expectation of
// its own, as hasSystemSpec has below.
std::string report(const HeRunRequirements& r)
{
  std::ostringstream out;
  r.debugPrint(out);
  return out.str();
}

// Runs the call and gives back the message of the E it throws, so one comparison checks type and
// text together. If nothing is thrown, the fixed text matches no expected message and the
// comparison fails readably; an exception of another type is not caught here and fails the test. E
// cannot be deduced from the argument, so callers must name it.
template <typename E>
std::string messageOf(const std::function<void()>& call)
{
  try {
    call();
  } catch (const E& e) {
    // The characters behind what() belong to the exception, so they are copied into the returned
    // string before the handler ends.
    return e.what();
  }
  return "(nothing thrown)";
}

TEST(HeRunRequirementsTest, AFreshObjectHasTheDefaults)
{
  const HeRunRequirements r;
  // The newline belongs to the searched text: without it, "Batch size: 1" would also be found in a
  // report of 10 or 100. The printed 1 is a default, which is why userProvidedBatchSize() is false
  // beside it.
  EXPECT_NE(std::string::npos, report(r).find("Batch size: 1\n"));
  EXPECT_FALSE(r.userProvidedBatchSize());
  EXPECT_EQ(128, r.getSecurityLevel());
  EXPECT_EQ(10, r.getIntegerPartPrecision());
  EXPECT_EQ(36, r.getFractionalPartPrecision());
  EXPECT_FALSE(r.hasFixedNumSlots());
  EXPECT_TRUE(r.getModelEncrypted());
  EXPECT_TRUE(r.parallelSearch);
  EXPECT_EQ(DEVICE_CPU, r.getOptimizedDevice());
  EXPECT_FALSE(r.getExplicitHeConfigRequirement().has_value());
}

// The requirements keep the batch size as asked; what a compile makes of it is the batch
// plan's (BatchPlanTest).
TEST(HeRunRequirementsTest, TheBatchSizeIsKeptAndReportedAsAsked)
{
  HeRunRequirements r;
  r.optimizeForBatchSize(100);
  EXPECT_EQ(100, r.batchSize);
  EXPECT_NE(std::string::npos, report(r).find("Batch size: 100\n"));
  // 100 is neither a power of 2 nor a multiple of 32 (3 * 32 = 96), so any rounding to the slot
  // count would show in the next line.
  r.setFixedNumSlots(32);
  EXPECT_EQ(100, r.batchSize);
  // -1 is accepted, unlike 0 or -7: it withdraws the 100 asked for earlier, and the report falls
  // back to the default of 1.
  r.optimizeForBatchSize(-1);
  EXPECT_FALSE(r.userProvidedBatchSize());
  EXPECT_NE(std::string::npos, report(r).find("Batch size: 1\n"));
  // This passes because the -1 above withdrew the explicit batch size. With 100 still in place the
  // call would throw, as TheTwoBatchModesRefuseEachOther shows.
  r.setNoFixedBatchSize();
  EXPECT_TRUE(r.noFixedBatchSize);
  EXPECT_NE(std::string::npos, report(r).find("Batch size: not fixed\n"));
}

// A setter must check its arguments before it stores any of them. Each row makes one bad call on a
// prepared object and expects the exact message, an unchanged report and no system specification.
TEST(HeRunRequirementsTest, RefusedSettersLeaveTheObjectAsItWas)
{
  struct Case
  {
    std::function<void(HeRunRequirements&)> call;
    std::string message;
  };
  // Many values sit right beside the accepted range: 127 below 128, or 0 where 1 is the least.
  // 1000 lies between the powers 512 and 1024. NaN and infinity have their own rows because a
  // plain comparison misses them: NaN <= 0 is false, and infinity is above 0.
  const std::vector<Case> cases{
      {[](HeRunRequirements& r) { r.optimizeForBatchSize(0); },
       "Batch size must be positive, 0 given"},
      {[](HeRunRequirements& r) { r.optimizeForBatchSize(-7); },
       "Batch size must be positive, -7 given"},
      {[](HeRunRequirements& r) { r.setSecurityLevel(127); },
       "Setting security level to below 128 is not allowed. If you intend to run a non-secure "
       "example for fast experiments use the method setNotSecure()."},
      {[](HeRunRequirements& r) { r.setFixedNumSlots(1000); },
       "Number of fixed slots must be a power of 2, 1000 given"},
      {[](HeRunRequirements& r) { r.setFixedNumSlots(-4); },
       "Number of fixed slots must be a power of 2, -4 given"},
      {[](HeRunRequirements& r) { r.setFixedNumSlots(0); },
       "Number of fixed slots must be a power of 2, 0 given"},
      {[](HeRunRequirements& r) { r.setMaxModelMemory(0); },
       "Limit value must be positive: setMaxModelMemory was given 0: a number of bytes, 1 or "
       "more"},
      {[](HeRunRequirements& r) { r.setMaxInferenceCpuTime(-5); },
       "Limit value must be positive: setMaxInferenceCpuTime was given -5: a number of "
       "micro-seconds, 1 or more"},
      {[](HeRunRequirements& r) { r.setSystemSpec(0.0, 1.0, 10, 10); },
       "Parallelization speedup must be positive: setSystemSpec was given "
       "clientParallelizationSpeedup 0: a finite number above 0"},
      {[](HeRunRequirements& r) { r.setSystemSpec(1.0, NAN, 10, 10); },
       "Parallelization speedup must be positive: setSystemSpec was given "
       "serverParallelizationSpeedup nan: a finite number above 0"},
      {[](HeRunRequirements& r) { r.setSystemSpec(1.0, INFINITY, 10, 10); },
       "Parallelization speedup must be positive: setSystemSpec was given "
       "serverParallelizationSpeedup inf: a finite number above 0"},
      {[](HeRunRequirements& r) { r.setSystemSpec(1.0, 1.0, 10, 0); },
       "Upload speed must be positive: setSystemSpec was given serverUploadSpeed 0: a number "
       "of bytes per second, 1 or more"},
      {[](HeRunRequirements& r) { r.setIntegerPartPrecision(-4); },
       "setIntegerPartPrecision was given -4: the integer part precision is a number of bits, "
       "0 or more"},
      {[](HeRunRequirements& r) { r.setFractionalPartPrecision(0, true); },
       "setFractionalPartPrecision was given 0: the fractional part precision is a number of "
       "bits, 1 or more"},
      {[](HeRunRequirements& r) { r.setCircuitOptimization(true, "", 0, -1, 0, -1); },
       "setCircuitOptimization was given numThreads 0: numThreads takes -1 (none) or 1 or "
       "more"},
      {[](HeRunRequirements& r) { r.setCircuitOptimization(true, "", -1, -1, -2, -1); },
       "setCircuitOptimization was given gpuWorkers -2: gpuWorkers takes 0 or more"},
      {[](HeRunRequirements& r) { r.setCircuitOptimization(true, "", -1, -1, 0, 0); },
       "setCircuitOptimization was given gpuMemoryLimit 0: gpuMemoryLimit takes -1 (none) or "
       "1 or more"},
  };
  for (const Case& c : cases) {
    HeRunRequirements r = withOneOption();
    // With a batch size other than the default in the snapshot, a refused call that reset the
    // object would be noticed as well as one that stored its bad value.
    r.optimizeForBatchSize(8);
    const std::string before = report(r);
    EXPECT_EQ(c.message, messageOf<std::invalid_argument>([&] { c.call(r); }));
    EXPECT_EQ(before, report(r));
    // Checked by its flag, apart from the report. In the row with serverUploadSpeed 0 the three
    // arguments before it are good, so this shows that they do not switch the specification on by
    // themselves.
    EXPECT_FALSE(r.hasSystemSpec);
  }
}

// Tries both orders, since each setter has to look at the state the other one left. The mode set
// first must survive, and the refused one must not be half set.
TEST(HeRunRequirementsTest, TheTwoBatchModesRefuseEachOther)
{
  HeRunRequirements fixed;
  fixed.optimizeForBatchSize(4);
  EXPECT_EQ("Cannot set \"no fixed batch size\" mode, optimization for an explicit batch size "
            "was already set",
            messageOf<std::invalid_argument>([&] { fixed.setNoFixedBatchSize(); }));
  EXPECT_EQ(4, fixed.batchSize);
  EXPECT_FALSE(fixed.noFixedBatchSize);

  HeRunRequirements open;
  open.setNoFixedBatchSize();
  EXPECT_EQ("Cannot optimize for a specific batch size, \"no fixed batch size\" mode was set",
            messageOf<std::invalid_argument>([&] { open.optimizeForBatchSize(4); }));
  EXPECT_FALSE(open.userProvidedBatchSize());
  EXPECT_TRUE(open.noFixedBatchSize);
}

TEST(HeRunRequirementsTest, SecuritySlotsAndLimitsThatPass)
{
  HeRunRequirements r;
  r.setSecurityLevel(128);
  EXPECT_EQ(128, r.getSecurityLevel());
  r.setFixedNumSlots(1024);
  EXPECT_EQ(1024, r.getFixedNumSlots());
  // 1 is 2 to the power 0 and so passes. The setter tests only for a power of 2; the lowest and
  // highest slot counts of the context options are applied later, by validate().
  r.setFixedNumSlots(1);
  EXPECT_EQ(1, r.getFixedNumSlots());
  r.setMaxModelMemory(1);
  EXPECT_EQ(1, r.maxModelMemory);

  std::ostringstream captured;
  // Swaps the buffer of std::cerr to catch the warning word for word. The old buffer has to be put
  // back before `captured` is destroyed, or later output to std::cerr would go to a buffer that no
  // longer exists.
  std::streambuf* old = std::cerr.rdbuf(captured.rdbuf());
  r.setNotSecure();
  std::cerr.rdbuf(old);
  EXPECT_EQ("Warning: security will be off in this run.\n", captured.str());
  // setSecurityLevel() refuses 0, as it does everything below 128, so switching security off takes
  // the separate, louder call.
  EXPECT_EQ(0, r.getSecurityLevel());
}

TEST(HeRunRequirementsTest, ARefusedLazyLoadingKeepsTheEarlierMode)
{
  HeRunRequirements r = withOneOption();
  // Lazy encoding accepts a directory but does not report it; the last expectation of this test
  // relies on that.
  r.setLazyMode(LAZY_ENCODING, "ignored");
  EXPECT_EQ("Lazy loading of the model weights requires specifying a directory in disk to write "
            "the objects in.",
            messageOf<std::runtime_error>([&] { r.setLazyMode(LAZY_LOADING, ""); }));
  // The refused call must not have stored the new mode before it looked at the directory.
  EXPECT_EQ(LAZY_ENCODING, r.lazyMode);
  const std::string text = report(r);
  EXPECT_NE(std::string::npos, text.find("Lazy mode: lazy encoding\n"));
  EXPECT_EQ(std::string::npos, text.find("Lazy load dir"));
}

// Walks through three states: AES inputs off, where the three getters refuse; on but without a
// number configuration, which has a message of its own; and fully set, where the values come back.
TEST(HeRunRequirementsTest, AesSettingsAreReadOnlyWithAesInputs)
{
  HeRunRequirements r;
  const std::string off = "Using AES inputs is not enabled";
  EXPECT_EQ(off, messageOf<std::runtime_error>([&] { r.getAesNumberConfig(); }));
  EXPECT_EQ(off, messageOf<std::runtime_error>([&] { r.getAesKeySize(); }));
  EXPECT_EQ(off, messageOf<std::runtime_error>([&] { r.getCompressAesKey(); }));
  r.setUseAesInputs(true);
  EXPECT_EQ("AES number configuration is not set. Please set AES number config.",
            messageOf<std::runtime_error>([&] { r.getAesNumberConfig(); }));
  r.setAesNumberConfig(NumberConfig::bit());
  r.setAesKeySize(128);
  r.setCompressAesKey(false);
  EXPECT_TRUE(r.getAesNumberConfig().isBit());
  EXPECT_EQ(128u, r.getAesKeySize());
  EXPECT_FALSE(r.getCompressAesKey());
}

// Each row prepares an object with setters that succeed, so that the refusal comes from validate()
// and from the rule named in the expected message.
TEST(HeRunRequirementsTest, ValidateRefusesConflictingRequirementsInOrder)
{
  struct Case
  {
    std::string name;
    std::function<void(HeRunRequirements&)> setUp;
    // Passed to validate() and not kept in the requirements, so each row has to state it.
    bool fitMode;
    std::string message; // empty: accepted
  };
  // A tile of 16 by 8 has 16 * 8 = 128 slots, which is why the last two rows accept 128 fixed
  // slots and refuse 256. Those rows capture this lambda by reference, so it must stay alive until
  // the loop is done.
  const auto layout = [] { return TTShape({16, 8}); };
  // The latency target and the system specification need each other: either one alone is refused,
  // both together pass. The slot counts 2 and 2048 are powers of 2, so setFixedNumSlots() takes
  // them, and they fail only against the range of 4 to 1024.
  const std::vector<Case> cases{
      {"defaults", [](HeRunRequirements&) {}, false, ""},
      {"latency without system", [](HeRunRequirements& r) {
         r.setOptimizationTarget(END_TO_END_LATENCY_PER_SAMPLE);
       }, false,
       "Must specify system specifications when optimization target is "
       "END_TO_END_LATENCY_PER_SAMPLE"},
      {"latency with system", [](HeRunRequirements& r) {
         r.setOptimizationTarget(END_TO_END_LATENCY_PER_SAMPLE);
         r.setSystemSpec(2, 4, 100, 100);
       }, false, ""},
      {"system under default target", [](HeRunRequirements& r) { r.setSystemSpec(2, 4, 100, 100); },
       false,
       "Specifying system specifications is only supported when optimization target is "
       "END_TO_END_LATENCY_PER_SAMPLE"},
      {"client target in fit mode", [](HeRunRequirements& r) {
         r.setOptimizationTarget(CLIENT_SIDE_CPU_PER_SAMPLE);
       }, true,
       "In fit mode, SERVER_SIDE_CPU_PER_SAMPLE is the only optimization target supported"},
      {"batch memory in fit mode", [](HeRunRequirements& r) { r.setMaxBatchMemory(10); }, true,
       "In fit mode, cannot set limitations related to inference, or to batch memory"},
      {"client target with AES", [](HeRunRequirements& r) {
         // Fit mode is off in this row, so the refusal comes from the AES rule and not from the
         // fit mode rule, which also leaves only the server-side target.
         r.setUseAesInputs(true);
         r.setOptimizationTarget(CLIENT_SIDE_CPU_PER_SAMPLE);
       }, false,
       "When using AES inputs, SERVER_SIDE_CPU_PER_SAMPLE is the only optimization target "
       "supported"},
      {"encrypt limit with AES in fit mode", [](HeRunRequirements& r) {
         r.setUseAesInputs(true);
         r.setMaxEncryptInputCpuTime(10);
       }, true,
       "When using AES inputs, cannot set limitations related to inputs encryption time at "
       "client-side"},
      {"too few fixed slots", [](HeRunRequirements& r) { r.setFixedNumSlots(2); }, false,
       "Cannot fix 2 slots, minimal number of slots supported is 4"},
      {"too many fixed slots", [](HeRunRequirements& r) { r.setFixedNumSlots(2048); }, false,
       "Cannot fix 2048 slots, maximal number of slots supported is 1024"},
      {"hybrid circuit", [](HeRunRequirements& r) {
         // These numbers ask for no threads, no GPU workers and no GPU memory limit, all of which
         // the setter accepts. The conflict comes from the hybrid flag in the next call.
         r.setCircuitOptimization(true, "", -1, -1, 0, -1);
         r.setOptimizedDevice(DEVICE_CPU, true);
       }, false,
       "Hybrid devices utilization policy is currently not supported for a model with circuit "
       "optimization"},
      {"explicit and a fractional precision", [](HeRunRequirements& r) {
         // 30 is a valid precision by itself; what is refused is having it set together with an
         // explicit configuration.
         r.setFractionalPartPrecision(30, true);
         r.setExplicitHeConfigRequirement(HeConfigRequirement::insecure(64, 3, 40, 10));
       }, false,
       "HE run requirements cannot include requirement for fractional part precision when "
       "setting an explicit HE config requirement."},
      {"explicit infeasible", [](HeRunRequirements& r) {
         // The same numbers as in the row above except for 30 in place of 3. No fractional
         // precision is set here, so that conflict cannot hide the feasibility check.
         r.setExplicitHeConfigRequirement(HeConfigRequirement::insecure(64, 30, 40, 10));
       }, false,
       "HE run requirements include an explicit HE config requirement which is not feasible "
       "with the HE context option: Mockup_Mockup"},
      {"GPU without GPU measures",
       [](HeRunRequirements& r) { r.setOptimizedDevice(DEVICE_GPU, false); },
       false,
       "HE run requirements cannot include requirement to optimize for GPU as GPU measures are "
       "not present for the HE context option: Mockup_Mockup"},
      {"fixed layout with its slot count", [&](HeRunRequirements& r) {
         r.setFixedTileLayout(layout());
         r.setFixedNumSlots(128);
       }, false, ""},
      {"fixed layout with another slot count", [&](HeRunRequirements& r) {
         r.setFixedTileLayout(layout());
         r.setFixedNumSlots(256);
       }, false,
       "Cannot fix tile layout to " + layout().toString(VERBOSITY_REGULAR) +
           " while setting a fixed number of slots of 256"},
  };
  for (const Case& c : cases) {
    HeRunRequirements r = withOneOption();
    // Runs outside messageOf(), so an exception from a setter ends the test and is not mistaken
    // for a refusal by validate().
    c.setUp(r);
    if (c.message.empty())
      EXPECT_NO_THROW(r.validate(c.fitMode)) << c.name;
    else
      EXPECT_EQ(c.message,
                messageOf<std::invalid_argument>([&] { r.validate(c.fitMode); }))
          << c.name;
  }
}

// Compares the whole text, which fixes the order of the lines as well as their wording. Limits
// appear only if set: two are set here and two are printed. validate() is not called, so the
// client-side target can stand beside AES inputs, a pair it would refuse.
TEST(HeRunRequirementsTest, AConfiguredReportEqualsItsGoldenText)
{
  HeRunRequirements r = withOneOption();
  r.setOptimizationTarget(CLIENT_SIDE_CPU_PER_SAMPLE);
  r.optimizeForBatchSize(100);
  r.setModelEncrypted(false);
  // In this mode the directory gets a line of its own, "Lazy load dir", which the report for lazy
  // encoding leaves out.
  r.setLazyMode(LAZY_LOADING, "weights");
  r.setUseAesInputs(true);
  r.setOptimizedDevice(DEVICE_GPU, true);
  r.setSecurityLevel(192);
  r.setIntegerPartPrecision(12);
  r.setFractionalPartPrecision(30, false);
  r.setMaxModelMemory(1000);
  r.setMaxInferenceCpuTime(2000);
  r.setExhaustiveSearch(true);
  r.setParallelSearch(false);
  EXPECT_EQ("*** Effective HE run requirements: ***\n"
            "Optimization target: client-side CPU consumption per sample\n"
            "Batch size: 100\n"
            "Model encrypted: false\n"
            "Lazy mode: lazy loading\n"
            "Lazy load dir: weights\n"
            "Use AES inputs: true\n"
            "Use generically-packed inputs: false\n"
            "Device to optimize: GPU\n"
            "Hybrid device utilization: true\n"
            "HE context options: Mockup_Mockup \n"
            "Security level: 192\n"
            "Integer part precision: 12\n"
            "Fractional part precision: 30\n"
            "Maximal model memory (bytes): 1000\n"
            "Maximal inference CPU time (encrypt input + predict + decrypt output, "
            "micro-seconds): 2000\n"
            "Run exhaustive search: true\n"
            "Run parallel search: false\n",
            report(r));
  // A target set later replaces the earlier one. Only its own line is searched, as the rest was
  // compared above.
  r.setOptimizationTarget(END_TO_END_LATENCY_PER_SAMPLE);
  EXPECT_NE(std::string::npos,
            report(r).find("Optimization target: end-to-end latency per sample\n"));
}

} // namespace
} // namespace norvanta
