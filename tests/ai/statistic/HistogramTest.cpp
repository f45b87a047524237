#include "norvanta/ai/statistic/Histogram.h"
#include "norvanta/base/BinIoUtils.h"

#include "base/CheckedForms.h"
#include "base/TestHelpers.h"
#include "ai/statistic/StatisticTestUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <sstream>

using namespace norvanta;
using namespace norvanta::stattest;
using nlohmann::json;
using testutil::bytesOf;
using testutil::errorOf;

namespace {

class HistogramTest : public ::testing::Test
{
protected:
  std::unique_ptr<MockupContext> he = simulator(8, 24);

  // Bounds [0, 10] in 5 bins: edges 0, 2, 4, 6, 8, 10. Every value lies on an edge or
  // at least 1% of the scaled range from every edge.
  const json bounds = {{"bins", 5}, {"lower_bounds", {{"x", 0}}}, {"upper_bounds", {{"x", 10}}}};

  std::vector<double> edges(const CTileTensor& t) const
  {
    const DoubleTensor d = TTEncoder(*he).decryptDecodeDouble(t);
    std::vector<double> v;
    for (int j = 0; j < d.getDimSize(1); ++j)
      v.push_back(d.at(0, j));
    return v;
  }

  std::vector<double> samples(const json& r, const std::string& name) const
  {
    std::vector<double> v;
    for (const json& bin : r.at(name).at("bins"))
      v.push_back(bin.at("samples").get<double>());
    return v;
  }
};

} // namespace

TEST_F(HistogramTest, ReadsItsConfigurationOrNothing)
{
  Histogram h(*he);
  EXPECT_EQ(h.getNumBins(), 5);
  EXPECT_EQ(h.getGRep(), 3);
  EXPECT_EQ(h.getFRep(), 1);
  h.init({{"bins", 10.0}, {"grep", 4}, {"frep", 2}});
  EXPECT_EQ(h.getNumBins(), 10);
  const std::vector<json> refused = {{{"bins", 0}},
                                     {{"grep", -1}},
                                     {{"frep", -2}, {"bins", 3}},
                                     {{"bins", "many"}},
                                     {{"bins", 10.7}},
                                     {{"bins", true}},
                                     {{"bins", uint64_t(1) << 63}},
                                     {{"lower_bounds", {{"x", true}}}},
                                     {{"lower_bounds", json::array({1, 2})}},
                                     {{"lower_bounds", {{"x", 5}}}, {"upper_bounds", {{"x", 1}}}},
                                     {{"lower_bounds", {{"x", 1}}}, {"upper_bounds", {{"x", 1}}}},
                                     {{"grep", 0}},
                                     {{"frep", 0}},
                                     {{"bin", 10}},
                                     {{"lower_bounds", {{"x", NAN}}}},
                                     {{"upper_bounds", {{"x", -INFINITY}}}},
                                     {{"lower_bounds", {{"x", 1000}}}, {"upper_bounds", {{"x", 1001}}}}};
  for (const json& bad : refused) {
    EXPECT_THROW(h.init(bad), std::invalid_argument) << bad;
    EXPECT_EQ(h.getNumBins(), 10) << bad;
    EXPECT_EQ(h.getGRep(), 4) << bad;
    EXPECT_EQ(h.getFRep(), 2) << bad;
  }
  EXPECT_EQ(errorOf<std::invalid_argument>([&] {
              h.init({{"lower_bounds", {{"x", 5}}}, {"upper_bounds", {{"x", 1.5}}}});
            }),
            "Histogram initialization failed: the lower bound 5 of column x must be finite and "
            "lie below its upper bound 1.5.");
  // Each refusal names the key, what it takes and the value given.
  const std::vector<std::pair<json, std::string>> said = {
      {{{"bins", "ten"}},
       "Histogram initialization failed: \"bins\" must be an integer of at least 1, while the "
       "given value is \"ten\"."},
      {{{"grep", 2.5}},
       "Histogram initialization failed: \"grep\" must be an integer of at least 1, while the "
       "given value is 2.5."},
      {{{"bin", 10}, {"grep", 3}},
       "Histogram initialization failed: there is no setting \"bin\": the settings of "
       "\"histogram\" are \"bins\", \"frep\", \"grep\", \"lower_bounds\" and "
       "\"upper_bounds\"."},
      {{{"lower_bounds", {{"x", NAN}}}},
       "Histogram initialization failed: the lower bound of column x must be a finite number, "
       "while the given value is nan."},
      // Bins of 0.2 that the sign sees as 0.002 of its range, as bounds far from 0 make them.
      {{{"lower_bounds", {{"x", 1000}}}, {"upper_bounds", {{"x", 1001}}}, {"bins", 5},
        {"grep", 3}, {"frep", 1}},
       "Histogram initialization failed: \"grep\" 3 and \"frep\" 1 cannot separate the 5 bins "
       "of column x: between its bounds 1000 and 1001 a bin is 0.2 wide, while a value within "
       "0.298 of a bin edge may be counted in the neighbouring bin; \"grep\" 4 with \"frep\" "
       "1 (0.43 of a bin's width) separates them."},
      {{{"upper_bounds", {{"x", "high"}}}},
       "Histogram initialization failed: the upper bound of column x must be a number, while "
       "the given value is \"high\" (type must be number, but is string)."},
      {{{"lower_bounds", 3}},
       "Histogram initialization failed: \"lower_bounds\" must be an object that maps column "
       "names to numbers, while the given value is 3."}};
  for (const auto& [bad, message] : said)
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { h.init(bad); }), message);
}

TEST_F(HistogramTest, TakesEdgesFromBoundsOrFromTheMetadata)
{
  auto d = encrypt(*he, plainFromColumns({"x", "y"}, {{0.1, 0.9, 0.5}, {1, 2, 3}}));
  Histogram h(*he);
  h.init({{"bins", 4}, {"lower_bounds", {{"x", 0}, {"y", 1}}}, {"upper_bounds", {{"x", 1}}}});
  h.setMetadata(d->getMetadata());
  CTileTensor lower(*he), upper(*he);
  h.getHistogramBins(lower, upper, d->getMetadata(), 0);
  stattest::expectNear({0, 0.25, 0.5, 0.75}, edges(lower), 1e-12);
  stattest::expectNear({0.25, 0.5, 0.75, 1}, edges(upper), 1e-12);
  // y has only a lower bound: the metadata's limits 0.95 .. 3.15 apply.
  h.getHistogramBins(lower, upper, d->getMetadata(), 1);
  stattest::expectNear({0.95, 1.5, 2.05, 2.6}, edges(lower), 1e-9);
  stattest::expectNear({1.5, 2.05, 2.6, 3.15}, edges(upper), 1e-9);
}

TEST_F(HistogramTest, CountsEveryValueInExactlyOneBin)
{
  // Bins [0, 2), [2, 4), ..., [8, 10]: a value on an inner edge opens the upper bin,
  // and the top edge closes the last one.
  struct Case
  {
    std::vector<double> values;
    std::vector<double> samples;
  };
  const std::vector<Case> cases = {
      {{1, 3, 3.5, 4, 5, 7, 9, 9.5}, {1, 2, 2, 1, 2}},
      {{0, 2, 4, 6, 8, 10}, {1, 1, 1, 1, 2}},
      {{1.85, 2.15, 5.85, 6.15, 9.85}, {1, 1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    auto d = encrypt(*he, plainFromColumns({"x"}, {c.values}));
    Histogram h(*he);
    h.init(bounds);
    h.setMetadata(d->getMetadata());
    EXPECT_EQ(errorOf<std::runtime_error>([&] { h.compute()->decryptDecode(); }),
              "HistogramOutput::decryptDecode() failed: column x has received no data yet: call "
              "addData with the encrypted data before compute");
    h.addData(*d);
    const json r = h.compute()->decryptDecode();
    EXPECT_EQ(samples(r, "x"), c.samples) << r.dump();
    EXPECT_EQ(r["x"]["bins"][2]["min"].get<double>(), 4);
    EXPECT_EQ(r["x"]["bins"][2]["max"].get<double>(), 6);
  }
  // One bin, and edges from the metadata, whose limits enclose every value.
  auto d = encrypt(*he, plainFromColumns({"x"}, {{-3, 0, 2, 2, 7}}));
  for (int bins : {1, 3}) {
    Histogram h(*he);
    h.init({{"bins", bins}});
    h.setMetadata(d->getMetadata());
    h.addData(*d);
    const std::vector<double> counts = samples(h.compute()->decryptDecode(), "x");
    EXPECT_EQ(std::accumulate(counts.begin(), counts.end(), 0.0), 5) << bins;
  }
}

TEST_F(HistogramTest, AddsChunksWithBoundsAndRefusesThemWithout)
{
  auto first = encrypt(*he, plainFromColumns({"x"}, {{1, 3, 5}}));
  auto second = encrypt(*he, plainFromColumns({"x"}, {{7, 9.5, 0.5, 6.5}}));
  AnalysisMetadata merged(*he);
  merged.add(first->getMetadata());
  merged.add(second->getMetadata());

  Histogram without(*he);
  without.init({{"lower_bounds", {{"x", 0}}}, {"upper_bounds", {{"y", 10}}}});
  without.setMetadata(merged);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { without.addData(*first); }),
            "The lower and upper bounds on column x are not fully provided. Computing a "
            "histogram on more than one chunk of data requires providing lower and upper "
            "bounds on all of the histogram columns.");
  auto untouched = std::dynamic_pointer_cast<HistogramOutput>(without.compute());
  EXPECT_FALSE(untouched->getHistograms()[0].counts.isPackedTensor());

  Histogram h(*he);
  h.init(bounds);
  h.setMetadata(merged);
  h.addData(*first);
  h.addData(*second);
  EXPECT_EQ(samples(h.compute()->decryptDecode(), "x"), (std::vector<double>{2, 1, 1, 2, 1}));
}

TEST_F(HistogramTest, OutputRoundsEdgesAndSurvivesSaving)
{
  auto d = encrypt(*he, plainFromColumns({"x", "y"}, {{0.1, 0.5, 0.9}, {0.2, 0.2, 0.8}}));
  Histogram h(*he);
  h.init({{"bins", 3},
          {"lower_bounds", {{"x", 0}, {"y", 0}}},
          {"upper_bounds", {{"x", 1}, {"y", 1}}}});
  h.setMetadata(d->getMetadata());
  h.addData(*d);
  const json r = h.compute()->decryptDecode();
  EXPECT_EQ(r["x"]["bins"][0]["max"].get<double>(), 0.33);
  EXPECT_EQ(r["x"]["bins"][1]["max"].get<double>(), 0.67);
  EXPECT_EQ(samples(r, "y"), (std::vector<double>{2, 0, 1}));

  std::stringstream ss;
  h.compute()->save(ss);
  EXPECT_EQ(loadStatisticOutput(*he, ss)->decryptDecode().dump(), r.dump());
  EXPECT_TRUE(HistogramOutput(*he).decryptDecode().is_null());
}

TEST_F(HistogramTest, CountsLevelsPerChunk)
{
  // Bounds: scaling, the signs side by side (3 levels per composition step) and the
  // mask that clears the slots past the rows. Metadata limits add the width's scalar
  // product and the product with the encrypted scale.
  struct Case
  {
    json config;
    int levels;
  };
  const std::vector<Case> cases = {{bounds, 14}, {{{"bins", 5}}, 16}};
  for (const Case& c : cases) {
    auto d = encrypt(*he, plainFromColumns({"x"}, {{1, 3, 5}}));
    Histogram h(*he);
    h.init(c.config);
    h.setMetadata(d->getMetadata());
    h.addData(*d);
    auto out = std::dynamic_pointer_cast<HistogramOutput>(h.compute());
    EXPECT_EQ(out->getHistograms()[0].counts.getChainIndex(), he->getTopChainIndex() - c.levels)
        << c.config;
  }
}

TEST_F(HistogramTest, OutputRoundsEverySlotBeforeSumming)
{
  // A saved output written by hand: one column, one bin [1/3, 2/3) whose count tile
  // holds 0.5, 0.4 and 1.6 in its first slots, its body framed with its digest.
  const std::string header = splitCheckedForm(bytesOf(HistogramOutput(*he))).header;
  HistogramBins b(*he);
  TTEncoder enc(*he);
  TTShape edgeShape({8, 1});
  edgeShape.setOriginalSizes({1, 1});
  edgeShape.getDim(0).setNumDuplicated(8);
  enc.encodeEncrypt(b.lowerLimits, edgeShape, 1.0 / 3);
  enc.encodeEncrypt(b.upperLimits, edgeShape, 2.0 / 3);
  DoubleTensor counts({8, 1});
  counts.at(0, 0) = 0.5;
  counts.at(1, 0) = 0.4;
  counts.at(2, 0) = 1.6;
  enc.encodeEncrypt(b.counts, TTShape({8, 1}), counts);
  std::stringstream body;
  BinIoUtils::writeStringVector(body, {"x"});
  RowCounts{3, 3, ""}.save(body);
  b.save(body);
  std::stringstream ss(CheckedForm{header, body.str()}.framed());
  const json r = loadStatisticOutput(*he, ss)->decryptDecode();
  EXPECT_EQ(r.dump(), R"({"x":{"bins":[{"max":0.67,"min":0.33,"samples":3.0}]}})");
}

// Values outside a column's bounds are counted in no bin while the sign steps take them,
// within the bounds' widened width of both bounds (35 to 65 for bounds 40 and 60); one
// beyond that (75) once gave the counts [inf, nan, nan, nan], and is now refused where
// the context can read the metadata's limits, naming the column, its values and limits,
// the bounds and their reach.
TEST_F(HistogramTest, ValuesOutsideTheBoundsCountInNoBinWithinReachAndAreRefusedBeyondIt)
{
  std::vector<double> values;
  for (int i = 0; i < 50; ++i)
    values.push_back(40.5 + (i * 7) % 20 - 0.25 * (i % 2));
  const json bounds40 = {{"bins", 4}, {"lower_bounds", {{"x", 40}}}, {"upper_bounds", {{"x", 60}}}};
  std::vector<double> within = values;
  within.push_back(63.5);
  auto d = encrypt(*he, plainFromColumns({"x"}, {within}));
  Histogram h(*he);
  h.init(bounds40);
  h.setMetadata(d->getMetadata());
  h.addData(*d);
  std::vector<double> expected(4, 0);
  for (double v : values)
    expected[static_cast<int>((v - 40) / 5)] += 1;
  EXPECT_EQ(samples(h.compute()->decryptDecode(), "x"), expected);

  std::vector<double> beyond = values;
  beyond.push_back(75);
  auto far = encrypt(*he, plainFromColumns({"x"}, {beyond}));
  Histogram refusing(*he);
  refusing.init(bounds40);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { refusing.setMetadata(far->getMetadata()); }),
            "Histogram::setMetadata() failed: the values of column x lie between 40.5 and 75 "
            "(its metadata's limits, 38.475 and 78.75, widen them by 5%), while with its "
            "bounds 40 and 60 the sign steps take values from 35.0061 to 64.9939 only: a value "
            "outside the bounds is counted in no bin, but one beyond that reach would be "
            "counted wrongly. Give column x bounds that hold its values, such as 40 and 75, or "
            "none, so that its bins span its limits.");
  EXPECT_TRUE(refusing.getMetadata().getColumnNames().empty());
}

// Bounds whose edges the context cannot encode, or that lie further apart than a double
// holds, are refused when configured, naming the statistic, the column and the bound,
// where a bound of 1e308 failed in addData with "The value 2.5e+307 is too large for chain
// index 24 ...".
TEST_F(HistogramTest, BoundsThatCannotBeEncodedAreRefusedByName)
{
  struct Case
  {
    double lower, upper;
    std::string start;
  };
  const std::vector<Case> cases = {
      {0, 1e308, "Histogram initialization failed: the upper bound 1e+308 of column x cannot "
                 "be encoded on this context, whose modulus holds no bin edge so large: The "
                 "value "},
      {-1e300, 5, "Histogram initialization failed: the lower bound -1e+300 of column x cannot "
                  "be encoded on this context"},
      {-1e308, 1e308, "Histogram initialization failed: the bounds -1e+308 and 1e+308 of "
                      "column x lie further apart than a double holds"}};
  for (const Case& c : cases) {
    Histogram h(*he);
    const std::string message = errorOf<std::invalid_argument>([&] {
      h.init({{"lower_bounds", {{"x", c.lower}}}, {"upper_bounds", {{"x", c.upper}}}});
    });
    EXPECT_EQ(message.rfind(c.start, 0), 0u) << message;
  }
}

// Counts that decrypt to what no counts of the rows can be (not finite, below 0, above the
// row count) are withheld by name; the others are returned.
TEST_F(HistogramTest, CountsThatNoCountsCanBeAreWithheldByName)
{
  // The body of the empty output ends with no names, its two row counts and its empty list
  // of missing chunks; the hand-made body gets its digest anew.
  const CheckedForm empty = splitCheckedForm(bytesOf(HistogramOutput(*he)));
  const std::string opening = empty.body.substr(0, empty.body.size() - 25);
  TTEncoder enc(*he);
  TTShape edgeShape({8, 1});
  edgeShape.setOriginalSizes({1, 2});
  edgeShape.getDim(0).setNumDuplicated(8);
  struct Case
  {
    std::vector<double> firstSlot;
    std::string shown;
  };
  const std::vector<Case> cases = {{{1e30, 2}, "[1e+30, 0]"},
                                   {{3, -4}, "[3, -4]"},
                                   {{3, 2}, ""},
                                   {{4, 2}, "[4, 2]"}};
  for (const Case& c : cases) {
    HistogramBins b(*he);
    DoubleTensor lower({1, 2}), upper({1, 2}), counts({8, 2});
    lower.at(0, 0) = 0;
    lower.at(0, 1) = upper.at(0, 0) = 1;
    upper.at(0, 1) = 2;
    enc.encodeEncrypt(b.lowerLimits, edgeShape, lower);
    enc.encodeEncrypt(b.upperLimits, edgeShape, upper);
    counts.at(0, 0) = c.firstSlot[0];
    counts.at(0, 1) = c.firstSlot[1];
    enc.encodeEncrypt(b.counts, TTShape({8, 1}), counts);
    std::stringstream body;
    body << opening;
    BinIoUtils::writeStringVector(body, {"x"});
    RowCounts{5, 5, ""}.save(body);
    b.save(body);
    std::istringstream ss(CheckedForm{empty.header, body.str()}.framed());
    const json r = loadStatisticOutput(*he, ss)->decryptDecode();
    if (c.shown.empty()) {
      EXPECT_EQ(samples(r, "x"), (std::vector<double>{3, 2}));
      continue;
    }
    EXPECT_TRUE(r["x"]["bins"].is_null()) << r;
    EXPECT_EQ(r["x"]["refused"].get<std::string>().rfind(
                  "The counts of column x decrypt to " + c.shown +
                      ", which no counts of its 5 rows can be, so they are withheld",
                  0),
              0u)
        << r;
  }
}
