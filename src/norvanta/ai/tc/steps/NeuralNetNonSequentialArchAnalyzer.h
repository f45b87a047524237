#pragma once

#include <set>
#include <utility>
#include <vector>

namespace norvanta {

class TensorCircuit;

/// Tells, for a circuit that is not a simple chain, which input of each two-input node
/// may have its scale lowered without the change travelling through the graph to the
/// node's other input. A node whose output scale does not depend on its input scales
/// (scale independent) stops such a change; the analysis follows the changes between
/// those nodes. The circuit is read when the object is built and not kept up to date.
class NeuralNetNonSequentialArchAnalyzer
{
public:
  /// Runs the analysis.
  /// @throws assert_error "inputNodes.size() == 2" for a node of more than two inputs.
  explicit NeuralNetNonSequentialArchAnalyzer(const TensorCircuit& circuit);

  /// Per node index: whether the scale of input 0 (first) and of input 1 (second) of a
  /// non-multiplicative two-input node may be changed; false for every other node.
  std::vector<std::pair<bool, bool>> getSafeToChange() const { return safeToChange; }
  /// The first scale-independent node met walking up from node (itself included)
  /// through single inputs, or -1.
  int getFirstOutputScaleIndependentOfInputScaleNode(int node) const;
  /// The nodes whose scale changes with the output scale of the scale-independent node
  /// (itself included); the cross-over at two-input node excluded is not followed.
  /// @throws assert_error "isOutputScaleIndependentOfInputScale[node]".
  std::set<int> getOutputScaleAffectedNodes(int node, int excluded) const;

private:
  void initScaleIndependentIndicators();
  void calcIsSafeToChangeMultipleInputsScales();
  /// The walk of getOutputScaleAffectedNodes. With a target, it stops when the target is
  /// found and does not go on from nodes at or after position limit of the order: the
  /// table entries of those nodes are not filled yet, so from there the walk only moves
  /// forward and never reaches a producer of the node being analysed.
  std::set<int> walkAffected(int node, int excluded, int target, int limit) const;

  const TensorCircuit& circuit;
  std::vector<bool> isOutputScaleIndependentOfInputScale;
  std::vector<std::pair<bool, bool>> safeToChange;
  std::vector<int> positionInOrder;
};

} // namespace norvanta
