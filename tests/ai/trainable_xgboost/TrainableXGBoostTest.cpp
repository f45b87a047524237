/*
 * Tests the TrainableXGBoost model around the tree building: its set-up from a plain ensemble,
 * fitImpl, the first gradients and hessians, mask rounding, gain scaling, and saving. A fit takes
 * two encrypted inputs, samples and labels, plus metadata; it sets the sample count, the candidate
 * count, the scales and the comparison groups that later steps read. The gradient tests therefore
 * call fitImpl before they compute anything. Refused calls are checked by exception type and
 * message, and a refused fit must leave the results of the previous one in place.
 */
#include "norvanta/ai/TrainingSetMetadata.h"
#include "norvanta/ai/decision_tree/XGBTrainingSetMetadata.h"
#include "norvanta/ai/decision_tree/XGBoostIoEncoderImpl.h"
#include "norvanta/ai/decision_tree/XGBoostPlain.h"
#include "norvanta/hebase/counting/EmptyContext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/math/evaluator/MinMaxEvaluator.h"

#include "ai/decision_tree/TreeFixtures.h"
#include "ai/trainable_xgboost/TrainableXGBoostTestUtils.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// Gives the message of an exception of type E. Another exception type is not caught here and fails
// the test, so a match proves both type and text. When nothing is thrown, the returned text
// contains none of the expected messages.
template <typename E, typename F>
std::string errorOf(F&& f)
{
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "no exception";
}

std::shared_ptr<const CTileTensor> shared(CTileTensor t) { return std::make_shared<const CTileTensor>(std::move(t)); }

/// Samples [n, 3, 1] at 0.1 and labels alternating 1, 0.
HeModel::CInputs trainingInputs(const HeContext& he, int n)
{
  // All samples get the same row 0, 0.1, 0.2, so the tests that use these inputs look at counts,
  // scales and layout and not at which split is good.
  DoubleTensor x(std::vector<int>{n, 3, 1});
  std::vector<double> y;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < 3; ++j)
      x.at(i, j, 0) = 0.1 * j;
    y.push_back(i % 2 ? 0 : 1);
  }
  // The order matters: samples come first and labels second, and fitImpl insists on exactly two
  // inputs.
  return {shared(encryptColumns(he, x)), shared(encryptColumns(he, column(y)))};
}

} // namespace

TEST(TrainableXGBoostTest, ATrainablePlainEnsembleGivesAModelWhoseLayoutIsChecked)
{
  const TrainingSetup s = trainingSetup(8, 4);
  EXPECT_EQ("TrainableXGBoost", s.model->getClassNameImpl());
  EXPECT_EQ(3, s.model->getMinMaxEvaluator().getGRep());
  EXPECT_EQ(1, s.model->getMinMaxEvaluator().getFRep());
  const std::vector<ModelMode> modes = s.model->getModelModes(*s.plain);
  ASSERT_EQ(1u, modes.size());
  EXPECT_EQ("DEFAULT", modes[0].name);
  EXPECT_EQ(3, modes[0].tileDims);
  // Dimensions 1 and 2 have size 1, which together with three tile dimensions describes the
  // [slotCount, 1, 1] layout that validateTileLayout demands below.
  EXPECT_EQ((std::vector<int>{1, 2}), modes[0].degenerateDims);
  EXPECT_FALSE(modes[0].outputsBatchDim.has_value());

  auto he = HeContext::create("Mockup_Mockup", trainingRequirement(8192, false));
  TrainableXGBoost model(*he);
  const struct
  {
    TTShape layout;
    std::string message;
  } cases[] = {{TTShape({8192, 1}), "a 3-dimensional tile layout is expected"},
               {TTShape({4096, 2, 1}), "a tile layout of [8192, 1, 1] is expected"}};
  for (const auto& c : cases)
    EXPECT_NE(std::string::npos, errorOf<std::invalid_argument>([&] { model.validateTileLayout(c.layout); })
                                     .find(c.message));
  EXPECT_NO_THROW(model.validateTileLayout(TTShape({8192, 1, 1})));
  // encodeEncrypt must apply the same layout check, so a bad profile is stopped there as well.
  EXPECT_THROW(model.encodeEncrypt(*s.plain, trainingProfile(trainingRequirement(8192, false), TTShape({4096, 2, 1}))),
               std::invalid_argument);
}

// A plain ensemble set up for training hands out the encrypted training model.
TEST(TrainableXGBoostTest, ThePlainEnsembleInFitModeHandsOutTheTrainingModel)
{
  auto he = HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(8, 2, 40, 10));
  EXPECT_TRUE(std::dynamic_pointer_cast<TrainableXGBoost>(fitModeEnsemble()->getEmptyHeModel(*he)));
}

TEST(TrainableXGBoostTest, ScalesFollowTheLastFitsSampleCount)
{
  // 1000 samples in 1024 slots leave part of the tile unused, so a scale derived from the slot
  // count instead of the sample count would give other numbers.
  const TrainingSetup s = trainingSetup(1024, 8);
  const auto metadata = XGBTrainingSetMetadata::createSmallMetadataForOptimizer(
      *s.he, encryptColumns(*s.he, DoubleTensor(std::vector<int>{1000, 3, 1})));
  s.model->fitImpl(trainingInputs(*s.he, 1000), metadata);
  EXPECT_EQ(1000, s.model->getNumSamples());
  EXPECT_EQ(16, s.model->getNumCandidateSplits());
  // 16 candidates at 8 columns per tile make two groups.
  EXPECT_EQ(2u, s.model->getComparisonGroups().size());
  EXPECT_DOUBLE_EQ(0.01, s.model->getGradScale());
  // A logistic hessian p * (1 - p) is at most 0.25, so 1000 samples sum to at most 250.
  EXPECT_DOUBLE_EQ(250, s.model->getSumHessUpperBound());
  EXPECT_DOUBLE_EQ(1.0, s.model->getHessScale());
  EXPECT_TRUE(s.model->getTrees().empty());
}

TEST(TrainableXGBoostTest, FirstGradientsAndHessiansAndTheir2DForms)
{
  const TrainingSetup s = trainingSetup(8, 4);
  const auto metadata = XGBTrainingSetMetadata::createSmallMetadataForOptimizer(
      *s.he, encryptColumns(*s.he, DoubleTensor(std::vector<int>{3, 3, 1})));
  s.model->fitImpl(trainingInputs(*s.he, 3), metadata);
  ASSERT_EQ(3, s.model->getNumSamples());

  CTileTensor grad(*s.he), hess(*s.he);
  s.model->createInitialGradHess(grad, hess, encryptColumns(*s.he, column({1, 0, 1})));
  const DoubleTensor g = decrypt(*s.he, grad);
  const DoubleTensor h = decrypt(*s.he, hess);
  for (int i = 0; i < 3; ++i) {
    // Before the first tree the prediction is 0.5, so the gradient is the label minus 0.5 and the
    // hessian 0.5 * 0.5 = 0.25. The sign is the reverse of the usual prediction minus label.
    EXPECT_NEAR(i == 1 ? -0.5 : 0.5, g.at(i, 0, 0), 1e-6);
    EXPECT_NEAR(0.25, h.at(i, 0, 0), 1e-6);
  }

  // Eight labels fill the tile; the 2-D forms copy the sample's value into every column.
  const TrainingSetup full = trainingSetup(8, 4);
  // The model is fitted first because the gradient scale used below follows from the sample count
  // of the fit.
  full.model->fitImpl(trainingInputs(*full.he, 8), XGBTrainingSetMetadata::createSmallMetadataForOptimizer(
                                                         *full.he, *trainingInputs(*full.he, 8)[0]));
  const std::vector<double> labels{1, 0, 1, 1, 0, 0, 1, 0};
  CTileTensor margins(*full.he), grad2D(*full.he), hess2D(*full.he);
  full.model->computeGradHess(grad, hess, grad2D, hess2D, margins, encryptColumns(*full.he, column(labels)));
  const double scale = full.model->getGradScale();
  const DoubleTensor g2 = decrypt(*full.he, grad2D);
  const DoubleTensor h2 = decrypt(*full.he, hess2D);
  for (const CTileTensor* t : {&grad2D, &hess2D}) {
    EXPECT_EQ((std::vector<int>{2, 4, 1}), t->getShape().getTileSizes());
    // Full duplication lets one packed gradient tile meet a different candidate in each column.
    EXPECT_TRUE(t->getShape().getDim(1).isFullyDuplicated());
  }
  for (int p = 0; p < 8; ++p) {
    // Packing reorders the samples: with four columns and two rows per tile, p = 6 is found in row
    // 2 * 2 + 1 = 5.
    const int row = (p % 4) * 2 + p / 4;
    // Both 2-D forms carry a factor of 0.5 and the gradient also the model's scale: label 1 gives
    // 0.25 * scale, and the hessian 0.25 becomes 0.125.
    EXPECT_NEAR((labels[static_cast<size_t>(p)] - 0.5) * 0.5 * scale, g2.at(row, 0, 0), 1e-6);
    EXPECT_NEAR(0.125, h2.at(row, 0, 0), 1e-6);
  }

  // Labels with unused slots cannot be packed.
  EXPECT_NE(std::string::npos,
            errorOf<std::invalid_argument>([&] {
              full.model->computeGradHess(grad, hess, grad2D, hess2D, margins,
                                          encryptColumns(*full.he, column({1, 0, 1})));
            }).find("TrainableXGBoost::reshape1DTo2D() does not support input CTileTensors with unused slots"));
}

TEST(TrainableXGBoostTest, RoundMaskSharpensTowardZeroAndOne)
{
  const TrainingSetup s = trainingSetup(8, 4);
  CTileTensor x = encryptColumns(*s.he, column({0, 1, 0.5, 0.9, 0.1}));
  s.model->roundMask(x);
  // One step computes 3x^2 - 2x^3: 0.9 gives 2.43 - 1.458 = 0.972 and 0.1 gives 0.03 - 0.002 =
  // 0.028, while 0, 0.5 and 1 stay where they are.
  const std::vector<double> expected{0, 1, 0.5, 0.972, 0.028};
  const DoubleTensor r = decrypt(*s.he, x);
  for (int i = 0; i < 5; ++i)
    EXPECT_NEAR(expected[static_cast<size_t>(i)], r.at(i, 0, 0), 1e-6);
  // Repeated steps run past the bootstrapping minimum on their own.
  CTileTensor low = encryptColumns(*s.he, column({0.1, 0.9}), s.he->getMinChainIndexForBootstrapping() + 1);
  s.model->roundMask(low, 5);
  const DoubleTensor lr = decrypt(*s.he, low);
  // From 0.1 the steps give 0.028, about 0.0023, then about 0.00002, so the tolerance of 0.001 is
  // met only after three or more steps.
  EXPECT_NEAR(0, lr.at(0, 0, 0), 1e-3);
  EXPECT_NEAR(1, lr.at(1, 0, 0), 1e-3);
}

TEST(TrainableXGBoostTest, GainScaleGrowsTenfoldForVanishingGains)
{
  const TrainingSetup s = trainingSetup(8, 4);
  const CTileTensor bestGain = encryptColumns(*s.he, column({-0.9, 0.9}));
  // There is no scale until the first update, so a caller must test the pointer before using it.
  EXPECT_FALSE(s.model->getGainScale());
  // Updates build on each other: the slot with the negative input goes from 1 to 10 to 100, and
  // the slot at 0.9 keeps its 1. The tolerance is relative because the scale grows.
  for (double expected : {10.0, 100.0}) {
    s.model->updateGainScale(bestGain);
    const DoubleTensor scale = decrypt(*s.he, *s.model->getGainScale());
    EXPECT_NEAR(expected, scale.at(0, 0, 0), expected * 0.05);
    EXPECT_NEAR(1, scale.at(1, 0, 0), 0.05);
  }
}

TEST(TrainableXGBoostTest, PredictionIsRefusedAndNothingIsSavedOrDecrypted)
{
  const TrainingSetup s = trainingSetup(8, 4);
  EXPECT_EQ("TrainableXGBoost does not support prediction yet.",
            errorOf<std::runtime_error>([&] { s.model->predictImpl({}); }));
  EXPECT_TRUE(s.model->getUsedTiles().empty());
  EXPECT_TRUE(std::dynamic_pointer_cast<XGBoostIoEncoderImpl>(s.model->createIoEncoderImpl()));
  // Fitting first makes the checks below meaningful: even then both ways to a plain model give an
  // ensemble without trees.
  s.model->fitImpl(trainingInputs(*s.he, 8), XGBTrainingSetMetadata::createSmallMetadataForOptimizer(
                                                   *s.he, *trainingInputs(*s.he, 8)[0]));
  for (const auto& plain : {s.model->getPlainModel(), s.model->decryptDecode()}) {
    const auto ensemble = std::dynamic_pointer_cast<XGBoostPlain>(plain);
    ASSERT_TRUE(ensemble);
    EXPECT_TRUE(ensemble->getTrees().empty());
  }

  std::stringstream saved;
  s.model->save(saved);
  const auto loaded = Saveable::loadAndVerifyClass<TrainableXGBoost>(*s.he, saved, "TrainableXGBoost");
  // The model was fitted on 8 samples before saving, yet the loaded one reports 0 and no groups:
  // the state of a fit is not part of what is saved, so a loaded model is not ready for use.
  EXPECT_EQ(0, loaded->getNumSamples());
  EXPECT_TRUE(loaded->getComparisonGroups().empty());
  EXPECT_FALSE(loaded->isInitialized());
}

TEST(TrainableXGBoostTest, NullMetadataOnlyOnTheDryRunContext)
{
  const HeConfigRequirement req = trainingRequirement(8);
  EmptyContext empty;
  empty.init(req);
  const auto plain = trainablePlain(4);
  auto dry = std::dynamic_pointer_cast<TrainableXGBoost>(plain->getEmptyHeModel(empty));
  dry->encodeEncrypt(*plain, trainingProfile(empty.getHeConfigRequirement(), TTShape({8, 1, 1})));
  // A dry run has no real metadata to offer, so null is accepted on this context and the fit still
  // yields 16 candidates in four groups of four columns.
  dry->fitImpl(trainingInputs(empty, 8), nullptr);
  EXPECT_EQ(16, dry->getNumCandidateSplits());
  EXPECT_EQ(4u, dry->getComparisonGroups().size());

  const TrainingSetup s = trainingSetup(8, 4);
  EXPECT_EQ("TrainableXGBoost::fitImpl() failed: a null metadata is received. This is only allowed during "
            "optimization stage",
            errorOf<std::invalid_argument>([&] { s.model->fitImpl(trainingInputs(*s.he, 8), nullptr); }));
}

TEST(TrainableXGBoostTest, ARefusedFitLeavesTheModelAsItWas)
{
  const TrainingSetup s = trainingSetup(8, 4);
  const HeModel::CInputs good = trainingInputs(*s.he, 8);
  const auto metadata = XGBTrainingSetMetadata::createSmallMetadataForOptimizer(*s.he, *good[0]);
  s.model->fitImpl(good, metadata);
  const auto groups = s.model->getComparisonGroups();

  const TrainingSetup other = trainingSetup(8, 4);
  // Four samples instead of eight, so a fit that stored the new count before checking the context
  // would be noticed.
  const HeModel::CInputs foreign = trainingInputs(*other.he, 4);
  const struct
  {
    const char* name;
    HeModel::CInputs inputs;
    std::shared_ptr<TrainingSetMetadata> metadata;
  } cases[] = {
      {"one input", {good[0]}, metadata},
      {"inputs of another context", foreign, metadata},
      {"metadata of another kind", good, std::make_shared<TrainingSetMetadata>(*s.he)},
      {"metadata of another context",
       good,
       XGBTrainingSetMetadata::createSmallMetadataForOptimizer(*other.he, *foreign[0])},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_ANY_THROW(s.model->fitImpl(c.inputs, c.metadata));
    EXPECT_EQ(8, s.model->getNumSamples());
    // Pointers are compared, so groups rebuilt with equal contents would fail too.
    EXPECT_EQ(groups, s.model->getComparisonGroups());
  }
  // The loop accepts any exception; here the type and the message are pinned for two of the cases.
  EXPECT_NE(std::string::npos, errorOf<assert_error>([&] { s.model->fitImpl({good[0]}, metadata); })
                                   .find("inputs.size() == 2"));
  EXPECT_NE(std::string::npos,
            errorOf<std::invalid_argument>([&] {
              s.model->fitImpl(good, std::make_shared<TrainingSetMetadata>(*s.he));
            }).find("not an XGBTrainingSetMetadata"));
}
