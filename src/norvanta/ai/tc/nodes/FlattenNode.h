#pragma once

#include "norvanta/ai/tc/TcNodeKind.h"
#include "norvanta/ai/tc/nodes/ShapeOnlyNode.h"

namespace norvanta {

/// Flattens a 4-D image tensor [batch, d1, d2, d3] into [batch, d1·d2·d3] (row-major).
/// Under encryption it either really flattens the tile tensor or, when its consumers are
/// interleaved fully connected nodes that read the image layout themselves, hands the
/// input on unchanged.
class FlattenNode : public TcNodeKind<FlattenNode, ShapeOnlyNode, FLATTEN_NODE>
{
public:
  FlattenNode() = default;
  FlattenNode(const FlattenNode&) = default;
  ~FlattenNode() override;

  /// Physical flattening as flattensPhysically decides it under the network's mode.
  /// @throws std::runtime_error "NeuralNet not set" for a circuit no network owns; as
  ///         flattensPhysically.
  void stepConfigurePacking(TcPacking& packing) override;

  /// The base record, then performOrigTensorFlattening as one byte.
  std::streamoff save(std::ostream& out) const override;
  /// @throws as TcNode::load; std::runtime_error on a short read (the node is then
  ///         unchanged).
  std::streamoff load(std::istream& in) override;
  /// @throws std::runtime_error "Flatten layer must have a 4D input, received the
  ///         following input: <shape>" (the output shape is then unchanged).
  void stepValidateAndInitPlainInfo() override;
  /// @throws assert_error when the flattened mapping does not fit the output shape.
  void stepInitHe() override;
  /// The flattened tile tensor, or the input itself when not flattening.
  std::shared_ptr<const CTileTensor> forwardHe(
      const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const override;

  /// Whether the node should really flatten the tile tensor under the mode: in
  /// "conv_image_to_col" unless a convolution feeds it; otherwise unless its input is 4-D
  /// and its consumers, one at least, are all fully connected nodes, which then read the
  /// image layout themselves (interleaved).
  /// @throws std::out_of_range without an input node in "conv_image_to_col", or else
  ///         without an input shape.
  bool flattensPhysically(const std::string& modeName) const;
  bool getPerformOrigTensorFlattening() const { return performOrigTensorFlattening; }
  void setPerformOrigTensorFlattening(bool val) { performOrigTensorFlattening = val; }

protected:
  void reshapePlain(DoubleTensor& t) const override;

private:
  bool performOrigTensorFlattening = true;
};

} // namespace norvanta
