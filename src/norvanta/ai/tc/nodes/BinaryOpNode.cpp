/*
 * Prepares two encrypted operands for an elementwise operation that the derived kind supplies in
 * performBinaryOp. getIndexOfOther picks the operand that is adapted, and the scale, duplication
 * and forward code all ask it, so they agree on the roles. Scale changes go through computeScales,
 * whose results are stored together with the input factors. forwardHe then rescales, duplicates
 * and, if needed, bootstraps the operands before it calls the operation, whose result ends up in
 * the copy of the other operand.
 */
#include "norvanta/ai/tc/nodes/BinaryOpNode.h"

#include "norvanta/ai/ModelMode.h"
#include "norvanta/ai/tc/TensorCircuitUtils.h"
#include "norvanta/ai/tc/NeuralNetModes.h"
#include "norvanta/ai/tc/TcPacking.h"
#include "norvanta/ai/tc/TensorCircuitConfig.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/InternalFlags.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/base/MathUtils.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/TTRemapOps.h"

#include <cmath>
#include <stdexcept>

namespace norvanta {

BinaryOpNode::~BinaryOpNode() = default;

std::streamoff BinaryOpNode::save(std::ostream& out) const
{
  std::streamoff res = TcNode::save(out);
  BinIoUtils::writeDouble(out, otherMultiplier);
  // The 8 is the size of the double written just before.
  return res + 8 + binaryOpInfo.save(out);
}

std::function<void()> BinaryOpNode::readBinaryRecord(std::istream& in)
{
  const std::function<void()> commitBase = readBaseRecord(in);
  const double multiplier = BinIoUtils::readDouble(in);
  // Held by a shared pointer so that the returned action can move the record out of it. The action
  // should therefore run once, and while the node still exists, since it captures this.
  auto info = std::make_shared<BinaryOpInfo>();
  info->load(in);
  return [this, commitBase, multiplier, info] {
    commitBase();
    otherMultiplier = multiplier;
    binaryOpInfo = std::move(*info);
  };
}

std::streamoff BinaryOpNode::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  readBinaryRecord(in)();
  return in.tellg() - start;
}

int BinaryOpNode::getIndexOfOther() const
{
  // In these modes the sizes are not compared: input 0 is stable even when it is the smaller one.
  if (ModelMode::isTransformerFamily(getMode()))
    return 1;
  // The larger input is stable; on a tie the second input is brought to the first.
  const int32_t n0 = inputShapes.at(0).getNumElements();
  // Shapes [1, 64, 8, 8] and [1, 64, 1, 1] hold 4096 and 64 elements, so input 1 is the other
  // operand and input 0 keeps its layout.
  const int32_t n1 = inputShapes.at(1).getNumElements();
  return n0 >= n1 ? 1 : 0;
}

bool BinaryOpNode::shouldRemapInput(const TensorDimensionMapping& mapping, const TTShape& shape,
                                    int k) const
{
  const HeTensorMetadata& in = inputNodes.at(k)->getOutputMetadata();
  // A complete shape can be compared in full. The rest of the method handles a shape that fixes
  // only tile sizes and interleaving, where the decision rests on the dimension mappings.
  if (!shape.isIncomplete())
    return TTRemapOps::shouldModifyMappingAndShape(in.tensorDimensionMapping, mapping, in.ttShape,
                                                   shape);
  const TTShape& in0 = inputNodes.at(0)->getOutputMetadata().ttShape;
  const TTShape& in1 = inputNodes.at(1)->getOutputMetadata().ttShape;
  if (in0.getNumDims() != in1.getNumDims())
    return true;
  if (mapping == in.tensorDimensionMapping)
    return false;
  if (mapping.isGeneral() || in.tensorDimensionMapping.isGeneral())
    return true;
  // Both mappings are non-general here, so they differ at most in which packed dimension holds
  // what. An entry of -1 does not force a remap: {0, -1, 2} keeps the input, while {1, 0} needs
  // one.
  const std::vector<int> p =
      mapping.computePackedDimsConvertingPermutation(in.tensorDimensionMapping);
  for (size_t i = 0; i < p.size(); ++i)
    if (p[i] != static_cast<int>(i) && p[i] != -1)
      return true;
  always_assert(in0.getIncompleteTileSizesAndInterleaved() ==
                in1.getIncompleteTileSizesAndInterleaved());
  return false;
}

void BinaryOpNode::remapInputIfNeeded(TcPacking& packing, const TensorDimensionMapping& mapping,
                                      const TTShape& shape, int k)
{
  if (shouldRemapInput(mapping, shape, k))
    packing.remapInput(*this, k, mapping, shape);
}

// Multiplicative kinds accept operands of different scales because the scales multiply. Others
// need equal scales, and a multiplier within 1e-10 of 1 is skipped to save the multiplication.
bool BinaryOpNode::shouldExplicitlyMultOther() const
{
  if (isMultiplicativeBinaryOp())
    return false;
  return !MathUtils::isEqual(otherMultiplier, 1.0, 1e-10);
}

// For a product with scales 2 and 3 the output scale is 6 and the multiplier stays as it was.
// Otherwise the other operand is raised to the stable one: stable 6 and other 2 give multiplier 3
// and output scale 6. Under newScaleHandleAlgorithm these non-multiplicative kinds take both
// factors from getInputScaleFactor instead of the stored list.
std::pair<double, double> BinaryOpNode::computeScales(const std::vector<double>& stored) const
{
  if (isMultiplicativeBinaryOp())
    return {otherMultiplier, stored.at(0) * stored.at(1)};
  const int o = getIndexOfOther();
  const int s = 1 - o;
  const bool fromProducers = norvantaInternalFlags().newScaleHandleAlgorithm();
  const double fs = fromProducers ? getInputScaleFactor(s) : stored.at(s);
  const double fo = fromProducers ? getInputScaleFactor(o) : stored.at(o);
  return {fs / fo, fs};
}

void BinaryOpNode::handleInputScaleFactors()
{
  const std::pair<double, double> scales = computeScales(inputScaleFactors);
  otherMultiplier = scales.first;
  outputMetadata.scaleFactor = scales.second;
}

void BinaryOpNode::setInputScaleFactor(double value, int index)
{
  // Changes a copy, so a bad index or an error in computeScales leaves the three members
  // consistent with each other.
  std::vector<double> stored = inputScaleFactors;
  stored.at(index) = value;
  const std::pair<double, double> scales = computeScales(stored);
  inputScaleFactors = std::move(stored);
  otherMultiplier = scales.first;
  outputMetadata.scaleFactor = scales.second;
}

void BinaryOpNode::setOutputScaleFactor(double requiredOutputScaleFactor)
{
  double ratio = requiredOutputScaleFactor / outputMetadata.scaleFactor;
  // Both factors enter the product, so each takes the square root of the ratio. Going from 2 × 3 =
  // 6 to 24 is a ratio of 4, and each factor doubles: 4 × 6 = 24. Other kinds scale both by the
  // full ratio, which keeps their quotient.
  if (isMultiplicativeBinaryOp())
    ratio = std::sqrt(ratio);
  std::vector<double> stored = inputScaleFactors;
  stored.at(0) *= ratio;
  stored.at(1) *= ratio;
  const std::pair<double, double> scales = computeScales(stored);
  // A factor that cannot be reached leaves the node as it was.
  if (!MathUtils::isEqual(requiredOutputScaleFactor, scales.second, 1e-10))
    always_assert_fail("MathUtils::isEqual(requiredOutputScaleFactor, outputMetadata.scaleFactor)",
                       __FILE__, __LINE__, "setOutputScaleFactor");
  inputScaleFactors = std::move(stored);
  otherMultiplier = scales.first;
  outputMetadata.scaleFactor = scales.second;
}

void BinaryOpNode::clearAndDupOtherIfNeeded(CTileTensor& other) const
{
  const TTShape& shape = getInputMetadata(getIndexOfOther()).ttShape;
  bool unknown = false;
  // Checks that each dimension exists before the tensor is touched, and gathers whether one of
  // them may hold unknown values in unused slots.
  for (int d : binaryOpInfo.otherDimsToDuplicate) {
    shape.validateDimExists(d);
    unknown = unknown || shape.getDim(d).getAreUnusedSlotsUnknown();
  }
  // Clearing has to come before duplication, which would otherwise spread the unknown values into
  // slots that the operation uses.
  if (unknown)
    other.clearUnknowns();
  for (int d : binaryOpInfo.otherDimsToDuplicate)
    if (!shape.getDim(d).isFullyDuplicated())
      other.duplicateOverDim(d);
}

void BinaryOpNode::clearAndDupStableIfNeeded(std::shared_ptr<const CTileTensor>& stable) const
{
  const std::vector<int32_t>& dims = binaryOpInfo.stableDimsToDuplicate;
  if (dims.empty())
    return;
  const TTShape& shape = getInputMetadata(1 - getIndexOfOther()).ttShape;
  bool unknown = false;
  bool toDuplicate = false;
  for (int d : dims) {
    shape.validateDimExists(d);
    unknown = unknown || shape.getDim(d).getAreUnusedSlotsUnknown();
    toDuplicate = toDuplicate || !shape.getDim(d).isFullyDuplicated();
  }
  // Nothing to change, so the caller's tensor is used as it is and no copy is made.
  if (!unknown && !toDuplicate)
    return;
  // The stable operand is a shared const input that others may still read, so the changes go into
  // a copy and only the caller's pointer is redirected.
  auto copy = std::make_shared<CTileTensor>(*stable);
  if (unknown)
    copy->clearUnknowns();
  for (int d : dims)
    if (!shape.getDim(d).isFullyDuplicated())
      copy->duplicateOverDim(d);
  stable = std::move(copy);
}

std::shared_ptr<const CTileTensor> BinaryOpNode::forwardHe(
    const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const
{
  NorvantaTimer timer("BinaryOpNode::forwardHe");
  const int o = getIndexOfOther();
  const std::shared_ptr<const CTileTensor>& otherIn = inputs.at(o);
  std::shared_ptr<const CTileTensor> stable = inputs.at(1 - o);
  // Compares addresses: two contexts with equal settings still count as different.
  if (&otherIn->getHeContext() != &stable->getHeContext())
    throw std::invalid_argument("Node " + getStringId() +
                                ": the two operands belong to different HE contexts");
  std::shared_ptr<CTileTensor> other;
  {
    NorvantaTimer pre("preprocessing");
    other = std::make_shared<CTileTensor>(*otherIn);
    // Under newScaleHandleAlgorithm the multiplier is not applied here.
    if (!norvantaInternalFlags().newScaleHandleAlgorithm() && shouldExplicitlyMultOther())
      other->multiplyScalar(otherMultiplier);
    clearAndDupOtherIfNeeded(*other);
    clearAndDupStableIfNeeded(stable);
    // Comes after the scaling and duplication, so the decision sees the operands in the state in
    // which performBinaryOp gets them. The stable operand is const and may be replaced by a new
    // tensor, while the other is already a private copy.
    TensorCircuitUtils::bootstrapIfNeededInPlace(*other, getConsumedDepth(), isVerbose());
    stable = TensorCircuitUtils::bootstrapIfNeeded(stable, getConsumedDepth(), isVerbose());
  }
  performBinaryOp(*other, *stable, o);
  return other;
}

void BinaryOpNode::stepInitHe()
{
  TcNode::stepInitHe();
  // The operation pairs slots tile by tile, so both inputs need the same tile sizes; only the
  // flattening convolution mode is exempt.
  if (!NeuralNetModes::isConvInternalStrideFlattening(getMode()) &&
      getInputMetadata(0).ttShape.getTileSizes() != getInputMetadata(1).ttShape.getTileSizes())
    always_assert_fail("getInputMetadata(0).ttShape.getTileSizes() == "
                       "getInputMetadata(1).ttShape.getTileSizes()",
                       __FILE__, __LINE__, "stepInitHe");
  outputMetadata.tensorDimensionMapping = binaryOpInfo.outputMapping;
}

} // namespace norvanta
