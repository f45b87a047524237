// Models trained by the peers on the breast-cancer data (data/make_real_fixtures.py) and
// with each supported objective and its default base score (data/make_objective_fixtures.py):
// plain prediction reproduces the peers' own margins.

#include "norvanta/ai/decision_tree/DTreePlain.h"
#include "norvanta/ai/decision_tree/XGBoostPlain.h"
#include "norvanta/math/DoubleTensor.h"

#include "ai/decision_tree/TreeFixtures.h"
#include "hebase/utils/CsvRows.h"

#include <gtest/gtest.h>


using namespace norvanta;
using testutil::readTreeFixture;
using testutil::streamOf;

namespace {

std::shared_ptr<DoubleTensor> readCsv(const std::string& name)
{
  const std::vector<std::vector<double>> rows =
      testutil::readCsvRows(testutil::treeFixturePath(name));
  auto t = std::make_shared<DoubleTensor>(
      std::vector<int>{static_cast<int>(rows.size()), static_cast<int>(rows.at(0).size())});
  for (size_t i = 0; i < rows.size(); ++i)
    for (size_t j = 0; j < rows[i].size(); ++j)
      t->at(static_cast<int>(i), static_cast<int>(j)) = rows[i][j];
  return t;
}

void expectColumns(const DoubleTensor& expected, const DoubleTensor& got, double eps)
{
  ASSERT_EQ(expected.getShape(), got.getShape());
  for (int i = 0; i < expected.getDimSize(0); ++i)
    for (int j = 0; j < expected.getDimSize(1); ++j)
      EXPECT_NEAR(expected.at(i, j), got.at(i, j), eps) << i << "," << j;
}

} // namespace

TEST(RealTreeFilesTest, DecisionTreePredictsThePeersProbabilities)
{
  DTreePlain tree;
  tree.init(PlainModelHyperParams(), streamOf(readTreeFixture("breast_cancer_dtree.json")), {"t.json"});
  const auto x = readCsv("breast_cancer_x.csv");
  expectColumns(*readCsv("breast_cancer_dtree_expected.csv"), *tree.predict({x}).at(0), 1e-12);
}

TEST(RealTreeFilesTest, EnsemblePredictsThePeersMargins)
{
  XGBoostPlain model;
  model.init(PlainModelHyperParams(), streamOf(readTreeFixture("breast_cancer_xgboost.json")), {"m.json"});
  EXPECT_EQ(5u, model.getTrees().at(0).size());
  const auto x = readCsv("breast_cancer_x.csv");
  expectColumns(*readCsv("breast_cancer_xgboost_expected.csv"), *model.predict({x}).at(0), 1e-5);
}

TEST(RealTreeFilesTest, EnsemblesOfEachObjectivePredictThePeersMargins)
{
  const auto x = readCsv("objectives_x.csv");
  for (const std::string name : {"binary_logistic", "squared_error", "multi_softprob"}) {
    SCOPED_TRACE(name);
    XGBoostPlain model;
    model.init(PlainModelHyperParams(), streamOf(readTreeFixture("xgboost_" + name + ".json")), {"m.json"});
    // The peers sum in single precision.
    expectColumns(*readCsv("xgboost_" + name + "_expected.csv"), *model.predict({x}).at(0), 1e-5);
  }
}
