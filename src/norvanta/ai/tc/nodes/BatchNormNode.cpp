/*
 * Folds the four trained vectors of a batch normalisation into one multiplier and one adder per
 * feature for the encrypted pass, next to a plain pass that works on the four vectors directly.
 * The setting perFeatureScalesPropagation decides which constants exist. Under it,
 * initScaleHandlingMembers publishes the factors the neighbours take over, stepInitHe lays out and
 * encodes the constants, and forwardHe applies them, so these run in that order with the setting
 * unchanged. The paths that divide by a square root check the variances first.
 */
#include "norvanta/ai/tc/nodes/BatchNormNode.h"

#include "norvanta/ai/tc/KerasLayerWeights.h"
#include "norvanta/ai/tc/TensorCircuitConfig.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/base/MathUtils.h"
#include "norvanta/math/tiletensor/CTileTensor.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>

namespace norvanta {

// The order fixes the weight indices 0 to 3. The plain pass and boundValues use those numbers
// directly while other methods look the names up, so reordering the list would silently swap
// vectors.
BatchNormNode::BatchNormNode() : TcNodeKind({"means", "vars", "scales", "biases"}) {}

BatchNormNode::~BatchNormNode() = default;

std::streamoff BatchNormNode::save(std::ostream& out) const
{
  const std::streampos start = out.tellp();
  TcNode::save(out);
  BinIoUtils::writeDimInt(out, axis);
  BinIoUtils::writeDouble(out, epsilon);
  return out.tellp() - start;
}

std::streamoff BatchNormNode::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  // readBaseRecord hands back a commit action instead of changing the node. It runs only after
  // axis and epsilon have been read, so an exception from either read leaves the node as it was.
  const std::function<void()> commitBase = readBaseRecord(in);
  const int32_t a = BinIoUtils::readDimInt(in);
  const double e = BinIoUtils::readDouble(in);
  commitBase();
  axis = a;
  epsilon = e;
  return in.tellg() - start;
}

int BatchNormNode::getNumFeatures() const
{
  return inputShapes.at(0).getDimSize(axis);
}

int BatchNormNode::getNumParameters() const
{
  return 4 * getNumFeatures();
}

void BatchNormNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  const PlainShape& in = inputShapes.at(0);
  // Axis 0 is the batch, whose size is a usable feature count only when the circuit fixes it. The
  // axis is checked before getDimSize uses it.
  if (axis < 0 || axis >= in.getOrder() || (axis == 0 && !getTensorCircuitConfig().fixedBatchSize))
    throw std::runtime_error("Illegal axis " + std::to_string(axis) +
                             " for batch normalization with input " +
                             in.toString(VERBOSITY_REGULAR));
  const int n = in.getDimSize(axis);
  // All four vectors have one entry per feature: an input of shape [1, 8, 8, 16] with axis 3 gives
  // four weights of shape [16].
  for (int i = 0; i < 4; ++i)
    setPlainWeightShape(i, {n});
  outputShape = in;
}

std::vector<std::string> BatchNormNode::kerasWeightNames() const
{
  // In the order Keras creates them, which a file that keeps them by position follows.
  std::vector<std::string> names;
  if (kerasScale)
    names.push_back("gamma");
  if (kerasCenter)
    names.push_back("beta");
  names.push_back("moving_mean");
  names.push_back("moving_variance");
  return names;
}

std::vector<std::pair<int, DoubleTensor>>
BatchNormNode::readKerasWeights(const KerasLayerWeights& layer) const
{
  // The order matters: moving_mean comes first because its length sets the feature count that the
  // filled-in gamma and beta need.
  static const std::vector<std::pair<std::string, std::string>> variables = {
      {"moving_mean", "means"}, {"moving_variance", "vars"}, {"gamma", "scales"},
      {"beta", "biases"}};
  std::vector<std::pair<int, DoubleTensor>> res;
  // Stays -1 until the first variable has been read; from then on it holds the size found, which
  // is passed as the shape for the next reads.
  int features = -1;
  for (const auto& [variable, weight] : variables) {
    const int index = getWeightIndexByName(weight);
    DoubleTensor values;
    // Keras multiplies by no gamma and adds no beta when the layer has none.
    if (variable == "gamma" && !kerasScale) {
      values.init({features}, 1.0);
    } else if (variable == "beta" && !kerasCenter) {
      values.init({features}, 0.0);
    } else {
      values = layer.read(variable, {features});
      values.reshape({values.size()});
      features = values.size();
    }
    res.emplace_back(index, std::move(values));
  }
  return res;
}

// The base draws all the weights from the given range, which may include negative numbers. The
// variances are then overwritten with 1 so that a usual small epsilon cannot make checkVariances
// refuse the random model.
void BatchNormNode::stepInitRandomWeights(double min, double max, double sparseRate)
{
  TcNode::stepInitRandomWeights(min, max, sparseRate);
  const int vars = getWeightIndexByName("vars");
  DoubleTensor ones;
  ones.init(plainWeightShapes.at(vars), 1.0);
  setPlainWeight(vars, ones);
}

// A variance of 0 is accepted as long as epsilon is positive: 0 + 0.001 passes, while 0 + 0 is
// refused because the factor would divide by zero.
void BatchNormNode::checkVariances(const std::vector<double>& vars) const
{
  for (size_t i = 0; i < vars.size(); ++i)
    // Written so that NaN is refused too.
    if (!(vars[i] + epsilon > 0)) {
      std::ostringstream msg;
      msg << "Batch normalization " << getStringId() << ": variance plus epsilon of feature " << i
          << " is not positive: " << vars[i] << " + " << epsilon;
      throw std::invalid_argument(msg.str());
    }
}

// Example: scale 6, variance 8 and epsilon 1 give 6 / sqrt(9) = 2. The weights are found by name,
// and a vector shorter than the feature count ends in std::out_of_range from at().
std::vector<double> BatchNormNode::calcPlainMultFactor() const
{
  const std::vector<double> allVars = plainWeights.at(getWeightIndexByName("vars")).getFlattened();
  const std::vector<double> scales = plainWeights.at(getWeightIndexByName("scales")).getFlattened();
  const int n = getNumFeatures();
  std::vector<double> vars(n);
  for (int i = 0; i < n; ++i)
    vars[i] = allVars.at(i);
  checkVariances(vars);
  std::vector<double> f(n);
  for (int i = 0; i < n; ++i)
    f[i] = scales.at(i) / std::sqrt(vars[i] + epsilon);
  return f;
}

DoubleTensor BatchNormNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const
{
  NorvantaTimer timer("BatchNormNode::tcComputeForwardPlain");
  const std::vector<double> vars = plainWeights.at(1).getFlattened();
  checkVariances(vars);
  // Works on a copy, as batchNorm changes the tensor it is called on.
  DoubleTensor res = inputs.at(0);
  res.batchNorm(axis, plainWeights.at(0).getFlattened(), vars, plainWeights.at(2).getFlattened(),
                plainWeights.at(3).getFlattened(), epsilon);
  return res;
}

std::optional<TcValueBounds>
BatchNormNode::boundValues(const std::vector<TcValueBounds>& inputs) const
{
  const std::vector<double> f = calcPlainMultFactor();
  const std::vector<double> means = plainWeights.at(0).getFlattened();
  const std::vector<double> biases = plainWeights.at(3).getFlattened();
  double adder = 0, multiplier = 0;
  // Takes the largest absolute multiplier and adder over the features. With f = 2, mean 3 and bias
  // 1 the adder is 1 - 2 × 3 = -5, so it counts as 5.
  for (size_t i = 0; i < f.size(); ++i) {
    multiplier = std::max(multiplier, std::abs(f[i]));
    adder = std::max(adder, std::abs(biases.at(i) - f[i] * means.at(i)));
  }
  TcValueBounds res =
      TcValueBounds::hull(forwardOverEnds(inputs, false), forwardOverEnds(inputs, true));
  // Before the adder is applied, the product f x equals y - a and can therefore exceed the output
  // by up to |a|. An output bound of 4 with an adder of 5 gives 9. The constants are included
  // because they are encoded too.
  res.largest = std::max({res.largest + adder, multiplier, adder});
  return res;
}

bool BatchNormNode::isEncryptedParameters() const
{
  return TcNode::isEncryptedParameters() && !getTensorCircuitConfig().plainBatchNormInEncryptedNn;
}

// Factors are started only along the channels dimension of a 4-D input, and only when this node's
// own constants stay plain.
bool BatchNormNode::initiatesPerFeatureScales() const
{
  const PlainShape& in = inputShapes.at(0);
  return in.getOrder() == 4 && axis == in.getChannelsDim(getTensorCircuitConfig().channelsLast) &&
         !isEncryptedParameters();
}

void BatchNormNode::initScaleHandlingMembers()
{
  // Computed before any member changes, so that a refused variance leaves the scale state intact.
  const std::vector<double> f = calcPlainMultFactor();
  TcNode::initScaleHandlingMembers();
  switch (perFeatureScalesPropagation) {
  case BACKWARD_PROPAGATION:
    // The input is expected to arrive already multiplied by f, so the output carries no factor.
    inputPerFeatureScaleFactors = f;
    outputPerFeatureScaleFactors.clear();
    break;
  case FORWARD_PROPAGATION:
    // The input passes unmultiplied, so feature i of the output holds y / f[i]. For f[i] = 4 the
    // output factor is 0.25, and the consumers have to account for it.
    outputPerFeatureScaleFactors = MathUtils::getInverse(f);
    inputPerFeatureScaleFactors.clear();
    break;
  default:
    inputPerFeatureScaleFactors.clear();
    outputPerFeatureScaleFactors.clear();
  }
}

void BatchNormNode::stepInitHe()
{
  TcNode::stepInitHe();
  const HeTensorMetadata& in = inputNodes.at(0)->getOutputMetadata();
  // The packed dimension that holds the features; the constants vary along it alone.
  const int p = in.tensorDimensionMapping.origToPackedDim(axis);
  std::vector<int> others;
  for (int d = 0; d < in.ttShape.getNumDims(); ++d)
    if (d != p)
      others.push_back(d);
  // One value per feature along p, repeated over every slot of the other dims.
  TTShape s = in.ttShape.getIncompleteTileSizesAndInterleaved().getWithDuplicatedDims(others);
  s.getDim(p).setOriginalSize(getNumFeatures(), false);
  std::vector<HeTensorMetadata> previous = weightMetadata;
  std::vector<HeTensorMetadata> mds = weightMetadata;
  // Four plain weights shrink to two encoded ones: entry 0 is the multiplier and entry 1 the
  // adder.
  mds.resize(2);
  const int c = in.chainIndex;
  mds[0].chainIndex = getAdjustedWeightCi(c, true);
  mds[0].ttShape = s;
  // Without propagation the adder meets the product after its rescale.
  mds[1].chainIndex =
      perFeatureScalesPropagation == NO_PROPAGATION ? getAdjustedWeightCi(c - 1, true) : c;
  mds[1].ttShape = s;
  weightMetadata = std::move(mds);
  // encryptWeights reads weightMetadata, so the new entries must be in place before the call and
  // are put back if it throws.
  try {
    encryptWeights();
  } catch (...) {
    weightMetadata = std::move(previous);
    throw;
  }
  outputMetadata.tensorDimensionMapping = in.tensorDimensionMapping;
}

void BatchNormNode::encryptWeights()
{
  const std::vector<double> f = calcPlainMultFactor();
  const std::vector<double> means = plainWeights.at(getWeightIndexByName("means")).getFlattened();
  const std::vector<double> biases = plainWeights.at(getWeightIndexByName("biases")).getFlattened();
  const int n = getNumFeatures();
  const HeTensorMetadata& md0 = weightMetadata.at(0);
  const HeTensorMetadata& md1 = weightMetadata.at(1);
  const bool multiply = perFeatureScalesPropagation == NO_PROPAGATION;
  // Per-feature factors on either side would mean that a neighbour also handles f, which would
  // then be applied twice or left unbalanced.
  if (multiply) {
    always_assert(getInputPerFeatureScaleFactors().empty());
    always_assert(getOutputPerFeatureScaleFactors().empty());
  }
  const double sIn = getInputScaleFactor(0);
  std::vector<double> a(n);
  for (int i = 0; i < n; ++i) {
    // The adder must carry the scale of the value it is added to. With bias 1, mean 3, f = 2 and
    // an input scale of 10 it is (1 - 6) × 10 = -50.
    a[i] = (biases.at(i) - means.at(i) * f[i]) * sIn;
    // The output holds y / f here, so the adder is divided by f as well: -50 becomes -25 for f =
    // 2.
    if (perFeatureScalesPropagation == FORWARD_PROPAGATION)
      a[i] *= outputPerFeatureScaleFactors.at(i);
  }
  weights.resize(2);
  if (multiply) {
    DoubleTensor t;
    t.init(md0.ttShape.getOriginalSizes(false), f);
    encodeOrEncryptWeight(0, t, md0.ttShape, md0.chainIndex);
  } else {
    // A null multiplier marks that the product is left to a neighbour; forwardHe checks for it
    // before use.
    weights[0] = nullptr;
  }
  DoubleTensor t;
  t.init(md1.ttShape.getOriginalSizes(false), a);
  encodeOrEncryptWeight(1, t, md1.ttShape, md1.chainIndex);
}

std::shared_ptr<const CTileTensor>
BatchNormNode::forwardHe(const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const
{
  NorvantaTimer timer("BatchNormNode::forwardHe");
  const bool multiply = perFeatureScalesPropagation == NO_PROPAGATION;
  // Catches constants encoded under propagation, which have no multiplier, when the node is now
  // asked to multiply.
  if (!weights.at(1) || (multiply && !weights.at(0)))
    throw std::runtime_error("In node " + getStringId() +
                             ": the constants are not encoded for this propagation (run "
                             "stepInitHe first)");
  // The input tile tensor is shared and const, so the result is built in a copy.
  auto r = std::make_shared<CTileTensor>(*inputs.at(0));
  TileTensor& adder = *weights.at(1);
  if (multiply) {
    TileTensor& mult = *weights.at(0);
    wakeupWeights(mult);
    // The raw product is neither relinearized nor rescaled, so both follow, in this order, before
    // the adder laid out for the lower chain index is added.
    r->multiplyTileTensorRaw(mult);
    sleepWeights(mult);
    r->relinearize();
    r->rescale();
  }
  wakeupWeights(adder);
  r->addTileTensor(adder);
  sleepWeights(adder);
  return r;
}

} // namespace norvanta
