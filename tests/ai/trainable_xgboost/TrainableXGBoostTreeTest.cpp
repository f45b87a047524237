/*
 * Checks one tree's split evaluation on encrypted data against the same sums computed in doubles.
 * A test fits a model, pushes a hand-built level into the tree, calls evaluateSplits() with that
 * level's index and compares the decrypted results with expectedSplit(). The level must be pushed
 * before it is evaluated, and evaluation rewrites the node sums stored in it. Further tests cover
 * the fraction algebra, denominator inversion, complex packing and the refusal of bad shapes.
 */
#include "base/TestHelpers.h"
#include "norvanta/base/AlwaysAssert.h"

#include "ai/trainable_xgboost/TreeLevelFixtures.h"

#include <gtest/gtest.h>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

using testutil::errorOf;

// A [1, 1, 1] tensor, so the algebra can be checked on one number; valueOf() reads it back.
CTileTensor scalar(const HeContext& he, double v) { return encryptColumns(he, column({v})); }

double valueOf(const HeContext& he, const CTileTensor& t) { return decrypt(he, t).at(0); }

// Eight samples of one feature with four distinct values (three candidates).
const std::vector<double> X8{0, 1, 2, 3, 0, 1, 2, 3};
// Positive labels sit at samples 0, 1 and 4, so the gradients on the two sides of a split differ.
const std::vector<double> Y8{1, 1, 0, 0, 1, 0, 0, 0};

// Results are laid out as [candidate, 1, node]. Numerators can be 0 when gradients cancel, so
// their relative tolerance gets a small absolute term. Denominators need none: with lambda 1 they
// are at least 1.
void expectGainsMatch(const FittedModel& f, const std::vector<int>& nodeOf, int nodes, const CTileTensor& num,
                      const CTileTensor& den, const CTileTensor& coverBelow, const CTileTensor& coverOther)
{
  const HeContext& he = *f.s.he;
  const DoubleTensor dn = decrypt(he, num), dd = decrypt(he, den);
  const DoubleTensor db = decrypt(he, coverBelow), dOther = decrypt(he, coverOther);
  const int a = static_cast<int>(f.thresholds.size());
  ASSERT_EQ((std::vector<int>{a, 1, nodes}), dn.getShape());
  for (int k = 0; k < nodes; ++k)
    for (int c = 0; c < a; ++c) {
      SCOPED_TRACE("node " + std::to_string(k) + " candidate " + std::to_string(c));
      const SplitSums e = expectedSplit(f, nodeOf, k, c);
      EXPECT_NEAR(e.num, dn.at(c, 0, k), 1e-2 * e.num + 1e-7);
      EXPECT_NEAR(e.den, dd.at(c, 0, k), 1e-2 * e.den);
      EXPECT_NEAR(e.coverBelow, db.at(c, 0, k), 1e-2);
      EXPECT_NEAR(e.coverOther, dOther.at(c, 0, k), 1e-2);
    }
}

} // namespace

TEST(TrainableXGBoostTreeTest, LevelScalesAndSplitAlgebra)
{
  // The scale grows by a factor of 1.8 per level and stops growing by level 5: 1.8^5 = 18.89568,
  // and level 7 gives the same value.
  const struct
  {
    int level;
    double scale;
  } scales[] = {{0, 1}, {1, 1.8}, {5, 18.89568}, {7, 18.89568}};
  for (const auto& c : scales)
    EXPECT_NEAR(c.scale, TrainableXGBoostTree::getLevelScale(c.level), 1e-9);

  const TrainingSetup s = trainingSetup(8, 4);
  const HeContext& he = *s.he;
  CTileTensor num(he), den(he);
  // Adds 1/2 and 3/4 over the product of the denominators without reducing: (1 * 4 + 3 * 2) / (2 *
  // 4) = 10 / 8.
  TrainableXGBoostTree::addFracs(num, den, scalar(he, 1), scalar(he, 2), scalar(he, 3), scalar(he, 4));
  EXPECT_NEAR(10, valueOf(he, num), 1e-6);
  EXPECT_NEAR(8, valueOf(he, den), 1e-6);

  TrainableXGBoostTree tree(*s.model, 0);
  CTileTensor g = scalar(he, 3), h = scalar(he, 2), cover(he);
  // Works in place on halved sums: g = 3 becomes (2 * 3)^2 = 36, h = 2 becomes 2 * 2 + 1 = 5 with
  // lambda 1, and the cover is the doubled hessian without lambda, 4.
  tree.computeSimilarityFromSums(g, h, cover);
  EXPECT_NEAR(36, valueOf(he, g), 1e-6);
  EXPECT_NEAR(5, valueOf(he, h), 1e-6);
  EXPECT_NEAR(4, valueOf(he, cover), 1e-6);

  EXPECT_FALSE(tree.parallelizeSplitEval(1));
  EXPECT_TRUE(tree.parallelizeSplitEval(2));
  EXPECT_EQ(0, tree.getTreeIndex());
  // This model was initialised but never went through fitImpl(), and fit() then leaves the level
  // list empty.
  EXPECT_NO_THROW(tree.fit());
  EXPECT_TRUE(tree.getTreeLevels().empty());
}

TEST(TrainableXGBoostTreeTest, RootGainsMatchADoubleComputation)
{
  const FittedModel f = fittedModel(8, X8, Y8, trainablePlain(4, 1));
  // Four distinct feature values leave three thresholds between them.
  ASSERT_EQ(3u, f.thresholds.size());
  TrainableXGBoostTree tree(*f.s.model, 0);
  const std::vector<int> root(8, 0);
  tree.getTreeLevels().push_back(handBuiltLevel(f, root, 1));
  const HeContext& he = *f.s.he;
  CTileTensor num(he), den(he), coverBelow(he), coverOther(he);
  tree.evaluateSplits(num, den, coverBelow, coverOther, *f.grad2D, *f.hess2D, 0);
  expectGainsMatch(f, root, 1, num, den, coverBelow, coverOther);

  // Past the candidates: numerators and covers 0, denominators lambda'^2.
  for (CTileTensor* t : {&num, &den, &coverBelow, &coverOther}) {
    CTileTensor all(*t);
    TTShape shape = all.getShape();
    shape.clearUnknowns();
    // Only the metadata of a copy changes: raising the original size from 3 to 8 makes decoding
    // return slots 3 to 7 as well. With no hessian on either side the denominator there is (0 + 1)
    // * (0 + 1) = 1.
    shape.getDim(0).setOriginalSize(8);
    all.internalChangeMetadata(shape);
    const DoubleTensor d = decrypt(he, all);
    for (int c = 3; c < 8; ++c)
      EXPECT_NEAR(t == &den ? 1 : 0, d.at(c, 0, 0), 1e-6);
  }

  // A second evaluation finds the sums already laid out per candidate.
  CTileTensor num2(he), den2(he), cb2(he), co2(he);
  tree.evaluateSplits(num2, den2, cb2, co2, *f.grad2D, *f.hess2D, 0);
  expectGainsMatch(f, root, 1, num2, den2, cb2, co2);
  // The last argument indexes the tree's levels; only level 0 was pushed, so 1 is out of range.
  EXPECT_THROW(tree.evaluateSplits(num2, den2, cb2, co2, *f.grad2D, *f.hess2D, 1), std::out_of_range);
}

TEST(TrainableXGBoostTreeTest, GainDenominatorsInvertForSmallSampleCounts)
{
  // With few samples lambda' outweighs the hessian sums: the denominators come close to
  // and beyond (n / 4)^2.
  const struct
  {
    std::vector<double> x, y;
  } cases[] = {{X8, Y8}, {{0, 1, 2, 3}, {1, 1, 0, 0}}};
  // Take a candidate that halves the samples, at 0.25 hessian each. With n = 8 the denominator is
  // (1 + 1)^2 = 4, equal to (8 / 4)^2. With n = 4 it is (0.5 + 1)^2 = 2.25, above (4 / 4)^2 = 1.
  for (const auto& c : cases) {
    const int n = static_cast<int>(c.x.size());
    SCOPED_TRACE(n);
    // The sample count doubles as the slot count, so each case fills exactly one tile.
    const FittedModel f = fittedModel(n, c.x, c.y, trainablePlain(4, 1));
    TrainableXGBoostTree tree(*f.s.model, 0);
    const std::vector<int> root(static_cast<size_t>(n), 0);
    tree.getTreeLevels().push_back(handBuiltLevel(f, root, 1));
    const HeContext& he = *f.s.he;
    CTileTensor num(he), den(he), coverBelow(he), coverOther(he);
    tree.evaluateSplits(num, den, coverBelow, coverOther, *f.grad2D, *f.hess2D, 0);
    // Replaces den by its inverse in place, hence the comparison with 1 / den below.
    tree.invertGainDenominators(den);
    const DoubleTensor inv = decrypt(he, den);
    for (size_t k = 0; k < f.thresholds.size(); ++k) {
      const double expected = 1 / expectedSplit(f, root, 0, static_cast<int>(k)).den;
      EXPECT_NEAR(expected, inv.at(static_cast<int>(k), 0, 0), 1e-3 * expected) << k;
    }
  }
}

TEST(TrainableXGBoostTreeTest, FourNodesOverTwoTilesOfSamplesShareComplexPackedSlots)
{
  std::vector<double> x, y;
  for (int p = 0; p < 16; ++p) {
    x.push_back(p % 4);
    // As 7p leaves the same remainder as p modulo 3, samples 0, 3, 6, 9, 12 and 15 are the
    // positive ones.
    y.push_back((p * 7) % 3 == 0 ? 1 : 0);
  }
  const FittedModel f = fittedModel(8, x, y, trainablePlain(4, 1));
  TrainableXGBoostTree tree(*f.s.model, 0);
  std::vector<int> nodeOf;
  // Runs of three samples take nodes 0, 1, 2, 3, 0 and sample 15 takes node 1. Nodes 0, 1 and 2
  // therefore have samples in both tiles of eight, so their sums must be gathered across tiles.
  for (int p = 0; p < 16; ++p)
    nodeOf.push_back((p / 3) % 4);
  const auto level = handBuiltLevel(f, nodeOf, 4);
  tree.getTreeLevels().push_back(level);
  const HeContext& he = *f.s.he;
  CTileTensor num(he), den(he), coverBelow(he), coverOther(he);
  tree.evaluateSplits(num, den, coverBelow, coverOther, *f.grad2D, *f.hess2D, 0);
  expectGainsMatch(f, nodeOf, 4, num, den, coverBelow, coverOther);
  // The sums started with original size 1 in the first dimension; evaluation left them complex
  // packed and laid out for the 3 candidates.
  EXPECT_TRUE(level->sumGrad->getShape().getDim(2).getIsComplexPacked());
  EXPECT_EQ(3, level->sumGrad->getShape().getDim(0).getOriginalSize());

  // Node sums that are not complex packed like the membership are refused.
  const auto plainSums = handBuiltLevel(f, nodeOf, 4);
  // Only the gradient sums are unpacked, which is enough to break the match with the membership.
  TTRemapOps::uncompressComplexPackedDimension(*plainSums->sumGrad, 2, true);
  tree.getTreeLevels().push_back(plainSums);
  EXPECT_NE(std::string::npos,
            errorOf([&] {
              tree.evaluateSplits(num, den, coverBelow, coverOther, *f.grad2D, *f.hess2D, 1);
            }).find("getIsComplexPacked() == inMaskCompressed.getShape().getDim(2).getIsComplexPacked()"));
}

TEST(TrainableXGBoostTreeTest, SumsRefuseMoreCandidatesThanSlotsAndBadPushes)
{
  // Two groups of four candidates fill the eight slots; a third group does not fit.
  for (int candidates : {8, 9}) {
    SCOPED_TRACE(candidates);
    std::vector<double> x, y;
    for (int p = 0; p < 16; ++p) {
      // The remainder takes candidates + 1 distinct values, which gives the wanted number of
      // thresholds: 9 values for 8, 10 values for 9.
      x.push_back(p % (candidates + 1));
      y.push_back(p % 2);
    }
    const FittedModel f = fittedModel(8, x, y, trainablePlain(4, 1));
    ASSERT_EQ(candidates, f.s.model->getNumCandidateSplits());
    TrainableXGBoostTree tree(*f.s.model, 0);
    if (candidates == 8) {
      const DoubleTensor sums = decrypt(*f.s.he, tree.mulWithCompareResAndSum(CTileTensor(*f.hess2D)));
      // Half a hessian per sample below each threshold.
      for (int c = 0; c < 8; ++c) {
        int below = 0;
        for (double v : f.values)
          below += f.thresholds[static_cast<size_t>(c)] > v;
        // A threshold above only the lowest value has samples 0 and 9 below it, so its sum is 2 *
        // 0.125 = 0.25.
        EXPECT_NEAR(0.125 * below, sums.at(c, 0, 0), 1e-3);
      }
    } else {
      EXPECT_EQ("mulWithCompareResAndSum() does not support more than slotCount split points yet.",
                errorOf([&] { tree.mulWithCompareResAndSum(CTileTensor(*f.hess2D)); }));
    }
  }

  const TrainingSetup s = trainingSetup(8, 4);
  const HeContext& he = *s.he;
  // The model behind this tree has not been fitted, so it has no split groups and the product is
  // refused.
  TrainableXGBoostTree tree(*s.model, 0);
  // A 2-D tile of 2 by 4 uses all 8 slots; the one feature is repeated along the second dimension.
  TTShape shape({2, 4, 1});
  shape.setOriginalSizes({8, 1, 1});
  shape.getDim(1).setFullyDuplicated();
  CTileTensor rhs(he);
  TTEncoder(he).encodeEncrypt(rhs, shape, DoubleTensor(std::vector<int>{8, 1, 1}));
  EXPECT_NE(std::string::npos, errorOf([&] { tree.mulWithCompareResAndSum(CTileTensor(rhs)); })
                                   .find("numSplitGroups > 0"));
  // Summing and then duplicating over the first dimension meets the layout rule of
  // push2DSumsTo1DVec(), so only the row number is wrong in the next call. Rows 0 and 1 exist in a
  // tile of size 2.
  CTileTensor sums = rhs.getSumOverDim(0);
  sums.duplicateOverDim(0);
  CTileTensor dest(he);
  EXPECT_NE(std::string::npos,
            errorOf([&] { tree.push2DSumsTo1DVec(dest, CTileTensor(sums), 2); })
                .find("push2DSumsTo1DVec() failed: the given value of \"rowToPush\" (which is 2) is greater or "
                      "equal to the first tile size of \"sums\""));
  // The refusal comes before dest is filled.
  EXPECT_FALSE(dest.isPackedTensor());
  // Row 0 is valid here; the call fails because rhs still holds separate samples along the first
  // dimension.
  EXPECT_NE(std::string::npos, errorOf([&] { tree.push2DSumsTo1DVec(dest, CTileTensor(rhs), 0); })
                                   .find("push2DSumsTo1DVec() expects the first dimension of \"sums\" to be duplicated"));
}
