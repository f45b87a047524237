/*
 * Exercises a process-wide tree of timed sections, both through live push, pop and timer objects
 * and through sections filled by hand so that the printed figures are exact. The live tests share
 * one tree and one current position, so they use section names of their own and bring the stack
 * back to where they found it. Hand-built sections go through the print, merge and copy methods
 * without touching that tree.
 */
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/base/Timer.h"
#include "base/TestHelpers.h"

#include <gtest/gtest.h>

#include <omp.h>

#include <sstream>
#include <thread>

using namespace norvanta;
using Section = NorvantaTimer::SectionInfo;

namespace {

// Times are in microseconds and sumSq is in squared microseconds. The parent and the children stay
// as the constructor leaves them.
Section makeSection(const std::string& name, int64_t total, int64_t count, int64_t sumSq,
                    int64_t cpu, bool mt)
{
  Section s;
  s.name = name;
  s.total = total;
  s.count = count;
  s.sumOfSquares = sumSq;
  s.cpuTotal = cpu;
  s.multiThread = mt;
  return s;
}

std::string summaryLine(const Section& s, int indent)
{
  std::ostringstream out;
  s.printTopMeasureSummary(indent, out);
  return out.str();
}

} // namespace

TEST(NorvantaTimerTest, PopAtRootThrowsAndLeavesTreeUnchanged)
{
  // The checks below need an empty stack: with a section still open, pop() would close it instead
  // of throwing.
  ASSERT_EQ(NorvantaTimer::getCurrent(), &NorvantaTimer::getTop());
  EXPECT_EQ(testutil::errorOf([] { NorvantaTimer::pop(); }), "already at top. current name=all");
  // A count of zero or less pops nothing, so it is accepted even at the top.
  EXPECT_NO_THROW(NorvantaTimer::pop(0));
  EXPECT_NO_THROW(NorvantaTimer::pop(-3));
  EXPECT_EQ(NorvantaTimer::getCurrent(), &NorvantaTimer::getTop());
}

TEST(NorvantaTimerTest, PushPopBuildsTreeAndPathsFindIt)
{
  NorvantaTimer::push("t1a");
  NorvantaTimer::push("b");
  // Closes b first and then t1a, which makes the top the current section again.
  NorvantaTimer::pop(2);
  const Section& a = NorvantaTimer::getTop().find("t1a", "");
  EXPECT_EQ(a.count, 1);
  EXPECT_FALSE(a.multiThread);
  EXPECT_EQ(a.parent, &NorvantaTimer::getTop());
  // A path joins names with dots and starts below the section on which find() is called.
  const Section& b = NorvantaTimer::getTop().find("t1a.b", "");
  EXPECT_EQ(b.parent, &a);
  EXPECT_EQ(NorvantaTimer::getSum("t1a.b"), b.total);
  EXPECT_GE(a.total, b.total);
  EXPECT_EQ(NorvantaTimer::getTop().findDescendent("b"), &b);
  // The message gives the missing name and the path walked up to it, with its trailing dot. At the
  // top that path is still empty.
  EXPECT_EQ(testutil::errorOf([] { NorvantaTimer::getSum("t1a.c"); }), "missing c in t1a.");
  EXPECT_EQ(testutil::errorOf([] { NorvantaTimer::getSum("zz"); }), "missing zz in ");
  EXPECT_THROW(NorvantaTimer::getSum("t1a.c"), std::invalid_argument);
}

TEST(NorvantaTimerTest, WorkerThreadsAndParallelRegionsDoNotMoveTheStack)
{
  Section* before = NorvantaTimer::getCurrent();
  std::thread([] {
    // The worker pops once more than it pushes. If its calls counted, the last pop would throw at
    // the top, and an exception that leaves a thread function ends the program.
    NorvantaTimer::push("t2worker");
    NorvantaTimer::pop();
    NorvantaTimer::pop();
  }).join();
#pragma omp parallel num_threads(2)
  {
    // The main thread belongs to this team too, so its calls must be ignored as well, or
    // t2parallel would appear below the top.
    NorvantaTimer::push("t2parallel");
    NorvantaTimer::pop();
  }
  EXPECT_EQ(NorvantaTimer::getCurrent(), before);
  EXPECT_EQ(NorvantaTimer::getTop().subSections.count("t2worker"), 0u);
  EXPECT_EQ(NorvantaTimer::getTop().subSections.count("t2parallel"), 0u);
}

TEST(NorvantaTimerTest, TimerObjectsRecordAsSiblingsUnderCurrentFromAnyThread)
{
  NorvantaTimer::push("t3a");
  {
    NorvantaTimer x("x");
    // Unlike push(), a timer object does not become the current section, so y is recorded beside x
    // and not below it.
    NorvantaTimer y("y");
    // The worker's timer also lands under t3a, which brings x to a count of 2.
    std::thread([] { NorvantaTimer w("x"); }).join();
#pragma omp parallel num_threads(4)
    {
      NorvantaTimer p("p");
    }
  }
  NorvantaTimer::pop();
  const Section& a = NorvantaTimer::getTop().find("t3a", "");
  ASSERT_EQ(a.subSections.size(), 3u);
  EXPECT_EQ(a.subSections.at("x").count, 2);
  EXPECT_EQ(a.subSections.at("y").count, 1);
  // The runtime may grant fewer than the four threads asked for, so only the lower bound is
  // certain.
  EXPECT_GE(a.subSections.at("p").count, 1);
  EXPECT_TRUE(a.subSections.at("y").subSections.empty());
  EXPECT_NE(summaryLine(a.subSections.at("x"), 1).find("--- [MT] x="), std::string::npos);

  NorvantaTimer idle;
  // A timer that was never started can be stopped without effect. The second stop after restart()
  // records nothing either, so t3b keeps a count of 1.
  EXPECT_NO_THROW(idle.stop());
  idle.restart("t3b");
  idle.stop();
  idle.stop();
  EXPECT_EQ(NorvantaTimer::getSum("t3b") >= 0, true);
  EXPECT_EQ(NorvantaTimer::getTop().find("t3b", "").count, 1);
}

TEST(NorvantaTimerTest, ScopedPushPopsOnExceptionAndSurvivesUnbalancedStacks)
{
  Section* root = NorvantaTimer::getCurrent();
  try {
    NorvantaTimer::ScopedPush guard("t4a");
    NorvantaTimer::push("t4inner"); // left open by a faulty callee
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  // The guard has to bring back the section that was current before it. A single pop would close
  // just t4inner and leave t4a open.
  EXPECT_EQ(NorvantaTimer::getCurrent(), root);
  EXPECT_EQ(NorvantaTimer::getTop().find("t4a", "").count, 1);

  {
    NorvantaTimer::ScopedPush guard("t4b");
    NorvantaTimer::pop(); // popped early: the guard must not pop the caller's section
  }
  EXPECT_EQ(NorvantaTimer::getCurrent(), root);
}

TEST(NorvantaTimerTest, DurationText)
{
  struct Case
  {
    int64_t us;
    bool units;
    std::string text;
  };
  // 125400000 us are 125.4 s, so 2 minutes and 5.4 seconds; the seconds in brackets lose their
  // fraction. 60999999 us still print as plain seconds and are cut to 60.999, not rounded up to
  // 61.000.
  const Case cases[] = {{125400000, false, "2:05.4"},
                        {125400000, true, "2:05.4 mm:ss ( 125 secs)"},
                        {61000000, true, "1:01.0 mm:ss ( 61 secs)"},
                        {60999999, true, "60.999 secs"},
                        {5042000, false, "5.042"},
                        {0, false, "0.000"}};
  for (const Case& c : cases)
    EXPECT_EQ(NorvantaTimer::getDurationAsString(c.us, c.units), c.text) << c.us;
}

TEST(NorvantaTimerTest, SummaryLineLayout)
{
  // mean 123400, sd 10000 (values 113400 and 133400)
  Section s = makeSection("CTile::multiply", 246800, 2,
                          113400LL * 113400 + 133400LL * 133400, 913400, false);
  // Seconds are cut, not rounded: 0.2468 gives 0.246. The percentage is rounded: 913400 / 246800 =
  // 3.70097 gives 370.10%. The deviation comes from the sum of squares, whose mean less the
  // squared mean is 10000 squared.
  EXPECT_EQ(summaryLine(s, 1),
            "--- CTile::multiply=0.246 (secs) ( 0.123+-0.010 X 2)   [CPU: 0.913, 370.10%]\n");
  // A single call has no spread, so the +- part is left out. With no calls there is no mean
  // either, and just (0) remains.
  EXPECT_EQ(summaryLine(makeSection("one", 2000, 1, 4000000, 1000, true), 0),
            "[MT] one=0.002 (secs) ( 0.002 X 1)   [CPU: 0.001, 50.00%]\n");
  EXPECT_EQ(summaryLine(makeSection("none", 1000, 0, 0, 1000, false), 2),
            "------ none=0.001 (secs) (0)   [CPU: 0.001, 100.00%]\n");

  // The caller's stream keeps its own number format.
  std::ostringstream out;
  makeSection("one", 2000, 1, 4000000, 1000, true).printTopMeasureSummary(0, out);
  // Had fixed notation with three decimals stayed on the stream, this would print 0.500.
  out << 0.5;
  EXPECT_EQ(out.str().substr(out.str().size() - 4), "\n0.5");
}

TEST(NorvantaTimerTest, UnaccountedOnlyForStackSections)
{
  Section root = makeSection("all", 0, 0, 0, 0, true);
  // The pointer leads into root's own tree, so assigning through it fills the child in place.
  Section* a = root.getSubSection("a");
  *a = makeSection("a", 5000, 1, 0, 5000, false);
  Section* b = a->getSubSection("b");
  *b = makeSection("b", 1000, 1, 0, 1000, false);

  std::ostringstream out;
  root.printMeasureSummary("a", out, true, 0);
  // The rest line follows a section's children and shows its total less theirs: b has no children
  // and keeps its full 1000 us, while a keeps 5000 - 1000 = 4000 us.
  EXPECT_EQ(out.str(), "a=0.005 (secs) ( 0.005 X 1)   [CPU: 0.005, 100.00%]\n"
                       "--- b=0.001 (secs) ( 0.001 X 1)   [CPU: 0.001, 100.00%]\n"
                       "--- Unaccounted=0.001 (secs)\n"
                       "Unaccounted=0.004 (secs)\n");

  // A child timed from worker threads suppresses the line.
  Section* mt = a->getSubSection("mt");
  *mt = makeSection("mt", 10, 1, 0, 10, true);
  std::ostringstream out2;
  root.printMeasureSummary("a", out2, false, 0);
  EXPECT_EQ(out2.str(), "a=0.005 (secs) ( 0.005 X 1)   [CPU: 0.005, 100.00%]\n");
}

TEST(NorvantaTimerTest, FlatSummaryMergesLeavesByName)
{
  Section root = makeSection("all", 0, 0, 0, 0, true);
  Section* p = root.getSubSection("p");
  Section* q = root.getSubSection("q");
  *p->getSubSection("x") = makeSection("x", 1000, 1, 1000000, 1000, true);
  *q->getSubSection("x") = makeSection("x", 3000, 2, 5000000, 2000, true);
  std::map<std::string, Section> flat;
  root.addToFlat(flat);
  // Both x sections share one entry, with 1000 + 3000 us over 1 + 2 calls. The sections above them
  // get no entry.
  ASSERT_EQ(flat.size(), 1u);
  const Section& x = flat.at("x");
  EXPECT_EQ(x.total, 4000);
  EXPECT_EQ(x.count, 3);
  // Squares add up like totals do, so a deviation over all three calls can still be derived.
  EXPECT_EQ(x.sumOfSquares, 6000000);
  EXPECT_EQ(x.cpuTotal, 3000);

  // addRecursive merges matching children and deep-copies missing ones.
  Section target = makeSection("all", 0, 0, 0, 0, true);
  *target.getSubSection("p") = makeSection("p", 10, 1, 100, 10, false);
  target.addRecursive(root);
  EXPECT_EQ(target.find("p.x", "").total, 1000);
  EXPECT_EQ(target.find("q.x", "").count, 2);
  // Copied sections must point to parents in the new tree; pointers kept from root would dangle
  // once root is gone.
  EXPECT_EQ(target.find("q", "").parent, &target);
  EXPECT_EQ(target.find("q.x", "").parent, &target.find("q", ""));
  Section copy(target);
  // The copy's own root belongs to no other section, while the sections below it are linked within
  // the copy.
  EXPECT_EQ(copy.parent, nullptr);
  EXPECT_EQ(copy.find("q.x", "").parent, &copy.find("q", ""));
}

TEST(NorvantaTimerTest, PrintStateAndOverviewHeaders)
{
  NorvantaTimer::push("t9a");
  ::testing::internal::CaptureStdout();
  NorvantaTimer::printState("here");
  // The open sections are listed from the current one up to the top, one name to a line.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "NorvantaTimer state: here\nt9a\nall\n");
  NorvantaTimer::pop();
  std::ostringstream out;
  NorvantaTimer::printOverview(out);
  EXPECT_EQ(out.str().rfind("Timing statistics overview:\n", 0), 0u);
  std::ostringstream flat;
  NorvantaTimer::printMeasuresSummaryFlat(flat);
  EXPECT_NE(flat.str().find("t9a="), std::string::npos);
  EXPECT_GT(NorvantaTimer::getProcessCPUTime(), 0);
}

TEST(TimerTest, StopReplacesTheTargetValue)
{
  int64_t target = 500;
  {
    Timer t(target);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The timer writes to target when it leaves its scope. A sleep may last longer than 2 ms but not
  // shorter, and the upper bound allows about five seconds for a busy machine.
  EXPECT_GE(target, 2000);
  EXPECT_LT(target, 500 + 2000 + 5000000); // a duration, not 500 plus one
  Timer plain;
  plain.stop();
  EXPECT_GE(plain.getDuration(), 0);
}
