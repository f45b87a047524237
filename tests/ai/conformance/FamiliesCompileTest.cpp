// The profile optimiser drives both families through dry runs of their initialisation
// and prediction on the counting context.

#include "ai/OptimizerTestUtils.h"

#include "norvanta/ai/HeModel.h"
#include "norvanta/ai/kmeans/KMeansPlain.h"
#include "norvanta/ai/logistic_regression/LogisticRegressionPlain.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace norvanta;

TEST(FamiliesCompileTest, TheOptimiserFindsAProfileForEitherFamily)
{
  auto lr = std::make_shared<LogisticRegressionPlain>();
  PlainModelHyperParams hp;
  hp.setLogisticRegressionActivation(LR_SIGMOID_POLY_3_APPROXIMATION);
  lr->init(hp, {std::make_shared<std::istringstream>(R"({"coef_": [1, 2, 3], "intercept_": 0})")}, {"w.json"});
  DoubleTensor centroids({3, 4});
  centroids.init({3, 4}, 0.5);
  auto km = std::make_shared<KMeansPlain>();
  km->setCentroids(centroids);
  const struct
  {
    std::shared_ptr<PlainModel> plain;
    TTShape layout;
  } cases[] = {{lr, TTShape({4, 1, 4096})}, {km, TTShape({4, 4, 1024})}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain->getClassName());
    HeRunRequirements req = testutil::optimizerRequirements(std::make_shared<testutil::FormulaOption>());
    req.setFixedTileLayout(c.layout);
    testing::internal::CaptureStdout();
    const std::optional<HeProfile> p = HeModel::compile(*c.plain, req);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(p.has_value()) << out;
    EXPECT_EQ(p->getModeName(), "DEFAULT");
    EXPECT_EQ(p->getTileLayout().getTileSizes(), c.layout.getTileSizes());
  }
}
