/*
 * Checks how feature values and node thresholds are mapped onto the small scale on which encrypted
 * comparisons run. Values pass unchanged when a manager has neither ranges nor thresholds; with
 * ranges both are put into bins, and with stored thresholds they become positions among those
 * thresholds. In both mapped forms a value equal to its threshold must come out greater, since
 * ties go right. A manager gets its state at construction or from load, and createEvaluator picks
 * the maximal difference that fits its mapping. The save tests compare bytes, and the refused
 * loads check that the old state remains.
 */
#include "norvanta/ai/PlainModelHyperParams.h"
#include "norvanta/ai/decision_tree/DTreeDefaultEvaluator.h"
#include "norvanta/ai/decision_tree/DTreeFeaturesManager.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/PrintOptions.h"

#include "base/TestHelpers.h"
#include "math/HeTestContext.h"
#include "math/tiletensor/TileTensorTestUtils.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <sstream>

using namespace norvanta;
using testutil::assertionOf;
using testutil::errorOf;

namespace {

// A stream buffer that takes `limit` characters and then fails.
class FailingBuf : public std::stringbuf
{
public:
  explicit FailingBuf(size_t limit) : limit(limit) {}

protected:
  // Counts a character before storing it and reports eof once limit of them have passed here.
  // xsputn sends its characters through this method one by one, so that block writes are counted
  // too.
  int_type overflow(int_type c) override
  {
    if (written++ >= limit)
      return traits_type::eof();
    return std::stringbuf::overflow(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override
  {
    std::streamsize i = 0;
    for (; i < n; ++i)
      if (traits_type::eq_int_type(overflow(traits_type::to_int_type(s[i])), traits_type::eof()))
        break;
    return i;
  }

private:
  size_t limit;
  size_t written = 0;
};

PlainModelHyperParams scaled(double target, int binSize,
                             std::vector<std::pair<double, double>> ranges)
{
  PlainModelHyperParams p;
  p.setFeaturesScaleTarget(target);
  p.setFeaturesBinSize(binSize);
  p.setFeatureRanges(ranges);
  return p;
}

// roundFirst puts thresholds into bins before storing them, so callers that pass true also set
// feature ranges.
PlainModelHyperParams stored(bool roundFirst = false)
{
  PlainModelHyperParams p;
  p.setStoreThresholds(true);
  p.setRoundBeforeStoringThresholds(roundFirst);
  return p;
}

std::string saved(const DTreeFeaturesManager& m)
{
  std::ostringstream out;
  const std::streamoff written = m.save(out);
  EXPECT_EQ(static_cast<std::streamoff>(out.str().size()), written);
  return out.str();
}

DTreeFeaturesManager loaded(const std::string& bytes)
{
  DTreeFeaturesManager m;
  std::istringstream in(bytes);
  // load must consume exactly the bytes of the form; on damaged bytes its exception passes to the
  // caller.
  EXPECT_EQ(static_cast<std::streamoff>(bytes.size()), m.load(in));
  return m;
}

} // namespace

TEST(DTreeFeaturesManagerTest, WithoutRangesOrStoredThresholdsValuesPassUnchanged)
{
  // As a decision tree builds its manager: no thresholds handed over.
  for (const std::vector<std::set<double>>& none : {std::vector<std::set<double>>{},
                                                    std::vector<std::set<double>>{{}, {}}}) {
    DTreeFeaturesManager m(PlainModelHyperParams(), none);
    EXPECT_TRUE(m.isRaw());
    EXPECT_EQ(17.25, m.mapFeatureValue(17.25, 0));
    // Feature index 7 passes, since an unmapped value looks up nothing by feature.
    EXPECT_EQ(-3.5, m.mapThresholdValue(-3.5, 7));
  }
  DTreeFeaturesManager m(PlainModelHyperParams(), {});
  auto he = testutil::mockup(4, 2);
  auto ev = std::dynamic_pointer_cast<DTreeDefaultEvaluator>(m.createEvaluator(*he, 3, 1));
  ASSERT_TRUE(ev);
  // Raw values can lie further apart than mapped ones: the evaluator assumes differences up to 10
  // here and up to 1 for a mapped manager.
  EXPECT_EQ(10.0, ev->getMaxDiff());
  EXPECT_EQ(3, ev->getGRep());
  EXPECT_EQ(1, ev->getFRep());
  EXPECT_EQ(1.0, std::dynamic_pointer_cast<DTreeDefaultEvaluator>(
                     DTreeFeaturesManager(stored(), {}).createEvaluator(*he, 4, 2))
                     ->getMaxDiff());
}

TEST(DTreeFeaturesManagerTest, WithoutEitherSettingTheRangesAreTakenFromTheThresholds)
{
  const DTreeFeaturesManager m(PlainModelHyperParams(), {{1.0, 1.5, 2.0}, {}, {-3000.0}});
  EXPECT_FALSE(m.isRaw());
  EXPECT_TRUE(m.areRangesFromThresholds());
  // Feature 0 takes its lowest and highest threshold. Feature 1 has none and gets (0, 1). Feature
  // 2 has a single one, so the range is widened by 3000 / 1024, about 2.93, on each side to keep
  // its low below its high.
  const std::vector<std::pair<double, double>> want = {
      {1.0, 2.0}, {0.0, 1.0}, {-3000.0 - 3000.0 / 1024, -3000.0 + 3000.0 / 1024}};
  EXPECT_EQ(want, m.getFeatureRanges());
  // Values far beyond the thresholds fall beyond every one of them, on their side.
  for (int f : {0, 2}) {
    const double low = f == 0 ? 1.0 : -3000.0;
    const double high = f == 0 ? 2.0 : -3000.0;
    EXPECT_LT(m.mapFeatureValue(-1e12, f), m.mapThresholdValue(low, f)) << f;
    EXPECT_GT(m.mapFeatureValue(1e12, f), m.mapThresholdValue(high, f)) << f;
    // A value equal to a threshold goes right; one just below it, left.
    EXPECT_GT(m.mapFeatureValue(high, f), m.mapThresholdValue(high, f)) << f;
  }
  // Binning blurs values less than a bin below a threshold. At the defaults of 500 / 4 = 125 bins,
  // a bin of feature 0 is 0.008 wide and one of feature 2 about 0.047, so 0.01 and 0.1 below are
  // far enough.
  EXPECT_LT(m.mapFeatureValue(1.49, 0), m.mapThresholdValue(1.5, 0));
  EXPECT_LT(m.mapFeatureValue(-3000.1, 2), m.mapThresholdValue(-3000.0, 2));
  // Given ranges are kept as given.
  EXPECT_FALSE(DTreeFeaturesManager(scaled(500, 4, {{0, 9}}), {{1.0}}).areRangesFromThresholds());
  EXPECT_EQ(errorOf<std::invalid_argument>(
                [] { DTreeFeaturesManager(PlainModelHyperParams(), {{1.0, INFINITY}}); }),
            "DTreeFeaturesManager: a threshold of feature 0 is inf, from which no range for the "
            "feature's values can be taken; set featureRanges or storeThresholds");
}

TEST(DTreeFeaturesManagerTest, ScaleMappingPutsValuesOnBinsAndThresholdsBetweenThem)
{
  DTreeFeaturesManager m(scaled(500, 4, {{0, 100}, {-1, 1}}), {});
  // 10 scales to 50 of 500, and 50 / 4 = 12.5 rounds to bin 13, which is 52. The divisor 600 is
  // 1.2 times the scale target.
  EXPECT_DOUBLE_EQ(52.0 / 600, m.mapFeatureValue(10, 0));
  // Half a bin below its own bin: the value equal to the threshold goes right.
  EXPECT_DOUBLE_EQ(50.0 / 600, m.mapThresholdValue(10, 0));
  EXPECT_DOUBLE_EQ(500.0 / 600, m.mapFeatureValue(100, 0));
  EXPECT_DOUBLE_EQ(0.0, m.mapFeatureValue(-1, 1));
  // B = 5: the threshold offset is a real half, 2.5.
  DTreeFeaturesManager five(scaled(500, 5, {{0, 100}}), {});
  EXPECT_DOUBLE_EQ(50.0 / 600, five.mapFeatureValue(10, 0));
  // Value 10 lies on bin 10 at 50, and 50 - 2.5 = 47.5; halving 5 as an integer would give 48.
  EXPECT_DOUBLE_EQ(47.5 / 600, five.mapThresholdValue(10, 0));
  auto he = testutil::mockup(4, 2);
  EXPECT_EQ(1.0, std::dynamic_pointer_cast<DTreeDefaultEvaluator>(m.createEvaluator(*he, 4, 2))
                     ->getMaxDiff());
  // Two ranges are given, so index 2 is one too far; -1 fails the same check.
  EXPECT_EQ("featureRanges.size() > featureIndex", assertionOf([&] { m.mapFeatureValue(1, 2); }));
  EXPECT_EQ("featureRanges.size() > featureIndex", assertionOf([&] { m.mapFeatureValue(1, -1); }));
}

TEST(DTreeFeaturesManagerTest, StoredThresholdsMapToPositionsHalfAStepApart)
{
  DTreeFeaturesManager m(stored(), {{1.0, 2.0, 3.0}, {}});
  // With n thresholds the k-th stands at k / (n + 1), and a value at (number of thresholds not
  // above it + 0.5) / (n + 1).
  EXPECT_EQ(3u, m.getNumUniqueThresholds(0));
  EXPECT_DOUBLE_EQ(2.0 / 4, m.mapThresholdValue(2.0, 0));
  const std::vector<std::pair<double, double>> values = {
      {0.5, 0.5 / 4}, {1.0, 1.5 / 4}, {1.5, 1.5 / 4}, {3.0, 3.5 / 4}, {7.0, 3.5 / 4}};
  for (const auto& [value, position] : values)
    EXPECT_DOUBLE_EQ(position, m.mapFeatureValue(value, 0)) << value;
  // A value equal to a threshold compares as greater than it.
  EXPECT_GT(m.mapFeatureValue(2.0, 0), m.mapThresholdValue(2.0, 0));
  // A feature without stored thresholds.
  EXPECT_DOUBLE_EQ(0.5, m.mapFeatureValue(-8, 1));
  // Values between thresholds have a position, but a threshold must be one of the stored ones.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { m.mapThresholdValue(2.5, 0); }),
            "Failed encoding the given threshold. The given threshold value (2.500000) is not "
            "found in the set of the stored thresholds.");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { m.mapThresholdValue(1.0, 1); }),
            "Failed encoding the given threshold. The given threshold value (1.000000) is not "
            "found in the set of the stored thresholds.");
  // A feature index beyond the stored sets fails like a missing threshold.
  for (int f : {2, -1}) {
    EXPECT_THROW(m.mapThresholdValue(1.0, f), std::runtime_error);
    EXPECT_THROW(m.mapFeatureValue(1.0, f), std::runtime_error);
    EXPECT_THROW(m.getNumUniqueThresholds(f), std::runtime_error);
  }
  // Neither NaN < t nor t < NaN holds, so a plain lookup in an ordered set could take NaN for a
  // stored threshold.
  EXPECT_THROW(m.mapThresholdValue(std::nan(""), 0), std::runtime_error);
  DTreeFeaturesManager plain(PlainModelHyperParams(), {{1.0}});
  EXPECT_EQ("storeThresholds", assertionOf([&] { plain.getNumUniqueThresholds(0); }));
  EXPECT_EQ("storeThresholds", assertionOf([&] { plain.mapUsingStoredThresholds(1, 0, true); }));
}

TEST(DTreeFeaturesManagerTest, RoundingBeforeStoringCollapsesOneBinsThresholds)
{
  PlainModelHyperParams p = stored(true);
  p.setFeatureRanges({{0, 100}});
  // 10.0 and 10.3 fall into one bin of 4 on the scale of 500.
  DTreeFeaturesManager m(p, {{10.0, 10.3, 50.0}});
  // 10.0 scales to 50 and 10.3 to 51.5, which both round to bin 13, while 50.0 goes to bin 63. Two
  // thresholds remain, so positions are counted in thirds.
  EXPECT_EQ(2u, m.getNumUniqueThresholds(0));
  EXPECT_EQ(m.mapThresholdValue(10.0, 0), m.mapThresholdValue(10.3, 0));
  EXPECT_DOUBLE_EQ(1.0 / 3, m.mapThresholdValue(10.3, 0));
  // 20 falls into bin 25, above bin 13 and below bin 63, and so stands midway at 1.5 / 3.
  EXPECT_DOUBLE_EQ(1.5 / 3, m.mapFeatureValue(20, 0));
}

TEST(DTreeFeaturesManagerTest, RefusesUnusableSettingsAtConstruction)
{
  // A range of zero width cannot be scaled; the message names the feature by its index, here the
  // second range.
  EXPECT_EQ(errorOf<std::invalid_argument>(
                [] { DTreeFeaturesManager(scaled(500, 4, {{0, 1}, {5, 5}}), {}); }),
            "DTreeFeaturesManager: the range of feature 1 must have its low below its high, "
            "(5.000000, 5.000000) given");
  EXPECT_THROW(DTreeFeaturesManager(scaled(500, 4, {{2, 1}}), {}), std::invalid_argument);
  EXPECT_THROW(DTreeFeaturesManager(scaled(500, 0, {{0, 1}}), {}), std::invalid_argument);
  EXPECT_THROW(DTreeFeaturesManager(scaled(0, 4, {{0, 1}}), {}), std::invalid_argument);
  EXPECT_THROW(DTreeFeaturesManager(stored(), {{std::nan("")}}), std::invalid_argument);
  // 30000 is the largest number of features that load accepts, so a larger one is refused before a
  // manager could save it.
  EXPECT_THROW(DTreeFeaturesManager(stored(), std::vector<std::set<double>>(30001)),
               std::invalid_argument);
  PlainModelHyperParams wrongType;
  wrongType.setString("featuresBinSize", "four");
  EXPECT_TRUE(testutil::startsWith(
      errorOf<nlohmann::json::type_error>([&] { DTreeFeaturesManager(wrongType, {}); }),
      "[json.exception.type_error.302] type must be number, but is "));
  PlainModelHyperParams wrongBool;
  wrongBool.setInt("storeThresholds", 1);
  EXPECT_THROW(DTreeFeaturesManager(wrongBool, {}), nlohmann::json::type_error);
}

TEST(DTreeFeaturesManagerTest, SaveAndLoadRoundTrip)
{
  PlainModelHyperParams p = stored(true);
  p.setFeatureRanges({{0, 100}, {-5, 5}});
  p.setFeaturesScaleTarget(300);
  p.setFeaturesBinSize(3);
  // Scale target 300 and bin size 3 differ from the defaults of 500 and 4, so a field that save or
  // load left out would show.
  const DTreeFeaturesManager m(p, {{10.0, 55.0, 70.0}, {-4.0, 0.0}});
  const std::string bytes = saved(m);
  const DTreeFeaturesManager back = loaded(bytes);
  EXPECT_TRUE(back.getStoreThresholds());
  EXPECT_TRUE(back.getRoundBeforeStoringThresholds());
  EXPECT_EQ(300, back.getFeaturesScaleTarget());
  EXPECT_EQ(3, back.getFeaturesBinSize());
  EXPECT_EQ(m.getFeatureRanges(), back.getFeatureRanges());
  ASSERT_EQ(2u, back.getStoredThresholds().size());
  for (size_t f = 0; f < 2; ++f) {
    // Both sets are walked in step; an ordinal is a threshold's place in its set, counted from 1.
    auto a = m.getStoredThresholds()[f], b = back.getStoredThresholds()[f];
    ASSERT_EQ(a.size(), b.size());
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
      EXPECT_EQ(i->val, j->val);
      EXPECT_EQ(i->ordinal, j->ordinal);
    }
  }
  EXPECT_EQ(bytes, saved(back));
  EXPECT_EQ(m.mapFeatureValue(60, 0), back.mapFeatureValue(60, 0));
}

TEST(DTreeFeaturesManagerTest, GivenRangesNoteTheSidesWithAThresholdBeyondThem)
{
  // Feature 0 has a threshold above its range, feature 1 one below, feature 2 none beyond.
  const DTreeFeaturesManager m(scaled(500, 4, {{0, 1}, {0, 1}, {0, 1}}), {{0.5, 1.5}, {-2.0}, {0.5}});
  // 1.5 lies above feature 0's range of 0 to 1 and -2.0 below feature 1's; a 0 means that no
  // threshold lies outside.
  EXPECT_EQ((std::vector<int8_t>{DTreeFeaturesManager::OPEN_ABOVE, DTreeFeaturesManager::OPEN_BELOW, 0}),
            m.getOpenSides());
  const std::string bytes = saved(m);
  EXPECT_EQ(m.getOpenSides(), loaded(bytes).getOpenSides());
  EXPECT_EQ(bytes, saved(loaded(bytes)));
  // Ranges that hold every threshold save as before: no sides to note.
  const DTreeFeaturesManager closed(scaled(500, 4, {{0, 1}}), {{0.5}});
  EXPECT_TRUE(closed.getOpenSides().empty());
  // The first byte of the form flags what follows; with nothing stored and no sides to note it
  // stays 0.
  EXPECT_EQ(0, saved(closed)[0]);
  std::string flipped = bytes;
  // The sides end the form, so the last byte is feature 2's; load does not accept 7 as a side.
  flipped[flipped.size() - 1] = 7;
  EXPECT_THROW(loaded(flipped), std::runtime_error);
}

TEST(DTreeFeaturesManagerTest, ARefusedLoadLeavesTheManagerAsItWas)
{
  const DTreeFeaturesManager m(stored(), {{1.0, 2.0}});
  const std::string good = saved(m);
  // Begins a form with the flag for stored thresholds set, the flag for rounding clear and the
  // number of features; alone it ends too early to load.
  auto withFeatures = [](uint64_t features) {
    std::ostringstream out;
    BinIoUtils::writeBool(out, true);
    BinIoUtils::writeBool(out, false);
    BinIoUtils::writeSizeT(out, features);
    return out.str();
  };
  // One stored set of m thresholds, then the rest of a valid form.
  auto withThresholds = [&](uint64_t count, std::vector<std::pair<double, int>> ts) {
    // count is written apart from ts, so that a form can claim more thresholds than it holds. The
    // tail is scale target 500, bin size 4 and no ranges.
    std::ostringstream out;
    out << withFeatures(1);
    BinIoUtils::writeSizeT(out, count);
    for (const auto& [val, ordinal] : ts) {
      BinIoUtils::writeDouble(out, val);
      BinIoUtils::writeInt32(out, ordinal);
    }
    BinIoUtils::writeDouble(out, 500);
    BinIoUtils::writeInt32(out, 4);
    BinIoUtils::writeSizeT(out, 0);
    return out.str();
  };
  auto withRange = [&](double low, double high) {
    std::ostringstream out;
    out << withFeatures(0);
    BinIoUtils::writeDouble(out, 500);
    BinIoUtils::writeInt32(out, 4);
    BinIoUtils::writeSizeT(out, 1);
    BinIoUtils::writeDouble(out, low);
    BinIoUtils::writeDouble(out, high);
    return out.str();
  };
  // A correct form loads, which shows that the refusals below come from the changed part and not
  // from the builder.
  EXPECT_EQ(loaded(withThresholds(2, {{1, 1}, {3, 2}})).getNumUniqueThresholds(0), 2u);
  // In turn: a form cut by one byte, too many features, too many thresholds, descending values, a
  // repeated value, an ordinal that skips 2, a NaN and a range of zero width.
  const std::vector<std::string> bad = {
      good.substr(0, good.size() - 1),
      withFeatures(30001),
      withThresholds(100001, {}),
      withThresholds(2, {{3, 1}, {1, 2}}),
      withThresholds(2, {{1, 1}, {1, 2}}),
      withThresholds(2, {{1, 1}, {3, 3}}),
      withThresholds(1, {{std::nan(""), 1}}),
      withRange(5, 5),
  };
  DTreeFeaturesManager target(stored(), {{7.0}});
  for (size_t i = 0; i < bad.size(); ++i) {
    std::istringstream in(bad[i]);
    EXPECT_THROW(target.load(in), std::runtime_error) << i;
    ASSERT_EQ(1u, target.getNumUniqueThresholds(0));
    EXPECT_DOUBLE_EQ(0.5, target.mapThresholdValue(7.0, 0));
  }
  std::istringstream over(withFeatures(30001));
  EXPECT_EQ(errorOf<std::runtime_error>([&] { target.load(over); }),
            "A saved count or size (30001) is larger than the largest allowed there (30000): "
            "the data is damaged");
}

TEST(DTreeFeaturesManagerTest, DebugPrintListsThresholdsAndRestoresThePrintOptions)
{
  PlainModelHyperParams p = stored(true);
  p.setFeatureRanges({{0, 10}});
  const DTreeFeaturesManager m(p, {{1.0, 2.0, 3.0, 4.0, 5.0, 6.0}});
  // To print six thresholds in full, debugPrint changes this shared setting for a while; the old
  // value has to be back after a normal return and after an exception.
  const int32_t before = getPrintOptions().numPrintedElements;
  std::ostringstream none, detailed;
  m.debugPrint("t", VERBOSITY_NONE, none);
  EXPECT_EQ("", none.str());
  m.debugPrint("t", VERBOSITY_EXTRA_DETAILED, detailed);
  EXPECT_EQ(before, getPrintOptions().numPrintedElements);
  const std::string text = detailed.str();
  EXPECT_TRUE(testutil::startsWith(text, "featuresManager t:\n1 features.\n"
                                         "feature #0 is compared with 6 unique thresholds.\n"
                                         "thresholds of feature #0:\n"))
      << text;
  EXPECT_EQ(std::string::npos, text.find("...")) << text;
  EXPECT_NE(std::string::npos,
            text.find("featuresScaleTarget = 500\nfeaturesBinSize = 4\nfeatureRanges:\n"
                      "{(0, 10)}\n"))
      << text;
  // A stream that fails while the thresholds are printed.
  const size_t cut = text.find("thresholds of feature #0:\n") + 30;
  // The heading is 26 characters long, so a limit 30 past its start falls inside the list of
  // thresholds, while the print setting is changed.
  FailingBuf buf(cut);
  std::ostream failing(&buf);
  // Turns a failed write into an exception thrown out of debugPrint; without it the stream would
  // just set its error state.
  failing.exceptions(std::ios::badbit);
  EXPECT_THROW(m.debugPrint("t", VERBOSITY_EXTRA_DETAILED, failing), std::ios_base::failure);
  EXPECT_EQ(before, getPrintOptions().numPrintedElements);

  std::ostringstream bare;
  DTreeFeaturesManager().debugPrint("", VERBOSITY_REGULAR, bare);
  EXPECT_EQ("featuresManager\nno scaling or rounding is applied\n", bare.str());
}

// Binned, a value and a threshold compare as they do exactly unless the value lies less
// than one bin below the threshold: a value equal to a threshold goes right, as the trees
// send it, and values far outside the range stay inside the comparison's domain.
TEST(DTreeFeaturesManagerTest, BinnedComparisonsAreExactOutsideTheBinBelowTheThreshold)
{
  const struct
  {
    int binSize;
    double value, threshold;
    bool right;
  } cases[] = {
      {4, 10, 10, true},    {5, 10, 10, true},      {1, 10, 10, true}, // ties
      {4, 10.9, 10, true},  {4, 9.2, 10, false},    {4, 10.81, 10.8, true},
      {1, 9.9, 10, false},  {4, 1e9, 10, true},     {4, -1e9, 10, false},
      {4, 1e9, 150, true},  {4, -1e9, -50, false},  {4, 50, 1e9, false},
      {4, std::numeric_limits<double>::infinity(), 1e9, true},
  };
  // Two cases traced with bins of 4: value 9.2 scales to 46 and goes to 48, and threshold 10 to 52
  // - 2 = 50, so the value goes left. Value 10.9 goes to 56, and so right.
  for (const auto& c : cases) {
    SCOPED_TRACE("bin " + std::to_string(c.binSize) + ", value " + std::to_string(c.value) +
                 ", threshold " + std::to_string(c.threshold));
    DTreeFeaturesManager m(scaled(500, c.binSize, {{0, 100}}), {});
    const double value = m.mapFeatureValue(c.value, 0);
    const double threshold = m.mapThresholdValue(c.threshold, 0);
    EXPECT_EQ(c.right, value > threshold);
    // Every difference is an odd multiple of the half bin, the gap that the comparison
    // resolves, and stays within its maximal difference of 1.
    const double gap = m.getComparisonGaps().at(0);
    EXPECT_DOUBLE_EQ(c.binSize / 2.0 / 600, gap);
    // Values sit on whole bins and thresholds half a bin lower: 10.9 against 10 gives (56 - 50) /
    // 2 = 3, and 9.2 gives (48 - 50) / 2 = -1.
    const double multiple = (value - threshold) / gap;
    EXPECT_NEAR(1.0, std::fmod(std::abs(std::round(multiple)), 2.0), 1e-9) << multiple;
    EXPECT_NEAR(std::round(multiple), multiple, 1e-6);
    EXPECT_LT(std::abs(value - threshold), 1.0);
  }
  EXPECT_TRUE(DTreeFeaturesManager(PlainModelHyperParams(), {}).getComparisonGaps().empty());
  // Half a step with n thresholds is 0.5 / (n + 1); features 1 and 2 both have two thresholds, and
  // their gap is listed once.
  EXPECT_EQ((std::vector<double>{0.5 / 4, 0.5 / 3}),
            DTreeFeaturesManager(stored(), {{1.0, 2.0, 3.0}, {1.0, 2.0}, {4.0, 5.0}}).getComparisonGaps());
}

// The trees' makers compare in single precision: a value that rounds onto a threshold
// equals it.
TEST(DTreeFeaturesManagerTest, ValuesAreComparedInSinglePrecision)
{
  // Near 0.05 single precision steps by about 3.7e-9, so value and threshold round to the same
  // number although they differ as doubles.
  const double threshold = static_cast<float>(0.05068012);
  const double value = 0.05068011873981862; // below the threshold in double precision
  ASSERT_LT(value, threshold);
  DTreeFeaturesManager storedManager(stored(), {{threshold}});
  EXPECT_GT(storedManager.mapFeatureValue(value, 0), storedManager.mapThresholdValue(threshold, 0));
  // One bin is 0.1 / 1e9 = 1e-10 wide, finer than a single-precision step, so wide bins cannot be
  // what makes the two equal.
  DTreeFeaturesManager binned(scaled(1e9, 1, {{0, 0.1}}), {});
  EXPECT_GT(binned.mapFeatureValue(value, 0), binned.mapThresholdValue(threshold, 0));
}

// A missing value goes where the nodes of its feature send it: below every threshold or
// above every one. Nodes that disagree, or an unmapped comparison, cannot place it.
TEST(DTreeFeaturesManagerTest, AMissingValueStandsBeyondEveryThresholdOnItsNodesSide)
{
  const std::vector<int8_t> directions = {DTreeFeaturesManager::MISSING_LEFT,
                                          DTreeFeaturesManager::MISSING_RIGHT,
                                          DTreeFeaturesManager::MISSING_MIXED};
  // The extreme thresholds lie on the side the missing value goes to, so it must pass even those.
  const std::vector<std::set<double>> thresholds = {{-1e30, 5.0}, {5.0, 1e30}, {5.0}};
  PlainModelHyperParams ranges = scaled(500, 4, {{0, 10}, {0, 10}, {0, 10}});
  for (const PlainModelHyperParams& hp : {stored(), ranges}) {
    SCOPED_TRACE(hp.storeThresholds() ? "stored" : "binned");
    DTreeFeaturesManager m(hp, hp.storeThresholds() ? thresholds : std::vector<std::set<double>>{},
                           directions);
    const double missing = std::nan("");
    for (double t : thresholds[0])
      EXPECT_LT(m.mapFeatureValue(missing, 0), m.mapThresholdValue(t, 0)) << t;
    for (double t : thresholds[1])
      EXPECT_GT(m.mapFeatureValue(missing, 1), m.mapThresholdValue(t, 1)) << t;
    EXPECT_NE(std::string::npos,
              errorOf<std::invalid_argument>([&] { m.mapFeatureValue(missing, 2); })
                  .find("a value of feature 2 is missing (NaN), but the nodes that test the feature "
                        "send missing values both ways"));
    // directions has three entries, so feature 3 has none to follow.
    EXPECT_NE(std::string::npos, errorOf<std::invalid_argument>([&] { m.mapFeatureValue(missing, 3); })
                                     .find("names no direction"));
  }
  DTreeFeaturesManager raw(PlainModelHyperParams(), {}, directions);
  EXPECT_NE(std::string::npos, errorOf<std::invalid_argument>([&] { raw.mapFeatureValue(std::nan(""), 0); })
                                   .find("set featureRanges or storeThresholds"));
  EXPECT_THROW(DTreeFeaturesManager(stored(), {}, {3}), std::invalid_argument);
}

TEST(DTreeFeaturesManagerTest, TheDirectionsOfMissingValuesAreSavedAndCheckedOnLoad)
{
  const DTreeFeaturesManager m(stored(), {{1.0, 2.0}, {3.0}},
                               {DTreeFeaturesManager::MISSING_LEFT, DTreeFeaturesManager::MISSING_RIGHT});
  const std::string bytes = saved(m);
  const DTreeFeaturesManager back = loaded(bytes);
  EXPECT_EQ(m.getMissingDirections(), back.getMissingDirections());
  EXPECT_EQ(bytes, saved(back));
  // MISSING_LEFT puts a missing value of feature 0 below both thresholds, at the lowest position:
  // (0 + 0.5) / 3.
  EXPECT_DOUBLE_EQ(0.5 / 3, back.mapFeatureValue(std::nan(""), 0));
  // The first byte flags what follows; unknown flags and directions are refused.
  const std::string withOtherFlags = std::string(1, '\x05') + bytes.substr(1);
  std::string badDirection = bytes;
  // The directions end the form, so this changes the one of feature 1.
  badDirection.back() = '\x03';
  DTreeFeaturesManager target(stored(), {{7.0}});
  for (const std::string& bad : {withOtherFlags, badDirection}) {
    std::istringstream in(bad);
    EXPECT_THROW(target.load(in), std::runtime_error);
    EXPECT_TRUE(target.getMissingDirections().empty());
    EXPECT_EQ(1u, target.getNumUniqueThresholds(0));
  }
}
