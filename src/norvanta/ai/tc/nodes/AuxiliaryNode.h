#pragma once

#include "norvanta/ai/tc/TcNode.h"

namespace norvanta {

/// The base of the kinds that the circuit's own steps insert between two layers to
/// adapt an encrypted tensor without changing the values it stands for: transparent
/// in plain, and passing its input's layout description on under HE.
class AuxiliaryNode : public TcNode
{
public:
  AuxiliaryNode() = default;
  AuxiliaryNode(const AuxiliaryNode&) = default;
  ~AuxiliaryNode() override;

  /// Input shapes from the input nodes; the output shape is the first input node's.
  /// @throws std::out_of_range without an input node.
  void stepValidateAndInitPlainInfo() override;
  /// Takes the first input node's output dimension mapping, output plain shape and
  /// output-check flag. @throws std::out_of_range without an input node.
  void stepInitHe() override;
  /// A copy of the first input. @throws std::out_of_range for no inputs.
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
  /// The input's bounds: in plain the node passes its input on (a scale node's factor
  /// is in the scales, which the pass that carries the bounds follows).
  std::optional<TcValueBounds> boundValues(const std::vector<TcValueBounds>& inputs) const override
  {
    return TcValueBounds::of(inputs.at(0).low, inputs.at(0).high);
  }
};

} // namespace norvanta
