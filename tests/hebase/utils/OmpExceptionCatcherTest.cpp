/*
 * Throws inside OpenMP loops through catcher.run, since an exception must not leave the parallel
 * region, then checks what rethrow does on the calling thread.
 */
#include "norvanta/hebase/utils/OmpExceptionCatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

using namespace norvanta;

TEST(OmpExceptionCatcherTest, RethrowsTheFirstExceptionAfterTheRegion)
{
  OmpExceptionCatcher catcher;
  std::atomic<int> ran{0};
#pragma omp parallel for num_threads(4)
  for (int i = 0; i < 1000; ++i)
    catcher.run([&] {
      ++ran;
      // Ten items throw: 7, 107, up to 907. Thread timing decides which comes first, so only the
      // message's prefix is checked below.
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
  EXPECT_EQ(sum, 4950);
}
