/*
 * Prepares plain training data for encrypted tree boosting. preprocessInputAndInit scales each
 * sample column, adds a trailing dimension of size 1 and derives the candidate splits from the
 * scaled values, so the thresholds live in the scaled space and the stored scales and shifts are
 * needed to relate them to raw values. createSmallMetadataForOptimizer needs no training values
 * and fills the same members with fixed ones.
 */
#include "norvanta/ai/decision_tree/XGBTrainingSetMetadata.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace norvanta {

namespace {

const bool registeredXGBTrainingSetMetadata =
    Saveable::registerLoader<XGBTrainingSetMetadata>("XGBTrainingSetMetadata");

} // namespace

XGBTrainingSetMetadata::XGBTrainingSetMetadata(const HeContext& context)
    : TrainingSetMetadata(context), candidateFeatures(std::vector<int>{0}), candidateThresholds(context)
{
}

XGBTrainingSetMetadata::~XGBTrainingSetMetadata() = default;

void XGBTrainingSetMetadata::preprocessInputAndInit(Inputs& processed, const Inputs& inputs)
{
  always_assert(inputs.size() == 2);
  std::shared_ptr<DoubleTensor> samples = scaleAndShiftTrainingData(inputs[0]);
  const int r = samples->getDimSize(0);
  const int n = samples->getDimSize(1);
  samples->reshape({r, n, 1}, false, true);
  // Reshaping works on a copy, so the caller's labels keep their shape.
  auto labels = std::make_shared<DoubleTensor>(*inputs[1]);
  labels->reshape({r, 1, 1}, false, true);
  processed = {samples, labels};
  computeFeaturesAndThresholds(samples);
}

std::shared_ptr<DoubleTensor>
XGBTrainingSetMetadata::scaleAndShiftTrainingData(const std::shared_ptr<const DoubleTensor>& samples)
{
  always_assert(samples->order() == 2);
  auto res = std::make_shared<DoubleTensor>(*samples);
  const int r = samples->getDimSize(0);
  for (int f = 0; f < samples->getDimSize(1); ++f) {
    double max = -std::numeric_limits<double>::max();
    double min = std::numeric_limits<double>::max();
    for (int i = 0; i < r; ++i) {
      max = std::max(max, samples->at(i, f));
      min = std::min(min, samples->at(i, f));
    }
    // The factor 1.2 leaves room above the training maximum. Minimum 10 and maximum 22 give scale
    // 14.4 and shift -0.694, so 10 maps to 0 and 22 to about 0.833.
    double scale = std::fabs(max - min) * 1.2;
    // A constant column has no range to divide by. With scale 1 its shift is minus the value, so
    // its entries map to 0.
    if (scale == 0)
      scale = 1;
    const double shift = -(min / scale);
    featureScales.push_back(scale);
    featureShifts.push_back(shift);
    for (int i = 0; i < r; ++i)
      res->at(i, f) = (1 / scale) * samples->at(i, f) + shift;
  }
  return res;
}

void XGBTrainingSetMetadata::computeFeaturesAndThresholds(const std::shared_ptr<const DoubleTensor>& samples)
{
  always_assert(samples->order() == 3);
  const int r = samples->getDimSize(0);
  std::vector<double> features, thresholds;
  for (int f = 0; f < samples->getDimSize(1); ++f) {
    std::vector<double> values;
    for (int i = 0; i < r; ++i)
      values.push_back(samples->at(i, f, 0));
    std::sort(values.begin(), values.end());
    // Equal neighbours would put a candidate on the value itself. Values 0, 0.2, 0.2 and 0.6 leave
    // the thresholds 0.1 and 0.4; a constant column gives none.
    values.erase(std::unique(values.begin(), values.end()), values.end());
    for (size_t j = 1; j < values.size(); ++j) {
      features.push_back(f);
      thresholds.push_back(0.5 * (values[j - 1] + values[j]));
    }
  }
  const int m = static_cast<int>(features.size());
  DoubleTensor newFeatures(std::vector<int>{m, 1, 1});
  DoubleTensor newThresholds(std::vector<int>{m, 1, 1});
  for (int k = 0; k < m; ++k) {
    newFeatures.at(k, 0, 0) = features[static_cast<size_t>(k)];
    newThresholds.at(k, 0, 0) = thresholds[static_cast<size_t>(k)];
  }
  // Encrypting first means that a failure here leaves the old candidate features and thresholds in
  // place together.
  encryptThresholds(newThresholds, -1);
  candidateFeatures = std::move(newFeatures);
}

void XGBTrainingSetMetadata::encryptThresholds(const DoubleTensor& thresholds, int chainIndex)
{
  // The first dimension takes all slots of a tile, so the candidates fill one ciphertext before
  // the next begins.
  TTShape shape({he.slotCount(), 1, 1});
  shape.setOriginalSizes(thresholds.getShape());
  CTileTensor encrypted(he);
  TTEncoder(he, NONE).encodeEncrypt(encrypted, shape, thresholds, chainIndex);
  candidateThresholds = std::move(encrypted);
}

std::shared_ptr<XGBTrainingSetMetadata>
XGBTrainingSetMetadata::createSmallMetadataForOptimizer(const HeContext& he, const CTileTensor& samples)
{
  NorvantaTimer::ScopedPush section("createSmallMetadataForOptimizer");
  samples.getShape().validateDimExists(1);
  auto res = std::make_shared<XGBTrainingSetMetadata>(he);
  DoubleTensor zeros(std::vector<int>{16, 1, 1});
  res->encryptThresholds(zeros, samples.getChainIndex());
  res->candidateFeatures = zeros;
  const size_t n = static_cast<size_t>(samples.getShape().getOriginalSizes().at(1));
  res->featureScales.assign(n, 1.0);
  res->featureShifts.assign(n, 0.0);
  return res;
}

} // namespace norvanta
