#pragma once

#include "norvanta/ai/tc/TcNodeKind.h"

namespace norvanta {

/// One output of a circuit: exposes its single input's tensor, plain or encrypted,
/// with the input's shape and packing.
class OutputNode : public TcNodeKind<OutputNode, TcNode, OUTPUT_NODE>
{
public:
  OutputNode() = default;
  OutputNode(const OutputNode&) = default;
  ~OutputNode() override;

  /// @throws assert_error "inputNodes.size() == 1".
  void stepValidateAndInitPlainInfo() override;
  /// The base checks, then the producer's whole output metadata.
  void stepInitHe() override;
  /// A copy of the first input. @throws std::out_of_range for no inputs.
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
  /// The first input itself, not a copy. @throws std::out_of_range for no inputs.
  std::shared_ptr<const CTileTensor> forwardHe(
      const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const override;
};

} // namespace norvanta
