#pragma once

#include "norvanta/ai/tc/TcNode.h"
#include "norvanta/math/Padding2d.h"

namespace norvanta {

/// The base of the kinds that slide a two-dimensional window over a 4-D image input
/// (convolution and average pooling): the window, the strides and the padding, their
/// saved form, and the validation that settles the padding and derives the output
/// height and width. The kinds then set what is their own (channels, weights).
///
/// paddingType: 0 no padding, 1 "same" padding from the input size, window and strides,
/// any other value the stored padding unchanged (2 by convention).
class Sliding2DNode : public TcNode
{
public:
  explicit Sliding2DNode(const std::vector<std::string>& weightNames);
  Sliding2DNode(const Sliding2DNode&) = default;
  ~Sliding2DNode() override;

  /// The kinds whose class slides a window (the factory checks them against the
  /// catalogue), for TcNode::as and the passes that recognise them by number.
  static constexpr bool hasKind(NodeType type)
  {
    return type == CONVOLUTION_NODE || type == AVERAGE_POOLING_NODE;
  }

  /// The base record, then the window, strides, padding type and padding.
  std::streamoff save(std::ostream& out) const override;
  /// @throws as TcNode::load; std::runtime_error on a short record (the node is then
  ///         unchanged).
  std::streamoff load(std::istream& in) override;
  /// Checks the 4-D input, settles the padding and sets the output height and width on
  /// a copy of the input shape. Everything is checked before the node changes (apart
  /// from the input shapes that the node base's step sets).
  /// @throws std::runtime_error "Convolution or average pooling layers must have a 4D
  ///         input, received the following input: <shape>"; std::invalid_argument naming
  ///         the node for a window or stride below 1 or an output height or width below
  ///         1, and "Illegal padding" for a negative explicit padding.
  void stepValidateAndInitPlainInfo() override;

  int getFilterRows() const { return filterRows; }
  int getFilterCols() const { return filterCols; }
  int getStrideRows() const { return strideRows; }
  int getStrideCols() const { return strideCols; }
  int getPaddingType() const { return paddingType; }
  const Padding2d& getPadding() const { return padding; }
  void setWindow(int rows, int cols)
  {
    filterRows = rows;
    filterCols = cols;
  }
  void setStrides(int rows, int cols)
  {
    strideRows = rows;
    strideCols = cols;
  }
  void setPaddingType(int type) { paddingType = type; }
  void setPadding(const Padding2d& p) { padding = p; }

  /// The circuit's channel convention.
  bool isChannelsLast() const;

protected:
  /// Reads the base record and the sliding-window fields without changing the node and
  /// returns the action that commits them. @throws as load.
  std::function<void()> readSlidingRecord(std::istream& in);
  /// The settled padding and the output shape (channels as the input's) for the current
  /// input shapes, computed without changing the node.
  /// @throws as stepValidateAndInitPlainInfo.
  std::pair<Padding2d, PlainShape> computeWindowGeometry() const;
  /// Refuses a settled padding that the kind cannot compute as its maker does; called by
  /// stepValidateAndInitPlainInfo before the node changes. Accepts any by default.
  virtual void checkSettledPadding(const Padding2d& settled) const;

  // A creator sets the window and strides; 0 until then, refused by validation.
  int32_t filterRows = 0;
  int32_t filterCols = 0;
  int32_t strideRows = 0;
  int32_t strideCols = 0;
  Padding2d padding;
  int32_t paddingType = 2;
};

} // namespace norvanta
