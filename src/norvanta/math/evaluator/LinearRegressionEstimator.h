#pragma once

#include "norvanta/base/SaveableBasic.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/LRTypes.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace norvanta {

class DoubleTensor;

/// Fits linear regression in closed form on encrypted data, without iterations.
///
/// Simple regression (one feature) from batches of encrypted (x, y) pairs: phi1 =
/// sum (x - mean x)(y - mean y) / sum (x - mean x)^2, phi0 = mean y - phi1 mean x, the
/// division an approximate inverse over an interval predicted from the assumed
/// distribution of x. Multiple regression (m features): the centred normal equations
/// divided by the sample count, solved by Cramer's rule (LinearEquationsSolver), and the
/// intercept from the means. Inputs are tile tensors of two dimensions, samples along
/// dimension 0 with tile size the slot count, tile size 1 in dimension 1.
///
/// The saved form is the 44 bytes of the settings (verbosity, distribution, minX, maxX,
/// meanX, stdX, inverseApproximationPrecision), little-endian, without header; no
/// tensor is saved. The context must outlive the estimator.
class LinearRegressionEstimator : public SaveableBasic
{
public:
  explicit LinearRegressionEstimator(const HeContext& he);
  ~LinearRegressionEstimator() override;

  /// Appends one batch [samples, 2] (x in column 0, y in column 1) for the simple
  /// regression; the batch is referenced, not copied.
  /// @throws std::invalid_argument "expecting input tensor to be of shape
  ///         [samples/slotCount, 2/1]" (through the shape's error report), or for a null
  ///         batch or one of another context.
  void addInput(std::shared_ptr<const CTileTensor> input);

  /// phi0 and phi1 from all batches added so far.
  /// @throws assert_error "inputs.size() > 0" without batches. Nothing changes on a throw.
  void fitSimpleLinearRegression();

  /// phi = [intercept, w_1, ..., w_m] from inputs [xTrain (n x m), yTrain (n x 1)].
  /// @throws std::invalid_argument as validateInputs; nothing changes then.
  void fitMultipleLinearRegression(const std::vector<std::shared_ptr<const CTileTensor>>& inputs);

  /// The coefficients of the last multiple regression, decrypted, intercept first.
  std::vector<double> decryptDecodePhi() const;

  /// Encodes and encrypts [xTrain, yTrain] into the input layout; out is replaced.
  /// @throws std::invalid_argument "encodeEncrypt failed: Expecting two inputs, but <k>
  ///         were received".
  void encodeEncrypt(std::vector<std::shared_ptr<const CTileTensor>>& out,
                     const std::vector<std::shared_ptr<const DoubleTensor>>& in) const;

  /// Encodes and encrypts in into the input layout, over out's context.
  static void packDoubleTensor(CTileTensor& out, const DoubleTensor& in);

  /// @throws std::invalid_argument "LinearRegression fit expects 2 dimensional input with
  ///         tile sizes [he.slotCount(), 1]", or for a tensor of another context.
  void validateInputShape(const CTileTensor& t) const;
  /// @throws std::invalid_argument: the two-inputs message with the count; the shape
  ///         message; the sample-count message (dimension 0 of yTrain); "LinearRegression
  ///         fit failed: the second dimension of yTrain must have an original size of 1.".
  void validateInputs(const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const;

  /// message and a line break to the standard output when verbosity >= level.
  void printByVerbosity(const std::string& message, Verbosity level) const;

  /// The title line "LinearRegressionEstimator", then phi0 and phi1; nothing at
  /// VERBOSITY_NONE.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// Writes the 44 bytes of the settings; returns 44.
  /// @throws std::runtime_error when the stream fails.
  std::streamoff save(std::ostream& out) const override;
  /// Reads the 44 bytes of the settings; returns 44.
  /// @throws std::runtime_error on a short read or a distribution other than 0, 1, 2;
  ///         the estimator is then unchanged.
  std::streamoff load(std::istream& in) override;

  // Simulated plain inputs, reproducible from the seed on every platform: one
  // Park-Miller minimal standard engine, uniforms from two of its outputs, normals by
  // the Marsaglia polar method. Each throws std::invalid_argument for numSamples < 1
  // (a plain tensor has no empty dimension).
  /// [numSamples, 2] rows [x, phi1 x + phi0 + e], x uniform in [minX, maxX), e ~ N(0, 1).
  static DoubleTensor getSimulatedInputsUniformSimpleLR(double phi0, double phi1, double minX,
                                                        double maxX, int numSamples, int seed);
  /// As above with x ~ N(meanX, stdX).
  static DoubleTensor getSimulatedInputsNormalSimpleLR(double phi0, double phi1, double meanX,
                                                       double stdX, int numSamples, int seed);
  /// x [numSamples, m] with entries ~ N(meanX, stdX), y = phi0 + sum phi_k x_k + e with
  /// e ~ N(0, noiseStd); m = phi.size() - 1.
  /// @throws std::invalid_argument for fewer than two entries of phi; x and y are then
  ///         unchanged.
  static void getSimulatedInputsNormalMultipleLR(DoubleTensor& x, DoubleTensor& y,
                                                 const std::vector<double>& phi, double meanX,
                                                 double stdX, int numSamples, double noiseStd,
                                                 int seed);

  const CTileTensor& getPhi0() const { return phi0; }
  const CTileTensor& getPhi1() const { return phi1; }
  const std::vector<CTileTensor>& getPhi() const { return phi; }

  int getVerbosity() const { return verbosity; }
  void setVerbosity(int v) { verbosity = v; }
  LRDistribution getDistribution() const { return static_cast<LRDistribution>(distribution); }
  void setDistribution(LRDistribution d) { distribution = d; }
  double getMinX() const { return minX; }
  void setMinX(double v) { minX = v; }
  double getMaxX() const { return maxX; }
  void setMaxX(double v) { maxX = v; }
  double getMeanX() const { return meanX; }
  void setMeanX(double v) { meanX = v; }
  double getStdX() const { return stdX; }
  void setStdX(double v) { stdX = v; }
  int getInverseApproximationPrecision() const { return inverseApproximationPrecision; }
  void setInverseApproximationPrecision(int v) { inverseApproximationPrecision = v; }

  /// The interval [low, high] assumed for sum (x - mean x)^2 over n samples.
  std::pair<double, double> inverseBounds(int n) const;

private:
  const HeContext& he;
  std::vector<std::shared_ptr<const CTileTensor>> inputs;
  CTileTensor phi0;
  CTileTensor phi1;
  std::vector<CTileTensor> phi;
  int32_t verbosity = 0;
  int32_t distribution = LR_UNIFORM_DISTRIBUTION;
  double minX = 0;
  double maxX = 1;
  double meanX = 0;
  double stdX = 1;
  int32_t inverseApproximationPrecision = 5;
};

} // namespace norvanta
