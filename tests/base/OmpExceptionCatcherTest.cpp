/*
 * Sends work through a catcher that keeps an exception thrown on another thread and throws it
 * again in the caller. An exception that leaves an OpenMP region or a thread function ends the
 * program, so each piece of work is wrapped in run(), and the caller asks for the failure after
 * the threads have finished.
 */
#include "norvanta/base/OmpExceptionCatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

using namespace norvanta;

TEST(OmpExceptionCatcherTest, RethrowsTheFirstExceptionAfterTheRegion)
{
  OmpExceptionCatcher catcher;
  std::atomic<int> ran{0};
#pragma omp parallel for num_threads(4)
  for (int i = 0; i < 1000; ++i)
    catcher.run([&] {
      ++ran;
      // Items 7, 107 and so on up to 907 would fail. Which one comes first depends on scheduling,
      // so only the start of the message is checked below.
      if (i % 100 == 7)
        throw std::invalid_argument("bad item " + std::to_string(i));
    });
  EXPECT_TRUE(catcher.hasException());
  try {
    catcher.rethrow();
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()).rfind("bad item ", 0), 0u);
  }
  EXPECT_LE(ran.load(), 1000);
}

TEST(OmpExceptionCatcherTest, NoExceptionNoThrow)
{
  OmpExceptionCatcher catcher;
  int sum = 0;
#pragma omp parallel for reduction(+ : sum)
  for (int i = 0; i < 100; ++i)
    catcher.run([&] { sum += i; });
  EXPECT_NO_THROW(catcher.rethrow());
  EXPECT_FALSE(catcher.hasException());
  // 99 * 100 / 2 = 4950, so no item was skipped.
  EXPECT_EQ(sum, 4950);
}

TEST(OmpExceptionCatcherTest, AWorkerThreadsFailureReachesTheCallerOnceWhenReset)
{
  OmpExceptionCatcher catcher;
  std::thread worker([&] { catcher.run([] { throw std::runtime_error("worker failed"); }); });
  worker.join();
  // Both rethrows report it; the resetting one forgets it.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    try {
      if (i == 0)
        catcher.rethrow();
      else
        catcher.rethrowAndReset();
      ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "worker failed");
    }
  }
  EXPECT_FALSE(catcher.hasException());
  // With nothing kept after the reset, this does nothing.
  EXPECT_NO_THROW(catcher.rethrowAndReset());
  // It serves again: the next failure is kept and run() skips work after it.
  bool ran = false;
  catcher.run([] { throw std::invalid_argument("second"); });
  catcher.run([&] { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_THROW(catcher.rethrowAndReset(), std::invalid_argument);
}
