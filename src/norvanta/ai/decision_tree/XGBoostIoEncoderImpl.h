#pragma once

#include "norvanta/ai/ModelIoEncoderImpl.h"

#include <cstdint>
#include <memory>
#include <set>

namespace norvanta {

class DTreeFeaturesManager;
class DoubleTensor;

/// The client side of the tree models. For prediction it keeps of a table of samples
/// only the features that some tree tests, in ascending order of feature index, each
/// value mapped into the space in which the trees' thresholds were encoded; column k
/// of its result is what the encrypted trees read as "x" followed by the k-th used
/// feature. For training it computes the training-set metadata and leaves the inputs
/// to the framework.
class XGBoostIoEncoderImpl : public ModelIoEncoderImpl
{
public:
  /// The largest number of used features that load accepts.
  static constexpr int32_t MAX_NUM_USED_FEATURES = 10000;

  /// An empty encoder, to be loaded.
  explicit XGBoostIoEncoderImpl(const HeContext& he);
  /// The model's encoder with these used features and no features manager yet.
  XGBoostIoEncoderImpl(const HeModel& model, const std::set<int>& usedFeatures);
  ~XGBoostIoEncoderImpl() override;

  std::string getClassNameImpl() const override { return "XGBoostIoEncoderImpl"; }

  void setFeaturesManager(std::shared_ptr<DTreeFeaturesManager> manager);
  const std::shared_ptr<DTreeFeaturesManager>& getFeaturesManager() const { return featuresManager; }
  const std::set<int>& getUsedFeatures() const { return usedFeatures; }

  /// Refuses a table whose values no encrypted comparison can send as the trees do:
  /// values beyond a given feature range where the feature has a threshold beyond it
  /// (checkWithinRanges); missing values (NaN) of a feature whose nodes send them both
  /// ways, and any when values pass unmapped. Nothing in fit mode.
  /// @throws std::invalid_argument naming the feature, the rows and what to do.
  void checkEncryptable(const PlainInputs& inputs) const override;
  /// In fit mode the originals unchanged; otherwise the one [r, n] table reduced to its
  /// used columns [r, u], mapped unless keepValues is set (in single precision; a
  /// missing value beyond every threshold on the side its nodes send it).
  /// @throws assert_error "originals.size() == 1", "!usedFeatures.empty()",
  ///         "origInput->order() == 2", "feature < origInput->getDimSize(1)";
  ///         std::runtime_error when values are to be mapped without a features manager;
  ///         std::invalid_argument for a missing value that cannot be mapped (as
  ///         DTreeFeaturesManager::mapFeatureValue).
  PlainInputs preprocess(const PlainInputs& originals, bool keepValues) const override;
  /// A new XGBTrainingSetMetadata computed from the samples and labels, which are
  /// replaced in processed by the scaled samples and the reshaped labels; in any mode.
  /// @throws as XGBTrainingSetMetadata::preprocessInputAndInit.
  void preprocessAndCreateMetadata(PlainInputs& processed, std::shared_ptr<TrainingSetMetadata>& metadata,
                                   const PlainInputs& originals) const override;

protected:
  void saveImpl(std::ostream& out) const override;
  /// A refused stream leaves the encoder as it was.
  /// @throws std::runtime_error for a used feature outside the model's features (the
  ///         second dimension of its one plain input), or as the base and the features
  ///         manager load.
  void loadImpl(std::istream& in) override;

private:
  /// @throws std::invalid_argument naming the first feature with values beyond an open
  ///         side of its range, their rows, the range and the settings that fix it.
  void checkWithinRanges(const DoubleTensor& x) const;

  std::shared_ptr<DTreeFeaturesManager> featuresManager;
  std::set<int> usedFeatures;
};

} // namespace norvanta
