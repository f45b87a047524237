// Logistic regression and k-means on the lattigo backend at 16384 slots, each beside the
// raw backend operations it performs: the operations are counted by a dry run on the
// counting context (EmptyContext) and priced by the backend's own calls, timed per
// operation and chain index in this run (target ratio <= 1.2).
//   - one encrypted gradient step of a logistic regression on 1,579 samples of 18
//     features;
//   - the squared distances of a batch of samples to 16 centroids of 32 features.
// Then the balanced k-means over bit vectors on 10,000 rows of 256 bits, on all cores
// against one core (target speed-up at least half the core count).

#include "BenchUtils.h"
#include "MeasuresUtils.h"

#include "norvanta/ai/ModelIoEncoder.h"
#include "norvanta/ai/kmeans/KMeans.h"
#include "norvanta/ai/kmeans/KMeansOpt.h"
#include "norvanta/ai/kmeans/KMeansPlain.h"
#include "norvanta/ai/logistic_regression/LogisticRegression.h"
#include "norvanta/ai/logistic_regression/LogisticRegressionPlain.h"
#include "norvanta/hebase/counting/EmptyContext.h"
#include "norvanta/math/tiletensor/EncryptedData.h"

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <sstream>

using namespace norvanta;

namespace {

constexpr int SLOTS = 16384;

std::shared_ptr<DoubleTensor> matrix(int rows, int cols, int seed)
{
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  auto t = std::make_shared<DoubleTensor>(std::vector<int>{rows, cols});
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      t->at(r, c) = u(gen);
  return t;
}

std::shared_ptr<LogisticRegressionPlain> trainablePlain(int features)
{
  PlainModelHyperParams hp;
  hp.setTrainable(true);
  hp.setNumberOfFeatures(features);
  hp.setLogisticRegressionActivation(LR_SIGMOID_POLY_3_APPROXIMATION);
  auto plain = std::make_shared<LogisticRegressionPlain>();
  plain->init(hp, {}, {});
  return plain;
}

std::shared_ptr<KMeansPlain> centroidsPlain()
{
  auto plain = std::make_shared<KMeansPlain>();
  plain->setCentroids(*matrix(16, 32, 3));
  return plain;
}

// The seconds that the counted operations take as raw backend calls.
double pricedSeconds(const EmptyContext& counted, const bench::Measures& times)
{
  const RunStats& stats = *counted.getRunStats();
  double total = 0;
  for (int op = 0; op < RunStats::NUM_OPERATION_TYPES; ++op)
    for (int ci = 0; ci <= counted.getTopChainIndex(); ++ci) {
      const auto type = static_cast<RunStats::OperationType>(op);
      const int n = stats.getOperationCount(type, ci);
      if (n == 0)
        continue;
      const auto it = times.find(RunStats::getTimeKey(type, ci, SLOTS, DEVICE_CPU));
      if (it != times.end())
        total += n * it->second * 1e-6;
    }
  return total;
}

// A fresh trained-from-zero model with its encrypted batch on `he`.
struct LrSetup
{
  std::shared_ptr<LogisticRegression> model;
  HeModel::CInputs batch;
};

LrSetup lrSetup(const HeContext& he, const HeProfile& profile, const DoubleTensor& x, const DoubleTensor& y)
{
  LrSetup s{std::make_shared<LogisticRegression>(he), {}};
  s.model->encodeEncrypt(*trainablePlain(x.getDimSize(1)), profile);
  EncryptedData data(he);
  s.model->createModelIoEncoder().encodeEncrypt(
      data, {std::make_shared<const DoubleTensor>(x), std::make_shared<const DoubleTensor>(y)});
  s.batch = data.getBatch(0).getItems();
  return s;
}

struct KmSetup
{
  std::shared_ptr<KMeans> model;
  HeModel::CInputs prepared;
};

KmSetup kmSetup(const HeContext& he, const HeProfile& profile, const DoubleTensor& x)
{
  KmSetup s{std::make_shared<KMeans>(he), {}};
  s.model->encodeEncrypt(*centroidsPlain(), profile);
  EncryptedData data(he);
  s.model->createModelIoEncoder().encodeEncrypt(data, {std::make_shared<const DoubleTensor>(x)});
  s.prepared = s.model->reinterpretInputs(s.model->validateCiAndBootstrapInputs(data.getBatch(0).getItems()));
  return s;
}

void printRatio(const char* label, double ours, double raw)
{
  std::printf("%s ours %10.1f us   raw backend operations %10.1f us   ratio %.3f (target <= 1.2)\n", label,
              ours * 1e6, raw * 1e6, ours / raw);
}

} // namespace

int main()
{
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const auto he = HeContext::create("Lattigo_CKKS", HeConfigRequirement(SLOTS, 8, 40, 10));
  const HeConfigRequirement req = he->getHeConfigRequirement();
  std::printf("lattigo, %d slots, depth %d\n", SLOTS, req.multiplicationDepth);
  bench::Measures times;
  bench::measureTileOperations(*he, SLOTS, times, false);

  // Gradient step: [samples, 1, features] tiles of 512 x 1 x 32.
  {
    const auto x = matrix(1579, 18, 1);
    auto y = matrix(1579, 1, 2);
    for (int r = 0; r < 1579; ++r)
      y->at(r, 0) = y->at(r, 0) > 0 ? 1 : 0;
    const HeProfile profile = HeProfile::createForTest(req, TTShape({512, 1, 32}), "FITMODE", 0, true, false,
                                                       NONE, "Lattigo_CKKS");
    EmptyContext counting;
    counting.init(req);
    LrSetup dry = lrSetup(counting, profile, *x, *y);
    counting.startOperationCountTrack();
    dry.model->fit(dry.batch, nullptr);
    counting.stopOperationCountTrack();
    const double raw = pricedSeconds(counting, times);
    // Each step lowers the weights, so every sample starts from a fresh model.
    std::vector<double> samples;
    for (int i = 0; i < 5; ++i) {
      LrSetup s = lrSetup(*he, profile, *x, *y);
      const auto start = std::chrono::steady_clock::now();
      s.model->fit(s.batch, nullptr);
      samples.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::nth_element(samples.begin(), samples.begin() + 2, samples.end());
    printRatio("LR gradient step 1579x18", samples[2], raw);
  }

  // Distances: [features, centroids, batch] tiles of 32 x 16 x 32.
  {
    const auto x = matrix(32, 32, 4);
    const HeProfile profile = HeProfile::createForTest(req, TTShape({32, 16, 32}), "DEFAULT", 2, true, false,
                                                       NONE, "Lattigo_CKKS");
    EmptyContext counting;
    counting.init(req);
    KmSetup dry = kmSetup(counting, profile, *x);
    counting.startOperationCountTrack();
    dry.model->predictImpl(dry.prepared);
    counting.stopOperationCountTrack();
    const double raw = pricedSeconds(counting, times);
    KmSetup real = kmSetup(*he, profile, *x);
    const double ours = bench::medianSeconds([&] { real.model->predictImpl(real.prepared); }, 9);
    printRatio("k-means distances 32 samples, 16x32 centroids", ours, raw);
  }

  // Bit vectors: all cores against one.
  {
    const int rows = 10000, cols = 256;
    std::mt19937 gen(5);
    std::bernoulli_distribution bit(0.1);
    std::vector<float> arr(static_cast<size_t>(rows) * cols);
    for (float& v : arr)
      v = bit(gen) ? 1.0f : 0.0f;
    std::vector<int> labels, sizes;
    const int cores = omp_get_num_procs();
    const auto run = [&](int threads) {
      omp_set_num_threads(threads);
      const auto start = std::chrono::steady_clock::now();
      KMeansOpt::kmeansHamming(16, arr, rows, cols, 3, 32, 0, labels, sizes);
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    const std::vector<double> m = bench::alternatingMedians({[&] { return run(1); }, [&] { return run(cores); }}, 3);
    std::printf("kmeansHamming 10000x256, 16 clusters: one core %.3f s   %d cores %.3f s   speed-up %.2f "
                "(target >= %.1f)\n",
                m[0], cores, m[1], m[0] / m[1], cores / 2.0);
  }
  return 0;
}
