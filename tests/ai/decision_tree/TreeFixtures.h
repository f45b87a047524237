#pragma once

// Hand-made tree model files of the tests (under data/) and helpers to read them,
// whole or with one value replaced.

#include "norvanta/ai/PlainModel.h"
#include "norvanta/ai/PlainModelHyperParams.h"
#include "norvanta/ai/decision_tree/DTreePlain.h"
#include "norvanta/ai/decision_tree/XGBoostPlain.h"
#include "norvanta/math/DoubleTensor.h"

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace norvanta::testutil {

inline std::string treeFixturePath(const std::string& name)
{
  return std::string(NORVANTA_SOURCE_DIR) + "/tests/ai/decision_tree/data/" + name;
}

inline std::string readTreeFixture(const std::string& name)
{
  std::ifstream in(treeFixturePath(name));
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The text with the first occurrence of from replaced by to.
inline std::string replaced(std::string text, const std::string& from, const std::string& to)
{
  const size_t at = text.find(from);
  if (at == std::string::npos)
    throw std::invalid_argument("fixture text lacks " + from);
  return text.replace(at, from.size(), to);
}

inline PlainModel::Streams streamOf(const std::string& text)
{
  return {std::make_shared<std::istringstream>(text)};
}

// An ensemble of no trees yet, set up for training over 5 features with trees of depth 3
// at the most.
inline std::shared_ptr<XGBoostPlain> fitModeEnsemble()
{
  PlainModelHyperParams hp;
  hp.setTrainable(true);
  hp.setNumberOfFeatures(5);
  hp.fitHyperParams.setInt("maxTreeDepth", 3);
  auto model = std::make_shared<XGBoostPlain>();
  model->init(hp, {}, {});
  return model;
}

// The tree of dtree.json, comparing with gRep 4 and fRep 2.
inline std::shared_ptr<DTreePlain> dtreePlain(bool storeThresholds = false)
{
  auto tree = std::make_shared<DTreePlain>();
  PlainModelHyperParams hp;
  hp.setStoreThresholds(storeThresholds);
  hp.setGRep(4);
  hp.setFRep(2);
  tree->init(hp, streamOf(readTreeFixture("dtree.json")), {"t.json"});
  return tree;
}

// Rows of the tree's four features that meet every leaf, well away from the thresholds
// 0.5 (x1) and 2.0 (x3).
inline std::shared_ptr<DoubleTensor> dtreeSamples(int rows)
{
  auto x = std::make_shared<DoubleTensor>(std::vector<int>{rows, 4});
  for (int r = 0; r < rows; ++r) {
    x->at(r, 0) = r;
    x->at(r, 1) = r % 2 ? 0.1 : 0.9;
    x->at(r, 2) = -r;
    x->at(r, 3) = r % 3 ? 1.0 : 3.0;
  }
  return x;
}

// The ensemble of xgboost.json, comparing with gRep 4 and fRep 2 and caching its shared
// comparisons.
inline std::shared_ptr<XGBoostPlain> xgboostPlain()
{
  auto plain = std::make_shared<XGBoostPlain>();
  PlainModelHyperParams hp;
  hp.setGRep(4);
  hp.setFRep(2);
  hp.setNumberOfCachedNodes(10);
  plain->init(hp, streamOf(readTreeFixture("xgboost.json")), {"m.json"});
  return plain;
}

// Rows of the ensemble's 13 features that take both sides of its splits.
inline std::shared_ptr<DoubleTensor> xgboostSamples(int rows)
{
  auto x = std::make_shared<DoubleTensor>(std::vector<int>{rows, 13});
  for (int r = 0; r < rows; ++r) {
    x->at(r, 3) = r % 2 ? 0.1 : 0.8;
    x->at(r, 7) = r % 4 < 2 ? 0.2 : 1.5;
    x->at(r, 12) = r % 3 ? 1.0 : 2.5;
  }
  return x;
}

} // namespace norvanta::testutil
