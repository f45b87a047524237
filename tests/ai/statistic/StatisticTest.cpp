/*
 * Checks the rules that simple statistics, heatmaps and histograms share, by running the same
 * steps on one object of each kind. Metadata comes first and once, then each chunk it lists, and
 * compute gives an output that can be decrypted, saved and loaded. The tests break this order or
 * feed in chunks that are foreign, repeated, missing or of another shape, and they expect an exact
 * message and an unchanged statistic. Simple statistics often need a branch of their own, because
 * they withhold single results where the other two refuse to decrypt at all.
 */
#include "norvanta/ai/statistic/Heatmap.h"
#include "norvanta/ai/statistic/Histogram.h"
#include "norvanta/ai/statistic/SimpleStats.h"
#include "norvanta/ai/statistic/StatisticOutput.h"

#include "base/TestHelpers.h"
#include "ai/statistic/StatisticTestUtils.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace norvanta;
using namespace norvanta::stattest;
using testutil::bytesOf;
using testutil::errorOf;

namespace {

class StatisticTest : public ::testing::Test
{
protected:
  std::unique_ptr<MockupContext> he = simulator(8, 24);
  std::shared_ptr<AnalysisData> data =
      encrypt(*he, plainFromColumns({"a", "b"}, {{1, 2, 3}, {4, 5, 7}}));

  // Each call makes new statistics without metadata or data, so every loop over them starts clean,
  // and two calls give independent objects of the same kind at the same index.
  std::vector<std::shared_ptr<Statistic>> all() const
  {
    return {std::make_shared<SimpleStats>(*he), std::make_shared<Heatmap>(*he),
            std::make_shared<Histogram>(*he)};
  }

  // Encrypts a tensor of any tile shape directly, which allows layouts that the encoding of a
  // plain table would not give, such as three dimensions or tiles two columns wide.
  CTileTensor tensorOf(const TTShape& shape, const std::vector<int>& sizes) const
  {
    CTileTensor t(*he);
    TTEncoder(*he).encodeEncrypt(t, shape, DoubleTensor(sizes));
    return t;
  }
};

} // namespace

// Empty metadata does not use up the single call: the real metadata is still accepted after it,
// and only the next call is refused.
TEST_F(StatisticTest, AcceptsMetadataOnce)
{
  for (const auto& s : all()) {
    s->setMetadata(AnalysisMetadata(*he)); // empty metadata leaves it without any
    s->setMetadata(data->getMetadata());
    EXPECT_EQ(errorOf<std::runtime_error>([&] { s->setMetadata(data->getMetadata()); }),
              "Statistic::setMetadata() may only be called once.");
    EXPECT_EQ(s->getMetadata().getNumRows(), 3);
  }
}

TEST_F(StatisticTest, RefusesDataOutOfOrderOrOfAnotherShape)
{
  const CTileTensor threeD = tensorOf(TTShape({2, 2, 2}), {2, 2, 2});
  const CTileTensor wideTiles = tensorOf(TTShape({4, 2}), {3, 2});
  // Three columns against the two of the fixture's data, so that this data fails the column check
  // once the metadata is set.
  const auto narrow = encrypt(*he, plainFromColumns({"a", "b", "c"}, {{1, 2}, {3, 4}, {5, 6}}));
  for (const auto& s : all()) {
    EXPECT_EQ(errorOf<std::runtime_error>([&] { s->addData(*data); }),
              "Statistic::setMetadata() must be called before Statistic::addData().");
    // The missing metadata is reported before the shape is looked at: the same tensor gets the
    // message about its dimensions only after setMetadata.
    EXPECT_EQ(errorOf<std::runtime_error>([&] { s->verifyData(threeD); }),
              "Statistic::setMetadata() must be called before Statistic::addData().");
    s->setMetadata(narrow->getMetadata());
    // The checks of the data that every chunk passes.
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { s->verifyData(threeD); }),
              "Can't add data to statistic: 2D data is expected");
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { s->verifyData(wideTiles); }),
              "Can't add data to statistic: the tile size of the second dimension is expcted to "
              "be 1");
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { s->verifyData(data->getData()); }),
              "Can't add data to statistic: the data has 2 columns, while the metadata has 3");
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { s->addData(AnalysisData(*he)); }),
              "The AnalysisData holds no chunk: call AnalysisData::encodeEncrypt or load one "
              "first");
  }
}

// The metadata of chunks A and B, of the same size: A added twice reaches the rows that
// the metadata counts, as A and an uncounted chunk C do, and A's rows with the columns in
// the other order fit too. Each is refused by the chunk's identity before any statistic
// changes; B then completes the data, and the statistics are those of A and B.
TEST_F(StatisticTest, TakesEachChunkThatTheMetadataListsOnceByItsIdentity)
{
  const auto b = encrypt(*he, plainFromColumns({"a", "b"}, {{6, 8, 4}, {1, 9, 2}}));
  // The values are those of b, but this is a separate encryption with an id of its own, so
  // comparing row counts or contents would not tell the two apart.
  const auto c = encrypt(*he, plainFromColumns({"a", "b"}, {{6, 8, 4}, {1, 9, 2}}));
  const auto swapped = encrypt(*he, plainFromColumns({"b", "a"}, {{4, 5, 7}, {1, 2, 3}}));
  AnalysisMetadata merged(*he);
  merged.add(data->getMetadata());
  merged.add(b->getMetadata());
  const std::string idA = data->getChunk().shortId();
  struct Case
  {
    std::shared_ptr<AnalysisData> chunk;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {data, "chunk 1 of 2 (3 rows, id " + idA + ") was added before: add each chunk once"},
      {c, "the chunk (3 rows, id " + c->getChunk().shortId() +
              ") is none of the 2 chunks that the metadata lists: give setMetadata the "
              "metadata of every chunk to be added, merged with AnalysisMetadata::add"},
      {swapped, "the chunk (3 rows, id " + swapped->getChunk().shortId() +
                    ") has the columns b and a, while the metadata's are a and b: add the chunks "
                    "that the metadata describes, whose columns stand in its order"}};
  // The bounds 0 to 10 given to the histogram take in all values of both chunks, which lie between
  // 1 and 9.
  for (const auto& s : all()) {
    if (s->getTypeName() == "histogram")
      s->init({{"lower_bounds", {{"a", 0}, {"b", 0}}}, {"upper_bounds", {{"a", 10}, {"b", 10}}}});
    s->setMetadata(merged);
    s->addData(*data);
    // The saved bytes are compared, not decrypted values, so even a change to a ciphertext that
    // decodes to the same numbers would be noticed.
    const std::string before = bytesOf(*s->compute());
    for (const Case& k : cases) {
      EXPECT_EQ(errorOf<std::invalid_argument>([&] { s->addData(*k.chunk); }),
                "Can't add data to statistic \"" + s->getTypeName() + "\": " + k.refusal);
      EXPECT_EQ(s->getRowsAdded(), 3);
      EXPECT_EQ(bytesOf(*s->compute()), before);
    }
    // A refused chunk must not block the right one. With b added, all six rows are present and
    // decrypting no longer fails.
    s->addData(*b);
    const nlohmann::json r = s->compute()->decryptDecode();
    if (s->getTypeName() == "simpleStats") {
      EXPECT_NEAR(r["variance"]["a"].get<double>(), plainMoments({1, 2, 3, 6, 8, 4}).variance,
                  1e-6);
    }
  }
}

// The metadata counts 3 + 2 rows but only the first chunk is added at first, and the refusal has
// to name the chunk that is missing. Adding it afterwards to the same statistic completes the
// result.
TEST_F(StatisticTest, HoldsTheRowsThatItsMetadataCounts)
{
  auto second = encrypt(*he, plainFromColumns({"a", "b"}, {{6, 8}, {1, 9}}));
  AnalysisMetadata merged(*he);
  merged.add(data->getMetadata());
  merged.add(second->getMetadata());
  const std::string missing = "only 3 of the 5 rows that the metadata counts were added, missing "
                              "chunk 2 of 2 (2 rows, id " + second->getChunk().shortId() +
                              "): call addData with the missing chunks before compute";
  for (const auto& s : all()) {
    // Several chunks need bounds for every histogram column.
    if (s->getTypeName() == "histogram")
      s->init({{"lower_bounds", {{"a", 0}, {"b", 0}}}, {"upper_bounds", {{"a", 10}, {"b", 10}}}});
    s->setMetadata(merged);
    s->addData(*data);
    EXPECT_EQ(s->getRowsAdded(), 3);
    // Withheld or refused while rows are missing, in a saved and loaded output too.
    std::stringstream saved;
    s->compute()->save(saved);
    for (const auto& out : {s->compute(), loadStatisticOutput(*he, saved)}) {
      if (s->getTypeName() == "simpleStats") {
        const nlohmann::json r = out->decryptDecode();
        // This is the mean of all five rows, (1 + 2 + 3 + 6 + 8) / 5 = 4, although only the first
        // three were added, whose mean is 2. It therefore rests on the merged metadata and not on
        // the added data, and needs no withholding.
        EXPECT_NEAR(r["mean"]["a"].get<double>(), 4, 1e-6);
        for (const char* key : {"variance", "std", "confidence_interval", "skewness", "kurtosis"}) {
          EXPECT_TRUE(r[key]["b"].is_null()) << key;
          EXPECT_EQ(r["refused"][key]["b"], "The variance, std, confidence interval, skewness "
                                             "and kurtosis of column b are withheld: " +
                                                 missing + ".");
        }
      } else {
        EXPECT_EQ(errorOf<std::runtime_error>([&] { out->decryptDecode(); }),
                  out->getClassNameImpl() + "::decryptDecode() failed: " + missing);
      }
    }
    s->addData(*second);
    const nlohmann::json r = s->compute()->decryptDecode();
    if (s->getTypeName() == "simpleStats")
      EXPECT_NEAR(r["variance"]["a"].get<double>(), plainMoments({1, 2, 3, 6, 8}).variance, 1e-6);
  }
}

// The second context has the same parameters, so only its identity sets it apart. The refused
// metadata must leave the statistic empty, or the correct metadata could not be set after it.
TEST_F(StatisticTest, RefusesOperandsOfAnotherContext)
{
  auto other = simulator(8, 24);
  auto foreign = encrypt(*other, plainFromColumns({"a", "b"}, {{1, 2, 3}, {4, 5, 7}}));
  for (const auto& s : all()) {
    EXPECT_THROW(s->setMetadata(foreign->getMetadata()), std::invalid_argument);
    EXPECT_TRUE(s->getMetadata().getColumnNames().empty());
    s->setMetadata(data->getMetadata());
    EXPECT_THROW(s->addData(*foreign), std::invalid_argument);
  }
}

// The variance is divided by the row count minus 1, which is 0 for a single row. The refusal comes
// as early as setMetadata and leaves the statistic as if it had never been called, so compute
// still gives an output that decodes to an object.
TEST_F(StatisticTest, MomentStatisticsRefuseFewerThanTwoRows)
{
  auto one = encrypt(*he, plainFromColumns({"a"}, {{5}}));
  const std::vector<std::shared_ptr<Statistic>> kinds = {std::make_shared<SimpleStats>(*he),
                                                         std::make_shared<Heatmap>(*he)};
  for (const auto& s : kinds) {
    EXPECT_THROW(s->setMetadata(one->getMetadata()), std::invalid_argument);
    EXPECT_TRUE(s->getMetadata().getColumnNames().empty());
    EXPECT_TRUE(s->compute()->decryptDecode().is_object());
  }
}

TEST_F(StatisticTest, LoadsOutputsOnlyByTheirClass)
{
  // The stream holds a valid saved object, but of a class that is not a statistic's output, and
  // the message names both the class expected and the one found.
  std::stringstream ss;
  data->save(ss);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { loadStatisticOutput(*he, ss); }),
            "Expected input to contain an object of type StatisticOutput. Instead found "
            "AnalysisData");
  for (const auto& s : all()) {
    // No bounds are configured for the histogram here, since all the data is in a single chunk.
    s->setMetadata(data->getMetadata());
    s->addData(*data);
    std::stringstream out;
    s->compute()->save(out);
    auto loaded = loadStatisticOutput(*he, out);
    EXPECT_EQ(loaded->getClassNameImpl(), s->compute()->getClassNameImpl());
    EXPECT_EQ(loaded->decryptDecode().dump(), s->compute()->decryptDecode().dump());
  }
}

// Loads a cut-off form into an output that already holds results. The donor has other column names
// and values, so anything taken over from it before the failure would change the decoded text.
TEST_F(StatisticTest, ATruncatedLoadLeavesAnOutputAsItWas)
{
  auto other = encrypt(*he, plainFromColumns({"p", "q"}, {{2, 9, 4}, {1, 1, 5}}));
  for (size_t k = 0; k < all().size(); ++k) {
    const auto s = all()[k];
    s->setMetadata(data->getMetadata());
    s->addData(*data);
    const std::string before = s->compute()->decryptDecode().dump();
    const auto donor = all()[k];
    donor->setMetadata(other->getMetadata());
    donor->addData(*other);
    std::stringstream ss;
    donor->compute()->save(ss);
    const std::string saved = ss.str();
    // One cut loses two thirds of the form and the other only its last byte. In the second case
    // nearly everything can be read before the end is missed, so nothing may be stored in the
    // output until the whole form has been read.
    for (size_t cut : {saved.size() / 3, saved.size() - 1}) {
      std::istringstream in(saved.substr(0, cut));
      EXPECT_THROW(s->compute()->load(in), std::runtime_error) << k << " " << cut;
      EXPECT_EQ(s->compute()->decryptDecode().dump(), before) << k << " " << cut;
    }
  }
}
