/*
 * Works out how a circuit's tensors are laid over tiles before the packing steps run. deduceInfo
 * first settles where per-feature scales travel, then finds the external sizes the convolution
 * mode needs, writes the input node's metadata from that layout and finally applies the packing
 * step for the mode. The size search may find no fitting layout, which is reported as a false
 * result and not as an error. markInterleavedNodes is a separate static pass that flags the
 * convolution and fully connected nodes whose packing is interleaved.
 */
#include "norvanta/ai/nn/NeuralNetBuilder.h"
#include "norvanta/ai/ModelMode.h"
#include "norvanta/ai/nn/NeuralNet.h"
#include "norvanta/ai/tc/NeuralNetModes.h"
#include "norvanta/ai/tc/TensorCircuit.h"
#include "norvanta/ai/tc/nodes/ConvolutionNode.h"
#include "norvanta/ai/tc/nodes/FcNode.h"
#include "norvanta/ai/tc/nodes/FlattenNode.h"
#include "norvanta/ai/tc/nodes/Sliding2DNode.h"
#include "norvanta/ai/tc/steps/StepCustomGenPacking.h"
#include "norvanta/ai/tc/steps/StepPacking.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/MathUtils.h"
#include "norvanta/base/Warnings.h"

#include <algorithm>
#include <climits>
#include <iostream>
#include <vector>

namespace norvanta {

namespace {

// The size of the image axis of a shape: its height for rows, else its width.
int axisSize(const PlainShape& shape, bool rows, bool channelsLast)
{
  return rows ? shape.getHeight(channelsLast) : shape.getWidth(channelsLast);
}

// Along one image axis: the external size, the part of it the data occupies and the
// stride accumulated so far.
struct AxisPlan
{
  int external = 0;
  int used = 0;
  int stride = 0;
  bool operator==(const AxisPlan& o) const
  {
    return external == o.external && used == o.used && stride == o.stride;
  }
};

} // namespace

NeuralNetBuilder::NeuralNetBuilder(const NeuralNet& net, TensorCircuit& circuit,
                                   const TTShape& tileLayout)
    : net(net), tileLayout(tileLayout), circuit(circuit)
{
  // Checked up front because the later steps read the mode, the input layout and the HE context
  // from the network.
  net.validateInit();
}

void NeuralNetBuilder::markInterleavedNodes(TensorCircuit& circuit, const std::string& modeName)
{
  // Image-to-column packing leaves every node unmarked.
  if (modeName == NeuralNetModes::convImageToCol)
    return;
  for (int i = 0; i < circuit.getNumNodes(); ++i) {
    TcNode& node = circuit.getNode(i);
    if (auto* conv = node.as<ConvolutionNode>()) {
      conv->setInterleaved(true);
    } else if (const auto* flatten = node.as<FlattenNode>();
               flatten != nullptr && !flatten->flattensPhysically(modeName)) {
      // A flatten that does not physically rearrange its data passes the interleaved order on, so
      // the fully connected nodes reading it must expect that order. Any other kind of reader
      // trips the assertion.
      for (TcNode* neighbor : node.getOutputNodes()) {
        always_assert(neighbor->getType() == FULLY_CONNECTED_NODE);
        neighbor->as<FcNode>()->setInterleaved(true);
      }
    }
  }
}

bool NeuralNetBuilder::deduceInfo()
{
  calcPerFeatureScalesPropagations();
  for (int i = 0; i < circuit.getNumNodes(); ++i)
    circuit.getNode(i).initScaleHandlingMembers();
  const std::optional<TTShape> layout = getTileLayoutWithRequiredExternalSizes();
  // With no fitting layout the tile layout and input metadata stay untouched, but the scale
  // settings made above remain on the circuit.
  if (!layout.has_value())
    return false;
  // Stored before the metadata is computed, since the input's tile shape is built from this
  // member.
  tileLayout = *layout;
  computeInputMetadata();
  if (net.getMode().name == ModelMode::CUSTOM_GENERATION_MODE)
    StepCustomGenPacking(circuit).apply();
  else
    StepPacking(circuit).apply();
  return true;
}

void NeuralNetBuilder::calcPerFeatureScalesPropagations()
{
  for (int i : circuit.getTopologicalOrder()) {
    TcNode& node = circuit.getNode(i);
    // Forward is tried first, so backward is chosen only when some forward path fails. When both
    // fail, the node keeps its scales and pays with an explicit multiplication.
    if (!node.initiatesPerFeatureScales()) {
      node.setPerFeatureScalesPropagation(NO_PROPAGATION);
    } else if (isPerFeatureScalesPropagationPossible(i, true)) {
      node.setPerFeatureScalesPropagation(FORWARD_PROPAGATION);
    } else if (isPerFeatureScalesPropagationPossible(i, false)) {
      node.setPerFeatureScalesPropagation(BACKWARD_PROPAGATION);
    } else {
      node.setPerFeatureScalesPropagation(NO_PROPAGATION);
      if (net.isVerbose())
        warn(WarningKind::PERFORMANCE, "NeuralNetBuilder",
             "a layer that requires per-feature scales exists in a location that does not "
             "allow scales propagation. This will result in explicit multiplication that "
             "consumes chain index.");
    }
  }
}

bool NeuralNetBuilder::isPerFeatureScalesPropagationPossible(int index, bool forward) const
{
  const TcNode& node = circuit.getNode(index);
  const std::vector<TcNode*>& neighbors = forward ? node.getOutputNodes() : node.getInputNodes();
  // Going forward, a node without readers has nowhere to send its scales. Going backward, the walk
  // needs exactly one input to follow.
  if (forward ? neighbors.empty() : neighbors.size() != 1)
    return false;
  // Every neighbour must either absorb the scales or pass them on to neighbours for which the same
  // holds. One blocked branch makes the whole direction impossible.
  for (const TcNode* n : neighbors) {
    if (n->absorbsPerFeatureScales())
      continue;
    if (!n->propagatesPerFeatureScales() ||
        !isPerFeatureScalesPropagationPossible(n->getIndexId(), forward))
      return false;
  }
  return true;
}

std::optional<TTShape> NeuralNetBuilder::getTileLayoutWithRequiredExternalSizes() const
{
  const std::string& mode = net.getMode().name;
  // Without sliding windows, or in image-to-column mode, no external size is imposed and the given
  // layout is used as it is.
  if (circuit.getNumNodesOf<Sliding2DNode>() == 0 ||
      mode == NeuralNetModes::convImageToCol)
    return tileLayout;
  TTShape res = tileLayout;
  const bool flattening = NeuralNetModes::isConvInternalStrideFlattening(mode);
  if (!flattening)
    res.setAllInterleaved();
  if (!NeuralNetModes::isConvInterExtSizePlan(mode) && !NeuralNetModes::isConvInternalStride(mode))
    return res;
  const TensorDimensionMapping layout = net.getInputLayout();
  always_assert(net.getInputLayout().getOrigOrder() == 4);
  const bool channelsLast = circuit.getConfig().channelsLast;
  const PlainShape& in = circuit.getNode(circuit.getInputNodeIndex()).getInputShapes().at(0);
  const int rowsDim = layout.origToPackedDim(in.getHeightDim(channelsLast));
  const int colsDim = layout.origToPackedDim(in.getWidthDim(channelsLast));
  // Flattening modes interleave only the two image dimensions; the others were already interleaved
  // throughout above.
  if (flattening) {
    res.getDim(rowsDim).setInterleaved(true, 1);
    res.getDim(colsDim).setInterleaved(true, 1);
  }
  const std::optional<int> rows =
      calculateRequiredExternalSize(mode, tileLayout.getDim(rowsDim).getTileSize(), true);
  const std::optional<int> cols =
      calculateRequiredExternalSize(mode, tileLayout.getDim(colsDim).getTileSize(), false);
  // Both axes must succeed, as the layout needs a size for rows and for columns.
  if (!rows.has_value() || !cols.has_value())
    return std::nullopt;
  res.getDim(rowsDim).setInterleavedExternalSize(*rows);
  res.getDim(colsDim).setInterleavedExternalSize(*cols);
  return res;
}

std::optional<int> NeuralNetBuilder::calculateRequiredExternalSize(const std::string& modeName,
                                                                   int tileSize, bool rows) const
{
  if (NeuralNetModes::isConvInterExtSizePlan(modeName))
    return calculateRequiredExternalSizePlan(tileSize, rows);
  const PlainShape& in = circuit.getNode(circuit.getInputNodeIndex()).getInputShapes().at(0);
  const int size = axisSize(in, rows, circuit.getConfig().channelsLast);
  // An axis of 40 over tiles of 8 needs 5 tiles, which becomes 8; an axis of 28 needs 4 and stays
  // 4.
  return static_cast<int>(MathUtils::roundUpToPowerOf2(
      static_cast<uint64_t>(MathUtils::integerDivisionCeil(size, tileSize))));
}

std::optional<int> NeuralNetBuilder::calculateRequiredExternalSizePlan(int tileSize,
                                                                       bool rows) const
{
  const bool channelsLast = circuit.getConfig().channelsLast;
  std::vector<AxisPlan> plan(circuit.getNumNodes());
  int leadingExternal = INT32_MAX;
  const int inputIndex = circuit.getInputNodeIndex();
  const int leadingIndex = circuit.getLeadingFirstNodeIndex();
  for (int i : circuit.getTopologicalOrder()) {
    // The input's entry is filled in when the leading node is reached, because the leading node's
    // padding affects it.
    if (i == inputIndex)
      continue;
    const TcNode& node = circuit.getNode(i);
    AxisPlan cur;
    if (i == leadingIndex) {
      int size = axisSize(node.getInputShapes().at(0), rows, channelsLast);
      if (const auto* sliding = node.as<Sliding2DNode>()) {
        const Padding2d& pad = sliding->getPadding();
        const int p = rows ? std::max(pad.up, pad.down) : std::max(pad.left, pad.right);
        // Padding is counted only if the padded axis needs no more tiles than it has elements.
        // Size 28, padding 1 and tile size 8 need 4 tiles, so the size becomes 29. Size 1, padding
        // 2 and tile size 1 would need 3, so the padding is left out.
        if (size >= MathUtils::integerDivisionCeil(size + p, tileSize))
          size += p;
      }
      leadingExternal = MathUtils::integerDivisionCeil(size, tileSize);
      plan.at(inputIndex) = {leadingExternal, leadingExternal, 1};
      cur = plan.at(inputIndex);
    } else {
      const std::vector<TcNode*>& inputs = node.getInputNodes();
      cur = plan.at(inputs.at(0)->getIndexId());
      if (inputs.size() > 1) {
        const std::vector<TcNode*>& inputNodes = inputs; // named for the assertion's text
        always_assert(inputNodes.size() == 2);
        // Two operands can be combined only if external size, used part and accumulated stride all
        // agree; otherwise no layout fits.
        if (!(plan.at(inputs.at(1)->getIndexId()) == cur))
          return std::nullopt;
      }
    }
    if (const auto* sliding = node.as<Sliding2DNode>()) {
      const Sliding2DNode& s = *sliding;
      const int originalSize = axisSize(node.getInputShapes().at(0), rows, channelsLast);
      const int currExternalSize = cur.used;
      always_assert(originalSize >= currExternalSize);
      const int outSize = axisSize(node.getOutputShape(), rows, channelsLast);
      // Once the used part equals the axis size, or the output shrinks to one element, later nodes
      // no longer influence the result and the search ends here.
      if (cur.used == originalSize || outSize <= 1)
        return cur.external;
      const int stride = rows ? s.getStrideRows() : s.getStrideCols();
      cur.stride *= stride;
      if (cur.used % stride == 0) {
        cur.used /= stride;
      } else {
        // When the stride does not divide the used part, the leading size is raised to the next
        // multiple of the accumulated stride. From a leading size of 5, stride 2 gives external 6
        // and used 3; a further stride 2 accumulates to 4 and gives external 8 and used 2.
        cur.external = leadingExternal + cur.stride - (leadingExternal % cur.stride);
        cur.used = cur.external / cur.stride;
      }
      // The used part may not exceed the output's size, which keeps the assertion above true for a
      // following window on that output.
      cur.used = std::min(cur.used, outSize);
    }
    plan.at(i) = cur;
  }
  return plan.at(circuit.getLastNodeIndex()).external;
}

void NeuralNetBuilder::computeInputMetadata()
{
  TcNode& input = circuit.getNode(circuit.getInputNodeIndex());
  HeTensorMetadata& md = input.getOutputMetadata();
  md.tensorDimensionMapping = net.getInputLayout();
  md.scaleFactor = 1.0;
  md.chainIndex = net.getHeContext().getAutomaticBootstrapping() ? net.getBaseChainIndex() : 100;
  const TcNode& leading = circuit.getNode(circuit.getLeadingFirstNodeIndex());
  const bool channelsLast = circuit.getConfig().channelsLast;
  const auto* leadingConv = leading.as<ConvolutionNode>();
  if (leadingConv != nullptr && leadingConv->isImageToCol(tileLayout)) {
    const ConvolutionNode& conv = *leadingConv;
    TTShape shape = tileLayout.getIncompleteTileSizesAndInterleaved();
    const PlainShape& out = conv.getOutputShape();
    // Dimension 0 holds one filter window and dimension 1 every output position for every filter.
    // A 3x3 filter with a 26x26 output and 4 filters gives sizes 9 and 2704.
    shape.getDim(0).setOriginalSize(conv.getFilterRows() * conv.getFilterCols(), false);
    shape.getDim(1).setOriginalSize(
        out.getHeight(channelsLast) * out.getWidth(channelsLast) * conv.getNumFilters(), false);
    if (circuit.getConfig().fixedBatchSize)
      shape.getDim(2).setOriginalSize(conv.getInputShapes().at(0).getDimSize(0), false);
    md.ttShape = shape;
    md.plainShape.setBatchDim(0);
    md.fillPlainFromOrigSizes();
    return;
  }
  std::vector<int> sizes = leading.getInputShapes().at(0).getShape();
  // A batch size of 0 is replaced by the dynamic batch marker before the tile shape is built.
  if (sizes.at(0) == 0)
    sizes.at(0) = PlainShape::DYNAMIC_SIZED_BATCH_DIM;
  md.ttShape = md.tensorDimensionMapping.buildSimpleTtShape(PlainShape(sizes, 0), tileLayout, true);
}

} // namespace norvanta
