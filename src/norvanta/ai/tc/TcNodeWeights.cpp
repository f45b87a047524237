/*
 * Takes a node's weights from plain tensors to packed tile tensors and back, and applies gradient
 * steps to either form. encryptWeights builds the packed weights from the plain ones as
 * weightMetadata directs, and decryptDecode writes them as plain weights into another node. Plain
 * and encrypted training follow the same cycle: a reset makes zero gradients, updates add to them,
 * and the weight step subtracts the gradient times the learning rate and resets again. Index i
 * stands for the same weight in all these lists. The closing methods estimate the memory that
 * packed weights take.
 */
#include "norvanta/ai/tc/TcNode.h"

#include "norvanta/ai/HeProfile.h"
#include "norvanta/ai/tc/TensorCircuitUtils.h"
#include "norvanta/ai/tc/NeuralNetConfig.h"
#include "norvanta/ai/tc/NeuralNetInterface.h"
#include "norvanta/ai/tc/TensorCircuit.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/OperationCounter.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/InternalFlags.h"
#include "norvanta/base/RandUtils.h"
#include "norvanta/math/RandomTensor.h"
#include "norvanta/math/tiletensor/impl/TTLazyFile.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/PTileTensor.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>

namespace norvanta {

void TcNode::takeConstantOperand(const DoubleTensor&, bool, bool)
{
  throw std::invalid_argument("Node " + getTypeAndNameAsString() + " takes no constant operand");
}

void TcNode::checkReadsKerasWeights() const
{
  if (kerasWeightNames().empty())
    throw std::runtime_error("Loading weights from H5 for node of type " + getTypeAsString() +
                             " is not supported");
}

std::vector<std::pair<int, DoubleTensor>> TcNode::readKerasWeights(const KerasLayerWeights&) const
{
  // The check throws when the class names no Keras weights, so the empty list is returned only for
  // a class that does name some.
  checkReadsKerasWeights();
  return {};
}

void TcNode::stepInitRandomWeights(double min, double max, double sparseRate)
{
  // The shapes have to be set beforehand: with no shapes the loop does nothing and the weights
  // stay as they are.
  for (size_t i = 0; i < plainWeightShapes.size(); ++i) {
    DoubleTensor t(plainWeightShapes[i]);
    RandUtils rand;
    initRandom(rand, t, min, max, sparseRate);
    setPlainWeight(static_cast<int>(i), t);
  }
}

std::string TcNode::getWeightLazyLoadFile(int i) const
{
  const HeProfile& profile = getNeuralNet().getProfile();
  if (profile.getLazyMode() != LAZY_LOADING)
    return "";
  // Weight 1 of the node with indexId 7 gets the file layer_id_7_weight_id_1. Nodes that share a
  // directory need different values of indexId, or their weights would share a file.
  return profile.getLazyLoadDir() + "/layer_id_" + std::to_string(indexId) + "_weight_id_" +
         std::to_string(i);
}

// Returns the packed weight without storing it, so encryptWeights can collect several before it
// commits, while encodeOrEncryptWeight stores one at once. The result is a CTileTensor when the
// parameters are encrypted and a PTileTensor otherwise.
std::shared_ptr<TileTensor> TcNode::packWeight(int i, const DoubleTensor& values,
                                               const TTShape& ttShape, int chainIndex) const
{
  const HeProfile& profile = getNeuralNet().getProfile();
  const HeContext& he = getHeContext();
  TTEncoder enc(he, profile.getLazyMode());
  if (norvantaInternalFlags().lazyGpu())
    enc.getEncoder().setDefaultDevice(DEVICE_CPU, 0);
  const std::string file = getWeightLazyLoadFile(i);
  // A directory named by a saved or JSON profile is untrusted: the weights go there only
  // when it lies under the library's own temporary or cache directory.
  if (!file.empty() && profile.isLazyLoadDirFromSavedData() &&
      !TTLazyFile::isUnderTrustedDir(profile.getLazyLoadDir()))
    throw std::runtime_error("Node " + getTypeAndNameAsString() + ": the lazy-load directory " +
                             profile.getLazyLoadDir() +
                             " of a loaded profile lies outside the temporary and cache "
                             "directories");
  if (isEncryptedParameters()) {
    auto res = std::make_shared<CTileTensor>(he);
    // The file is set before the encoding, so the tensor already knows it when its values arrive.
    res->setLazyLoadFile(file);
    enc.encodeEncrypt(*res, ttShape, values, chainIndex);
    return res;
  }
  auto res = std::make_shared<PTileTensor>(he);
  res->setLazyLoadFile(file);
  enc.encode(*res, ttShape, values, chainIndex);
  return res;
}

void TcNode::encodeOrEncryptWeight(int i, const DoubleTensor& values, const TTShape& ttShape,
                                   int chainIndex)
{
  // A bad index throws here, before the work of packing. The slot is assigned only after
  // packWeight returns, so a failure keeps the old weight.
  std::shared_ptr<TileTensor>& slot = weights.at(i);
  slot = packWeight(i, values, ttShape, chainIndex);
}

void TcNode::encryptWeights()
{
  always_assert(plainWeights.size() == weightMetadata.size());
  const bool scale = !getHeContext().getTraits().isDebugEmpty();
  // Packed aside and committed together, so that a failing weight leaves the node's
  // weights as they were.
  std::vector<std::shared_ptr<TileTensor>> packed(plainWeights.size());
  for (size_t i = 0; i < plainWeights.size(); ++i) {
    const HeTensorMetadata& md = weightMetadata[i];
    // A preprocessed tensor takes precedence over the plain one. Its list may be shorter than
    // plainWeights or hold empty tensors, and in both cases the plain weight is used.
    DoubleTensor vals = i < preprocessedPlainWeights.size() &&
                                preprocessedPlainWeights[i].size() > 0
                            ? preprocessedPlainWeights[i]
                            : plainWeights[i];
    if (scale)
      vals.multiplyScalar(md.scaleFactor);
    // The mapping expects getOrigOrder() dimensions. A weight with fewer is brought to that order
    // before the conversion, for example from 1 to 2, and one with more is refused.
    always_assert(vals.order() <= md.tensorDimensionMapping.getOrigOrder());
    if (vals.order() < md.tensorDimensionMapping.getOrigOrder())
      vals.changeOrder(md.tensorDimensionMapping.getOrigOrder());
    md.tensorDimensionMapping.convertTensorFromOrigToPacked(vals, md.ttShape);
    packed[i] = packWeight(static_cast<int>(i), vals, md.ttShape, md.chainIndex);
  }
  weights = std::move(packed);
}

int TcNode::getAdjustedWeightCi(int chainIndex, bool atMinimumToo) const
{
  const HeContext& he = getHeContext();
  if (!he.getAutomaticBootstrapping())
    return chainIndex;
  const int m = he.getMinChainIndexForBootstrapping();
  const int a = he.getChainIndexAfterBootstrapping();
  // A context whose bootstrap does not raise the chain index would loop forever.
  if (!(a > m))
    throw std::runtime_error("Node " + getTypeAndNameAsString() +
                             ": the chain index after bootstrapping (" + std::to_string(a) +
                             ") is not above the minimal one (" + std::to_string(m) + ")");
  // Each step adds what a bootstrap gains. With m = 3 and a = 5, an index of 0 goes to 2 and then
  // to 4; an index of 3 stays, unless atMinimumToo is set, which makes it 5.
  while (chainIndex < m || (chainIndex == m && atMinimumToo))
    chainIndex += a - m;
  return chainIndex;
}

// Tests the same condition as sleepWeights, so that the two calls pair up around a use of the
// tensor. A change to one condition has to be made in the other, or tensors would stay awake or be
// used asleep.
void TcNode::wakeupWeights(TileTensor& t) const
{
  if (getNeuralNet().getProfile().getLazyMode() != NONE &&
      !getNeuralNetConfig().getExtraLowMemory())
    t.wakeup();
}

void TcNode::sleepWeights(TileTensor& t) const
{
  if (getNeuralNet().getProfile().getLazyMode() != NONE &&
      !getNeuralNetConfig().getExtraLowMemory())
    t.sleep(false);
}

// ------------------------------------------------------------------- plain training

void TcNode::updatePlainGradient(int i, const DoubleTensor& g) const
{
  // The slot exists only after resetPlainGradients; before that, at() throws.
  plainGradients.at(i).elementAdd(g);
}

void TcNode::resetPlainGradients() const
{
  plainGradients.resize(plainWeights.size());
  for (size_t i = 0; i < plainWeights.size(); ++i) {
    DoubleTensor zero(plainWeights[i].getShape());
    zero.setVal(0);
    plainGradients[i] = std::move(zero);
  }
}

void TcNode::updatePlainWeights(double learningRate)
{
  if (plainGradients.empty())
    return;
  printNodeStartSection("update weights");
  if (isVerbose())
    std::cout << "   Learning rate: " << learningRate << std::endl;
  for (size_t i = 0; i < plainGradients.size(); ++i) {
    // The gradient is scaled in place, so the gradient printed below is the step that was taken. A
    // weight of 1 with gradient 0.5 and learning rate 0.1 becomes 0.95.
    plainGradients[i].multiplyScalar(learningRate);
    plainWeights.at(i).elementSub(plainGradients[i]);
  }
  printPlainTensorsInfo("gradient", plainGradients);
  printPlainTensorsInfo("weight", plainWeights);
  // Without the reset, the next updates would add to the scaled remains of this step.
  resetPlainGradients();
}

// --------------------------------------------------------------- encrypted training

void TcNode::updateGradient(int i, const CTileTensor& update)
{
  CTileTensor& g = *gradients.at(i);
  // Gradients are built in the shapes of their weights, so an update that cannot be added in that
  // shape is stopped before it alters the sum.
  always_assert(update.getShape().isCompatible(g.getShape(), ADDITIVE_ACTION_TYPE));
  g.addTileTensor(update);
}

// Encrypts a tensor of zeros in the shape of each packed weight, so the weights have to be packed
// first. The new list replaces the old one only when it is complete, and a missing weight leaves
// the old gradients in place.
void TcNode::resetGradientsHe()
{
  const HeContext& he = getHeContext();
  TTEncoder enc(he, NONE);
  std::vector<std::shared_ptr<CTileTensor>> fresh(weights.size());
  for (size_t i = 0; i < weights.size(); ++i) {
    if (!weights[i])
      throw std::runtime_error("Node " + getTypeAndNameAsString() + ": weight " +
                               std::to_string(i) + " is not packed");
    const TTShape& shape = weights[i]->getShape();
    DoubleTensor zero(shape.getOriginalSizes(false));
    zero.setVal(0);
    fresh[i] = std::make_shared<CTileTensor>(he);
    enc.encodeEncrypt(*fresh[i], shape, zero, -1);
  }
  gradients = std::move(fresh);
}

void TcNode::updateWeights(double learningRate)
{
  if (gradients.empty())
    return;
  printNodeStartSection("update weights");
  if (isVerbose())
    std::cout << "   Learning rate: " << learningRate << std::endl;
  for (size_t i = 0; i < gradients.size(); ++i) {
    CTileTensor& g = *gradients[i];
    // The weight is added to the negated step, which makes the gradient's own tensor the new
    // weight and leaves the old weight's tensor unmodified.
    g.multiplyScalar(-learningRate);
    const int c = weights.at(i)->getChainIndex();
    g.addTileTensor(*weights[i]);
    // The arithmetic can leave g below the weight's former chain index c. It is then bootstrapped
    // and set to c, so weights keep their chain index from one step to the next. With c = 5, a g
    // at 3 is bootstrapped first, while one at 7 is only set to 5.
    if (g.getChainIndex() < c)
      g.bootstrap();
    g.setChainIndex(c);
    // Weight and gradient now share one tensor. The reset at the end has to replace the gradients
    // before the next update, which would otherwise be added to the weight itself.
    weights[i] = gradients[i];
  }
  TensorCircuitUtils::printWeightsGradientsInfo(*this);
  TensorCircuitUtils::printNodeWeightsInfo(*this);
  resetGradientsHe();
}

// ------------------------------------------------------------ decryption and copies

void TcNode::decryptDecode(TcNode& dst) const
{
  const size_t numWeights = weights.size();
  always_assert_msg(dst.weightNames.size() == numWeights, getTypeAndNameAsString());
  always_assert_msg(weightMetadata.size() == numWeights, getTypeAndNameAsString());
  // All weights are decoded before the first is stored in dst, so an unpacked weight throws while
  // dst is still unchanged.
  std::vector<DoubleTensor> vals;
  for (size_t i = 0; i < numWeights; ++i) {
    if (!weights[i])
      throw std::runtime_error("Node " + getTypeAndNameAsString() + ": weight " +
                               std::to_string(i) + " is not packed");
    const TileTensor& w = *weights[i];
    // Passes the same mapping and scale factor that encryptWeights applied when it packed the
    // weight.
    vals.push_back(TensorCircuitUtils::extractLogicalTensor(
        w, weightMetadata[i].tensorDimensionMapping, weightMetadata[i].scaleFactor));
  }
  for (size_t i = 0; i < numWeights; ++i) {
    dst.setPlainWeightShape(static_cast<int>(i), vals[i].getShape());
    dst.setPlainWeight(static_cast<int>(i), vals[i]);
  }
  decryptDecodeKindFields(dst);
}

DoubleTensor TcNode::decodePackedDims(const TileTensor& tensor, const std::vector<int>& dims)
{
  const int order = tensor.getShape().getNumDims();
  std::vector<int> identity(order);
  for (int d = 0; d < order; ++d)
    identity[d] = d;
  // The identity mapping and a scale of 1 keep the dimensions in their packed order and the values
  // as they are held.
  DoubleTensor values = TensorCircuitUtils::extractLogicalTensor(
      tensor, TensorDimensionMapping::createFromPerm(identity), 1.0);
  // The wanted dimensions go first, in the order asked for, and the rest go last, where the lower
  // order drops them. For order 4 and dims {2, 0}, the reorder is {2, 0, 1, 3} and the result has
  // order 2.
  std::vector<int> reorder = dims;
  for (int d = 0; d < order; ++d)
    if (std::find(dims.begin(), dims.end(), d) == dims.end())
      reorder.push_back(d);
  values.reorderDims(reorder);
  values.changeOrder(static_cast<int>(dims.size()));
  return values;
}

std::shared_ptr<TcNode> TcNode::cloneWithWeights() const
{
  std::shared_ptr<TcNode> res = cloneWithoutWeights();
  res->plainWeights = plainWeights;
  res->preprocessedPlainWeights = preprocessedPlainWeights;
  res->weightMetadata = weightMetadata;
  // The list is emptied first, because cloneWithoutWeights copy-constructs the node and the loop
  // below appends. Packed weights are cloned one by one, and empty slots stay empty to keep the
  // indices.
  res->weights.clear();
  for (const std::shared_ptr<TileTensor>& w : weights)
    res->weights.push_back(w ? w->cloneSharedPtr() : nullptr);
  return res;
}

// ----------------------------------------------------------------- memory estimates

std::map<int, int> TcNode::getUsedTilesCiHistogram() const
{
  // Weights at the same chain index are added up: two at index 5 with 3 and 4 used tiles give 7
  // under key 5. Empty slots are skipped.
  std::map<int, int> res;
  for (const std::shared_ptr<TileTensor>& w : weights)
    if (w)
      res[w->getChainIndex()] += w->getNumUsedTiles();
  return res;
}

std::pair<int64_t, int64_t> TcNode::getEstimatedMemoryUsageBytesListForLazyMode(
    const std::vector<std::shared_ptr<TileTensor>>& tileTensors, bool sumAll) const
{
  const OperationCounter& counter = OperationCounter::sizingOf(getHeContext());
  const OperationCounter::ObjectType type = OperationCounter::tileType(isEncryptedParameters());
  const bool lazyEncoding = getNeuralNet().getProfile().getLazyMode() == LAZY_ENCODING;
  int64_t first = 0;
  int64_t second = 0;
  for (const std::shared_ptr<TileTensor>& t : tileTensors) {
    if (!t)
      continue;
    const int64_t size =
        counter.getEstimatedObjectSize(type, t->getChainIndex()) * t->getNumUsedTiles();
    // For tensors of 100 and 300 bytes this gives 400 with sumAll and 300 without.
    first = sumAll ? first + size : std::max(first, size);
    if (lazyEncoding) {
      // The product starts as a 64-bit value, so large int sizes are not multiplied in 32 bits.
      // Sizes 16 and 4 give 64 values and add 512 bytes, counted only under lazy encoding.
      int64_t slots = 1;
      for (int s : t->getShape().getOriginalSizes(false))
        slots *= s;
      second += 8 * slots;
    }
  }
  return {first, second};
}

std::pair<int64_t, int64_t> TcNode::getEstimatedMemoryUsageBytesForLazyMode() const
{
  always_assert(getNeuralNet().getProfile().getLazyMode() != NONE);
  // Without sumAll, the first number is the size of the largest single weight.
  return getEstimatedMemoryUsageBytesListForLazyMode(weights, false);
}

std::pair<int64_t, int64_t> TcNode::getEstimatedMemoryUsageBytesForLazyModeAlwaysAwake() const
{
  const OperationCounter::ObjectType type = OperationCounter::tileType(isEncryptedParameters());
  int64_t second = 0;
  // Without weights nothing is sized, so that any context answers 0.
  for (const auto& [ci, count] : getUsedTilesCiHistogram())
    second += OperationCounter::sizingOf(getHeContext()).getEstimatedObjectSize(type, ci) * count;
  // All used tiles of all weights are counted together in the second number, and the first stays
  // 0.
  return {0, second};
}

} // namespace norvanta
