#pragma once

#include "norvanta/ai/SamplesOutsideRange.h"
#include "norvanta/ai/tc/TcNodeKind.h"

#include <string>

namespace norvanta {

class DoubleTensor;
class TTShape;

/// A non-polynomial function of the single input by its approximation method: inverse
/// square root, ReLU, GELU, power normalisation or argmax along a dimension. Plain
/// inputs go to the plain reference approximations, ciphertexts to the tile-tensor
/// function evaluator or the min/max evaluator.
class PolyApproxNode : public TcNodeKind<PolyApproxNode, TcNode, POLY_APPROX_NODE>
{
public:
  static const std::string FUNCTION_INVERSE_SQUARE_ROOT;
  static const std::string FUNCTION_RELU;
  static const std::string FUNCTION_GELU;
  static const std::string FUNCTION_POWER_NORM;
  static const std::string FUNCTION_ARGMAX;
  static const std::string APPROXIMATION_METHOD_GOLDSCHMIDT;
  static const std::string APPROXIMATION_METHOD_RELU_BY_ROOTS;
  static const std::string APPROXIMATION_METHOD_GELU_BY_SIGMOID;
  static const std::string APPROXIMATION_METHOD_POWER_NORM;
  static const std::string APPROXIMATION_METHOD_TOURNAMENT;

  PolyApproxNode() = default;
  PolyApproxNode(const PolyApproxNode&) = default;
  ~PolyApproxNode() override;

  /// In the packing of token generation (TcPacking::isCustomGeneration), surrounds an
  /// argmax with its repacking nodes: its input compressed to its valid slots and viewed
  /// two-dimensionally, its result viewed again in the compressed layout for its first
  /// consumer. Every other approximation keeps its input's layout.
  /// @throws assert_error "compressedShape.getNumDims() == 3"; std::out_of_range for an
  ///         argmax without consumers (after the two nodes in front were added); as
  ///         TcPacking::repackInput.
  void stepConfigurePacking(TcPacking& packing) override;

  /// The base record, function, approximationMethod, numIterations, scale, the six
  /// doubles minInput to power, then composition, maxDiff, gRep and fRep.
  std::streamoff save(std::ostream& out) const override;
  /// @throws as TcNode::load; std::runtime_error on a short read or a string above 10240
  ///         characters. The node is then unchanged.
  std::streamoff load(std::istream& in) override;
  /// The output shape is the input shape.
  void stepValidateAndInitPlainInfo() override;
  /// The output keeps the input's mapping.
  void stepInitHe() override;
  /// @throws std::invalid_argument "PolyApproxPlainLayer::forward() failed: Unsupported ..."
  ///         for an unknown function or a method the function does not take.
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
  /// A ReLU whose inputs stay within [-b, b] (getReluBound): the ReLU of the input's
  /// ends, widened by the approximation's error, and what its sign polynomials hold.
  /// None for a ReLU whose inputs may leave that range, where its polynomials grow past
  /// any bound, and for the other functions.
  std::optional<TcValueBounds> boundValues(const std::vector<TcValueBounds>& inputs) const override;
  bool isOutputScaleIndependentOfInputScale() const override { return true; }
  /// @throws std::invalid_argument "PolyApproxLayer forward failed: the given TcNode
  ///         specifies an unsupported ..." for an unknown function or method.
  std::shared_ptr<const CTileTensor> forwardHe(
      const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const override;

  /// Automatic bootstrapping on and the shape can be compressed.
  bool getRequiresCompress(const TTShape& shape) const;
  /// The ReLU approximation's bound when the node names no range (minInput and maxInput
  /// both 0), and the one the Keras importer gives a layer's relu.
  static constexpr double defaultReluBound = 8.0;
  /// The ReLU approximation holds for inputs in [-b, b], b = max(|minInput|, |maxInput|),
  /// or defaultReluBound when both are 0; the plain and the encrypted pass both divide
  /// by b. A narrow range is kept as it is: the approximation is sharpest near 0 when
  /// b is as small as the inputs allow.
  double getReluBound() const;

  /// For a ReLU, the samples (first dimension) of its input in that leave [-b, b], b =
  /// getReluBound(); none for the other functions, whose inputs are not checked.
  SamplesOutsideRange samplesOutsideRange(const DoubleTensor& in) const;

  /// The samples of samplesOutsideRange on the input's output in `outputs`.
  /// @throws std::out_of_range when `outputs` holds no output of the input node.
  std::vector<int>
  samplesOutsideInputRange(const std::vector<DoubleTensor>& outputs) const override;

  /// The lower end of the input range that the argmax comparison assumes: logits in
  /// [-maxDiff / 2, maxDiff / 2] differ by at most maxDiff.
  double getArgmaxLowerBound() const { return -maxDiff / 2; }

  std::string function;
  std::string approximationMethod;
  int32_t numIterations = 0;
  double scale = 0.0;
  std::string composition;
  double minInput = 0.0;
  double maxInput = 0.0;
  double epsilon = 0.0;
  double maxDenominator = 0.0;
  double dim = 1.0;
  double power = 0.0;
  double maxDiff = 0.0;
  int32_t gRep = 4;
  int32_t fRep = 1;

private:
  /// Prints a warning naming the node, the range, the inputs outside it and their
  /// samples, if any.
  void reportInputsOutsideReluRange(const DoubleTensor& in) const;
  /// The method the function requires, or nullptr for an unknown function.
  static const std::string* requiredMethod(const std::string& function);
};

} // namespace norvanta
