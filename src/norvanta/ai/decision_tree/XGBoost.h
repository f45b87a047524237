#pragma once

#include "norvanta/ai/HeModel.h"
#include "norvanta/base/Progress.h"
#include "norvanta/hebase/CTile.h"

#include <cstdint>
#include <functional>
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
/// a test that several trees make is computed once per batch. A prediction keeps the
/// shared results of its batches to itself, so predictions run from several threads. Its input holds the used
/// features in ascending order, one tile column each, samples along dimension 0 (as
/// its encoder produces them from the whole table); its output [batch, classes] holds
/// per class the sum of the trees' outputs (whose leaves carry the base margin),
/// without sigmoid.
class XGBoost : public HeModel
{
public:
  using Vars = std::map<std::string, CTile>;

  /// An empty ensemble bound to no context and without an evaluator, for bindings
  /// that construct the object before they have a context.
  XGBoost();
  /// An empty ensemble holding the evaluator, which may be null until init.
  XGBoost(const HeContext& he, std::shared_ptr<DTreeNodeEvaluator> evaluator);
  ~XGBoost() override;

  std::string getClassNameImpl() const override { return "XGBoost"; }

  /// Compares with the sign steps that the plain ensemble chose
  /// (XGBoostPlain::getComparisonSharpness).
  /// @throws std::bad_cast for another plain model; the shape errors of
  ///         validateTileLayout; std::runtime_error for a plain ensemble not initialised
  ///         from its file.
  void init(const PlainModel& plain, const HeProfile& profile, const PlainInputs& inputs) override;
  std::vector<ModelMode> getModelModes(const PlainModel& plain) const override;
  std::map<int32_t, int32_t> getUsedTiles() const override;
  CInputs predictImpl(const CInputs& inputs) const override;
  /// The comparisons of one row chunk that the trees share, those of the trees running
  /// at once (a thread each), the operands of a sign on each thread, and the outputs.
  uint64_t getEstimatedPredictTiles(const CInputs& inputs, int threads) const override;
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
  const std::vector<std::string>& getTreeBufferNames() const { return treeBufferNames; }

  bool allowsStorage() const override { return true; }

  /// When verbose, the progress of a prediction from storage: the timing summary, the
  /// tree and batch reached, the cache's size, the tree's statistics and the memory.
  void reportStats(const DTree& tree, int treeIndex, int numTrees, int batchIndex, int numBatches) const;

  /// The largest counts of classes, trees per class, stored tree names and used
  /// features that a saved ensemble may announce.
  static constexpr int32_t maxLoadCount = 10000;
  /// The longest stored tree name a saved ensemble may hold.
  static constexpr int32_t maxNameLength = 10240;

protected:
  /// Writes the metadata part (the base part, the counts, the used features, the
  /// evaluator, the stored tree names and the cache), then the trees held in memory.
  /// @throws as validateInit and HeModel::saveImpl.
  void saveImpl(std::ostream& out) const override;
  /// Reads the form written by saveImpl. Everything after the base part is read into
  /// locals first: a refused form leaves the model uninitialised and its own fields
  /// as they were.
  /// @throws as HeModel::loadImpl; the BinIoUtils errors of a count above its limit or
  ///         of a name longer than maxNameLength; std::runtime_error for a class count
  ///         that differs from the saved number of classes.
  void loadImpl(std::istream& in) override;
  /// The metadata part, only while an output storage is attached.
  void saveMetadata(std::ostream& out) const override;
  /// The metadata part, only while an input storage is attached.
  void loadMetadata(std::istream& in) override;

  void saveHelper(std::ostream& out) const;
  /// Reads the metadata part; the same guarantees as loadImpl.
  void loadHelper(std::istream& in);

private:
  /// The fields of the metadata part, read before any of them is taken.
  struct SavedMetadata;

  static SavedMetadata readMetadata(const HeContext& he, std::istream& in);
  void takeMetadata(SavedMetadata& md);
  /// Computes every comparison the trees share for one batch, over the threads, each a
  /// step of progress.
  void computeSharedComparisons(const DTreeCache& shared, const Vars& batch,
                                ProgressTracker& progress) const;
  /// Adds the contributions of the trees stored in the input storage for one batch.
  void addStoredTreeContributions(std::vector<std::vector<CTile>>& results, int& minChainIndex,
                                  const Vars& batch, const DTreeCache& shared, int batchIndex,
                                  int numBatches) const;

  int32_t reservedBeforeClasses = 0;
  int32_t numClasses = 0;
  int32_t reservedAfterClasses[3] = {0, 0, 0};
  int32_t numFeatures = 0;
  std::shared_ptr<DTreeFeaturesManager> featuresManager;
  std::shared_ptr<DTreeNodeEvaluator> evaluator;
  std::vector<std::vector<std::shared_ptr<DTree>>> trees;
  std::shared_ptr<DTreeCache> cache;
  std::vector<std::string> treeBufferNames;
  std::set<int> usedFeatures;

  void addTreeContribution(std::vector<std::vector<CTile>>& results, int& minChainIndex,
                           const DTree& tree, const Vars& batch, const DTreeCache& shared,
                           int classIndex, int batchIndex) const;
};

} // namespace norvanta
