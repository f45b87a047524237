#pragma once

// A model of three weights with the degree-9 sigmoid, and 0/1 labels of patterned samples;
// the breast-cancer samples (data/make_breast_cancer.py) and a model that trains on them.

#include "base/CsvRows.h"

#include "norvanta/ai/logistic_regression/LogisticRegressionPlain.h"
#include "norvanta/math/DoubleTensor.h"

#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace norvanta::testutil {

// Trainable models take batches of 64 at learning rate 0.5.
inline std::shared_ptr<LogisticRegressionPlain> lrPlain(bool trainable)
{
  PlainModelHyperParams hp;
  hp.setLogisticRegressionActivation(LR_SIGMOID_POLY_9_APPROXIMATION);
  hp.setTrainable(trainable);
  hp.fitHyperParams.setLearningRate(0.5);
  if (trainable)
    hp.fitHyperParams.setFitBatchSize(64);
  auto p = std::make_shared<LogisticRegressionPlain>();
  const char* weights = R"({"coef_": [0.5, -0.25, 0.125], "intercept_": 0.1})";
  p->init(hp, {std::make_shared<std::istringstream>(weights)}, {"w.json"});
  return p;
}

// Features in [-1, 1], on a pattern of period 11.
inline std::shared_ptr<DoubleTensor> lrSamples(int rows)
{
  auto x = std::make_shared<DoubleTensor>(std::vector<int>{rows, 3});
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < 3; ++c)
      x->at(r, c) = ((r * 7 + c * 3) % 11) / 5.0 - 1;
  return x;
}

// 1 but for every third row.
inline std::shared_ptr<DoubleTensor> lrLabels(int rows)
{
  auto y = std::make_shared<DoubleTensor>(std::vector<int>{rows, 1});
  for (int r = 0; r < rows; ++r)
    y->at(r, 0) = r % 3 ? 1 : 0;
  return y;
}

inline std::string lrDataPath(const std::string& file)
{
  return std::string(NORVANTA_SOURCE_DIR) + "/tests/ai/logistic_regression/data/" + file;
}

// The 569 breast-cancer samples (30 features in [-1, 1]) and their 0/1 labels.
inline std::pair<std::shared_ptr<DoubleTensor>, std::shared_ptr<DoubleTensor>> breastCancer()
{
  const auto rows = readCsvRows(lrDataPath("breast_cancer_scaled.csv"));
  const int n = static_cast<int>(rows.size());
  const int features = static_cast<int>(rows.at(0).size()) - 1;
  auto x = std::make_shared<DoubleTensor>(std::vector<int>{n, features});
  auto y = std::make_shared<DoubleTensor>(std::vector<int>{n, 1});
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < features; ++c)
      x->at(r, c) = rows[r].at(c);
    y->at(r, 0) = rows[r].at(features);
  }
  return {x, y};
}

// The weights then the bias of the generator's plain fit after `steps` (1 to
// breastCancerSteps) full-batch steps at learning rate 0.5 from zero weights.
constexpr int breastCancerSteps = 20;
inline std::vector<double> breastCancerPlainFit(int steps = breastCancerSteps)
{
  return readCsvRows(lrDataPath("breast_cancer_plain_fit.csv")).at(static_cast<size_t>(steps - 1));
}

// A model of zero weights that trains on all its samples at once (by default the 569
// breast-cancer samples), `steps` times (by default as the generator's plain fit does).
inline std::shared_ptr<LogisticRegressionPlain> breastCancerPlain(int steps = breastCancerSteps,
                                                                  int samples = 569)
{
  PlainModelHyperParams hp;
  hp.setLogisticRegressionActivation(LR_SIGMOID_POLY_9_APPROXIMATION);
  hp.setTrainable(true);
  hp.fitHyperParams.setLearningRate(0.5);
  hp.fitHyperParams.setNumberOfEpochs(steps);
  // The optimiser sizes its dry run by the batch: the whole set, one step an epoch.
  hp.fitHyperParams.setFitBatchSize(samples);
  std::string zeros = "0";
  for (int i = 1; i < 30; ++i)
    zeros += ", 0";
  auto p = std::make_shared<LogisticRegressionPlain>();
  p->init(hp, {std::make_shared<std::istringstream>(R"({"coef_": [)" + zeros + R"(], "intercept_": 0})")},
          {"w.json"});
  return p;
}

// The share of samples that weights (then the bias) classify as their label: the
// sign of the linear score, where the sigmoid crosses one half.
inline double accuracy(const std::vector<double>& weightsThenBias, const DoubleTensor& x,
                       const DoubleTensor& labels)
{
  const int features = x.getDimSize(1);
  int right = 0;
  for (int r = 0; r < x.getDimSize(0); ++r) {
    double z = weightsThenBias.at(features);
    for (int c = 0; c < features; ++c)
      z += weightsThenBias.at(c) * x.at(r, c);
    right += (z > 0) == (labels.at(r, 0) > 0.5);
  }
  return static_cast<double>(right) / x.getDimSize(0);
}

// The weights then the bias of a model.
inline std::vector<double> weightsThenBias(const LogisticRegressionPlain& m)
{
  std::vector<double> res;
  for (int i = 0; i < m.getWeights().size(); ++i)
    res.push_back(m.getWeights().at(i));
  res.push_back(m.getBias().at(0));
  return res;
}

} // namespace norvanta::testutil
