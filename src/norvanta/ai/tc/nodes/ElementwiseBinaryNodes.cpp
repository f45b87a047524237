/*
 * Computes the sum, difference and product of two tensors with broadcasting, and their gradients,
 * on plain tensors and on tile tensors. The forward tile operations overwrite one operand with the
 * result. The backward passes share one pattern: each input gets its own copy of the output
 * gradient, combined with the other input for a product, and then summed down to that input's
 * shape. The tile versions also deal with the scale factors: addition demands equal ones, while
 * subtraction and multiplication correct for them.
 */
#include "norvanta/ai/tc/nodes/ElementwiseBinaryNodes.h"

#include "norvanta/ai/tc/TensorCircuitUtils.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/math/DoubleTensorOperators.h"
#include "norvanta/math/tiletensor/CTileTensor.h"

namespace norvanta {

namespace {

// Copies of g summed to each input's shape.
std::vector<DoubleTensor> reducedCopies(const DoubleTensor& g,
                                        const std::vector<DoubleTensor>& inputs)
{
  std::vector<DoubleTensor> res;
  for (const DoubleTensor& in : inputs) {
    DoubleTensor r = g;
    // An input element that was broadcast feeds several output elements, so its gradient is the
    // sum of theirs. With a gradient of shape [2, 3] holding ones and an input of shape [2, 1],
    // each of the two entries becomes 3.
    DoubleTensorOperators::reduceSumToShape(r, in.getShape());
    res.push_back(std::move(r));
  }
  return res;
}

// A copy of g summed to the tile shape of input k, with the node's output sizes for
// the broadcast dimensions.
std::shared_ptr<CTileTensor> reducedCopy(const CTileTensor& g, const CTileTensor& input,
                                         const std::vector<int>& sizes)
{
  auto r = std::make_shared<CTileTensor>(g);
  // The reduction works in place, which is why each input needs a tensor of its own.
  TensorCircuitUtils::reduceSumToShape(*r, input.getShape(), sizes);
  return r;
}

} // namespace

AddBinaryNode::~AddBinaryNode() = default;
SubBinaryNode::~SubBinaryNode() = default;
MulBinaryNode::~MulBinaryNode() = default;

DoubleTensor AddBinaryNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const
{
  NorvantaTimer timer("AddBinaryNode::tcComputeForwardPlain");
  DoubleTensor res;
  DoubleTensorOperators::broadcastingAdd(inputs.at(0), inputs.at(1), res);
  return res;
}

DoubleTensor SubBinaryNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const
{
  NorvantaTimer timer("SubBinaryNode::tcComputeForwardPlain");
  DoubleTensor res;
  DoubleTensorOperators::broadcastingSub(inputs.at(0), inputs.at(1), res);
  return res;
}

DoubleTensor MulBinaryNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const
{
  NorvantaTimer timer("MulBinaryNode::tcComputeForwardPlain");
  DoubleTensor res;
  DoubleTensorOperators::broadcastingMul(inputs.at(0), inputs.at(1), res);
  return res;
}

std::vector<DoubleTensor> AddBinaryNode::tcComputeBackwardPlain(
    const DoubleTensor& outputGradient, const std::vector<DoubleTensor>& inputs) const
{
  NorvantaTimer timer("AddBinaryNode::tcComputeBackwardPlain");
  return reducedCopies(outputGradient, inputs);
}

std::vector<DoubleTensor> SubBinaryNode::tcComputeBackwardPlain(
    const DoubleTensor& outputGradient, const std::vector<DoubleTensor>& inputs) const
{
  NorvantaTimer timer("SubBinaryNode::tcComputeBackwardPlain");
  std::vector<DoubleTensor> res = reducedCopies(outputGradient, inputs);
  // d(a - b)/db is -1, so only the second gradient changes sign.
  res.at(1).multiplyScalar(-1);
  return res;
}

std::vector<DoubleTensor> MulBinaryNode::tcComputeBackwardPlain(
    const DoubleTensor& outputGradient, const std::vector<DoubleTensor>& inputs) const
{
  NorvantaTimer timer("MulBinaryNode::tcComputeBackwardPlain");
  std::vector<DoubleTensor> res(2);
  for (int k = 0; k < 2; ++k) {
    // The product must come before the sum, because input 1-k may vary along the summed dimension.
    // For input 0 = [4], input 1 = [2, 3] and a gradient of [1, 1], input 0 gets 2 + 3 = 5;
    // summing the gradient first would give 2 x [2, 3].
    DoubleTensorOperators::broadcastingMul(inputs.at(1 - k), outputGradient, res[k]);
    DoubleTensorOperators::reduceSumToShape(res[k], inputs.at(k).getShape());
  }
  return res;
}

// The result replaces other. Addition commutes, so the index of the other operand does not matter.
void AddBinaryNode::performBinaryOp(CTileTensor& other, const CTileTensor& stable, int) const
{
  NorvantaTimer timer("AddBinaryNode::performBinaryOp");
  other.add(stable);
}

void SubBinaryNode::performBinaryOp(CTileTensor& other, const CTileTensor& stable,
                                    int indexOfOther) const
{
  NorvantaTimer timer("SubBinaryNode::performBinaryOp");
  // The subtraction can only write into other, so the order of the operands is restored
  // afterwards. With input 0 = 7 as stable and input 1 = 3 as other, 3 - 7 = -4 is negated to 4 =
  // 7 - 3.
  other.sub(stable);
  // other - stable is input 1 - input 0 when the other operand is input 1.
  if (indexOfOther == 1)
    other.negate();
}

void MulBinaryNode::performBinaryOp(CTileTensor& other, const CTileTensor& stable, int) const
{
  NorvantaTimer timer("MulBinaryNode::performBinaryOp");
  other.multiply(stable);
}

// Starts from TcNode's info rather than that of the direct base, which asks for equal input
// scales: factors of different scales can be multiplied, since the scales multiply too.
ScaleInfo MulBinaryNode::getScaleInfo() const
{
  ScaleInfo res = TcNode::getScaleInfo();
  res.functionType = ScaleInfo::INPUT_PRODUCT;
  res.requiresEqualInputScales = false;
  return res;
}

void AddBinaryNode::backwardHe(const std::shared_ptr<const CTileTensor>& outputGradient,
                               const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                               std::vector<std::shared_ptr<CTileTensor>>& inputGradients)
{
  NorvantaTimer timer("AddBinaryNode::backward");
  const std::vector<double> f = getInputScaleFactors();
  // Unlike the other two kinds, addition never rescales its gradients, so the scales must match
  // here. The comparison is exact: even a rounding difference fails.
  for (size_t i = 0; i < inputs.size(); ++i)
    if (!(f.at(i) == getOutputScaleFactor()))
      always_assert_fail("getInputScaleFactors().at(i) == getOutputScaleFactor()", __FILE__,
                         __LINE__, "backwardHe");
  const std::vector<int> sizes = outputMetadata.ttShape.getOriginalSizes(false);
  std::vector<std::shared_ptr<CTileTensor>> res;
  for (const auto& in : inputs)
    res.push_back(reducedCopy(*outputGradient, *in, sizes));
  // The gradients are collected in a local vector and handed over last, so a throw above leaves
  // the caller's vector as it was.
  inputGradients = std::move(res);
}

void SubBinaryNode::backwardHe(const std::shared_ptr<const CTileTensor>& outputGradient,
                               const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                               std::vector<std::shared_ptr<CTileTensor>>& inputGradients)
{
  NorvantaTimer timer("SubBinaryNode::backward");
  always_assert(inputs.size() == 2);
  const std::vector<double> f = getInputScaleFactors();
  const double out = getOutputScaleFactor();
  const std::vector<int> sizes = outputMetadata.ttShape.getOriginalSizes(false);
  std::vector<std::shared_ptr<CTileTensor>> res;
  for (int k = 0; k < 2; ++k) {
    res.push_back(reducedCopy(*outputGradient, *inputs[k], sizes));
    // One factor carries both the sign and the change from the output scale to that of input k.
    // With f(k) = 2 and out = 4 it is 0.5 for input 0 and -0.5 for input 1.
    res[k]->multiplyScalar((k == 0 ? 1.0 : -1.0) * f.at(k) / out);
  }
  inputGradients = std::move(res);
}

void MulBinaryNode::backwardHe(const std::shared_ptr<const CTileTensor>& outputGradient,
                               const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                               std::vector<std::shared_ptr<CTileTensor>>& inputGradients)
{
  NorvantaTimer timer("MulBinaryNode::backward");
  always_assert(inputs.size() == 2);
  const std::vector<double> f = getInputScaleFactors();
  const double out = getOutputScaleFactor();
  std::vector<std::shared_ptr<CTileTensor>> res;
  for (int k = 0; k < 2; ++k) {
    auto g = std::make_shared<CTileTensor>(*outputGradient);
    g->multiply(*inputs[1 - k]);
    TensorCircuitUtils::reduceSumToShape(*g, inputs[k]->getShape(), {});
    // Multiplying by input 1-k brought in that input's scale, which the division by f(1-k) takes
    // out again; f(k) / out is the same correction as for subtraction. With scales 2 and 5 and out
    // = 10, the factor is 2 / 50 = 0.04 for input 0 and 5 / 20 = 0.25 for input 1.
    g->multiplyScalar(f.at(k) / (out * f.at(1 - k)));
    res.push_back(std::move(g));
  }
  inputGradients = std::move(res);
}

} // namespace norvanta
