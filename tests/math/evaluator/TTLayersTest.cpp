/*
 * Checks two groups of tile tensor functions on a mockup context: reshaping an encrypted column so
 * that each value gets its own tile, and building layers of indicators that tell how many ones lie
 * in each window of a 0/1 vector. Inputs are encrypted by the fixture, run through the evaluator,
 * and compared after decryption with results computed in the clear. The layers depend on each
 * other: zero and one are built from the input, and each longer one from layer one and the layer
 * just before it.
 */
#include "norvanta/hebase/Encoder.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/TTEncoder.h"
#include "norvanta/math/evaluator/TTFunctionEvaluator.h"

#include "base/TestHelpers.h"
#include "math/tiletensor/TileTensorTestUtils.h"

#include <gtest/gtest.h>

using namespace norvanta;
using testutil::errorOf;

namespace {

class TTLayersTest : public ::testing::Test
{
protected:
  std::unique_ptr<MockupContext> he = testutil::mockup(8, 20);
  TTEncoder enc{*he};
  TTFunctionEvaluator tfe{*he};

  // Encrypts v as an n x 1 tensor whose first dimension spans the 8 slots of a tile, so 5 values
  // fit in one tile and 16 fill two.
  CTileTensor column(const std::vector<double>& v, bool interleaved) const
  {
    DoubleTensor d({static_cast<int>(v.size()), 1});
    for (size_t i = 0; i < v.size(); ++i)
      d.at(static_cast<int>(i), 0) = v[i];
    CTileTensor c(*he);
    enc.encodeEncrypt(c, testutil::shapeOf({TTDim(-1, 8, 1, false, interleaved), TTDim(-1, 1)}), d);
    return c;
  }
};

} // namespace

TEST_F(TTLayersTest, ReshapesAColumnIntoSingleValueTiles)
{
  for (bool interleaved : {false, true})
    for (int n : {5, 16}) {
      std::vector<double> v;
      for (int i = 0; i < n; ++i)
        v.push_back(0.5 + i);
      CTileTensor res(*he);
      tfe.reshapeVectorHorizontalToVertical(res, column(v, interleaved));
      ASSERT_EQ(res.getNumUsedTiles(), n);
      for (int i = 0; i < n; ++i)
        EXPECT_NEAR(enc.getEncoder().decryptDecodeDouble(res.getTileByFlatIndex(i))[0], v[i], 1e-9)
            << interleaved << " " << n << " " << i;
    }
  // A tensor of three dimensions has no column to reshape and is refused.
  CTileTensor three(*he);
  enc.encodeEncrypt(three, TTShape({2, 2, 2}), testutil::counting({2, 2, 2}));
  CTileTensor res(*he);
  EXPECT_EQ(errorOf([&] { tfe.reshapeVectorHorizontalToVertical(res, three); }),
            "reshapeVector: src must be of 2 dimension");
}

TEST_F(TTLayersTest, PartialSumLayersCountOnesInWindows)
{
  const std::vector<std::vector<double>> inputs = {
      {1, 1, 0, 1},
      {1, 0, 1},
      {0, 1, 1, 0, 1, 1, 1, 0, 0, 1}, // ten values in two interleaved tiles of 8 slots
  };
  for (const auto& x : inputs) {
    const int n = static_cast<int>(x.size());
    const CTileTensor ind = column(x, true);
    CTileTensor zero(*he), one(*he);
    tfe.partialSumsIndicatorsGetLayerZero(zero, ind);
    tfe.partialSumsIndicatorsGetLayerOne(one, ind);
    std::vector<CTileTensor> layers = {zero, one};
    // A window cannot be longer than the vector, so n = 3 stops at length 3 while the longer
    // inputs stop at 4.
    for (int len = 2; len <= std::min(n, 4); ++len) {
      CTileTensor next(*he);
      tfe.partialSumsIndicatorsGetLayer(next, one, layers.back(), len);
      layers.push_back(next);
    }
    for (int len = 0; len < static_cast<int>(layers.size()); ++len) {
      const DoubleTensor got = enc.decryptDecodeDouble(layers[len]);
      ASSERT_EQ(got.getShape(), (std::vector<int>{n, n}));
      // Entry (i, j) is 1 when the window of len values from i holds exactly j ones. For {1, 1, 0,
      // 1}, len 2 and i = 1 the window is 1, 0, so column 1 is expected to be 1. Rows whose window
      // would run past the end are not checked.
      for (int i = 0; i < n && i + len <= n; ++i) {
        int ones = 0;
        for (int k = i; k < i + len; ++k)
          ones += static_cast<int>(x[k]);
        for (int j = 0; j < n; ++j)
          EXPECT_NEAR(got.at(i, j), j == ones ? 1 : 0, 1e-9)
              << "n " << n << " layer " << len << " at " << i << "," << j;
      }
    }
  }

  CTileTensor res(*he);
  const CTileTensor plain = column({1, 0, 1}, false);
  EXPECT_EQ(errorOf([&] { tfe.partialSumsIndicatorsGetLayerOne(res, plain); }),
            "partialSumsIndicators: src must be interleaved.");
  EXPECT_EQ(errorOf([&] { tfe.partialSumsIndicatorsGetLayerZero(res, column({1}, true)); }),
            "partialSumsIndicators: src must contain at least 2 entries");
  CTileTensor one(*he);
  tfe.partialSumsIndicatorsGetLayerOne(one, column({1, 0, 1}, true));
  // Lengths 0 and 1 have their own functions, so the general step refuses a length of 1.
  EXPECT_THROW(tfe.partialSumsIndicatorsGetLayer(res, one, one, 1), std::invalid_argument);
}
