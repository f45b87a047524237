/*
 * Tests that the generator's byte stream depends only on its seed, that copies draw from one
 * shared stream, and that words and bytes come from the same stream.
 */
#include "norvanta/base/PseudoRandomGenerator.h"

#include <gtest/gtest.h>

using namespace norvanta;

TEST(PseudoRandomGeneratorTest, SameSeedSameStreamAndCopiesShareIt)
{
  // A short seed equals the same seed padded with zeros to 8 elements.
  PseudoRandomGenerator a({1, 2, 3}), b({1, 2, 3, 0, 0, 0, 0, 0});
  std::vector<uint8_t> x(5000), y(5000);
  a.generate(x.data(), x.size());
  b.generate(y.data(), y.size());
  EXPECT_EQ(x, y);

  PseudoRandomGenerator c({1, 2, 4});
  c.generate(y.data(), y.size());
  EXPECT_NE(x, y);

  // A copy continues the shared stream rather than restarting it.
  PseudoRandomGenerator d({9});
  PseudoRandomGenerator e = d;
  PseudoRandomGenerator fresh({9});
  // d takes the first word of the shared stream, so e gets the second; fresh supplies both for
  // comparison.
  uint64_t first = d.generate();
  EXPECT_EQ(first, fresh.generate());
  EXPECT_EQ(e.generate(), fresh.generate());
}

TEST(PseudoRandomGeneratorTest, WordIsNextEightBytesLittleEndian)
{
  PseudoRandomGenerator ref({5, 6});
  uint8_t bytes[11];
  ref.generate(bytes, sizeof(bytes));
  uint64_t expected = 0;
  // Runs from byte 10 down to 3, so byte 3 ends up lowest.
  for (int i = 10; i >= 3; --i)
    expected = (expected << 8) | bytes[i];

  PseudoRandomGenerator g({5, 6});
  uint8_t skip[3];
  g.generate(skip, 3);
  EXPECT_EQ(g.generate(), expected);
}

TEST(PseudoRandomGeneratorTest, RejectsLongSeedsAndSeedsRandomlyByDefault)
{
  try {
    PseudoRandomGenerator g(std::vector<uint64_t>(9, 1));
    FAIL() << "no throw";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "seed must be at most 8 elements long");
  }
  PseudoRandomGenerator a, b;
  EXPECT_NE(a.generate(), b.generate());
}
