// Fitting a completely random forest of 50 trees of depth 4 on one batch of one-hot
// samples under the lattigo backend, against the products that the fit cannot avoid:
// 2^depth * trees * depth products of tile tensors of the same shape and chain index,
// spread over the same threads. Both sides alternate run by run; the ratio (ours over
// the products) should stay at most 1.2. The speed-up of the fit from one thread to all
// threads is printed beside it (at least 5 on 8 cores).
//
// Usage: bench_lattigo_crf_fit [trees] [runs]

#include "norvanta/ai/decision_tree/Crf.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/CTileTensor.h"

#include "BenchUtils.h"

#include <omp.h>

#include <cstdio>
#include <cstdlib>
#include <random>

using namespace norvanta;

int main(int argc, char** argv)
{
  const int trees = argc > 1 ? std::atoi(argv[1]) : 50;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const int depth = 4;
  // 14 integer bits let a leaf count all 4096 samples.
  auto he = HeContext::create("Lattigo_CKKS", HeConfigRequirement::insecure(4096, 3, 40, 14));
  const int n = he->slotCount();

  // Predictors of 3, 4 and 2 columns; one sample per slot.
  const std::vector<PredictorDescription> predictors = {
      PredictorDescription(CATEGORICAL, {0, 1, 2}), PredictorDescription(ORDINAL, {3, 4, 5, 6}),
      PredictorDescription(CATEGORICAL, {7, 8})};
  DoubleTensor xPlain({n, 9}), yPlain({n, 1});
  std::mt19937 gen(1);
  for (int s = 0; s < n; ++s) {
    for (const auto& p : predictors) {
      std::vector<int> cols(p.cols.begin(), p.cols.end());
      xPlain.at(s, cols[gen() % cols.size()]) = 1;
    }
    yPlain.at(s, 0) = gen() % 2;
  }
  Crf encoder(*he);
  encoder.setHyperParams(trees, depth, predictors, 7);
  CTileTensor x(*he), y(*he);
  encoder.encodeEncryptInput(x, y, xPlain, yPlain);
  const CTileTensor column = x.getSlice(1, 0, 1);
  const int products = (1 << depth) * trees * depth;

  const int cores = omp_get_num_procs();
  double fitSeconds[2] = {0, 0};
  int slot = 0;
  for (int threads : {1, cores}) {
    omp_set_num_threads(threads);
    auto fit = [&] {
      Crf forest(*he);
      forest.setHyperParams(trees, depth, predictors, 7);
      forest.fit(x, y);
    };
    auto raw = [&] {
#pragma omp parallel for schedule(static)
      for (int i = 0; i < products; ++i) {
        CTileTensor p = column;
        p.multiply(column);
      }
    };
    const auto [ours, reference] = bench::alternatingMedianSeconds(fit, raw, runs);
    fitSeconds[slot++] = ours;
    std::printf("crf_fit trees=%d depth=%d samples=%d threads=%d  fit %.3f s  %d products %.3f s"
                "  ratio %.3f (target <= 1.2)\n",
                trees, depth, n, threads, ours, products, reference, ours / reference);
    std::fflush(stdout);
  }
  std::printf("crf_fit thread speed-up on %d cores: %.2f (target >= 5 on 8 cores)\n", cores,
              fitSeconds[0] / fitSeconds[1]);
  std::fflush(stdout);
  return 0;
}
