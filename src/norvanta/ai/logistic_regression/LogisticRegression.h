#pragma once

#include "norvanta/ai/HeModel.h"
#include "norvanta/math/LRTypes.h"
#include "norvanta/math/tiletensor/TTShape.h"

#include <iosfwd>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace norvanta {

class CTileTensor;
class LinearRegressionEstimator;
class LogisticRegressionPlain;
class TileTensor;

/// Logistic regression on encrypted data: weights and bias held as tile tensors,
/// encrypted or only encoded, under the profile's three-dimensional tile layout.
///
/// Prediction packs the samples as [features, 1, samples]: the prediction is a
/// multiply-and-sum over the features, plus the bias, then a polynomial sigmoid of
/// degree 3, 7 or 9, the sign, or nothing. The encrypted sign activation gives
/// (1 + sign(z)) / 2 in [0, 1] for |z| up to 2000, where the plain model gives -1, 0, +1.
///
/// Training (fit mode) packs the samples as [samples, 1, features] and takes one
/// gradient step per encrypted batch; a one-feature linear regression (activation
/// LR_NO_ACTIVATION and "useLinearRegressionEstimator") is instead fitted in closed
/// form on a two-dimensional layout [samples, 1] once all batches are in (fitEnd).
/// switchToPredictMode re-lays a trained gradient-descent model for prediction without
/// decrypting it; it needs a bootstrappable context.
class LogisticRegression : public HeModel
{
public:
  /// A model without an HE context; it can only be encoded from model files with run
  /// requirements, which create one.
  LogisticRegression();
  explicit LogisticRegression(const HeContext& he);
  ~LogisticRegression() override;

  void setActivation(LRActivationType value) { activation = value; }
  LRActivationType getActivation() const { return activation; }

  /// An encoder that warns at decryption of outputs a sigmoid cannot produce; in
  /// gradient-descent fit mode one that runs the fit in the clear on the samples it
  /// encrypts, refusing those whose fit would pass what the ciphertexts hold
  /// (LogisticRegressionFitIoEncoderImpl).
  std::shared_ptr<ModelIoEncoderImpl> createIoEncoderImpl() const override;
  bool getNegateSigmoid() const { return negateSigmoid; }
  int getNumFeatures() const { return numFeatures; }
  int getDataDimension() const { return dataDimension; }
  int getBatchDimension() const { return batchDimension; }
  const TTShape& getTileLayout() const { return tileLayout; }
  std::shared_ptr<const TileTensor> getWeights() const { return weights; }
  std::shared_ptr<const TileTensor> getBias() const { return bias; }

  /// @throws assert_error "getProfile().getLazyMode() == NONE"; std::bad_cast for a
  ///         plain model of another family; std::invalid_argument from
  ///         validateTileLayout, initWeights, initBias.
  void init(const PlainModel& plain, const HeProfile& profile, const PlainInputs& inputs) override;

  /// @throws std::invalid_argument "A 2-dimensional shape is expected, ..." (closed-form
  ///         fit) or "A 3-dimensional shape is expected, while the received shape has
  ///         <n> dimensions."; "Tile layout is expected to be incomplete".
  void validateTileLayout(const TTShape& layout) const;
  /// @throws std::invalid_argument "Weights should have dimensions of (n, 1, 1)".
  void initWeights(const DoubleTensor& w);
  /// @throws std::invalid_argument "Bias should have dimensions of (1, 1, 1)".
  void initBias(const DoubleTensor& b);
  void fillHeTensorMetadata();

  std::vector<ModelMode> getModelModes(const PlainModel& plain) const override;
  std::map<int32_t, int32_t> getUsedTiles() const override;
  /// @throws assert_error "inputs.size() == 1"; the tile tensors' errors.
  CInputs predictImpl(const CInputs& inputs) const override;

  bool isLinearRegressionFitByEstimator() const;
  bool isWeightsAndBiasPacked() const;
  /// @throws assert_error when the estimator, the weights or the bias are missing.
  void validateInitInternal() const;

  /// @throws std::runtime_error "LogisticRegression::decryptDecode - the weights are
  ///         only encoded (PTileTensor): there is nothing to decrypt" for a model with
  ///         plain weights; as validateInit; as getPlainModelFromDecodedInternals.
  std::shared_ptr<PlainModel> decryptDecode() const override;
  /// The encrypted weights and bias, in that order, in one batch.
  /// @throws as validateInit and validateFitMode; the PTileTensor refusal of decryptDecode.
  EncryptedData getEncryptedInternals() const override;
  /// @throws std::invalid_argument for other than two internals, or a bias of order
  ///         below 2; std::runtime_error naming the value when a weight or the bias is NaN
  ///         or infinite, or, in fit mode, lies beyond 2^bits, what the context's integer
  ///         bits hold: the fit's values passed them and wrapped around.
  std::shared_ptr<PlainModel> getPlainModelFromDecodedInternals(
      const std::vector<std::shared_ptr<const DoubleTensor>>& internals) const override;
  std::shared_ptr<PlainModel> getPlainModel() const override;

  // ------------------------------------------------------------------- training
  void initLinearRegressionFit(const LogisticRegressionPlain& plain);
  /// (bias gradient, weight gradient) of one batch, already scaled by 2 lr / N, N the
  /// batch's own number of samples. With automatic bootstrapping each is summed over
  /// the batch before it is scaled, and the errors are bootstrapped first where fewer
  /// than two levels are left, so that no sum is bootstrapped unscaled.
  std::pair<CTileTensor, CTileTensor> gradient(const CTileTensor& x, const CTileTensor& p,
                                               const CTileTensor& y, double learningRate) const;
  /// One training step on (samples, labels).
  /// @throws assert_error "inputs.size() == 2"; std::runtime_error "The logistic
  ///         regression weights are at chain index 0 and the context is not
  ///         bootstrappable, preventing another fit run"; the PTileTensor refusal for
  ///         plain weights (both before any change).
  void fitImpl(const CInputs& inputs, std::shared_ptr<TrainingSetMetadata> metadata) override;
  std::function<void()> fitRestorePoint() override;
  /// Solves a closed-form fit; nothing for gradient descent.
  void fitEnd() override;
  /// @throws std::runtime_error "switchToPredictMode: unable to switch between fit and
  ///         predict mode " without bootstrapping, and for a model not in gradient-descent
  ///         fit mode; the model is unchanged then.
  void switchToPredictMode() override;

  std::string getClassNameImpl() const override { return "LogisticRegression"; }
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

protected:
  void saveImpl(std::ostream& out) const override;
  /// Reads every field before it changes any; a refused form leaves the model
  /// uninitialised and as it was.
  /// @throws std::runtime_error for an activation outside 0..4, a dimension outside 0..2,
  ///         a negative feature count, a short read; the embedded objects' errors.
  void loadImpl(std::istream& in) override;

private:
  // Throws unless the tensor is a ciphertext tile tensor; names the operation.
  static CTileTensor& requireEncrypted(const std::shared_ptr<TileTensor>& t, const std::string& op);
  static const CTileTensor& requireEncrypted(const std::shared_ptr<const TileTensor>& t,
                                             const std::string& op);
  // Throws naming the first weight (or the bias) that is not finite or, in fit mode, lies
  // beyond what the context's integer bits hold.
  void validateDecodedValues(const DoubleTensor& w, double b) const;
  std::shared_ptr<TileTensor> packWeights(const DoubleTensor& w, int chainIndex,
                                          const TTShape& shape) const;

  int numFeatures = 0;
  // The weights and bias that a gradient-descent fit starts from, as the plain model
  // gave them, for the encoder that runs the fit in the clear on its samples. Kept in
  // memory only, until the first step changes the weights.
  std::optional<std::pair<std::vector<double>, double>> fitStart;
  bool negateSigmoid = false;
  TTShape tileLayout;
  std::shared_ptr<TileTensor> weights;
  std::shared_ptr<TileTensor> bias;
  LRActivationType activation = LR_NO_ACTIVATION;
  int dataDimension = 0;
  int batchDimension = 2;
  std::shared_ptr<LinearRegressionEstimator> linearRegressionEstimator;
  bool bootstrappable = false;
};

} // namespace norvanta
