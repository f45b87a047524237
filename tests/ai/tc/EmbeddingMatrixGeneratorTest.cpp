/*
 * Checks the tables an embedding generator fills for a transformer: cosines and sines of rotary
 * angles, and the mask over positions. Both generators write into tensors passed by the caller and
 * set their shape. Expected values come from the closed formulas.
 */
#include "norvanta/ai/tc/EmbeddingMatrixGenerator.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace norvanta;

TEST(EmbeddingMatrixGeneratorTest, RotaryTablesRepeatTheAnglesOfEachPosition)
{
  DoubleTensor c, s;
  EmbeddingMatrixGenerator(3, 10000, 4).generateWeights(c, s);
  ASSERT_EQ(c.getShape(), (std::vector<int>{3, 1, 4}));
  ASSERT_EQ(s.getShape(), (std::vector<int>{3, 1, 4}));
  for (int p = 0; p < 3; ++p) {
    // Width 4 has the frequencies 10000^0 = 1 and 10000^(-2/4) = 0.01, and the whole pair is
    // repeated rather than each value doubled. Position 2 gives 2, 0.02, 2, 0.02.
    const double angles[4] = {1.0 * p, 0.01 * p, 1.0 * p, 0.01 * p};
    for (int k = 0; k < 4; ++k) {
      EXPECT_NEAR(c.at(p, 0, k), std::cos(angles[k]), 1e-12) << p << "," << k;
      EXPECT_NEAR(s.at(p, 0, k), std::sin(angles[k]), 1e-12) << p << "," << k;
    }
  }

  // An odd width has ceil(w / 2) frequencies, exponents 0, 2/5 and 4/5.
  EmbeddingMatrixGenerator(2, 10000, 5).generateWeights(c, s);
  // The last dimension is 2 * 3 = 6, not 5. Indices 4 and 5 are the second and third frequencies
  // of the repeated half.
  ASSERT_EQ(c.getShape(), (std::vector<int>{2, 1, 6}));
  EXPECT_NEAR(s.at(1, 0, 4), std::sin(1.0 / std::pow(10000.0, 0.4)), 1e-12);
  EXPECT_NEAR(s.at(1, 0, 5), std::sin(1.0 / std::pow(10000.0, 0.8)), 1e-12);
}

TEST(EmbeddingMatrixGeneratorTest, TheMaskLetsEachPositionSeeItsPast)
{
  for (int n : {1, 130}) {
    DoubleTensor m;
    EmbeddingMatrixGenerator(n, 10000, 8).generateMaskMatrix(m);
    ASSERT_EQ(m.getShape(), (std::vector<int>{1, n, n}));
    double sum = 0;
    for (int k = 0; k < m.size(); ++k)
      sum += m.at(k);
    // Ones on and below the diagonal: 130 * 131 / 2 = 8515.
    EXPECT_EQ(sum, n * (n + 1) / 2);
    EXPECT_EQ(m.at(0, n - 1, 0), 1.0);
    // A single position has no later one to hide, and the indices below would be out of range.
    if (n > 1) {
      EXPECT_EQ(m.at(0, 0, 1), 0.0);
      EXPECT_EQ(m.at(0, 5, 5), 1.0);
      EXPECT_EQ(m.at(0, 5, 6), 0.0);
    }
  }
}

TEST(EmbeddingMatrixGeneratorTest, RangesStopBeforeTheirEnd)
{
  EXPECT_EQ(EmbeddingMatrixGenerator::arange(0, 5, 2), (std::vector<double>{0, 2, 4}));
  EXPECT_TRUE(EmbeddingMatrixGenerator::arange(3, 3, 1).empty());
  // A step of 0 gives an empty range instead of looping forever.
  EXPECT_TRUE(EmbeddingMatrixGenerator::arange(0, 3, 0).empty());
}
