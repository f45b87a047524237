#pragma once

#include "norvanta/ai/tc/TcValueBounds.h"

#include <optional>
#include <string>
#include <vector>

namespace norvanta {

class TensorCircuit;

/// Carries bounds of one sample's input through a tensor circuit, node by node in
/// topological order: each node states its own (TcNode::boundValues), and the pass
/// follows the scales that the scale handling gives the encrypted values
/// (TcNode::encryptedScale), so that what it states holds for the encrypted run. The
/// circuit is not changed.
class TcBoundValues
{
public:
  struct Result
  {
    /// Whether every node stated its bounds; when not, `unbounded` names the first
    /// node that did not, and the other figures are not set.
    bool bounded = false;
    std::string unbounded;
    /// The largest magnitude of any value the encrypted run holds, over every node.
    double largest = 0;
    /// The lowest and the highest output of the circuit's outputs (its nodes that feed
    /// no other).
    double outputLow = 0;
    double outputHigh = 0;
    /// Per node index, its bounds (its `largest` and `scale` those of the encrypted run);
    /// none past the first node that stated none.
    std::vector<std::optional<TcValueBounds>> nodes;
  };

  /// The bounds for an input within `input` (a batch of 1 of the input node's shape).
  /// @throws std::invalid_argument for ends of another shape; a node's errors, nested
  ///         under a sentence naming it.
  static Result apply(const TensorCircuit& circuit, const TcValueBounds& input);
};

} // namespace norvanta
