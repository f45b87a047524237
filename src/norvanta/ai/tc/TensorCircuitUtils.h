#pragma once

#include <memory>
#include <string>
#include <vector>

namespace norvanta {

class AccuracyMetrics;
class CTileTensor;
class DoubleTensor;
class HeContext;
class TcNode;
class TensorDimensionMapping;
class TileTensor;
class TTShape;

/// Static operations that the tensor-circuit node kinds, the networks and the passes
/// share: moving tensors between their logical and packed forms, bootstrapping before
/// an operation that needs levels, reducing and multiplying tile tensors, preparing
/// inserted nodes, the node traces and the comparisons with expected values. They run
/// on the caller's thread and keep no state.
class TensorCircuitUtils
{
public:
  TensorCircuitUtils() = delete;

  // ------------------------------------------------------------------------ tensors

  /// The decrypted (or decoded) values divided by scale, in logical order.
  /// @throws the decryption and decoding errors (an encrypted tensor needs the
  ///         secret key).
  static DoubleTensor extractLogicalTensor(const TileTensor& tensor,
                                           const TensorDimensionMapping& mapping, double scale);
  /// The tensor reordered to the packed layout and encrypted unscaled at chainIndex.
  /// @throws the encoder's errors.
  static CTileTensor packLogicalTensor(const HeContext& he, const DoubleTensor& tensor,
                                       const TTShape& shape,
                                       const TensorDimensionMapping& mapping, int chainIndex);

  /// Whether the tensor must be bootstrapped before an operation consuming depth
  /// levels: only under automatic bootstrapping, when its chain index is below
  /// depth + the minimal chain index for bootstrapping.
  /// @throws std::invalid_argument "Tile tensor's chain index is too low :<c>" when the
  ///         chain index is already below that minimum.
  static bool isBootstrapNeeded(const CTileTensor& tensor, int depth);
  /// Bootstraps the tensor when needed. @throws as isBootstrapNeeded, the bootstrap.
  static void bootstrapIfNeededInPlace(CTileTensor& tensor, int depth, bool verbose);
  /// The tensor itself when no bootstrap is needed, else a bootstrapped copy.
  /// @throws as isBootstrapNeeded, the bootstrap.
  static std::shared_ptr<const CTileTensor> bootstrapIfNeeded(
      const std::shared_ptr<const CTileTensor>& tensor, int depth, bool verbose);

  /// Sums the tensor down to a target shape of the same order (dimensions where the
  /// target has original size 1), multiplies by the factors of dimensions that are 1 in
  /// both, and duplicates where the target is fully duplicated.
  /// @throws assert_error for shapes of different orders or an incompatible result;
  ///         std::out_of_range for factors too short.
  static void reduceSumToShape(CTileTensor& tensor, const TTShape& shape,
                               const std::vector<int>& factors);
  /// a x b by the encrypted matrix product. A plaintext b is encrypted first under the
  /// public key in its own layout and chain index, so nothing is decrypted; the result
  /// lands three chain indexes below a.
  /// @throws std::invalid_argument for operands of two contexts (nothing changes);
  ///         std::runtime_error when the context cannot encrypt b; the matrix
  ///         evaluator's errors.
  static CTileTensor matrixMultiplication(const CTileTensor& a,
                                          const TensorDimensionMapping& aMapping,
                                          const TileTensor& b,
                                          const TensorDimensionMapping& bMapping);
  /// Readies a node that a pass inserted: derives its plain shapes, resets its output
  /// cache and sets one input scale factor of 1 per input.
  static void prepareAddedNode(TcNode& node);

  // ------------------------------------------------------------------------- traces

  /// One line: title, ":", " TT-Mapping=", the mapping and the logical shape (or
  /// "unknown" without a mapping), " scale=" and the scale with 5 decimals (or
  /// "unknown" at 0 or below).
  static void printTensorMetadata(const std::string& title, const TensorDimensionMapping* mapping,
                                  const TTShape& shape, double scale);
  /// Up to 8 elements in stream form, else flattened on one line.
  static void printTensor(const DoubleTensor& tensor);
  static void printNodeInputsInfo(const TcNode& node,
                                  const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                                  bool gradients);
  static void printNodeWeightsInfo(const TcNode& node);
  static void printOutputInfo(const TcNode& node, const CTileTensor& tensor, bool gradient);
  static void printWeightsGradientsInfo(const TcNode& node);

  // -------------------------------------------------------------------- comparisons

  /// Compares the decrypted, unscaled tensor with expected (broadcast to one shape),
  /// prints a report when verbose, and folds the errors into metrics.
  /// @throws std::runtime_error "The FHE output is too far from the expected output"
  ///         when both the relative and the absolute error exceed the developer flags
  ///         intermediateNodesRelErrEps and intermediateNodesAbsErrEps (a NaN error
  ///         always does); metrics is then unchanged. assert_error for shapes that do
  ///         not broadcast.
  static void compareWithExpected(AccuracyMetrics& metrics, const CTileTensor& actual,
                                  const TensorDimensionMapping& mapping, double scale,
                                  const DoubleTensor& expected, bool verbose,
                                  const std::string& title);
  /// As above, for an actual tensor already decrypted and unscaled.
  static void compareWithExpected(AccuracyMetrics& metrics, DoubleTensor actual,
                                  const DoubleTensor& expected, bool verbose,
                                  const std::string& title);
  /// Appends the rank, among the expected logits, of the position the argmax selected.
  /// @throws assert_error when either tensor is not a vector or their sizes differ.
  static void compareArgmaxWithExpected(AccuracyMetrics& metrics, const DoubleTensor& plainActual,
                                        const DoubleTensor& inputLogits, bool verbose,
                                        const std::string& title);
  /// Broadcasts two tensors to one shape in place.
  /// @throws assert_error "shape1[i] == 1" or "shape2[i] == 1".
  static void makeEqualShapes(DoubleTensor& a, DoubleTensor& b);
};

} // namespace norvanta
