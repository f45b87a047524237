#pragma once

// The sign, maximum, argmax and sort under lattigo, each on a set that holds what it
// needs, as a table over parameter sets: the sign, one comparison deep, on a set of 17
// levels without bootstrapping; the maximum and the sort, whose comparisons follow one
// another, on a bootstrappable set with automatic bootstrapping. The test command runs
// them on insecure sets of 2048 slots (LattigoComparisonsTest.cpp), the long tests on
// the secure sets of 16384 slots (heavy/LattigoComparisonsTest.cpp, NORVANTA_TEST_LONG=1,
// alone under the ctest resource lock heavy_memory). A tile holds as many columns as the
// slots allow: the 1024 columns take more tiles on the smaller sets.

#include "base/TestHelpers.h"
#include "hebase/lattigo/LattigoTestSets.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/evaluator/FunctionEvaluator.h"
#include "norvanta/math/evaluator/MinMaxEvaluator.h"
#include "norvanta/math/SortNetwork.h"
#include "norvanta/math/tiletensor/TTEncoder.h"
#include "norvanta/math/evaluator/TTFunctionEvaluator.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace norvanta::comparisontest {

constexpr int ROWS = 8;
constexpr int COLS = 1024;
// The maximum and the sort run on four rows: two rounds of the maximum and three
// stages of the sort already bootstrap between comparisons, and each round or stage
// costs a minute or more under the secure set's keys. The simulator runs them on eight
// rows.
constexpr int FEW_ROWS = 4;
// Their comparisons take a sign of gRep 2 and fRep 1, 9 levels where the 4 levels
// after a bootstrap hold part of one: at least two bootstraps in each comparison, in
// 40 % of the time of the sign of gRep 4. On the simulator it tells apart values 0.03
// apart (gRep 4: 0.014), and its error at 0.1 and beyond is below 0.02: the values
// here are 0.3 apart.
constexpr int G_REP = 2;
constexpr int F_REP = 1;

// Distinct values in [-0.45, 0.45] per column, at least 0.9 / 64 apart.
inline DoubleTensor columns()
{
  DoubleTensor x({ROWS, COLS});
  for (int j = 0; j < COLS; ++j)
    for (int i = 0; i < ROWS; ++i)
      x.at(i, j) = -0.45 + 0.9 * ((i * 37 + j * 11) % 64) / 63.0;
  return x;
}

// -0.45, -0.15, 0.15 and 0.45 in each column, 0.3 apart, in every order of the four
// in turn: each row holds the maximum of a quarter of the columns.
inline DoubleTensor spreadColumns()
{
  DoubleTensor x({FEW_ROWS, COLS});
  std::vector<int> order = {0, 1, 2, 3};
  for (int j = 0; j < COLS; ++j) {
    for (int i = 0; i < FEW_ROWS; ++i)
      x.at(i, j) = -0.45 + 0.3 * order[static_cast<size_t>(i)];
    std::next_permutation(order.begin(), order.end());
  }
  return x;
}

using lattigotest::LattigoTestSet;
using lattigotest::SetName;

/// The set of the sign: 17 levels of 40 bits, no bootstrapping keys; a sign of gRep 4
/// and fRep 1 takes 16 levels. It conjugates, whose key lattigo keeps with the rotation
/// keys: one rotation brings it.
inline HeConfigRequirement signRequirement(int slots, int securityLevel)
{
  HeConfigRequirement r = HeConfigRequirement::insecure(slots, 17, 40, 10);
  r.securityLevel = securityLevel;
  r.publicFunctions.setRotate(CUSTOM_ROTATIONS);
  r.publicFunctions.setRotationSteps({1});
  return r;
}

/// Built from prime sizes at 2048 slots.
inline LattigoTestSet toySignSet() { return {"insecure_2048", signRequirement(2048, 0), 1, ""}; }

/// "PN15QP880": its peak was measured at 0.4 GB, in 3 s.
inline LattigoTestSet secureSignSet()
{
  return {"PN15QP880", signRequirement(16384, 128), 1, "3 s at 16384 slots"};
}

/// The bootstrappable sets bootstrap between the comparisons of the maximum's rounds
/// and the sort's stages. N15QP880H16384H32 peaked at 7.7 GB (13.6 GB before the Go
/// runtime's collector was bounded and the bootstrapping keys shared the context's).
inline LattigoTestSet toyBootstrappedSet() { return lattigotest::toyBootstrappingSet(); }

inline LattigoTestSet secureBootstrappedSet()
{
  return lattigotest::secureBootstrappingSet(8, "minutes and 8 GB at 16384 slots");
}

// One context for each suite, made once: its keys take most of the time.
class LattigoComparisonsSuite : public testing::TestWithParam<LattigoTestSet>
{
protected:
  void SetUp() override
  {
    const LattigoTestSet& set = GetParam();
    NORVANTA_LONG_SET(set);
    if (he && heSet == set.name)
      return;
    he.reset();
    watch = std::make_unique<testutil::MemoryWatch>(set.neededGb);
    if (!watch->lack().empty())
      GTEST_SKIP() << watch->lack();
    he = HeContext::create("Lattigo_CKKS", set.requirement);
    heSet = set.name;
  }
  static void TearDownTestSuite()
  {
    he.reset();
    watch.reset();
    struct rusage usage;
    if (getrusage(RUSAGE_SELF, &usage) == 0)
      std::printf("peak memory so far: %.1f GB\n", static_cast<double>(usage.ru_maxrss) / (1 << 20));
  }

  static inline std::unique_ptr<testutil::MemoryWatch> watch;
  static inline std::shared_ptr<HeContext> he;
  static inline std::string heSet;
};

class LattigoComparisonsTest : public LattigoComparisonsSuite
{
};

class LattigoBootstrappedComparisonsTest : public LattigoComparisonsSuite
{
};

TEST_P(LattigoComparisonsTest, SignOfEveryValue)
{
  TTEncoder enc(*he);
  TTFunctionEvaluator tfe(*he);
  DoubleTensor x = columns();
  CTileTensor c(*he);
  enc.encodeEncrypt(c, TTShape({ROWS, he->slotCount() / ROWS}), x);
  tfe.signInPlace(c, 4, 1, 1.0, false);
  DoubleTensor got = enc.decryptDecodeDouble(c);
  int wrong = 0;
  for (int i = 0; i < ROWS; ++i)
    for (int j = 0; j < COLS; ++j)
      if (!(std::abs(got.at(i, j) - (x.at(i, j) > 0 ? 1 : -1)) < 0.1))
        ++wrong;
  EXPECT_EQ(wrong, 0);
}

TEST_P(LattigoBootstrappedComparisonsTest, MaximumAndArgmaxOfEveryColumn)
{
  TTEncoder enc(*he);
  FunctionEvaluator fe(*he);
  MinMaxEvaluator mm(*he, fe, VERBOSITY_NONE);
  mm.setSignParameters(G_REP, F_REP);
  DoubleTensor x = spreadColumns();
  CTileTensor c(*he), ind(*he);
  enc.encodeEncrypt(c, TTShape({FEW_ROWS, he->slotCount() / FEW_ROWS}), x);
  mm.maxOverDim(c, ind, 0, 1.0, -0.5);
  DoubleTensor mx = enc.decryptDecodeDouble(c);
  DoubleTensor arg = enc.decryptDecodeDouble(ind);
  int wrongMax = 0, wrongArg = 0;
  for (int j = 0; j < COLS; ++j) {
    int best = 0;
    for (int i = 1; i < FEW_ROWS; ++i)
      if (x.at(i, j) > x.at(best, j))
        best = i;
    if (!(std::abs(mx.at(0, j) - x.at(best, j)) < 1e-2))
      ++wrongMax;
    for (int i = 0; i < FEW_ROWS; ++i)
      if (!(std::abs(arg.at(i, j) - (i == best ? 1 : 0)) < 0.1))
        ++wrongArg;
  }
  EXPECT_EQ(wrongMax, 0);
  EXPECT_EQ(wrongArg, 0);
}

// A Batcher network of 4 runs three stages, each a comparison that bootstraps
// several times on the way, the last with rows it leaves untouched; a few
// columns in one tile, each in another order, show every stage.
TEST_P(LattigoBootstrappedComparisonsTest, SortOfEveryColumn)
{
  constexpr int SORTED_COLS = 4;
  TTEncoder enc(*he);
  TTFunctionEvaluator tfe(*he);
  // Ascending, descending and two orders that interleave, of the 24.
  const int picked[SORTED_COLS] = {0, 23, 10, 13};
  DoubleTensor all = spreadColumns();
  DoubleTensor x({FEW_ROWS, SORTED_COLS});
  for (int i = 0; i < FEW_ROWS; ++i)
    for (int j = 0; j < SORTED_COLS; ++j)
      x.at(i, j) = all.at(i, picked[j]);
  CTileTensor c(*he);
  enc.encodeEncrypt(c, TTShape({FEW_ROWS, he->slotCount() / FEW_ROWS}), x);
  tfe.sortAlongDim(c, SortNetwork::createBatcherSort(2), 0, G_REP, F_REP, 1.0);
  DoubleTensor got = enc.decryptDecodeDouble(c);
  int wrong = 0;
  for (int j = 0; j < SORTED_COLS; ++j) {
    std::vector<double> col;
    for (int i = 0; i < FEW_ROWS; ++i)
      col.push_back(x.at(i, j));
    std::sort(col.begin(), col.end(), std::greater<double>());
    for (int i = 0; i < FEW_ROWS; ++i)
      if (!(std::abs(got.at(i, j) - col[static_cast<size_t>(i)]) < 1e-2))
        ++wrong;
  }
  EXPECT_EQ(wrong, 0);
}


} // namespace norvanta::comparisontest
