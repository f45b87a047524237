/*
 * Checks the plain k-means model through its three sources of centroids: a CSV stream, a matrix
 * and random values. Both file and matrix give one centroid a row, while the model holds them as
 * [features, centroids, 1]. A model is initialized once, and a refused initialization must leave
 * it uninitialized. Prediction then returns the index of the nearest centroid for each sample.
 */
#include "base/TestHelpers.h"
#include "norvanta/ai/kmeans/KMeansPlain.h"
#include "norvanta/math/DoubleTensor.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

using namespace norvanta;

namespace {

using testutil::errorOf;

PlainModel::Streams streamOf(const std::string& text)
{
  // A new stream is made for each call, because reading one uses it up.
  return {std::make_shared<std::istringstream>(text)};
}

const std::string CSV = "0,0,0,0\n1,1,1,1\n-1,2,0.5,3\n";

DoubleTensor csvMatrix()
{
  DoubleTensor c({3, 4});
  c.init({{0, 0, 0, 0}, {1, 1, 1, 1}, {-1, 2, 0.5, 3}});
  return c;
}

} // namespace

TEST(KMeansPlainTest, CsvAndMatrixGiveTheSameModel)
{
  KMeansPlain fromCsv;
  fromCsv.init({}, streamOf(CSV), {"centroids.csv"});
  KMeansPlain fromMatrix;
  fromMatrix.setCentroids(csvMatrix());
  for (const KMeansPlain* m : {&fromCsv, &fromMatrix}) {
    EXPECT_EQ(m->getNumCentroids(), 3);
    EXPECT_EQ(m->getNumFeatures(), 4);
    ASSERT_EQ(m->getCentroids().getShape(), (std::vector<int>{4, 3, 1}));
    // The indices are swapped between the two sides: feature f of centroid c is at (f, c, 0) in
    // the model and at (c, f) in the matrix.
    for (int f = 0; f < 4; ++f)
      for (int c = 0; c < 3; ++c)
        EXPECT_EQ(m->getCentroids().at(f, c, 0), csvMatrix().at(c, f));
  }
  EXPECT_EQ(errorOf([&] { fromMatrix.setCentroids(csvMatrix()); }), "KMeansPlain has already been initialized");
  KMeansPlain flat;
  EXPECT_EQ(errorOf([&] { flat.setCentroids(DoubleTensor({4})); }),
            "KMeansPlain::setCentroids takes a matrix of shape [centers, features], one centroid "
            "a row, and a tensor of shape [4] was given");
  EXPECT_FALSE(flat.isInitialized());

  const auto found = PlainModel::create({}, streamOf(CSV), {"c.csv"});
  EXPECT_EQ(found->getClassName(), "KMeansPlain");
}

TEST(KMeansPlainTest, InitialisationRefusals)
{
  PlainModelHyperParams withCount;
  withCount.setNumberOfFeatures(4);
  // The three parameter sets reach successive checks: the feature count is asked for first, then
  // the number of centers, then initRandomWeights. A trainable model is refused ahead of all of
  // these.
  PlainModelHyperParams randomWithoutFlag(withCount);
  randomWithoutFlag.setNumCenters(2);
  PlainModelHyperParams trainable;
  trainable.setTrainable(true);
  const struct
  {
    PlainModelHyperParams hp;
    PlainModel::Streams streams;
    std::vector<std::string> files;
    std::string message;
  } cases[] = {
      {{}, {streamOf(CSV)[0], streamOf(CSV)[0]}, {"a.csv", "b.csv"},
       "KMeans initialization takes no more than one file/stream, 2 were given"},
      {{}, streamOf(CSV), {"model.json"}, "KMeans initialization: expecting CSV file/stream, .json given"},
      {{}, streamOf(CSV), {"centroids.CSV"}, "KMeans initialization: expecting CSV file/stream, .CSV given"},
      {withCount, streamOf(CSV), {"c.csv"},
       "KMeansPlain::init reads the counts from the centroids' file, and numberOfFeatures is 4: "
       "leave it at -1 (not set)"},
      {{}, {}, {}, "KMeansPlain::init without a file makes random centroids and needs "
                   "numberOfFeatures of 1 or more, and it is -1"},
      {withCount, {}, {}, "needs numCenters of 1 or more, and it is -1"},
      {randomWithoutFlag, {}, {}, "KMeansPlain::init without a file makes random centroids, and "
                                  "initRandomWeights is false"},
      {trainable, {}, {}, "KMeansPlain::init: a k-means model is not trainable here; set "
                          "trainable to false"},
      {{}, streamOf("1,2\n3,0x4\n"), {"c.csv"}, "Can't parse \"0x4\" to a double.: it is not wholly a decimal number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    KMeansPlain m;
    // The message is searched for, not compared whole, since some cases give only a fragment of
    // it.
    EXPECT_NE(errorOf([&] { m.init(c.hp, c.streams, c.files); }).find(c.message), std::string::npos);
    EXPECT_FALSE(m.isInitialized());
  }
}

TEST(KMeansPlainTest, RandomCentroids)
{
  PlainModelHyperParams hp;
  hp.setNumberOfFeatures(4);
  hp.setNumCenters(3);
  hp.setInitRandomWeights(true);
  KMeansPlain m;
  m.init(hp, {}, {});
  ASSERT_EQ(m.getCentroids().getShape(), (std::vector<int>{4, 3, 1}));
  // The flat index runs over all 4 x 3 x 1 values, each of which must lie in [-0.5, 0.5].
  for (int i = 0; i < 12; ++i) {
    EXPECT_GE(m.getCentroids().at(i), -0.5);
    EXPECT_LE(m.getCentroids().at(i), 0.5);
  }
}

TEST(KMeansPlainTest, PredictsTheNearestCentroidLowestIndexOnTies)
{
  KMeansPlain m;
  m.setCentroids(csvMatrix());
  auto x = std::make_shared<DoubleTensor>(std::vector<int>{4, 4});
  // Near 1; near 2; exactly between 0 and 1; far along the last feature.
  x->init({{0.9, 1, 1.1, 1}, {-1, 2, 0.5, 2.9}, {0.5, 0.5, 0.5, 0.5}, {0, 0, 0, 10}});
  // The last sample shows that the whole distance decides: its squared distances are 100, 84 and
  // 54.25, so centroid 2 wins.
  const auto y = m.predict({x}).at(0);
  ASSERT_EQ(y->getShape(), (std::vector<int>{1, 4}));
  EXPECT_EQ(y->at(0, 0), 1);
  EXPECT_EQ(y->at(0, 1), 2);
  EXPECT_EQ(y->at(0, 2), 0);
  EXPECT_EQ(y->at(0, 3), 2);
  // Row 2 differs by 0.5 from centroids 0 and 1 along each of four features; the squares sum to 1
  // for both, and the lower index is returned.
  const auto [index, distance] = m.findClosest(*x, 2);
  EXPECT_EQ(index, 0);
  EXPECT_DOUBLE_EQ(distance, 1.0);

  // Three features do not match the model's four, so prediction must throw.
  auto wrong = std::make_shared<DoubleTensor>(std::vector<int>{5, 3});
  EXPECT_THROW(m.predict({wrong}), std::exception);
}
