#pragma once

#include "norvanta/ai/PlainModel.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace norvanta {

class DTreeFeaturesManager;
class DTreePlainHist;
class JsonWrapper;

/// A plain binary decision tree as parallel per-node arrays, node 0 the root: a model
/// of its own, read from a decision-tree JSON file ("n_features_", "tree_" with
/// "node_count", "max_depth", "nodes" and "values"), and the member tree of the plain
/// gradient-boosted ensemble. A sample goes left where the node's threshold is greater
/// than its value, right otherwise (equal values and NaN go right). The ensemble's
/// trees compare as xgboost does (setXGBoostSplits): the value in single precision, and
/// NaN where the node's default direction says.
///
/// Model files are user input: they are checked before anything is built (see
/// DTreeFileReader), so that prediction always ends at a leaf.
class DTreePlain : public PlainModel
{
public:
  DTreePlain();
  ~DTreePlain() override;

  /// The ensemble's way in: initCommon, then the four arrays; numLeaves is counted.
  /// numFeatures, maxDepth and the features manager are the ensemble's to set.
  /// @throws as initCommon.
  void init(const PlainModelHyperParams& hyperParams, const std::vector<int>& leftChildren,
            const std::vector<int>& rightChildren, const std::vector<int>& splitIndices,
            const std::vector<double>& splitConditions);
  using PlainModel::init;

  /// Replaces the arrays, numFeatures, maxDepth and numLeaves from a tree file.
  /// @throws std::invalid_argument for a file that is not a sound tree (nothing changes
  ///         then); the JsonSubtree errors for missing keys; assert_error
  ///         "currOutputValues.size() == 2" for a "values" entry without two numbers.
  void initFromJsonWrapper(const JsonWrapper& json);

  std::vector<PlainShape> getInputsPlainTensorMetadata() const override;
  std::shared_ptr<HeModel> getEmptyHeModel(const HeContext& he) const override;
  std::string getClassName() const override { return "DTreePlain"; }
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  std::set<int> getUsedFeatures() const;
  int getNumNodesWithFeature(int feature) const;
  /// numFeatures sets; set f holds the distinct thresholds of the inner nodes on f.
  std::vector<std::set<double>> getAllThresholds() const;
  /// Empty without a histogram; else the histogram's code of the node's feature and
  /// mapped threshold.
  /// @throws std::invalid_argument "Internal error: Leaves can't be shared." for a
  ///         leaf when a histogram is set.
  std::string getNodeCode(int node) const;
  /// Stores the histogram and adds every inner node's mapped threshold to it.
  /// @throws std::runtime_error without a features manager.
  void addPlainHistogram(std::shared_ptr<DTreePlainHist> hist);

  bool isLeaf(int node) const { return leftChildren.at(static_cast<size_t>(node)) < 0; }
  int getNumNodes() const { return static_cast<int>(leftChildren.size()); }
  const std::vector<int>& getLeftChildren() const { return leftChildren; }
  const std::vector<int>& getRightChildren() const { return rightChildren; }
  const std::vector<int>& getSplitIndices() const { return splitIndices; }
  const std::vector<double>& getSplitConditions() const { return splitConditions; }
  int getNumFeatures() const { return numFeatures; }
  void setNumFeatures(int value) { numFeatures = value; }
  int getNumLeaves() const { return numLeaves; }
  int getMaxDepth() const { return maxDepth; }
  /// The number of levels below the root down to the deepest leaf, from the node arrays
  /// (children after their parents, as checked files have them).
  int computeDepth() const;
  void setMaxDepth(int value) { maxDepth = value; }
  const std::shared_ptr<DTreeFeaturesManager>& getFeaturesManager() const { return featuresManager; }
  void setFeaturesManager(std::shared_ptr<DTreeFeaturesManager> manager)
  {
    featuresManager = std::move(manager);
  }

  /// The leaf value that the sample (row of x) reaches.
  /// @throws std::invalid_argument for a node that tests a feature beyond x's columns.
  double predictRow(const DoubleTensor& x, int row) const;

  /// The leaf value that the sample reaches when every value and threshold is mapped
  /// by the features manager, as the encrypted tree compares them: mapped values in x,
  /// thresholds mapped here; a missing value (NaN) goes where the node sends it.
  /// @throws std::runtime_error without a features manager; as predictRow and
  ///         DTreeFeaturesManager::mapThresholdValue.
  double predictMappedRow(const DoubleTensor& mapped, int row) const;

  /// From now on values are rounded to single precision before they are compared, and a
  /// missing value (NaN) goes left at node i when defaultLeft[i] is set, else right.
  /// @throws std::invalid_argument when defaultLeft has not one entry per node.
  void setXGBoostSplits(std::vector<bool> defaultLeft);
  /// Whether node i sends a missing value left.
  bool sendsMissingLeft(int node) const;

protected:
  void doInit(const PlainModelHyperParams& hyperParams, const Streams& streams,
              const std::vector<std::string>& files) override;
  Outputs predictImpl(const Inputs& inputs) const override;

private:
  std::vector<int> leftChildren;
  std::vector<int> rightChildren;
  std::vector<int> splitIndices;
  std::vector<double> splitConditions;
  // Set for the ensemble's trees: compare in single precision, NaN by these directions.
  bool xgboostSplits = false;
  std::vector<bool> defaultLeft;
  int numFeatures = 0;
  int numLeaves = 0;
  int maxDepth = -1;
  std::shared_ptr<DTreePlainHist> hist;
  std::shared_ptr<DTreeFeaturesManager> featuresManager;

  void countLeaves();
  // The child of an inner node that a value goes to; mapped tells that value and
  // threshold are in the features manager's space.
  int childFor(size_t node, double value, bool mapped) const;
  int featureOf(size_t node, const DoubleTensor& x) const;
};

} // namespace norvanta
