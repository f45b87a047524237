#pragma once

#include "norvanta/ai/tc/TcNodeKind.h"

namespace norvanta {

/// Permutes the dimensions of its single input: output dimension i is the input
/// dimension perm[i]. Under encryption no slot moves: the output mapping relabels the
/// packed dimensions and the tile tensor is handed on unchanged.
class TransposeNode : public TcNodeKind<TransposeNode, TcNode, TRANSPOSE_NODE>
{
public:
  static constexpr int32_t maxPermLength = 100000;

  TransposeNode() = default;
  TransposeNode(const TransposeNode&) = default;
  ~TransposeNode() override;

  /// The base record, then perm and packedPerm as counted int32 vectors.
  std::streamoff save(std::ostream& out) const override;
  /// @throws as TcNode::load; std::runtime_error on a short read or a count above
  ///         100000. The node is then unchanged.
  std::streamoff load(std::istream& in) override;
  /// @throws std::runtime_error "NN transpose illegal permutation <perm> for tensor of
  ///         shape <shape>, " followed by "permutation and tensor must have the same
  ///         order", "permutation must include all dimensions, missing dimension <i>" or
  ///         "permutation cannot move the batch dimension (0)".
  void stepValidateAndInitPlainInfo() override;
  /// Computes packedPerm and the relabelled output mapping.
  /// @throws assert_error "perm.size() == getInputMapping().getOrigOrder()".
  void stepInitHe() override;
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
  /// @throws std::out_of_range for a permutation entry out of range; assert_error
  ///         "inputs.size() == 1".
  std::vector<DoubleTensor> tcComputeBackwardPlain(
      const DoubleTensor& outputGradient, const std::vector<DoubleTensor>& inputs) const override;
  /// A copy of the input's handles; no homomorphic operation.
  std::shared_ptr<const CTileTensor> forwardHe(
      const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const override;
  /// @throws std::runtime_error "not implemented for generalized"; assert_error
  ///         "inputs.size() == 1", "getInputScaleFactor() == getOutputScaleFactor()".
  void backwardHe(const std::shared_ptr<const CTileTensor>& outputGradient,
                  const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                  std::vector<std::shared_ptr<CTileTensor>>& inputGradients) override;

  const std::vector<int32_t>& getPerm() const { return perm; }
  void setPerm(const std::vector<int32_t>& p) { perm = p; }
  const std::vector<int32_t>& getPackedPerm() const { return packedPerm; }

private:
  std::vector<int32_t> perm;
  std::vector<int32_t> packedPerm;
};

} // namespace norvanta
