#pragma once

#include "norvanta/ai/PlainModel.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace norvanta {

class DTreeFeaturesManager;
class DTreePlain;
class DTreePlainHist;
class JsonWrapper;
struct XGBoostModelFile;

/// The plain gradient-boosted tree ensemble, read from an XGBoost JSON model file
/// ("learner" . "gradient_booster" . "model" with "trees" and "tree_info"). Its trees
/// are grouped by output class and share one features manager and one histogram of
/// mapped thresholds, whose most frequent tests become the comparisons that the
/// encrypted ensemble computes once. Prediction is the margin: the per-class sum of the
/// reached leaf values plus the base margin of the model's objective (folded into the
/// leaves of each class's first tree), with no sigmoid or softmax. In fit mode it holds
/// no trees and only describes the inputs of encrypted training.
class XGBoostPlain : public PlainModel
{
public:
  /// The largest class index plus one that a model file may name.
  static constexpr int MAX_NUM_CLASSES = 10000;

  XGBoostPlain();
  ~XGBoostPlain() override;

  /// Builds the trees from a parsed model file; the whole file is checked first, so a
  /// refused file adds no tree. init reads its stream the same way without parsing the
  /// whole document (XGBoostModelFile::read).
  /// @throws std::invalid_argument naming tree, node and value for a file that is not
  ///         a sound ensemble, and as XGBoostObjective::readBaseMargin for its objective;
  ///         the JsonSubtree errors for missing keys.
  void initFromJsonWrapper(const PlainModelHyperParams& hyperParams, const JsonWrapper& json);
  /// Appends the tree to its class, growing the classes as needed.
  void addTree(std::shared_ptr<DTreePlain> tree, int classIndex);

  std::vector<PlainShape> getInputsPlainTensorMetadata() const override;
  std::shared_ptr<HeModel> getEmptyHeModel(const HeContext& he) const override;
  std::string getClassName() const override { return "XGBoostPlain"; }
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  std::set<int> getUsedFeatures() const;
  /// Per feature of the first tree, the union of the trees' threshold sets.
  /// @throws assert_error "!trees.empty() && !trees[0].empty()".
  std::vector<std::set<double>> getAllThresholds() const;
  int getNumInternalNodes() const;
  /// The number of input features: that of the first tree of the first class.
  /// @throws std::out_of_range without such a tree.
  int getNumFeatures() const;

  const std::vector<std::vector<std::shared_ptr<DTreePlain>>>& getTrees() const { return trees; }
  const std::shared_ptr<DTreeFeaturesManager>& getFeaturesManager() const { return featuresManager; }
  const std::shared_ptr<DTreePlainHist>& getHist() const { return hist; }

protected:
  void doInit(const PlainModelHyperParams& hyperParams, const Streams& streams,
              const std::vector<std::string>& files) override;
  Outputs predictImpl(const Inputs& inputs) const override;

private:
  /// initFromJsonWrapper's work, on the parts of the file that it reads.
  void initFromModelFile(const PlainModelHyperParams& hyperParams, const XGBoostModelFile& file);

  std::shared_ptr<DTreeFeaturesManager> featuresManager;
  std::vector<std::vector<std::shared_ptr<DTreePlain>>> trees;
  std::shared_ptr<DTreePlainHist> hist;
};

} // namespace norvanta
