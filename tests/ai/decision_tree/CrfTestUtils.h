#pragma once

// Data and a plain reference for the random-forest tests.

#include "base/TestHelpers.h"
#include "norvanta/ai/decision_tree/PredictorDescription.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/DoubleTensor.h"

#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace norvanta::crftest {

// A clear-value simulator: exact on the 0/1 products of the forest.
inline std::shared_ptr<HeContext> simContext(int slots = 8, int depth = 6)
{
  return HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(slots, depth, 40, 10));
}

// Predictor 0: categorical {0, 1, 2}; 1: ordinal {3, 4, 5, 6}; 2: categorical {7, 8}.
inline std::vector<PredictorDescription> threePredictors()
{
  return {PredictorDescription(CATEGORICAL, {0, 1, 2}),
          PredictorDescription(ORDINAL, {3, 4, 5, 6}),
          PredictorDescription(CATEGORICAL, {7, 8})};
}

struct Samples
{
  DoubleTensor x; // [n, columns], one-hot per predictor
  DoubleTensor y; // [n, 1] of 0/1
};

inline Samples oneHotSamples(const std::vector<PredictorDescription>& predictors, int n,
                             unsigned seed)
{
  int cols = 0;
  for (const auto& p : predictors)
    cols += static_cast<int>(p.cols.size());
  std::mt19937 gen(seed);
  Samples s{DoubleTensor({n, cols}), DoubleTensor({n, 1})};
  for (int i = 0; i < n; ++i) {
    for (const auto& p : predictors) {
      std::vector<int> c(p.cols.begin(), p.cols.end());
      s.x.at(i, c[gen() % c.size()]) = 1;
    }
    s.y.at(i, 0) = gen() % 2;
  }
  return s;
}

// Rows [from, from + count) of an [n, k] tensor.
inline DoubleTensor rowsOf(const DoubleTensor& t, int from, int count)
{
  return t.getSlice(0, from, count);
}

// Whether row s of x meets every set of a condition.
inline bool reaches(const std::vector<std::set<int>>& condition, const DoubleTensor& x, int s)
{
  for (const auto& set : condition) {
    double sum = 0;
    for (int c : set)
      sum += x.at(s, c);
    if (sum != 1)
      return false;
  }
  return true;
}

// The numbers of samples of label 0 and 1 that meet a condition.
inline std::vector<int> plainCounts(const std::vector<std::set<int>>& condition,
                                    const Samples& data)
{
  std::vector<int> res = {0, 0};
  for (int s = 0; s < data.x.getDimSize(0); ++s)
    if (reaches(condition, data.x, s))
      ++res[data.y.at(s, 0) == 1 ? 1 : 0];
  return res;
}

using testutil::errorOf;

} // namespace norvanta::crftest
