/*
 * Checks the encrypted summary that statistics rely on: per column a sum, histogram limits and a
 * scale, and for the whole object its row count and list of chunks. Metadata is made from a plain
 * table with init, joined chunk by chunk with add, and carried through save and load. Expected
 * values are worked out in the clear and compared after decryption. The refusal tests also look at
 * the object afterwards, since a failed add, assignment or load must leave it as it was.
 */
#include "norvanta/ai/statistic/AnalysisData.h"
#include "norvanta/ai/statistic/AnalysisMetadata.h"
#include "norvanta/ai/statistic/ColMetadata.h"

#include "base/TestHelpers.h"
#include "ai/statistic/StatisticTestUtils.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace norvanta;
using namespace norvanta::stattest;
using testutil::bytesOf;
using testutil::errorOf;

namespace {

// Gives each test its own context of 8 slots per tile. Metadata from one context cannot be
// combined with that of another, so the helpers build everything on this one.
class AnalysisMetadataTest : public ::testing::Test
{
protected:
  std::unique_ptr<MockupContext> he = simulator(8, 4);

  AnalysisMetadata metadataOf(const AnalysisDataPlain& plain) const
  {
    AnalysisMetadata m(*he);
    m.init(plain);
    return m;
  }

  // Makes n consecutive values from start in the first column and the same plus 100 in each
  // further one: rows(3, 7) gives a = 7, 8, 9 and b = 107, 108, 109, with sums 24 and 324.
  AnalysisMetadata rows(int n, double start, const std::vector<std::string>& names = {"a", "b"})
  {
    std::vector<std::vector<double>> cols(names.size());
    for (size_t j = 0; j < names.size(); ++j)
      for (int r = 0; r < n; ++r)
        cols[j].push_back(start + r + 100.0 * j);
    return metadataOf(plainFromColumns(names, cols));
  }
};

} // namespace

TEST_F(AnalysisMetadataTest, LimitsEncloseTheValuesWhateverTheirSign)
{
  struct Case
  {
    double x;
    int index;
    double limit;
  };
  // Index 0 is the lower limit and 1 the upper, each moved outwards by 5% of the absolute value:
  // -5 gives -5.25 and -4.75, where multiplying by 0.95 and 1.05 regardless of sign would swap
  // them. Zero has no 5% to move by and takes 0.5 either way.
  const std::vector<Case> cases = {{10, 0, 9.5},   {20, 1, 21},     {5, 0, 4.75},
                                   {5, 1, 5.25},   {-5, 0, -5.25},  {-5, 1, -4.75},
                                   {0, 0, -0.5},   {0, 1, 0.5},     {-20, 1, -19}};
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(ColMetadata::getHistogramLimit(c.x, c.index), c.limit)
        << c.x << " " << c.index;
  // The scale is one over the distance between the widened limits: 21 - 9.5 = 11.5 here, and 5.25
  // - 4.75 = 0.5 for the constant columns below, which gives 2. The widening is what keeps a
  // constant column from dividing by zero.
  EXPECT_DOUBLE_EQ(ColMetadata::getScaleForHistogram(10, 20), 1 / 11.5);
  EXPECT_DOUBLE_EQ(ColMetadata::getScaleForHistogram(5, 5), 2);
  EXPECT_DOUBLE_EQ(ColMetadata::getScaleForHistogram(-5, -5), 2);
}

TEST_F(AnalysisMetadataTest, EncryptsSumsLimitsAndScales)
{
  const AnalysisMetadata m =
      metadataOf(plainFromColumns({"a", "b", "c"}, {{10, 20, 15}, {5, 5, 5}, {-5, -5, -5}}));
  EXPECT_EQ(m.getNumRows(), 3);
  EXPECT_EQ(m.getNumChunks(), 1);
  // Each row holds the sum, lower limit, upper limit and scale expected of one column.
  const std::vector<std::vector<double>> expected = {
      {45, 9.5, 21, 1 / 11.5}, {15, 4.75, 5.25, 2}, {-15, -5.25, -4.75, 2}};
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(decryptFirst(m.getSum(c)), expected[c][0], 1e-9);
    EXPECT_NEAR(decryptScalar(m.getHistogramLimit(c, 0)), expected[c][1], 1e-9);
    EXPECT_NEAR(decryptScalar(m.getHistogramLimit(c, 1)), expected[c][2], 1e-9);
    EXPECT_NEAR(decryptScalar(m.getScaleForHistogram(c)), expected[c][3], 1e-9);
  }
}

TEST_F(AnalysisMetadataTest, GettersRefuseBadIndices)
{
  const AnalysisMetadata m = rows(2, 1);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { m.getHistogramLimit(0, 2); }),
            "limitIndex must be 0 or 1, while a value of 2 is given.");
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { m.getHistogramLimit(0, -1); }),
            "limitIndex must be 0 or 1, while a value of -1 is given.");
  // There are two columns, so 2 is the first index past the end. A bad column raises out_of_range,
  // while a bad limitIndex raises invalid_argument.
  for (int col : {-1, 2}) {
    EXPECT_THROW(m.getSum(col), std::out_of_range);
    EXPECT_THROW(m.getHistogramLimit(col, 0), std::out_of_range);
    EXPECT_THROW(m.getScaleForHistogram(col), std::out_of_range);
  }
}

TEST_F(AnalysisMetadataTest, MergesChunksAndKeepsTheChunkCountThroughSaving)
{
  AnalysisMetadata merged(*he);
  // An object without columns takes over those of the first metadata added. The reverse is
  // refused: adding an empty one to an object that has columns is a mismatch.
  merged.add(rows(100, 1));
  EXPECT_EQ(merged.getNumRows(), 100);
  EXPECT_EQ(merged.getNumChunks(), 1);
  merged.add(rows(50, 1000));
  EXPECT_EQ(merged.getNumRows(), 150);
  EXPECT_EQ(merged.getNumChunks(), 2);
  // Sums of 1..100 and 1000..1049, each plus 100 in column b.
  const double sumA = 5050 + (1000 + 1049) * 25.0;
  // The second chunk adds 50 values of mean 1024.5, or 51225, so column a sums to 56275 and column
  // b to 71275.
  EXPECT_NEAR(decryptFirst(merged.getSum(0)), sumA, 1e-6);
  EXPECT_NEAR(decryptFirst(merged.getSum(1)), sumA + 150 * 100, 1e-6);
  // Merging adds up sums and rows but leaves the limits alone: the second chunk reaches 1049,
  // which would have given 1101.45. Limits of merged metadata therefore do not enclose every
  // value.
  EXPECT_NEAR(decryptScalar(merged.getHistogramLimit(0, 1)), 105, 1e-9); // first chunk's

  // The chunks are listed in the order they were merged, each by its rows and an id of
  // its own.
  ASSERT_EQ(merged.getChunks().size(), 2u);
  EXPECT_EQ(merged.getChunks()[0].rows, 100);
  EXPECT_EQ(merged.getChunks()[1].rows, 50);
  EXPECT_NE(merged.getChunks()[0].id, merged.getChunks()[1].id);

  std::stringstream ss;
  merged.save(ss);
  AnalysisMetadata loaded(*he);
  loaded.load(ss);
  EXPECT_EQ(loaded.getColumnNames(), merged.getColumnNames());
  EXPECT_EQ(loaded.getNumRows(), 150);
  EXPECT_EQ(loaded.getNumChunks(), 2);
  EXPECT_EQ(loaded.getChunks(), merged.getChunks());
  EXPECT_NEAR(decryptFirst(loaded.getSum(0)), sumA, 1e-6);
  // The scale too is still the first chunk's, from limits 0.95 and 105.
  EXPECT_NEAR(decryptScalar(loaded.getScaleForHistogram(0)), 1 / (105 - 0.95), 1e-9);
}

TEST_F(AnalysisMetadataTest, RefusedMergesChangeNothing)
{
  AnalysisMetadata m = rows(4, 1);
  struct Case
  {
    AnalysisMetadata other;
    std::string message;
  };
  const std::string prefix =
      "The given AnalysisMetadata has different columns than this AnalysisMetadata. ";
  // The id is not known beforehand, so the expected text is put together from the chunk itself.
  const std::string chunk = "chunk 1 of 1 (4 rows, id " + m.getChunks()[0].shortId() + ")";
  // The last entry is a copy of m, and a copy keeps its chunk's id. That is how a second merge of
  // the same rows is recognised before they are counted twice.
  const std::vector<Case> cases = {
      {AnalysisMetadata(*he),
       prefix + "This AnalysisMetadata has 2 columns, while the given AnalysisMetadata has 0."},
      {rows(3, 1, {"b", "a"}),
       prefix + "Column at index 0 of this AnalysisMetadata is a, while column at index 0 of "
                "the given AnalysisMetadata is b."},
      {m, "The given AnalysisMetadata describes " + chunk +
              ", which this AnalysisMetadata describes already, as " + chunk +
              ": merge the metadata of each chunk once"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { m.add(c.other); }), c.message);
    // Checked after every refusal, since the next case reuses m: 4 rows summing to 1 + 2 + 3 + 4 =
    // 10.
    EXPECT_EQ(m.getNumRows(), 4);
    EXPECT_EQ(m.getNumChunks(), 1);
    EXPECT_NEAR(decryptFirst(m.getSum(0)), 10, 1e-9);
  }

  // The second context has the same parameters and differs only by its ID. As foreign has no
  // columns, the message also shows that the context is compared before the columns are.
  auto other = simulator(8, 4);
  AnalysisMetadata foreign(*other);
  const std::string contextMessage =
      "The context ID of the given other AnalysisMetadata (" +
      std::to_string(other->getContextId()) + ") is different than the context ID of this (" +
      std::to_string(he->getContextId()) + ").";
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { m.add(foreign); }), contextMessage);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { m = foreign; }), contextMessage);
  EXPECT_EQ(m.getColumnNames().size(), 2u);
}

TEST_F(AnalysisMetadataTest, ARefusedLoadLeavesTheMetadataAsItWas)
{
  std::stringstream ss;
  rows(5, 1).save(ss);
  const std::string full = ss.str();
  AnalysisMetadata m = rows(3, 7);
  // The first cut falls midway; the second removes half of the final 4-byte row count, when all
  // else has been read. Even then nothing may have been taken over into m.
  for (size_t cut : {full.size() / 2, full.size() - 2}) {
    std::istringstream in(full.substr(0, cut));
    EXPECT_THROW(m.load(in), std::runtime_error) << cut;
    EXPECT_EQ(m.getNumRows(), 3);
    EXPECT_NEAR(decryptFirst(m.getSum(0)), 24, 1e-9);
  }
}

// The saved form ends with the list of chunks: its mark, its count and one identity (16
// bytes of id, 4 of rows) per chunk.
TEST_F(AnalysisMetadataTest, LoadRefusesAnEarlierFormAndAListThatDoesNotHoldTogether)
{
  AnalysisMetadata merged(*he);
  merged.add(rows(4, 1));
  merged.add(rows(3, 9));
  const std::string saved = bytesOf(merged);
  // Counted back from the end: a mark of 4 bytes, a count of 8 and two identities of 20. The
  // assertion below stops the test if the layout changes, as the patches further down would then
  // hit other bytes.
  const size_t listAt = saved.size() - 4 - 8 - 2 * 20;
  ASSERT_EQ(saved.substr(listAt, 4), "CKID");
  const std::string earlier =
      "The saved analysis metadata was written by an earlier build, which did not list the "
      "chunks it describes, so that a statistic could not tell them apart: encrypt the data "
      "again with this build (AnalysisData::encodeEncrypt) and merge the metadata of its chunks";
  // Alone, the earlier form ended there; in an AnalysisData, the data followed it.
  const auto chunk = encrypt(*he, plainFromColumns({"a", "b"}, {{1, 2}, {3, 4}}));
  const std::string data = bytesOf(*chunk);
  const std::string metadataOfChunk = bytesOf(chunk->getMetadata());
  // The metadata is found inside the saved data by searching for its own bytes, which avoids
  // depending on what is written before it.
  const size_t metadataAt = data.find(metadataOfChunk);
  ASSERT_NE(metadataAt, std::string::npos);
  // Cuts the list of a single chunk (4 + 8 + 20 bytes) out of the middle and keeps what stood
  // before and after, so the data now begins where the mark would be.
  const std::string earlierData =
      data.substr(0, metadataAt) + metadataOfChunk.substr(0, metadataOfChunk.size() - 4 - 8 - 20) +
      data.substr(metadataAt + metadataOfChunk.size());
  // Overwrites n bytes at one place with those from another and keeps the length, so all other
  // offsets stay valid. The string is taken by value and the caller's stays unchanged.
  auto copyOf = [](std::string s, size_t to, size_t from, size_t n) {
    return s.replace(to, n, s.substr(from, n));
  };
  // The first id follows the mark and the count, 12 bytes in; the next identity starts 20 bytes
  // later.
  const size_t firstId = listAt + 12, secondId = firstId + 20;
  // Three damaged forms: the list missing, the second id replaced by the first, and the second row
  // count 3 replaced by 4. The last makes the chunks add up to 4 + 4 = 8 against a stored total of
  // 7.
  for (const auto& [form, message] : std::vector<std::pair<std::string, std::string>>{
           {saved.substr(0, listAt), earlier},
           {copyOf(saved, secondId, firstId, 16),
            "AnalysisMetadata::load failed: it lists chunk 2 (3 rows, id " +
                merged.getChunks()[0].shortId() + ") twice"},
           {copyOf(saved, secondId + 16, firstId + 16, 4),
            "AnalysisMetadata::load failed: its chunks hold 8 rows, while it counts 7"}}) {
    AnalysisMetadata target = rows(2, 5);
    std::istringstream in(form);
    EXPECT_EQ(errorOf<std::runtime_error>([&] { target.load(in); }), message);
    EXPECT_EQ(target.getNumRows(), 2);
  }
  // The same explanation must come through when the metadata is read as part of an AnalysisData.
  std::istringstream in(earlierData);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { Saveable::load(*he, in); }), earlier);
}

TEST_F(AnalysisMetadataTest, EncryptsChunksOfManyRows)
{
  std::vector<std::vector<double>> cols(3);
  for (int r = 0; r < 12; ++r)
    for (int j = 0; j < 3; ++j)
      cols[j].push_back(r * (j + 1));
  AnalysisData d(*he);
  d.encodeEncrypt(plainFromColumns({"x", "y", "z"}, cols));
  EXPECT_EQ(d.getColumnNames(), (std::vector<std::string>{"x", "y", "z"}));
  // 12 rows need two tiles of 8 slots, times three columns.
  EXPECT_EQ(d.getData().getNumUsedTiles(), 6); // two row tiles of 8 slots per column
  EXPECT_EQ(d.getMetadata().getNumRows(), 12);

  std::stringstream ss;
  d.save(ss);
  auto loaded = Saveable::load(*he, ss);
  // Saveable::load returns the base type, so the cast also checks that the saved form restored the
  // right class.
  auto data = std::dynamic_pointer_cast<AnalysisData>(loaded);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->getMetadata().getNumRows(), 12);
  // Row 11 lies in the second tile of its column; z holds 11 * 3 = 33 there.
  EXPECT_NEAR(TTEncoder(*he).decryptDecodeDouble(data->getData()).at(11, 2), 33, 1e-9);
}
