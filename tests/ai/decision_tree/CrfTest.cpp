/*
 * Follows an encrypted forest through its life: hyper-parameters, random trees, encrypted batches,
 * counters, decryption to a plain forest, and saving. Hyper-parameters must be set before samples
 * are encrypted or fitted, and a fit must precede decryption. The first fit draws the trees from
 * the seeded generator and later batches add to their counters, so forests with equal seeds can be
 * compared tree by tree. Conditions are readable without decryption, whereas counters are compared
 * after decryptDecode. Refused calls are checked by taking a snapshot of the forest before and
 * after.
 */
#include "norvanta/ai/decision_tree/Crf.h"
#include "norvanta/ai/decision_tree/CrfPlain.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

#include "ai/decision_tree/CrfTestUtils.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace norvanta;
using namespace norvanta::crftest;

namespace {

using Conditions = std::vector<std::vector<std::set<int>>>;

// Flattens the trees in tree and leaf order, so two results are equal only if the same splits were
// drawn in the same order. A forest without trees gives an empty list.
Conditions conditions(const Crf& forest)
{
  Conditions res;
  for (const CrfTree& tree : forest.getTrees())
    for (const CrfLeaf& leaf : tree.getLeaves())
      res.push_back(leaf.condition);
  return res;
}

// Uses the same tree and leaf order as conditions, so entry i of both lists belongs to the same
// leaf.
std::vector<std::vector<int32_t>> counters(const CrfPlain& plain)
{
  std::vector<std::vector<int32_t>> res;
  for (const auto& tree : plain.getTrees())
    for (const auto& leaf : tree)
      res.push_back(leaf.counters);
  return res;
}

struct Encrypted
{
  CTileTensor x;
  CTileTensor y;
};

// The forest must already have its hyper-parameters, and he should be the forest's own context,
// because the tensors are created in it before the forest fills them.
Encrypted encrypt(const Crf& forest, const HeContext& he, const Samples& data)
{
  Encrypted e{CTileTensor(he), CTileTensor(he)};
  forest.encodeEncryptInput(e.x, e.y, data.x, data.y);
  return e;
}

// Everything that a refused call must leave as it was.
struct State
{
  bool set, fitted;
  int trees, depth, samples, cols;
  uint64_t seed;
  std::vector<PredictorDescription> predictors;
  Conditions conds;

  // Copies what the public getters show, so later changes to the forest don't reach the snapshot.
  // Encrypted counters and the generator's position are not part of it; tests that depend on them
  // decrypt, or compare the next draw.
  explicit State(const Crf& f)
      : set(f.areHyperParamsSet()), fitted(f.isFitted()), trees(f.getNumTrees()),
        depth(f.getDepth()), samples(f.getNumSamples()), cols(f.getNumCols()),
        seed(f.getSeed()), predictors(f.getPredictorDescriptions()), conds(conditions(f))
  {
  }
  bool operator==(const State& o) const
  {
    return set == o.set && fitted == o.fitted && trees == o.trees && depth == o.depth &&
           samples == o.samples && cols == o.cols && seed == o.seed &&
           predictors == o.predictors && conds == o.conds;
  }
};

PredictorDescription cat(std::set<int> cols) { return PredictorDescription(CATEGORICAL, cols); }

} // namespace

TEST(CrfTest, RefusedHyperParametersLeaveTheForestAsItWas)
{
  auto he = simContext();
  Crf forest(*he);
  // The valid setting of 3 trees, depth 2 and seed 11 differs from the refused calls below in
  // trees, depth and seed, so a value stored before the checks finish would show up.
  forest.setHyperParams(3, 2, threePredictors(), 11);
  const State before(forest);
  struct Case
  {
    int trees, depth;
    std::vector<PredictorDescription> predictors;
    std::string message; // empty: only the type is checked
  };
  // Together the predictors must cover the columns from 0 up without a gap or an overlap, and each
  // needs at least two columns to split on. The last four cases lie just outside the limits for
  // trees and depth.
  const std::vector<Case> cases = {
      {5, 3, {cat({0, 1}), cat({1, 2})},
       "Invalid predictor descriptions. The predcitors with indexes 1 and 0 both include "
       "column 1 in their representative columns set."},
      {5, 3, {cat({1, 2})},
       "Invalid predictorDescriptions. Column 0 is not matched to any predictor."},
      {5, 3, {cat({0}), cat({2})},
       "Invalid predictorDescriptions. Column 1 Is not matched to any predictor."},
      {5, 3, {cat({0}), cat({1, 2})},
       "Invalid predictor descriptions. The predictor with index 0 has 1 columns, while a split "
       "needs at least two."},
      {5, 3, {}, "Invalid predictorDescriptions. No predictor has any column."},
      {5, 3, {cat({}), cat({})}, "Invalid predictorDescriptions. No predictor has any column."},
      {0, 3, threePredictors(), ""},
      {10001, 3, threePredictors(), ""},
      {5, 0, threePredictors(), ""},
      {5, 12, threePredictors(), ""},
  };
  for (const Case& c : cases) {
    // The call is made twice, first for its message and then for its exception type. This works
    // because a refused call leaves nothing behind that could change the second attempt.
    const std::string message =
        errorOf([&] { forest.setHyperParams(c.trees, c.depth, c.predictors, 5); });
    if (!c.message.empty()) {
      EXPECT_EQ(message, c.message);
    }
    EXPECT_THROW(forest.setHyperParams(c.trees, c.depth, c.predictors, 5), std::invalid_argument);
    EXPECT_TRUE(State(forest) == before) << message;
  }
}

TEST(CrfTest, EqualSeedsDrawEqualForestsAndMinusOneKeepsTheSeed)
{
  auto he = simContext();
  Crf a(*he), b(*he), c(*he);
  a.setHyperParams(4, 3, threePredictors(), 2024);
  // Adding 2^32 leaves the low 32 bits of 2024 unchanged, and the two forests must come out equal,
  // so the higher bits of a seed don't give a different forest here.
  b.setHyperParams(4, 3, threePredictors(), 2024 + (uint64_t{1} << 32));
  c.setHyperParams(4, 3, threePredictors(), 2025);
  for (Crf* f : {&a, &b, &c})
    f->initRandomWeights();
  EXPECT_EQ(conditions(a), conditions(b));
  EXPECT_NE(conditions(a), conditions(c));

  Crf kept(*he);
  // A new forest already has a seed. Passing -1 keeps it, and giving the same number to another
  // forest explicitly must repeat its trees.
  const uint64_t random = kept.getSeed();
  kept.setHyperParams(4, 3, threePredictors(), static_cast<unsigned long>(-1));
  EXPECT_EQ(kept.getSeed(), random);
  Crf same(*he);
  same.setHyperParams(4, 3, threePredictors(), random);
  kept.initRandomWeights();
  same.initRandomWeights();
  EXPECT_EQ(conditions(kept), conditions(same));
}

TEST(CrfTest, EncodeEncryptInputChecksShapesAndOneHotSamples)
{
  auto he = simContext();
  Crf forest(*he);
  CTileTensor x(*he), y(*he);
  const Samples good = oneHotSamples(threePredictors(), 5, 1);
  // Without hyper-parameters both steps of training refuse alike, before any shape check.
  const DoubleTensor noSamples({1});
  // The one-dimensional tensor would fail the shape check, yet it must give the same message as
  // good samples, because the hyper-parameters are looked at first.
  for (const DoubleTensor* samples : {&good.x, &noSamples})
    EXPECT_EQ(errorOf([&] { forest.encodeEncryptInput(x, y, *samples, good.y); }),
              "hyperparameters are not set. Can not fit.");
  EXPECT_EQ(errorOf([&] { forest.fit(x, y); }), "hyperparameters are not set. Can not fit.");
  forest.setHyperParams(2, 3, threePredictors(), 1);

  DoubleTensor flat({9});
  DoubleTensor twoLabels({5, 2});
  DoubleTensor sixLabels({6, 1});
  DoubleTensor wide({5, 10});
  DoubleTensor fractions = good.x;
  // Neither 0.6 counts as a '1', so predictor #2 is reported with 0 matching columns although its
  // values add up to 1.2.
  fractions.at(3, 7) = 0.6;
  fractions.at(3, 8) = 0.6;
  DoubleTensor twoOnes = good.x;
  // Overwrites all four columns of predictor #1, so the row has exactly two ones there whichever
  // column the sample had before.
  for (int c : {3, 4, 5, 6})
    twoOnes.at(2, c) = c < 5 ? 1 : 0;
  // The tensors are held by reference, so the ones named in the cases must stay alive and
  // unchanged until the loop has finished.
  struct Case
  {
    const DoubleTensor& x;
    const DoubleTensor& y;
    std::string message;
  };
  const std::vector<Case> cases = {
      {flat, good.y, "2D xTrain tensor was expected. The given tensor has 1 dimensions."},
      {wide, good.y,
       "xTrain tensor is expected to be of shape [n, 9]. The shape of the given tensor is [5,10]"},
      {good.x, flat, "2D yTrain tensor was expected. The given tensor has 1 dimensions."},
      {good.x, twoLabels,
       "yTrain tensor is expected to be of shape [n, 1]. The shape of the given tensor is [5,2]"},
      {good.x, sixLabels,
       "Mismatching number of samples and labels in xTrain and yTrain. xTrain includes 5 "
       "smaples, while yTrain includes 6 labels."},
      {fractions, good.y,
       "The given input samples tensor is not a one-hot representation of the predictors. 0 of "
       "the columns of predictor #2 contain a value of '1' for sample #3, while exactly one "
       "column should."},
      {twoOnes, good.y,
       "The given input samples tensor is not a one-hot representation of the predictors. 2 of "
       "the columns of predictor #1 contain a value of '1' for sample #2, while exactly one "
       "column should."},
  };
  // One pair of outputs serves all cases. Both must stay unpacked, which shows that the labels are
  // checked before the samples are encrypted.
  for (const Case& c : cases) {
    EXPECT_EQ(errorOf([&] { forest.encodeEncryptInput(x, y, c.x, c.y); }), c.message);
    EXPECT_FALSE(x.isPackedTensor());
    EXPECT_FALSE(y.isPackedTensor());
  }

  // The samples keep exactly the levels of the fit: ceil(log2(depth)) + 1.
  const std::vector<std::pair<int, int>> levels = {{1, 1}, {3, 3}, {4, 3}, {5, 4}};
  // A leaf multiplies one column sum per split in a balanced product and then multiplies by the
  // labels once. Depth 5 needs ceil(log2(5)) = 3 levels and 1 more, so 4; depth 1 needs 0 + 1. The
  // labels join only in that last step and stay at chain index 1 for all depths.
  for (auto [depth, chainIndex] : levels) {
    forest.setHyperParams(2, depth, threePredictors(), 1);
    forest.encodeEncryptInput(x, y, good.x, good.y);
    EXPECT_EQ(x.getChainIndex(), chainIndex) << depth;
    EXPECT_EQ(y.getChainIndex(), 1) << depth;
    EXPECT_EQ(x.getShape().getOriginalSizes(), std::vector<int>({5, 9}));
  }

  // A context without the levels of the fit refuses the samples; the outputs stay.
  auto shallow = simContext(8, 2);
  Crf deep(*shallow);
  deep.setHyperParams(2, 5, threePredictors(), 1);
  CTileTensor xs(*shallow), ys(*shallow);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { deep.encodeEncryptInput(xs, ys, good.x, good.y); }),
            "Crf::encodeEncryptInput: a forest of depth 5 needs the samples at chain index 4 (3 "
            "levels to multiply a leaf's 5 column sums and 1 for the labels), above the "
            "context's top chain index 2; use a smaller depth or a context with more levels.");
  EXPECT_FALSE(xs.isPackedTensor());
  EXPECT_FALSE(ys.isPackedTensor());
}

TEST(CrfTest, BatchesCountAsOneAndDecryptIntoThePlainForest)
{
  auto he = simContext();
  const Samples all = oneHotSamples(threePredictors(), 30, 17);
  // The last two arguments of rowsOf are the first row and the number of rows: rows 0 to 9 go here
  // and rows 10 to 29 into the second batch.
  const Samples first{rowsOf(all.x, 0, 10), rowsOf(all.y, 0, 10)};
  const Samples second{rowsOf(all.x, 10, 20), rowsOf(all.y, 10, 20)};

  Crf batched(*he), whole(*he);
  // The common seed makes both forests draw the same trees, without which their counters couldn't
  // be compared leaf by leaf.
  for (Crf* f : {&batched, &whole})
    f->setHyperParams(10, 3, threePredictors(), 99);
  // The first round draws the trees and fills the counters; the second keeps the trees and adds to
  // the counters. A new draw in the second round would make the conditions differ from those of
  // the forest fitted at once.
  for (const Samples* batch : {&first, &second}) {
    Encrypted e = encrypt(batched, *he, *batch);
    batched.fit(e.x, e.y);
  }
  Encrypted e = encrypt(whole, *he, all);
  whole.fit(e.x, e.y);
  EXPECT_EQ(batched.getNumSamples(), 30);
  EXPECT_EQ(conditions(batched), conditions(whole));

  // Decrypting verifies that each tree sums to 30.
  auto plain = batched.decryptDecode();
  EXPECT_EQ(counters(*plain), counters(*whole.decryptDecode()));
  EXPECT_EQ(plain->getNumInputCols(), 9);
  EXPECT_EQ(plain->getPredictorDescriptions(), threePredictors());
  // A freshly decrypted forest has the training ratio ready as its missing-evidence pair.
  EXPECT_EQ(plain->getNanProba(), plain->computeTrainingDataRatio());

  DoubleTensor perTree;
  // The counts are worked out again from the unencrypted samples: for a tree and a sample, find
  // the leaf that the sample reaches, then count the categories of all samples that meet its
  // condition. This ties the encrypted counters to the data and not merely to another encrypted
  // fit.
  plain->predictCountAllTrees(perTree, all.x);
  for (int t = 0; t < 10; ++t) {
    const CrfTree& tree = batched.getTrees()[t];
    for (int s = 0; s < 30; ++s) {
      // Stays (0, 0) if no leaf is reached, so a tree whose leaves miss a sample doesn't inherit
      // the counts of the sample before.
      std::vector<int> expected = {0, 0};
      for (const CrfLeaf& leaf : tree.getLeaves())
        if (reaches(leaf.condition, all.x, s))
          expected = plainCounts(leaf.condition, all);
      EXPECT_EQ(perTree.at(t, s, 0), expected[0]) << t << " " << s;
      EXPECT_EQ(perTree.at(t, s, 1), expected[1]) << t << " " << s;
    }
  }
  DoubleTensor labels;
  plain->predict(labels, all.x);
  EXPECT_EQ(labels.getShape(), std::vector<int>({30, 1}));
}

TEST(CrfTest, ForestsSurviveSavingAndLoading)
{
  auto he = simContext();
  const Samples data = oneHotSamples(threePredictors(), 12, 5);
  Crf forest(*he);
  EXPECT_EQ(errorOf([&] {
              std::stringstream ss;
              forest.save(ss);
            }),
            "saving a Crf object is only supported after setting its hyperparameters");
  forest.setHyperParams(3, 2, threePredictors(), 8);

  // Saved before fitting: loads without trees and fits like the original.
  std::stringstream unfitted;
  forest.save(unfitted);
  auto loadedUnfitted = Saveable::loadAndVerifyClass<Crf>(*he, unfitted, "Crf");
  EXPECT_TRUE(loadedUnfitted->areHyperParamsSet());
  EXPECT_TRUE(loadedUnfitted->getTrees().empty());
  Encrypted e = encrypt(forest, *he, data);
  forest.fit(e.x, e.y);
  // Both forests fit the same encrypted batch. Equal conditions then show that the saved form
  // holds the hyper-parameters and the seed needed to repeat the draw.
  loadedUnfitted->fit(e.x, e.y);
  EXPECT_EQ(conditions(*loadedUnfitted), conditions(forest));

  // Saved fitted: decrypts alike, refuses to fit until its counters are cleared.
  std::stringstream fitted;
  forest.save(fitted);
  auto loaded = Saveable::loadAndVerifyClass<Crf>(*he, fitted, "Crf");
  // Nothing may be left in the stream, so that further objects can be stored behind the forest.
  EXPECT_EQ(fitted.peek(), EOF);
  EXPECT_EQ(loaded->getNumSamples(), 12);
  EXPECT_EQ(counters(*loaded->decryptDecode()), counters(*forest.decryptDecode()));
  const State before(*loaded);
  EXPECT_EQ(errorOf([&] { loaded->fit(e.x, e.y); }),
            "this CrfTree is not initialized. Can not fit.");
  EXPECT_TRUE(State(*loaded) == before);
  // Clearing sets the sample count to 0 and makes decryption fail until the next fit. It is also
  // what lets this loaded forest accept a fit again.
  loaded->clearTrainingData();
  EXPECT_EQ(loaded->getNumSamples(), 0);
  EXPECT_EQ(errorOf([&] { loaded->decryptDecode(); }),
            "model is not fit yet. Can not decrypt and post process.");
  // The loaded generator restarted from the seed, so the new draw repeats the first.
  loaded->fit(e.x, e.y);
  EXPECT_EQ(conditions(*loaded), conditions(forest));

  // The plain forest saves and loads too.
  auto plain = forest.decryptDecode();
  std::stringstream plainSaved;
  plain->save(plainSaved);
  auto plainLoaded = Saveable::loadAndVerifyClass<CrfPlain>(*he, plainSaved, "CrfPlain");
  EXPECT_EQ(counters(*plainLoaded), counters(*plain));
}

TEST(CrfTest, ClearedForestsDrawNewTreesFromTheCurrentGenerator)
{
  auto he = simContext();
  const Samples data = oneHotSamples(threePredictors(), 8, 6);
  Crf forest(*he), reference(*he);
  forest.setHyperParams(3, 2, threePredictors(), 31);
  reference.setHyperParams(3, 2, threePredictors(), 31);
  Encrypted e = encrypt(forest, *he, data);
  forest.fit(e.x, e.y);
  const Conditions firstDraw = conditions(forest);
  // Clearing drops the fit but leaves the old conditions readable until the next fit replaces
  // them.
  forest.clearTrainingData();
  EXPECT_FALSE(forest.isFitted());
  EXPECT_EQ(conditions(forest), firstDraw);
  // The sample count must be 8 and not 16, since the cleared batch no longer counts.
  forest.fit(e.x, e.y);
  EXPECT_EQ(forest.getNumSamples(), 8);
  // Two draws bring the reference to the same generator position as the cleared forest, which drew
  // once per first fit. A generator restarted by clearing would repeat the first draw instead.
  reference.initRandomWeights();
  reference.initRandomWeights();
  EXPECT_EQ(conditions(forest), conditions(reference));
  EXPECT_NE(conditions(forest), firstDraw);
}

TEST(CrfTest, DeepestForestsSaveAndLoad)
{
  // The context must reach chain index 5, because depth 11 needs ceil(log2(11)) + 1 = 4 + 1
  // levels. A tree of that depth has 2^11 = 2048 leaves, all of which go through saving and
  // loading.
  auto he = simContext(8, 5);
  const Samples data = oneHotSamples(threePredictors(), 8, 2);
  Crf forest(*he);
  forest.setHyperParams(1, 11, threePredictors(), 3);
  Encrypted e = encrypt(forest, *he, data);
  forest.fit(e.x, e.y);
  std::stringstream ss;
  forest.save(ss);
  auto loaded = Saveable::loadAndVerifyClass<Crf>(*he, ss, "Crf");
  ASSERT_EQ(loaded->getTrees().size(), 1u);
  EXPECT_EQ(loaded->getTrees()[0].getLeaves().size(), 2048u);
  EXPECT_EQ(counters(*loaded->decryptDecode()), counters(*forest.decryptDecode()));
}

TEST(CrfTest, RefusedFitsLeaveTheForestAsItWas)
{
  auto he = simContext();
  // Created in the same way as the first context but a separate object, so tensors made in it must
  // be refused even though their shapes fit.
  auto other = simContext();
  const Samples data = oneHotSamples(threePredictors(), 8, 7);
  Crf forest(*he);
  CTileTensor x(*he), y(*he);
  // Without hyper-parameters that comes first, whatever the shapes.
  EXPECT_THROW(forest.fit(x, y), std::runtime_error);
  forest.setHyperParams(2, 2, threePredictors(), 4);
  // With hyper-parameters set, the same empty tensors now fail as arguments, with a different
  // exception type than before.
  EXPECT_THROW(forest.fit(x, y), std::invalid_argument);
  Encrypted e = encrypt(forest, *he, data);
  Crf otherForest(*other);
  otherForest.setHyperParams(2, 2, threePredictors(), 4);
  Encrypted foreign = encrypt(otherForest, *other, data);

  // Labels in another tile layout pass every check and fail inside the parallel fit.
  CTileTensor oddLabels(*he);
  // Encoded at chain index 1, the one that encodeEncryptInput gives to labels, so that the tile
  // layout is what sets these labels apart.
  TTEncoder(*he).encodeEncrypt(oddLabels, TTShape({he->slotCount() / 2, 2}), data.y, 1);
  Encrypted shortBatch = encrypt(forest, *he, {rowsOf(data.x, 0, 4), rowsOf(data.y, 0, 4)});

  // Taken before the first fit, when the forest has no trees. A failed fit that left its draw
  // behind would therefore differ in its conditions.
  const State before(forest);
  EXPECT_THROW(forest.fit(e.x, shortBatch.y), std::invalid_argument);
  EXPECT_THROW(forest.fit(foreign.x, e.y), std::invalid_argument);
  EXPECT_THROW(forest.fit(e.x, foreign.y), std::invalid_argument);
  EXPECT_THROW(forest.fit(e.x, oddLabels), std::exception);
  EXPECT_TRUE(State(forest) == before);

  // The generator was restored too: the next fit draws what a fresh forest draws.
  forest.fit(e.x, e.y);
  Crf fresh(*he);
  fresh.setHyperParams(2, 2, threePredictors(), 4);
  fresh.fit(e.x, e.y);
  EXPECT_EQ(conditions(forest), conditions(fresh));
  EXPECT_EQ(counters(*forest.decryptDecode()), counters(*fresh.decryptDecode()));

  // A fitted forest keeps its counters when a later batch fails.
  const auto counted = counters(*forest.decryptDecode());
  EXPECT_THROW(forest.fit(e.x, oddLabels), std::exception);
  // The count must stay at 8 along with the counters. If it grew to 16 while the counters still
  // summed to 8 per tree, the check made during decryption would fail.
  EXPECT_EQ(forest.getNumSamples(), 8);
  EXPECT_EQ(counters(*forest.decryptDecode()), counted);
}

// Every leaf counter ends at chain index 0, where 4 integer bits hold counts up to 7:
// more samples, in one batch or over several, are refused before any work.
TEST(CrfTest, SamplesBeyondTheCountersRangeAreRefused)
{
  // The last argument gives 4 integer bits, which hold signed values up to 2^3 - 1 = 7. The small
  // range lets eight samples reach the limit.
  auto he = HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(16, 6, 40, 4));
  const Samples data = oneHotSamples(threePredictors(), 8, 5);
  // Five and three make 8, one too many, while each batch fits on its own. The limit can thus be
  // passed by the running total alone.
  const Samples five{rowsOf(data.x, 0, 5), rowsOf(data.y, 0, 5)};
  const Samples three{rowsOf(data.x, 5, 3), rowsOf(data.y, 5, 3)};
  Crf forest(*he);
  forest.setHyperParams(2, 2, threePredictors(), 3);
  CTileTensor x(*he), y(*he);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { forest.encodeEncryptInput(x, y, data.x, data.y); }),
            "Crf::encodeEncryptInput: a leaf counter could reach 8 samples (0 fitted before and 8 "
            "in this batch), but the counters lie at chain index 0, where a context of 4 integer "
            "bits holds counts up to 7; fit fewer samples or use a context with more integer "
            "bits.");
  EXPECT_FALSE(x.isPackedTensor());

  Encrypted first = encrypt(forest, *he, five);
  forest.fit(first.x, first.y);
  // Encrypting succeeds because three samples are within the range by themselves; the five fitted
  // earlier are added in when fit makes its check.
  Encrypted second = encrypt(forest, *he, three);
  const State before(forest);
  // A result of 0 from rfind with start position 0 means that the message begins with this text.
  // The rest of it isn't compared.
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { forest.fit(second.x, second.y); }).rfind(
                "Crf::fit: a leaf counter could reach 8 samples (5 fitted before and 3 in this "
                "batch)",
                0),
            0u);
  EXPECT_TRUE(State(forest) == before);
  // Two more samples give 5 + 2 = 7, exactly the largest allowed count, so the bound is inclusive.
  // The refused batch must not have used up any of it.
  Encrypted last = encrypt(forest, *he, {rowsOf(data.x, 5, 2), rowsOf(data.y, 5, 2)});
  forest.fit(last.x, last.y);
  EXPECT_EQ(forest.getNumSamples(), 7);
  EXPECT_EQ(forest.decryptDecode()->getTrees().size(), 2u);
}

TEST(CrfTest, HostileSavedForestsAreRefusedAndChangeNothing)
{
  auto he = simContext();
  Crf forest(*he);
  // A single predictor of two columns and depth 1 keep the saved form short, with fixed offsets
  // for the fields patched below.
  forest.setHyperParams(2, 1, {cat({0, 1})}, 6);
  Encrypted e = encrypt(forest, *he, oneHotSamples({cat({0, 1})}, 4, 1));
  forest.fit(e.x, e.y);
  std::stringstream ss;
  forest.save(ss);
  const std::string good = ss.str();
  // The body follows the header: numTrees, depth, numSamples, numCols (int32 each), the
  // seed, the predictor count and one predictor of two columns, fitted, the trees.
  std::ostringstream header;
  // Writes an equal header on its own to learn its length, so the offsets can be counted from the
  // start of the body.
  SaveableHeader("Crf", he->getContextId()).save(header);
  const size_t bodyStart = header.str().size();
  // The writer puts a value into a stream with the same functions that saving uses, and its bytes
  // replace the same number of old ones, which leaves the later fields where they were.
  auto patched = [&](size_t offset, auto writer) {
    std::ostringstream o;
    writer(o);
    std::string s = good;
    s.replace(bodyStart + offset, o.str().size(), o.str());
    return s;
  };
  // The four int32 values take bytes 0 to 15 and the seed 16 to 23, so the predictor count is at
  // 24. The predictor starts at 32 with 4 bytes before its column count at 36. Some patches are
  // plausible alone and fail against other fields: depth 2 needs 4 leaves where 2 are stored, and
  // 3 columns leave column 2 without a predictor.
  const std::vector<std::string> hostile = {
      good.substr(0, good.size() - 5),
      patched(0, [](std::ostream& o) { BinIoUtils::writeInt32(o, 0); }),      // no trees
      patched(4, [](std::ostream& o) { BinIoUtils::writeInt32(o, 12); }),     // depth 12
      patched(4, [](std::ostream& o) { BinIoUtils::writeInt32(o, 2); }),      // 2 leaves, not 4
      patched(8, [](std::ostream& o) { BinIoUtils::writeInt32(o, -1); }),     // samples
      patched(12, [](std::ostream& o) { BinIoUtils::writeInt32(o, 3); }),     // columns
      patched(24, [](std::ostream& o) { BinIoUtils::writeSizeT(o, 10001); }), // predictors
      patched(36, [](std::ostream& o) { BinIoUtils::writeSizeT(o, 1); }),     // one column
  };
  Crf target(*he);
  target.setHyperParams(3, 2, threePredictors(), 10);
  // Gives the target trees of its own without any data, so that the snapshot has conditions to
  // lose if a failed load replaced them.
  target.initRandomWeights();
  const State before(target);
  for (size_t i = 0; i < hostile.size(); ++i) {
    std::stringstream in(hostile[i]);
    EXPECT_THROW(target.load(in), std::runtime_error) << i;
    EXPECT_TRUE(State(target) == before) << i;
  }
  std::stringstream in(good);
  // The unpatched form loads into the target that refused the others, so the patches were the
  // cause and the failures left it usable.
  target.load(in);
  EXPECT_EQ(target.getNumSamples(), 4);
}
