#pragma once

#include "norvanta/ai/tc/nodes/ShapeOnlyNode.h"

namespace norvanta {

/// Flattens a 4-D image tensor [batch, d1, d2, d3] into [batch, d1·d2·d3] (row-major).
/// Under encryption it either really flattens the tile tensor or, when its consumers are
/// interleaved fully connected nodes that read the image layout themselves, hands the
/// input on unchanged.
class FlattenNode : public ShapeOnlyNode
{
public:
  FlattenNode() = default;
  FlattenNode(const FlattenNode&) = default;
  ~FlattenNode() override;

  /// The base record, then performOrigTensorFlattening as one byte.
  std::streamoff save(std::ostream& out) const override;
  /// @throws as TcNode::load; std::runtime_error on a short read (the node is then
  ///         unchanged).
  std::streamoff load(std::istream& in) override;
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return FLATTEN_NODE; }
  std::string getTypeAsString() const override { return "Flatten"; }
  /// @throws std::runtime_error "Flatten layer must have a 4D input, received the
  ///         following input: <shape>" (the output shape is then unchanged).
  void stepValidateAndInitPlainInfo() override;
  /// @throws assert_error when the flattened mapping does not fit the output shape.
  void stepInitHe() override;
  /// The flattened tile tensor, or the input itself when not flattening.
  std::shared_ptr<const CTileTensor> forwardHe(
      const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const override;

  bool getPerformOrigTensorFlattening() const { return performOrigTensorFlattening; }
  void setPerformOrigTensorFlattening(bool val) { performOrigTensorFlattening = val; }

protected:
  void reshapePlain(DoubleTensor& t) const override;

private:
  bool performOrigTensorFlattening = true;
};

} // namespace norvanta
