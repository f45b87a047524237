#pragma once

#include "norvanta/math/tiletensor/TTShape.h"

#include <optional>
#include <string>

namespace norvanta {

class NeuralNet;
class TensorCircuit;

/// The packing phase of an encrypted network's build: decides which nodes work on
/// interleaved data, where per-feature scales travel, which external sizes the
/// convolution modes need along the image rows and columns and how the input is laid
/// out, then packs the circuit. Lives for one build, on the stack.
class NeuralNetBuilder
{
public:
  /// Keeps the network and the circuit by reference and copies the layout.
  /// @throws std::runtime_error as HeModel::validateInit.
  NeuralNetBuilder(const NeuralNet& net, TensorCircuit& circuit, const TTShape& tileLayout);
  NeuralNetBuilder(const NeuralNetBuilder&) = delete;
  NeuralNetBuilder& operator=(const NeuralNetBuilder&) = delete;

  /// Marks the convolutions, and the dense consumers of flatten nodes left to them
  /// (FlattenNode::flattensPhysically), as interleaved; nothing in "conv_image_to_col".
  /// @throws assert_error "neighbor->getType() == FULLY_CONNECTED_NODE"; as
  ///         flattensPhysically; std::bad_cast for a stand-in of a convolution, flatten or
  ///         fully connected kind.
  static void markInterleavedNodes(TensorCircuit& circuit, const std::string& modeName);

  /// The whole phase: false, with only the scale members touched, when no layout
  /// fits the network under its mode; else packs the circuit and answers true.
  /// @throws the packing step's errors.
  bool deduceInfo();

  void calcPerFeatureScalesPropagations();
  bool isPerFeatureScalesPropagationPossible(int index, bool forward) const;
  /// The builder's layout adjusted to the mode; empty when no external size fits.
  std::optional<TTShape> getTileLayoutWithRequiredExternalSizes() const;
  /// The external size along the rows (or columns) the mode needs for tile size t.
  std::optional<int> calculateRequiredExternalSize(const std::string& modeName, int tileSize,
                                                   bool rows) const;
  /// The external size of the plan for strides that need not be powers of two; empty
  /// when two joined branches disagree.
  /// @throws assert_error "inputNodes.size() == 2", "originalSize >= currExternalSize".
  std::optional<int> calculateRequiredExternalSizePlan(int tileSize, bool rows) const;
  /// The input node's output metadata: layout, scale, chain index and tile shape.
  void computeInputMetadata();

  const TTShape& getTileLayout() const { return tileLayout; }

private:
  const NeuralNet& net;
  TTShape tileLayout;
  TensorCircuit& circuit;
};

} // namespace norvanta
