#pragma once

#include "norvanta/ai/HeModel.h"
#include "norvanta/ai/decision_tree/DTreeNode.h"
#include "norvanta/base/Progress.h"
#include "norvanta/hebase/CTile.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace norvanta {

class DTreeCache;
class DTreeFeaturesManager;
class DTreeLeaf;
class DTreeNodeEvaluator;
class DTreePlain;
class TTShape;
class Tile;

/// The encrypted form of one decision tree. Samples are packed one per slot, every
/// feature f of a batch in its own tile named "x" followed by f. No sample takes a
/// branch: every inner node compares its feature with its threshold, the comparison
/// results add up into a score per leaf (0 for the leaf the sample reaches), each leaf
/// turns its score into its value or 0, and the leaves' outputs are summed.
///
/// As a member of an ensemble the tree shares comparisons through the ensemble's
/// cache, which the ensemble sets before it initialises the tree. A prediction keeps
/// its comparison results, shared ones included, in objects of its own, so one tree
/// predicts from several threads at once.
class DTree : public HeModel
{
public:
  using Vars = std::map<std::string, CTile>;

  explicit DTree(const HeContext& he);
  ~DTree() override;

  std::string getClassNameImpl() const override { return "DTree"; }

  /// Builds the encrypted nodes from a DTreePlain.
  /// @throws std::bad_cast for another plain model; the shape errors of
  ///         validateTileLayout; std::out_of_range without input metadata.
  void init(const PlainModel& plain, const HeProfile& profile, const PlainInputs& inputs) override;
  /// One mode "DEFAULT": 2 tile dimensions, batch dimension 0, dimension 1 degenerate.
  std::vector<ModelMode> getModelModes(const PlainModel& plain) const override;
  /// The leaf value tiles per chain index. @throws as validateInit.
  std::map<int32_t, int32_t> getUsedTiles() const override;
  /// One input [batch, used features] in, one output [batch, 1] out.
  /// @throws assert_error "inputs.size() == 1"; the shape errors of validateTileLayout.
  CInputs predictImpl(const CInputs& inputs) const override;
  /// The comparisons of one row chunk, the operands of a sign on each thread, and the
  /// outputs.
  uint64_t getEstimatedPredictTiles(const CInputs& inputs, int threads) const override;
  std::shared_ptr<PlainModel> getPlainModel() const override;
  /// @throws std::runtime_error "creating ModelIoEncoder failed: This DTree model was
  ///         loaded from a buffer. ..." without a features manager.
  std::shared_ptr<ModelIoEncoderImpl> createIoEncoderImpl() const override;
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// The value encrypted into every slot of out at the chain index.
  virtual void encodeEncryptThreshold(CTile& out, double value, int chainIndex) const;
  /// Column i of a [samples, features] tensor encrypted as "x" followed by i.
  virtual void encodeEncryptInput(Vars& vars, const DoubleTensor& input) const;

  using HeModel::predict;
  /// The tree's output for one batch: each slot holds the value of the leaf its sample
  /// reaches.
  /// @throws std::runtime_error "DTree: Classification failed because value of the
  ///         variable: <name> is not found in the given input." before any comparison;
  ///         std::invalid_argument for a null evaluator.
  void predict(CTile& out, const Vars& vars, const std::shared_ptr<DTreeNodeEvaluator>& evaluator) const;
  /// As predict, with the shared comparisons taken from (and added to) `shared`, the
  /// results of one batch that the trees of an ensemble share; null when no node of the
  /// tree is shared. The leaves are visited depth first and each leaf's output is added
  /// once its score is known, so the tree holds the scores of one path and of one
  /// round of leaves (a leaf per thread), never all of them.
  /// progress, when given, counts a step (on any thread of the prediction) for each
  /// comparison that the tree makes itself and one for its leaves: progressSteps() in all.
  void predict(CTile& out, const Vars& vars, const std::shared_ptr<DTreeNodeEvaluator>& evaluator,
               const DTreeCache* shared, ProgressTracker* progress = nullptr) const;
  /// One output per batch, with the tree's own evaluator.
  std::vector<CTile> predict(const std::vector<Vars>& inputs) const;
  /// The steps of a prediction that progress counts: the comparisons the tree makes
  /// itself (with `shared`, those of its nodes that are not shared), and its leaves.
  int64_t progressSteps(bool shared) const;
  /// The leaf scores by leaf index, from the comparisons that doComparisons made.
  std::map<int, CTile> classify(DTreeComparisons& comparisons,
                                const std::shared_ptr<DTreeNodeEvaluator>& evaluator) const;
  /// Every inner node's comparison of its variable with its threshold, the shared ones
  /// through `shared`.
  /// @throws as predict; std::runtime_error "DTree: node <name> is shared but no cache
  ///         is set" when a node is shared and `shared` is null.
  DTreeComparisons doComparisons(const Vars& vars, const std::shared_ptr<DTreeNodeEvaluator>& evaluator,
                                 const DTreeCache* shared) const;
  void verifyAllVariableValuesExist(const Vars& vars) const;
  /// Every inner node's comparison, as doComparisons makes it, without copies: a
  /// shared one is the cache's result itself.
  /// @throws as doComparisons.
  std::map<const DTreeNode*, std::shared_ptr<const CTile>>
  comparisonResults(const Vars& vars, const std::shared_ptr<DTreeNodeEvaluator>& evaluator,
                    const DTreeCache* shared, ProgressTracker* progress = nullptr) const;
  void parseInput(std::vector<Vars>& out, const CTileTensor& input) const;
  void parseOutput(std::shared_ptr<CTileTensor>& out, const std::vector<CTile>& tiles, int batchSize) const;
  /// @throws the shape error "a 2-dimensional tile layout is expected" or "a tile layout
  ///         of [<slots>, 1] is expected".
  void validateTileLayout(const TTShape& shape) const;
  /// As validateTileLayout, for tiles of `slots` slots: the layout of a tree and of an
  /// ensemble alike.
  static void validateTileLayout(const TTShape& shape, int slots);
  int getMaxDepth() const;
  void printPredictStats() const;
  /// Builds the tree from a decision-tree JSON file, checked as DTreePlain reads it,
  /// with raw thresholds and encrypted leaf values b / (a + b); the model does not
  /// become initialised and is used through predict(out, vars, evaluator).
  /// @throws std::runtime_error "Failed to open file <path>"; as DTreePlain's reader.
  void initFromJsonFile(const std::string& path);

  void setRoot(std::shared_ptr<DTreeNode> root);
  const std::shared_ptr<DTreeNode>& getRoot() const { return root; }
  void setCache(std::shared_ptr<DTreeCache> c) { cache = std::move(c); }
  const std::shared_ptr<DTreeCache>& getCache() const { return cache; }
  void setEvaluator(std::shared_ptr<DTreeNodeEvaluator> e) { evaluator = std::move(e); }
  const std::shared_ptr<DTreeNodeEvaluator>& getEvaluator() const { return evaluator; }
  const std::set<int>& getUsedFeatures() const { return usedFeatures; }
  int getNumNodes() const { return numNodes; }
  int getNumLeaves() const { return numLeaves; }
  const std::vector<std::shared_ptr<DTreeNode>>& getAllNodes() const { return allNodes; }
  int64_t getLastPredictTime() const { return lastPredictTime.load(std::memory_order_relaxed); }

  /// The largest number of used features that a saved tree may announce.
  static constexpr int32_t maxNumUsedFeatures = 10000;
  /// The deepest tree that is encrypted: the test of a leaf at depth d multiplies d
  /// factors and the coefficient 1/d!, which is no double beyond 170.
  static constexpr int MAX_ENCRYPTED_DEPTH = 170;
  /// The most nodes of a tree that is encrypted: every node keeps a ciphertext for each
  /// batch, a megabyte or more in any secure context.
  static constexpr int MAX_ENCRYPTED_NODES = 65535;

  /// Checks that the plain tree is within MAX_ENCRYPTED_DEPTH and MAX_ENCRYPTED_NODES.
  /// @throws std::invalid_argument naming the tree (which), the limit and the value.
  static void checkEncryptable(const DTreePlain& plain, const std::string& which);

  /// The batches of an input to a tree or an ensemble, whose tile columns hold the used
  /// features in ascending order: per row of tiles, the tile of every used feature under
  /// its variable's name. `model` and `users` word the refusal.
  /// @throws the shape errors of validateTileLayout(shape, slots); std::invalid_argument
  ///         "<model>: the input holds <n> feature columns, while <users> <m>" for fewer
  ///         columns than used features.
  static std::vector<Vars> splitInput(const CTileTensor& input, int slots, const std::set<int>& usedFeatures,
                                      const std::string& model, const std::string& users);
  /// The output [batchSize, columns] of a tree or an ensemble: `tiles` column by column,
  /// each a column of tiles of `he`'s slots.
  /// The one mode of a tree and of an ensemble (see getModelModes).
  static std::vector<ModelMode> treeModes();
  static std::shared_ptr<CTileTensor> joinOutput(const HeContext& he, const std::vector<CTile>& tiles, int batchSize,
                                                 int columns);

protected:
  /// Writes the base part, then the root's record, the evaluator's parameters, the
  /// used features and the node counts. The cache and the features manager are not
  /// saved.
  /// @throws as HeModel::saveImpl; the errors of an incomplete tree.
  void saveImpl(std::ostream& out) const override;
  /// Reads the form written by saveImpl; every saved evaluator comes back as the
  /// default evaluator. The tree's own part is read into locals first: a refused form
  /// leaves the model uninitialised, without root, evaluator or used features.
  /// @throws as HeModel::loadImpl; a used-features count above maxNumUsedFeatures; the
  ///         errors of the node and evaluator records.
  void loadImpl(std::istream& in) override;

private:
  /// @throws as doComparisons, for an evaluator, variables or cache it cannot use.
  void checkComparisonInputs(const Vars& vars, const std::shared_ptr<DTreeNodeEvaluator>& ev,
                             const DTreeCache* shared) const;

  std::shared_ptr<DTreeNode> root;
  std::shared_ptr<DTreeCache> cache;
  std::map<int, std::shared_ptr<DTreeLeaf>> leaves;
  std::shared_ptr<DTreeNodeEvaluator> evaluator;
  std::set<int> usedFeatures;
  int32_t numNodes = 0;
  int32_t numLeaves = 0;
  std::shared_ptr<DTreeFeaturesManager> featuresManager;
  std::vector<std::shared_ptr<DTreeNode>> allNodes;
  // A statistic of the latest prediction, written by whichever prediction runs.
  mutable std::atomic<int64_t> lastPredictTime{0};

  std::shared_ptr<Tile> encodeAndEncryptIfNeeded(double value, int chainIndex) const;
  void fillTreeNodes(const DTreePlain& plain, int chainIndex);
  void fillAllNodesVec();
};

} // namespace norvanta
