#include "ai/conformance/ModelFamilies.h"

#include "ai/aml/AmlTestUtils.h"
#include "ai/arima/ArimaTestUtils.h"
#include "ai/decision_tree/TreeFixtures.h"
#include "ai/nn/NetArchBuilder.h"

#include "norvanta/ai/ModelMode.h"
#include "norvanta/ai/PlainModelRegistry.h"
#include "norvanta/ai/decision_tree/DTreePlain.h"
#include "norvanta/ai/decision_tree/XGBoostPlain.h"
#include "norvanta/ai/kmeans/KMeansPlain.h"
#include "norvanta/ai/logistic_regression/LogisticRegressionPlain.h"
#include "norvanta/ai/nn/NeuralNetPlain.h"
#include "norvanta/hebase/BootstrapConfig.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/DoubleTensor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace norvanta::conformance {

bool longMode()
{
  const char* v = std::getenv("NORVANTA_TEST_LONG");
  return v != nullptr && *v != '\0' && std::string(v) != "0";
}

namespace {

const std::string SIMULATOR = "Mockup_Mockup";

bool onSimulator(const std::string& context) { return context == SIMULATOR; }

// The long mode spreads the samples of the families that take any number of them
// over several batches.
int rows(int shortRows) { return longMode() ? 3 * shortRows : shortRows; }

HeProfile profileOf(const HeConfigRequirement& req, const TTShape& layout, const std::string& mode,
                    int batchDim, bool encrypted, const std::string& context)
{
  return HeProfile::createForTest(req, layout, mode, batchDim, encrypted, false, NONE, context);
}

std::shared_ptr<DoubleTensor> patterned(const std::vector<int>& shape, double seed)
{
  auto x = std::make_shared<DoubleTensor>(shape);
  for (int k = 0; k < x->size(); ++k)
    x->at(k) = 0.4 * std::sin(seed + 1.1 * k);
  return x;
}

Family arima()
{
  const int n = 16;
  const std::vector<double> series = ::testutil::armaSeries(40, 0.5, false);
  ModelCase predict;
  predict.plain = [] { return ::testutil::pretrainedArima(2, 1, n); };
  predict.profile = [](const std::string& c) { return ::testutil::arimaProfile(1024, 20, true, c); };
  predict.inputs = [series] { return PlainModel::Inputs{::testutil::seriesTensor(series)}; };
  // The plain model forecasts from the last values alone.
  predict.plainInputs = [series] {
    return PlainModel::Inputs{
        ::testutil::seriesTensor(std::vector<double>(series.end() - n, series.end()))};
  };
  Family f;
  f.name = "ArimaPlain";
  f.predict = predict;
  f.exceptions = {{"fit", "the plain model does not train: the moment estimator runs encrypted "
                          "only, with nothing plain to meet"}};
  return f;
}

std::shared_ptr<DTreePlain> dtreePlain()
{
  PlainModelHyperParams hp;
  hp.setGRep(4);
  hp.setFRep(2);
  auto tree = std::make_shared<DTreePlain>();
  tree->init(hp, testutil::streamOf(testutil::readTreeFixture("dtree.json")), {"t.json"});
  return tree;
}

Family dtree()
{
  ModelCase predict;
  predict.plain = dtreePlain;
  predict.profile = [](const std::string& c) {
    // Eight slots on the simulator, so that the samples take two batches.
    const int slots = onSimulator(c) ? 8 : 1024;
    return profileOf(HeConfigRequirement::insecure(slots, 30, 40, 10), TTShape({slots, 1}),
                     "DEFAULT", 0, false, c);
  };
  // Rows that meet every leaf, well away from the thresholds 0.5 (x1) and 2.0 (x3).
  predict.inputs = [] {
    const int n = rows(9);
    auto x = std::make_shared<DoubleTensor>(std::vector<int>{n, 4});
    for (int r = 0; r < n; ++r) {
      x->at(r, 0) = r;
      x->at(r, 1) = r % 2 ? 0.1 : 0.9;
      x->at(r, 2) = -r;
      x->at(r, 3) = r % 3 ? 1.0 : 3.0;
    }
    return PlainModel::Inputs{x};
  };
  predict.precision = 1e-2;
  Family f;
  f.name = "DTreePlain";
  f.predict = predict;
  f.exceptions = {{"fit", "a single tree is read trained from its file; it has no fit mode"}};
  return f;
}

Family kmeans()
{
  DoubleTensor c({3, 4});
  c.init({{0, 0, 0, 0}, {1, 1, 1, 1}, {-1, 0.5, 0.5, 1}});
  ModelCase predict;
  predict.plain = [c] {
    auto plain = std::make_shared<KMeansPlain>();
    plain->setCentroids(c);
    return plain;
  };
  predict.profile = [](const std::string& ctx) {
    return profileOf(HeConfigRequirement::insecure(1024, 3, 40, 10), TTShape({4, 4, 64}),
                     "DEFAULT", 2, true, ctx);
  };
  // Samples near each centroid in turn.
  predict.inputs = [c] {
    const int n = rows(40);
    auto x = std::make_shared<DoubleTensor>(std::vector<int>{n, 4});
    for (int r = 0; r < n; ++r)
      for (int f = 0; f < 4; ++f)
        x->at(r, f) = c.at(r % 3, f) + 0.1 * ((r + f) % 3 - 1);
    return PlainModel::Inputs{x};
  };
  // The client picks the nearest centroid: its index, exactly.
  predict.precision = 0;
  Family f;
  f.name = "KMeansPlain";
  f.predict = predict;
  f.exceptions = {{"fit", "k-means has no fit mode"}};
  return f;
}

Family xgboost()
{
  ModelCase predict;
  predict.plain = [] {
    PlainModelHyperParams hp;
    hp.setGRep(4);
    hp.setFRep(2);
    hp.setNumberOfCachedNodes(10);
    auto plain = std::make_shared<XGBoostPlain>();
    plain->init(hp, testutil::streamOf(testutil::readTreeFixture("xgboost.json")), {"m.json"});
    return plain;
  };
  // Comparisons with gRep 4 and fRep 2 take 18 levels, a leaf at depth 3 three more.
  predict.profile = [](const std::string& c) {
    return profileOf(HeConfigRequirement::insecure(1024, 22, 40, 10), TTShape({1024, 1}),
                     "DEFAULT", 0, false, c);
  };
  predict.inputs = [] {
    const int n = rows(24);
    auto x = std::make_shared<DoubleTensor>(std::vector<int>{n, 13});
    for (int r = 0; r < n; ++r) {
      x->at(r, 3) = r % 2 ? 0.1 : 0.8;
      x->at(r, 7) = r % 4 < 2 ? 0.2 : 1.5;
      x->at(r, 12) = r % 3 ? 1.0 : 2.5;
    }
    return PlainModel::Inputs{x};
  };
  predict.precision = 5e-2;
  Family f;
  f.name = "XGBoostPlain";
  f.predict = predict;
  f.exceptions = {{"fit", "the trainable ensemble grows its trees encrypted only; the plain "
                          "ensemble reads trained trees and has nothing to meet"}};
  return f;
}

Family neuralNet()
{
  ModelCase predict;
  predict.plain = [] { return testutil::plainOf(testutil::smallDenseNet().tc); };
  predict.profile = [](const std::string& c) {
    return profileOf(HeConfigRequirement::insecure(512, 9, 40, 10), TTShape({4, 2, 64}),
                     "regular_3D", 2, true, c);
  };
  predict.inputs = [] { return PlainModel::Inputs{patterned({rows(8), 3}, 0.3)}; };

  constexpr int batch = 8, hidden = 4;
  ModelCase fit;
  fit.plain = [] {
    return testutil::plainOf(testutil::productNet(batch, hidden).tc, testutil::trainingParams(batch));
  };
  // The weight update brings the weights back to their chain index by bootstrapping.
  fit.profile = [](const std::string& c) {
    HeConfigRequirement req = HeConfigRequirement::insecure(128, 24, 40, 10);
    req.bootstrappable = true;
    req.bootstrapConfig = BootstrapConfig();
    req.bootstrapConfig->targetChainIndex = 16;
    // The profile holds the bootstrapping settings as the context completes them.
    return profileOf(HeContext::create(c, req)->getHeConfigRequirement(), TTShape({hidden, hidden, batch}), ModelMode::TRANSFORMER_MODE, 2, true,
                     c);
  };
  const auto x = patterned({batch, 1, hidden}, 0.3);
  const auto y = patterned({batch, 1}, 1.7);
  fit.inputs = [x, y] { return PlainModel::Inputs{x, y}; };
  // The plain loss takes the labels in the output's own order.
  fit.plainInputs = [x, y] {
    auto labels = std::make_shared<DoubleTensor>(*y);
    labels->reshape({batch, 1, 1});
    return PlainModel::Inputs{x, labels};
  };
  fit.precision = 1e-4;
  Family f;
  f.name = "NeuralNetPlain";
  f.predict = predict;
  f.fit = fit;
  f.fitBootstraps = true;
  return f;
}

Family logisticRegression()
{
  const auto plainOf = [](bool fit) {
    PlainModelHyperParams hp;
    hp.setLogisticRegressionActivation(LR_SIGMOID_POLY_9_APPROXIMATION);
    hp.setTrainable(fit);
    hp.fitHyperParams.setLearningRate(0.5);
    if (fit)
      hp.fitHyperParams.setFitBatchSize(64);
    auto p = std::make_shared<LogisticRegressionPlain>();
    p->init(hp,
            {std::make_shared<std::istringstream>(
                R"({"coef_": [0.5, -0.25, 0.125], "intercept_": 0.1})")},
            {"w.json"});
    return p;
  };
  const auto samples = [](int n) {
    auto x = std::make_shared<DoubleTensor>(std::vector<int>{n, 3});
    for (int r = 0; r < n; ++r)
      for (int c = 0; c < 3; ++c)
        x->at(r, c) = ((r * 7 + c * 3) % 11) / 5.0 - 1;
    return x;
  };
  const HeConfigRequirement req = HeConfigRequirement::insecure(1024, 12, 40, 10);
  ModelCase predict;
  predict.plain = [plainOf] { return plainOf(false); };
  predict.profile = [req](const std::string& c) {
    return profileOf(req, TTShape({4, 1, 256}), "DEFAULT", 2, true, c);
  };
  predict.inputs = [samples] { return PlainModel::Inputs{samples(rows(64))}; };
  ModelCase fit;
  fit.plain = [plainOf] { return plainOf(true); };
  fit.profile = [req](const std::string& c) {
    return profileOf(req, TTShape({64, 1, 16}), "FITMODE", 0, true, c);
  };
  fit.inputs = [samples] {
    auto y = std::make_shared<DoubleTensor>(std::vector<int>{64, 1});
    for (int r = 0; r < 64; ++r)
      y->at(r, 0) = r % 3 ? 1 : 0;
    return PlainModel::Inputs{samples(64), y};
  };
  Family f;
  f.name = "LogisticRegressionPlain";
  f.predict = predict;
  f.fit = fit;
  // The plain model compares no weights of its own.
  f.compareFitted = [](const PlainModel& decrypted, const PlainModel& plain, double eps) {
    const auto& got = dynamic_cast<const LogisticRegressionPlain&>(decrypted);
    const auto& want = dynamic_cast<const LogisticRegressionPlain&>(plain);
    for (int i = 0; i < 3; ++i)
      EXPECT_NEAR(got.getWeights().at(i), want.getWeights().at(i), eps) << i;
    EXPECT_NEAR(got.getBias().at(0), want.getBias().at(0), eps);
  };
  return f;
}

Family aml()
{
  ModelCase fit;
  fit.plain = [] { return ::testutil::amlPlain(40, 2, ::testutil::randomTransfers(40, 60)); };
  fit.profile = [](const std::string& c) { return ::testutil::amlProfile(1024, 8, c); };
  fit.inputs = [] { return PlainModel::Inputs{::testutil::randomRisks(40)}; };
  fit.precision = 1e-4;
  Family f;
  f.name = "AmlPlain";
  f.fit = fit;
  f.exceptions = {{"predict", "risks propagate through fit only; both models refuse predict"}};
  return f;
}

} // namespace

std::vector<Family> allFamilies()
{
  std::vector<Family> table = {arima(),     dtree(),   kmeans(),           xgboost(),
                               neuralNet(), aml(),     logisticRegression()};
  for (Family& f : table) {
    if (!f.compareFitted)
      f.compareFitted = [](const PlainModel& decrypted, const PlainModel& plain, double eps) {
        EXPECT_NO_THROW(decrypted.compareWeights(plain, false, eps));
      };
    if (f.fitBootstraps)
      f.exceptions.emplace("fit@Lattigo_CKKS",
                           "a training step bootstraps, and lattigo's bootstrapping keys take "
                           "gigabytes: the simulator checks the step");
  }
  std::vector<Family> res;
  for (const auto& proto : PlainModelRegistry::createPrototypes()) {
    const std::string name = proto->getClassName();
    auto it = std::find_if(table.begin(), table.end(), [&](const Family& f) { return f.name == name; });
    if (it == table.end())
      throw std::runtime_error("the model family " + name + " has no entry in the contract suite");
    res.push_back(*it);
  }
  return res;
}

std::vector<std::string> allBackends()
{
  std::vector<std::string> res;
  for (const char* key : {"Mockup_Mockup", "Lattigo_CKKS"})
    if (HeContext::isRegisteredHeContext(key))
      res.emplace_back(key);
  return res;
}

} // namespace norvanta::conformance
