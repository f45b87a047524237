/*
 * Runs the forward and backward passes of the nodes that add, subtract or multiply one input by a
 * constant weight, on plain tensors and on encrypted tile tensors. Forward, the input is combined
 * with weight 0, which under encryption is woken just before the operation and put back to sleep
 * after it. Backward, the output gradient is turned into one gradient for the constant and one for
 * the input, and each is summed down to the shape of its operand. The constant's share goes to the
 * node's stored gradient, while the input's share is handed to the caller. Subtraction has a
 * forward pass only.
 */
#include "norvanta/ai/tc/nodes/ElementwiseUnaryNodes.h"

#include "norvanta/ai/tc/TensorCircuitUtils.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/math/DoubleTensorOperators.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/TileTensor.h"

#include <iostream>

namespace norvanta {

namespace {

// Undoes broadcasting for a gradient: an operand repeated over several positions of the result
// gets the sum of the gradients at those positions. For example, a [2, 3] gradient reduced to [1,
// 3] adds its two rows. The tensor is taken by value, so the caller's stays intact unless it is
// moved in.
DoubleTensor reduced(DoubleTensor t, const std::vector<int>& shape)
{
  DoubleTensorOperators::reduceSumToShape(t, shape);
  return t;
}

// Works in place on the pointed-to tile tensor and returns the same pointer, so a caller may
// ignore the result but must pass a copy of its own, not a shared gradient.
std::shared_ptr<CTileTensor> reduced(std::shared_ptr<CTileTensor> t, const TTShape& shape,
                                     const std::vector<int>& sizes)
{
  TensorCircuitUtils::reduceSumToShape(*t, shape, sizes);
  return t;
}

void printGradient(const DoubleTensor& g)
{
  std::cout << "   Gradient update" << std::endl;
  g.debugPrint("", VERBOSITY_REGULAR, std::cout);
  std::cout << std::endl;
}

} // namespace

AddUnaryNode::~AddUnaryNode() = default;
SubUnaryNode::~SubUnaryNode() = default;
MulUnaryNode::~MulUnaryNode() = default;

DoubleTensor AddUnaryNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const
{
  NorvantaTimer timer("AddUnaryNode::tcComputeForwardPlain");
  DoubleTensor res;
  DoubleTensorOperators::broadcastingAdd(inputs.at(0), plainWeights.at(0), res);
  return res;
}

DoubleTensor SubUnaryNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const
{
  NorvantaTimer timer("SubUnaryNode::tcComputeForwardPlain");
  DoubleTensor res;
  // The order of the operands decides the sign: with constant 5 and input 2 the first branch gives
  // 3, the second -3.
  if (weightIsLeft)
    DoubleTensorOperators::broadcastingSub(plainWeights.at(0), inputs.at(0), res);
  else
    DoubleTensorOperators::broadcastingSub(inputs.at(0), plainWeights.at(0), res);
  return res;
}

DoubleTensor MulUnaryNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const
{
  NorvantaTimer timer("MulUnaryNode::tcComputeForwardPlain");
  DoubleTensor res;
  DoubleTensorOperators::broadcastingMul(inputs.at(0), plainWeights.at(0), res);
  return res;
}

std::vector<DoubleTensor> AddUnaryNode::tcComputeBackwardPlain(
    const DoubleTensor& outputGradient, const std::vector<DoubleTensor>& inputs) const
{
  NorvantaTimer timer("AddUnaryNode::tcComputeBackwardPlain");
  always_assert(inputs.size() == 1);
  // The derivative of a sum is 1 for both operands, so the constant and the input receive the same
  // output gradient and differ only in the shape it is reduced to.
  const DoubleTensor gc = reduced(outputGradient, plainGradients.at(0).getShape());
  if (getVerbosity() > VERBOSITY_DETAILED)
    printGradient(gc);
  updatePlainGradient(0, gc);
  return {reduced(outputGradient, inputs[0].getShape())};
}

std::vector<DoubleTensor> MulUnaryNode::tcComputeBackwardPlain(
    const DoubleTensor& outputGradient, const std::vector<DoubleTensor>& inputs) const
{
  NorvantaTimer timer("MulUnaryNode::tcComputeBackwardPlain");
  always_assert(inputs.size() == 1);
  DoubleTensor gx;
  // Each operand's gradient is the output gradient times the other operand. With input 3, constant
  // 2 and output gradient 4, gx is 8 and gc is 12.
  DoubleTensorOperators::broadcastingMul(plainWeights.at(0), outputGradient, gx);
  DoubleTensor gc;
  DoubleTensorOperators::broadcastingMul(inputs[0], outputGradient, gc);
  // The product has the broadcast shape, so it must shrink to the constant's shape before it can
  // join the stored gradient.
  gc = reduced(std::move(gc), plainGradients.at(0).getShape());
  if (getVerbosity() > VERBOSITY_DETAILED)
    printGradient(gc);
  updatePlainGradient(0, gc);
  return {reduced(std::move(gx), inputs[0].getShape())};
}

std::shared_ptr<const CTileTensor> AddUnaryNode::forwardHe(
    const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const
{
  NorvantaTimer timer("ElementwiseBroadcastingUnaryNode::forwardHe");
  std::shared_ptr<CTileTensor> r = prepareInput(*inputs.at(0));
  TileTensor& w = *weights.at(0);
  wakeupWeights(w);
  r->addTileTensorRaw(w);
  sleepWeights(w);
  return r;
}

std::shared_ptr<const CTileTensor> SubUnaryNode::forwardHe(
    const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const
{
  NorvantaTimer timer("SubUnaryNode::forwardHe");
  std::shared_ptr<CTileTensor> r = prepareInput(*inputs.at(0));
  TileTensor& w = *weights.at(0);
  wakeupWeights(w);
  // r holds the input and is the tensor being changed, so constant - input is formed as (-input) +
  // constant: for constant 5 and input 2, -2 + 5 = 3.
  if (weightIsLeft) {
    r->negate();
    r->addTileTensorRaw(w);
  } else {
    r->subTileTensorRaw(w);
  }
  sleepWeights(w);
  return r;
}

std::shared_ptr<const CTileTensor> MulUnaryNode::forwardHe(
    const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const
{
  NorvantaTimer timer("MulUnaryNode::forwardHe");
  std::shared_ptr<CTileTensor> r = prepareInput(*inputs.at(0));
  TileTensor& w = *weights.at(0);
  wakeupWeights(w);
  r->multiplyTileTensor(w);
  sleepWeights(w);
  return r;
}

// Starts from the base description and lifts its limits on scale: the constant's factor makes up
// the difference, so an input factor of 2 and an output factor of 6 are bridged by a constant with
// factor 3.
ScaleInfo MulUnaryNode::getScaleInfo() const
{
  ScaleInfo res = TcNode::getScaleInfo();
  res.functionType = ScaleInfo::IDENTITY;
  res.requiresEqualInputScales = false;
  res.canChangeScale = true;
  return res;
}

void AddUnaryNode::backwardHe(const std::shared_ptr<const CTileTensor>& outputGradient,
                              const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                              std::vector<std::shared_ptr<CTileTensor>>& inputGradients)
{
  NorvantaTimer timer("AddUnaryNode::backwardHe");
  const HeTensorMetadata& md = weightMetadata.at(0);
  // A sum is meaningful only when input, constant and output share one scale factor. This also
  // lets both gradients below go without the scalar corrections that multiplication needs.
  if (!(getInputScaleFactor(0) == getOutputScaleFactor()))
    always_assert_fail("getInputScaleFactor() == getOutputScaleFactor()", __FILE__, __LINE__,
                       "backwardHe");
  always_assert(md.scaleFactor == getOutputScaleFactor());
  always_assert(inputs.size() == 1);
  const std::vector<int> sizes = outputMetadata.ttShape.getOriginalSizes(false);
  // The reduction changes its argument, so the constant's gradient and the input's gradient each
  // start from a separate copy of outputGradient.
  auto gc = reduced(std::make_shared<CTileTensor>(*outputGradient), gradients.at(0)->getShape(),
                    sizes);
  if (isExtraVerbose())
    printGradient(
        TensorCircuitUtils::extractLogicalTensor(*gc, md.tensorDimensionMapping, md.scaleFactor));
  updateGradient(0, *gc);
  inputGradients.push_back(
      reduced(std::make_shared<CTileTensor>(*outputGradient), inputs[0]->getShape(), sizes));
}

void MulUnaryNode::backwardHe(const std::shared_ptr<const CTileTensor>& outputGradient,
                              const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                              std::vector<std::shared_ptr<CTileTensor>>& inputGradients)
{
  NorvantaTimer timer("MulUnaryNode::backwardHe");
  always_assert(inputs.size() == 1);
  const HeTensorMetadata& md = weightMetadata.at(0);
  const double in = getInputScaleFactor(0);
  const double out = getOutputScaleFactor();
  auto gc = std::make_shared<CTileTensor>(*outputGradient);
  gc->multiply(*inputs[0]);
  reduced(gc, gradients.at(0)->getShape(), {});
  // The product carries the factor out * in, and this scalar brings it to the weight's own factor.
  // With in = 2, out = 6 and a weight factor of 3, the product has factor 12, and 12 * 3 / 12 = 3.
  gc->multiplyScalar(md.scaleFactor / (out * in));
  if (isExtraVerbose())
    printGradient(
        TensorCircuitUtils::extractLogicalTensor(*gc, md.tensorDimensionMapping, md.scaleFactor));
  auto gi = std::make_shared<CTileTensor>(*outputGradient);
  // The weight may sleep in the lazy modes: wake it for the product, as the forward pass does.
  TileTensor& w = *weights.at(0);
  wakeupWeights(w);
  gi->multiplyTileTensor(w);
  sleepWeights(w);
  // The returned pointer can be dropped, because gi itself has been reduced.
  reduced(gi, inputs[0]->getShape(), {});
  // Here the product carries out * weight factor and must end at the input's factor: with the same
  // numbers, 18 * 2 / 18 = 2.
  gi->multiplyScalar(in / (md.scaleFactor * out));
  updateGradient(0, *gc);
  inputGradients.push_back(gi);
}

} // namespace norvanta
