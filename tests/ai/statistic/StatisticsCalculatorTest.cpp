/*
 * Checks the calculator that runs several statistics over encrypted chunks in one pass. The
 * fixture splits 100 rows into two encrypted chunks and merges their metadata. A run follows a
 * fixed order: construct from a JSON configuration, set the metadata once, add the chunks, then
 * compute. Results are decrypted to JSON and compared with values computed in the clear. Other
 * tests pin down the multiplicative depth each configuration needs, the exact error texts, and
 * that a refused call changes nothing.
 */
#include "norvanta/ai/statistic/Heatmap.h"
#include "norvanta/ai/statistic/SimpleStats.h"
#include "norvanta/ai/statistic/StatisticOutputs.h"
#include "norvanta/ai/statistic/StatisticsCalculator.h"

#include "base/TestHelpers.h"
#include "ai/statistic/StatisticTestUtils.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace norvanta;
using namespace norvanta::stattest;
using nlohmann::json;
using testutil::errorOf;

namespace {

class StatisticsCalculatorTest : public ::testing::Test
{
protected:
  // Declared before the data and the metadata, because merged is initialised from it and members
  // are destroyed in reverse order, so the context goes last.
  std::unique_ptr<MockupContext> he = simulator(64, 24);

  // Values stay at least 1% of the scaled range away from every bin edge.
  std::vector<double> a, b;
  std::shared_ptr<AnalysisData> first, second;
  AnalysisMetadata merged{*he};

  void SetUp() override
  {
    // 19 is prime, so both columns step through all 19 residues in a scrambled order. Row 1 gives
    // a = 2.5 + 5 * 18 = 92.5 and b = 2 + 3 * 15 + 0.25 = 47.25. Column a stays within 2.5 to 92.5
    // and b within 2 to 56.25, inside the bounds 100 and 60 used below.
    for (int i = 0; i < 100; ++i) {
      a.push_back(2.5 + 5 * ((i * 37) % 19));
      b.push_back(2 + 3 * ((i * 53) % 19) + 0.25 * (i % 2));
    }
    // The chunks have unequal sizes, 60 and 40 rows, so a result that weighted both chunks alike
    // would not match the plain reference.
    first = encrypt(*he, plainFromColumns({"a", "b"}, {{a.begin(), a.begin() + 60},
                                                       {b.begin(), b.begin() + 60}}));
    second = encrypt(*he, plainFromColumns({"a", "b"}, {{a.begin() + 60, a.end()},
                                                        {b.begin() + 60, b.end()}}));
    merged.add(first->getMetadata());
    merged.add(second->getMetadata());
  }

  // Counts into half-open bins, so a value on an inner edge belongs to the upper bin and one equal
  // to upper is not counted. With bounds 0 and 100 and 4 bins the width is 25, and 27.5 lands in
  // bin 1, from 25 to 50.
  static std::vector<double> plainCounts(const std::vector<double>& x, double lower,
                                         double upper, int bins)
  {
    std::vector<double> counts(bins);
    const double w = (upper - lower) / bins;
    for (double v : x) {
      double edge = lower;
      for (int j = 0; j < bins; ++j, edge += w)
        if (v >= edge && v < edge + w)
          ++counts[j];
    }
    return counts;
  }
};

} // namespace

TEST_F(StatisticsCalculatorTest, RunsAllKindsInOnePassAndDecryptsAfterLoading)
{
  // Only a gets a kurtosis scale, so the run covers a given scale and an omitted one. The bounds
  // cover both columns, which lets the histogram take chunks of merged data.
  const json config = json::parse(R"({
      "simpleStats": {"kurtosis_scales": {"a": 0.01}},
      "histogram": {"bins": 4, "lower_bounds": {"a": 0, "b": 0},
                    "upper_bounds": {"a": 100, "b": 60}},
      "heatmap": {}})");
  StatisticsCalculator calc(*he, config);
  // The metadata of both chunks together has to be known before the first chunk is added.
  calc.setMetadata(merged);
  calc.addData(*first);
  calc.addData(*second);
  // Everything below is read from the reloaded output, so the checks cover saving and loading as
  // well as the computation.
  std::stringstream ss;
  calc.compute()->save(ss);
  auto loaded = loadStatisticOutput(*he, ss);
  EXPECT_EQ(loaded->getClassNameImpl(), "StatisticOutputs");
  const json r = loaded->decryptDecode();
  ASSERT_EQ(r.size(), 3u);

  const json& s = r.at("simpleStats");
  for (const auto& [name, x] : {std::make_pair("a", a), std::make_pair("b", b)}) {
    const PlainMoments p = plainMoments(x);
    expectRelNear(p.mean, s["mean"][name].get<double>(), 1e-3, name);
    expectRelNear(p.variance, s["variance"][name].get<double>(), 1e-3, name);
    expectRelNear(p.skewness, s["skewness"][name].get<double>(), 1e-3, name);
    expectRelNear(p.kurtosis, s["kurtosis"][name].get<double>(), 1e-3, name);
  }

  const json& cells = r.at("heatmap").at("data");
  // Two columns give a 2 x 2 matrix. Cells 1 and 2 are the off-diagonal ones, a with b and b with
  // a, hence the same coefficient.
  ASSERT_EQ(cells.size(), 4u);
  EXPECT_NEAR(cells[1]["value"].get<double>(), 0.3416100440005732, 1e-3); // numpy corrcoef
  EXPECT_NEAR(cells[2]["value"].get<double>(), 0.3416100440005732, 1e-3);

  const json& hist = r.at("histogram");
  const std::vector<std::pair<std::string, std::vector<double>>> expected = {
      {"a", plainCounts(a, 0, 100, 4)}, {"b", plainCounts(b, 0, 60, 4)}};
  for (const auto& [name, counts] : expected) {
    std::vector<double> got;
    for (const json& bin : hist.at(name).at("bins"))
      got.push_back(bin.at("samples").get<double>());
    // Compared exactly, without a tolerance, so the decrypted counts must come out as whole
    // numbers.
    EXPECT_EQ(got, counts) << name;
  }
}

// Each statistic states the depth it spends: a context of that depth computes it, and
// one level less is refused before any work, naming both, rather than failing deep in a
// sign step with "a multiplication needs a chain index left to rescale into".
TEST_F(StatisticsCalculatorTest, EachStatisticRunsAtItsStatedDepthAndIsRefusedBelowIt)
{
  const std::string bounds = R"("lower_bounds": {"a": 0, "b": 0}, "upper_bounds": {"a": 100, "b": 60})";
  const struct
  {
    std::string config;
    // The smallest depth that works, tried together with depth - 1. For the bounded histograms
    // with frep 1, grep 1 needs 8; three more giant steps of 3 levels and one clearing give 18 at
    // grep 4, and a fourth step gives 21 at grep 5.
    int depth;
    // False where the constructor can't know the full depth yet, so that setMetadata() is the call
    // that refuses.
    bool refusedAtConstruction;
  } cases[] = {
      {R"({"simpleStats": {}})", 4, true},
      {R"({"heatmap": {}})", 3, true},
      {R"({"histogram": {}})", 16, true},
      {R"({"histogram": {)" + bounds + "}}", 14, true},
      {R"({"histogram": {"grep": 1, "frep": 1}})", 10, true},
      {R"({"histogram": {"grep": 1, "frep": 1, )" + bounds + "}}", 8, true},
      // Every fifth giant step, and the end when grep + 1 is a multiple of 5, clears the
      // imaginary part: one level more each.
      {R"({"histogram": {"grep": 4, "frep": 1, )" + bounds + "}}", 18, true},
      {R"({"histogram": {"grep": 5, "frep": 1, )" + bounds + "}}", 21, true},
      // Column b without bounds takes its edges from the metadata: known only then.
      {R"({"histogram": {"lower_bounds": {"a": 0}, "upper_bounds": {"a": 100}}})", 16, false},
      {R"({"histogram": {}, "simpleStats": {}, "heatmap": {}})", 16, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    const json config = json::parse(c.config);
    auto enough = simulator(64, c.depth);
    const auto data = encrypt(*enough, plainFromColumns({"a", "b"}, {{a.begin(), a.begin() + 60},
                                                                    {b.begin(), b.begin() + 60}}));
    StatisticsCalculator calc(*enough, config);
    // Not an equality, because the last case runs three statistics side by side: its depth is the
    // largest of 16, 4 and 3, not their sum.
    for (const auto& st : calc.getStatistics())
      EXPECT_LE(st->getRequiredDepth({"a", "b"}), c.depth);
    calc.setMetadata(data->getMetadata());
    calc.addData(*data);
    EXPECT_NO_THROW(calc.compute()->decryptDecode());

    auto shallow = simulator(64, c.depth - 1);
    // The refusals come before any data is added; this set only supplies metadata for the late
    // case.
    const auto shallowData = encrypt(*shallow, plainFromColumns({"a", "b"}, {{1, 2, 3}, {4, 5, 7}}));
    const std::string message = "needs a context of multiplicative depth " +
                                std::to_string(c.depth) + " as configured, while this context's "
                                "top chain index is " + std::to_string(c.depth - 1);
    if (c.refusedAtConstruction) {
      // The constructor runs a second time only to print the actual message when the check fails.
      EXPECT_NE(errorOf<std::invalid_argument>([&] { StatisticsCalculator(*shallow, config); })
                    .find(message),
                std::string::npos)
          << errorOf<std::invalid_argument>([&] { StatisticsCalculator(*shallow, config); });
      continue;
    }
    // Built outside errorOf, so a constructor that already threw here would fail the test.
    StatisticsCalculator late(*shallow, config);
    EXPECT_NE(errorOf<std::invalid_argument>([&] { late.setMetadata(shallowData->getMetadata()); })
                  .find(message),
              std::string::npos);
  }
}

// Data encrypted below the depth a statistic spends is refused when it is added.
TEST_F(StatisticsCalculatorTest, DataBelowTheStatedDepthIsRefused)
{
  AnalysisDataPlain plain = plainFromColumns({"a", "b"}, {{1, 2, 3}, {4, 5, 7}});
  AnalysisData low(*he);
  // The context has 24 levels and passes the check at construction. Only the data, encrypted at
  // chain index 3, falls short of the 4 levels needed.
  low.encodeEncrypt(plain, 3);
  StatisticsCalculator calc(*he, json::parse(R"({"simpleStats": {}})"));
  calc.setMetadata(low.getMetadata());
  EXPECT_EQ("Can't add data to statistic \"simpleStats\": the data is at chain index 3, while "
            "the statistic spends a depth of 4 on it",
            errorOf<std::invalid_argument>([&] { calc.addData(low); }));
}

TEST_F(StatisticsCalculatorTest, CreatesStatisticsInSortedOrder)
{
  // The configuration names simpleStats first, but nlohmann::json keeps object keys sorted, so
  // heatmap is at index 0. Tests that pick a statistic by index rely on this order.
  StatisticsCalculator calc(*he, json::parse(R"({"simpleStats": {}, "heatmap": {}})"));
  ASSERT_EQ(calc.getStatistics().size(), 2u);
  EXPECT_TRUE(std::dynamic_pointer_cast<Heatmap>(calc.getStatistics()[0]));
  EXPECT_TRUE(std::dynamic_pointer_cast<SimpleStats>(calc.getStatistics()[1]));
  auto out = std::dynamic_pointer_cast<StatisticOutputs>(calc.compute());
  ASSERT_EQ(out->getOutputs().size(), 2u);
  EXPECT_EQ(out->getOutputs()[0]->getStatisticType(), "heatmap");
  EXPECT_EQ(out->getOutputs()[1]->getStatisticType(), "simpleStats");
}

TEST_F(StatisticsCalculatorTest, RefusesUnknownTypes)
{
  const std::string known = " The statistic types are heatmap, histogram, simpleStats.";
  // "Heatmap" is refused because type names are case-sensitive.
  for (const std::string& type : {"Heatmap", "mean"})
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { StatisticsCalculator(*he, {{type, {}}}); }),
              "Statistic creation failed: Unkown statistic type " + type + "." + known);
  // Settings that are not an object would read as statistics named "0" or "".
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { StatisticsCalculator(*he, json::array({1})); }),
            "Statistic creation failed: the settings must be an object that maps statistic "
            "types (heatmap, histogram, simpleStats) to their settings, while the given value "
            "is array [1].");
  // The json constructor stores the text as a string value and does not parse it, unlike
  // json::parse.
  EXPECT_EQ(errorOf<std::invalid_argument>(
                [&] { StatisticsCalculator(*he, json(R"({"simpleStats": {}})")); }),
            "Statistic creation failed: the settings must be an object that maps statistic "
            "types (heatmap, histogram, simpleStats) to their settings, while the given value "
            "is string \"{\\\"simpleStats\\\": {}}\": pass the object that the text spells, "
            "not the text.");
  EXPECT_THROW(StatisticsCalculator(*he, {{"histogram", {{"bins", 0}}}}), std::invalid_argument);
}

TEST_F(StatisticsCalculatorTest, AnEmptyConfigurationComputesNothing)
{
  // An empty object and a null value both count as no statistics, and the result is null rather
  // than an empty object.
  for (const json& config : {json::object(), json()}) {
    StatisticsCalculator calc(*he, config);
    calc.setMetadata(merged);
    calc.addData(*first);
    EXPECT_TRUE(calc.compute()->decryptDecode().is_null());
  }
}

TEST_F(StatisticsCalculatorTest, ARefusedCallLeavesEveryStatisticAsItWas)
{
  // Histogram would accept one row; the simple statistics refuse it.
  StatisticsCalculator calc(*he, json::parse(R"({"histogram": {}, "simpleStats": {}})"));
  // The histogram comes first in sorted order, so a loop that checked and stored one statistic at
  // a time would leave it with metadata when simpleStats refuses.
  auto one = encrypt(*he, plainFromColumns({"a", "b"}, {{1}, {2}}));
  EXPECT_THROW(calc.setMetadata(one->getMetadata()), std::invalid_argument);
  for (const auto& s : calc.getStatistics())
    EXPECT_TRUE(s->getMetadata().getColumnNames().empty());
  // This succeeds because the refused call above did not use up the one call allowed.
  calc.setMetadata(merged);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { calc.setMetadata(merged); }),
            "Statistic::setMetadata() may only be called once.");
  // Without bounds the histogram refuses merged chunks before the others count them.
  EXPECT_THROW(calc.addData(*first), std::runtime_error);
  // Index 1 is simpleStats. An empty second moment shows that the refused chunk was not added to
  // it.
  auto simple = std::dynamic_pointer_cast<SimpleStatsOutput>(calc.getStatistics()[1]->compute());
  EXPECT_TRUE(simple->getSecondMoments()[0].isEmpty());
}

TEST_F(StatisticsCalculatorTest, OutputsOfOneTypeKeepTheLast)
{
  StatisticOutputs outputs(*he);
  for (const auto& d : {first, second}) {
    Heatmap h(*he);
    h.setMetadata(d->getMetadata());
    h.addData(*d);
    outputs.addOutput(h.compute());
  }
  // The JSON is keyed by statistic type, so the second heatmap replaces the first there, while
  // getOutputs() still holds both.
  const json r = outputs.decryptDecode();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r["heatmap"].dump(), outputs.getOutputs()[1]->decryptDecode().dump());
  // Outputs can be collected only when they belong to the same context as the list.
  auto other = simulator(64, 4);
  EXPECT_THROW(outputs.addOutput(std::make_shared<StatisticOutputs>(*other)),
               std::invalid_argument);
}

TEST_F(StatisticsCalculatorTest, LoadRefusesListsNestedTooDeep)
{
  // Returns the saved bytes of a list nested levels deep: 1 is a single empty list, and each
  // further level wraps the previous one. Saving has no limit of its own here, so 65 levels can be
  // written and it is the load that refuses them.
  auto chain = [&](int levels) {
    auto outer = std::make_shared<StatisticOutputs>(*he);
    for (int i = 1; i < levels; ++i) {
      auto next = std::make_shared<StatisticOutputs>(*he);
      next->addOutput(outer);
      outer = next;
    }
    std::stringstream ss;
    outer->save(ss);
    return ss.str();
  };
  std::istringstream ok(chain(StatisticOutputs::maxLoadDepth));
  EXPECT_EQ(loadStatisticOutput(*he, ok)->getClassNameImpl(), "StatisticOutputs");
  std::istringstream deep(chain(StatisticOutputs::maxLoadDepth + 1));
  EXPECT_EQ(errorOf<std::runtime_error>([&] { loadStatisticOutput(*he, deep); }),
            "StatisticOutputs::load failed: the saved lists are nested more than 64 deep");
}
