/*
 * Runs operations that work along one dimension of an encrypted tile tensor and compares the
 * decrypted result with a plain computation. Sorting goes through a sorting network and is checked
 * against std::sort, the power norm against its plain counterpart, and the league round against
 * the known largest candidate. Comparisons are approximated, so sorted values and winners are
 * checked only to 1e-2.
 */
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/evaluator/FunctionEvaluator.h"
#include "norvanta/math/evaluator/MinMaxEvaluator.h"
#include "norvanta/math/evaluator/PlainPolyApprox.h"
#include "norvanta/math/SortNetwork.h"
#include "norvanta/math/tiletensor/TTEncoder.h"
#include "norvanta/math/evaluator/TTFunctionEvaluator.h"

#include "base/TestHelpers.h"
#include "math/tiletensor/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

using namespace norvanta;
using testutil::errorOf;

TEST(DimOpsTest, SortAlongAnInterleavedDimension)
{
  auto he = testutil::mockup(8, 200);
  TTFunctionEvaluator tfe(*he);
  TTEncoder enc(*he);
  // Eight values of two columns along an interleaved dimension of two tiles; the
  // second column holds a tie.
  DoubleTensor x({8, 2});
  x.init({8, 2},
         std::vector<double>{0.3, 0.5, 0.9, 0.1, 0.1, 0.5, 0.7, 0.2, 0.5, 0.8, 0.2, 0.3, 0.8, 0.6,
                             0.4, 0.7},
         false);
  // Along an interleaved dimension of two tiles, and along a dimension held whole in one
  // tile (external size 1, not interleaved).
  for (const TTShape& shape : {testutil::shapeOf({TTDim(-1, 4, 1, false, true), TTDim(-1, 2)}),
                               TTShape({8, 1})}) {
    // A new tensor for each layout, since sorting overwrites it in place.
    CTileTensor c(*he);
    enc.encodeEncrypt(c, shape, x);
    // Batcher's network of order 3 sorts 2^3 = 8 values, the size of dimension 0.
    tfe.sortAlongDim(c, SortNetwork::createBatcherSort(3), 0, 5, 2, 1.0);
    const DoubleTensor got = enc.decryptDecodeDouble(c);
    for (int j = 0; j < 2; ++j) {
      std::vector<double> col;
      for (int i = 0; i < 8; ++i)
        col.push_back(x.at(i, j));
      // The largest value comes first, and each column is sorted on its own.
      std::sort(col.begin(), col.end(), std::greater<double>());
      for (int i = 0; i < 8; ++i)
        EXPECT_NEAR(got.at(i, j), col[i], 1e-2) << shape.tileLayoutToString() << " " << i << "," << j;
    }
  }

  CTileTensor basic(*he);
  // Here dimension 0 spans two tiles without being interleaved, which sorting refuses. The second
  // call names dimension 2, which a tensor of two dimensions does not have.
  enc.encodeEncrypt(basic, TTShape({4, 2}), x);
  EXPECT_THROW(tfe.sortAlongDim(basic, SortNetwork::createBatcherSort(3), 0, 5, 2, 1.0),
               std::invalid_argument);
  EXPECT_THROW(tfe.sortAlongDim(basic, SortNetwork::createBatcherSort(3), 2, 5, 2, 1.0),
               std::invalid_argument);
}

TEST(DimOpsTest, PowerNormMatchesThePlainTwin)
{
  auto he = testutil::mockup(8, 60);
  TTFunctionEvaluator tfe(*he);
  TTEncoder enc(*he);
  DoubleTensor x({3, 3});
  x.init({3, 3}, std::vector<double>{0.5, 1, 0.25, 1, 0.75, 0.5, 0.25, 0.5, 1});
  CTileTensor c(*he);
  enc.encodeEncrypt(c, TTShape({4, 2}), x);
  // Epsilon must be above 0.
  EXPECT_EQ(errorOf([&] { tfe.powerNorm(c, 1, 2, 6, 0, 4); }),
            "expecting small positive epsilon and got 0.000000");
  // The refused call must leave c unchanged, also because the real call below starts from it.
  DoubleTensor before = enc.decryptDecodeDouble(c);
  for (int i = 0; i < x.size(); ++i)
    EXPECT_NEAR(before.at(i), x.at(i), 1e-12);
  tfe.powerNorm(c, 1, 2, 8, 0.01, 4);
  DoubleTensor plain = x;
  // The twin gets the same arguments, so the check is against the plain approximation, not the
  // exact norm. That allows a tolerance as tight as 1e-6.
  PlainPolyApprox::powerNorm(plain, 1, 2, 8, 0.01, 4);
  const DoubleTensor got = enc.decryptDecodeDouble(c);
  for (int i = 0; i < x.size(); ++i)
    EXPECT_NEAR(got.at(i), plain.at(i), 1e-6) << i;
}

TEST(DimOpsTest, LeagueOfFourCandidates)
{
  auto he = testutil::mockup(16, 80);
  FunctionEvaluator fe(*he);
  MinMaxEvaluator mm(*he, fe, VERBOSITY_NONE);
  mm.setSignParameters(5, 2);
  TTEncoder enc(*he);
  // A tile is 4 by 4 by 1, filling the 16 slots. The first dimension has size 1 in x but 4 in the
  // tile, which leaves a slot for each pair of candidates.
  const TTShape league = testutil::shapeOf({TTDim(1, 4, 4), TTDim(4, 4), TTDim(1, 1)});
  DoubleTensor x({1, 4, 1});
  const std::vector<double> v = {0.1, 0.4, 0.2, 0.3};
  for (int i = 0; i < 4; ++i)
    x.at(0, i, 0) = v[i];
  CTileTensor ctt(*he), ind(*he);
  enc.encodeEncrypt(ctt, league, x);
  // Passed by reference: a round over four candidates leaves one.
  int count = 4;
  mm.leagueRound(ind, ctt, count, 0, 1, 2);
  EXPECT_EQ(count, 1);
  const DoubleTensor got = enc.decryptDecodeDouble(ind);
  // The indicator is 1 only at index 1, where 0.4 is, and ctt itself now holds that maximum.
  for (int i = 0; i < 4; ++i)
    EXPECT_NEAR(got.at(0, i, 0), i == 1 ? 1 : 0, 1e-2) << i;
  const DoubleTensor mx = enc.decryptDecodeDouble(ctt);
  for (int k = 0; k < mx.size(); ++k)
    EXPECT_NEAR(mx.at(k), 0.4, 1e-2) << k;
}
