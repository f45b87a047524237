/*
 * Tests progress reporting and the ways a long call is cut short. The tests install a callback,
 * line writer or interrupt check, run trackers or loops against it, and compare the collected
 * lines or the exception thrown. A tracker reports once when it is made, with done at 0, and again
 * when its count moves; one made while another is alive on the thread counts as nested in it.
 * These hooks and the stop flag outlive the call that sets them, so they are cleared before a test
 * ends.
 */
#include "norvanta/base/Progress.h"
#include "norvanta/base/OmpExceptionCatcher.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

using namespace norvanta;

namespace {

// Collects the reports made while it lives, as "task unit done/total depth", and turns
// reports off again.
class CollectedReports
{
public:
  CollectedReports()
  {
    setProgressCallback([this](const ProgressReport& r) {
      lines.push_back(r.task + " " + r.unit + " " + std::to_string(r.done) + "/" +
                      std::to_string(r.total) + " " + std::to_string(r.depth));
    });
  }
  ~CollectedReports() { setProgressCallback(nullptr); }
  // The installed callback holds this object's address, so a copy would receive no reports, and
  // its destructor would switch them off for the original.
  CollectedReports(const CollectedReports&) = delete;
  CollectedReports& operator=(const CollectedReports&) = delete;

  std::vector<std::string> lines;
};

} // namespace

TEST(ProgressTest, NestedTrackersReportTheirOwnStepsOneLevelDeeper)
{
  CollectedReports seen;
  {
    ProgressTracker batches("Model::predict", "batches", 2);
    // Each pass adds three lines: the inner tracker's 0/1 and 1/1 at depth 1, then the outer step
    // at depth 0. With the outer tracker's opening 0/2 that makes 1 + 2 * 3 = 7.
    for (int b = 0; b < 2; ++b) {
      ProgressTracker trees("Model::predict", "trees", 1);
      trees.step();
      batches.step();
    }
  }
  EXPECT_EQ(seen.lines, (std::vector<std::string>{
                            "Model::predict batches 0/2 0", "Model::predict trees 0/1 1",
                            "Model::predict trees 1/1 1", "Model::predict batches 1/2 0",
                            "Model::predict trees 0/1 1", "Model::predict trees 1/1 1",
                            "Model::predict batches 2/2 0"}));
}

TEST(ProgressTest, TrialRunsInsideAQuietTrackerDoNotReport)
{
  CollectedReports seen;
  {
    ProgressTracker compile("HeModel::compile", "profiles", 0, ProgressTracker::Nested::QUIET);
    for (int p = 1; p <= 2; ++p) {
      ProgressTracker trial("Model::predict", "batches", 1);
      EXPECT_FALSE(trial.isReporting());
      {
        // Quiet reaches past the direct child: this tracker sits two levels below compile and is
        // silent too.
        ProgressTracker deeper("Model::predict", "trees", 1);
        deeper.step();
      }
      trial.step();
      compile.setDone(p);
    }
    compile.setDone(2); // unchanged: no report
  }
  // After it, trackers report again.
  ProgressTracker later("Model::predict", "batches", 1);
  EXPECT_EQ(seen.lines, (std::vector<std::string>{
                            "HeModel::compile profiles 0/0 0", "HeModel::compile profiles 1/0 0",
                            "HeModel::compile profiles 2/0 0", "Model::predict batches 0/1 0"}));
}

TEST(ProgressTest, TrackersInsideAParallelRegionStayQuiet)
{
  CollectedReports seen;
  bool active = false;
#pragma omp parallel num_threads(2)
  {
#pragma omp single
    {
      // False when the region got a single thread; the run then says nothing about parallel
      // regions and is skipped below.
      active = omp_in_parallel();
      ProgressTracker inside("Model::predict", "trees", 1);
      inside.step();
    }
  }
  if (!active)
    GTEST_SKIP() << "OpenMP ran the region on one thread";
  EXPECT_TRUE(seen.lines.empty());
}

TEST(ProgressTest, ACallbackThatThrowsStopsTheCallAndTheNextTrackerWorks)
{
  setProgressCallback([](const ProgressReport& r) {
    if (r.done == 1)
      throw std::runtime_error("cancelled");
  });
  try {
    // Construction reports done as 0, which the callback lets pass; the first step reports 1 and
    // throws out of step(), destroying t on the way.
    ProgressTracker t("Model::predict", "batches", 3);
    t.step();
    ADD_FAILURE() << "the callback's exception did not leave step()";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "cancelled");
  }
  setProgressCallback(nullptr);
  // The thread's nesting was unwound with the tracker: a new one is not nested in it.
  CollectedReports seen;
  ProgressTracker next("Model::fit", "steps", 1);
  EXPECT_EQ(seen.lines, (std::vector<std::string>{"Model::fit steps 0/1 0"}));
}

TEST(ProgressTest, StoppedLongCallsEndAtTheirNextStep)
{
  ProgressTracker running("Model::predict", "batches", 2);
  // Asked only once running exists, because making a tracker while the stop is on throws as well.
  stopLongCalls(true);
  EXPECT_THROW(running.step(), LongCallsStopped);
  EXPECT_THROW(ProgressTracker("Model::predict", "batches", 1), LongCallsStopped);
  stopLongCalls(false);
  running.step();
}

namespace {

// Asks as a Ctrl-C would be asked for, while it lives.
struct InterruptAsked
{
  InterruptAsked() { setInterruptCheck([this] { return asked.load(); }); }
  ~InterruptAsked() { setInterruptCheck(nullptr); }
  std::atomic<bool> asked{false};
};

} // namespace

TEST(ProgressTest, AnInterruptStopsALoopOverThreadsWithinItsLongItems)
{
  InterruptAsked interrupt;
  std::atomic<int> completed{0};
  std::atomic<bool> checkedOutsideACatcher{false};
  OmpExceptionCatcher catcher;
  // Each item takes 50 steps of a millisecond; the interrupt comes within the fourth.
#pragma omp parallel for num_threads(2) schedule(dynamic, 1)
  for (int i = 0; i < 40; ++i) {
    // Outside a catcher the check must not throw: that would end the process.
    checkInterrupt();
    checkedOutsideACatcher = true;
    catcher.run([&] {
      for (int k = 0; k < 50; ++k) {
        checkInterrupt();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // With two threads taking one item at a time, items 0 and 1 end at about 50 ms and 2 and 3
        // start. The request comes some 11 ms into item 3, so about three items complete and 4 is
        // the bound.
        if (i == 3 && k == 10)
          interrupt.asked = true;
      }
      ++completed;
    });
  }
  EXPECT_THROW(catcher.rethrow(), CallInterrupted);
  EXPECT_TRUE(checkedOutsideACatcher);
  EXPECT_LE(completed.load(), 4);
  // A tracker checks too; the check is asked at most every few milliseconds on a thread.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_THROW(ProgressTracker("t", "steps", 2), CallInterrupted);
  interrupt.asked = false;
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_NO_THROW(checkInterrupt());
}

TEST(ProgressTest, ProgressLinesGoThroughTheWriter)
{
  std::vector<std::string> lines;
  setProgressLineWriter([&](const std::string& line) { lines.push_back(line); });
  writeProgressLine("Starting scale handling");
  setProgressLineWriter(nullptr);
  EXPECT_EQ(lines, std::vector<std::string>{"Starting scale handling"});
  // With no writer set, the line goes to stdout and gains a newline that the writer was not given.
  testing::internal::CaptureStdout();
  writeProgressLine("to stdout");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "to stdout\n");
}
