#pragma once

#include "norvanta/ai/HeModel.h"
#include "norvanta/hebase/CTile.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace norvanta {

class DTree;
class DTreeCache;
class DTreeFeaturesManager;
class DTreeNodeEvaluator;
class TTShape;
class XGBoostPlain;

/// The encrypted gradient-boosted ensemble: one encrypted tree per plain tree,
/// grouped by class, all sharing one node evaluator and one comparison cache, so that
/// a test that several trees make is computed once per batch. Its input holds the used
/// features in ascending order, one tile column each, samples along dimension 0 (as
/// its encoder produces them from the whole table); its output [batch, classes] holds
/// per class the sum of the trees' outputs, without base score or sigmoid.
class XGBoost : public HeModel
{
public:
  using Vars = std::map<std::string, CTile>;

  /// An empty ensemble holding the evaluator, which may be null until init.
  XGBoost(const HeContext& he, std::shared_ptr<DTreeNodeEvaluator> evaluator);
  ~XGBoost() override;

  std::string getClassNameImpl() const override { return "XGBoost"; }

  /// @throws std::bad_cast for another plain model; the shape errors of
  ///         validateTileLayout.
  void init(const PlainModel& plain, const HeProfile& profile, const PlainInputs& inputs) override;
  std::vector<ModelMode> getModelModes(const PlainModel& plain) const override;
  std::map<int32_t, int32_t> getUsedTiles() const override;
  CInputs predictImpl(const CInputs& inputs) const override;
  std::shared_ptr<PlainModel> getPlainModel() const override;
  std::shared_ptr<ModelIoEncoderImpl> createIoEncoderImpl() const override;

  void encodeTrees(const XGBoostPlain& plain);
  void addTree(std::shared_ptr<DTree> tree, int treeIndex, int classIndex);
  void validateTileLayout(const TTShape& layout) const;
  /// @throws std::invalid_argument "Two dimensional input tensor is expected. The given
  ///         tensor has <n> dimensions".
  void validateInputTensor(const DoubleTensor& t) const;

  using HeModel::predict;
  void parseInput(std::vector<Vars>& batches, const CTileTensor& input) const;
  std::vector<std::vector<CTile>> predict(const std::vector<Vars>& batches) const;
  void parseOutput(std::shared_ptr<CTileTensor>& out, const std::vector<std::vector<CTile>>& results,
                   int batchSize) const;

  int getNumClasses() const { return numClasses; }
  int getNumFeatures() const { return numFeatures; }
  const std::set<int>& getUsedFeatures() const { return usedFeatures; }
  const std::shared_ptr<DTreeCache>& getCache() const { return cache; }
  const std::vector<std::vector<std::shared_ptr<DTree>>>& getTrees() const { return trees; }

private:
  int32_t numClasses = 0;
  int32_t numFeatures = 0;
  std::shared_ptr<DTreeFeaturesManager> featuresManager;
  std::shared_ptr<DTreeNodeEvaluator> evaluator;
  std::vector<std::vector<std::shared_ptr<DTree>>> trees;
  std::shared_ptr<DTreeCache> cache;
  std::set<int> usedFeatures;

  void addTreeContribution(std::vector<std::vector<CTile>>& results, int& minChainIndex, DTree& tree,
                           const Vars& batch, int classIndex, int batchIndex) const;
};

} // namespace norvanta
