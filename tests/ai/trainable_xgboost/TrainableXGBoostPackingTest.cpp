/*
 * Checks how a TrainableXGBoost model rearranges encrypted 1-D sample vectors into 2-D tiles and
 * how it compares samples with split candidates. A vector fills a tile of [slotCount, 1, 1];
 * packing gives it a column of its own and permutes the samples, and the comparison groups use
 * that same row order, so both tests decode rows with one formula. Encrypted results are decrypted
 * and held against values computed in the clear. Other tests here pin what happens on refused
 * input: argument shapes, and groups from an earlier call, must survive it.
 */
#include "base/TestHelpers.h"
#include "norvanta/base/AlwaysAssert.h"

#include "ai/trainable_xgboost/TrainableXGBoostTestUtils.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

using testutil::errorOf;

/// A 1-D vector of n values start, start + 1, ...
CTileTensor ramp(const HeContext& he, int n, double start)
{
  std::vector<double> v;
  for (int i = 0; i < n; ++i)
    v.push_back(start + i);
  return encryptColumns(he, column(v));
}

} // namespace

TEST(TrainableXGBoostPackingTest, PackingPutsSamplesInTheSharedRowOrderAndVectorsInColumns)
{
  // Eight slots split into four columns give a packed tile of 2 rows by 4 columns, which is why 8
  // samples need two tiles after packing while the two vectors fill only two of the columns.
  const TrainingSetup s = trainingSetup(8, 4);
  std::vector<CTileTensor> vectors{ramp(*s.he, 8, 0), ramp(*s.he, 8, 10)};
  const CTileTensor packed = s.model->reshape1DTo2D(vectors);
  EXPECT_EQ((std::vector<int>{2, 4, 1}), packed.getShape().getTileSizes());
  EXPECT_EQ((std::vector<int>{8, 2, 1}), packed.getShape().getOriginalSizes());
  const DoubleTensor d = decrypt(*s.he, packed);
  // Positions 0 .. 7 land in rows 0, 2, 4, 6, 1, 3, 5, 7.
  const int rows[] = {0, 2, 4, 6, 1, 3, 5, 7};
  // The row is (p % 4) * 2 + p / 4, with 4 the column count and 2 the samples divided by it: p = 5
  // gives 1 * 2 + 1 = 3.
  for (int p = 0; p < 8; ++p) {
    EXPECT_NEAR(p, d.at(rows[p], 0, 0), 1e-6);
    EXPECT_NEAR(10 + p, d.at(rows[p], 1, 0), 1e-6);
  }
  EXPECT_EQ(4u, s.model->getReshapeMasks().size());

  // Two tiles of samples: the same rule over the whole length.
  const TrainingSetup two = trainingSetup(8, 4);
  // With 16 samples the stride grows from 2 to 4, so p = 6 lands in row 2 * 4 + 1 = 9. A rule
  // applied tile by tile would put it elsewhere.
  const DoubleTensor d2 = decrypt(*two.he, two.model->reshape1DTo2D({ramp(*two.he, 16, 0)}));
  for (int p = 0; p < 16; ++p)
    EXPECT_NEAR(p, d2.at((p % 4) * 4 + p / 4, 0, 0), 1e-6);
}

TEST(TrainableXGBoostPackingTest, RefusedVectorsKeepTheirShapes)
{
  const TrainingSetup s = trainingSetup(8, 4);
  // Four rows by two columns also make 8 slots, so this vector is refused for its shape and not
  // for its slot count.
  TTShape wide({4, 2, 1});
  wide.setOriginalSizes({4, 2, 1});
  CTileTensor wideVector(*s.he);
  TTEncoder(*s.he).encodeEncrypt(wideVector, wide, DoubleTensor(std::vector<int>{4, 2, 1}));
  const struct
  {
    const char* name;
    std::vector<CTileTensor> vectors;
    std::string message;
  } cases[] = {
      {"five vectors",
       std::vector<CTileTensor>(5, ramp(*s.he, 8, 0)),
       "TrainableXGBoost::reshape1DTo2D() does not support more than 4 input CTileTensors, but 5 are received"},
      {"unused slots",
       {ramp(*s.he, 8, 0), ramp(*s.he, 3, 0)},
       "TrainableXGBoost::reshape1DTo2D() does not support input CTileTensors with unused slots"},
      {"another tile shape",
       {wideVector},
       "TrainableXGBoost::reshape1DTo2D() requires the input CTileTensor to have the tile shape [slotCount, 1, 1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CTileTensor> vectors = c.vectors;
    // errorOf hands back the exception text, so each case must fail for its own reason and not
    // merely throw.
    EXPECT_NE(std::string::npos, errorOf([&] { s.model->reshape1DTo2D(vectors); }).find(c.message));
    for (size_t i = 0; i < vectors.size(); ++i)
      EXPECT_EQ(c.vectors[i].getShape(), vectors[i].getShape());
  }
  // Three columns do not divide a tile: the hyper-parameter is refused where it is set.
  EXPECT_NE(std::string::npos,
            errorOf([&] { trainingSetup(8, 3); }).find("xgboostTensorsT2 must be a power of 2, got 3"));
}

TEST(TrainableXGBoostPackingTest, EverySampleIsComparedWithEveryCandidate)
{
  const TrainingSetup s = trainingSetup(8, 4);
  const int n = 64;
  const int features = 3;
  const int candidates = 10;
  // Values on a grid of 0.05 from 0.02; thresholds on a grid of 0.1 from 0.05: every
  // value stays at least 0.02 from every threshold.
  DoubleTensor x(std::vector<int>{n, features, 1});
  for (int i = 0; i < n; ++i)
    for (int f = 0; f < features; ++f)
      x.at(i, f, 0) = 0.02 + 0.05 * ((i * (f + 3) + f) % 19);
  DoubleTensor candidateFeatures(std::vector<int>{candidates, 1, 1});
  DoubleTensor thresholds(std::vector<int>{candidates, 1, 1});
  for (int c = 0; c < candidates; ++c) {
    candidateFeatures.at(c, 0, 0) = c % features;
    thresholds.at(c, 0, 0) = 0.05 + 0.1 * c;
  }
  s.model->computeAllComparisons(encryptColumns(*s.he, x), candidateFeatures, encryptColumns(*s.he, thresholds));
  const auto& groups = s.model->getComparisonGroups();
  ASSERT_EQ(3u, groups.size());
  // Ten candidates in groups of four columns leave two for the last group; candidate c sits in
  // group c / 4, column c % 4.
  const int widths[] = {4, 4, 2};
  double worst = 0;
  for (int g = 0; g < 3; ++g) {
    EXPECT_EQ(widths[g], groups[static_cast<size_t>(g)]->getShape().getDim(1).getOriginalSize());
    EXPECT_EQ(s.he->getChainIndexAfterBootstrapping(), groups[static_cast<size_t>(g)]->getChainIndex());
    const DoubleTensor d = decrypt(*s.he, *groups[static_cast<size_t>(g)]);
    for (int col = 0; col < widths[g]; ++col) {
      const int c = g * 4 + col;
      for (int p = 0; p < n; ++p) {
        // An entry is 1 when the threshold lies above the sample's value. For p = 1 and c = 3 the
        // feature is 0, the value 0.17 and the threshold 0.35, so 1 is expected, in row 1 * 16 + 0
        // = 16.
        const double expected = thresholds.at(c, 0, 0) > x.at(p, c % features, 0) ? 1 : 0;
        worst = std::max(worst, std::abs(expected - d.at((p % 4) * (n / 4) + p / 4, col, 0)));
      }
    }
  }
  EXPECT_LT(worst, 0.02);
}

TEST(TrainableXGBoostPackingTest, AFailureInsideTheParallelGroupsReachesTheCaller)
{
  const TrainingSetup s = trainingSetup(8, 2);
  TTShape wide({4, 2, 1});
  wide.setOriginalSizes({4, 1, 1});
  CTileTensor thresholds(*s.he);
  TTEncoder(*s.he).encodeEncrypt(thresholds, wide, DoubleTensor(std::vector<int>{4, 1, 1}));
  DoubleTensor features(std::vector<int>{4, 1, 1});
  const CTileTensor samples = encryptColumns(*s.he, column(std::vector<double>(8, 0.1)));
  // A good call first fills the groups; without it the last check would compare two empty lists.
  s.model->computeAllComparisons(samples, features, encryptColumns(*s.he, column({0.5, 0.5, 0.5})));
  const auto before = s.model->getComparisonGroups();
  ASSERT_EQ(2u, before.size());
  EXPECT_NE(std::string::npos,
            errorOf([&] {
              s.model->computeAllComparisons(samples, features, thresholds);
            }).find("candidateThresholds.getShape().getTileSizes()[0] == getHeContext().slotCount()"));
  // The groups are held by pointer, so equality here means the very same tensors and not just
  // equal contents.
  EXPECT_EQ(before, s.model->getComparisonGroups());
}

TEST(TrainableXGBoostPackingTest, MasksAreBuiltOnceAndKept)
{
  const TrainingSetup s = trainingSetup(8, 4);
  s.model->initializeReshape2DTo1DMask(3);
  const auto mask = s.model->getReshape2DTo1DMask();
  ASSERT_TRUE(mask);
  // A different argument must not rebuild the mask: the pointer compared below has to be the one
  // from the first call.
  s.model->initializeReshape2DTo1DMask(5);
  EXPECT_EQ(mask, s.model->getReshape2DTo1DMask());
  const DoubleTensor m = TTEncoder(*s.he).decodeDouble(*mask);
  for (int i = 0; i < 8; ++i)
    EXPECT_NEAR(i < 4 ? 1 : 0, m.at(i, 0, 0), 1e-9);
}
