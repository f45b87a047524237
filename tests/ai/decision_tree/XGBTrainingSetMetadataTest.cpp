/*
 * Trains nothing, but checks what is derived from a training table first: shifted and scaled
 * columns, and the split candidates between neighbouring values. Inputs go in as plain columns,
 * while the candidate thresholds come out encrypted and are decrypted for comparison with numbers
 * worked out by hand. The metadata is also built from encrypted samples and through the encoder.
 */
#include "norvanta/ai/decision_tree/XGBTrainingSetMetadata.h"
#include "norvanta/ai/decision_tree/XGBoostIoEncoderImpl.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace norvanta;

namespace {

std::shared_ptr<HeContext> context()
{
  return HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(8, 4, 40, 10));
}

std::shared_ptr<const DoubleTensor> column(const std::vector<std::vector<double>>& rows)
{
  auto x = std::make_shared<DoubleTensor>(
      std::vector<int>{static_cast<int>(rows.size()), static_cast<int>(rows.at(0).size())});
  for (size_t i = 0; i < rows.size(); ++i)
    for (size_t j = 0; j < rows[i].size(); ++j)
      x->at(static_cast<int>(i), static_cast<int>(j)) = rows[i][j];
  return x;
}

} // namespace

TEST(XGBTrainingSetMetadataTest, ScalesAndListsMidpointCandidates)
{
  auto he = context();
  XGBTrainingSetMetadata metadata(*he);
  std::vector<std::shared_ptr<const DoubleTensor>> processed;
  // Feature 0: 1, 3, 3, 7 (min 1, scale 7.2); feature 1 constant 5.
  metadata.preprocessInputAndInit(processed, {column({{1, 5}, {3, 5}, {3, 5}, {7, 5}}), column({{0}, {1}, {1}, {0}})});
  ASSERT_EQ(2u, processed.size());
  EXPECT_EQ((std::vector<int>{4, 2, 1}), processed[0]->getShape());
  EXPECT_EQ((std::vector<int>{4, 1, 1}), processed[1]->getShape());
  // The scale 7.2 is the range 6 times 1.2, so the largest value, 7, lands at 6 / 7.2 = 0.833 and
  // stays below 1.
  EXPECT_NEAR(6 / 7.2, processed[0]->at(3, 0, 0), 1e-12);
  EXPECT_NEAR(0, processed[0]->at(2, 1, 0), 1e-12);
  EXPECT_NEAR(7.2, metadata.getFeatureScales().at(0), 1e-12);
  // A constant feature has range 0; its scale is 1 instead, and the shift of -5 takes its values
  // to 0.
  EXPECT_DOUBLE_EQ(1, metadata.getFeatureScales().at(1));
  EXPECT_DOUBLE_EQ(-5, metadata.getFeatureShifts()[1]);
  // The distinct values 1, 3 and 7 have midpoints 2 and 5, scaled to (2 - 1) / 7.2 and (5 - 1) /
  // 7.2. The constant feature adds no candidate.
  EXPECT_EQ((std::vector<int>{2, 1, 1}), metadata.getCandidateFeatures().getShape());
  const DoubleTensor t = TTEncoder(*he).decryptDecodeDouble(metadata.getCandidateThresholds());
  EXPECT_NEAR(1 / 7.2, t.at(0, 0, 0), 1e-9);
  EXPECT_NEAR(4 / 7.2, t.at(1, 0, 0), 1e-9);
  EXPECT_DOUBLE_EQ(0, metadata.getCandidateFeatures().at(1, 0, 0));
}

TEST(XGBTrainingSetMetadataTest, SmallMetadataAndEncoderPathAndEmptySavedForm)
{
  auto he = context();
  CTileTensor samples(*he);
  TTShape shape({8, 1, 1});
  shape.setOriginalSizes({3, 5, 1});
  TTEncoder(*he).encodeEncrypt(samples, shape, DoubleTensor(std::vector<int>{3, 5, 1}), 2);
  const auto small = XGBTrainingSetMetadata::createSmallMetadataForOptimizer(*he, samples);
  EXPECT_EQ(16, small->getCandidateFeatures().getDimSize(0));
  EXPECT_EQ(std::vector<double>(5, 1.0), small->getFeatureScales());
  // The thresholds sit at the chain index the samples were encrypted at.
  EXPECT_EQ(2, small->getCandidateThresholds().getChainIndex());

  XGBoostIoEncoderImpl encoder(*he);
  std::vector<std::shared_ptr<const DoubleTensor>> processed;
  std::shared_ptr<TrainingSetMetadata> metadata;
  encoder.preprocessAndCreateMetadata(processed, metadata, {column({{1}, {2}}), column({{0}, {1}})});
  ASSERT_TRUE(std::dynamic_pointer_cast<XGBTrainingSetMetadata>(metadata));
  EXPECT_EQ(2u, processed.size());

  std::stringstream s;
  metadata->save(s);
  auto loaded = Saveable::loadAndVerifyClass<XGBTrainingSetMetadata>(*he, s, "XGBTrainingSetMetadata");
  // The scales are not part of the saved form.
  EXPECT_TRUE(loaded->getFeatureScales().empty());
}
