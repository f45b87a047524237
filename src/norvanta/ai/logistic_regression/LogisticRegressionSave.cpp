/*
 * Writes a logistic regression model to a binary stream and rebuilds it from one. Both directions
 * walk the same order: the base model's part, the scalar settings, the tile layout, the estimator
 * of a closed-form fit, then a flag and, if it is set, weights and bias. A change to the order in
 * one method needs the same change in the other. Loading reads this class's fields into locals and
 * assigns its members after the stream check.
 */
#include "norvanta/ai/logistic_regression/LogisticRegression.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/math/evaluator/LinearRegressionEstimator.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/TileTensor.h"

#include <istream>
#include <ostream>
#include <stdexcept>

namespace norvanta {

namespace {

// The constant exists so that its initialiser registers the loader during static initialisation.
const bool registeredLogisticRegressionSave =
    Saveable::registerLoader<LogisticRegression>("LogisticRegression");

int readDimension(std::istream& in, const std::string& name)
{
  const int d = BinIoUtils::readDimInt(in);
  if (d < 0 || d > 2)
    throw std::runtime_error("LogisticRegression: the saved " + name + " " + std::to_string(d) +
                             " is outside [0, 2]");
  return d;
}

} // namespace

void LogisticRegression::saveImpl(std::ostream& out) const
{
  validateInit();
  validateInitInternal();
  HeModel::saveImpl(out);
  BinIoUtils::writeDimInt(out, numFeatures);
  BinIoUtils::writeBool(out, negateSigmoid);
  BinIoUtils::writeDimInt(out, dataDimension);
  BinIoUtils::writeDimInt(out, batchDimension);
  BinIoUtils::writeInt32(out, static_cast<int32_t>(activation));
  tileLayout.save(out);
  const bool closedForm = isLinearRegressionFitByEstimator();
  if (closedForm)
    linearRegressionEstimator->save(out);
  // Only a closed-form model may have nothing packed yet. It then writes false and ends there,
  // while any other model writes true and both tensors.
  const bool packed = !closedForm || isWeightsAndBiasPacked();
  BinIoUtils::writeBool(out, packed);
  if (packed) {
    weights->save(out);
    bias->save(out);
  }
  BinIoUtils::checkStream(out, "LogisticRegression::saveImpl");
}

void LogisticRegression::loadImpl(std::istream& in)
{
  BaseLoad base = loadBase(in);
  const int newNumFeatures = BinIoUtils::readDimInt(in);
  if (newNumFeatures < 0)
    throw std::runtime_error("LogisticRegression: the saved number of features " +
                             std::to_string(newNumFeatures) + " is negative");
  const bool newNegate = BinIoUtils::readBool(in);
  const int newDataDim = readDimension(in, "data dimension");
  const int newBatchDim = readDimension(in, "batch dimension");
  const int32_t act = BinIoUtils::readInt32(in);
  // Tested as an integer, so the cast further down cannot give the member a value outside the
  // enumeration.
  if (act < LR_SIGMOID_POLY_3_APPROXIMATION || act > LR_NO_ACTIVATION)
    throw std::runtime_error("LogisticRegression: the saved activation " + std::to_string(act) +
                             " is outside [0, 4]");
  TTShape newLayout;
  newLayout.load(in);
  // No flag in the stream says whether an estimator follows. The condition is worked out again and
  // must agree with the one saveImpl used, or the reads after it start at the wrong byte.
  const bool closedForm =
      act == LR_NO_ACTIVATION && isFitMode() && hyperParams.useLinearRegressionEstimator();
  std::shared_ptr<LinearRegressionEstimator> newEstimator;
  if (closedForm) {
    newEstimator = std::make_shared<LinearRegressionEstimator>(getHeContext());
    newEstimator->load(in);
  }
  std::shared_ptr<TileTensor> newWeights;
  std::shared_ptr<TileTensor> newBias;
  if (BinIoUtils::readBool(in)) {
    newWeights = Saveable::loadAndVerifyClass<TileTensor>(getHeContext(), in, "TileTensor");
    newBias = Saveable::loadAndVerifyClass<TileTensor>(getHeContext(), in, "TileTensor");
  } else {
    // Both pointers get a tensor object even when none was saved, so they are not left null.
    newWeights = std::make_shared<CTileTensor>(getHeContext());
    newBias = std::make_shared<CTileTensor>(getHeContext());
  }
  BinIoUtils::checkStream(in, "LogisticRegression::loadImpl");
  numFeatures = newNumFeatures;
  negateSigmoid = newNegate;
  dataDimension = newDataDim;
  batchDimension = newBatchDim;
  activation = static_cast<LRActivationType>(act);
  tileLayout = newLayout;
  linearRegressionEstimator = std::move(newEstimator);
  weights = std::move(newWeights);
  bias = std::move(newBias);
  bootstrappable = getHeContext().getBootstrappable();
  fitStart.reset();
  base.keep();
}

} // namespace norvanta
