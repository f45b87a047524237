/*
 * Decides which tile layouts a network can be packed in, and how the dimensions of its input map
 * to tile dimensions. getModelModes returns one fixed mode for a known subclass; otherwise it
 * starts with the regular mode and adds the convolution modes that apply, each with the smallest
 * tile order that suits the circuit. A mode records its name, tile order and batch dimension but
 * not its mapping, so getInputLayout derives the mapping again from the name and order. The two
 * methods must therefore pair modes and layouts in the same way.
 */
#include "norvanta/ai/nn/NeuralNet.h"
#include "norvanta/ai/nn/NeuralNetArch.h"
#include "norvanta/ai/nn/NeuralNetBuilder.h"
#include "norvanta/ai/tc/NeuralNetModes.h"
#include "norvanta/ai/nn/NeuralNetPlain.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/InternalFlags.h"

#include <algorithm>
#include <stdexcept>

namespace norvanta {

namespace {

// Original dim 0 nowhere, 1 on packed 1, 2 split over packed 2 and 0.
TensorDimensionMapping splitTransformerMapping()
{
  // The outer list is indexed by original dimension and each inner list names packed ones. The
  // batch, dimension 0, has an empty list, which buildMode treats as a mode without a batch
  // dimension to record.
  return TensorDimensionMapping::createOriginalToPackedGeneral({{}, {1}, {2, 0}}, 3);
}

TensorDimensionMapping imageToColMapping(bool channelsLast)
{
  return channelsLast ? TensorDimensionMapping::TENSOR_DIM_MAPPING_XYB_C_CHANNELS_LAST
                      : TensorDimensionMapping::TENSOR_DIM_MAPPING_XYB_C;
}

} // namespace

std::vector<ModelMode> NeuralNet::getModelModes(const PlainModel& plainModel) const
{
  // A plain model of another class makes this reference cast throw std::bad_cast.
  const auto& plain = dynamic_cast<const NeuralNetPlain&>(plainModel);
  const TensorCircuit& circuit = plain.getTensorCircuit();
  circuit.validateLegalSimpleCircuit();
  const PlainShape shape = circuit.getNode(circuit.getInputNodeIndex()).getInputShapes().at(0);
  const bool channelsLast = plain.getNeuralNetContext().getConfig().getChannelsLast();
  const std::string subclass = plain.getHyperParams().modelSubclass();
  if (subclass == "bert")
    return {buildMode(ModelMode::TRANSFORMER_ORDER, ModelMode::TRANSFORMER_MODE,
                      getTransformerMapping())};
  if (subclass == "custom_generation")
    return {buildMode(ModelMode::CUSTOM_GENERATION_ORDER, ModelMode::CUSTOM_GENERATION_MODE,
                      splitTransformerMapping())};
  if (!subclass.empty())
    throw std::invalid_argument("Unrecognized NN subclass: " + subclass);

  const NeuralNetArch arch;
  std::vector<ModelMode> res;
  int n = getMinApplicableTileOrder(circuit, NeuralNetModes::regular);
  // This mode is not optional: if the input has more dimensions than n, getRegularLayout throws
  // and no mode is returned at all, even if a later one would apply.
  res.push_back(buildMode(n, NeuralNetModes::getRegularName(n),
                          getRegularLayout(n, shape, channelsLast)));
  if (arch.isConvInterExtSizePlanModeApplicable(circuit)) {
    // The order is worked out afresh for each mode, because the circuit is aligned differently for
    // each and may need another number of tile dimensions.
    n = getMinApplicableTileOrder(circuit, NeuralNetModes::convInterExtSizePlan);
    res.push_back(buildMode(n, NeuralNetModes::getConvInterExtSizePlanName(n),
                            getRegularLayout(n, shape, channelsLast)));
  }
  if (arch.isConvInternalStrideFlatteningModeApplicable(circuit)) {
    n = getMinApplicableTileOrder(circuit, NeuralNetModes::convInternalStrideFlattening);
    res.push_back(buildMode(n, NeuralNetModes::getConvInternalStrideFlatteningName(n),
                            getConvInternalStrideFlatteningLayout(n, shape, channelsLast)));
  }
  if (plain.getNeuralNetContext().getConfig().getAllowConvInternalStride() &&
      arch.isConvInternalStrideModeApplicable(circuit)) {
    n = getMinApplicableTileOrder(circuit, NeuralNetModes::convInternalStride);
    res.push_back(buildMode(n, NeuralNetModes::getConvInternalStrideName(n),
                            getRegularLayout(n, shape, channelsLast)));
  }
  // The image-to-column mappings are fixed constants rather than built for a given order, so the
  // mode is offered just when the circuit needs exactly three tile dimensions. The order is
  // computed only after the mode is found applicable.
  if (arch.isConvImageToColModeApplicable(circuit) &&
      getMinApplicableTileOrder(circuit, NeuralNetModes::convImageToCol) == 3)
    res.push_back(buildMode(3, NeuralNetModes::convImageToCol, imageToColMapping(channelsLast)));
  always_assert(!res.empty());
  return res;
}

ModelMode NeuralNet::buildMode(int tileDims, const std::string& name,
                               const TensorDimensionMapping& layout)
{
  ModelMode mode;
  mode.name = name;
  mode.tileDims = tileDims;
  // Looks up where the batch went. A regular layout with four tile dimensions puts it on packed
  // dimension 3, so inputsBatchDim becomes 3; the split transformer mapping gives an empty list
  // and the field keeps its default. A batch spread over several packed dimensions fails the
  // assertion, as the field holds one index.
  const std::vector<int>& dims = layout.origToPackedDims(0);
  if (!dims.empty()) {
    always_assert(dims.size() == 1);
    mode.inputsBatchDim = dims[0];
  }
  return mode;
}

// Every node must fit the same tile, so the result is the largest of the nodes' own minimums:
// minimums of 3, 4 and 3 give 4. A circuit without nodes gives -1.
int NeuralNet::getMinApplicableTileOrder(const TensorCircuit& circuit, const std::string& modeName)
{
  // Alignment and marking are specific to one mode, so they work on a copy; getModelModes passes
  // the same circuit again for the next mode. Marking comes after alignment and sees the aligned
  // nodes.
  TensorCircuit copy(circuit);
  NeuralNetArch().alignToMode(modeName, copy);
  NeuralNetBuilder::markInterleavedNodes(copy, modeName);
  int res = -1;
  for (int i = 0; i < copy.getNumNodes(); ++i)
    res = std::max(res, copy.getNode(i).getMinApplicableTileOrder());
  return res;
}

TensorDimensionMapping NeuralNet::getRegularLayout(int tileDims, const PlainShape& shape,
                                                   bool channelsLast)
{
  const int order = shape.getOrder();
  if (order > tileDims)
    throw std::runtime_error("Cannot pack input shape " + shape.toString(VERBOSITY_REGULAR) +
                             " into a tile with " + std::to_string(tileDims) + " dimensions");
  // An entry left unset is a tile dimension that no input dimension occupies. With five tile
  // dimensions and channels, height and width as dimensions 1, 2 and 3, the result is {1, 2, 3,
  // unset, 0}.
  std::vector<std::optional<int>> packedToOrig(tileDims);
  if (order == 4) {
    packedToOrig[0] = shape.getChannelsDim(channelsLast);
    packedToOrig[1] = shape.getHeightDim(channelsLast);
    packedToOrig[2] = shape.getWidthDim(channelsLast);
  } else {
    // The non-batch dimensions move down by one place: a 2D input in three tile dimensions gives
    // {1, unset, 0}, a 3D one gives {1, 2, 0}.
    for (int i = 1; i < order; ++i)
      packedToOrig[i - 1] = i;
  }
  // The batch takes the last tile dimension. The order check above ensures that this slot is not
  // one already filled, since the other dimensions use at most the first order - 1 slots.
  packedToOrig[tileDims - 1] = 0;
  return TensorDimensionMapping(packedToOrig);
}

// Differs from the regular layout in putting height before channels. A channels-first input in
// four tile dimensions gives {2, 1, 3, 0}; with five, slot 3 stays unset.
TensorDimensionMapping NeuralNet::getConvInternalStrideFlatteningLayout(int tileDims,
                                                                        const PlainShape& shape,
                                                                        bool channelsLast)
{
  always_assert(shape.getOrder() == 4);
  always_assert(tileDims == 4 || tileDims == 5);
  std::vector<std::optional<int>> packedToOrig(tileDims);
  packedToOrig[0] = shape.getHeightDim(channelsLast);
  packedToOrig[1] = shape.getChannelsDim(channelsLast);
  packedToOrig[2] = shape.getWidthDim(channelsLast);
  packedToOrig[tileDims - 1] = 0;
  return TensorDimensionMapping(packedToOrig);
}

TensorDimensionMapping NeuralNet::getTransformerMapping()
{
  // The flag is read at each call, so it must not change between getModelModes and getInputLayout,
  // or the batch dimension recorded in the mode would disagree with the layout. The unsplit
  // mapping below puts the batch on packed dimension 2; the split one records none.
  if (norvantaInternalFlags().transformerUseSplitDims())
    return splitTransformerMapping();
  return TensorDimensionMapping(std::vector<std::optional<int>>{2, 1, 0});
}

TensorDimensionMapping NeuralNet::getInputLayout() const
{
  validateInit();
  const PlainShape& shape =
      tensorCircuit.getNode(tensorCircuit.getInputNodeIndex()).getInputShapes().at(0);
  const bool channelsLast = neuralNetContext.getConfig().getChannelsLast();
  const std::string& name = getMode().name;
  const int n = getMode().tileDims;
  if (name == ModelMode::CUSTOM_GENERATION_MODE)
    return splitTransformerMapping();
  if (name == ModelMode::TRANSFORMER_MODE)
    return getTransformerMapping();
  if (name == NeuralNetModes::convImageToCol)
    return imageToColMapping(channelsLast);
  // Names from here on depend on the tile order, so they are rebuilt from the mode's own order and
  // compared. A name whose order disagrees with tileDims matches none of them and ends in the
  // exception.
  if (name == NeuralNetModes::getConvInternalStrideFlatteningName(n))
    return getConvInternalStrideFlatteningLayout(n, shape, channelsLast);
  if (name == NeuralNetModes::getRegularName(n) ||
      name == NeuralNetModes::getConvInterExtSizePlanName(n) ||
      name == NeuralNetModes::getConvInternalStrideName(n))
    return getRegularLayout(n, shape, channelsLast);
  throw std::runtime_error("Unknown or unsupported NN mode " + name);
}

} // namespace norvanta
