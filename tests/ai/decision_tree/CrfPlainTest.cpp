/*
 * Checks plaintext forest prediction, validation and saving on forests small enough to work out by
 * hand. Nested vectors become leaves, trees and input tensors through the helpers, and result rows
 * are read back as vectors for exact comparison. A forest gets its predictor descriptions first
 * and its trees next; a prediction then finds the leaf that a sample reaches in a tree and
 * combines the counters under the chosen method, category weights and missing-evidence pair. These
 * settings stay on the forest between calls, so later expectations in a test depend on the setters
 * before them. Many refused calls are followed by a look at the state or output they must not have
 * touched.
 */
#include "norvanta/ai/decision_tree/CrfPlain.h"
#include "base/CapturedWarnings.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/math/DoubleTensor.h"

#include "ai/decision_tree/CrfTestUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>

using namespace norvanta;
using crftest::errorOf;

namespace {

// The condition has one column set per split on the way to the leaf, not one per predictor of the
// forest. Columns within a set are alternatives, and the sets must hold together: {{0, 2}, {3}}
// means (0 OR 2) AND (3). c0 and c1 are the leaf's counts for categories 0 and 1.
CrfLeafPlain leaf(std::vector<std::set<int>> condition, int c0, int c1)
{
  CrfLeafPlain l;
  l.condition = std::move(condition);
  l.counters = {c0, c1};
  return l;
}

// Trees of depth 1 over one categorical predictor of columns 0 and 1: leaf 0 takes
// column 0, leaf 1 column 1; counters per tree as (leaf 0, leaf 1).
using Counters = std::pair<int, int>;

// The descriptions must come before the trees: addTree refuses leaf columns outside the input
// columns, and a new forest has 0 of them.
CrfPlain depthOneForest(const std::vector<std::pair<Counters, Counters>>& trees)
{
  CrfPlain forest;
  forest.setPredictorDescriptions({PredictorDescription(CATEGORICAL, {0, 1})}, 2);
  for (const auto& t : trees)
    forest.addTree({leaf({{0}}, t.first.first, t.first.second),
                    leaf({{1}}, t.second.first, t.second.second)});
  return forest;
}

// The width is read from the first row, so values needs at least one row, and the rows should be
// equally long.
DoubleTensor rows(const std::vector<std::vector<double>>& values)
{
  DoubleTensor t({static_cast<int>(values.size()), static_cast<int>(values[0].size())});
  t.init(values);
  return t;
}

std::vector<double> row(const DoubleTensor& t, int r)
{
  std::vector<double> res;
  for (int c = 0; c < t.getDimSize(1); ++c)
    res.push_back(t.at(r, c));
  return res;
}

} // namespace

TEST(CrfPlainTest, SumAndVotingCombineTheReachedLeaves)
{
  // The sample (1, 0) reaches leaf 0 in both trees, so just (3, 1) and (0, 0) take part. The sum
  // is (3, 1), and dividing by its total of 4 gives the probabilities (0.75, 0.25).
  CrfPlain forest = depthOneForest({{{3, 1}, {2, 5}}, {{0, 0}, {4, 3}}});
  const DoubleTensor x = rows({{1, 0}});
  DoubleTensor scores, proba, labels;
  forest.predictAux(scores, x);
  EXPECT_EQ(row(scores, 0), std::vector<double>({3, 1}));
  forest.predictProba(proba, x);
  EXPECT_EQ(row(proba, 0), std::vector<double>({0.75, 0.25}));
  forest.predict(labels, x);
  EXPECT_EQ(labels.getShape(), std::vector<int>({1, 1}));
  EXPECT_EQ(labels.at(0, 0), 0.0);

  // The second tree's reached leaf has no counts, so it abstains.
  forest.setPredictionMethod("voting");
  // The abstaining tree still counts in the divisor. The first tree votes (3 / 4, 1 / 4), the
  // second adds nothing, and division by 2 trees gives (0.375, 0.125), so voting scores need not
  // add up to 1.
  forest.predictAux(scores, x);
  EXPECT_EQ(row(scores, 0), std::vector<double>({0.375, 0.125}));
  forest.predict(labels, x);
  EXPECT_EQ(labels.at(0, 0), 0.0);

  // An unknown method name is refused and voting stays in force, which the unchanged scores of the
  // next prediction show.
  EXPECT_THROW(forest.setPredictionMethod("average"), std::invalid_argument);
  forest.predictAux(scores, x);
  EXPECT_EQ(row(scores, 0), std::vector<double>({0.375, 0.125}));
}

TEST(CrfPlainTest, WeightsAndTiesDecideTheCategory)
{
  const DoubleTensor x = rows({{1, 0}});
  DoubleTensor labels, scores;
  // Equal scores of (2, 2) go to the lower category, so the label is 0.
  CrfPlain tie = depthOneForest({{{2, 2}, {0, 1}}});
  tie.predict(labels, x);
  EXPECT_EQ(labels.at(0, 0), 0.0);

  CrfPlain weighted = depthOneForest({{{3, 1}, {0, 1}}});
  // The weights multiply the counters per category: (3 * 1, 1 * 3) = (3, 3). Without them category
  // 0 would win 3 to 1; with them it wins as a tie.
  weighted.setCategoryWeights({1, 3});
  weighted.predictAux(scores, x);
  EXPECT_EQ(row(scores, 0), std::vector<double>({3, 3}));
  weighted.predict(labels, x);
  EXPECT_EQ(labels.at(0, 0), 0.0);
  // The training ratio is weighted too: (3 + 0, 3 * (1 + 1)) over 9.
  EXPECT_EQ(weighted.computeTrainingDataRatio(), std::vector<double>({3.0 / 9, 6.0 / 9}));
}

TEST(CrfPlainTest, SamplesWithoutEvidenceGetTheChosenPair)
{
  // The sample reaches leaf 0 of both trees, whose counters are (0, 0); the first tree
  // holds the training set (3, 1).
  CrfPlain forest = depthOneForest({{{0, 0}, {3, 1}}, {{0, 0}, {1, 5}}});
  const DoubleTensor x = rows({{1, 0}});
  struct Case
  {
    std::string method;
    std::pair<double, double> pair;
    std::vector<double> proba;
    double label;
  };
  const double nan = std::nan("");
  // The pair (9, 9) is passed to the two methods that don't use it, so a forest that took it
  // anyway would fail here. The data ratio is 3 / 4 and 1 / 4 from the first tree alone; adding
  // the second tree's (1, 5) would give 4 / 10 instead. A NaN pair still yields label 0, while
  // (0.2, 0.8) yields 1.
  for (const Case& c : std::vector<Case>{{"data_ratio", {9, 9}, {0.75, 0.25}, 0},
                                         {"nan", {9, 9}, {nan, nan}, 0},
                                         {"value", {0.2, 0.8}, {0.2, 0.8}, 1}}) {
    forest.setNanHandlingMethod(c.method, c.pair);
    DoubleTensor proba, labels;
    forest.predictProba(proba, x);
    forest.predict(labels, x);
    for (int k = 0; k < 2; ++k) {
      // NaN compares unequal to itself, so EXPECT_EQ would fail even on the right result.
      if (std::isnan(c.proba[k]))
        EXPECT_TRUE(std::isnan(proba.at(0, k))) << c.method;
      else
        EXPECT_EQ(proba.at(0, k), c.proba[k]) << c.method;
    }
    EXPECT_EQ(labels.at(0, 0), c.label) << c.method;
  }
  // The refused name comes with the pair (0, 0), yet the forest must keep (0.2, 0.8) from the last
  // round of the loop.
  EXPECT_THROW(forest.setNanHandlingMethod("zero", {0, 0}), std::invalid_argument);
  EXPECT_EQ(forest.getNanProba(), std::vector<double>({0.2, 0.8}));

  // New weights replace the chosen pair by the training ratio.
  forest.setCategoryWeights({1, 1});
  EXPECT_EQ(forest.getNanProba(), std::vector<double>({0.75, 0.25}));
}

TEST(CrfPlainTest, PerTreeCountsAreUnweighted)
{
  CrfPlain forest = depthOneForest({{{3, 1}, {2, 5}}, {{0, 0}, {4, 3}}});
  forest.setCategoryWeights({2, 7});
  DoubleTensor counts;
  // The result is indexed by tree, sample and category. Weighted counts would show at once: the
  // first entry would be (3 * 2, 1 * 7) = (6, 7) instead of (3, 1). The third sample has no 1 in
  // either column, reaches no leaf, and gets zero counts rather than an error.
  forest.predictCountAllTrees(counts, rows({{1, 0}, {0, 1}, {0, 0}}));
  EXPECT_EQ(counts.getShape(), std::vector<int>({2, 3, 2}));
  const std::vector<std::vector<std::vector<double>>> expected = {
      {{3, 1}, {2, 5}, {0, 0}}, {{0, 0}, {4, 3}, {0, 0}}};
  for (int t = 0; t < 2; ++t)
    for (int s = 0; s < 3; ++s)
      for (int k = 0; k < 2; ++k)
        EXPECT_EQ(counts.at(t, s, k), expected[t][s][k]) << t << s << k;
}

TEST(CrfPlainTest, MissingPredictorsAreReportedAndStillPredicted)
{
  // Predictors {0, 1}, {2, 3}, {4, 5}; one tree splits on predictor 0, so a sample
  // whose predictor 2 is all zero still reaches a leaf.
  CrfPlain forest;
  forest.setPredictorDescriptions({PredictorDescription(CATEGORICAL, {0, 1}),
                                   PredictorDescription(CATEGORICAL, {2, 3}),
                                   PredictorDescription(ORDINAL, {4, 5})},
                                  6);
  forest.addTree({leaf({{0}}, 1, 4), leaf({{1}}, 5, 0)});
  DoubleTensor labels;
  CapturedWarnings one;
  // Sample 0 has zeros in columns 4 and 5, so it is reported for predictor 2. It still takes leaf
  // 0 through column 0, where (1, 4) gives label 1; sample 1 takes leaf 1, where (5, 0) gives
  // label 0.
  forest.predict(labels, rows({{1, 0, 0, 1, 0, 0}, {0, 1, 1, 0, 0, 1}}));
  EXPECT_EQ(one.kinds, std::vector<WarningKind>({WarningKind::DATA}));
  EXPECT_EQ(one.text,
            "Warning: 1 samples have predictors with zero value for all possible categories. "
            "The following list reports all such cases in the format of (sample: "
            "predictors):\n(0: 2)\n");
  EXPECT_EQ(row(labels, 0), std::vector<double>({1}));
  EXPECT_EQ(row(labels, 1), std::vector<double>({0}));

  // Seven affected samples: five are listed and the list ends with " ...".
  std::vector<std::vector<double>> seven(8, {1, 0, 0, 1, 0, 1});
  // Of the eight rows, row 1 stays complete and the others lose predictor 0. Row 3 loses predictor
  // 2 as well, which shows that its predictors share one entry, (3: 0, 2), and that the 7 in the
  // warning counts samples, not missing predictors.
  for (int s : {0, 2, 3, 4, 5, 6, 7})
    seven[s] = {0, 0, 0, 1, 0, s == 3 ? 0.0 : 1.0};
  CapturedWarnings seventh;
  forest.predict(labels, rows(seven));
  EXPECT_EQ(seventh.text,
            "Warning: 7 samples have predictors with zero value for all possible categories. "
            "The following list reports all such cases in the format of (sample: "
            "predictors):\n(0: 0) (2: 0) (3: 0, 2) (4: 0) (5: 0) ...\n");
}

TEST(CrfPlainTest, BadInputIsRefusedBeforeTheOutputChanges)
{
  CrfPlain forest = depthOneForest({{{3, 1}, {2, 5}}});
  // The output starts with a shape and a value that a prediction on these inputs wouldn't leave
  // behind, so both an early resize and an early write would be noticed at the end.
  DoubleTensor out({1, 1});
  out.at(0, 0) = 42;
  struct Case
  {
    DoubleTensor input;
    std::string message;
  };
  DoubleTensor flat({2});
  const std::vector<Case> cases = {
      {flat, "Two dimensional input tensor is expected. The given input tensor has 1 "
             "dimensions."},
      {rows({{1, 0, 0}}), "The given samples tensor has an invalid number of columns. The "
                          "Given samples has 3, while 2 columns are expected."},
      {rows({{0, 0}, {1, 1}}),
       "The given input samples tensor is not a one-hot representation of  the predictors. 2 "
       "of the columns of predictor #0 contain a value of '1' for sample #1, while exactly "
       "one column should."},
      // A negative sum passes the one-hot check and fails in the leaves.
      {rows({{-1, 0}}), "The given input tensor is invalid. The columns don't form a one-hot "
                        "representation of the predictors."},
  };
  // Both calls must give the same message, so the input checks have to stay common to label
  // prediction and per-tree counts. One output is shared by all cases, and a single write by one
  // of them would show below.
  for (const Case& c : cases) {
    EXPECT_EQ(errorOf([&] { forest.predict(out, c.input); }), c.message);
    EXPECT_EQ(errorOf([&] { forest.predictCountAllTrees(out, c.input); }), c.message);
  }
  // NaN needs its own case, because comparisons with it are false and a check written as a simple
  // range test can let it through. The huge finite value 1e300 must be refused too.
  EXPECT_THROW(forest.predictProba(out, rows({{std::nan(""), 1}})), std::invalid_argument);
  EXPECT_THROW(forest.predictProba(out, rows({{1e300, 0}})), std::invalid_argument);
  EXPECT_EQ(out.getShape(), std::vector<int>({1, 1}));
  EXPECT_EQ(out.at(0, 0), 42);
}

TEST(CrfPlainTest, CountersAreVerifiedLeafByLeafAndTreeByTree)
{
  // Tree 1 adds up to the expected total, 5 - 3 + 28 + 0 = 30, so a check of sums alone would
  // accept it. The sign has to be checked leaf by leaf.
  CrfPlain negative = depthOneForest({{{10, 20}, {0, 0}}, {{5, -3}, {28, 0}}});
  EXPECT_EQ(errorOf([&] { negative.verifyCounters(30); }),
            "CrfPlain is invalid. Leaf #0 of tree #1 has at least one negative counter. The "
            "counters are (5, -3). Values might have been wrapped around due to small values "
            "range supported by the HeContext. Consider using a context which supports a "
            "larger range of values.");
  // Tree 0 sums to 30 and passes, while tree 1 has 10 + 9 + 6 + 4 = 29, so the message must name
  // the second tree.
  CrfPlain short29 = depthOneForest({{{10, 20}, {0, 0}}, {{10, 9}, {6, 4}}});
  EXPECT_EQ(errorOf([&] { short29.verifyCounters(30); }),
            "CrfPlain is invalid. the sum of counters of tree #1 is 29, while it should be 30");
  EXPECT_NO_THROW(depthOneForest({{{10, 20}, {0, 0}}}).verifyCounters(30));
}

TEST(CrfPlainTest, AssessResultsCountsTheConfusionMatrix)
{
  // Starting from -1 tells a counter that was set to 0, as tn is here, from one that was not
  // written.
  int tp = -1, fp = -1, tn = -1, fn = -1;
  // The three rows pair up as (1, 1), (0, 1) and (1, 0): one agreement on category 1, one
  // disagreement of each kind, and no agreement on 0.
  CrfPlain::assessResults(rows({{1}, {0}, {1}}), rows({{1}, {1}, {0}}), tp, fp, tn, fn);
  EXPECT_EQ(std::vector<int>({tp, fp, tn, fn}), std::vector<int>({1, 1, 0, 1}));
  EXPECT_THROW(CrfPlain::assessResults(rows({{1}, {0}}), rows({{1}, {1}, {0}}), tp, fp, tn, fn),
               std::invalid_argument);
  EXPECT_THROW(CrfPlain::assessResults(rows({{std::nan("")}}), rows({{1}}), tp, fp, tn, fn),
               std::invalid_argument);
  // The two refused calls, one with 2 rows against 3 and one with NaN, must leave the four counts
  // of the earlier call in place.
  EXPECT_EQ(std::vector<int>({tp, fp, tn, fn}), std::vector<int>({1, 1, 0, 1}));
}

TEST(CrfPlainTest, PrintsTreesLeavesCountersAndConditions)
{
  CrfPlain forest;
  forest.setPredictorDescriptions({PredictorDescription(CATEGORICAL, {0, 1, 2}),
                                   PredictorDescription(ORDINAL, {3, 4})},
                                  5);
  // The second leaf has an empty set for its second split, which is printed as () and not dropped,
  // so the number of bracketed parts equals the number of splits.
  forest.addTree({leaf({{0, 2}, {3}}, 3, 1), leaf({{1}, {}}, 0, 0)});
  std::ostringstream out;
  // The title doesn't appear in the output, and the trees are printed even at VERBOSITY_NONE.
  forest.debugPrint("ignored", VERBOSITY_NONE, out);
  EXPECT_EQ(out.str(), "tree #0: \nleaf #0: \ncounters: (3, 1)\ncondition: \n(0 OR 2) AND (3)\n"
                       "leaf #1: \ncounters: (0, 0)\ncondition: \n(1) AND ()\n");
}

TEST(CrfPlainTest, SavedForestsLoadAndPredictAlike)
{
  CrfPlain forest = depthOneForest({{{3, 1}, {2, 5}}, {{0, 2}, {4, 3}}});
  forest.setCategoryWeights({0.5, 2});
  forest.setPredictionMethod("voting");
  forest.setNanHandlingMethod("value", {0.3, 0.7});
  std::stringstream ss;
  forest.save(ss);
  // The registered loader ignores the context it is given.
  auto he = HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(8, 2, 40, 10));
  auto loaded = Saveable::loadAndVerifyClass<CrfPlain>(*he, ss, "CrfPlain");
  EXPECT_EQ(loaded->getNumInputCols(), 2);
  EXPECT_EQ(loaded->getCategoryWeights(), forest.getCategoryWeights());
  EXPECT_EQ(loaded->getPredictorDescriptions(), forest.getPredictorDescriptions());
  ASSERT_EQ(loaded->getTrees().size(), 2u);
  // The missing-evidence handling is not saved: a loaded forest has "data_ratio" (0, 0).
  EXPECT_EQ(loaded->getNanProba(), std::vector<double>({0, 0}));
  // The two rows reach leaf 0 and leaf 1, so the comparison of probabilities covers all four
  // leaves. It is also what would reveal a prediction method lost in saving, since no getter is
  // compared for it.
  const DoubleTensor x = rows({{1, 0}, {0, 1}});
  DoubleTensor a, b;
  forest.predictProba(a, x);
  loaded->predictProba(b, x);
  for (int s = 0; s < 2; ++s)
    EXPECT_EQ(row(a, s), row(b, s));

  // Without trees: no ratio, nothing to verify, a leaf count of 0 saved and loaded.
  CrfPlain empty;
  EXPECT_EQ(empty.getNumInputCols(), 0);
  EXPECT_EQ(empty.computeTrainingDataRatio(), std::vector<double>({0, 0}));
  EXPECT_NO_THROW(empty.verifyCounters(30));
  std::stringstream es;
  empty.save(es);
  CrfPlain emptyLoaded;
  emptyLoaded.load(es);
  EXPECT_TRUE(emptyLoaded.getTrees().empty());
  // Loading must consume exactly what saving wrote, or an object stored behind this one in the
  // same stream would be read from the wrong place.
  EXPECT_EQ(es.peek(), EOF);
  // Without trees every sample gets the missing-evidence pair, and there are no
  // per-tree counts to give.
  empty.setPredictorDescriptions({PredictorDescription(CATEGORICAL, {0, 1})}, 2);
  empty.setNanHandlingMethod("value", {0.4, 0.6});
  DoubleTensor out;
  empty.predictProba(out, rows({{0, 1}}));
  EXPECT_EQ(row(out, 0), std::vector<double>({0.4, 0.6}));
  EXPECT_THROW(empty.predictCountAllTrees(out, rows({{0, 1}})), std::runtime_error);
}

TEST(CrfPlainTest, HostileSavedFormsAreRefusedAndChangeNothing)
{
  CrfPlain forest = depthOneForest({{{3, 1}, {2, 5}}});
  std::stringstream ss;
  forest.save(ss);
  // The start of the body is found by counting back from the end, so the header's length needn't
  // be known. A leaf takes 28 bytes here: two 8-byte sizes, one 4-byte column and two 4-byte
  // counters. Any change to the saved form or to this forest must be carried into that sum.
  const std::string good = ss.str();
  // Offsets in the body after the header: numCols (4 bytes), two weights, the method.
  const size_t body = good.size() - (4 + 16 + 4 + 8 + 8 + 2 * (8 + 8 + 4 + 8) + 8 + 4 + 8 + 8);
  // Replaces as many bytes as it is given and keeps the total length, so a load fails on the
  // changed field and not on shifted data.
  auto patched = [&](size_t offset, const std::string& bytes) {
    std::string s = good;
    s.replace(body + offset, bytes.size(), bytes);
    return s;
  };
  auto int32Bytes = [](int32_t v) {
    std::ostringstream o;
    BinIoUtils::writeInt32(o, v);
    return o.str();
  };
  auto uint64Bytes = [](uint64_t v) {
    std::ostringstream o;
    BinIoUtils::writeSizeT(o, v);
    return o.str();
  };
  // The offsets follow from the field sizes: 4 + 16 = 20 for the method, 20 + 4 = 24 for the tree
  // count, and 24 + 8 = 32 for the first tree's leaf count.
  const std::vector<std::string> hostile = {
      good.substr(0, good.size() - 3),          // short
      patched(0, int32Bytes(1)),                // a leaf column beyond numCols
      patched(0, int32Bytes(-2)),               // negative numCols
      patched(20, int32Bytes(5)),               // unknown prediction method
      patched(24, uint64Bytes(10001)),          // too many trees
      patched(32, uint64Bytes(2049)),           // too many leaves
  };
  // The target differs from the saved forest in its number of trees and in its counters, so a load
  // that replaced just a part before failing would be seen.
  CrfPlain target = depthOneForest({{{7, 7}, {7, 7}}, {{7, 7}, {7, 7}}});
  for (size_t i = 0; i < hostile.size(); ++i) {
    std::stringstream in(hostile[i]);
    EXPECT_THROW(target.load(in), std::runtime_error) << i;
    ASSERT_EQ(target.getTrees().size(), 2u) << i;
    EXPECT_EQ(target.getTrees()[0][0].counters, std::vector<int32_t>({7, 7})) << i;
    EXPECT_EQ(target.getNumInputCols(), 2) << i;
  }
  // The unpatched bytes load into the same target, which shows that the patches caused the
  // refusals. One tree remains, so loading replaces the old trees and doesn't append.
  std::stringstream in(good);
  target.load(in);
  EXPECT_EQ(target.getTrees().size(), 1u);
}

TEST(CrfPlainTest, TreesAndPredictorsStayInsideTheColumns)
{
  CrfPlain forest = depthOneForest({{{3, 1}, {2, 5}}});
  EXPECT_THROW(forest.addTree({leaf({{2}}, 0, 0), leaf({{1}}, 0, 0)}), std::invalid_argument);
  EXPECT_THROW(forest.addTree({leaf({{0}}, 0, 0)}), std::invalid_argument);
  // Shrinking the input to 1 column would leave column 1 of the predictor outside it; the next
  // call fails likewise with column 5 of 2. Neither may alter the column count checked at the end.
  EXPECT_THROW(forest.setPredictorDescriptions({PredictorDescription(CATEGORICAL, {0, 1})}, 1),
               std::invalid_argument);
  EXPECT_THROW(forest.setPredictorDescriptions({PredictorDescription(CATEGORICAL, {0, 5})}, 2),
               std::invalid_argument);
  EXPECT_EQ(forest.getTrees().size(), 1u);
  EXPECT_EQ(forest.getNumInputCols(), 2);
}
