/*
 * Checks the correlations that Heatmap computes between encrypted columns against the same figures
 * worked out in the clear. The calls have a fixed order: setMetadata supplies the columns and
 * global sums, addData is called once per chunk, and compute returns a HeatmapOutput that
 * decryptDecode turns into JSON. Further tests damage a saved output, use up the levels or exceed
 * the column limit, and check that each refusal leaves the object as it was.
 */
#include "norvanta/ai/statistic/Heatmap.h"

#include "base/CheckedForms.h"
#include "base/TestHelpers.h"
#include "ai/statistic/StatisticTestUtils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

using namespace norvanta;
using namespace norvanta::stattest;
using nlohmann::json;
using testutil::bytesOf;
using testutil::errorOf;

namespace {

class HeatmapTest : public ::testing::Test
{
protected:
  std::unique_ptr<MockupContext> he = simulator(8, 8);

  // Takes one table through the whole sequence as a single chunk, with its own metadata standing
  // for the global one.
  std::shared_ptr<StatisticOutput> run(const std::vector<std::string>& names,
                                       const std::vector<std::vector<double>>& cols)
  {
    auto h = std::make_shared<Heatmap>(*he);
    auto d = encrypt(*he, plainFromColumns(names, cols));
    h->setMetadata(d->getMetadata());
    h->addData(*d);
    return h->compute();
  }
};

} // namespace

TEST_F(HeatmapTest, ListsEveryPairAndItsMirror)
{
  struct Case
  {
    std::vector<double> b;
    double corr;
  };
  // The second column is twice the first, then the first reversed, which gives correlations of
  // exactly 1 and -1.
  for (const Case& c : {Case{{2, 4, 6, 8}, 1}, Case{{4, 3, 2, 1}, -1}}) {
    const json r = run({"a", "b"}, {{1, 2, 3, 4}, c.b})->decryptDecode();
    // Cells come row by row, and both (a, b) and (b, a) are listed although their values are
    // equal.
    const std::vector<std::pair<std::string, std::string>> cells = {
        {"a", "a"}, {"a", "b"}, {"b", "a"}, {"b", "b"}};
    ASSERT_EQ(r["data"].size(), cells.size());
    for (size_t i = 0; i < cells.size(); ++i) {
      EXPECT_EQ(r["data"][i]["row"], cells[i].first);
      EXPECT_EQ(r["data"][i]["col"], cells[i].second);
      const double expected = cells[i].first == cells[i].second ? 1 : c.corr;
      EXPECT_NEAR(r["data"][i]["value"].get<double>(), expected, 1e-9);
    }
  }
}

TEST_F(HeatmapTest, NamesDecideTheMirrors)
{
  EXPECT_EQ(run({"a"}, {{1, 5, 2}})->decryptDecode()["data"].size(), 1u);
  EXPECT_EQ(run({"a", "b"}, {{1, 5, 2}, {3, 1, 0}})->decryptDecode()["data"].size(), 4u);
  // An output without names has no pairs, and its data is null, not an empty list.
  EXPECT_EQ(HeatmapOutput(*he).decryptDecode().dump(), "{\"data\":null}");
}

TEST_F(HeatmapTest, AddsChunksCentredOnTheGlobalMeans)
{
  // Chunks of 5 and 7 rows in tiles of 8 slots: unused slots in both.
  std::vector<double> a, b;
  for (int i = 0; i < 12; ++i) {
    a.push_back(i * 1.5 + (i % 3));
    b.push_back(20 - i + (i % 4) * 2.0);
  }
  auto first = encrypt(*he, plainFromColumns({"a", "b"}, {{a.begin(), a.begin() + 5},
                                                          {b.begin(), b.begin() + 5}}));
  auto second = encrypt(*he, plainFromColumns({"a", "b"}, {{a.begin() + 5, a.end()},
                                                           {b.begin() + 5, b.end()}}));
  // Both chunks must be merged before either is added, because each is centred on the mean of all
  // 12 rows. Centred on their own means, the chunks would lose the part of the covariance that
  // lies between them.
  AnalysisMetadata merged(*he);
  merged.add(first->getMetadata());
  merged.add(second->getMetadata());
  Heatmap h(*he);
  h.setMetadata(merged);
  // compute itself accepts a heatmap without data; the refusal comes when its output is decrypted.
  EXPECT_EQ(errorOf<std::out_of_range>([&] { h.compute()->decryptDecode(); }),
            "HeatmapOutput::decryptDecode() failed: column a has received no data yet: call "
            "addData with the encrypted data before compute");
  h.addData(*first);
  h.addData(*second);

  const PlainMoments pa = plainMoments(a), pb = plainMoments(b);
  double cov = 0;
  // The divisor is the row count less one, 12 - 1 = 11.
  for (int i = 0; i < 12; ++i)
    cov += (a[i] - pa.mean) * (b[i] - pb.mean) / 11;
  const double corr = cov / std::sqrt(pa.variance * pb.variance);
  const json r = h.compute()->decryptDecode();
  // Entry 1 is the pair (a, b) in the row-by-row order.
  EXPECT_NEAR(r["data"][1]["value"].get<double>(), corr, 1e-9);
  // This compares pointers: with no data added in between, compute hands out the same object
  // again.
  EXPECT_EQ(h.compute(), h.compute());
}

TEST_F(HeatmapTest, LoadRefusesColumnIndicesOutsideTheNames)
{
  auto out = run({"a", "b"}, {{1, 2, 3}, {3, 1, 2}});
  const std::string saved = bytesOf(*out);
  // The body of an empty output is its empty name list, the row counts, the entry count
  // and the sum count (8 bytes); the names a and b (4 + 2 bytes each) come before the first
  // index. The digest is made anew, so that the changed index reaches the output's own
  // checks.
  const size_t firstIndex =
      splitCheckedForm(bytesOf(HeatmapOutput(*he))).body.size() - 8 + 2 * (4 + 2);
  // With two names the valid indices are 0 and 1, so these are the nearest bad values on either
  // side.
  for (int bad : {-1, 2}) {
    CheckedForm patched = splitCheckedForm(saved);
    // Replaces the index in place with an int of the same 4 bytes, so nothing after it moves.
    std::memcpy(&patched.body[firstIndex], &bad, 4);
    std::istringstream in(patched.framed());
    HeatmapOutput target(*he);
    EXPECT_EQ(errorOf<std::runtime_error>([&] { target.load(in); }),
              "HeatmapOuput::loadImpl failed: invalid column index (" + std::to_string(bad) +
                  ") has been read from the given stream. Column indexes must be non-negative "
                  "and smaller than 2.");
    // The names come before the index in the stream and were read already, but must not show in
    // the target after the refusal.
    EXPECT_TRUE(target.getColumnNames().empty());
  }
  // The untouched bytes still load, so the refusals above are due to the patched index alone.
  std::istringstream in(saved);
  auto loaded = loadStatisticOutput(*he, in);
  EXPECT_EQ(loaded->decryptDecode().dump(), out->decryptDecode().dump());
}

// A column whose centred squares lie within what the noise and the rounding of doubles
// leave, a constant one of any size among them, has no spread to correlate: every pair
// with it is withheld by name (its correlations came back 3e-15, or 1 with itself), and the
// others are returned.
TEST_F(HeatmapTest, CorrelationsOfAConstantColumnAreWithheldNamingIt)
{
  const std::vector<double> a = {1, 2, 4, 7, 3}, b = {2, 1, 5, 6, 2};
  const PlainMoments pa = plainMoments(a), pb = plainMoments(b);
  double cov = 0;
  for (int i = 0; i < 5; ++i)
    cov += (a[i] - pa.mean) * (b[i] - pb.mean) / 4;
  const double corr = cov / std::sqrt(pa.variance * pb.variance);
  // Values such as 0.1 and 1/3 have no exact double, and large ones leave larger rounding errors,
  // so the centred squares need not come out as exactly 0.
  for (double constant : {0.1, 5.0, 0.0, -3e8, 1e9, 1.0 / 3}) {
    // The constant column stands between the others, so a and b must still be paired correctly
    // around it.
    const json r = run({"a", "c", "b"}, {a, std::vector<double>(5, constant), b})->decryptDecode();
    // Withheld pairs keep their cells with a null value, so the list still has 3 * 3 entries.
    ASSERT_EQ(r["data"].size(), 9u) << constant;
    for (const json& cell : r["data"]) {
      const std::string row = cell["row"], col = cell["col"];
      if (row == "c" || col == "c") {
        EXPECT_TRUE(cell["value"].is_null()) << constant << " " << cell;
        const std::string why = r["refused"][row][col];
        // rfind from position 0 tests for a prefix. The figures in the middle of the message
        // depend on the constant and are left unchecked.
        EXPECT_EQ(why.rfind("Column c may be constant: the sum of its centred squares, ", 0), 0u)
            << why;
        EXPECT_NE(why.find(", so its correlations are withheld."), std::string::npos) << why;
      } else {
        EXPECT_NEAR(cell["value"].get<double>(), row == col ? 1 : corr, 1e-9) << constant;
        // contains is asked before indexing, because reading an absent key of a const json is
        // undefined.
        EXPECT_FALSE(r["refused"].contains(row) && r["refused"][row].contains(col)) << r;
      }
    }
  }
}

TEST_F(HeatmapTest, UsesThreeLevelsPerChunk)
{
  Heatmap h(*he);
  auto d = encrypt(*he, plainFromColumns({"a", "b"}, {{1, 2, 3}, {3, 1, 2}}));
  h.setMetadata(d->getMetadata());
  h.addData(*d);
  auto out = std::dynamic_pointer_cast<HeatmapOutput>(h.compute());
  // The product for a pair sits 3 levels below the top of the chain, so a context needs at least
  // that many for a chunk.
  EXPECT_EQ(out->getCovariances().at({0, 1}).getChainIndex(), he->getTopChainIndex() - 3);
}

TEST_F(HeatmapTest, RefusesMoreColumnsThanItsPairsFitBeforeMakingAnyTile)
{
  const int most = Heatmap::maxColumns();
  // 446 columns make 446 * 447 / 2 = 99681 pairs, within the limit of 100000; one more makes 447 *
  // 448 / 2 = 100128.
  EXPECT_EQ(most * (most + 1) / 2 <= static_cast<int>(HeatmapOutput::maxLoadCount), true);
  EXPECT_GT((most + 1) * (most + 2) / 2, static_cast<int>(HeatmapOutput::maxLoadCount));
  auto metadataOf = [&](int columns) {
    std::vector<std::string> names;
    for (int j = 0; j < columns; ++j)
      names.push_back("c" + std::to_string(j));
    return encrypt(*he, plainFromColumns(names, std::vector<std::vector<double>>(
                                                    columns, std::vector<double>{1, 2})))
        ->getMetadata();
  };
  Heatmap h(*he);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { h.setMetadata(metadataOf(most + 1)); }),
            "Heatmap::setMetadata() failed: 447 columns make 100128 pairs of columns, each with "
            "a covariance tile, while a heatmap holds at most 100000 pairs (446 columns).");
  // After the refusal the heatmap has no columns, and the largest allowed number is then accepted
  // by the same object.
  EXPECT_TRUE(h.compute()->decryptDecode()["data"].is_null());
  h.setMetadata(metadataOf(most));
}

TEST_F(HeatmapTest, AFailureInAnyPairArrivesAsAnExceptionAndAddsNothing)
{
  const AnalysisDataPlain plain =
      plainFromColumns({"a", "b", "c"}, {{1, 2, 3}, {3, 1, 2}, {2, 2, 5}});
  auto d = encrypt(*he, plain);
  // No level is left for the products.
  AnalysisData spent(*he);
  // Encrypts the same table at chain index 0, where no multiplication is possible any more.
  spent.encodeEncrypt(plain, 0);
  AnalysisMetadata merged(*he);
  merged.add(d->getMetadata());
  merged.add(spent.getMetadata());
  Heatmap h(*he);
  h.setMetadata(merged);
  h.addData(*d);
  // The state is kept as bytes, not as the pointer, since compute may return the same object later
  // and a change would then show on both sides.
  const std::string before = bytesOf(*h.compute());
  EXPECT_THROW(h.addData(spent), std::invalid_argument);
  EXPECT_EQ(bytesOf(*h.compute()), before);
}
