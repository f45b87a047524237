/*
 * Drives training of a boosted ensemble on encrypted samples and labels. fitImpl checks its
 * inputs, resolves the metadata, builds the comparisons once for all trees, and then for each tree
 * in the list forms gradients and hessians before calling the tree's fit. The sample count it
 * stores feeds the gradient scale and the first hessians, so both depend on a fit having set it.
 * roundMask and updateGainScale work on encrypted masks and gains, and bootstrap when the chain
 * index runs low.
 */
#include "norvanta/ai/trainable_xgboost/TrainableXGBoost.h"
#include "norvanta/ai/decision_tree/XGBTrainingSetMetadata.h"
#include "norvanta/ai/decision_tree/XGBoostIoEncoderImpl.h"
#include "norvanta/ai/decision_tree/XGBoostPlain.h"
#include "norvanta/ai/trainable_xgboost/TrainableXGBoostTree.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/evaluator/FunctionEvaluator.h"
#include "norvanta/math/evaluator/MinMaxEvaluator.h"
#include "norvanta/math/evaluator/TTFunctionEvaluator.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

#include <cmath>
#include <stdexcept>

namespace norvanta {

namespace {

// The initialiser registers the loader during static initialisation, under the same string that
// getClassNameImpl returns.
const bool registeredTrainableXGBoost =
    Saveable::registerLoader<TrainableXGBoost>("TrainableXGBoost");

} // namespace

// The second evaluator is built from the first, which works because members are initialised in
// declaration order; functionEvaluator must stay declared before minMaxEvaluator.
TrainableXGBoost::TrainableXGBoost(const HeContext& he)
    : HeModel(he), functionEvaluator(std::make_unique<FunctionEvaluator>(he, VERBOSITY_NONE)),
      minMaxEvaluator(std::make_shared<MinMaxEvaluator>(he, *functionEvaluator, VERBOSITY_NONE))
{
}

// Defined here because the unique_ptr members need the complete tree and evaluator types, which
// the header only forward-declares.
TrainableXGBoost::~TrainableXGBoost() = default;

void TrainableXGBoost::validateTileLayout(const TTShape& shape) const
{
  if (shape.getNumDims() != 3)
    shape.reportError("a 3-dimensional tile layout is expected", -1);
  const int s = getHeContext().slotCount();
  if (shape.getDim(0).getTileSize() != s)
    shape.reportError("a tile layout of [" + std::to_string(s) + ", 1, 1] is expected", -1);
}

void TrainableXGBoost::init(const PlainModel& plainModel, const HeProfile& prof, const PlainInputs&)
{
  const auto& plain = dynamic_cast<const XGBoostPlain&>(plainModel);
  // Checked before the sign parameters are set, so a wrong layout leaves the evaluator unchanged.
  validateTileLayout(prof.getTileLayout());
  const PlainModelHyperParams& hp = plain.getHyperParams();
  minMaxEvaluator->setSignParameters(hp.gRep(), hp.fRep());
}

std::vector<ModelMode> TrainableXGBoost::getModelModes(const PlainModel&) const
{
  ModelMode m;
  m.name = "DEFAULT";
  m.tileDims = 3;
  m.inputsBatchDim = 0;
  m.minNumSlots = -1;
  m.degenerateDims = {1, 2};
  return {m};
}

std::map<int32_t, int32_t> TrainableXGBoost::getUsedTiles() const { return {}; }

HeModel::CInputs TrainableXGBoost::predictImpl(const CInputs&) const
{
  throw std::runtime_error("TrainableXGBoost does not support prediction yet.");
}

std::shared_ptr<PlainModel> TrainableXGBoost::getPlainModel() const { return std::make_shared<XGBoostPlain>(); }

std::shared_ptr<PlainModel> TrainableXGBoost::decryptDecode() const { return std::make_shared<XGBoostPlain>(); }

std::shared_ptr<ModelIoEncoderImpl> TrainableXGBoost::createIoEncoderImpl() const
{
  return std::make_shared<XGBoostIoEncoderImpl>(*this, std::set<int>{});
}

void TrainableXGBoost::saveImpl(std::ostream&) const {}

void TrainableXGBoost::loadImpl(std::istream&) {}

int TrainableXGBoost::t2() const { return getFitHyperParams().xgboostTensorsT2(); }

// For 1000 samples the product is 10000 and the scale 1 / 100 = 0.01.
double TrainableXGBoost::getGradScale() const
{
  // The product is formed in 32-bit arithmetic, as the saved models of this family expect.
  const int32_t tenN = static_cast<int32_t>(10 * numSamples);
  return 1.0 / std::sqrt(static_cast<double>(tenN));
}

void TrainableXGBoost::validateFitInputs(const CInputs& inputs) const
{
  always_assert(inputs.size() == 2);
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (!inputs[i])
      throw std::invalid_argument("TrainableXGBoost::fitImpl() failed: input " + std::to_string(i) + " is null");
    // Contexts are compared by address: an equally configured but separate context object is
    // refused.
    if (&inputs[i]->getHeContext() != &getHeContext())
      throw std::invalid_argument("TrainableXGBoost::fitImpl() failed: input " + std::to_string(i) +
                                  " belongs to another context");
    inputs[i]->validatePacked();
  }
}

std::shared_ptr<XGBTrainingSetMetadata>
TrainableXGBoost::resolveMetadata(const std::shared_ptr<TrainingSetMetadata>& metadata,
                                  const CTileTensor& samples) const
{
  if (!metadata) {
    if (getHeContext().getSchemeName() != "Empty")
      throw std::invalid_argument("TrainableXGBoost::fitImpl() failed: a null metadata is received. This is "
                                  "only allowed during optimization stage");
    return XGBTrainingSetMetadata::createSmallMetadataForOptimizer(getHeContext(), samples);
  }
  auto xgbMetadata = std::dynamic_pointer_cast<XGBTrainingSetMetadata>(metadata);
  if (!xgbMetadata)
    throw std::invalid_argument("TrainableXGBoost::fitImpl() failed: the metadata is a " +
                                metadata->getClassNameImpl() + ", not an XGBTrainingSetMetadata");
  if (&xgbMetadata->getCandidateThresholds().getHeContext() != &getHeContext())
    throw std::invalid_argument("TrainableXGBoost::fitImpl() failed: the metadata belongs to another context");
  return xgbMetadata;
}

void TrainableXGBoost::fitImpl(const CInputs& inputs, std::shared_ptr<TrainingSetMetadata> metadata)
{
  NorvantaTimer::ScopedPush section("TrainableXGBoost::fitImpl");
  validateFitInputs(inputs);
  const CTileTensor& labels = *inputs[1];

  // Every slot of the sample dimension counts as a sample; no data moves.
  CTileTensor samples(*inputs[0]);
  // The real sample count must be read before the size is widened below; it is what numSamples
  // receives later.
  const int n = samples.getShape().getDim(0).getOriginalSize();
  TTShape shape = samples.getShape();
  TTDim& d0 = shape.getDim(0);
  // With 8192 slots and 10000 samples there are 2 tiles, so the size becomes 16384. This leaves no
  // unused slots along the dimension, which reshape1DTo2D requires. Only the local copy's metadata
  // changes, not the caller's input.
  d0.setOriginalSize(d0.getTileSize() * d0.getExternalSize());
  samples.internalChangeMetadata(shape);

  const std::shared_ptr<XGBTrainingSetMetadata> md = resolveMetadata(metadata, samples);

  // Runs before the counts are assigned: if it throws, the former groups and counts still belong
  // together.
  computeAllComparisons(samples, md->getCandidateFeatures(), md->getCandidateThresholds());
  numSamples = n;
  numCandidateSplits = static_cast<int32_t>(md->getCandidateFeatures().size());

  CTileTensor margins(getHeContext());
  CTileTensor grad(getHeContext());
  CTileTensor hess(getHeContext());
  CTileTensor grad2D(getHeContext());
  CTileTensor hess2D(getHeContext());
  for (const auto& tree : trees) {
    computeGradHess(grad, hess, grad2D, hess2D, margins, labels);
    tree->fit();
  }

  // Kept in the call: the profile optimiser's dry runs measure its cost.
  TTFunctionEvaluator(getHeContext()).compare(labels, labels, 10, 10, 1.0);
}

// These are the values at margin 0, where the predicted probability is 1/2: a label of 1 gives
// 0.5, a label of 0 gives -0.5, and the hessian is 1/2 * 1/2 = 0.25 whatever the label. The
// hessians are encoded and encrypted afresh for numSamples entries, so that count must be set
// first.
void TrainableXGBoost::createInitialGradHess(CTileTensor& grad, CTileTensor& hess, const CTileTensor& labels) const
{
  CTileTensor g(labels);
  g.addScalar(-0.5, false);
  DoubleTensor quarter(std::vector<int>{numSamples, 1, 1});
  for (int i = 0; i < numSamples; ++i)
    quarter.at(i, 0, 0) = 0.25;
  TTShape shape({getHeContext().slotCount(), 1, 1});
  shape.setOriginalSizes(quarter.getShape());
  CTileTensor h(getHeContext());
  TTEncoder(getHeContext(), NONE).encodeEncrypt(h, shape, quarter, -1);
  grad = std::move(g);
  hess = std::move(h);
}

void TrainableXGBoost::computeGradHess(CTileTensor& grad, CTileTensor& hess, CTileTensor& grad2D,
                                       CTileTensor& hess2D, const CTileTensor& margins,
                                       const CTileTensor& labels) const
{
  // With p the sigmoid of the margin, approximated by a polynomial, the gradient is label - p, the
  // negative of the loss derivative, and the hessian is p (1 - p). Margins that are not packed yet
  // mean the first tree.
  if (margins.isPackedTensor()) {
    CTileTensor p(margins);
    TTFunctionEvaluator(getHeContext()).sigmoidInPlace(p, SIGMOID_DEGREE_9_POLYNOMIAL);
    grad = labels.getSub(p);
    CTileTensor q(p);
    q.negate();
    q.addScalar(1.0);
    hess = p.getMultiply(q);
  } else {
    createInitialGradHess(grad, hess, labels);
  }
  // The halving cancels against the doubling of the sums when similarities are formed.
  grad.multiplyScalar(getGradScale() * 0.5);
  // A first-tree hessian of 0.25 becomes 0.125, as the hessian scale is 1.
  hess.multiplyScalar(getHessScale() * 0.5);
  // The list holds a copy because the reshape changes the shapes of its vectors, and grad must
  // stay in its 1-D form for the caller. The single packed column is then duplicated so that it
  // lines up with every candidate column of a comparison group.
  grad2D = reshape1DTo2D(std::vector<CTileTensor>{grad});
  grad2D.duplicateOverDim(1);
  hess2D = reshape1DTo2D(std::vector<CTileTensor>{hess});
  hess2D.duplicateOverDim(1);
}

// Does nothing unless automatic bootstrapping is on. The margin triggers it early: with a minimum
// of 3 and a margin of 1, a tensor at chain index 4 or lower is bootstrapped.
void TrainableXGBoost::bootstrapIfAtMinimum(CTileTensor& ctt, int margin) const
{
  const HeContext& he = getHeContext();
  if (he.getAutomaticBootstrapping() && he.getMinChainIndexForBootstrapping() + margin >= ctt.getChainIndex())
    ctt.bootstrap(&he.getBootstrapEvaluator());
}

void TrainableXGBoost::roundMask(CTileTensor& x) const
{
  bootstrapIfAtMinimum(x, 1);
  // The square is taken before x is overwritten, since both terms need it: x becomes -2x * x^2 and
  // s becomes 3x^2. For 0.9 the terms are -1.458 and 2.43, which sum to 0.972.
  CTileTensor s = x.getSquare();
  x.multiplyScalarRaw(-2.0);
  x.multiply(s);
  s.multiplyScalarRaw(3.0);
  x.add(s);
}

void TrainableXGBoost::roundMask(CTileTensor& x, int times) const
{
  NorvantaTimer::ScopedPush section("XGBoostTrainer::roundMask");
  // Each round works on the previous result, so 0.9 goes to 0.972 and then to about 0.998; zero
  // rounds leave the tensor as it is.
  for (int i = 0; i < times; ++i) {
    bootstrapIfAtMinimum(x, 1);
    roundMask(x);
  }
}

// Works on a copy of the gains and changes the mutable gainScale although the method is const. The
// copy becomes 1e-4 - gain, which is positive exactly where the gain is too small. The arithmetic
// after the sign step takes s as about 1 there and about 0 elsewhere.
void TrainableXGBoost::updateGainScale(const CTileTensor& bestGain) const
{
  CTileTensor s(bestGain);
  s.addScalar(-1e-4);
  s.negate();
  const PlainModelHyperParams& hp = hyperParams;
  TTFunctionEvaluator(getHeContext()).signInPlace(s, hp.gRep(), hp.fRep(), 1.0, true);
  if (gainScale) {
    // Turns s into the factor 9s + 1: 10 for a small gain, 1 otherwise. The stored scale takes
    // over the shape of s before the two are multiplied.
    s.multiplyScalar(9);
    s.addScalar(1.0);
    gainScale->internalChangeMetadata(s.getShape());
    gainScale->multiply(s);
    if (getHeContext().getBootstrappable() &&
        gainScale->getChainIndex() == getHeContext().getMinChainIndexForBootstrapping())
      gainScale->bootstrap(&getHeContext().getBootstrapEvaluator());
    return;
  }
  // On first use there is nothing to multiply, so the factor itself becomes the scale: 10s + (1 -
  // s) gives 10 for s = 1 and 1 for s = 0, the same as starting from ones.
  auto scale = std::make_shared<CTileTensor>(s);
  scale->multiplyScalar(10);
  s.negate();
  s.addScalar(1.0);
  scale->add(s);
  gainScale = std::move(scale);
}

} // namespace norvanta
