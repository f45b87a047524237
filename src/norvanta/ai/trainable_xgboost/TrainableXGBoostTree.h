#pragma once

#include <memory>
#include <mutex>
#include <vector>

namespace norvanta {

class CTileTensor;
class HeContext;
class PTileTensor;
class TTShape;
class TrainableXGBoost;
struct TreeLevel;

/// One tree under encrypted training, worked on one level at a time: all nodes of a
/// level together, along dimension 2 of the level's tensors. For every node and
/// candidate split, evaluateSplits gives the gain as an encrypted fraction and the
/// covers (sums of hessians) of both sides; findBestGain packs the nodes of the level
/// into shared tiles, drops candidates whose covers fall below the minimum child
/// weight, picks the best split per node by an encrypted argmax and tests every node
/// for becoming a leaf.
///
/// The tree refers to its model and must not outlive it. Its fit does nothing: the
/// level records (membership, node sums, base gain) are made by the caller.
class TrainableXGBoostTree
{
public:
  TrainableXGBoostTree(const TrainableXGBoost& xgboost, int treeIndex);
  ~TrainableXGBoostTree();
  TrainableXGBoostTree(const TrainableXGBoostTree&) = delete;
  TrainableXGBoostTree& operator=(const TrainableXGBoostTree&) = delete;

  /// Grows nothing.
  void fit();
  const HeContext& getHeContext() const;
  int getTreeIndex() const { return treeIndex; }
  std::vector<std::shared_ptr<TreeLevel>>& getTreeLevels() { return treeLevels; }
  const std::vector<std::shared_ptr<TreeLevel>>& getTreeLevels() const { return treeLevels; }

  /// Whether the per-group products run in parallel: off the GPU, for several groups.
  bool parallelizeSplitEval(int numGroups) const;
  /// 1.8^min(level, 5).
  static double getLevelScale(int level);

  /// For every node of the level and every candidate split: the gain fraction
  /// num / den and the covers of the samples below the threshold and of the others.
  /// Changes the shapes of the level's node sums to the per-candidate layout.
  /// @throws std::out_of_range for a level that has no record; assert_error when the
  ///         node sums and the membership disagree on complex packing; the errors of
  ///         mulWithCompareResAndSum.
  void evaluateSplits(CTileTensor& num, CTileTensor& den, CTileTensor& coverBelow, CTileTensor& coverOther,
                      const CTileTensor& grad2D, const CTileTensor& hess2D, int level);
  /// Per node and candidate, the sum of rhs over the samples below the candidate's
  /// threshold. Groups run in parallel.
  /// @throws assert_error "numSplitGroups > 0"; std::runtime_error
  ///         "mulWithCompareResAndSum() does not support more than slotCount split
  ///         points yet."; the errors of push2DSumsTo1DVec, rethrown on the calling thread.
  CTileTensor mulWithCompareResAndSum(CTileTensor&& rhs) const;
  /// Adds one group's column sums into positions rowToPush t2 .. of dest.
  /// @throws as push2DSumsTo1DVecValidateInput; assert_error "reshapeMask.getIsPacked()".
  void push2DSumsTo1DVec(CTileTensor& dest, CTileTensor&& sums, int rowToPush) const;
  /// @throws std::invalid_argument (through TTShape::reportError) for sums whose
  ///         dimension 0 is not duplicated or whose dimension 1 is not t2 wide, a row
  ///         beyond the tile, or a packed dest not of [slots, 1, 1].
  void push2DSumsTo1DVecValidateInput(const CTileTensor& dest, const CTileTensor& sums, int rowToPush) const;
  /// Node sums (duplicated over dimension 0) to the per-candidate layout, zero beyond
  /// the candidates.
  /// @throws assert_error when there are more candidates than the tile holds.
  void updateSumsShape(CTileTensor& sums) const;
  /// g = (2g)^2, h = 2h + lambda', cover = 2h.
  void computeSimilarityFromSums(CTileTensor& g, CTileTensor& h, CTileTensor& cover) const;
  /// num / den = a / b + c / d.
  static void addFracs(CTileTensor& num, CTileTensor& den, const CTileTensor& a, const CTileTensor& b,
                       const CTileTensor& c, const CTileTensor& d);
  void computeGain(CTileTensor& num, CTileTensor& den, CTileTensor& coverBelow, CTileTensor& coverOther,
                   CTileTensor& gBelow, CTileTensor& gOther, CTileTensor& hBelow, CTileTensor& hOther) const;

  /// den = 1 / den, for the denominators (hBelow + lambda')(hOther + lambda') of
  /// evaluateSplits, whose covers add up to at most the sum-hessian bound.
  void invertGainDenominators(CTileTensor& den) const;
  /// Fills the level's best split, best gain and leaf indicator from the outputs of
  /// evaluateSplits, which change.
  /// @throws std::out_of_range for a level that has no record; the errors of the steps.
  void findBestGain(CTileTensor& num, CTileTensor& den, CTileTensor& coverBelow, CTileTensor& coverOther,
                    int level);
  /// Fills the level's leaf indicator: about 1 where the best gain does not exceed the
  /// base gain by more than the scaled minimum split loss.
  /// @throws std::out_of_range for a level that has no record.
  void checkIfNodeIsLeaf(int level);
  /// Per-node tensor [a, 1, n] of tile sizes [slots, 1, 1] to the compressed layout
  /// [n, 1, a] with all nodes in shared tiles.
  /// @throws assert_error when dimensions 1 or 2 are not of tile size 1, or the nodes
  ///         do not fit one tile.
  void compressNodesOfSameLevel(CTileTensor& t) const;
  /// The compressed layout back to the per-node layout.
  /// @throws as uncompressValidateInput.
  void uncompressNodesOfSameLevel(CTileTensor& t) const;
  /// @throws std::invalid_argument (through TTShape::reportError) for a dimension 1 of
  ///         other than size 1 or a dimension 2 of several tiles.
  void uncompressValidateInput(const CTileTensor& t) const;
  /// About 1 where the cover reaches the minimum child weight, 0 elsewhere.
  void computeCoversMask(CTileTensor& cover) const;
  /// Uniform values in [min, max], from a generator seeded by the random device.
  PTileTensor getRandomPTileTensor(const TTShape& shape, double min, double max, int chainIndex) const;

private:
  const TrainableXGBoost& xgboost;
  std::vector<std::shared_ptr<TreeLevel>> treeLevels;
  mutable std::mutex pushMutex;
  int treeIndex;

  int t2() const;
};

} // namespace norvanta
