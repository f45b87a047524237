#pragma once

#include <string>
#include <vector>

namespace norvanta {

class BinaryOpNode;
class ConcatNode;
class ElementwiseBroadcastingBinaryNode;
class FcNode;
class FlattenNode;
class MatMulBinaryNode;
class MatMulUnaryNode;
class PolyApproxNode;
class PolyNode;
class TcNode;
class TensorCircuit;
class TensorDimensionMapping;
class TTShape;

/// Decides how every tensor of a circuit with plain weights is laid out in tiles: walks
/// the nodes from the input, lets each kind with packing choices fix them from the
/// layouts of its inputs (inserting repacking nodes where an input must be remapped or
/// compressed), and runs each node once on a dry-run context to learn the layout of its
/// output. Sets "packing". The circuit is not owned and must outlive the step; while the
/// step runs the circuit is on the dry-run context and nothing else may use it.
///
/// A kind with choices reaches its hook below through TcNode::stepConfigurePacking; the
/// hooks are virtual so that another packing can refine them.
class StepPacking
{
public:
  explicit StepPacking(TensorCircuit& circuit) : circuit(circuit) {}
  virtual ~StepPacking();
  StepPacking(const StepPacking&) = delete;
  StepPacking& operator=(const StepPacking&) = delete;

  /// Runs the pass once.
  /// @throws std::runtime_error "StepPacking: tensor-circuit is missing required flags
  ///         [plain_weights]"; std::runtime_error "NeuralNet not set" for a circuit no
  ///         network owns, or without a context (nothing changed then); HeModelAbort when the dry
  ///         run reaches its abort chain index (the circuit's own context then has its abort flag
  ///         raised); std::runtime_error "Neural network forward pass of <node> layer failed:
  ///         <reason>" nested over a node's simulation error; std::bad_cast for a node
  ///         whose class does not match its kind; the hooks' errors unwrapped. Without
  ///         "packing" set, the circuit may hold the repacking nodes inserted so far.
  void apply();

  /// The mode of the circuit's configuration.
  std::string getMode() const;
  std::vector<TcNode*> getNodesInTopologicalOrder();

  /// Physical flattening as FlattenNode::flattensPhysically decides it.
  virtual void configFlattenNode(FlattenNode& node);
  /// The compact three-dimensional output of an interleaved dense layer, when nothing
  /// of order above 2 follows it up to the last node.
  virtual void configFcNode(FcNode& node);
  /// Compresses the input of a long polynomial under automatic bootstrapping and
  /// restores the layout after it.
  virtual void configPolyNode(PolyNode& node);
  virtual void configConcatNode(ConcatNode& node);
  virtual void configElementwiseBroadcastingBinaryNode(ElementwiseBroadcastingBinaryNode& node);
  /// Chooses the method of a product by a weight (diagonalised in the transformer modes
  /// for weights of at most 40000 rows and columns), its broadcasting and the weight's
  /// layout, and remaps the input where the method needs another layout.
  /// @throws std::invalid_argument "DIAGONALIZED_MAT_VEC currently not supported when
  ///         \"other\" is left" (and the same for DIAGONALIZED_MAT_MAT); std::runtime_error
  ///         "Unknown mat-mul algorithm"; assert_error for input layouts the diagonalised
  ///         product cannot take.
  virtual void configMatMulUnaryNode(MatMulUnaryNode& node);
  /// Multiply-and-sum broadcasting, or in the transformer modes the transposed square
  /// layouts of the tile-matrix product, with the inputs remapped to them.
  virtual void configMatMulBinaryNode(MatMulBinaryNode& node);
  /// Nothing: approximations keep their input's layout.
  virtual void configPolyApproxNode(PolyApproxNode& node);
  /// The broadcasting description of a product by a weight, by its method.
  void matMulUnaryComputeWeightAndOutputMapping(MatMulUnaryNode& node);
  /// The weight's layout (and rearranged copy) for the node's method.
  void matMulUnaryNodeConfigWeightMetadata(MatMulUnaryNode& node);

  /// Whether input k of node must be remapped to mapping and shape (a shape holding
  /// only tile sizes and interleaving is compared by those).
  /// @throws assert_error "in0.getIncompleteTileSizesAndInterleaved() ==
  ///         in1.getIncompleteTileSizesAndInterleaved()" when two inputs of otherwise
  ///         compatible layouts differ in tile sizes; std::out_of_range without the input.
  bool shouldAddRemapToBinaryNodeInput(const BinaryOpNode& node,
                                       const TensorDimensionMapping& mapping, const TTShape& shape,
                                       int k) const;
  /// Inserts and simulates a "remap" repacking node on input k when it is needed.
  void addRemapNodeToBinaryNodeInputIfNeeded(BinaryOpNode& node,
                                             const TensorDimensionMapping& mapping,
                                             const TTShape& shape, int k) const;

protected:
  /// Inserts a "remap" repacking node on input k of node, bringing it to mapping in tiles
  /// of shape, and simulates it.
  void insertRemapNode(TcNode& node, int k, const TensorDimensionMapping& mapping,
                       const TTShape& shape) const;
  /// Whether the circuit's mode lays products out diagonalised.
  bool isTransformerMode() const;
  /// Runs one node on the dry-run context, wrapping its errors with its id.
  static void simulate(TcNode& node);

  TensorCircuit& circuit;
};

} // namespace norvanta
