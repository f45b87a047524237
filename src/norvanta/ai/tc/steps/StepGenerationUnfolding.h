#pragma once

#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace norvanta {

class TcNode;
class TensorCircuit;

/// Turns a circuit that predicts the next token into one that generates several: the
/// whole circuit is repeated once per fold, every fold reading the previous fold's
/// input extended by the previous fold's output, with the last-position slice, the
/// causal mask and the grown reshapes adjusted per fold, device moves on the path
/// between folds' inputs and one output node per fold. Node names get the fold number
/// as a prefix ("0.dense", "2.dense").
class StepGenerationUnfolding
{
public:
  /// Names of the slices that pick the last position of the sequence.
  static const std::regex sliceNodePattern;

  explicit StepGenerationUnfolding(TensorCircuit& circuit);

  /// Unfolds, then adds the device moves and the output nodes. Works on a copy of the
  /// circuit that replaces it only when every step succeeded: the circuit then holds
  /// new node objects (with the plain weights), and pointers to the old ones are stale.
  /// @throws std::invalid_argument for fewer than one fold; std::runtime_error when a
  ///         fold has not exactly one last-position slice, or for a reshape whose input
  ///         grew otherwise than by the fold number or cannot be traced through it. The
  ///         circuit is then unchanged.
  void apply();

  void unfold(std::vector<std::shared_ptr<TcNode>>& inputNodes,
              std::vector<std::shared_ptr<TcNode>>& outputNodes);
  /// Whether node is the last-position slice; then its range moves by fold.
  bool handleSliceNode(std::shared_ptr<TcNode> node, int fold);
  /// Gives the attention mask node the causal mask of the fold's sequence length.
  void handleMaskNode(std::shared_ptr<TcNode> node, int fold) const;
  /// Grows the target shape of a copied reshape where its input grew by fold.
  void handleReshapeNode(std::shared_ptr<TcNode> oldNode, std::shared_ptr<TcNode> newNode,
                         const std::vector<const TcNode*>& inputsOfOldNode,
                         const std::vector<std::shared_ptr<const TcNode>>& inputsOfNewNode,
                         int fold);
  /// The output dimension that carries input dimension dim unchanged.
  /// @throws std::runtime_error "Unfolding failed: Invalid reshape node ...".
  static int findDimAfterReshape(const std::vector<int>& inShape,
                                 const std::vector<int>& outShape, int dim);
  void addMoveDeviceNodes(const std::vector<std::shared_ptr<TcNode>>& inputNodes);
  void addOutputNodes(const std::vector<std::shared_ptr<TcNode>>& outputNodes);
  /// fold + "." + name.
  static std::string getUnfoldedNodeName(int fold, const std::string& name);

  int getNumUnfoldIterations() const { return numUnfoldIterations; }
  void setNumUnfoldIterations(int n) { numUnfoldIterations = n; }

private:
  int32_t numUnfoldIterations = 5;
  int32_t concatAxis = 1;
  TensorCircuit& circuit;
  int32_t baseMaskLength = 128;
  /// The circuit the algorithms edit: the working copy during apply.
  TensorCircuit* work;
};

} // namespace norvanta
