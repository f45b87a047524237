#pragma once

#include "norvanta/ai/tc/TcNode.h"

#include <cstdint>
#include <vector>

namespace norvanta {

/// The base of the nodes that change only the shape of their single input: the plain
/// forward pass reshapes a copy of the input, and under encryption the input is handed
/// on unless the kind moves slots itself.
class ShapeOnlyNode : public TcNode
{
public:
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const final;
  /// The input itself.
  std::shared_ptr<const CTileTensor> forwardHe(
      const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const override;

protected:
  ShapeOnlyNode() = default;
  ShapeOnlyNode(const ShapeOnlyNode&) = default;
  ~ShapeOnlyNode() override;

  /// The kind's own change of a plain tensor's shape.
  virtual void reshapePlain(DoubleTensor& t) const = 0;

  /// Stores the output mapping.
  /// @throws assert_error when the mapping does not hold as many dimensions as the
  ///         output shape.
  void setOutputMapping(const TensorDimensionMapping& mapping);

  /// The timer's name of one of the kind's methods.
  std::string timerName(const char* method) const;

};

/// The base of the nodes that insert or remove dimensions of size 1 at listed axes.
class AxesShapeNode : public ShapeOnlyNode
{
public:
  static constexpr int32_t maxAxes = 100000;

  /// The base record, then axes as a counted int32 vector.
  std::streamoff save(std::ostream& out) const override;
  /// @throws as TcNode::load; std::runtime_error on a short read or a count above
  ///         100000. The node is then unchanged.
  std::streamoff load(std::istream& in) override;
  /// Normalises axes and derives the output shape.
  /// @throws the axis errors of DoubleTensorOperators; std::runtime_error naming axis
  ///         0 when it touches the batch dimension without a fixed batch size.
  void stepValidateAndInitPlainInfo() override;

  const std::vector<int32_t>& getAxes() const { return axes; }
  void setAxes(const std::vector<int32_t>& a) { axes = a; }

protected:
  AxesShapeNode() = default;
  AxesShapeNode(const AxesShapeNode&) = default;
  ~AxesShapeNode() override;

  /// The axes in the range of the input shape, sorted.
  virtual std::vector<int> normaliseAxes(const std::vector<int>& inShape) const = 0;
  virtual std::vector<int> outputShapeFor(const std::vector<int>& normalised,
                                          const std::vector<int>& inShape) const = 0;
  /// The error of an axis 0 without a fixed batch size.
  virtual const char* batchAxisError() const = 0;

  std::vector<int32_t> axes;
};

} // namespace norvanta
