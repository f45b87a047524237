// Models trained by the peers on the breast-cancer data (data/make_real_fixtures.py), with
// each supported objective and its default base score (data/make_objective_fixtures.py),
// and on the test splits of scikit-learn's bundled data sets (data/make_dataset_fixtures.py):
// plain prediction reproduces the peers' own margins, and encrypted prediction the plain
// one within the bound that the model states.

#include "norvanta/ai/ModelIoEncoder.h"
#include "norvanta/ai/decision_tree/DTreeComparisonSharpness.h"
#include "norvanta/ai/decision_tree/DTreePlain.h"
#include "norvanta/ai/decision_tree/XGBoost.h"
#include "norvanta/ai/decision_tree/XGBoostPlain.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/EncryptedData.h"

#include "ai/decision_tree/TreeFixtures.h"
#include "base/CsvRows.h"

#include <gtest/gtest.h>

#include <cmath>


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

// How the values reach the comparisons: unmapped, binned within the training split's
// ranges, or by their positions among the stored thresholds.
enum class Mapping
{
  RAW,
  RANGES,
  STORED
};

const char* nameOf(Mapping m)
{
  return m == Mapping::RAW ? "unmapped" : m == Mapping::RANGES ? "binned" : "stored thresholds";
}

std::shared_ptr<XGBoostPlain> ensemble(const std::string& file, Mapping mapping,
                                       const std::string& ranges = "")
{
  PlainModelHyperParams hp;
  if (mapping == Mapping::STORED)
    hp.setStoreThresholds(true);
  if (mapping == Mapping::RANGES) {
    std::vector<std::pair<double, double>> r;
    for (const auto& row : testutil::readCsvRows(testutil::treeFixturePath(ranges)))
      r.emplace_back(row.at(0), row.at(1));
    hp.setFeatureRanges(r);
  }
  auto model = std::make_shared<XGBoostPlain>();
  model->init(hp, streamOf(readTreeFixture(file)), {"m.json"});
  return model;
}

// The decrypted prediction of the ensemble encrypted on the simulator, 256 samples a batch.
std::shared_ptr<const DoubleTensor> predictEncrypted(const XGBoostPlain& plain,
                                                     const std::shared_ptr<DoubleTensor>& x)
{
  const HeProfile profile = HeProfile::createForTest(HeConfigRequirement::insecure(256, 40, 40, 10),
                                                     TTShape({256, 1}), "DEFAULT", 0, false, false,
                                                     NONE, "Mockup_Mockup");
  auto he = HeContext::create("Mockup_Mockup", profile.getHeConfigRequirement());
  XGBoost model(*he, nullptr);
  model.encode(plain, profile);
  const ModelIoEncoder encoder = model.createModelIoEncoder();
  EncryptedData in(*he);
  encoder.encodeEncrypt(in, {x});
  EncryptedData out(*he);
  model.predict(out, in);
  return encoder.decryptDecodeOutput(out);
}

double worstDifference(const DoubleTensor& a, const DoubleTensor& b)
{
  double worst = 0;
  for (int i = 0; i < a.getDimSize(0); ++i)
    for (int j = 0; j < a.getDimSize(1); ++j)
      worst = std::max(worst, std::abs(a.at(i, j) - b.at(i, j)));
  return worst;
}

} // namespace

// diabetes' "sex" value 0.05068011873981862 is the stump's threshold 0.05068012 in single
// precision, so it goes right; NaN goes the stump's default way (right, then left as edited).
TEST(RealTreeFilesTest, StumpsCompareInSinglePrecisionAndSendMissingValuesTheDefaultWay)
{
  const auto x = readCsv("diabetes_sex_stump_x.csv");
  for (const std::string stump : {"diabetes_sex_stump", "diabetes_sex_stump_left"})
    for (Mapping mapping : {Mapping::RAW, Mapping::RANGES, Mapping::STORED}) {
      SCOPED_TRACE(stump + ", " + nameOf(mapping));
      auto plain = ensemble(stump + ".json", mapping, "diabetes_sex_ranges.csv");
      const auto expected = readCsv(stump + "_expected.csv");
      expectColumns(*expected, *plain->predict({x}).at(0), 1e-4);
      if (mapping != Mapping::RAW)
        expectColumns(*expected, *predictEncrypted(*plain, x), 1e-3);
    }
}

// Each model is trained with xgboost's defaults but for a few trees; many test samples sit
// exactly on a threshold (122 of diabetes' 133).
TEST(RealTreeFilesTest, EnsemblesOnTheTestSplitsPredictThePeersMargins)
{
  for (const std::string name : {"breast_cancer", "iris", "diabetes"}) {
    const auto x = readCsv(name + "_test_x.csv");
    const auto expected = readCsv(name + "_xgb4_expected.csv");
    // Stored thresholds map every comparison exactly.
    for (Mapping mapping : {Mapping::RAW, Mapping::STORED}) {
      SCOPED_TRACE(name + ", " + nameOf(mapping));
      const auto got = ensemble(name + "_xgb4.json", mapping)->predict({x}).at(0);
      ASSERT_EQ(expected->getShape(), got->getShape());
      for (int i = 0; i < got->getDimSize(0); ++i)
        for (int j = 0; j < got->getDimSize(1); ++j)
          EXPECT_NEAR(expected->at(i, j), got->at(i, j), 1e-5 * std::max(1.0, std::abs(expected->at(i, j))))
              << i << "," << j;
    }
  }
}

// The ensemble chooses how sharp its comparisons are from the mapping, and states how far
// that lets an encrypted margin stray; the simulator computes without noise, so the plain
// prediction (which compares the mapped values too) is met within that bound.
TEST(RealTreeFilesTest, EncryptedMarginsOfTheTestSplitsStayWithinTheStatedBound)
{
  for (const std::string name : {"breast_cancer", "iris", "diabetes"})
    for (Mapping mapping : {Mapping::RANGES, Mapping::STORED}) {
      SCOPED_TRACE(name + ", " + nameOf(mapping));
      const auto plain = ensemble(name + "_xgb4.json", mapping, name + "_ranges.csv");
      const DTreeComparisonSharpness& s = plain->getComparisonSharpness();
      EXPECT_LE(s.comparisonError, XGBoostPlain::requiredComparisonError(6));
      EXPECT_LT(plain->getMarginErrorBound(), 1e-2);
      const auto x = readCsv(name + "_test_x.csv");
      const double worst = worstDifference(*plain->predict({x}).at(0), *predictEncrypted(*plain, x));
      std::cout << name << ", " << nameOf(mapping) << ": gRep " << s.gRep << ", fRep " << s.fRep
                << ", comparison error " << s.comparisonError << ", stated margin bound "
                << plain->getMarginErrorBound() << ", worst difference " << worst << std::endl;
      EXPECT_LE(worst, plain->getMarginErrorBound() + 1e-9);
    }
}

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
