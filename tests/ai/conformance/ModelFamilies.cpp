/*
 * Builds the table of model families that the contract tests take as parameters. A family holds
 * closures rather than built models, so nothing is encrypted or keyed until a test calls them with
 * a context key. A closure for the plain model, one for the profile and one for the samples belong
 * together: their shapes, batch sizes and slot counts have to agree. The table is matched by class
 * name against the prototypes of the registry, so a new prototype needs an entry here before the
 * suite can run.
 */
#include "ai/conformance/ModelFamilies.h"

#include "ai/aml/AmlTestUtils.h"
#include "ai/arima/ArimaTestUtils.h"
#include "ai/decision_tree/TreeFixtures.h"
#include "ai/kmeans/KMeansTestUtils.h"
#include "ai/logistic_regression/LogisticRegressionTestUtils.h"
#include "ai/nn/NetArchBuilder.h"

#include "norvanta/ai/ModelMode.h"
#include "norvanta/ai/PlainModelRegistry.h"
#include "norvanta/ai/kmeans/KMeansPlain.h"
#include "norvanta/ai/nn/NeuralNetPlain.h"
#include "norvanta/hebase/BootstrapConfig.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/DoubleTensor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace norvanta::conformance {

// Unset, empty and exactly "0" mean off; another value, even "false", turns the long mode on. The
// null test has to come first, since the later ones read through the pointer.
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

// Element k is 0.4 * sin(seed + 1.1 * k), so values stay within [-0.4, 0.4] and equal arguments
// give equal tensors: a closure that builds its samples anew at each call still returns the same
// ones. Another seed gives another stretch of the sine.
std::shared_ptr<DoubleTensor> patterned(const std::vector<int>& shape, double seed)
{
  auto x = std::make_shared<DoubleTensor>(shape);
  for (int k = 0; k < x->size(); ++k)
    x->at(k) = 0.4 * std::sin(seed + 1.1 * k);
  return x;
}

// A family with its cases and the contracts it does not keep.
Family family(const std::string& name, std::optional<ModelCase> predict,
              std::optional<ModelCase> fit, std::map<std::string, std::string> exceptions = {})
{
  // fitBootstraps stays false and compareFitted empty here; a family that needs either sets it on
  // the returned value.
  Family f;
  f.name = name;
  f.predict = std::move(predict);
  f.fit = std::move(fit);
  f.exceptions = std::move(exceptions);
  return f;
}

Family arima()
{
  // A const int with a constant initializer can be read in the lambdas below without a capture; a
  // value computed at run time would have to be captured.
  const int n = 16;
  const std::vector<double> series = ::testutil::armaSeries(40, 0.5, false);
  ModelCase predict;
  predict.plain = [] { return ::testutil::pretrainedArima(2, 1, n); };
  predict.profile = [](const std::string& c) {
    return ::testutil::arimaProfile(1024, 20, true, c);
  };
  // The series is captured by value because the closure outlives this function.
  predict.inputs = [series] { return PlainModel::Inputs{::testutil::seriesTensor(series)}; };
  // The plain model forecasts from the last values alone.
  predict.plainInputs = [series] {
    // Of the 40 values these are the last 16, at indices 24 to 39, as many as the model was built
    // with.
    return PlainModel::Inputs{
        ::testutil::seriesTensor(std::vector<double>(series.end() - n, series.end()))};
  };
  return family("ArimaPlain", predict, std::nullopt,
                {{"fit", "the plain model does not train: the moment estimator runs "
                         "encrypted only, with nothing plain to meet"}});
}

Family dtree()
{
  ModelCase predict;
  predict.plain = [] { return testutil::dtreePlain(); };
  predict.profile = [](const std::string& c) {
    // Eight slots on the simulator, so that the samples take two batches.
    const int slots = onSimulator(c) ? 8 : 1024;
    return profileOf(HeConfigRequirement::insecure(slots, 30, 40, 10), TTShape({slots, 1}),
                     "DEFAULT", 0, false, c);
  };
  // With 8 slots on the simulator, 9 samples leave one for a second batch; the 27 of the long mode
  // take four.
  predict.inputs = [] { return PlainModel::Inputs{testutil::dtreeSamples(rows(9))}; };
  predict.precision = 1e-2;
  return family("DTreePlain", predict, std::nullopt,
                {{"fit", "a single tree is read trained from its file; it has no fit mode"}});
}

Family kmeans()
{
  // Both the model and its samples derive from this one tensor, each closure holding its own copy.
  const DoubleTensor c = testutil::threeCentroids();
  ModelCase predict;
  predict.plain = [c] {
    auto plain = std::make_shared<KMeansPlain>();
    plain->setCentroids(c);
    return plain;
  };
  predict.profile = [](const std::string& ctx) {
    // The tile fills the slots, 4 * 4 * 64 = 1024, and dimension 2 is the batch: 40 samples fit
    // its 64 places, the 120 of the long mode take two batches.
    return profileOf(HeConfigRequirement::insecure(1024, 3, 40, 10), TTShape({4, 4, 64}),
                     "DEFAULT", 2, true, ctx);
  };
  predict.inputs = [c] { return PlainModel::Inputs{testutil::samplesNear(c, rows(40))}; };
  // The client picks the nearest centroid: its index, exactly.
  predict.precision = 0;
  return family("KMeansPlain", predict, std::nullopt, {{"fit", "k-means has no fit mode"}});
}

Family xgboost()
{
  ModelCase predict;
  predict.plain = [] { return testutil::xgboostPlain(); };
  // Comparisons with gRep 4 and fRep 2 take 18 levels, a leaf at depth 3 three more.
  predict.profile = [](const std::string& c) {
    // The 18 + 3 = 21 levels counted above fit in the 22 asked for here. A deeper tree or a finer
    // comparison needs this number raised.
    return profileOf(HeConfigRequirement::insecure(1024, 22, 40, 10), TTShape({1024, 1}),
                     "DEFAULT", 0, false, c);
  };
  predict.inputs = [] { return PlainModel::Inputs{testutil::xgboostSamples(rows(24))}; };
  predict.precision = 5e-2;
  return family("XGBoostPlain", predict, std::nullopt,
                {{"fit", "the trainable ensemble grows its trees encrypted only; the plain "
                         "ensemble reads trained trees and has nothing to meet"}});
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

  // The net, its training parameters, the tile shape and the samples all use these two, so the
  // batch does not grow with the long mode as the prediction samples do.
  constexpr int batch = 8, hidden = 4;
  ModelCase fit;
  fit.plain = [] {
    return testutil::plainOf(testutil::productNet(batch, hidden).tc,
                             testutil::trainingParams(batch));
  };
  // A real backend bootstraps only on its bootstrappable parameter sets: lattigo's chain
  // of 15 levels, on its insecure set of 2^11 slots or its secure one of 2^14; the
  // samples take a part of each tile.
  const auto onBootstrappingSet = [](const std::string& c, int slots, int securityLevel) {
    HeConfigRequirement req = HeConfigRequirement::insecure(slots, 15, 31, 20);
    req.securityLevel = securityLevel;
    req.bootstrappable = true;
    req.automaticBootstrapping = true;
    // As the context will complete it, without making its keys.
    const HeConfigRequirement actual =
        HeContext::create(std::vector<std::string>{c})->getActualConfigRequirement(req);
    // The last dimension takes the slots that the two of size 4 leave: 2048 / 16 = 128, or 16384 /
    // 16 = 1024, of which the batch uses 8.
    return profileOf(actual, TTShape({hidden, hidden, slots / (hidden * hidden)}),
                     ModelMode::TRANSFORMER_MODE, 2, true, c);
  };
  // The weight update brings the weights back to their chain index by bootstrapping.
  fit.profile = [onBootstrappingSet](const std::string& c) {
    if (!onSimulator(c))
      return onBootstrappingSet(c, 2048, 0);
    // 128 slots are exactly the 4 * 4 * 8 of the tile below, so here the batch fills it.
    HeConfigRequirement req = HeConfigRequirement::insecure(128, 24, 40, 10);
    req.bootstrappable = true;
    req.bootstrapConfig = BootstrapConfig();
    req.bootstrapConfig->targetChainIndex = 16;
    // The profile holds the bootstrapping settings as the context completes them.
    return profileOf(HeContext::create(c, req)->getHeConfigRequirement(),
                     TTShape({hidden, hidden, batch}), ModelMode::TRANSFORMER_MODE, 2, true, c);
  };
  // Built once and shared: each call of the closures hands out the same x, so a caller that
  // changed it would change it for the others too.
  const auto x = patterned({batch, 1, hidden}, 0.3);
  const auto y = patterned({batch, 1}, 1.7);
  fit.inputs = [x, y] { return PlainModel::Inputs{x, y}; };
  // The plain loss takes the labels in the output's own order.
  fit.plainInputs = [x, y] {
    // A deep copy, because reshaping y itself would also change the shape that inputs hands to the
    // encoder.
    auto labels = std::make_shared<DoubleTensor>(*y);
    labels->reshape({batch, 1, 1});
    return PlainModel::Inputs{x, labels};
  };
  fit.precision = 1e-4;
  // Has no simulator branch: the heavy test that puts this in place of profile leaves the
  // simulator out.
  fit.secureProfile = [onBootstrappingSet](const std::string& c) {
    return onBootstrappingSet(c, 16384, 128);
  };
  Family f = family("NeuralNetPlain", predict, fit);
  // The heavy test selects families by this flag and then requires secureProfile to be set.
  f.fitBootstraps = true;
  return f;
}

Family logisticRegression()
{
  const HeConfigRequirement req = HeConfigRequirement::insecure(1024, 12, 40, 10);
  ModelCase predict;
  predict.plain = [] { return testutil::lrPlain(false); };
  predict.profile = [req](const std::string& c) {
    return profileOf(req, TTShape({4, 1, 256}), "DEFAULT", 2, true, c);
  };
  predict.inputs = [] { return PlainModel::Inputs{testutil::lrSamples(rows(64))}; };
  ModelCase fit;
  fit.plain = [] { return testutil::lrPlain(true); };
  fit.profile = [req](const std::string& c) {
    // Here the batch is dimension 0, with 64 places, which is why the samples and labels below
    // number a fixed 64 in the long mode too.
    return profileOf(req, TTShape({64, 1, 16}), "FITMODE", 0, true, c);
  };
  fit.inputs = [] { return PlainModel::Inputs{testutil::lrSamples(64), testutil::lrLabels(64)}; };
  Family f = family("LogisticRegressionPlain", predict, fit);
  // The plain model compares no weights of its own.
  f.compareFitted = [](const PlainModel& decrypted, const PlainModel& plain, double eps) {
    // A cast to a reference throws std::bad_cast when the model is of another class, so a mismatch
    // cannot pass as a comparison.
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
  // The 40 recurs in the model, its transfers and the risks; change it in all of them together.
  ModelCase fit;
  fit.plain = [] { return ::testutil::amlPlain(40, 2, ::testutil::randomTransfers(40, 60)); };
  fit.profile = [](const std::string& c) { return ::testutil::amlProfile(1024, 8, c); };
  fit.inputs = [] { return PlainModel::Inputs{::testutil::randomRisks(40)}; };
  fit.precision = 1e-4;
  return family("AmlPlain", std::nullopt, fit,
                {{"predict", "risks propagate through fit only; both models refuse predict"}});
}

} // namespace

std::vector<Family> allFamilies()
{
  std::vector<Family> table = {arima(),     dtree(),   kmeans(),           xgboost(),
                               neuralNet(), aml(),     logisticRegression()};
  for (Family& f : table) {
    // An empty std::function tests false, so a comparison that a family set itself is kept. In the
    // default one, an exception from compareWeights becomes a failed expectation.
    if (!f.compareFitted)
      f.compareFitted = [](const PlainModel& decrypted, const PlainModel& plain, double eps) {
        EXPECT_NO_THROW(decrypted.compareWeights(plain, false, eps));
      };
  }
  std::vector<Family> res;
  // The registry decides both order and content: the order of the table does not matter, and an
  // entry that no prototype names is left out of the result.
  for (const auto& proto : PlainModelRegistry::createPrototypes()) {
    const std::string name = proto->getClassName();
    const auto it = std::find_if(table.begin(), table.end(),
                                 [&](const Family& f) { return f.name == name; });
    // Throwing keeps a newly registered family from being passed over silently.
    if (it == table.end())
      throw std::runtime_error("the model family " + name + " has no entry in the contract suite");
    res.push_back(*it);
  }
  return res;
}

// The result is empty when the build registers neither key, so a suite built over it has no
// instances.
std::vector<std::string> allBackends()
{
  std::vector<std::string> res;
  for (const char* key : {"Mockup_Mockup", "Lattigo_CKKS"})
    if (HeContext::isRegisteredHeContext(key))
      res.emplace_back(key);
  return res;
}

} // namespace norvanta::conformance
