/*
 * Encodes or encrypts a plain logistic regression's weights and bias into tile tensors, predicts
 * on encrypted samples, and turns the held tensors back into a plain model. The activation, fit
 * mode and hyper-parameters decide between a two-dimensional closed-form layout and a
 * three-dimensional one. dataDimension and batchDimension record which packed dimension carries
 * features and which samples; packing, metadata, prediction and decoding all read them, so init
 * settles them before it packs anything. Training steps call the same predictImpl, so a change
 * there alters both fitting and prediction.
 */
#include "norvanta/ai/logistic_regression/LogisticRegression.h"
#include "norvanta/ai/logistic_regression/LogisticRegressionFitIoEncoderImpl.h"
#include "norvanta/ai/logistic_regression/LogisticRegressionPlain.h"
#include "norvanta/ai/BoundedOutputIoEncoderImpl.h"
#include "norvanta/ai/LRTypeNames.h"
#include "norvanta/ai/ModelIoEncoderImpl.h"
#include "norvanta/ai/PlainModel.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/CallNames.h"
#include "norvanta/base/PrintUtils.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/evaluator/LinearRegressionEstimator.h"
#include "norvanta/math/evaluator/TTFunctionEvaluator.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/EncryptedData.h"
#include "norvanta/math/tiletensor/PTileTensor.h"
#include "norvanta/math/tiletensor/TTEncoder.h"
#include "norvanta/math/tiletensor/TensorDimensionMapping.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <tuple>

namespace norvanta {

namespace {

// Entry i names the original dimension placed at packed dimension i, and nullopt marks a packed
// dimension with no original. For example {1, 2, 0} lays samples of shape [samples, features, 1]
// out as [features, 1, samples].
TensorDimensionMapping mappingOf(const std::vector<std::optional<int>>& packedToOrig)
{
  return TensorDimensionMapping(packedToOrig);
}

} // namespace

// Picks one of three encoders: gradient-descent fits get one that can replay the fit in the clear,
// polynomial sigmoids one that checks outputs against measured bounds, and everything else the
// base class's.
std::shared_ptr<ModelIoEncoderImpl> LogisticRegression::createIoEncoderImpl() const
{
  if (isFitMode() && !isLinearRegressionFitByEstimator()) {
    std::optional<LogisticRegressionFitCheck::Settings> settings;
    // fitStart is empty once a training step has replaced the weights, because a replay from the
    // old starting values would no longer match. The encoder is then built without settings.
    if (fitStart) {
      const FitHyperParams& fit = getFitHyperParams();
      LogisticRegressionFitCheck::Settings s;
      s.activation = activation;
      s.negateMargins = negateSigmoid;
      s.learningRate = fit.learningRate();
      s.epochs = fit.numberOfEpochs();
      s.iterations = fit.numberOfIterations();
      s.weights = fitStart->first;
      s.bias = fitStart->second;
      settings = std::move(s);
    }
    return std::make_shared<LogisticRegressionFitIoEncoderImpl>(*this, std::move(settings));
  }
  // Fit mode reaching this point means the closed form. The sign and none activations are no
  // sigmoid polynomials, so the bound measured below would not apply to them.
  if (isFitMode() || activation == LR_SIGN_ACTIVATION || activation == LR_NO_ACTIVATION)
    return HeModel::createIoEncoderImpl();
  // The polynomial leaves [0, 1] a little inside its range too; only values beyond that,
  // and beyond the noise of the decryption, come from margins outside the range.
  const double bound = LogisticRegressionPlain::activationInputBound(activation);
  const int points = 4001;
  DoubleTensor z({points, 1});
  // An even grid including both ends: i = 0 gives -bound, i = 2000 gives 0 and i = 4000 gives
  // +bound.
  for (int i = 0; i < points; ++i)
    z.at(i, 0) = -bound + 2 * bound * i / (points - 1);
  // Works in place: z holds margins before this call and activation outputs after it.
  LogisticRegressionPlain::applyActivation(activation, z);
  // Starting at 0 keeps the excess from going negative when the polynomial stays inside [0, 1]. If
  // the outputs span [-0.02, 1.01], the excess is 0.02, the slack 0.03, and the accepted outputs
  // [-0.03, 1.03].
  double excess = 0;
  for (int i = 0; i < points; ++i)
    excess = std::max({excess, -z.at(i, 0), z.at(i, 0) - 1});
  const double slack = excess + 0.01;
  std::ostringstream what;
  what << "the activation " << LRTypeNames::activationToString(activation)
       << " (the sigmoid polynomial on [-" << bound << ", " << bound << "], within " << excess
       << " of [0, 1] there)";
  return std::make_shared<BoundedOutputIoEncoderImpl>(*this, ModelIoEncoderImpl::OutputBound{
      -slack, 1 + slack, what.str(),
      "Their margins x.w + b lie outside the polynomial's range, so their outputs are not "
      "probabilities, and under encryption the samples packed into the same ciphertexts "
      "lose precision as well. Scale the features before fitting (to mean 0 and variance 1, "
      "say), or predict with the activation none and apply the sigmoid after decryption"});
}

LogisticRegression::LogisticRegression() = default;

LogisticRegression::LogisticRegression(const HeContext& he) : HeModel(he) {}

LogisticRegression::~LogisticRegression() = default;

// The order matters: the activation comes first because the layout check depends on it, then the
// dimensions because packing reads them, then the weights and bias, and last the metadata, which
// needs the tile layout and batch dimension.
void LogisticRegression::init(const PlainModel& plainModel, const HeProfile& prof, const PlainInputs&)
{
  always_assert(getProfile().getLazyMode() == NONE);
  plainModel.validateInit();
  const auto& plain = dynamic_cast<const LogisticRegressionPlain&>(plainModel);
  // A refused initialisation leaves the model's own fields as they were; the framework
  // restores its part.
  const auto saved = std::make_tuple(numFeatures, tileLayout, weights, bias, activation, dataDimension,
                                     batchDimension, linearRegressionEstimator, bootstrappable,
                                     fitStart);
  try {
    activation = plain.getActivation();
    validateTileLayout(prof.getTileLayout());
    tileLayout = prof.getTileLayout();
    // Fit mode puts features in dimension 2 and samples in dimension 0, the reverse of prediction.
    // The closed form overrides dataDimension with 1 in initLinearRegressionFit.
    if (plain.isFitMode()) {
      dataDimension = 2;
      batchDimension = 0;
    }
    // Clears the start of any earlier fit, so that a closed-form or prediction model does not keep
    // one; only the gradient-descent branch sets it again.
    fitStart.reset();
    if (plain.isLinearRegressionFitByEstimator()) {
      initLinearRegressionFit(plain);
    } else {
      initWeights(plain.getWeights());
      initBias(plain.getBias());
      if (plain.isFitMode()) {
        const DoubleTensor& w = plain.getWeights();
        fitStart.emplace(std::vector<double>(w.data(), w.data() + w.size()), plain.getBias().at(0));
      }
    }
    fillHeTensorMetadata();
    bootstrappable = getHeContext().getBootstrappable();
  } catch (...) {
    std::tie(numFeatures, tileLayout, weights, bias, activation, dataDimension, batchDimension,
             linearRegressionEstimator, bootstrappable, fitStart) = saved;
    throw;
  }
}

// Reads the activation through isLinearRegressionFitByEstimator, so the activation has to be set
// before the call; otherwise the wrong number of dimensions is demanded.
void LogisticRegression::validateTileLayout(const TTShape& layout) const
{
  const bool closedForm = isLinearRegressionFitByEstimator();
  const int expected = closedForm ? 2 : 3;
  if (layout.getNumDims() != expected)
    throw std::invalid_argument("A " + std::to_string(expected) +
                                "-dimensional shape is expected, while the received shape has " +
                                std::to_string(layout.getNumDims()) + " dimensions.");
  if (!layout.areAllDimsIncomplete())
    throw std::invalid_argument("Tile layout is expected to be incomplete");
}

// The result is a ciphertext or an encoded plaintext depending on the model's mode. Callers hold
// it as a TileTensor, and operations that need ciphertexts go through requireEncrypted.
std::shared_ptr<TileTensor> LogisticRegression::packWeights(const DoubleTensor& w, int chainIndex,
                                                           const TTShape& shape) const
{
  const TTEncoder encoder(getHeContext(), NONE);
  if (getIsEncryptedMode()) {
    auto res = std::make_shared<CTileTensor>(getHeContext());
    encoder.encodeEncrypt(*res, shape, w, chainIndex);
    return res;
  }
  auto res = std::make_shared<PTileTensor>(getHeContext());
  encoder.encode(*res, shape, w, chainIndex);
  return res;
}

void LogisticRegression::initWeights(const DoubleTensor& w)
{
  if (w.order() != 3 || w.getDimSize(1) != 1 || w.getDimSize(2) != 1)
    throw std::invalid_argument("Weights should have dimensions of (n, 1, 1)");
  const int n = w.getDimSize(0);
  DoubleTensor copy = w;
  // Fit mode keeps features in the last dimension, so weights of shape (5, 1, 1) become (1, 1, 5).
  // Prediction packs them as they come.
  if (dataDimension == 2)
    copy.reshape({1, 1, n});
  // Duplicating along the batch dimension puts each weight beside every sample, so one
  // multiplication serves the whole batch. Packing finishes before any field changes, so a failure
  // here leaves the model's weights and feature count alone.
  auto packed = packWeights(copy, getBaseChainIndex(), tileLayout.getWithDuplicatedDim(batchDimension));
  numFeatures = n;
  weights = std::move(packed);
}

void LogisticRegression::initBias(const DoubleTensor& b)
{
  if (b.order() != 3 || b.getDimSize(0) != 1 || b.getDimSize(1) != 1 || b.getDimSize(2) != 1)
    throw std::invalid_argument("Bias should have dimensions of (1, 1, 1)");
  // The bias sits one chain index below the weights because it is added after the product with
  // them, which uses up one level. It is duplicated over both dimensions so that it reaches each
  // sample's sum.
  bias = packWeights(b, getBaseChainIndex() - 1,
                     tileLayout.getWithDuplicatedDims({dataDimension, batchDimension}));
}

// Derives the packing of inputs and outputs from the current mode and batchDimension.
// switchToPredictMode calls it again after changing them, so it must depend only on current state.
void LogisticRegression::fillHeTensorMetadata()
{
  always_assert(inputsHeTensorMetadata.size() > 0);
  const bool closedForm = isLinearRegressionFitByEstimator();
  const int dims = closedForm ? 2 : 3;
  if (closedForm) {
    inputsHeTensorMetadata.at(0).tensorDimensionMapping = mappingOf({0, 1});
  } else if (isFitMode()) {
    // Samples of shape [samples, features, 1] become [samples, 1, features], matching weights
    // packed as (1, 1, n).
    inputsHeTensorMetadata.at(0).tensorDimensionMapping = mappingOf({0, 2, 1});
  } else {
    inputsHeTensorMetadata.at(0).tensorDimensionMapping = mappingOf({1, 2, 0});
  }
  if (isFitMode()) {
    always_assert(inputsHeTensorMetadata.size() == 2);
    // Labels keep their own order in both fits: samples stay in dimension 0, where the batch
    // dimension is.
    inputsHeTensorMetadata.at(1).tensorDimensionMapping =
        closedForm ? mappingOf({0, 1}) : mappingOf({0, 1, 2});
  }
  for (HeTensorMetadata& md : inputsHeTensorMetadata) {
    md.plainShape.padToDimNum(dims);
    md.setBatchDimByPackedDim(batchDimension);
  }
  if (!isFitMode()) {
    always_assert(outputsHeTensorMetadata.size() == 1);
    HeTensorMetadata& out = outputsHeTensorMetadata.at(0);
    // Plain outputs are [samples, 1], while the packed result is [1, 1, samples]: the feature
    // dimension has been summed away and the middle one has no original counterpart.
    out.tensorDimensionMapping = mappingOf({1, std::nullopt, 0});
    out.setBatchDimByPackedDim(batchDimension);
    // One value a sample: the layout decryption checks the data it is given against.
    out.ttShape = tileLayout;
    for (int d = 0; d < out.ttShape.getNumDims(); ++d)
      if (d != batchDimension)
        out.ttShape.getDim(d).setOriginalSize(1);
  }
}

// Asks the plain model, not this object's fields, whether the closed form applies, so the answer
// does not depend on init having set the activation. The dimensions given here must agree with
// validateTileLayout and fillHeTensorMetadata.
std::vector<ModelMode> LogisticRegression::getModelModes(const PlainModel& plainModel) const
{
  ModelMode m;
  if (plainModel.isFitMode()) {
    const auto& plain = dynamic_cast<const LogisticRegressionPlain&>(plainModel);
    m.name = "FITMODE";
    m.tileDims = 3;
    m.inputsBatchDim = 0;
    if (plain.isLinearRegressionFitByEstimator()) {
      m.tileDims = 2;
      m.degenerateDims = {1};
    }
  } else {
    m.name = "DEFAULT";
    m.tileDims = 3;
    m.inputsBatchDim = 2;
    m.outputsBatchDim = 2;
  }
  return {m};
}

// Computed on each call rather than stored, so changing the activation or leaving fit mode changes
// the answer at once.
bool LogisticRegression::isLinearRegressionFitByEstimator() const
{
  return activation == LR_NO_ACTIVATION && isFitMode() && hyperParams.useLinearRegressionEstimator();
}

// Both tensors must exist, and they must be packed together or not at all; a mixed state fails the
// assertion.
bool LogisticRegression::isWeightsAndBiasPacked() const
{
  always_assert(weights->isPackedTensor() == bias->isPackedTensor());
  return weights->isPackedTensor();
}

void LogisticRegression::validateInitInternal() const
{
  always_assert(!isLinearRegressionFitByEstimator() || linearRegressionEstimator != nullptr);
  always_assert(weights != nullptr && bias != nullptr);
}

std::map<int32_t, int32_t> LogisticRegression::getUsedTiles() const
{
  validateInit();
  validateInitInternal();
  std::map<int32_t, int32_t> res;
  // A closed-form fit holds unpacked placeholders until fitEnd supplies the solved tensors, so it
  // uses no tiles before then.
  if (isLinearRegressionFitByEstimator() && !isWeightsAndBiasPacked())
    return res;
  // Accumulates rather than assigns, so that weights and bias at the same chain index are both
  // counted.
  res[weights->getChainIndex()] += weights->getNumUsedTiles();
  res[bias->getChainIndex()] += bias->getNumUsedTiles();
  return res;
}

HeModel::CInputs LogisticRegression::predictImpl(const CInputs& inputs) const
{
  validateInitInternal();
  always_assert(inputs.size() == 1);
  // A copy, because the steps below work in place and the caller's samples must stay intact; a
  // training step still needs them for its gradient.
  CTileTensor y = *inputs[0];
  weights->multiplyAndSumTo(y, dataDimension);
  y.addTileTensor(*bias);
  // Negation acts on the margin before the activation, so a sigmoid yields sigmoid(-z); without an
  // activation the negated margin itself is returned.
  if (negateSigmoid)
    y.negate();
  const TTFunctionEvaluator eval(getHeContext());
  switch (activation) {
  case LR_SIGMOID_POLY_3_APPROXIMATION:
    eval.sigmoidInPlace(y, SIGMOID_DEGREE_3_POLYNOMIAL);
    break;
  case LR_SIGMOID_POLY_7_APPROXIMATION:
    eval.sigmoidInPlace(y, SIGMOID_DEGREE_7_POLYNOMIAL);
    break;
  case LR_SIGMOID_POLY_9_APPROXIMATION:
    eval.sigmoidInPlace(y, SIGMOID_DEGREE_9_POLYNOMIAL);
    break;
  case LR_SIGN_ACTIVATION:
    // The sign approximation needs its input in [-1, 1].
    y.multiplyScalar(1.0 / LogisticRegressionPlain::SIGN_INPUT_BOUND);
    eval.signInPlace(y, 4, 1, 1.0, false);
    // Maps the sign from [-1, 1] to [0, 1]: -1 becomes 0, 0 becomes 0.5 and 1 becomes 1.
    y.multiplyScalar(0.5);
    y.addScalar(0.5);
    break;
  case LR_NO_ACTIVATION:
    break;
  }
  return {std::make_shared<const CTileTensor>(std::move(y))};
}

CTileTensor& LogisticRegression::requireEncrypted(const std::shared_ptr<TileTensor>& t, const std::string& op)
{
  // The cast also yields null for an empty pointer, so a missing tensor is refused with the same
  // message.
  auto* c = dynamic_cast<CTileTensor*>(t.get());
  if (c == nullptr)
    throw std::runtime_error("LogisticRegression::" + op +
                             " - the weights are only encoded (PTileTensor): this needs encrypted "
                             "weights and bias (CTileTensor)");
  return *c;
}

const CTileTensor& LogisticRegression::requireEncrypted(const std::shared_ptr<const TileTensor>& t,
                                                        const std::string& op)
{
  const auto* c = dynamic_cast<const CTileTensor*>(t.get());
  if (c == nullptr)
    throw std::runtime_error("LogisticRegression::" + op +
                             " - the weights are only encoded (PTileTensor): this needs encrypted "
                             "weights and bias (CTileTensor)");
  return *c;
}

std::shared_ptr<PlainModel> LogisticRegression::decryptDecode() const
{
  validateInit();
  validateInitInternal();
  const CTileTensor& w = requireEncrypted(std::shared_ptr<const TileTensor>(weights), "decryptDecode");
  const CTileTensor& b = requireEncrypted(std::shared_ptr<const TileTensor>(bias), "decryptDecode");
  const TTEncoder encoder(getHeContext(), NONE);
  auto dw = std::make_shared<const DoubleTensor>(encoder.decryptDecodeDouble(w));
  auto db = std::make_shared<const DoubleTensor>(encoder.decryptDecodeDouble(b));
  return getPlainModelFromDecodedInternals({dw, db});
}

EncryptedData LogisticRegression::getEncryptedInternals() const
{
  validateInit();
  validateFitMode();
  validateInitInternal();
  const CTileTensor& w =
      requireEncrypted(std::shared_ptr<const TileTensor>(weights), "getEncryptedInternals");
  const CTileTensor& b =
      requireEncrypted(std::shared_ptr<const TileTensor>(bias), "getEncryptedInternals");
  // Weights go in first and bias second, the order getPlainModelFromDecodedInternals expects. The
  // batch receives copies, separate from the tensors the model holds.
  EncryptedBatch batch(getHeContext());
  batch.addItem(std::make_shared<const CTileTensor>(w));
  batch.addItem(std::make_shared<const CTileTensor>(b));
  EncryptedData res(getHeContext());
  res.markContent(EncryptedDataContent::INTERMEDIATE, "LogisticRegression::getEncryptedInternals");
  res.addBatch(batch);
  return res;
}

std::shared_ptr<PlainModel> LogisticRegression::getPlainModelFromDecodedInternals(
    const std::vector<std::shared_ptr<const DoubleTensor>>& internals) const
{
  validateInit();
  validateInitInternal();
  PlainModelHyperParams hp;
  hp.setBool("verbose", isVerbose());
  hp.setString("logisticRegressionActivation", LRTypeNames::activationToString(activation));
  if (internals.size() != 2 || !internals[0] || !internals[1])
    throw std::invalid_argument("LogisticRegression expects 2 decoded internals, the weights "
                                "and the bias, got " + std::to_string(internals.size()));
  const DoubleTensor& b = *internals[1];
  if (b.order() < 2 || b.size() < 1) {
    std::ostringstream msg;
    msg << "LogisticRegression expects the decoded bias as a tensor of order 2 or more, got "
           "shape " << b.getShape();
    throw std::invalid_argument(msg.str());
  }
  DoubleTensor w = *internals[0];
  // Brings a fit's weights back to the plain model's (n, 1, 1): dataDimension is 2 there, so (1,
  // 1, 5) becomes (5, 1, 1). The order test comes first because dataDimension may not exist in the
  // tensor.
  if (w.order() > dataDimension && w.getDimSize(dataDimension) == numFeatures)
    w.reshape({numFeatures, 1, 1});
  validateDecodedValues(w, b.at(0));
  auto plain = std::make_shared<LogisticRegressionPlain>();
  plain->initFromTensor(hp, w, b.at(0));
  return plain;
}

void LogisticRegression::validateDecodedValues(const DoubleTensor& w, double b) const
{
  // A fit's values that pass what the ciphertexts hold wrap around: the weights come back
  // as a few thousands that look trained, or, where nothing wraps, as infinities.
  const int bits = getHeContext().getHeConfigRequirement().integerPartPrecision;
  // Only a fit can drive values past the integer bits, so prediction models, and contexts
  // reporting negative bits, get an infinite bound and are checked for finiteness alone. With 10
  // bits the bound is 1024.
  const double bound = isFitMode() && bits >= 0
                           ? LogisticRegressionFitCheck::valueBoundOfIntegerBits(bits)
                           : std::numeric_limits<double>::infinity();
  // Runs one step past the weights on purpose: index w.size() stands for the bias, so both share
  // one check and one message.
  for (int i = 0; i <= w.size(); ++i) {
    const double v = i < w.size() ? w.data()[i] : b;
    // Both tests are needed: an infinity passes the comparison when the bound is itself infinite,
    // and NaN fails every comparison.
    if (std::abs(v) <= bound && std::isfinite(v))
      continue;
    std::ostringstream msg;
    msg << "LogisticRegression: the " << (isFitMode() ? "trained " : "")
        << (i < w.size() ? "weight " + std::to_string(i) : std::string("bias")) << " decrypts to "
        << v;
    if (std::isfinite(v))
      msg << ", beyond [-" << bound << ", " << bound << "], what the context's " << bits
          << " integer bits hold: the fit's values passed them, and a ciphertext's values wrap "
             "around past them, so these are not the fit's weights";
    else
      msg << ": the " << (isFitMode() ? "fit's " : "") << "values ran past every bound";
    if (isFitMode())
      msg << ". Fit again at a smaller learning rate (the encoder made for the fit names one that "
             "holds as it encrypts the samples), or compile with more integer bits ("
          << callName("HeRunRequirements::setIntegerPartPrecision") << ")";
    throw std::runtime_error(msg.str());
  }
}

// Returns a blank plain model carrying none of this model's values; decryptDecode is the call that
// fills one.
std::shared_ptr<PlainModel> LogisticRegression::getPlainModel() const
{
  return std::make_shared<LogisticRegressionPlain>();
}

void LogisticRegression::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "LogisticRegression", title);
  out << std::endl << "Object (detailed printing not implemented yet)" << std::endl;
  const FitHyperParams& fit = getFitHyperParams();
  out << "numFeatures=" << numFeatures << "activation=" << static_cast<int>(activation)
      << " numIterations=" << fit.numberOfIterations() << " numEpochs=" << fit.numberOfEpochs()
      << " learningRate=" << fit.learningRate() << std::endl;
  // Weights and bias are null until initialisation or loading, so printing an empty model skips
  // them.
  if (weights)
    weights->debugPrint("weights", verbosity, out);
  if (bias)
    bias->debugPrint("bias", verbosity, out);
}

} // namespace norvanta
