// The hierarchical argmax against the tree-and-tournament maximum (maxOverDim) over 64
// candidates in one tile, on the clear-value simulator at 8192 slots (64 candidates x
// 128 columns): time of one call and chain indices consumed by each, in one run, runs
// alternating, medians. SEAL is not measured: the tournament needs six sequential sign
// evaluations, deeper than a SEAL context without bootstrapping holds. Target: the
// hierarchical argmax not slower, and fewer levels.
#include "norvanta/hebase/mockup/MockupContext.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/evaluator/FunctionEvaluator.h"
#include "norvanta/math/evaluator/MinMaxEvaluator.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

#include "BenchUtils.h"

#include <cmath>
#include <cstdio>

using namespace norvanta;

int main()
{
  MockupContext he;
  he.init(HeConfigRequirement::insecure(8192, 200, 40, 20));
  FunctionEvaluator fe(he);
  MinMaxEvaluator mm(he, fe, VERBOSITY_NONE);
  TTShape shape({64, 128});
  shape.setOriginalSizes({64, 128});
  DoubleTensor x(std::vector<int>{64, 128});
  for (int i = 0; i < x.size(); ++i)
    x.at(i) = std::fmod(0.618 * i, 1.0) * 0.5;
  CTileTensor src(he);
  TTEncoder(he).encodeEncrypt(src, shape, x);
  const int top = src.getChainIndex();

  int hierLevels = 0, treeLevels = 0;
  const auto [h, m] = bench::alternatingMedianSeconds(
      [&] {
        CTileTensor c = src, ind(he);
        mm.hierarchicalArgmaxOverDim(c, ind, 0, 1.0, 0.0);
        hierLevels = top - std::min(c.getChainIndex(), ind.getChainIndex());
      },
      [&] {
        CTileTensor c = src, ind(he);
        mm.maxOverDim(c, ind, 0, 1.0, 0.0);
        treeLevels = top - std::min(c.getChainIndex(), ind.getChainIndex());
      },
      5);
  std::printf("mockup  64 candidates  hierarchical argmax %10.1f ms (%d levels)   maxOverDim "
              "%10.1f ms (%d levels)   ratio %.3f\n",
              h * 1e3, hierLevels, m * 1e3, treeLevels, h / m);
  return 0;
}
