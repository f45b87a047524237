#pragma once

#include "norvanta/hebase/CTile.h"

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace norvanta {

class DTreeLeaf;
class DTreeNode;
class DTreeNodeEvaluator;
class HeContext;
class Tile;

/// The comparison results of one prediction by node: held by the prediction, so that
/// predictions from several threads share no node state they write.
using DTreeComparisons = std::map<const DTreeNode*, CTile>;

/// An inner node of an encrypted decision tree. It compares one encrypted input
/// variable ("x" followed by the feature index) with its threshold, or, when its test
/// is shared by an ensemble, with the threshold registered under its entry code in the
/// comparison cache. Under encryption no branch is taken: the comparison step of the
/// tree stores every node's comparison result (about 1 where the variable is greater
/// than the threshold), and classify adds them into one score per leaf, the number of
/// decisions on the leaf's path that the sample contradicts: 0 only for the leaf that
/// the sample reaches. The left branch is the one taken when the variable is not
/// greater than the threshold.
///
/// Nodes are held by shared pointer, by their parent and by the tree's lists; children
/// never point to their parents. Every node of a tree belongs to one HE context, which
/// must outlive it.
class DTreeNode
{
public:
  /// The deepest nesting of saved records that load accepts, so that a hostile record
  /// cannot exhaust the stack; also the largest depth it accepts.
  static constexpr int MAX_LOAD_DEPTH = 1000;
  /// The longest name or code, in characters, that load accepts.
  static constexpr int64_t MAX_NAME_LENGTH = 10240;

  /// A node with an empty name and code, no threshold, no children, an empty
  /// comparison result, calculated false and depth 0.
  explicit DTreeNode(const HeContext& he);

  /// A node that compares the variable with the threshold.
  /// @throws std::invalid_argument for a threshold of another context.
  DTreeNode(const HeContext& he, const std::string& varName, std::shared_ptr<Tile> threshold);

  DTreeNode(const DTreeNode&) = delete;
  DTreeNode& operator=(const DTreeNode&) = delete;

  /// The scores of all leaves below this node, by leaf index: each node adds its
  /// comparison result to the scores of the leaves on its left and one minus it to
  /// those on its right. For the root, scoreInitialized is false and currentScore is
  /// not read; below it the score of the path so far is added into each node's
  /// comparison result in place, so a second classify needs a new comparison step.
  /// For a leaf index found twice the left entry stays. vars is not read: the
  /// comparisons are made before.
  /// @throws std::runtime_error "Tree structure is not complete. Can not classify." when
  ///         a node below lacks a child, std::runtime_error when an inner node below has
  ///         no comparison result, std::invalid_argument for a null evaluator: all
  ///         before any score changes; otherwise as the evaluator.
  virtual std::map<int, CTile> classify(const std::map<std::string, CTile>& vars,
                                        const CTile& currentScore, bool scoreInitialized,
                                        const std::shared_ptr<DTreeNodeEvaluator>& evaluator) const;

  /// As classify, with the comparison results taken from (and the path scores added
  /// into) `comparisons` instead of the nodes.
  /// @throws as classify, with a node missing from `comparisons` counting as a node
  ///         without a comparison result.
  std::map<int, CTile> classify(DTreeComparisons& comparisons, const CTile& currentScore,
                                bool scoreInitialized, const DTreeNodeEvaluator& evaluator) const;

  virtual ~DTreeNode();

  /// Attaches the child on the left and sets its depth to this node's depth plus one
  /// (the depths below the child are not changed).
  /// @throws std::invalid_argument for a null child, a child of another context, or a
  ///         child whose subtree holds this node (a cycle); nothing changes then.
  virtual void setLeftChild(std::shared_ptr<DTreeNode> child);

  /// Creates an inner node with this name and threshold, attaches it on the left and
  /// returns it. @throws as the constructor and setLeftChild.
  virtual std::shared_ptr<DTreeNode> createLeftChild(const std::string& varName,
                                                     std::shared_ptr<Tile> threshold);

  /// Creates a leaf with this index and value, attaches it on the left and returns it.
  /// @throws as DTreeLeaf's constructor and setLeftChild.
  virtual std::shared_ptr<DTreeNode> createLeftChild(int leafIndex, std::shared_ptr<Tile> value);

  /// As setLeftChild, on the right.
  virtual void setRightChild(std::shared_ptr<DTreeNode> child);

  /// As createLeftChild, on the right.
  virtual std::shared_ptr<DTreeNode> createRightChild(const std::string& varName,
                                                      std::shared_ptr<Tile> threshold);

  /// As createLeftChild, on the right.
  virtual std::shared_ptr<DTreeNode> createRightChild(int leafIndex, std::shared_ptr<Tile> value);

  /// False for an inner node, true for a leaf.
  virtual bool isLeaf() const;

  /// Every leaf below this node by leaf index; for an index found twice the first
  /// (leftmost) stays. Missing children contribute nothing.
  virtual std::map<int, std::shared_ptr<DTreeLeaf>> getAllLeaves() const;

  /// Appends the inner nodes below this node, not the node itself, in pre-order.
  virtual void getSubTreeNodes(std::vector<std::shared_ptr<DTreeNode>>& nodes) const;

  /// How many leaf value tiles the subtree keeps at each chain index.
  /// @throws std::runtime_error "Tree structure is not complete" when a node below lacks
  ///         a child; std::runtime_error for a leaf without a value.
  virtual std::map<int, int> getUsedTiles() const;

  /// Writes the subtree's record: name, code, threshold (only without a code; its
  /// complete saved object), depth, and per child a leaf flag and its record.
  /// @throws assert_error "threshold == nullptr" for a node with both a code and a
  ///         threshold; std::runtime_error for an incomplete subtree, a node with
  ///         neither, or a leaf without a value: all before anything is written.
  virtual void save(std::ostream& out) const;

  /// Reads a record written by save into this node, with new children of this node's
  /// context. The comparison result and the calculated flag are not part of it. A
  /// refused stream leaves the node as it was.
  /// @throws std::runtime_error on a short read, a name or code longer than
  ///         MAX_NAME_LENGTH, a depth outside 0 to MAX_LOAD_DEPTH, records nested deeper
  ///         than MAX_LOAD_DEPTH, or a saved object that is not a tile ("Expected input
  ///         to contain an object of type Tile. Instead found <name>").
  virtual void load(std::istream& in);

  const HeContext& getHeContext() const { return he; }
  const std::string& getVarName() const { return varName; }
  void setVarName(const std::string& name) { varName = name; }
  const std::string& getEntryCode() const { return entryCode; }
  void setEntryCode(const std::string& code) { entryCode = code; }
  const std::shared_ptr<Tile>& getThreshold() const { return threshold; }
  /// @throws std::invalid_argument for a threshold of another context.
  void setThreshold(std::shared_ptr<Tile> value);
  const CTile& getComparisonResult() const { return comparisonResult; }
  /// @throws std::invalid_argument for a tile of another context.
  void setComparisonResult(CTile result);
  /// Whether this node computed its shared comparison in the latest prediction, rather
  /// than receiving it from another node.
  bool isCalculated() const { return calculated.load(std::memory_order_relaxed); }
  void setCalculated(bool value) { calculated.store(value, std::memory_order_relaxed); }
  int getDepth() const { return depth; }
  const std::shared_ptr<DTreeNode>& getLeftChild() const { return leftChild; }
  const std::shared_ptr<DTreeNode>& getRightChild() const { return rightChild; }

protected:
  std::string varName;
  std::shared_ptr<Tile> threshold;
  // Overwritten by every comparison step and consumed by the classify after it.
  mutable CTile comparisonResult;
  std::shared_ptr<DTreeNode> leftChild;
  std::shared_ptr<DTreeNode> rightChild;
  // A statistic of the latest prediction, written by whichever prediction runs.
  std::atomic<bool> calculated{false};
  const HeContext& he;
  int32_t depth = 0;
  std::string entryCode;

  /// classify once the whole subtree has been checked; the comparison results are the
  /// nodes' own when `comparisons` is null.
  virtual std::map<int, CTile> classifyChecked(const CTile& currentScore, bool scoreInitialized,
                                               const DTreeNodeEvaluator& evaluator,
                                               DTreeComparisons* comparisons) const;

  /// Checks the whole subtree before classify (forClassify) or save changes anything;
  /// a classify reads its comparison results from `comparisons` when it is not null.
  /// @throws as classify and save do for an incomplete subtree.
  virtual void validateSubtree(bool forClassify,
                               const DTreeComparisons* comparisons = nullptr) const;

  /// Writes this subtree's record once it has been validated.
  virtual void saveRecord(std::ostream& out) const;

  /// load at a nesting level, counted from the record that load was called on.
  virtual void loadAtLevel(std::istream& in, int level);

  /// Whether node is this node or one below it.
  bool holds(const DTreeNode* node) const;

  /// The checks of validateSubtree on this inner node alone.
  void validateOwn(bool forClassify, const DTreeComparisons* comparisons) const;

  /// Calls visit on this node and the nodes below it, in pre-order with the left child
  /// first, without recursion; the children of a node for which visit returns false are
  /// skipped.
  template <typename Visit>
  void walk(Visit&& visit) const;

  /// Calls visit with every node below this one, in the order of walk, without recursion.
  template <typename Visit>
  void walkBelow(Visit&& visit) const;

  void checkSameContext(const Tile& t, const char* operation) const;
  void attach(std::shared_ptr<DTreeNode>& slot, std::shared_ptr<DTreeNode> child,
              const char* operation);
  static std::shared_ptr<DTreeNode> loadChild(const HeContext& he, std::istream& in,
                                              int level);
};

} // namespace norvanta
