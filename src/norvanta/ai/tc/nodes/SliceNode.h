#pragma once

#include "norvanta/ai/tc/TcNodeKind.h"

namespace norvanta {

/// Keeps the range [starts[k], ends[k]) of axis axes[k] of its single input, for every
/// k. Under encryption it keeps the input's layout: slices that start on tile
/// boundaries take whole tiles, others move slots through the layout engine.
class SliceNode : public TcNodeKind<SliceNode, TcNode, SLICE_NODE>
{
public:
  static constexpr int32_t maxListLength = 100000;

  SliceNode() = default;
  SliceNode(const SliceNode&) = default;
  ~SliceNode() override;

  /// The base record, then starts, ends and axes as counted int32 vectors.
  std::streamoff save(std::ostream& out) const override;
  /// @throws as TcNode::load; std::runtime_error on a short read or a count above
  ///         100000. The node is then unchanged.
  std::streamoff load(std::istream& in) override;
  /// The input shape with each sliced axis cut to its range.
  /// @throws std::invalid_argument, naming the node, for lists of different lengths,
  ///         an axis outside the input's order, or a range that is empty or leaves the
  ///         axis (0 <= start < end <= size, the size where known). Empty lists keep
  ///         the input shape.
  void stepValidateAndInitPlainInfo() override;
  /// The output keeps the input's dimension mapping.
  void stepInitHe() override;
  /// @throws assert_error "!starts.empty()" for empty lists.
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
  /// @throws std::invalid_argument "... SliceLayer ..." for a complex-packed or
  ///         diagonalised dimension; std::runtime_error for an axis split over several
  ///         packed dimensions.
  std::shared_ptr<const CTileTensor> forwardHe(
      const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const override;

  const std::vector<int32_t>& getStarts() const { return starts; }
  const std::vector<int32_t>& getEnds() const { return ends; }
  const std::vector<int32_t>& getAxes() const { return axes; }
  void setSlices(const std::vector<int32_t>& newStarts, const std::vector<int32_t>& newEnds,
                 const std::vector<int32_t>& newAxes)
  {
    starts = newStarts;
    ends = newEnds;
    axes = newAxes;
  }
  /// Folds a slice applied to this node's output into this node's lists.
  /// @throws std::invalid_argument, naming next, when next's lists differ in length or
  ///         one of its ranges leaves the range this node keeps (nothing changes then).
  void absorb(const SliceNode& next);

private:
  std::vector<int32_t> starts;
  std::vector<int32_t> ends;
  std::vector<int32_t> axes;
};

} // namespace norvanta
