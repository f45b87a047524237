/*
 * Checks how a set of columns is split at random into two non-empty parts, and how its description
 * is saved and loaded. The expected splits follow from the known output of a seeded Mersenne
 * Twister. Comparing the whole engine state afterwards also pins the number of draws used, so a
 * change that takes one draw more or less fails even when the split looks right. Changing the
 * order or number of draws would alter the splits obtained from a given seed.
 */
#include "norvanta/ai/decision_tree/PredictorDescription.h"
#include "norvanta/base/BinIoUtils.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace norvanta;

namespace {

using Sets = std::pair<std::set<int>, std::set<int>>;

// The raw outputs of std::mt19937(5489) (fixed by the standard) read as fair bits
// (output / 2147483647) are 1 0 1 1 0 1 1 0 1 ...; a draw from [1, 2] is 1 + bit.
std::mt19937 advanced(unsigned seed, int draws)
{
  std::mt19937 gen(seed);
  gen.discard(draws);
  return gen;
}

} // namespace

TEST(PredictorDescriptionTest, CategoricalPartitionsFollowTheGoldenDraws)
{
  const PredictorDescription d(CATEGORICAL, {3, 8});
  // Bits 1, 0: column 3 goes second, column 8 first; one attempt of two draws.
  std::mt19937 gen(5489);
  // Columns are visited in ascending order with one draw each; bit 0 puts a column in the first
  // set and bit 1 in the second.
  EXPECT_EQ(d.getCategoricalPartition(gen), Sets({8}, {3}));
  EXPECT_EQ(gen, advanced(5489, 2));
  // Bits 1, 1 leave the first set empty, so the attempt is repeated with bits 0, 1.
  gen = advanced(5489, 2);
  EXPECT_EQ(d.getRandomPartition(gen), Sets({3}, {8}));
  // Two draws skipped, two rejected and two accepted make six.
  EXPECT_EQ(gen, advanced(5489, 6));
}

TEST(PredictorDescriptionTest, OrdinalPartitionsCutOnceBetweenAdjacentLevels)
{
  const PredictorDescription d(ORDINAL, {4, 5, 6});
  std::mt19937 gen(5489);
  // The draw is the number of levels in the first set, from 1 to size - 1, so neither side can be
  // empty and no retry is needed. Bit 1 gives 2 and cuts after 5; the next bit, 0, gives 1 and
  // cuts after 4.
  EXPECT_EQ(d.getOrdinalPartition(gen), Sets({4, 5}, {6}));
  EXPECT_EQ(gen, advanced(5489, 1));
  EXPECT_EQ(d.getRandomPartition(gen), Sets({4}, {5, 6}));
  EXPECT_EQ(gen, advanced(5489, 2));
}

TEST(PredictorDescriptionTest, DrawsDependOnlyOnTheColumnCountAndTheType)
{
  const PredictorDescription a(CATEGORICAL, {0, 1, 2, 3, 4});
  const PredictorDescription b(CATEGORICAL, {10, 20, 30, 40, 50});
  for (unsigned seed = 0; seed < 50; ++seed) {
    std::mt19937 ga(seed), gb(seed);
    const auto pa = a.getRandomPartition(ga);
    const auto pb = b.getRandomPartition(gb);
    EXPECT_EQ(ga, gb) << seed;
    ASSERT_EQ(pa.first.size(), pb.first.size()) << seed;
    // Column c of the first set has the same position as 10 * (c + 1) in the second. Together with
    // equal sizes, this shows that the same positions were chosen.
    for (int c : pa.first)
      EXPECT_EQ(pb.first.count(10 * (c + 1)), 1u) << seed;
    EXPECT_FALSE(pa.first.empty());
    EXPECT_FALSE(pa.second.empty());
    std::set<int> all = pa.first;
    all.insert(pa.second.begin(), pa.second.end());
    EXPECT_EQ(all, a.cols);
  }
}

TEST(PredictorDescriptionTest, TooFewColumnsAreRefusedWithoutDrawing)
{
  for (PredictorType type : {CATEGORICAL, ORDINAL})
    for (const std::set<int>& cols : {std::set<int>{}, std::set<int>{7}}) {
      const PredictorDescription d(type, cols);
      std::mt19937 gen(5489);
      // Fewer than two columns cannot fill both sides, and a categorical split that retries until
      // both are filled would never end. The untouched engine shows that the check comes before
      // the first draw.
      EXPECT_THROW(d.getRandomPartition(gen), std::invalid_argument);
      EXPECT_EQ(gen, std::mt19937(5489));
    }
}

TEST(PredictorDescriptionTest, SaveLoadRoundTripsAndOtherTypesActAsOrdinal)
{
  const PredictorDescription d(ORDINAL, {2, 5, 9});
  std::stringstream ss;
  d.save(ss);
  PredictorDescription loaded;
  loaded.load(ss);
  EXPECT_EQ(loaded, d);

  // Type 7 with the columns 4, 5, 6 given twice over: the repeats collapse, and the
  // partition takes the single ordinal draw.
  std::stringstream seven;
  BinIoUtils::writeInt32(seven, 7);
  // The stored count covers the entries that follow, repeats included: 4 here, although three
  // distinct columns remain.
  BinIoUtils::writeSizeT(seven, 4);
  for (int c : {4, 5, 6, 5})
    BinIoUtils::writeInt32(seven, c);
  PredictorDescription odd;
  odd.load(seven);
  EXPECT_EQ(odd.type, 7);
  EXPECT_EQ(odd.cols, std::set<int>({4, 5, 6}));
  std::mt19937 gen(5489);
  EXPECT_EQ(odd.getRandomPartition(gen), Sets({4, 5}, {6}));
  EXPECT_EQ(gen, advanced(5489, 1));
}

TEST(PredictorDescriptionTest, ALoadRefusesTooManyColumnsAndShortStreams)
{
  std::stringstream big;
  BinIoUtils::writeInt32(big, CATEGORICAL);
  // The count is one over the limit and no columns follow it, so the refusal has to come from the
  // count itself.
  BinIoUtils::writeSizeT(big, 100001);
  PredictorDescription d;
  try {
    d.load(big);
    FAIL() << "a count of 100001 loaded";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("(100001) is larger than the largest allowed there (100000)"),
              std::string::npos)
        << e.what();
  }
  EXPECT_TRUE(d.cols.empty());

  std::stringstream shortStream;
  PredictorDescription(CATEGORICAL, {0, 1, 2}).save(shortStream);
  std::string bytes = shortStream.str();
  // Cutting two bytes damages just the last column. The first two are still readable, yet none may
  // show up in the object after the failed load.
  bytes.resize(bytes.size() - 2);
  std::stringstream cut(bytes);
  PredictorDescription partial;
  EXPECT_THROW(partial.load(cut), std::runtime_error);
  EXPECT_TRUE(partial.cols.empty());
}
