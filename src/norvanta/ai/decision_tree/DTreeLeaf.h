#pragma once

#include "norvanta/ai/decision_tree/DTreeNode.h"

#include <cstdint>
#include <string>

namespace norvanta {

/// A leaf of an encrypted decision tree: the tree's output value at this leaf, in
/// every slot, encoded or encrypted, and the leaf's number in its tree. A leaf has no
/// name, code or threshold, and refuses every child.
class DTreeLeaf : public DTreeNode
{
public:
  /// The message of every refused child operation.
  static const std::string CANT_CREATE_CHILD_ERROR;

  /// Leaf 0 without a value, to be loaded.
  explicit DTreeLeaf(const HeContext& he);

  /// Leaf leafIndex with the value.
  /// @throws std::invalid_argument for a null value or one of another context.
  DTreeLeaf(const HeContext& he, int leafIndex, std::shared_ptr<Tile> value);

  ~DTreeLeaf() override;

  /// The single entry leafIndex -> a copy of currentScore.
  /// @throws assert_error "scoreInitialized" when scoreInitialized is false (a tree
  ///         whose root is a leaf is handled by the tree).
  std::map<int, CTile>
  classify(const std::map<std::string, CTile>& vars, const CTile& currentScore,
           bool scoreInitialized,
           const std::shared_ptr<DTreeNodeEvaluator>& evaluator) const override;

  /// @throws std::runtime_error CANT_CREATE_CHILD_ERROR.
  void setLeftChild(std::shared_ptr<DTreeNode> child) override;
  /// @throws std::runtime_error CANT_CREATE_CHILD_ERROR.
  std::shared_ptr<DTreeNode> createLeftChild(const std::string& varName,
                                             std::shared_ptr<Tile> threshold) override;
  /// @throws std::runtime_error CANT_CREATE_CHILD_ERROR.
  std::shared_ptr<DTreeNode> createLeftChild(int leafIndex, std::shared_ptr<Tile> value) override;
  /// @throws std::runtime_error CANT_CREATE_CHILD_ERROR.
  void setRightChild(std::shared_ptr<DTreeNode> child) override;
  /// @throws std::runtime_error CANT_CREATE_CHILD_ERROR.
  std::shared_ptr<DTreeNode> createRightChild(const std::string& varName,
                                              std::shared_ptr<Tile> threshold) override;
  /// @throws std::runtime_error CANT_CREATE_CHILD_ERROR.
  std::shared_ptr<DTreeNode> createRightChild(int leafIndex, std::shared_ptr<Tile> value) override;

  /// True.
  bool isLeaf() const override;

  /// Empty.
  std::map<int, std::shared_ptr<DTreeLeaf>> getAllLeaves() const override;

  /// Appends nothing.
  void getSubTreeNodes(std::vector<std::shared_ptr<DTreeNode>>& nodes) const override;

  /// {chain index of the value -> 1}.
  /// @throws std::runtime_error for a leaf without a value.
  std::map<int, int> getUsedTiles() const override;

  /// Writes depth (int32), leafIndex (int32) and the value's complete saved object.
  /// @throws std::runtime_error for a leaf without a value, before writing anything.
  void save(std::ostream& out) const override;

  /// Reads the record written by save. A refused stream leaves the leaf as it was.
  /// @throws std::runtime_error on a short read, a depth outside 0 to MAX_LOAD_DEPTH, or
  ///         a saved object that is not a tile.
  void load(std::istream& in) override;

  int getLeafIndex() const { return leafIndex; }
  const std::shared_ptr<Tile>& getValue() const { return value; }

protected:
  std::map<int, CTile> classifyChecked(const CTile& currentScore, bool scoreInitialized,
                                       const DTreeNodeEvaluator& evaluator,
                                       DTreeComparisons* comparisons) const override;
  void validateSubtree(bool forClassify,
                       const DTreeComparisons* comparisons = nullptr) const override;
  void saveRecord(std::ostream& out) const override;
  void loadAtLevel(std::istream& in, int level) override;

private:
  int32_t leafIndex = 0;
  std::shared_ptr<Tile> value;

  std::map<int, CTile> scoreOf(const CTile& currentScore, bool scoreInitialized) const;
};

} // namespace norvanta
