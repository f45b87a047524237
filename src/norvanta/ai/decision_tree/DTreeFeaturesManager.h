#pragma once

#include "norvanta/ai/decision_tree/Threshold.h"
#include "norvanta/base/SaveableBasic.h"

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace norvanta {

class DTreeNodeEvaluator;
class HeContext;
class PlainModelHyperParams;

/// Maps the plain feature values and thresholds of the tree models into the range
/// of the encrypted comparison, per feature, either
/// - by scale: into [0, featuresScaleTarget], rounded to bins of featuresBinSize
///   (values onto bin multiples, thresholds onto the point half a bin below the
///   multiple of their own bin, so that a value equal to a threshold goes right, as the
///   trees compare), divided by 1.2 * featuresScaleTarget; a mapped value and a mapped
///   threshold are then an odd multiple of half a bin apart (2/600 with the default
///   target 500 and bin size 4), and a binned comparison differs from the exact one
///   only for values less than one bin below the threshold. Values beyond the range
///   count as two bins beyond it, thresholds as one; or
/// - by stored thresholds: a value is replaced by its position among the distinct
///   thresholds of its feature, divided by their count plus one; a mapped value and a
///   mapped threshold are then an odd multiple of 0.5 / (n + 1) apart, and every
///   comparison is exact.
/// Given neither, the ranges are taken from the thresholds handed to the constructor
/// (each feature's lowest to highest), so that a model read with default settings
/// compares binned values as above: values beyond its thresholds count as beyond every
/// one of them, which is where the trees send them. Only a manager given no thresholds
/// (a model without splits, or one whose owner does not hand them over) passes values
/// unchanged. Feature values
/// are compared in single precision, as the trees' makers compare them, and a missing
/// value (NaN) takes the direction that the feature's nodes give it.
///
/// The manager is built once and read-only afterwards; its mapping operations are
/// const and may be called from several threads at once. It is saved inside its
/// owner's saved form, without a header.
class DTreeFeaturesManager : public SaveableBasic
{
public:
  /// The largest number of features and of feature ranges that a manager holds.
  static constexpr std::size_t MAX_NUM_FEATURES = 30000;
  /// The largest number of stored thresholds of one feature.
  static constexpr std::size_t MAX_NUM_THRESHOLDS = 100000;

  /// An empty manager: both flags false, no thresholds, target 0, bin size 0, no
  /// ranges; to be filled by load.
  DTreeFeaturesManager();

  /// Reads "featuresScaleTarget", "featuresBinSize", "featureRanges", "storeThresholds"
  /// and "roundBeforeStoringThresholds" from the hyper-parameters and, when thresholds
  /// are stored, stores the distinct thresholds of every feature (thresholds[f] for
  /// feature f), scaled and rounded first when rounding before storing is on. Without
  /// ranges and stored thresholds, each feature's range runs from its lowest threshold to
  /// its highest (a single threshold t gets t -+ max(|t|, 1) / 1024; a feature without
  /// thresholds (0, 1)), and none when no feature has a threshold.
  /// @throws the JSON library's type error for a hyper-parameter of the wrong type.
  /// @throws std::invalid_argument naming the feature for a range whose low is not
  ///         below its high; when ranges are given, for a scale target that is not
  ///         finite and positive or a bin size that is not positive; for more than
  ///         MAX_NUM_FEATURES ranges, or stored features, or more than
  ///         MAX_NUM_THRESHOLDS thresholds of one feature; for a NaN threshold, or one
  ///         that is not finite when the ranges are taken from the thresholds.
  DTreeFeaturesManager(const PlainModelHyperParams& hyperParams,
                       const std::vector<std::set<double>>& thresholds);

  /// Where the nodes that test a feature send its missing value (NaN).
  enum MissingDirection : int8_t
  {
    MISSING_RIGHT = 0,
    MISSING_LEFT = 1,
    /// The feature's nodes differ: a missing value cannot be mapped.
    MISSING_MIXED = 2
  };

  /// As the constructor above, with the direction of each feature's missing value
  /// (missingDirections[f] for feature f; features beyond it have none).
  /// @throws as the constructor above; std::invalid_argument for more than
  ///         MAX_NUM_FEATURES directions or a direction outside the enum.
  DTreeFeaturesManager(const PlainModelHyperParams& hyperParams,
                       const std::vector<std::set<double>>& thresholds,
                       std::vector<int8_t> missingDirections);

  ~DTreeFeaturesManager() override;

  /// A new default node evaluator with these counts and a maximal difference of 1.0
  /// when thresholds are stored or ranges are given, 10.0 otherwise.
  std::shared_ptr<DTreeNodeEvaluator> createEvaluator(const HeContext& he, int gRep,
                                                      int fRep) const;

  /// The largest difference of a feature value and a threshold that the comparison of
  /// unmapped values (neither ranges nor stored thresholds) takes.
  static constexpr double RAW_MAX_DIFF = 10.0;
  /// The largest magnitude of an unmapped threshold: a ciphertext keeps about 20 bits
  /// above its scale for the integer part of its values.
  static constexpr double RAW_MAX_ABS = 1 << 20;

  /// Whether values are compared unmapped: neither ranges nor stored thresholds.
  bool isRaw() const { return !storeThresholds && featureRanges.empty(); }

  /// The sides of a given range beyond which the feature has a threshold: a value
  /// beyond the range there is binned beyond that threshold too, which may not be where
  /// the trees send it.
  enum OpenSide : int8_t
  {
    OPEN_BELOW = 1,
    OPEN_ABOVE = 2
  };
  /// Per feature, the OpenSide flags of its given range (empty without given ranges).
  const std::vector<int8_t>& getOpenSides() const { return openSides; }

  /// Whether the ranges were taken from the model's thresholds, for want of either
  /// setting. Not saved: a loaded manager holds them as given ranges.
  bool areRangesFromThresholds() const { return rangesFromThresholds; }

  /// Checks that every sample can be compared with all thresholds of a feature (per
  /// feature, as getAllThresholds gives them). Mapped values always can; unmapped ones
  /// only when the thresholds of each feature lie within (-RAW_MAX_ABS, RAW_MAX_ABS)
  /// and span less than 2 * RAW_MAX_DIFF.
  /// @throws std::invalid_argument naming the feature, its extreme thresholds and the
  ///         settings that lift the limit.
  void checkComparable(const std::vector<std::set<double>>& thresholds) const;

  /// The number that stands for a feature value, first rounded to single precision:
  /// by stored thresholds when they are stored, else scaleAndRoundFeature. A missing
  /// value (NaN) stands below every threshold of the feature when its nodes send it
  /// left, above every one when they send it right.
  /// @throws as mapUsingStoredThresholds or mapUsingScale; std::invalid_argument for a
  ///         missing value when values are compared unmapped, or when the feature has
  ///         no direction or a mixed one.
  double mapFeatureValue(double value, int featureIndex) const;

  /// The smallest distances, as fractions of the comparison's maximal difference of
  /// 1.0, between a mapped value and a mapped threshold: every such distance is an odd
  /// multiple of one of them. One per distinct mapping (the half bin; 0.5 / (n + 1)
  /// for each distinct count n of stored thresholds); none when values pass unmapped,
  /// whose distances have no lower bound.
  std::vector<double> getComparisonGaps() const;

  /// The number that stands for a threshold: by stored thresholds when they are
  /// stored, else scaleAndRoundThreshold.
  /// @throws as mapUsingStoredThresholds or mapUsingScale.
  double mapThresholdValue(double value, int featureIndex) const;

  /// The value unchanged without ranges, else mapUsingScale as a feature value.
  double scaleAndRoundFeature(double value, int featureIndex) const;

  /// The value unchanged without ranges, else mapUsingScale as a threshold.
  double scaleAndRoundThreshold(double value, int featureIndex) const;

  /// B * k / (1.2 T) for a feature value and (B * k - B / 2) / (1.2 T) for a threshold,
  /// k = round((value - low) * (T / (high - low)) / B), for a feature value kept within
  /// [-2, round(T / B) + 2] and for a threshold within [-1, round(T / B) + 1].
  /// @throws assert_error "featureRanges.size() > featureIndex" for a feature without
  ///         a range.
  double mapUsingScale(double value, int featureIndex, bool isThreshold) const;

  /// The position of the value (as a threshold or as a feature value) among the stored
  /// thresholds of the feature, divided by their number plus one; after scaling and
  /// rounding when rounding before storing is on.
  /// @throws assert_error "storeThresholds" when thresholds are not stored; as the two
  ///         position lookups below.
  double mapUsingStoredThresholds(double value, int featureIndex, bool isThreshold) const;

  /// n + 0.5 above all n stored thresholds t1 < ... < tn; k + 0.5 when the value equals
  /// tk; k - 0.5 when it is below tk and not below t(k-1).
  /// @throws std::runtime_error for a feature index beyond the stored features.
  double mapFeatureUsingStoredThresholds(double value, int featureIndex) const;

  /// The ordinal of the stored threshold equal to the value.
  /// @throws std::runtime_error "Failed encoding the given threshold. The given threshold
  ///         value (<value as %f>) is not found in the set of the stored thresholds."
  ///         when there is none, also for a feature index beyond the stored features.
  double mapThresholdUsingStoredThresholds(double value, int featureIndex) const;

  /// The number of stored thresholds of the feature.
  /// @throws assert_error "storeThresholds" when thresholds are not stored;
  ///         std::runtime_error for a feature index beyond the stored features.
  std::size_t getNumUniqueThresholds(int featureIndex) const;

  /// Writes the saved form (no header); returns the number of bytes written. The
  /// directions of missing values follow the ranges, flagged in the first byte, so that
  /// a form saved without them still loads.
  /// @throws std::runtime_error when the stream fails.
  std::streamoff save(std::ostream& out) const override;

  /// Reads the saved form into this manager, replacing what it held; returns the
  /// number of bytes read. A refused stream leaves the manager as it was.
  /// @throws std::runtime_error on a short read, a count above its maximum (as
  ///         BinIoUtils::readSizeTChecked), stored thresholds that are not strictly
  ///         ascending or whose ordinals are not 1, 2, ..., or values the constructor
  ///         refuses.
  std::streamoff load(std::istream& in) override;

  /// Nothing at VERBOSITY_NONE; otherwise a title line, the stored threshold counts per
  /// feature (and their values at VERBOSITY_EXTRA_DETAILED), and the scaling settings
  /// when they apply. The print options are restored before returning, also on an
  /// exception.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  bool getStoreThresholds() const { return storeThresholds; }
  bool getRoundBeforeStoringThresholds() const { return roundBeforeStoringThresholds; }
  double getFeaturesScaleTarget() const { return featuresScaleTarget; }
  int getFeaturesBinSize() const { return featuresBinSize; }
  const std::vector<std::pair<double, double>>& getFeatureRanges() const { return featureRanges; }
  const std::vector<std::set<Threshold>>& getStoredThresholds() const { return storedThresholds; }
  const std::vector<int8_t>& getMissingDirections() const { return missingDirections; }

private:
  bool storeThresholds = false;
  bool roundBeforeStoringThresholds = false;
  std::vector<std::set<Threshold>> storedThresholds;
  double featuresScaleTarget = 0;
  int32_t featuresBinSize = 0;
  std::vector<std::pair<double, double>> featureRanges;
  std::vector<int8_t> missingDirections;
  bool rangesFromThresholds = false;
  std::vector<int8_t> openSides;

  /// What makes the settings unusable (ranges, scale, counts), or empty text.
  std::string findInvalidSetting() const;
  const std::set<Threshold>* findStoredSet(int featureIndex) const;
};

} // namespace norvanta
