#pragma once

#include "norvanta/ai/PlainModel.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/LRTypes.h"

#include <cmath>
#include <iosfwd>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace norvanta {

class H5Parser;

/// Logistic regression in plain form: y = activation(x.w + b), with weights of shape
/// [n, 1, 1] and a bias [1, 1, 1], trained by mini-batch gradient descent. With the
/// activation LR_NO_ACTIVATION it is a plain linear regression.
///
/// Weights come from hyper-parameters alone (random or, for a trainable model, zero),
/// from a JSON file ("coef_" nested [[w1..wn]] or flat [w1..wn], "intercept_" an array
/// of one number or a number; a model of several classes is refused) or from an HDF5 file
/// ("weights" (1, n), "bias" (1, 1)). The plain sign
/// activation gives -1, 0 or +1.
class LogisticRegressionPlain : public PlainModel
{
public:
  /// Applies an activation to margins in place, as the model does.
  static void applyActivation(LRActivationType activation, DoubleTensor& z);

  LogisticRegressionPlain();
  ~LogisticRegressionPlain() override;

  /// Initialises from values, running the common initialisation first when the model
  /// is not initialised yet.
  /// @throws std::invalid_argument "Weights should have dimensions of (n, 1, 1)" (the
  ///         model is unchanged then); the errors of initCommon.
  void initFromTensor(const PlainModelHyperParams& hyperParams, const DoubleTensor& w, double b);

  /// Reads the JSON weight form: one row of weights and one intercept.
  /// @throws std::invalid_argument "LogisticRegressionPlain: \"coef_\" holds no number"
  ///         for an empty "coef_"; "LogisticRegressionPlain: \"coef_\" has the shape ...
  ///         and \"intercept_\" ..., while the model computes one class: ..." for more than
  ///         one row or intercept (a model of several classes), naming the shapes;
  ///         "LogisticRegressionPlain: the JSON file holds <n> weights, ..." against
  ///         number_of_features; "... the JSON has no \"<key>\": ..." without "coef_" or
  ///         "intercept_", naming another family's file by what it holds. The model is
  ///         unchanged when anything throws.
  void initFromJsonStream(std::istream& in);
  /// @throws as initFromJsonStream; "Failed to open file <path>".
  void initFromJsonFile(const std::string& path);
  /// Reads the HDF5 weight form.
  /// @throws std::invalid_argument "Weights should have dimensions of (1, n), while ...",
  ///         "Bias should have dimensions of (1, 1), while ...", naming the shape found; the
  ///         count contradiction; the parser's errors. The model is unchanged when anything
  ///         throws.
  void initFromHdf5(const H5Parser& parser);
  void initFromHdf5Stream(std::istream& in);
  void initFromHdf5File(const std::string& path);

  /// Uniform weights and bias in [min, max], each zero with probability sparseRate.
  void initRandomWeights(double min, double max, double sparseRate);
  void initZeroWeights();

  /// Reads this family's hyper-parameters into the model.
  void initCommonInternal(const PlainModelHyperParams& hyperParams);

  /// Sets numFeatures while unknown, or checks it against the file's count.
  /// @throws std::invalid_argument "LogisticRegressionPlain: the <source> holds <n> weights".
  void updateNumFeatures(int n, const std::string& source);

  /// The margin |x.w + b| beyond which an encrypted sign no longer fits its
  /// approximation's [-1, 1]: the encrypted model divides margins by it.
  static constexpr double SIGN_INPUT_BOUND = 2000.0;

  /// The largest margin |x.w + b| that the activation takes as meant, in plain as under
  /// encryption: 7, 7.7 and 7.8 for the sigmoid polynomials of degree 3, 7 and 9,
  /// SIGN_INPUT_BOUND for the sign, infinity for none.
  /// @throws std::invalid_argument for a value outside the enumeration.
  static double activationInputBound(LRActivationType activation);

  /// Predictions [batch, 1] of samples x [batch, numFeatures].
  /// @throws std::runtime_error "Invalid activation function." for an activation
  ///         outside the table; assert_error on shapes that do not fit.
  std::shared_ptr<DoubleTensor> computePrediction(const DoubleTensor& x) const;
  /// The margins x.w + b [batch, 1], before the activation.
  /// @throws as computePrediction.
  std::shared_ptr<DoubleTensor> computeMargins(const DoubleTensor& x) const;

  /// Records the range of each feature and the margins x.w + b of a sample batch, merged
  /// with what earlier calls recorded: compile carries the features' range to the values
  /// the encrypted model holds and takes the integer bits that hold them, and warns when
  /// the margins leave the activation's range, where the encrypted model's outputs are
  /// not the activation's. Kept until clearValueRanges or a new initialisation (not
  /// saved with the model).
  /// @throws as predict; the record is then as before.
  void recordValueRanges(const Inputs& inputs);
  void clearValueRanges() { recorded = Recorded(); }
  /// The largest margin magnitude recorded (infinite for a margin that is not finite);
  /// 0 when nothing is recorded.
  double getLargestRecordedMargin() const { return recorded.largest; }

  void warnOfRecordedValuesAtCompile() const override;
  /// In predict mode: the margins x.w + b, their partial sums and the weights, for
  /// features within the range recorded (widened by growth); without a record, an
  /// activation's model holds margins within the activation's range (its outputs are
  /// wrong beyond it in any case), and a model without one bounds its weights only.
  std::optional<ModelValueBounds> getValueBounds(double growth) const override;

  /// (bias gradient, weight gradient [n, 1]) of the squared error on one batch:
  /// 2/m.sum(p - y) and 2/m.x^T(p - y).
  std::pair<double, DoubleTensor> gradient(const DoubleTensor& x, const DoubleTensor& p,
                                           const DoubleTensor& y) const;

  /// Whether the encrypted model fits this model in closed form: no activation, fit
  /// mode, and "useLinearRegressionEstimator".
  bool isLinearRegressionFitByEstimator() const;

  std::vector<PlainShape> getInputsPlainTensorMetadata() const override;
  std::shared_ptr<HeModel> getEmptyHeModel(const HeContext& he) const override;
  std::string getClassName() const override { return "LogisticRegressionPlain"; }
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  LRActivationType getActivation() const { return activation; }
  const DoubleTensor& getWeights() const { return weights; }
  const DoubleTensor& getBias() const { return bias; }
  int getNumFeatures() const { return numFeatures; }
  LRDistribution getDistributionX() const { return distributionX; }
  double getMinX() const { return minX; }
  double getMaxX() const { return maxX; }
  double getMeanX() const { return meanX; }
  double getStdX() const { return stdX; }
  int getInverseApproximationPrecision() const { return inversePrecision; }

protected:
  /// @throws std::invalid_argument for a number of classes other than 2, streams given
  ///         with random weights, a missing feature count, two or more streams, or no
  ///         stream outside training and random weights; std::runtime_error for a
  ///         stream that is neither ".json" nor ".h5".
  void doInit(const PlainModelHyperParams& hyperParams, const Streams& streams,
              const std::vector<std::string>& files) override;
  /// @throws std::invalid_argument for two or more files; std::runtime_error for an
  ///         extension other than ".json" and ".h5".
  void doInitFromFiles(const PlainModelHyperParams& hyperParams,
                       const std::vector<std::string>& files) override;
  /// Reports on standard error the samples whose margins leave the activation's range
  /// (activationInputBound), naming the range and the activation.
  Outputs predictImpl(const Inputs& inputs) const override;
  /// One epoch of mini-batch gradient descent; the batches already done keep their
  /// updates when a later one fails. Reports on standard error, as predict does, each
  /// step whose margins leave a sigmoid polynomial's range, naming its samples: there
  /// the step follows the polynomial's gradient, not the sigmoid's.
  /// @throws std::runtime_error naming the counts when samples and labels differ in
  ///         number, or the number of batches differs from "numberOfIterations" (both
  ///         before any update); std::invalid_argument naming the first NaN or infinite
  ///         value of the samples or labels (before any update);
  ///         "LogisticRegressionPlain::fit diverged: ..." naming the
  ///         step, the learning rate, the largest margin and the activation's range
  ///         when a step would make a weight or the bias NaN or infinite (that step is
  ///         not applied).
  /// @throws std::invalid_argument when a sigmoid model is given labels other than 0 and 1.
  void validateLabels(const DoubleTensor& labels) const;
  void fitImpl(const Inputs& inputs) override;

private:
  struct Recorded
  {
    int samples = 0;
    int outside = 0;
    double largest = 0;
    /// The lowest and the highest margin, and of each feature, recorded.
    double lowest = HUGE_VAL;
    double highest = -HUGE_VAL;
    std::vector<double> featureLow;
    std::vector<double> featureHigh;
  };
  Recorded recorded;
  // The activation, element by element, in place.
  void applyActivation(DoubleTensor& z) const;
  // A step of fit: `step` of `steps` (from 1), over the batch from sample `firstSample`.
  struct FitStep
  {
    int step;
    int steps;
    int firstSample;
  };
  // Prints a warning naming the samples whose margins leave the activation's range: those
  // of a prediction, or those of the batch that `step` of a fit trains on.
  void reportMarginsOutsideRange(const DoubleTensor& margins,
                                 const FitStep* step = nullptr) const;
  // Weights and bias from values, after the caller has checked them.
  void setWeightsAndBias(const DoubleTensor& w, double b);

  DoubleTensor weights;
  DoubleTensor bias;
  int numFeatures = -1;
  LRActivationType activation = LR_NO_ACTIVATION;
  LRDistribution distributionX = LR_UNIFORM_DISTRIBUTION;
  double minX = 0.0;
  double maxX = 1.0;
  double meanX = 0.0;
  double stdX = 1.0;
  int inversePrecision = 5;
};

} // namespace norvanta
