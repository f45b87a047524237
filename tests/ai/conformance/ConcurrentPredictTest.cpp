// One prepared model of each family predicts from many threads at once: every thread
// gets the answer of a prediction made alone.

#include "ai/arima/ArimaTestUtils.h"
#include "ai/decision_tree/TreeFixtures.h"
#include "ai/nn/MockupProfile.h"
#include "ai/nn/NetArchBuilder.h"

#include "norvanta/ai/HeModel.h"
#include "norvanta/ai/ModelIoEncoder.h"
#include "norvanta/ai/decision_tree/DTreePlain.h"
#include "norvanta/ai/decision_tree/XGBoostPlain.h"
#include "norvanta/ai/kmeans/KMeansPlain.h"
#include "norvanta/ai/logistic_regression/LogisticRegressionPlain.h"
#include "norvanta/ai/nn/NeuralNetPlain.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/EncryptedData.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>
#include <thread>

using namespace norvanta;

namespace {

struct PredictedFamily
{
  std::string name;
  std::function<std::shared_ptr<PlainModel>()> plain;
  HeProfile profile;
  std::vector<int> inputShape;
  bool encryptWeights = true;
};

std::shared_ptr<const DoubleTensor> inputOf(const std::vector<int>& shape)
{
  auto x = std::make_shared<DoubleTensor>(shape);
  for (int k = 0; k < x->size(); ++k)
    x->at(k) = 0.45 * std::sin(0.7 + 1.3 * k);
  return x;
}

HeProfile defaultProfile(const HeConfigRequirement& req, const TTShape& layout, int batchDim,
                         bool encrypted = true)
{
  return HeProfile::createForTest(req, layout, "DEFAULT", batchDim, encrypted, false, NONE,
                                  "Mockup_Mockup");
}

std::shared_ptr<PlainModel> treeModel(std::shared_ptr<PlainModel> model, const std::string& file,
                                      int cachedNodes)
{
  PlainModelHyperParams hp;
  hp.setGRep(4);
  hp.setFRep(2);
  hp.setNumberOfCachedNodes(cachedNodes);
  model->init(hp, norvanta::testutil::streamOf(norvanta::testutil::readTreeFixture(file)), {file});
  return model;
}

std::vector<PredictedFamily> predictedFamilies()
{
  const HeConfigRequirement small = HeConfigRequirement::insecure(64, 10, 40, 10);
  const HeConfigRequirement trees = HeConfigRequirement::insecure(8, 30, 40, 10);
  return {
      {"XGBoost",
       [] { return treeModel(std::make_shared<XGBoostPlain>(), "xgboost.json", 10); },
       defaultProfile(trees, TTShape({8, 1}), 0, false), {20, 13}, false},
      {"DTree", [] { return treeModel(std::make_shared<DTreePlain>(), "dtree.json", 0); },
       defaultProfile(trees, TTShape({8, 1}), 0, false), {20, 4}, false},
      {"NeuralNet dense",
       [] { return norvanta::testutil::plainOf(norvanta::testutil::smallDenseNet().tc); },
       norvanta::testutil::mockupProfile(small, TTShape({4, 2, 8}), "regular_3D"), {5, 3}},
      // Lazy weights wake and sleep in the shared nodes: such predictions take turns.
      {"NeuralNet lazy encoding",
       [] { return norvanta::testutil::plainOf(norvanta::testutil::smallDenseNet().tc); },
       HeProfile::createForTest(small, TTShape({4, 2, 8}), "regular_3D", 2, false, false,
                                LAZY_ENCODING, "Mockup_Mockup"),
       {5, 3}, false},
      {"NeuralNet convolution",
       [] { return norvanta::testutil::plainOf(norvanta::testutil::smallConvNet().tc); },
       norvanta::testutil::mockupProfile(norvanta::testutil::convNetRequirement, TTShape({1, 8, 8, 4, 2}),
                               "regular_5D"),
       {2, 1, 8, 8}},
      {"LogisticRegression",
       [] {
         auto m = std::make_shared<LogisticRegressionPlain>();
         PlainModelHyperParams hp;
         hp.setLogisticRegressionActivation(LR_SIGMOID_POLY_3_APPROXIMATION);
         m->init(hp,
                 {std::make_shared<std::istringstream>(
                     R"({"coef_": [0.5, -0.25, 0.125], "intercept_": 0.1})")},
                 {"w.json"});
         return m;
       },
       defaultProfile(HeConfigRequirement::insecure(64, 40, 40, 10), TTShape({4, 1, 16}), 2),
       {5, 3}},
      {"KMeans",
       [] {
         DoubleTensor c({3, 4});
         c.init({{0, 0, 0, 0}, {1, 1, 1, 1}, {-1, 0.5, 0.5, 1}});
         auto m = std::make_shared<KMeansPlain>();
         m->setCentroids(c);
         return m;
       },
       defaultProfile(small, TTShape({2, 4, 8}), 2), {5, 4}},
      {"Arima", [] { return ::testutil::pretrainedArima(2, 1, 64); },
       ::testutil::arimaProfile(128, 80, true), {100, 1}},
  };
}

struct Prepared
{
  std::shared_ptr<HeContext> he;
  std::shared_ptr<HeModel> model;
  std::shared_ptr<ModelIoEncoder> encoder;
  EncryptedData input;

  explicit Prepared(const PredictedFamily& f)
      : he(HeContext::create("Mockup_Mockup", f.profile.getHeConfigRequirement())), input(*he)
  {
    const std::shared_ptr<PlainModel> plain = f.plain();
    model = plain->getEmptyHeModel(*he);
    if (f.encryptWeights)
      model->encodeEncrypt(*plain, f.profile);
    else
      model->encode(*plain, f.profile);
    encoder = std::make_shared<ModelIoEncoder>(model->createModelIoEncoder());
    encoder->encodeEncrypt(input, {inputOf(f.inputShape)});
  }

  DoubleTensor decrypt(const EncryptedData& out) const { return *encoder->decryptDecodeOutput(out); }
};

double maxDiff(const DoubleTensor& a, const DoubleTensor& b)
{
  if (a.getShape() != b.getShape())
    return INFINITY;
  double res = 0;
  for (int k = 0; k < a.size(); ++k)
    res = std::max(res, std::abs(a.at(k) - b.at(k)));
  return res;
}

} // namespace

TEST(ConcurrentPredictTest, EveryFamilyPredictsFromEightThreadsAsFromOne)
{
  constexpr int threads = 8;
  constexpr int rounds = 3;
  for (const PredictedFamily& f : predictedFamilies()) {
    SCOPED_TRACE(f.name);
    const Prepared p(f);
    EncryptedData alone(*p.he);
    p.model->predict(alone, p.input);
    const DoubleTensor expected = p.decrypt(alone);

    std::vector<std::unique_ptr<EncryptedData>> outputs;
    for (int k = 0; k < threads * rounds; ++k)
      outputs.push_back(std::make_unique<EncryptedData>(*p.he));
    std::vector<std::string> errors(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        try {
          for (int r = 0; r < rounds; ++r)
            p.model->predict(*outputs[t * rounds + r], p.input);
        } catch (const std::exception& e) {
          errors[t] = e.what();
        }
      });
    for (std::thread& th : pool)
      th.join();
    for (int t = 0; t < threads; ++t)
      EXPECT_EQ(errors[t], "") << "thread " << t;
    for (int k = 0; k < threads * rounds; ++k) {
      if (errors[k / rounds].empty()) {
        EXPECT_LE(maxDiff(p.decrypt(*outputs[k]), expected), 1e-9) << "prediction " << k;
      }
    }
  }
}
