#pragma once

#include "norvanta/ai/decision_tree/CrfLeaf.h"
#include "norvanta/ai/decision_tree/CrfLeafPlain.h"
#include "norvanta/ai/decision_tree/PredictorDescription.h"

#include <iosfwd>
#include <random>
#include <set>
#include <vector>

namespace norvanta {

class CTileTensor;
class HeContext;

/// One tree of the encrypted completely random forest. Its structure is drawn before any
/// data is seen: every inner node draws a predictor and a random partition of its
/// columns, and every leaf keeps the column sets of its path. Fitting multiplies, per
/// leaf, the sums of the encrypted sample columns of each set, so 1 marks the samples
/// that reach the leaf, and adds them, split by label, to the leaf's counters: a fixed
/// circuit that needs no comparison.
///
/// A tree refers to its forest's context, predictor descriptions and generator, which
/// must outlive it; copies share these and copy the leaves.
class CrfTree
{
public:
  /// The inclusive range of leaf indexes below one node.
  class SubTree
  {
  public:
    /// The root of a tree of the depth: leaves 0 to 2^depth - 1.
    explicit SubTree(int depth);
    SubTree(int first, int last) : first(first), last(last) {}

    /// (first, first + (last - first) / 2).
    SubTree getLeftSubTree() const;
    /// (last - (last - first) / 2, last).
    SubTree getRightSubTree() const;

    int first;
    int last;
  };

  /// A tree of 2^depth leaves once drawn; neither drawn nor fitted, no leaves yet.
  CrfTree(const HeContext& he, int depth, const std::vector<PredictorDescription>& descriptions,
          std::mt19937& gen);

  /// Replaces the leaves by 2^depth new ones, draws the structure from the root and marks
  /// the tree drawn. On a throw nothing but the generator has changed.
  /// @throws std::invalid_argument when there are no predictors or a drawn predictor has
  ///         fewer than two columns.
  void initRandomWeights();

  /// Draws the structure below a node, preorder: the predictor index from
  /// [0, predictors - 1], its partition, the first set added to the left half of the
  /// leaves and the left half drawn, then the second set to the right half and the right
  /// half drawn.
  /// @throws std::invalid_argument as initRandomWeights().
  void initRandomWeights(const SubTree& node);

  /// Appends a copy of cols to the condition of every leaf of the range.
  void addPartitionSubsetToSubtree(const std::set<int>& cols, const SubTree& node);

  /// Adds the encrypted samples x ([n, columns], one-hot) with their 0/1 labels y
  /// ([n, 1]) to the counters of every leaf and marks the tree fitted.
  /// @throws std::runtime_error "this CrfTree is not initialized. Can not fit." when the
  ///         structure was not drawn, or as computeFittedLeaves; nothing changes then.
  void fit(const CTileTensor& x, const CTileTensor& y);

  /// The leaves as fit(x, y) would leave them, computed without changing the tree.
  /// @throws std::runtime_error "this CrfTree is not initialized. Can not fit.", or as
  ///         the tile-tensor operations.
  std::vector<CrfLeaf> computeFittedLeaves(const CTileTensor& x, const CTileTensor& y) const;

  /// Takes leaves made by computeFittedLeaves and marks the tree fitted.
  void setFittedLeaves(std::vector<CrfLeaf>&& fittedLeaves) noexcept;

  /// The sum of the columns of x in cols ([n, 1]): for a one-hot sample 1 when its 1 lies
  /// in cols, else 0.
  /// @throws std::invalid_argument when cols is empty, or as CTileTensor::getSlice.
  static CTileTensor sumCols(const CTileTensor& x, const std::set<int>& cols);

  /// One plain leaf per leaf, in index order, with the decrypted counters rounded to the
  /// nearest integer (halves away from zero). Needs the context's secret key.
  /// @throws std::runtime_error "The tree is not fit yet. Can not decrypt." when not
  ///         fitted; "CrfTree::decryptDecode: ..." for a counter that is not packed or does
  ///         not decrypt to a finite number within the int32 range.
  std::vector<CrfLeafPlain> decryptDecode() const;

  /// Empties every leaf's counters and clears fitted; the structure stays.
  void clearTrainingData();

  /// Writes fitted, the leaf count and the leaves.
  void save(std::ostream& out) const;

  /// Reads the form written by save; a loaded tree is not drawn, so it cannot be fitted.
  /// On a throw the tree is unchanged.
  /// @throws std::runtime_error when the leaf count exceeds 2048 or as CrfLeaf::load.
  void load(std::istream& in);

  bool isInitialized() const { return initialized; }
  bool isFitted() const { return fitted; }
  int getDepth() const { return depth; }
  const std::vector<CrfLeaf>& getLeaves() const { return leaves; }

private:
  void assertInitialized() const;

  // Pointers rather than references keep trees assignable inside the forest's vector.
  const HeContext* he;
  bool initialized = false;
  bool fitted = false;
  int depth;
  const std::vector<PredictorDescription>* predictorDescriptions;
  std::vector<CrfLeaf> leaves;
  std::mt19937* gen;
};

} // namespace norvanta
