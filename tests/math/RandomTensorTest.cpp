/*
 * Checks how initRandom fills a tensor: equal seeds give equal values across two shapes of the
 * same size, values stay in the requested range, the last argument sets the share of zeros, and
 * bad arguments throw.
 */
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/base/RandUtils.h"
#include "norvanta/math/RandomTensor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>

using namespace norvanta;

TEST(RandomTensorTest, FillsReproduciblyWithinBounds)
{
  RandUtils r1(7), r2(7);
  DoubleTensor a({2, 2}), b({4});
  initRandom(r1, a);
  initRandom(r2, b);
  EXPECT_EQ(a.getFlattened(), b.getFlattened());

  // Each element uses two outputs for the sparsity draw and two for the value,
  // combined as std::generate_canonical does.
  std::mt19937 gen(7);
  for (int i = 0; i < 4; ++i) {
    // The sparsity draw is thrown away here but must be consumed, or the value draw would be out
    // of step.
    std::generate_canonical<double, 64>(gen);
    const double v = std::generate_canonical<double, 64>(gen);
    // The default range starts at -0.5, so a draw of 0.75 becomes 0.25.
    EXPECT_EQ(a.at(i), -0.5 + v);
  }

  RandUtils r(3);
  DoubleTensor t({50, 4});
  initRandom(r, t, 2, 5, 0);
  for (int i = 0; i < t.size(); ++i) {
    EXPECT_GE(t.at(i), 2);
    EXPECT_LT(t.at(i), 5);
  }
  initRandom(r, t, 1, 1, 0);
  for (int i = 0; i < t.size(); ++i)
    EXPECT_EQ(t.at(i), 1);
  initRandom(r, t, 2, 5, 1);
  EXPECT_EQ(t.maxAbs(), 0);
  // Zero lies outside [2, 5), so the zeros counted come from sparsity: about 100 of 200 elements,
  // with limits some seven standard deviations away.
  initRandom(r, t, 2, 5, 0.5);
  int zeros = 0;
  for (int i = 0; i < t.size(); ++i)
    zeros += t.at(i) == 0;
  EXPECT_GT(zeros, 50);
  EXPECT_LT(zeros, 150);

  EXPECT_THROW(initRandom(r, t, 0, 1, 1.5), std::invalid_argument);
  EXPECT_THROW(initRandom(r, t, 0, 1, std::nan("")), std::invalid_argument);
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()})
    EXPECT_THROW(initRandom(r, t, 0, bad, 0), std::invalid_argument);
  EXPECT_THROW(initRandom(r, t, 1, 0, 0), std::invalid_argument);
}
