#pragma once

#include "norvanta/ai/tc/TcNodeKind.h"

namespace norvanta {

/// The base of the kinds that reduce their single input along one plain axis. Under
/// encryption every kind sums over the packed dimensions of the axis.
class ReduceNode : public TcNode
{
public:
  static constexpr int32_t maxReducedDims = 100000;

  ReduceNode() = default;
  ReduceNode(const ReduceNode&) = default;
  ~ReduceNode() override;

  /// The base record, then axis, keepDims (one byte), reducedDims and reducedDimSize.
  std::streamoff save(std::ostream& out) const override;
  /// @throws as TcNode::load; std::runtime_error on a short read or more than 100000
  ///         reduced dimensions. The node is then unchanged.
  std::streamoff load(std::istream& in) override;
  /// Normalises axis and derives the output shape.
  /// @throws the axis errors of validateAxis; std::runtime_error "Cannot reduce a tensor
  ///         of shape <s> and not keep the reduced dim, tensor must be at least 2D".
  void stepValidateAndInitPlainInfo() override;
  /// Records the packed dimensions of the axis and derives the output mapping.
  void stepInitHe() override;
  /// Sums over the axis, clearing unknown slots first when they would be summed.
  std::shared_ptr<const CTileTensor> forwardHe(
      const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const override;
  /// @throws assert_error "inputs.size() == 1"; the kind's applyInverseReduceOp errors.
  void backwardHe(const std::shared_ptr<const CTileTensor>& outputGradient,
                  const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                  std::vector<std::shared_ptr<CTileTensor>>& inputGradients) override;

  /// The encrypted reduction, in place: a sum over every reduced packed dimension.
  virtual void applyReduceOp(CTileTensor& t) const;
  /// Spreads a gradient back over the reduced dimension.
  /// @throws std::runtime_error "ReduceNode::applyInverseReduceOp - not implemented."
  virtual void applyInverseReduceOp(CTileTensor& t) const;

  /// Whether a reduced packed dimension of the input holds unknown unused slots.
  bool requiresClear() const;
  /// A sum with non-negative coefficients over the input's bounds; none along the batch
  /// dimension, whose sum a sample's bounds do not bound.
  std::optional<TcValueBounds> boundValues(const std::vector<TcValueBounds>& inputs) const override;

  int getAxis() const { return axis; }
  void setAxis(int value) { axis = value; }
  bool getKeepDims() const { return keepDims; }
  void setKeepDims(bool value) { keepDims = value; }
  const std::vector<int32_t>& getReducedDims() const { return reducedDims; }
  int getReducedDimSize() const { return reducedDimSize; }

protected:
  int32_t axis = 0;
  bool keepDims = false;
  std::vector<int32_t> reducedDims;
  int32_t reducedDimSize = -1;
};

/// Sums its input along the axis; the scale passes unchanged.
class ReduceSumNode : public TcNodeKind<ReduceSumNode, ReduceNode, REDUCE_SUM_NODE>
{
public:
  ReduceSumNode() = default;
  ReduceSumNode(const ReduceSumNode&) = default;
  ~ReduceSumNode() override;

  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
};

/// Averages its input along the axis. Under encryption it sums, and the division by
/// the axis size n is carried by the output scale factor (n times the input's).
class ReduceMeanNode : public TcNodeKind<ReduceMeanNode, ReduceNode, REDUCE_MEAN_NODE>
{
public:
  ReduceMeanNode() = default;
  ReduceMeanNode(const ReduceMeanNode&) = default;
  ~ReduceMeanNode() override;

  /// Mult Scalar by the axis size.
  ScaleInfo getScaleInfo() const override;
  /// @throws assert_error "index == 0".
  void setInputScaleFactor(double scale, int index) override;
  void setOutputScaleFactor(double scale) override;
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
  /// Every input element receives its reduction's gradient divided by the axis size.
  /// @throws assert_error "res.at(0).getShape() == inputs.at(0).getShape()".
  std::vector<DoubleTensor> tcComputeBackwardPlain(
      const DoubleTensor& outputGradient, const std::vector<DoubleTensor>& inputs) const override;
  /// @throws assert_error "reducedDims.size() == 1".
  void applyInverseReduceOp(CTileTensor& t) const override;

private:
  /// The size of the axis in the first input shape.
  double axisSize() const;
};

} // namespace norvanta
