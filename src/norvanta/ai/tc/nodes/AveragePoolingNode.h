#pragma once

#include "norvanta/ai/tc/TcNodeKind.h"
#include "norvanta/ai/tc/nodes/ConvInfo.h"
#include "norvanta/ai/tc/nodes/Sliding2DNode.h"

namespace norvanta {

/// Two-dimensional average pooling of a 4-D image. Under encryption it computes only the
/// window sums, with the interleaved tile convolution run without filters; the division
/// by the window size k is carried by the scale factor (output scale = k × input scale),
/// so it costs no multiplication. The plain pass divides every window by k, border
/// windows that overlap the padding included.
class AveragePoolingNode
    : public TcNodeKind<AveragePoolingNode, Sliding2DNode, AVERAGE_POOLING_NODE>
{
public:
  AveragePoolingNode();
  AveragePoolingNode(const AveragePoolingNode&) = default;
  ~AveragePoolingNode() override;

  /// The sliding-window record, then convInfo, physicalPadding and the three dims.
  std::streamoff save(std::ostream& out) const override;
  /// @throws as Sliding2DNode::load (the node is then unchanged).
  std::streamoff load(std::istream& in) override;
  /// The rows, columns and channels dims, convInfo, the output mapping and
  /// physicalPadding of the input layout.
  /// @throws std::out_of_range without an input node; the geometry's assertions.
  void stepInitHe() override;
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
  /// The window averages over the input's bounds (the encrypted window sums carry the
  /// window size in their scale).
  std::optional<TcValueBounds> boundValues(const std::vector<TcValueBounds>& inputs) const override
  {
    return boundNonNegativeSums(inputs);
  }
  /// "Mult Scalar" by the window size.
  ScaleInfo getScaleInfo() const override;
  /// The factors pass through unchanged: both lists become factors.
  void updatePerFeatureScaleFactors(const std::vector<double>& factors, bool forInput) override;
  /// @throws std::out_of_range for a bad index (nothing changes).
  void setInputScaleFactor(double factor, int index) override;
  /// @throws std::out_of_range without an input scale entry (nothing changes).
  void setOutputScaleFactor(double factor) override;
  bool propagatesPerFeatureScales() const override { return true; }
  /// 4. @throws assert_error unless the input is 4-D.
  int getMinApplicableTileOrder() const override;
  std::shared_ptr<const CTileTensor>
  forwardHe(const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const override;

  /// Sets physicalPadding; a zero padding leaves it as it was.
  void deduceTTConvolutionPhysicalPadding();
  TensorDimensionMapping getLayoutAfterPooling() const;

  /// filterRows × filterCols.
  int getWindowSize() const { return filterRows * filterCols; }
  /// Whether the maker of the layer averages a window that overlaps the padding over its
  /// cells inside the image alone (Keras's padding "same"): such a layer is refused
  /// where its padding is not zero, as the node divides every window by its size. Read
  /// only at import: the node's record keeps the padding it computes.
  void setAveragesInsideOnly(bool inside) { averagesInsideOnly = inside; }
  const ConvInfo& getConvInfo() const { return convInfo; }
  bool getPhysicalPadding() const { return physicalPadding; }
  int getRowsDim() const { return rowsDim; }
  int getColsDim() const { return colsDim; }
  int getChannelsDim() const { return channelsDim; }

private:
  /// @throws std::runtime_error naming the node and the padding when the maker averages
  ///         inside the image only (setAveragesInsideOnly) and the padding is not zero.
  void checkSettledPadding(const Padding2d& settled) const override;

  bool physicalPadding = false;
  bool averagesInsideOnly = false;
  ConvInfo convInfo;
  int32_t rowsDim = -1;
  int32_t colsDim = -1;
  int32_t channelsDim = -1;
};

} // namespace norvanta
