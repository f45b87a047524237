// The C++ side of bench/bench_plain_predict_python.py: the median seconds of one
// PlainModel::predict of a logistic regression with random weights over a 100,000 x
// 64 input that is already a plain tensor. Prints "predict <seconds>".
//
// Usage: bench_plain_predict_calls [REPS]
#include "norvanta/ai/PlainModelHyperParams.h"
#include "norvanta/ai/logistic_regression/LogisticRegressionPlain.h"
#include "norvanta/math/DoubleTensor.h"

#include "BenchUtils.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

using namespace norvanta;

int main(int argc, char** argv)
{
  const int reps = argc > 1 ? std::atoi(argv[1]) : 11;
  const int rows = 100000, cols = 64;
  PlainModelHyperParams hp;
  hp.setNumberOfFeatures(cols);
  hp.setInitRandomWeights(true);
  hp.setLogisticRegressionActivation(LR_SIGMOID_POLY_3_APPROXIMATION);
  LogisticRegressionPlain model;
  model.init(hp, {}, {});

  std::mt19937 gen(1);
  std::uniform_real_distribution<double> dist(-1, 1);
  std::vector<double> vals(static_cast<size_t>(rows) * cols);
  for (double& v : vals)
    v = dist(gen);
  auto x = std::make_shared<DoubleTensor>(std::vector<int>{rows, cols});
  x->init(vals, false);
  const PlainModel::Inputs inputs{x};

  const double s = bench::medianSeconds([&] { model.predict(inputs); }, reps);
  std::printf("predict %.6e\n", s);
  std::fflush(stdout);
  return 0;
}
