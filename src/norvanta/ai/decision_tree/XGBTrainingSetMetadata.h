#pragma once

#include "norvanta/ai/TrainingSetMetadata.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/CTileTensor.h"

#include <memory>
#include <vector>

namespace norvanta {

/// What encrypted gradient-boosted training needs to know of the plain training set,
/// computed by the client before encryption: per feature a scale and a shift that map
/// the training minimum to 0 and the maximum to 1/1.2, and the candidate splits
/// (feature, threshold at the midpoint of neighbouring distinct scaled values), ordered
/// by feature and threshold, with the thresholds encrypted. Not carried through
/// saving: a saved form is the header alone.
class XGBTrainingSetMetadata : public TrainingSetMetadata
{
public:
  using Inputs = std::vector<std::shared_ptr<const DoubleTensor>>;

  explicit XGBTrainingSetMetadata(const HeContext& he);
  ~XGBTrainingSetMetadata() override;

  std::string getClassNameImpl() const override { return "XGBTrainingSetMetadata"; }

  /// Scales the samples [r, n], reshapes them to [r, n, 1] and the labels to [r, 1, 1]
  /// into processed, and computes the candidates.
  /// @throws assert_error "inputs.size() == 2"; the tensor errors for samples that are
  ///         not two-dimensional or labels of another element count.
  void preprocessInputAndInit(Inputs& processed, const Inputs& inputs);
  /// A scaled copy; appends one scale and one shift per feature.
  std::shared_ptr<DoubleTensor> scaleAndShiftTrainingData(const std::shared_ptr<const DoubleTensor>& samples);
  /// Fills the candidates from scaled samples [r, n, 1].
  void computeFeaturesAndThresholds(const std::shared_ptr<const DoubleTensor>& samples);
  /// 16 candidates on feature 0 at 0, at the samples' chain index, and n unit scales
  /// and zero shifts, for the dry runs of the profile optimiser.
  static std::shared_ptr<XGBTrainingSetMetadata> createSmallMetadataForOptimizer(const HeContext& he,
                                                                                 const CTileTensor& samples);

  const DoubleTensor& getCandidateFeatures() const { return candidateFeatures; }
  const CTileTensor& getCandidateThresholds() const { return candidateThresholds; }
  const std::vector<double>& getFeatureScales() const { return featureScales; }
  const std::vector<double>& getFeatureShifts() const { return featureShifts; }

private:
  DoubleTensor candidateFeatures;
  CTileTensor candidateThresholds;
  std::vector<double> featureScales;
  std::vector<double> featureShifts;

  void encryptThresholds(const DoubleTensor& thresholds, int chainIndex);
};

} // namespace norvanta
