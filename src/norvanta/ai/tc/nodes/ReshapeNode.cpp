/*
 * Turns one input into a tensor of the same element count with new sizes, on plain values and on
 * encrypted tiles. Validation compares the element counts and publishes the output shape; the
 * encrypted setup then chooses how output dimensions map onto the input's packed dimensions,
 * trying cheap relabellings before a general rule. The encrypted pass relies on that stored
 * mapping, so setup has to come first. Batch sizes are filled in late, from the tensor at hand,
 * unless the circuit fixes them.
 */
#include "norvanta/ai/tc/nodes/ReshapeNode.h"

#include "norvanta/ai/ModelMode.h"
#include "norvanta/ai/tc/TensorCircuitConfig.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/InternalFlags.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/TTRemapOps.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>

namespace norvanta {

namespace {

// An empty list gives 1, the empty product.
int product(const std::vector<int>& sizes)
{
  int res = 1;
  for (int s : sizes)
    res *= s;
  return res;
}

// Works on its own copy, so the caller's shape is untouched, and the remaining sizes keep their
// order: [4, 1, 6] gives [4, 6].
std::vector<int> withoutOnes(std::vector<int> v)
{
  v.erase(std::remove(v.begin(), v.end(), 1), v.end());
  return v;
}

} // namespace

ReshapeNode::~ReshapeNode() = default;

std::streamoff ReshapeNode::save(std::ostream& out) const
{
  std::streamoff res = TcNode::save(out);
  res += newShape.save(out);
  BinIoUtils::writeBool(out, metadataOnly);
  // The base record and the shape report their own lengths; the 1 is the byte of the flag.
  return res + 1;
}

std::streamoff ReshapeNode::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  // The base record is parsed here but applied by commitBase, after the last read. Shape and flag
  // also wait in locals, so a read that throws leaves no half-loaded node. The order of reads must
  // follow save.
  const std::function<void()> commitBase = readBaseRecord(in);
  PlainShape shape;
  shape.load(in);
  const bool flag = BinIoUtils::readBool(in);
  commitBase();
  newShape = shape;
  metadataOnly = flag;
  return in.tellg() - start;
}

bool ReshapeNode::isElementwise() const
{
  const std::vector<TcNode*>& parents = inputNodes;
  always_assert(parents.size() == 1);
  // The shape is asked of the parent node itself rather than taken from inputShapes.
  return newShape == parents[0]->getOutputShape();
}

void ReshapeNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  const PlainShape& in = inputShapes.at(0);
  // Equal counts are the sole condition here: [2, 3, 4] into [6, 4] passes with 24 on both sides.
  // Whether a packing can hold the new shape is settled later, in stepInitHe.
  if (in.getNumElements() != newShape.getNumElements())
    throw std::runtime_error("NN reshape: existing shape " + in.toString(VERBOSITY_REGULAR) +
                             " and new shape " + newShape.toString(VERBOSITY_REGULAR) +
                             " have different number of elements");
  outputShape = newShape;
}

// With a fixed batch size the argument is ignored, which is why tcComputeForwardPlain may pass 0
// in that case.
std::vector<int> ReshapeNode::targetSizes(int batchSize) const
{
  if (getTensorCircuitConfig().fixedBatchSize)
    return newShape.getShape();
  return newShape.getShapeWithBatchSize(batchSize);
}

DoubleTensor ReshapeNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const
{
  NorvantaTimer timer("ReshapeNode::tcComputeForwardPlain");
  // The inputs are const, so the reshape is done in place on a copy.
  DoubleTensor res = inputs.at(0);
  const std::vector<int> sizes =
      targetSizes(getTensorCircuitConfig().fixedBatchSize ? 0 : res.getDimSize(0));
  res.reshape(sizes, false, false);
  return res;
}

void ReshapeNode::validateBatchDimValues(const std::vector<int>& targetShape,
                                         std::optional<int> batchDim) const
{
  if (getTensorCircuitConfig().fixedBatchSize || !batchDim.has_value())
    return;
  // findMapping pairs the batch dimension with the same index in both shapes, and heTargetSizes
  // reads the batch size from original dimension 0; both depend on the batch staying in front.
  always_assert(*batchDim == 0);
  always_assert(targetShape.at(*batchDim) == -1);
}

bool ReshapeNode::isPermutingReshape(std::vector<int> sourceShape, std::vector<int> targetShape,
                                     std::optional<int> batchDim) const
{
  // The source's batch entry is overwritten with the target's, so the batch cannot decide the
  // comparison. The parameters are copies, which makes this harmless to the caller. Despite the
  // name, the other sizes must come in the same order: [2, 3] into [3, 2] is refused.
  if (!getTensorCircuitConfig().fixedBatchSize && batchDim.has_value())
    sourceShape.at(*batchDim) = targetShape.at(*batchDim);
  return withoutOnes(sourceShape) == withoutOnes(targetShape);
}

// Walks both shapes once, with i marking the next unused dimension of secondShape. For firstShape
// [-1, 1, 8, 8], secondShape [-1, 8, 8, 1] and a dynamic batch at 0, the result is [0, -1, 1, 2].
std::vector<int> ReshapeNode::findMapping(const std::vector<int>& firstShape,
                                          const std::vector<int>& secondShape,
                                          std::optional<int> batchDim) const
{
  const bool fixedBatch = getTensorCircuitConfig().fixedBatchSize;
  std::vector<int> res;
  size_t i = 0;
  for (size_t j = 0; j < firstShape.size(); ++j) {
    if (!fixedBatch && batchDim.has_value() && static_cast<int>(j) == *batchDim) {
      res.push_back(static_cast<int>(j));
      ++i;
    } else if (firstShape[j] == 1) {
      res.push_back(-1);
    } else {
      // Skips dimensions of secondShape that do not match, which are unit ones once
      // isPermutingReshape has held. Because i never moves back, two equal sizes are paired in
      // order and not with the same dimension twice.
      while (secondShape.at(i) != firstShape[j])
        ++i;
      res.push_back(static_cast<int>(i));
      ++i;
    }
  }
  return res;
}

// Matches the shapes with two cursors: [4, 1, 6] into [4, 6, 1] gives the selection [0, 2, -1],
// where -1 stands for an inserted unit dimension. A false return happens before the output mapping
// is written, so the caller can go on to another rule.
bool ReshapeNode::reshapeAsSelectDims()
{
  const std::vector<int>& in = inputShapes.at(0).getShape();
  const std::vector<int>& target = newShape.getShape();
  std::vector<int> sel;
  size_t c = 0, b = 0;
  while (c < in.size() && b < target.size()) {
    // Equality is tested first, so a 1 facing a 1 keeps its input dimension instead of being
    // treated as dropped and inserted again.
    if (in[c] == target[b]) {
      sel.push_back(static_cast<int>(c));
      ++c;
      ++b;
    } else if (target[b] == 1) {
      sel.push_back(-1);
      ++b;
    } else if (in[c] == 1) {
      ++c;
    } else {
      return false;
    }
  }
  // One shape may run out first; what is left of the other must be all ones.
  for (; b < target.size(); ++b) {
    if (target[b] != 1)
      return false;
    sel.push_back(-1);
  }
  for (; c < in.size(); ++c)
    if (in[c] != 1)
      return false;
  TensorDimensionMapping m = getInputMapping();
  m.selectOriginalDims(sel);
  outputMetadata.tensorDimensionMapping = m;
  return true;
}

std::vector<int> ReshapeNode::buildOriginalSizesByLogicalOrder() const
{
  const TensorDimensionMapping& m = getInputMapping();
  const std::vector<int> sizes = getInputMetadata(0).ttShape.getOriginalSizes(false);
  std::vector<int> res;
  // An original dimension without packed dimensions adds nothing, and one split over several adds
  // a size for each. With the mapping {{1}, {}, {2, 0}} and packed sizes [2, 5, 3] the result is
  // [5, 3, 2].
  for (int d = 0; d < m.getOrigOrder(); ++d)
    for (int p : m.origToPackedDims(d))
      res.push_back(sizes.at(p));
  return res;
}

TensorDimensionMapping ReshapeNode::getMapping(const std::vector<std::vector<int>>& groups) const
{
  const TensorDimensionMapping& m = getInputMapping();
  std::vector<std::vector<int>> lists;
  // An empty group, which a target size of 1 produces, becomes an output dimension with no packed
  // dimension.
  for (const std::vector<int>& group : groups) {
    std::vector<int> packed;
    for (int d : group) {
      const std::vector<int>& p = m.origToPackedDims(d);
      packed.insert(packed.end(), p.begin(), p.end());
    }
    lists.push_back(packed);
  }
  return TensorDimensionMapping::createOriginalToPackedGeneral(
      lists, getInputMetadata(0).ttShape.getNumDims());
}

// Takes source sizes greedily until their product reaches each target size. [2, 3, 4] into [6, 4]
// gives the groups {0, 1} and {2}; [2, 3, 4] into [4, 6] fails, as the product jumps from 2 to 6
// and misses 4. The output mapping is set on success alone.
bool ReshapeNode::doesReshapeMergeConsecutiveDimensions(const std::vector<int>& sourceShape,
                                                        const std::vector<int>& targetShape)
{
  const int originalSize = product(sourceShape);
  const int targetSize = product(targetShape);
  always_assert(originalSize == targetSize);
  std::vector<std::vector<int>> groups;
  size_t i = 0;
  for (int t : targetShape) {
    if (i >= sourceShape.size())
      return false;
    std::vector<int> group;
    int p = 1;
    // A target entry of -1 never enters this loop and fails the comparison after it, so a shape
    // with a dynamic batch is not handled by this rule.
    while (t > p && i < sourceShape.size()) {
      group.push_back(static_cast<int>(i));
      p *= sourceShape[i];
      ++i;
    }
    if (p != t)
      return false;
    groups.push_back(group);
  }
  outputMetadata.tensorDimensionMapping = getMapping(groups);
  return true;
}

// Tries three relabellings in turn: moved unit dimensions, packed pieces that each become a
// dimension, and merged neighbours. On a false return the output mapping has not been touched.
bool ReshapeNode::attemptHandlingReshapseUsingMetadataChange()
{
  const std::optional<int> bd = inputShapes.at(0).getBatchDim();
  const std::vector<int>& in = inputShapes.at(0).getShape();
  const std::vector<int>& target = newShape.getShape();
  validateBatchDimValues(target, bd);
  if (isPermutingReshape(in, target, bd)) {
    TensorDimensionMapping m = getInputMapping();
    std::vector<int> sel = findMapping(target, in, bd);
    // Where the reshape only moves unit dimensions ([N, 8, 8, 1] to [N, 1, 8, 8]), it is
    // the transpose it stands for: each unit dimension keeps its packed dimension, which
    // a convolution's channels need, in order.
    const bool fixedBatch = getTensorCircuitConfig().fixedBatchSize;
    const auto unitDims = [&](const std::vector<int>& shape) {
      std::vector<int> res;
      for (int d = 0; d < static_cast<int>(shape.size()); ++d)
        if (shape[d] == 1 && (fixedBatch || !bd.has_value() || d != *bd))
          res.push_back(d);
      return res;
    };
    const std::vector<int> from = unitDims(in), to = unitDims(target);
    // Unit dimensions are paired by position, so the counts must agree. For [-1, 8, 8, 1] into
    // [-1, 1, 8, 8] the selection [0, -1, 1, 2] becomes [0, 3, 1, 2] if input dimension 3 is
    // mapped; otherwise its -1 stays.
    if (from.size() == to.size())
      for (size_t k = 0; k < to.size(); ++k)
        if (sel.at(to[k]) == -1 && from[k] < m.getOrigOrder() && m.isOrigDimMapped(from[k]))
          sel.at(to[k]) = from[k];
    m.selectOriginalDims(sel);
    outputMetadata.tensorDimensionMapping = m;
    return true;
  }
  // The target spells out the sizes of the packed pieces, so a dimension held in several pieces
  // can be split by giving each piece its own original dimension.
  if (buildOriginalSizesByLogicalOrder() == target) {
    outputMetadata.tensorDimensionMapping =
        TensorDimensionMapping::createWithSplitOrigDims(getInputMapping());
    return true;
  }
  return doesReshapeMergeConsecutiveDimensions(in, target);
}

void ReshapeNode::stepInitHe()
{
  TcNode::stepInitHe();
  // forwardHe returns a copy of the input in this case, so no mapping is derived.
  if (metadataOnly)
    return;
  try {
    initOutputMapping();
    checkTargetLayout();
  } catch (const std::exception& e) {
    // The layout's own words name packed dimensions the user never sees.
    std::throw_with_nested(std::runtime_error(
        "The reshape " + getName() + " of " + inputShapes.at(0).toString(VERBOSITY_REGULAR) +
        " into " + newShape.toString(VERBOSITY_REGULAR) +
        " cannot be computed under encryption: the packing of its input cannot hold the new "
        "shape (the plain network computes it). Reshape the samples before encrypting them, "
        "or export the model without this reshape"));
  }
}

bool ReshapeNode::usesSplitDims() const
{
  return getMode() == ModelMode::TRANSFORMER_MODE &&
         norvantaInternalFlags().transformerUseSplitDims();
}

std::vector<int> ReshapeNode::heTargetSizes(const TTShape& inputShape) const
{
  if (getTensorCircuitConfig().fixedBatchSize)
    return newShape.getShape();
  // The batch size comes from the packed dimension that holds original dimension 0 of this tensor.
  return targetSizes(
      inputShape.getDim(getInputMapping().origToPackedDim(0)).getOriginalSize());
}

void ReshapeNode::checkTargetLayout() const
{
  // The input's tiles are known before this node's dry run: a layout that cannot hold the
  // new shape is refused here, by the reshape's name, and not by the tiles' own words
  // halfway through the encrypted pass.
  const TTShape& in = getInputMetadata(0).ttShape;
  // Without a complete tile shape there is nothing to check yet, and the split-dimension path in
  // forwardHe does not call the layout engine.
  if (in.getNumDims() == 0 || in.isIncomplete() || usesSplitDims())
    return;
  // The returned shape is dropped; the call is made for the exception it throws when the layout
  // does not fit.
  TTRemapOps::getReshapeTarget(in, heTargetSizes(in), outputMetadata.tensorDimensionMapping);
}

void ReshapeNode::initOutputMapping()
{
  if (attemptHandlingReshapseUsingMetadataChange())
    return;
  if (usesSplitDims()) {
    if (newShape == inputShapes.at(0)) {
      outputMetadata.tensorDimensionMapping = getInputMapping();
      return;
    }
    if (reshapeAsSelectDims())
      return;
    always_assert(newShape.getOrder() == 3);
    always_assert(inputShapes.at(0).getOrder() == 3);
    // Original dimension 0 lies in packed dimension 1, dimension 1 has none, and dimension 2 spans
    // packed dimensions 2 and 0.
    const TensorDimensionMapping ex =
        TensorDimensionMapping::createOriginalToPackedGeneral({{1}, {}, {2, 0}}, 3);
    // The two branches undo each other. A smaller last dimension, as in [10, 1, 64] into [10, 4,
    // 16], goes from the spanning mapping to the permutation; otherwise the way is back. An input
    // with another mapping is refused by the assertions.
    if (newShape.getDimSize(2) < inputShapes.at(0).getDimSize(2)) {
      always_assert(getInputMapping() == ex);
      outputMetadata.tensorDimensionMapping = TensorDimensionMapping::createFromPerm({2, 0, 1});
    } else {
      if (getInputMapping() != TensorDimensionMapping::createFromPerm({2, 0, 1}))
        always_assert_fail("getInputMapping() == TensorDimensionMapping({2, 0, 1})", __FILE__,
                           __LINE__, __func__);
      outputMetadata.tensorDimensionMapping = ex;
    }
    return;
  }
  // The general rule keeps the leading original dimensions in place.
  const TensorDimensionMapping& inMapping = getInputMapping();
  std::vector<int> sel(newShape.getOrder(), -1);
  for (int i = 0; i < std::min(inMapping.getOrigOrder(), newShape.getOrder()); ++i)
    sel[i] = i;
  TensorDimensionMapping m = inMapping;
  m.selectOriginalDims(sel);
  // Dimensions larger than 1 that the selection left unmapped take the first free packed
  // dimension; unit dimensions can do without one.
  for (int d = 0; d < newShape.getOrder(); ++d)
    if (newShape.getDimSize(d) > 1 && !m.isOrigDimMapped(d))
      m.addMapping(d, {m.getFirstUnmappedPackedDim()});
  outputMetadata.tensorDimensionMapping = m;
}

std::shared_ptr<const CTileTensor> ReshapeNode::forwardHe(
    const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const
{
  NorvantaTimer timer("ReshapeNode::forwardHe");
  const CTileTensor& input = *inputs.at(0);
  const bool verbose = isVerbose();
  if (verbose)
    std::cout << "   Reshaping to " << newShape.toString(VERBOSITY_REGULAR) << std::endl;
  if (metadataOnly) {
    if (verbose)
      std::cout << "       NOP: metadata only" << std::endl;
    return std::make_shared<CTileTensor>(input);
  }
  const TensorDimensionMapping& inMapping = getInputMapping();
  const std::vector<int> sizes = heTargetSizes(input.getShape());
  // The tiles are copied as they are: the reshape lies wholly in the output mapping chosen by
  // initOutputMapping.
  if (usesSplitDims()) {
    if (verbose)
      std::cout << (newShape == inputShapes.at(0) ? "       NOP: no shape change"
                                                  : "       NOP: metadata only")
                << std::endl;
    return std::make_shared<CTileTensor>(input);
  }
  return std::make_shared<CTileTensor>(TTRemapOps::getReshape(
      input, sizes, inMapping, outputMetadata.tensorDimensionMapping, false, 1.0));
}

} // namespace norvanta
