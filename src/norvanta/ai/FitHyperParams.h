#pragma once

#include "norvanta/base/JsonBasedParameters.h"

#include <iosfwd>
#include <optional>
#include <vector>

namespace norvanta {

struct HyperParamRule;

/// The training hyper-parameters that several model families share: ten documented
/// keys, nine of them present from construction ("fitBatchSize" is absent until set).
///
/// The binary form (saveBin, loadBin) has no header of its own; it is embedded in the
/// binary form of PlainModelHyperParams and so in every saved HE model: 33 bytes, 37
/// with a fit batch size. xgboostMinChildWeight, xgboostMinSplitLoss and
/// inverseBitResolution are not part of it. Every numeric key takes the numbers of its
/// rule (HyperParamChecks): a batch size, an iteration and an epoch count of 1 or more, a
/// positive learning rate and so on; the typed setters and loadBin check each value, and
/// validate() the members that a JSON file or JsonBasedParameters' generic setters
/// stored. A member of the wrong JSON type fails with the JSON library's type error when
/// it is read.
class FitHyperParams : public JsonBasedParameters
{
public:
  FitHyperParams();

  const JsonScheme& getScheme() const override;

  /// What each numeric key takes (HyperParamChecks).
  static const std::vector<HyperParamRule>& rules();

  /// Checks every numeric member against its rule.
  /// @throws std::invalid_argument naming the first member of the wrong type or out of
  ///         its range, its value and what it takes.
  void validate() const;

  /// Empty when the member is absent.
  /// @throws the JSON type error for a member that is not a number (null included).
  std::optional<int> fitBatchSize() const;
  /// Stores the size, or removes the member when the optional is empty.
  /// @throws std::invalid_argument "The hyper-parameter fitBatchSize must be an integer of
  ///         1 or more, got <n>" for a size below 1; the set is unchanged then.
  void setFitBatchSize(std::optional<int> value);

  double learningRate() const;
  /// @throws std::invalid_argument for a rate that is not a finite, positive number.
  void setLearningRate(double value);
  int numberOfIterations() const;
  /// @throws std::invalid_argument for a count below 1.
  void setNumberOfIterations(int value);
  /// Refuses a fit whose inputs come in another number of batches than the
  /// iterations of an epoch; `call` is the fit as C++ names it ("XGBoost::fit").
  /// @throws std::runtime_error naming both counts, and the call as Python names it.
  void checkBatchCount(const std::string& call, uint64_t batches) const;
  int numberOfEpochs() const;
  /// @throws std::invalid_argument for a count below 1.
  void setNumberOfEpochs(int value);
  int maxTreeDepth() const;
  int xgboostTensorsT2() const;
  double xgboostLambda() const;
  double xgboostMinChildWeight() const;
  double xgboostMinSplitLoss() const;
  int inverseBitResolution() const;

  /// Writes the binary form.
  /// @throws the JSON type error of a member of the wrong type, before writing anything.
  void saveBin(std::ostream& out) const;

  /// Reads the binary form; a cleared presence flag leaves fitBatchSize as it was.
  /// @throws std::runtime_error on a short read, std::invalid_argument for a value its
  ///         rule refuses; the set is unchanged then.
  void loadBin(std::istream& in);
};

} // namespace norvanta
