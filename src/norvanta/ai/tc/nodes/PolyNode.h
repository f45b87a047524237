#pragma once

#include "norvanta/ai/tc/TcNodeKind.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/math/evaluator/FunctionEvaluator.h"

#include <string>
#include <vector>

namespace norvanta {

/// A polynomial activation applied element by element: a general polynomial ("poly",
/// coefficients in increasing degree) or the square ("square"). Under HE the input and
/// output scale factors are folded into the evaluated coefficients; in the normalised
/// mode the polynomial is divided by the size of its leading coefficient so that the
/// evaluated one is monic, the output scale absorbs the division and a final negation
/// restores the sign.
class PolyNode : public TcNodeKind<PolyNode, TcNode, POLY_NODE>
{
public:
  static const std::string polyActivation;
  static const std::string squareActivation;
  static constexpr int64_t maxActivationTypeLength = 10240;
  static constexpr int32_t maxCoeffs = 100000;
  static constexpr uint64_t maxEncryptedCoeffs = 100;

  PolyNode() = default;
  PolyNode(const PolyNode&) = default;
  ~PolyNode() override;

  /// Compresses the input of a long polynomial under automatic bootstrapping
  /// (getRequiresCompress of the input's layout) and restores the layout after it, with a
  /// "compress" repacking node on each side.
  /// @throws std::out_of_range without an input; as TcPacking::repackInput.
  void stepConfigurePacking(TcPacking& packing) override;

  /// The base record, activationType, coeffs, actualCoeffs, negation, then the count
  /// (8 bytes) and saved objects of the encrypted coefficients.
  std::streamoff save(std::ostream& out) const override;
  /// @throws as TcNode::load; std::runtime_error on a short read or a length or count
  ///         above its limit (the node is then unchanged).
  std::streamoff load(std::istream& in) override;
  /// The output shape is the input shape.
  /// @throws std::invalid_argument for a "poly" node without coefficients.
  void stepValidateAndInitPlainInfo() override;
  /// @throws std::runtime_error "Unsupported activation type: <type>".
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
  /// The polynomial's range over each input element's range; the powers it raises of the
  /// encrypted input (the plain one times the input's scale) and the partial sums of
  /// its terms.
  /// @throws std::runtime_error "Unsupported activation type: <type>".
  std::optional<TcValueBounds> boundValues(const std::vector<TcValueBounds>& inputs) const override;
  std::vector<DoubleTensor> tcComputeBackwardPlain(
      const DoubleTensor& outputGradient, const std::vector<DoubleTensor>& inputs) const override;
  bool isOutputScaleIndependentOfInputScale() const override { return !isNormalizedPolyMode(); }
  /// True: the activation acts on each element alone.
  bool isElementwise() const override { return true; }
  ScaleInfo getScaleInfo() const override;
  bool isValidScaleChange(double low, double high) const override;
  void initScaleHandlingMembers() override;
  /// @throws assert_error "index == 0" or "newScaleFactor > 0"; std::runtime_error
  ///         "Reached an output scale factor of infinity or nan. ..."
  void setInputScaleFactor(double newScaleFactor, int index) override;
  /// @throws assert_error "newScaleFactor > 0"; std::runtime_error "Reached an input
  ///         scale factor of infinity or nan. ..."
  void setOutputScaleFactor(double newScaleFactor) override;

  // ------------------------------------------------------------------ encrypted side

  /// Whether the circuit's parameters are encrypted; plain polynomial coefficients in an
  /// encrypted network are not honoured here, so the coefficients stay hidden.
  bool isEncryptedParameters() const override;
  /// Evaluated coefficients, encryption of the coefficients, output layout.
  /// @throws std::invalid_argument for fewer than two coefficients to encrypt.
  void stepInitHe() override;
  /// With encrypted parameters, drops the plain evaluated coefficients and zeroes the
  /// coefficients themselves (their number stays: it decides degree and evaluation).
  void stepClearConfidentialInfo() override;
  /// @throws std::runtime_error "Unsupported activation type: <type>".
  std::shared_ptr<const CTileTensor> forwardHe(
      const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const override;
  /// @throws assert_error "!isEncryptedParameters()" or "inputs.size() == 1".
  void backwardHe(const std::shared_ptr<const CTileTensor>& outputGradient,
                  const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                  std::vector<std::shared_ptr<CTileTensor>>& inputGradients) override;
  std::map<int, int> getUsedTilesCiHistogram() const override;
  /// @throws assert_error outside a lazy profile.
  std::pair<int64_t, int64_t> getEstimatedMemoryUsageBytesForLazyMode() const override;
  void clearHeContext() override;
  /// Fills encryptedCoeffs from actualCoeffs when the parameters are encrypted.
  void encryptCoeffs();
  /// The input's mapping, or, in the transformer mode, the split layout of a root of a
  /// large activation whose input is in the regular layout, or the regular layout of an
  /// end whose input is split.
  TensorDimensionMapping computeOutputMapping() const;
  /// Whether the node carries tag (root or end of a large activation) in the transformer
  /// mode with its input of plain shape [1, m, 1] in the layout that tag expects: the
  /// regular one for a root, the split one for an end.
  bool isLargeActivationInItsLayout(const std::string& tag) const;
  /// Whether the layout must be compressed before a long polynomial under automatic
  /// bootstrapping.
  bool getRequiresCompress(const TTShape& shape) const;

  /// The activation is exactly -x.
  bool isNegate() const;
  /// The network's setting when given, else NUMERICAL_STABILITY above degree 4 and
  /// MIN_DEPTH otherwise.
  EvalType getPolyEvalType() const;
  /// Decided anew at every call from the type, the coefficients, the configurations and
  /// the internal flag; prints a warning when a request to normalise is ignored.
  /// @throws assert_error "activationType == polyActivation" for an unknown type.
  bool isNormalizedPolyMode() const;
  /// The size of the leading coefficient in the normalised "poly" mode, else 1; the
  /// non-const form also records its sign in negation.
  /// @throws std::runtime_error when the leading coefficient is (nearly) zero.
  double computeNormFactor();
  double computeNormFactor() const;
  /// actualCoeffs: coeffs with the scale factors folded in ("poly" only).
  void computeActualCoeffs();

  const std::vector<double>& getCoeffs() const { return coeffs; }
  void setCoeffs(const std::vector<double>& c) { coeffs = c; }
  const std::string& getActivationType() const { return activationType; }
  void setActivationType(const std::string& t) { activationType = t; }
  bool getNegation() const { return negation; }
  const std::vector<double>& getActualCoeffs() const { return actualCoeffs; }
  const std::vector<CTile>& getEncryptedCoeffs() const { return encryptedCoeffs; }

protected:
  /// Recovers the coefficients from the encrypted ones, so that a decrypted network
  /// still predicts after its coefficients were cleared.
  void decryptDecodeKindFields(TcNode& dst) const override;

private:
  std::vector<double> coeffs;
  std::string activationType;
  bool negation = false;
  std::vector<double> actualCoeffs;
  std::vector<CTile> encryptedCoeffs;

  double normFactor(bool* leadingNegative) const;
  int scaleExponent() const;
};

} // namespace norvanta
