/*
 * Checks where a warning ends up: on stderr, in a replacement handler, or as an exception when the
 * handler throws. The handler is shared state, so each test that swaps it puts the previous one
 * back, by hand or through the lifetime of a CapturedWarnings. A warning raised inside an OpenMP
 * region is held back, then delivered on the calling thread by the next warn outside the region or
 * by OmpExceptionCatcher::rethrow.
 */
#include "norvanta/base/Warnings.h"

#include "CapturedWarnings.h"
#include "norvanta/base/OmpExceptionCatcher.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <stdexcept>
#include <string>

using namespace norvanta;

TEST(WarningsTest, TheDefaultHandlerWritesOneLineToStderrAndNothingToStdout)
{
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  warn(WarningKind::DATA, "Table", "column a holds values above 127");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: column a holds values above 127\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(WarningsTest, AReplacedHandlerReceivesEveryWarningAndTheDefaultReturnsAfterIt)
{
  {
    CapturedWarnings captured;
    warn(WarningKind::PRECISION, "site", "one");
    warn(WarningKind::SECURITY, "site", "two");
    EXPECT_EQ(captured.text, "Warning: one\nWarning: two\n");
    EXPECT_EQ(captured.kinds, (std::vector<WarningKind>{WarningKind::PRECISION, WarningKind::SECURITY}));
  }
  testing::internal::CaptureStderr();
  warn(WarningKind::PERFORMANCE, "site", "three");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: three\n");
}

TEST(WarningsTest, AHandlerThatThrowsMakesTheWarningAnError)
{
  const WarningHandler previous = setWarningHandler(
      [](const Warning& w) { throw std::runtime_error(std::string(warningKindName(w.kind)) + ": " + w.message); });
  try {
    warn(WarningKind::PRECISION, "site", "out of range");
    // ADD_FAILURE records the failure without leaving the test, so the previous handler is still
    // restored below.
    ADD_FAILURE() << "the handler's exception did not leave warn";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "PrecisionWarning: out of range");
  }
  setWarningHandler(previous);
}

TEST(WarningsTest, WarningsOfAParallelRegionReachTheHandlerAfterItOnTheCallingThread)
{
  CapturedWarnings captured;
  bool active = false;
#pragma omp parallel num_threads(4)
  {
#pragma omp single
    {
      // omp_in_parallel is false when the team has a single thread. Nothing would be held back
      // then, so the test skips.
      active = omp_in_parallel();
      warn(WarningKind::PRECISION, "site", "inside");
    }
  }
  if (!active)
    GTEST_SKIP() << "OpenMP ran the region on one thread";
  // Held back until the next warning outside every region, which follows them.
  EXPECT_EQ(captured.text, "");
  warn(WarningKind::PRECISION, "site", "outside");
  EXPECT_EQ(captured.text, "Warning: inside\nWarning: outside\n");
  // Nothing is pending any more: the count stays at 2, so the held warning is not delivered twice.
  flushWarnings();
  EXPECT_EQ(captured.kinds.size(), 2u);
}

TEST(WarningsTest, AParallelLoopDeliversItsWarningsWhenItEndsNotAtSomeLaterWarning)
{
  CapturedWarnings captured;
  OmpExceptionCatcher catcher;
  bool active = false;
#pragma omp parallel for num_threads(4)
  for (int i = 0; i < 8; ++i)
    catcher.run([&] {
      // A single iteration writes active, so the variable needs no synchronisation.
      if (i == 0) {
        active = omp_in_parallel();
        // A flush inside the region must not run the handler on a worker thread.
        flushWarnings();
        warn(WarningKind::PRECISION, "site", "from the loop");
        // By now a warning is pending, and the empty text after the loop shows that this flush did
        // not deliver it.
        flushWarnings();
      }
    });
  if (!active)
    GTEST_SKIP() << "OpenMP ran the region on one thread";
  EXPECT_EQ(captured.text, "");
  catcher.rethrow();
  EXPECT_EQ(captured.text, "Warning: from the loop\n");
}

TEST(WarningsTest, AHandlerThatThrowsMakesTheEndOfTheLoopThrow)
{
  const WarningHandler previous =
      setWarningHandler([](const Warning& w) { throw std::runtime_error(w.message); });
  OmpExceptionCatcher catcher;
  bool active = false;
#pragma omp parallel for num_threads(4)
  for (int i = 0; i < 8; ++i)
    catcher.run([&] {
      if (i == 0) {
        active = omp_in_parallel();
        warn(WarningKind::PRECISION, "site", "as an error");
      }
    });
  std::string thrown;
  try {
    catcher.rethrow();
  } catch (const std::runtime_error& e) {
    thrown = e.what();
  }
  // Restored before the skip, because GTEST_SKIP returns from the test and would leave the
  // throwing handler installed.
  setWarningHandler(previous);
  if (!active)
    GTEST_SKIP() << "OpenMP ran the region on one thread";
  EXPECT_EQ(thrown, "as an error");
}
