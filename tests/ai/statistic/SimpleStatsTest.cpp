/*
 * Checks the simple statistics of encrypted columns by feeding in small tables whose moments can
 * be worked out by hand and comparing the decrypted results. Tests that need encryption share a
 * fixture with one simulated context, and its helper takes a column through the order the
 * statistic needs: merge the metadata of the chunks, set it, add the chunks, compute, decrypt.
 * Other tests cover refused configurations, what an output keeps through saving and loading, saved
 * forms altered byte by byte, and the levels consumed. The normal quantiles and Student's t
 * figures behind the confidence interval are checked without encryption.
 */
#include "norvanta/ai/statistic/MeanInterval.h"
#include "norvanta/ai/statistic/SimpleStats.h"

#include "base/CheckedForms.h"
#include "base/TestHelpers.h"
#include "ai/statistic/StatisticTestUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include <sstream>

using namespace norvanta;
using namespace norvanta::stattest;
using nlohmann::json;
using testutil::errorOf;

namespace {

// GoogleTest builds a new fixture for each test, so no test sees another's context. The context is
// a member, so it outlives the statistics and chunks that a test body creates from it as local
// variables.
class SimpleStatsTest : public ::testing::Test
{
protected:
  std::unique_ptr<MockupContext> he = simulator(8, 8);

  // The decrypted output of one column fed in chunks of at most chunkRows rows.
  json run(SimpleStats& s, const std::vector<double>& values, size_t chunkRows = 1000)
  {
    // The metadata of all chunks has to be complete before the first chunk is added, because a
    // statistic accepts metadata only once. That is why the chunks are encrypted and kept in a
    // first pass and added in a second. For the same reason a statistic can go through this helper
    // only once.
    AnalysisMetadata merged(*he);
    std::vector<std::shared_ptr<AnalysisData>> chunks;
    for (size_t start = 0; start < values.size(); start += chunkRows) {
      // The last chunk is cut to the rows left: 8 values in chunks of 3 give the rows 0 to 2, 3 to
      // 5, and 6 to 7.
      const size_t end = std::min(values.size(), start + chunkRows);
      chunks.push_back(encrypt(
          *he, plainFromColumns({"x"}, {std::vector<double>(values.begin() + start,
                                                            values.begin() + end)})));
      merged.add(chunks.back()->getMetadata());
    }
    s.setMetadata(merged);
    for (const auto& c : chunks)
      s.addData(*c);
    return s.compute()->decryptDecode();
  }
};

} // namespace

TEST(SimpleStatsZTest, GivesTheTwoSidedCriticalValues)
{
  // The argument is the two-sided level, not a cumulative probability: 0.95 leaves 0.025 in each
  // tail, so the result is the 0.975 quantile. The inverse at 0.025 below gives the same figure
  // with a minus sign.
  EXPECT_NEAR(SimpleStats::getZValue(0.95), 1.959964, 1e-6);
  EXPECT_NEAR(SimpleStats::getZValue(0.9), 1.644854, 1e-6);
  EXPECT_NEAR(SimpleStats::getZValue(0.99), 2.575829, 1e-6);
  EXPECT_EQ(SimpleStats::inverseNormalCdf(0.5), 0.0);
  EXPECT_NEAR(SimpleStats::inverseNormalCdf(0.025), -1.959964, 1e-6);
  // A probability above 1 has no quantile, and the function throws instead of returning NaN.
  EXPECT_THROW(SimpleStats::inverseNormalCdf(1.5), std::domain_error);
}

// By hand: the deviations from 2.5 are -1.5, -0.5, 0.5 and 1.5, and their squares add up to 5, so
// the variance is 5 / 3. The fourth powers add up to 10.25, and 10.25 / 3 over the squared
// variance 25 / 9 is 1.23. The fourth moment is therefore divided by n - 1 too, and no 3 is
// subtracted from the kurtosis. The interval is 2.5 -/+ 1.959964 * 1.290994 / 2.
TEST_F(SimpleStatsTest, DecodesTheFourValueExample)
{
  SimpleStats s(*he);
  const json r = run(s, {1, 2, 3, 4});
  EXPECT_NEAR(r["mean"]["x"].get<double>(), 2.5, 1e-6);
  EXPECT_NEAR(r["variance"]["x"].get<double>(), 1.666667, 1e-6);
  EXPECT_NEAR(r["std"]["x"].get<double>(), 1.290994, 1e-6);
  EXPECT_NEAR(r["skewness"]["x"].get<double>(), 0, 1e-6);
  EXPECT_NEAR(r["kurtosis"]["x"].get<double>(), 1.23, 1e-6);
  EXPECT_NEAR(r["confidence_interval"]["x"][0].get<double>(), 1.234849, 1e-6);
  EXPECT_NEAR(r["confidence_interval"]["x"][1].get<double>(), 3.765151, 1e-6);
}

TEST_F(SimpleStatsTest, DecodesEightValuesInChunksWithAnyKurtosisScale)
{
  // Chunks of 3 rows leave unused slots in every chunk's tile.
  for (double scale : {0.001, 0.01, 0.5}) {
    SimpleStats s(*he);
    // A scale for a column that the data does not have is accepted and has no effect on the
    // results.
    s.init({{"kurtosis_scales", {{"x", scale}, {"unused", 7.0}}}});
    // The deviations from the mean 5 are -3, -1, -1, -1, 0, 0, 2 and 4. Their squares add up to
    // 32, their cubes to 42 and their fourth powers to 356, each divided by 7. The variance is 32
    // / 7 = 4.571429, the skewness 6 / 4.571429^1.5 = 0.613866 and the kurtosis 50.857143 /
    // 4.571429^2 = 2.433594.
    const json r = run(s, {2, 4, 4, 4, 5, 5, 7, 9}, 3);
    EXPECT_NEAR(r["mean"]["x"].get<double>(), 5, 1e-6) << scale;
    EXPECT_NEAR(r["variance"]["x"].get<double>(), 4.571429, 1e-6) << scale;
    EXPECT_NEAR(r["std"]["x"].get<double>(), 2.138090, 1e-6) << scale;
    EXPECT_NEAR(r["skewness"]["x"].get<double>(), 0.613866, 1e-6) << scale;
    EXPECT_NEAR(r["kurtosis"]["x"].get<double>(), 2.433594, 1e-6) << scale;
  }
}

// The moment scale is divided out again: without noise every statistic is as unscaled,
// whatever the scale, and the output keeps the scale through saving.
TEST_F(SimpleStatsTest, MomentScalesLeaveTheStatisticsAsTheyAre)
{
  for (double scale : {0.5, 1.0, 3.0}) {
    SimpleStats s(*he);
    s.init({{"moment_scales", {{"x", scale}}}, {"kurtosis_scales", {{"x", 0.1}}}});
    const json r = run(s, {2, 4, 4, 4, 5, 5, 7, 9}, 3);
    EXPECT_NEAR(r["variance"]["x"].get<double>(), 4.571429, 1e-6) << scale;
    EXPECT_NEAR(r["std"]["x"].get<double>(), 2.138090, 1e-6) << scale;
    // The looser tolerance allows for the rounded std and quantile in the expected value, which is
    // about 6.4816.
    EXPECT_NEAR(r["confidence_interval"]["x"][1].get<double>(),
                5 + 2.138090 * 1.959964 / std::sqrt(8.0), 1e-5)
        << scale;
    EXPECT_NEAR(r["skewness"]["x"].get<double>(), 0.613866, 1e-6) << scale;
    EXPECT_NEAR(r["kurtosis"]["x"].get<double>(), 2.433594, 1e-6) << scale;
    EXPECT_EQ(r["refused"], json::object());
    std::stringstream ss;
    s.compute()->save(ss);
    auto loaded = std::dynamic_pointer_cast<SimpleStatsOutput>(loadStatisticOutput(*he, ss));
    ASSERT_TRUE(loaded);
    // The moment scale is kept as it was configured, whereas the output holds the square of a
    // kurtosis scale.
    EXPECT_EQ(loaded->getMomentScales().at("x"), scale);
    EXPECT_EQ(loaded->decryptDecode().dump(), r.dump());
  }
}

// The factor is z / sqrt(n), here 1.959964 / 10 for 100 rows, so only the row count matters and
// the values can be arbitrary. It is fixed when the metadata is set: the later change of level to
// 0.5 must not reach an output that already exists.
TEST_F(SimpleStatsTest, ConfidenceFactorUsesTheLevelAtSetMetadata)
{
  std::vector<double> hundred(100);
  for (int i = 0; i < 100; ++i)
    hundred[i] = i % 7;
  SimpleStats s(*he);
  run(s, hundred, 40);
  auto out = std::dynamic_pointer_cast<SimpleStatsOutput>(s.compute());
  EXPECT_NEAR(out->getConfidenceFactor(), 0.1959964, 1e-7);
  s.init({{"confidence_level", 0.5}});
  EXPECT_NEAR(out->getConfidenceFactor(), 0.1959964, 1e-7);
  // Both calls return the same object and not two equal copies, so an output held by a caller is
  // the one that the statistic itself uses.
  EXPECT_EQ(s.compute(), s.compute());
}

// A configuration takes effect as a whole or not at all. Each refused one below also tries to set
// something valid or to replace the scale 0.01 of column x, and the end of the test finds x still
// at 0.01, y at the default and the level at 0.95. Among the refused scales, 1e-200 is positive,
// but its square underflows to 0.
TEST_F(SimpleStatsTest, RefusedConfigurationsChangeNothing)
{
  SimpleStats s(*he);
  s.init({{"kurtosis_scales", {{"x", 0.01}}}});
  for (double bad : {0.0, -0.5, 1.0, 1.5}) {
    const json config = {{"confidence_level", bad}, {"kurtosis_scales", {{"x", 0.5}}}};
    EXPECT_THROW(s.init(config), std::invalid_argument) << bad;
  }
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { s.init({{"confidence_level", 1.5}}); }),
            "SimpleStats initialization failed: \"confidence_leve\" parameter must be in the "
            "range (0, 1), while the given confidence_level is 1.500000.");
  EXPECT_EQ(errorOf<std::invalid_argument>(
                [&] { s.init({{"kurtosis_scales", {{"y", 0.5}, {"x", "big"}}}}); }),
            "SimpleStats initialization failed: the kurtosis scale of column x must be a number, "
            "while the given value is \"big\" (type must be number, but is string).");
  EXPECT_THROW(s.init({{"moment_scales", json::array({2})}}), std::invalid_argument);
  // The output divides the fourth moment by the square of the scale.
  for (double bad : {0.0, 1e-200, std::numeric_limits<double>::infinity()})
    EXPECT_THROW(s.init({{"kurtosis_scales", {{"y", 0.5}, {"x", bad}}}}), std::invalid_argument)
        << bad;
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { s.init({{"kurtosis_scales", {{"x", 0}}}}); }),
            "SimpleStats initialization failed: the kurtosis scale of column x must be a number "
            "whose square is a positive finite double, while the given scale is 0.");
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { s.init({{"confidence_level", "high"}}); }),
            "SimpleStats initialization failed: \"confidence_level\" must be a number, while "
            "the given value is \"high\" (type must be number, but is string).");
  // A configuration that is not a JSON object, such as null or an array, is ignored without an
  // error.
  s.init(json());
  s.init(json::array({1, 2}));
  EXPECT_EQ(s.getConfidenceLevel(), 0.95);
  // Scales are configured by column name but read by column index, so they can be looked up only
  // once metadata has given the names an order: x is 0 and y is 1. Index 2 is then the first one
  // out of range.
  auto names = encrypt(*he, plainFromColumns({"x", "y"}, {{1, 2}, {3, 4}}));
  s.setMetadata(names->getMetadata());
  EXPECT_EQ(s.getKurtosisScale(0), 0.01);
  EXPECT_EQ(s.getKurtosisScale(1), SimpleStats::DEFAULT_KURTOSIS_SCALE);
  CTileTensor t = names->getData();
  EXPECT_THROW(s.applyKurtosisScale(t, 2), std::out_of_range);
  EXPECT_THROW(s.applyKurtosisScale(t, -1), std::out_of_range);
}

TEST_F(SimpleStatsTest, OutputNeedsDataAndKeepsItsScalesThroughSaving)
{
  SimpleStats s(*he);
  s.init({{"kurtosis_scales", {{"x", 0.02}}}});
  auto d = encrypt(*he, plainFromColumns({"x"}, {{1, 2, 3, 4}}));
  s.setMetadata(d->getMetadata());
  // Computing without data is allowed and returns an output; the refusal comes when that output is
  // decrypted.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { s.compute()->decryptDecode(); }),
            "SimpleStatsOutput::decryptDecode() failed: column x has received no data yet: call "
            "addData with the encrypted data before compute");
  s.addData(*d);
  std::stringstream ss;
  s.compute()->save(ss);
  auto loaded = std::dynamic_pointer_cast<SimpleStatsOutput>(loadStatisticOutput(*he, ss));
  ASSERT_TRUE(loaded);
  // The output holds the square of the configured scale, 0.02 * 0.02 = 0.0004, since the fourth
  // moment carries the scale twice.
  EXPECT_NEAR(loaded->getKurtosisScales().at("x"), 0.0004, 1e-15);
  EXPECT_EQ(loaded->decryptDecode().dump(), s.compute()->decryptDecode().dump());
  EXPECT_NEAR(loaded->decryptDecode()["kurtosis"]["x"].get<double>(), 1.23, 1e-6);
  double k = 1;
  // The loaded output has a single column, so index 1 is already past the end.
  EXPECT_THROW(loaded->unscaleKurtosis(k, 1), std::out_of_range);

  // A saved form whose scale (the last eight bytes of its body) is 0 is refused, its
  // digest made anew so that the change reaches the output's own checks.
  CheckedForm form = splitCheckedForm(ss.str());
  std::fill(form.body.end() - 8, form.body.end(), '\0');
  std::istringstream zero(form.framed());
  EXPECT_EQ(errorOf<std::runtime_error>([&] { loadStatisticOutput(*he, zero); }),
            "SimpleStatsOutput::loadImpl: the saved kurtosis scale of column x is 0, where a "
            "positive finite number is needed");
}

// The bounds of the noise read the rows' values from the squares, which hold them divided
// by the row count minus 1: the count travels with the output, and a count that no
// statistics are computed over is refused.
TEST_F(SimpleStatsTest, OutputKeepsItsRowCountThroughSaving)
{
  SimpleStats s(*he);
  const json r = run(s, {2, 4, 4, 4, 5, 5, 7, 9}, 3);
  std::stringstream ss;
  s.compute()->save(ss);
  auto loaded = std::dynamic_pointer_cast<SimpleStatsOutput>(loadStatisticOutput(*he, ss));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(8, loaded->getNumRows());
  EXPECT_EQ(loaded->decryptDecode().dump(), r.dump());
  // The count and the rows added follow the confidence factor, at the start of the body;
  // the digest is made anew, so that the changed counts reach the output's own checks.
  const CheckedForm form = splitCheckedForm(ss.str());
  const double factor = loaded->getConfidenceFactor();
  // The raw bytes of a value as this machine holds them, to be compared with the saved body and
  // spliced into it.
  auto bytes = [](const auto& v) {
    return std::string(reinterpret_cast<const char*>(&v), sizeof(v));
  };
  const int64_t eight = 8, nine = 9, four = 4, one = 1;
  // The replacements below depend on this layout, so the test stops here if it has changed: 8
  // bytes of confidence factor, 8 of row count, 8 of rows added.
  ASSERT_EQ(0u, form.body.find(bytes(factor) + bytes(eight) + bytes(eight)));
  for (const auto& [counts, message] : std::vector<std::pair<std::string, std::string>>{
           {bytes(one) + bytes(one), "SimpleStatsOutput::loadImpl: the saved row count is 1, "
                                     "where 2 to 2147483647 rows are needed"},
           {bytes(eight) + bytes(nine), "SimpleStatsOutput::loadImpl: the saved output counts 9 "
                                        "rows added of the 8 that its metadata counts, missing "
                                        "no chunk, which no statistic leaves"},
           {bytes(eight) + bytes(four), "SimpleStatsOutput::loadImpl: the saved output counts 4 "
                                        "rows added of the 8 that its metadata counts, missing "
                                        "no chunk, which no statistic leaves"}}) {
    CheckedForm bad = form;
    // Offset 8 skips the confidence factor, and the 16 bytes from there are the two counts. The
    // pairs tried are one row in all, more rows added than counted, and fewer rows added although
    // no chunk is missing.
    bad.body.replace(8, 16, counts);
    std::istringstream in(bad.framed());
    EXPECT_EQ(errorOf<std::runtime_error>([&] { loadStatisticOutput(*he, in); }), message);
  }
}

TEST_F(SimpleStatsTest, OutputWithoutColumnsIsNullAndSaysWhy)
{
  const json r = SimpleStatsOutput(*he).decryptDecode();
  // The eight keys are the six statistics, the name of the interval method and the object of
  // refusals. An output without columns explains itself in that object instead of throwing, unlike
  // one that has columns but no data.
  ASSERT_EQ(r.size(), 8u);
  EXPECT_TRUE(r.at("confidence_interval_method").is_null());
  for (const char* key : {"mean", "variance", "std", "skewness", "kurtosis", "confidence_interval"}) {
    EXPECT_TRUE(r.at(key).is_null()) << key;
    EXPECT_EQ(r.at("refused").at(key),
              "the statistic has received no data: call setMetadata and then addData with the "
              "encrypted data before compute")
        << key;
  }
}

// Pins the levels that one chunk consumes, counted down from the fresh ciphertexts at the top of
// the chain: the fourth moment ends four below it and the second moment three. A change that needs
// one more multiplication in sequence shows up here.
TEST_F(SimpleStatsTest, UsesFourLevelsPerChunk)
{
  SimpleStats s(*he);
  auto d = encrypt(*he, plainFromColumns({"x"}, {{1, 2, 3}}));
  s.setMetadata(d->getMetadata());
  s.addData(*d);
  auto out = std::dynamic_pointer_cast<SimpleStatsOutput>(s.compute());
  EXPECT_EQ(out->getFourthMoments()[0].getChainIndex(), he->getTopChainIndex() - 4);
  EXPECT_EQ(out->getSecondMoments()[0].getChainIndex(), he->getTopChainIndex() - 3);
}

// The interval is the normal one, mean -/+ z std / sqrt(n), at every n; the output names it,
// says from what row count it holds its level for normal data (30 rows at 0.95), and below
// that how often it covers the mean and which t interval would: at n = 2 it covers 0.70 of
// the time, where the t interval, 6.5 times as wide, covers 0.95 (scipy's
// 2 t.cdf(1.96, n - 1) - 1 and t.ppf(0.975, n - 1)).
TEST_F(SimpleStatsTest, NamesItsIntervalAndFromWhatRowCountItHolds)
{
  struct Case
  {
    int rows;
    // What follows the common formula text: a warning with the coverage reached for counts below
    // 30, a plain confirmation from there on.
    std::string tail;
  };
  const std::string formula = "mean -/+ 1.96 std / sqrt(n), the normal interval of level 0.95 "
                              "(z = 1.96 its normal quantile): for normal data it holds that "
                              "level, missing the mean at most 1.2 times as often, from n = 30 "
                              "rows on";
  const std::vector<Case> cases = {
      {2, "; over these 2 rows it covers the mean 0.7 of the time, where the t interval, mean "
          "-/+ 12.7 std / sqrt(n), covers it 0.95."},
      {3, "; over these 3 rows it covers the mean 0.811 of the time, where the t interval, "
          "mean -/+ 4.3 std / sqrt(n), covers it 0.95."},
      {5, "; over these 5 rows it covers the mean 0.878 of the time, where the t interval, "
          "mean -/+ 2.78 std / sqrt(n), covers it 0.95."},
      {200, ", as over these 200 rows."}};
  for (const Case& c : cases) {
    std::vector<double> values(c.rows);
    for (int i = 0; i < c.rows; ++i)
      values[i] = 4 + 2 * (i % 2) + 0.25 * (i % 7);
    SimpleStats s(*he);
    // Chunks of 3 rows spread the 200 rows over 67 chunks, while the 2 rows fit in one, so the
    // interval is checked with and without summing over chunks.
    const json r = run(s, values, 3);
    const PlainMoments p = plainMoments(values);
    const double half = 1.959963984540054 * std::sqrt(p.variance / c.rows);
    EXPECT_NEAR(r["confidence_interval"]["x"][0].get<double>(), p.mean - half, 1e-9) << c.rows;
    EXPECT_NEAR(r["confidence_interval"]["x"][1].get<double>(), p.mean + half, 1e-9) << c.rows;
    EXPECT_EQ(r["confidence_interval_method"], formula + c.tail);
  }
}

TEST(MeanIntervalTest, CoversAsStudentsTSays)
{
  // scipy: 2 t.cdf(z, n - 1) - 1 and t.ppf(0.975, n - 1), z = norm.ppf(0.975).
  const double z = 1.959963984540054;
  struct Case
  {
    int64_t rows;
    double coverage, t;
  };
  // Both functions take the row count and subtract 1 for the degrees of freedom themselves. The
  // counts 29 and 30 lie on either side of the limit tested below: at 0.95 the interval may miss
  // 1.2 * 0.05 = 0.06 of the time, and it misses 0.060021 at 29 rows but 0.059672 at 30.
  for (const Case& c : {Case{2, 0.6996523724985437, 12.706204736174694},
                        Case{3, 0.8109375885315386, 4.302652729749462},
                        Case{5, 0.8784403402128016, 2.7764451051977934},
                        Case{29, 0.9399788584399793, 2.0484071417952454},
                        Case{30, 0.9403277958345668, 2.045229642132703},
                        Case{200, 0.948603924752498, 1.9719565442517533}}) {
    EXPECT_NEAR(MeanInterval::coverage(z, c.rows), c.coverage, 1e-9) << c.rows;
    EXPECT_NEAR(MeanInterval::tQuantile(0.95, c.rows), c.t, 1e-9) << c.rows;
  }
  EXPECT_NEAR(MeanInterval::levelOf(z), 0.95, 1e-12);
  // The least n whose interval misses at most 1.2 times as often as its level says.
  for (const auto& [level, from] :
       std::vector<std::pair<double, int64_t>>{{0.5, 3}, {0.9, 17}, {0.95, 30}, {0.99, 75}})
    EXPECT_EQ(MeanInterval::holdsFrom(SimpleStats::getZValue(level)), from) << level;
  // One row leaves no degrees of freedom for a t distribution, and a z of 0 gives an interval
  // without width, so neither has an answer.
  EXPECT_THROW(MeanInterval::coverage(z, 1), std::invalid_argument);
  EXPECT_THROW(MeanInterval::holdsFrom(0), std::invalid_argument);
}
