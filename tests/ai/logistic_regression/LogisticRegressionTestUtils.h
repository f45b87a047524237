#pragma once

// A model of three weights with the degree-9 sigmoid, and 0/1 labels of patterned samples.

#include "norvanta/ai/logistic_regression/LogisticRegressionPlain.h"
#include "norvanta/math/DoubleTensor.h"

#include <memory>
#include <sstream>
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

} // namespace norvanta::testutil
