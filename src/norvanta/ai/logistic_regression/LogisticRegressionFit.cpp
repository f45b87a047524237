#include "norvanta/ai/logistic_regression/LogisticRegression.h"
#include "norvanta/ai/logistic_regression/LogisticRegressionPlain.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/Progress.h"
#include "norvanta/math/evaluator/LinearRegressionEstimator.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/TTRemapOps.h"

#include <iostream>
#include <stdexcept>

namespace norvanta {

void LogisticRegression::initLinearRegressionFit(const LogisticRegressionPlain& plain)
{
  auto estimator = std::make_shared<LinearRegressionEstimator>(getHeContext());
  estimator->setInverseApproximationPrecision(plain.getInverseApproximationPrecision());
  estimator->setDistribution(plain.getDistributionX());
  if (plain.getDistributionX() == LR_NORMAL_DISTRIBUTION) {
    estimator->setMeanX(plain.getMeanX());
    estimator->setStdX(plain.getStdX());
  } else {
    estimator->setMinX(plain.getMinX());
    estimator->setMaxX(plain.getMaxX());
  }
  numFeatures = 1;
  dataDimension = 1;
  batchDimension = 0;
  linearRegressionEstimator = std::move(estimator);
  weights = std::make_shared<CTileTensor>(getHeContext());
  bias = std::make_shared<CTileTensor>(getHeContext());
}

std::pair<CTileTensor, CTileTensor> LogisticRegression::gradient(const CTileTensor& x, const CTileTensor& p,
                                                                 const CTileTensor& y,
                                                                 double learningRate) const
{
  x.getShape().validateDimExists(batchDimension);
  // The batch's own sample count: a smaller last batch is not scaled as a full one.
  const int n = x.getShape().getDim(batchDimension).getOriginalSize();
  const double s = 2.0 / n * learningRate;
  CTileTensor d = p.getClearUnknowns();
  if (d.getShape().getDim(dataDimension).isFullyDuplicated())
    d.sub(y.getDuplicateOverDim(dataDimension));
  else
    d.sub(y);
  d.duplicateOverDim(dataDimension);
  const HeContext& he = getHeContext();
  CTileTensor gw = x;
  if (he.getAutomaticBootstrapping()) {
    // Summed first and scaled after, the rounding noise that each of the batch's slots
    // carries is scaled down with the sum; scaled first, it adds up over the slots
    // (some 1e-4 a step at 31 fractional bits). But a sum of N errors reaches N, far
    // beyond the range a bootstrap keeps, so no bootstrap may come between a sum and
    // its scale: the operands keep the two levels of the product and the scale, and
    // one bootstrap of the errors serves both gradients.
    for (CTileTensor* t : {&d, &gw})
      if (t->getChainIndex() < he.getMinChainIndexForBootstrapping() + 2)
        t->bootstrap();
    if (gw.getChainIndex() > d.getChainIndex())
      gw.setChainIndex(d);
    gw.multiplyAndSum(d, batchDimension);
    gw.multiplyScalar(s);
  } else {
    // Without bootstrapping the chain is the budget: the samples have levels to spare,
    // and scaled there the weight gradient costs one level less.
    gw.multiplyScalar(s);
    gw.setChainIndex(d);
    gw.multiplyAndSum(d, batchDimension);
  }
  CTileTensor gb = d.getSumOverDim(batchDimension);
  gb.multiplyScalar(s);
  gb.duplicateOverDim(batchDimension);
  return {std::move(gb), std::move(gw)};
}

void LogisticRegression::fitImpl(const CInputs& inputs, std::shared_ptr<TrainingSetMetadata>)
{
  validateInitInternal();
  always_assert(inputs.size() == 2);
  const CTileTensor& x = *inputs[0];
  const CTileTensor& y = *inputs[1];
  const bool closedForm = isLinearRegressionFitByEstimator();
  if (!getHeContext().getBootstrappable() && weights->isPackedTensor() && weights->getChainIndex() == 0)
    throw std::runtime_error("The logistic regression weights are at chain index 0 and the context is not "
                             "bootstrappable, preventing another fit run");
  if (!closedForm) {
    requireEncrypted(weights, "fit");
    requireEncrypted(bias, "fit");
  }
  if (isVerbose()) {
    std::cout << "Starting LR training iteration. "
              << "Training set size=" << x.getShape().getDim(batchDimension).getOriginalSize();
    if (!closedForm)
      std::cout << " (initial chain index=" << weights->getChainIndex() << ")";
    std::cout << std::endl;
  }
  if (closedForm) {
    linearRegressionEstimator->addInput(
        std::make_shared<const CTileTensor>(TTRemapOps::getConcatenate(x, y, 1)));
    return;
  }
  // The step works on tensors of its own and takes them as the weights by assignment
  // at its end: a Ctrl-C may stop it between any two operations (a step is seconds of
  // them), and a step stopped leaves the weights as they were.
  InterruptibleWork interruptible;
  const CInputs p = predictImpl({inputs[0]});
  const double lr = getFitHyperParams().learningRate();
  auto [gb, gw] = gradient(x, *p.at(0), y, lr);
  auto newWeights = std::make_shared<CTileTensor>(requireEncrypted(weights, "fit"));
  newWeights->sub(gw);
  auto newBias = std::make_shared<CTileTensor>(requireEncrypted(bias, "fit"));
  newBias->sub(gb);
  weights = std::move(newWeights);
  bias = std::move(newBias);
  // An encoder made from now on would run the fit from the wrong weights.
  fitStart.reset();
  if (isVerbose())
    std::cout << "Finished iteration (Chain index=" << weights->getChainIndex() << ")" << std::endl;
}

std::function<void()> LogisticRegression::fitRestorePoint()
{
  // A step replaces the weights and the bias rather than change them: the ones held
  // here are the model before the call. The closed form adds each step's samples to its
  // estimator, which is copied.
  std::shared_ptr<TileTensor> w = weights;
  std::shared_ptr<TileTensor> b = bias;
  std::shared_ptr<LinearRegressionEstimator> estimator =
      linearRegressionEstimator
          ? std::make_shared<LinearRegressionEstimator>(*linearRegressionEstimator)
          : nullptr;
  return [this, w, b, estimator] {
    weights = w;
    bias = b;
    linearRegressionEstimator = estimator;
  };
}

void LogisticRegression::fitEnd()
{
  if (!isLinearRegressionFitByEstimator())
    return;
  validateInitInternal();
  linearRegressionEstimator->fitSimpleLinearRegression();
  weights = std::make_shared<CTileTensor>(linearRegressionEstimator->getPhi1());
  bias = std::make_shared<CTileTensor>(linearRegressionEstimator->getPhi0());
}

void LogisticRegression::switchToPredictMode()
{
  if (!bootstrappable)
    throw std::runtime_error("switchToPredictMode: unable to switch between fit and predict mode ");
  validateInit();
  validateInitInternal();
  validateFitMode();
  // The closed-form layout has two dimensions and no gradient-descent weights to re-lay.
  if (isLinearRegressionFitByEstimator())
    throw std::runtime_error("switchToPredictMode: unable to switch between fit and predict mode "
                             "of a linear regression fitted in closed form");
  const CTileTensor& w = requireEncrypted(weights, "switchToPredictMode");
  requireEncrypted(bias, "switchToPredictMode");

  // Everything that can fail is computed aside first.
  CTileTensor newWeights = TTRemapOps::getReorderDims(w, {2, 1, 0}, 1.0);
  newWeights.clearUnknowns();
  newWeights.duplicateOverDim(2);

  ModelMode predictMode;
  predictMode.name = "DEFAULT";
  predictMode.tileDims = 3;
  predictMode.inputsBatchDim = 2;
  predictMode.outputsBatchDim = 2;

  std::vector<HeTensorMetadata> newInputs = inputsHeTensorMetadata;
  std::vector<HeTensorMetadata> newOutputs = outputsHeTensorMetadata;
  newInputs.resize(1);
  newOutputs.resize(1);
  newOutputs.at(0).plainShape.setBatchDim(0);
  const std::vector<PlainShape> newPlain = {PlainShape({-1, numFeatures}, 0)};
  newInputs.at(0).plainShape = newPlain.at(0);

  const std::vector<HeTensorMetadata> oldInputs = inputsHeTensorMetadata;
  const std::vector<HeTensorMetadata> oldOutputs = outputsHeTensorMetadata;
  const std::vector<PlainShape> oldPlain = inputsPlainTensorMetadata;
  const ModelMode oldMode = mode;
  try {
    setFitMode(false);
    setMode(predictMode);
    inputsHeTensorMetadata = newInputs;
    outputsHeTensorMetadata = newOutputs;
    inputsPlainTensorMetadata = newPlain;
    dataDimension = 0;
    batchDimension = 2;
    fillHeTensorMetadata();
    for (HeTensorMetadata& md : inputsHeTensorMetadata)
      md.fillOrigSizesFromPlain();
  } catch (...) {
    setFitMode(true);
    setMode(oldMode);
    inputsHeTensorMetadata = oldInputs;
    outputsHeTensorMetadata = oldOutputs;
    inputsPlainTensorMetadata = oldPlain;
    dataDimension = 2;
    batchDimension = 0;
    throw;
  }
  weights = std::make_shared<CTileTensor>(std::move(newWeights));
}

} // namespace norvanta
