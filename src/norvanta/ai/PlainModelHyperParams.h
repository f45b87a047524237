#pragma once

#include "norvanta/ai/FitHyperParams.h"
#include "norvanta/base/JsonBasedParameters.h"
#include "norvanta/math/LRTypes.h"

#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

namespace norvanta {

/// The hyper-parameters from which a plain model of any family is initialised: 44
/// documented keys side by side (common flags, random weights, logistic and linear
/// regression, ARIMA, k-means, trees, neural networks, AML), each family reading the
/// keys it needs; the shared training keys live in the public member fitHyperParams.
///
/// JSON forms differ from the scheme's type names in four keys:
/// logisticRegressionActivation and linearRegressionDistributionX hold the names of
/// LRTypeNames (a name outside the table reads as its fallback), phi an array of
/// numbers, featureRanges an array of [minimum, maximum] pairs. Getters fail with the
/// JSON library's type error for a member of the wrong type; setters check their key
/// strictly; the enumeration setters refuse a value outside the table. Every numeric
/// key takes the numbers of its rule (HyperParamChecks): the typed setters, both loaders
/// and loadBin refuse any other with std::invalid_argument naming the key, the value and
/// what it takes, and validate() checks what JsonBasedParameters' generic setters stored.
///
/// The binary form (saveBin, loadBin) has no header of its own and is embedded in every
/// saved HE model: 222 bytes for the defaults. debugMode, numberOfCachedNodes,
/// storeThresholds, roundBeforeStoringThresholds and readAllTrees are not part of it.
class PlainModelHyperParams : public JsonBasedParameters
{
public:
  /// The training hyper-parameters, loaded from the same JSON sources as this set.
  FitHyperParams fitHyperParams;

  PlainModelHyperParams();

  const JsonScheme& getScheme() const override;

  /// Checks every numeric member of both sets against its rule, every flag and text for
  /// its type, and the keys of forms of their own: the enumerations' names of their
  /// tables, phi's list of finite numbers, featureRanges' [minimum, maximum] pairs.
  /// @throws std::invalid_argument naming the first member of the wrong type or out of
  ///         its range, its value and what it takes.
  void validate() const;

  /// Loads fitHyperParams and this set from one JSON object in the file: each set stores
  /// the whole object, keeping the other's keys unread. A key stands as the scheme
  /// spells it or as Python names its property ("fit_batch_size", "grep"), which is read
  /// as the key it spells (HyperParamFileKeys).
  /// @throws as FileUtils::openInputFile; std::runtime_error for text that is not JSON;
  ///         std::invalid_argument for a key that names no hyper-parameter or stands in
  ///         both spellings, and as validate; each with the file named. Both sets are
  ///         unchanged then.
  void load(const std::string& fileName);

  /// Loads fitHyperParams from the stream's next line, then this set from the line
  /// after it, both strictly: the first line holds only training keys, the second only
  /// keys of this set, each spelled as load(fileName) takes them. An empty line leaves
  /// its set unchanged.
  /// @throws std::runtime_error for a line that is not JSON; std::invalid_argument for a
  ///         key that names no hyper-parameter or belongs to the other line, and as
  ///         validate. Both sets are unchanged then.
  void load(std::istream& in);

  /// Writes the binary form.
  /// @throws the JSON type error of a member of the wrong type, before writing anything.
  void saveBin(std::ostream& out) const;

  /// Reads the binary form: modelSubclass of at most 10239 bytes, at most 100000 phi
  /// values and featureRanges pairs, each count checked before anything is allocated.
  /// @throws std::runtime_error on a count past its bound or a short read,
  ///         std::invalid_argument for a value its rule refuses; the set is unchanged then.
  void loadBin(std::istream& in);

  // The numeric setters throw std::invalid_argument for a value outside the key's rule
  // (validate); the set is unchanged then.
  bool debugMode() const;
  bool verbose() const;
  void setVerbose(bool value);
  bool trainable() const;
  void setTrainable(bool value);
  bool initRandomWeights() const;
  void setInitRandomWeights(bool value);
  double minRandValue() const;
  void setMinRandValue(double value);
  double maxRandValue() const;
  void setMaxRandValue(double value);
  double sparseRate() const;
  void setSparseRate(double value);
  int numberOfFeatures() const;
  void setNumberOfFeatures(int value);
  std::string modelSubclass() const;
  void setModelSubclass(const std::string& value);
  LRActivationType logisticRegressionActivation() const;
  void setLogisticRegressionActivation(LRActivationType value);
  bool negateSigmoidInput() const;
  void setNegateSigmoidInput(bool value);
  int numberOfClasses() const;
  void setNumberOfClasses(int value);
  bool useLinearRegressionEstimator() const;
  void setUseLinearRegressionEstimator(bool value);
  LRDistribution linearRegressionDistributionX() const;
  void setLinearRegressionDistributionX(LRDistribution value);
  double linearRegressionMinX() const;
  void setLinearRegressionMinX(double value);
  double linearRegressionMaxX() const;
  void setLinearRegressionMaxX(double value);
  double linearRegressionMeanX() const;
  void setLinearRegressionMeanX(double value);
  double linearRegressionStdX() const;
  void setLinearRegressionStdX(double value);
  int inverseApproximationPrecision() const;
  void setInverseApproximationPrecision(int value);
  int p() const;
  void setP(int value);
  int d() const;
  void setD(int value);
  int q() const;
  void setQ(int value);
  int numValuesUsedForPrediction() const;
  void setNumValuesUsedForPrediction(int value);
  int numSamples() const;
  void setNumSamples(int value);
  double mu() const;
  void setMu(double value);
  std::vector<double> phi() const;
  void setPhi(const std::vector<double>& value);
  double theta1() const;
  void setTheta1(double value);
  double varw() const;
  void setVarw(double value);
  int numCenters() const;
  void setNumCenters(int value);
  double featuresScaleTarget() const;
  void setFeaturesScaleTarget(double value);
  int featuresBinSize() const;
  void setFeaturesBinSize(int value);
  int gRep() const;
  void setGRep(int value);
  int fRep() const;
  void setFRep(int value);
  std::vector<std::pair<double, double>> featureRanges() const;
  void setFeatureRanges(const std::vector<std::pair<double, double>>& value);
  int numberOfCachedNodes() const;
  void setNumberOfCachedNodes(int value);
  bool storeThresholds() const;
  void setStoreThresholds(bool value);
  /// Whether an xgboost model trained with early stopping is read whole rather than up
  /// to its best round.
  bool readAllTrees() const;
  void setReadAllTrees(bool value);
  bool roundBeforeStoringThresholds() const;
  void setRoundBeforeStoringThresholds(bool value);
  /// An ONNX model whose batch dimension is symbolic (no size stored) needs this on when
  /// it holds a Reshape with -1, a Slice or a Shape operator on the data: without it,
  /// their shape computations refuse the unknown batch size.
  bool modelSpecifiedFixedBatchSize() const;
  void setModelSpecifiedFixedBatchSize(bool value);
  bool plainPolyActivationCoeffsInEncryptedNn() const;
  void setPlainPolyActivationCoeffsInEncryptedNn(bool value);
  bool plainBatchNormInEncryptedNn() const;
  void setPlainBatchNormInEncryptedNn(bool value);
  double amlDelta() const;
  void setAmlDelta(double value);
  int amlIterations() const;
  void setAmlIterations(int value);
  int numAccounts() const;
  void setNumAccounts(int value);
};

} // namespace norvanta
