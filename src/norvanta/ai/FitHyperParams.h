#pragma once

#include "norvanta/base/JsonBasedParameters.h"

#include <iosfwd>
#include <optional>

namespace norvanta {

/// The training hyper-parameters that several model families share: ten documented
/// keys, nine of them present from construction ("fitBatchSize" is absent until set).
///
/// The binary form (saveBin, loadBin) has no header of its own; it is embedded in the
/// binary form of PlainModelHyperParams and so in every saved HE model: 33 bytes, 37
/// with a fit batch size. xgboostMinChildWeight, xgboostMinSplitLoss and
/// inverseBitResolution are not part of it. Values are not validated here; a member of
/// the wrong JSON type fails with the JSON library's type error when it is read.
class FitHyperParams : public JsonBasedParameters
{
public:
  FitHyperParams();

  const JsonScheme& getScheme() const override;

  /// Empty when the member is absent.
  /// @throws the JSON type error for a member that is not a number (null included).
  std::optional<int> fitBatchSize() const;
  /// Stores the size, or removes the member when the optional is empty.
  void setFitBatchSize(std::optional<int> value);

  double learningRate() const;
  void setLearningRate(double value);
  int numberOfIterations() const;
  void setNumberOfIterations(int value);
  int numberOfEpochs() const;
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
  /// @throws std::runtime_error on a short read; the set is unchanged then.
  void loadBin(std::istream& in);
};

} // namespace norvanta
