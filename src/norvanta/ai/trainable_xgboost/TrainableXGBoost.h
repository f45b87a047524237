#pragma once

#include "norvanta/ai/HeModel.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/PTileTensor.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace norvanta {

class DoubleTensor;
class FunctionEvaluator;
class MinMaxEvaluator;
class TTShape;
class TrainableXGBoostTree;
class XGBTrainingSetMetadata;

/// The gradient-boosted ensemble in fit mode: the building blocks of training under
/// encryption. A fit call compares every encrypted sample with every candidate
/// threshold of the training-set metadata once and keeps the indicators packed in 2-D
/// comparison groups (samples as rows, t2 consecutive candidates as columns); per tree
/// it computes the logistic-loss gradients and hessians in the same 2-D packing, and the
/// tree's level operations (TrainableXGBoostTree) turn them into split gains, a best
/// split per node and a leaf indicator.
///
/// Training returns no trees: the list of trees starts empty, the tree's fit does
/// nothing, and the plain model handed back is an ensemble without trees. The model
/// cannot predict. Concurrent calls on one model are not supported.
///
/// Saved form: the framing alone; a loaded model is a freshly constructed one.
class TrainableXGBoost : public HeModel
{
public:
  explicit TrainableXGBoost(const HeContext& he);
  ~TrainableXGBoost() override;

  std::string getClassNameImpl() const override { return "TrainableXGBoost"; }

  /// Checks the tile layout and sets the argmax's sign parameters to the plain
  /// model's "gRep" and "fRep".
  /// @throws std::bad_cast for a plain model of another family; the shape errors of
  ///         validateTileLayout.
  void init(const PlainModel& plain, const HeProfile& profile, const PlainInputs& inputs) override;
  std::vector<ModelMode> getModelModes(const PlainModel& plain) const override;
  /// Empty: the model holds no weights.
  std::map<int32_t, int32_t> getUsedTiles() const override;
  /// @throws std::runtime_error "TrainableXGBoost does not support prediction yet.".
  CInputs predictImpl(const CInputs& inputs) const override;
  /// One training call on (samples [n, f, 1], labels [n, 1, 1]), both of tile layout
  /// [slot count, 1, 1]: all comparisons, then per tree the gradients and hessians.
  /// The arguments are checked, and the comparisons built, before the model changes.
  /// @throws assert_error "inputs.size() == 2"; std::invalid_argument for an input of
  ///         another context or unpacked, for metadata of another kind, and "TrainableXGBoost::
  ///         fitImpl() failed: a null metadata is received. This is only allowed during
  ///         optimization stage" for null metadata outside the dry-run context; the
  ///         errors of computeAllComparisons.
  void fitImpl(const CInputs& inputs, std::shared_ptr<TrainingSetMetadata> metadata) override;
  /// An ensemble without trees.
  std::shared_ptr<PlainModel> getPlainModel() const override;
  /// An ensemble without trees; nothing is decrypted.
  std::shared_ptr<PlainModel> decryptDecode() const override;
  std::shared_ptr<ModelIoEncoderImpl> createIoEncoderImpl() const override;

  /// @throws std::invalid_argument "a 3-dimensional tile layout is expected" or "a tile
  ///         layout of [<slots>, 1, 1] is expected" (through TTShape::reportError).
  void validateTileLayout(const TTShape& shape) const;

  /// 1 / sqrt(10 n) for the last fit's sample count n.
  double getGradScale() const;
  double getHessScale() const { return 1.0; }
  /// 0.25 n: no sum of hessians of the logistic loss can exceed it.
  double getSumHessUpperBound() const { return 0.25 * numSamples; }

  /// The gradients (labels - 1/2) and hessians (1/4) of the first tree.
  void createInitialGradHess(CTileTensor& grad, CTileTensor& hess, const CTileTensor& labels) const;
  /// Logistic-loss gradients and hessians at the margins (the initial ones while the
  /// margins are empty), halved and scaled, and their forms duplicated over all t2
  /// columns of the 2-D packing.
  void computeGradHess(CTileTensor& grad, CTileTensor& hess, CTileTensor& grad2D, CTileTensor& hess2D,
                       const CTileTensor& margins, const CTileTensor& labels) const;

  /// One step of 3x^2 - 2x^3, which keeps 0, 1/2 and 1 and moves values near 0 or 1
  /// closer to them; bootstraps first when the tensor is too low for it.
  void roundMask(CTileTensor& ctt) const;
  void roundMask(CTileTensor& ctt, int times) const;
  /// Multiplies the gain scale of every node whose best gain fell below 1e-4 by 10
  /// (creating the scale, all ones, on first use).
  void updateGainScale(const CTileTensor& bestGain) const;

  /// Replaces the comparison groups: one 2-D tensor per t2 consecutive candidates,
  /// column i of group g about 1 where candidate g t2 + i's threshold exceeds the
  /// sample's value of its feature. Groups run in parallel; on a failure the previous
  /// groups stay.
  /// @throws the errors of the comparisons and of the packing, rethrown on the
  ///         calling thread; assert_error for t2 <= 0.
  void computeAllComparisons(const CTileTensor& samples, const DoubleTensor& candidateFeatures,
                             const CTileTensor& candidateThresholds);
  /// The 1-D indicator vector of candidate i (threshold > value), rounded toward 0/1.
  CTileTensor computeComparisonForSplit(const CTileTensor& samples, const DoubleTensor& candidateFeatures,
                                        const CTileTensor& candidateThresholds, int i) const;
  /// Candidate i's threshold in every slot of dimension 0.
  /// @throws assert_error when the thresholds' tile size of dimension 0 is not the slot count.
  CTileTensor getIthThresholdDuplicated(const CTileTensor& candidateThresholds, int i) const;

  /// Packs up to t2 vectors of tile layout [slots, 1, 1] without unused slots along
  /// dimension 0 as the columns of one tensor of tile sizes [slots / t2, t2, 1]; the
  /// sample at position p lands in row (p mod t2) (n / t2) + floor(p / t2). The
  /// vectors' shapes are changed.
  /// @throws as reshape1DTo2DValidateTensors, before any vector changes; assert_error
  ///         "oldOrigSize1 % newTileSize2 == 0".
  CTileTensor reshape1DTo2D(std::vector<CTileTensor>& vectors) const;
  CTileTensor reshape1DTo2D(std::vector<CTileTensor>&& vectors) const;
  /// @throws std::invalid_argument "TrainableXGBoost::reshape1DTo2D() does not support
  ///         more than <t2> input CTileTensors, but <m> are received"; the shape errors
  ///         "... requires the input CTileTensor to have the tile shape [slotCount, 1, 1]"
  ///         and "... does not support input CTileTensors with unused slots".
  void reshape1DTo2DValidateTensors(const std::vector<CTileTensor>& vectors) const;
  /// Rebuilds the t2 column masks of the packing at the chain index.
  void prepareReshapeMasks(int chainIndex) const;
  /// Builds the mask of slots 0 .. t2 - 1 unless it exists.
  void initializeReshape2DTo1DMask(int chainIndex) const;

  int getNumSamples() const { return numSamples; }
  int getNumCandidateSplits() const { return numCandidateSplits; }
  const std::vector<std::shared_ptr<CTileTensor>>& getComparisonGroups() const { return comparisonGroups; }
  const std::vector<std::unique_ptr<TrainableXGBoostTree>>& getTrees() const { return trees; }
  const std::vector<PTileTensor>& getReshapeMasks() const { return reshapeMasks; }
  const std::shared_ptr<PTileTensor>& getReshape2DTo1DMask() const { return reshape2DTo1DMask; }
  const MinMaxEvaluator& getMinMaxEvaluator() const { return *minMaxEvaluator; }
  const std::shared_ptr<CTileTensor>& getGainScale() const { return gainScale; }

protected:
  /// Nothing of the model is saved.
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;

private:
  friend class TrainableXGBoostTree;

  int32_t numSamples = 0;
  int32_t numCandidateSplits = 0;
  // A tree holds a mutex and cannot move: the list holds pointers.
  std::vector<std::unique_ptr<TrainableXGBoostTree>> trees;
  mutable std::vector<std::shared_ptr<CTileTensor>> comparisonGroups;
  mutable std::vector<PTileTensor> reshapeMasks;
  // The first packings of a model run on several threads at once: the masks are
  // built once, by whichever comes first.
  mutable std::once_flag reshapeMasksOnce;
  mutable std::shared_ptr<PTileTensor> reshape2DTo1DMask;
  std::unique_ptr<FunctionEvaluator> functionEvaluator;
  std::shared_ptr<MinMaxEvaluator> minMaxEvaluator;
  mutable std::shared_ptr<CTileTensor> gainScale;

  int t2() const;
  void validateFitInputs(const CInputs& inputs) const;
  std::shared_ptr<XGBTrainingSetMetadata> resolveMetadata(const std::shared_ptr<TrainingSetMetadata>& metadata,
                                                          const CTileTensor& samples) const;
  void bootstrapIfAtMinimum(CTileTensor& ctt, int margin) const;
};

} // namespace norvanta
