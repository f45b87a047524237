#pragma once

#include "norvanta/ai/tc/TcNodeKind.h"
#include "norvanta/ai/tc/nodes/ConvInfo.h"
#include "norvanta/ai/tc/nodes/Sliding2DNode.h"

#include <optional>
#include <tuple>
#include <utility>

namespace norvanta {

class TTConvFilters;

/// A two-dimensional convolution of a 4-D image by "filters" with an optional "bias" per
/// filter. Under encryption it runs in one of two packings, chosen by `interleaved`:
/// image-to-column (the first layer of a network packed so, or its batch-packing
/// variant), multiplying an input already laid out by window positions; or interleaved,
/// rotating the interleaved image tiles with filters prepared by TTConvFilters.
/// Of several groups, each filter reads the channels of its own group: one channel each
/// (depthwise, input channels = filters = groups) runs as its own packing, any other
/// division as a convolution over every channel whose filters are zero outside their group.
class ConvolutionNode : public TcNodeKind<ConvolutionNode, Sliding2DNode, CONVOLUTION_NODE>
{
public:
  ConvolutionNode();
  ConvolutionNode(const ConvolutionNode&) = default;
  ~ConvolutionNode() override;

  /// The sliding-window record, then the convolution's own fields (the prepared
  /// filters as a complete saved object when set).
  std::streamoff save(std::ostream& out) const override;
  /// @throws as Sliding2DNode::load; std::runtime_error "Expected input to contain an
  ///         object of type TTConvFilters. Instead found <name>", or the loaders'
  ///         errors. The node is then unchanged.
  std::streamoff load(std::istream& in) override;
  /// A copy that shares the prepared filters.
  int getNumParameters() const override;
  /// The sliding-window validation, weight shapes and output channels.
  /// @throws the errors of Sliding2DNode::stepValidateAndInitPlainInfo; std::runtime_error
  ///         "In node <id>: a convolution of <g> groups ..." for groups that do not
  ///         divide the input channels and the filters; std::invalid_argument naming the node for
  ///         fewer than one filter or group. Nothing changes on a refusal but the
  ///         input shapes.
  void stepValidateAndInitPlainInfo() override;
  /// "kernel" and, with a bias, "bias": the variables of a Keras convolution layer
  /// ("depthwise_kernel" in place of "kernel" for a DepthwiseConv2D layer).
  std::vector<std::string> kerasWeightNames() const override;
  /// "Conv2D", or "DepthwiseConv2D" (setKerasDepthwise).
  std::string kerasLayerClass() const override
  {
    return kerasDepthwise ? "DepthwiseConv2D" : "Conv2D";
  }
  /// "kernel" [rows, cols, channels per group, filters], with the last two swapped when
  /// there are several groups ("depthwise_kernel" [rows, cols, filters, 1], as the node
  /// keeps it), and "bias" [filters] as [1, filters].
  /// @throws std::runtime_error "Expecting shape ..." for a bias of another shape.
  std::vector<std::pair<int, DoubleTensor>>
  readKerasWeights(const KerasLayerWeights& layer) const override;
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
  /// The convolution over the input's bounds: every partial sum of a window within the
  /// window of magnitudes by |filters|, the bias added last.
  std::optional<TcValueBounds> boundValues(const std::vector<TcValueBounds>& inputs) const override;
  bool isOutputScaleIndependentOfInputScale() const override { return true; }
  ScaleInfo getScaleInfo() const override;
  /// Output factors always; input factors on an interleaved node only.
  /// @throws std::runtime_error "Setting per-feature input scales is supported for
  ///         convolution only in interleaved mode" (nothing changes).
  void updatePerFeatureScaleFactors(const std::vector<double>& factors, bool forInput) override;
  bool absorbsPerFeatureScales() const override { return true; }
  /// 5 interleaved, else 3. @throws assert_error unless the input is 4-D.
  int getMinApplicableTileOrder() const override;

  /// The packing's initialisation; ends by encoding the weights.
  /// @throws see stepInitHeImage2Col and stepInitHeInterleaved.
  void stepInitHe() override;
  void encryptWeights() override;
  std::map<int, int> getUsedTilesCiHistogram() const override;
  std::pair<int64_t, int64_t> getEstimatedMemoryUsageBytesForLazyMode() const override;
  /// Also releases this node's share of the prepared filters.
  void clearHeContext() override;
  /// @throws std::runtime_error for an interleaved node whose filters are not prepared.
  std::shared_ptr<const CTileTensor>
  forwardHe(const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const override;

  // ------------------------------------------------------------- derived quantities

  int getNumChannelsPerFilter() const;
  int getLogicalNumChannelsPerFilter() const;
  int getLogicalNumFilters() const;
  bool hasMultiGroups() const { return numGroups > 1; }
  /// Several groups of one channel and one filter each. Needs the input shapes.
  bool isDepthwise() const;
  /// The filters of several groups, kept [rows, cols, filters, channels per group], as
  /// [rows, cols, channels, filters] with zeros where a filter meets another group's
  /// channels; getGroupedFilters is its inverse. Need the input shapes.
  /// @throws assert_error for filters of another shape.
  DoubleTensor getDenseFilters(const DoubleTensor& grouped) const;
  DoubleTensor getGroupedFilters(const DoubleTensor& dense) const;

  // -------------------------------------------------------------- image to column

  /// Whether the input layout is image-to-column rather than batch packing.
  /// @throws assert_error "tileShape.getNumDims() >= 3".
  bool isImageToCol(const TTShape& tileShape) const;
  bool isBatchPackingMode() const;
  /// @throws std::invalid_argument through the tile shape's error report: "Convolution
  ///         input shape must be 3D", "... must have <n> slots", "... original size does
  ///         not equal expected: <n>", "... should have no duplicated values at dim 2".
  void validateInputShapeForImage2Col() const;
  /// @throws std::invalid_argument "Convolution node of image to column packing must
  ///         have an input in XYB__C dimension mapping".
  TensorDimensionMapping calculateOutputMappingForImage2Col() const;
  /// @throws the shape assertion for filters of more than one input channel or a bias
  ///         of another shape; assert_error with input per-feature factors.
  void encryptWeightsRegularConvolution();
  void initFilters(const DoubleTensor& filters, const std::optional<DoubleTensor>& bias);
  /// Interleaved: the filters and bias read back from their prepared packing, in the
  /// plain shapes (a depthwise convolution's filters [rows, cols, channels, 1]); otherwise
  /// the node base's decryption.
  /// @throws std::runtime_error for filters that are not prepared, or a packing spread
  ///         over several channel dimensions.
  void decryptDecode(TcNode& dst) const override;
  /// Folds the decrypted image-to-column weights (one filter copy per output position,
  /// scaled as encoded) back into "filters" [rows, cols, 1, filters] and "bias"
  /// [1, filters]; nothing for an interleaved node.
  void decryptDecodeKindFields(TcNode& dst) const override;
  std::pair<TTShape, TTShape> buildFiltersAndBiasesShapes() const;
  std::pair<DoubleTensor, std::optional<DoubleTensor>>
  buildFiltersAndBiasesTensors(const DoubleTensor& filters,
                               const std::optional<DoubleTensor>& bias) const;
  /// The positions and filters of a channels-first image-to-column convolution whose
  /// features reach node's output unmixed (through flattening and activations, node
  /// itself included): that convolution emits them position by position, filter
  /// fastest, in either packing (batch packing too), where the plain flatten runs
  /// filter by filter. nullopt for any other node,
  /// whose features keep the plain order.
  static std::optional<std::pair<int, int>> getPositionFirstFeatures(const TcNode& node);
  /// t with its dimension dim of positions·filters features reordered from the plain
  /// order (filter by filter) to the convolution's (position by position), or back.
  /// @throws assert_error unless dim holds positions·filters entries.
  static DoubleTensor reorderPositionFirstFeatures(const DoubleTensor& t, int dim, int positions,
                                                   int filters, bool toPositionFirst);
  std::shared_ptr<const CTileTensor>
  forwardHeImage2Col(const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const;

  // ----------------------------------------------------- interleaved layout geometry

  /// The packed dimensions of the image rows, columns and channels of node's first input.
  /// @throws the mapping's error for a dimension not mapped to one packed dimension.
  static int getRowsDim(const TensorDimensionMapping& mapping, const TcNode& node);
  static int getColsDim(const TensorDimensionMapping& mapping, const TcNode& node);
  static int getChannelsDim(const TensorDimensionMapping& mapping, const TcNode& node);
  /// The external size of an interleaved image dimension whose tiles the stride steps
  /// over evenly and whose outputs, outputSize of them, the tiles that the stride keeps
  /// hold (with padding the last windows may start past the image): a multiple of the
  /// stride, or the original size, where each element sits alone in its tile.
  static int getRequiredExternalSize(const TTDim& dim, int stride, int outputSize);
  /// Whether dim's external size serves as getRequiredExternalSize's does.
  static bool isCurrExternalSizeOk(const TTDim& dim, int stride, int outputSize);
  /// -1 when the dimension's external size can stay.
  static int getModifiedInterleavedExternalSize(const std::string& mode, const TTDim& dim,
                                                int stride, int outputSize);
  /// (stride across tiles, internal stride).
  /// @throws assert_error in an internal-stride mode for a dimension that is not
  ///         interleaved, or a stride or external size that is not a power of 2.
  static std::pair<int, int> calculateStrideInfo(const std::string& mode, const TTDim& dim,
                                                 int stride, int outputSize);
  /// (internal stride, stride across tiles, modified external size).
  /// @throws assert_error "dim.isInterleaved()"; as calculateStrideInfo.
  static std::tuple<int, int, int>
  calculateConvInfoForDim(const std::string& mode, const TTDim& dim, int stride, int outputSize);
  static ConvInfo calculateConvInfo(const std::string& mode, const TTShape& inputShape,
                                    const TensorDimensionMapping& inputMapping,
                                    const Sliding2DNode& node);
  /// Every run of unmapped packed dimensions merged into one.
  static TensorDimensionMapping getFlattenedTensorLayout(const TensorDimensionMapping& mapping);
  /// Merges the tensor's runs of unmapped dimensions as getFlattenedTensorLayout does.
  static void flattenCTileTensor(CTileTensor& tensor, const TensorDimensionMapping& mapping);
  /// The packed-to-original list with an unmapped entry inserted after the rows and
  /// after the columns, where internal strides add a dimension.
  static std::vector<std::optional<int>>
  insertInternalStrideDims(std::vector<std::optional<int>> packedToOrig, int rowsDim, int colsDim);
  /// Whether padding can be held in the unused slots of the input layout once it is
  /// remapped as info says, or cleared when clear is set.
  /// @throws assert_error "inputShapeCopy.getDim(dim).isInterleaved()".
  static bool deducePhysicalPadding(const TTShape& inputShape, const ConvInfo& info,
                                    const Padding2d& padding, int rowsDim, int colsDim, bool clear);

  /// The packed dimension that will hold the filters; -1 for none.
  /// @throws std::runtime_error "Internal: unsupported input layout for
  ///         ConvInternalStrideFlattening mode: <mapping>".
  int getFiltersDim() const;
  TensorDimensionMapping calculateOutputMappingInterleavedAfterConv() const;
  TensorDimensionMapping calculateOutputMappingInterleaved() const;
  /// Sets physicalPadding; a zero padding leaves it as it was.
  void deduceTTConvolutionPhysicalPadding();
  bool requiresClearIfNoPhysicalPadding() const;
  bool requiresClear() const;
  bool requiresDuplicate() const;

  // ------------------------------------------------------------------- interleaved

  void setFiltersAndBiasesChainIndexesForInterleaved();
  /// @throws the shape assertion for weights of the wrong shape; std::invalid_argument
  ///         "Cannot inverse vector that contains zero value(s)".
  void encryptWeightsInterleaved();
  void initFiltersInterleaved(DoubleTensor& filters, std::optional<DoubleTensor>& bias);
  std::shared_ptr<const CTileTensor>
  forwardHeInterleaved(const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const;

  // ---------------------------------------------------------------------- accessors

  int getNumFilters() const { return numFilters; }
  void setNumFilters(int n) { numFilters = n; }
  int getNumGroups() const { return numGroups; }
  void setNumGroups(int n) { numGroups = n; }
  bool getHasBias() const { return hasBias; }
  void setHasBias(bool b) { hasBias = b; }
  bool isInterleaved() const { return interleaved; }
  void setInterleaved(bool b) { interleaved = b; }
  /// Whether the weights are read from a Keras DepthwiseConv2D layer rather than a
  /// Conv2D one. Read only with the weights: the node's record keeps the filters.
  void setKerasDepthwise(bool b) { kerasDepthwise = b; }
  const std::shared_ptr<TTConvFilters>& getConvFilters() const { return convFilters; }
  const ConvInfo& getConvInfo() const { return convInfo; }
  bool getLowerInputChainIndex() const { return lowerInputChainIndex; }
  int getRowsDim() const { return rowsDim; }
  int getColsDim() const { return colsDim; }
  int getChannelsDim() const { return channelsDim; }
  int getFiltersDimField() const { return filtersDim; }
  bool getPhysicalPadding() const { return physicalPadding; }

private:
  /// The plain convolution of `input` by `filters`, laid out as the node keeps its
  /// weights, plus the bias where given.
  DoubleTensor convolve(const DoubleTensor& input, const DoubleTensor& filters,
                        const std::optional<DoubleTensor>& bias) const;
  void stepInitHeImage2Col();
  void stepInitHeInterleaved();
  bool needsMasksInterleaved() const;
  /// @throws std::invalid_argument naming the node for fewer than one filter or group.
  void checkFiltersAndGroups() const;

  int32_t numFilters = -1;
  int32_t numGroups = 1;
  bool hasBias = true;
  bool interleaved = false;
  bool kerasDepthwise = false;
  std::shared_ptr<TTConvFilters> convFilters;
  ConvInfo convInfo;
  bool lowerInputChainIndex = false;
  int32_t rowsDim = -1;
  int32_t colsDim = -1;
  int32_t channelsDim = -1;
  int32_t filtersDim = -1;
  bool physicalPadding = false;
};

} // namespace norvanta
