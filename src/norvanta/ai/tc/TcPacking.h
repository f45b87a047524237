#pragma once

#include <functional>
#include <optional>

namespace norvanta {

class RepackNode;
class TcNode;
class TensorDimensionMapping;
class TTShape;

/// What a node's packing choices (TcNode::stepConfigurePacking) use of the pass that runs
/// them: repacking nodes placed around the node, and which packing the pass is. The pass
/// walks the circuit from its input and runs each node on a dry-run context right after the
/// node has chosen, so a node reads the layouts of its inputs from their output metadata
/// (or their simulated output) and its own layout is fixed once it returns. Declared here,
/// beside the nodes that use it; the packing step implements it.
class TcPacking
{
public:
  /// Sets the fields of a new repacking node: its method and target layout.
  using RepackSetUp = std::function<void(RepackNode&)>;

  virtual ~TcPacking() = default;

  /// Whether this is the packing of token generation (the "custom_generation_3d" models),
  /// which views an argmax in two dimensions over its valid slots.
  virtual bool isCustomGeneration() const = 0;

  /// Puts a new repacking node between input `input` of `node` and `node`, set up by
  /// `setUp`, prepared and run on the dry run, so that its output layout is known when
  /// `node` goes on choosing. Returns the new node.
  /// @throws std::out_of_range without that input; setUp's errors; std::runtime_error
  ///         "Neural network forward pass of <id> layer failed: <reason>" nested over the
  ///         new node's error in the dry run. The new node stays in the circuit then.
  virtual RepackNode& repackInput(TcNode& node, int input, const RepackSetUp& setUp) = 0;

  /// Puts a new repacking node between `node` and its consumers (only the consumer of
  /// output edge `output` when given), set up by `setUp` and prepared; the pass runs it
  /// when its walk reaches it, after `node`. Returns the new node.
  /// @throws std::out_of_range without that output edge; setUp's errors.
  virtual RepackNode& repackOutput(TcNode& node, std::optional<int> output,
                                   const RepackSetUp& setUp) = 0;

  /// repackInput with a "remap" node that brings input `input` of `node` to `mapping`, in
  /// tiles of `shape`.
  /// @throws as repackInput.
  virtual void remapInput(TcNode& node, int input, const TensorDimensionMapping& mapping,
                          const TTShape& shape) = 0;
};

} // namespace norvanta
