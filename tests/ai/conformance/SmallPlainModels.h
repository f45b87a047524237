#pragma once

// The small plain models that the memory tests compile and predict at toy rings: trees of
// xgboost's binary logistic fixture over 4 features in [0, 1], and a logistic regression
// of 4 features.

#include "ai/decision_tree/TreeFixtures.h"

#include "norvanta/ai/PlainModel.h"
#include "norvanta/ai/PlainModelHyperParams.h"
#include "norvanta/ai/decision_tree/XGBoostPlain.h"
#include "norvanta/ai/logistic_regression/LogisticRegressionPlain.h"

#include <memory>
#include <sstream>
#include <utility>
#include <vector>

namespace norvanta::testutil {

inline std::shared_ptr<PlainModel> smallTreesPlain(bool storeThresholds)
{
  auto plain = std::make_shared<XGBoostPlain>();
  PlainModelHyperParams hp;
  hp.setFeatureRanges(std::vector<std::pair<double, double>>(4, {0.0, 1.0}));
  hp.setStoreThresholds(storeThresholds);
  plain->init(hp, streamOf(readTreeFixture("xgboost_binary_logistic.json")), {"m.json"});
  return plain;
}

inline std::shared_ptr<PlainModel> smallLogisticRegressionPlain()
{
  auto plain = std::make_shared<LogisticRegressionPlain>();
  plain->init(PlainModelHyperParams(),
              {std::make_shared<std::istringstream>(
                  R"({"coef_": [[0.5, -0.25, 0.125, 0.3]], "intercept_": [0.1]})")},
              {"w.json"});
  return plain;
}

} // namespace norvanta::testutil
