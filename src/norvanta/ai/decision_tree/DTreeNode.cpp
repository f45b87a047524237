/*
 * Holds the inner nodes of an encrypted decision tree and the operations that run over a whole
 * subtree. A tree is built by attaching children, which checks context and cycles; each inner node
 * then needs a comparison result, either its own or one in a caller's map, before classification
 * turns these results into one score per leaf. Public operations validate the subtree first and
 * then run code that relies on its completeness. Walks use an explicit stack and visit left before
 * right, and saving and loading share that order.
 */
#include "norvanta/ai/decision_tree/DTreeNode.h"

#include "norvanta/ai/decision_tree/DTreeLeaf.h"
#include "norvanta/ai/decision_tree/DTreeNodeEvaluator.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/Tile.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/BinIoUtils.h"

#include <stdexcept>
#include <utility>

namespace norvanta {

DTreeNode::DTreeNode(const HeContext& he) : comparisonResult(he), he(he) {}

// A null threshold is accepted here; whether the node needs one depends on its entry code and is
// checked by validateOwn before saving.
DTreeNode::DTreeNode(const HeContext& he, const std::string& varName,
                     std::shared_ptr<Tile> threshold)
    : DTreeNode(he)
{
  if (threshold)
    checkSameContext(*threshold, "DTreeNode");
  this->varName = varName;
  this->threshold = std::move(threshold);
}

DTreeNode::~DTreeNode()
{
  // Freed one by one, a long chain of nodes would nest one destructor call per level.
  std::vector<std::shared_ptr<DTreeNode>> pending;
  // Moving the children out leaves this node with empty pointers, so destroying its members starts
  // no nested destruction.
  for (std::shared_ptr<DTreeNode>* child : {&leftChild, &rightChild})
    if (*child)
      pending.push_back(std::move(*child));
  while (!pending.empty()) {
    std::shared_ptr<DTreeNode> node = std::move(pending.back());
    pending.pop_back();
    // Another owner still uses this node, so its subtree must stay intact; only the reference held
    // here is dropped. With a count of one, the node's children are moved to the list and it dies
    // childless at the end of the iteration.
    if (node.use_count() != 1)
      continue;
    for (std::shared_ptr<DTreeNode>* child : {&node->leftChild, &node->rightChild})
      if (*child)
        pending.push_back(std::move(*child));
  }
}

// Every walk below is iterative, in pre-order with the left child first, so that the
// depth of a tree never reaches the stack.
template <typename Visit>
void DTreeNode::walk(Visit&& visit) const
{
  // Raw pointers suffice because this node keeps its subtree alive, but a visitor must not change
  // the tree's structure.
  std::vector<const DTreeNode*> stack{this};
  while (!stack.empty()) {
    const DTreeNode* node = stack.back();
    stack.pop_back();
    // The visitor sees leaves too. Returning false skips what lies below a node, not the rest of
    // the walk.
    if (!visit(*node) || node->isLeaf())
      continue;
    // Pushed first so that it is popped after the whole left subtree. Missing children are
    // skipped, so incomplete trees can be walked.
    if (node->rightChild)
      stack.push_back(node->rightChild.get());
    if (node->leftChild)
      stack.push_back(node->leftChild.get());
  }
}

void DTreeNode::checkSameContext(const Tile& t, const char* operation) const
{
  if (t.getContextId() != he.getContextId())
    throw std::invalid_argument(std::string(operation) +
                                ": the tile belongs to another context than the node (" +
                                std::to_string(t.getContextId()) + " versus " +
                                std::to_string(he.getContextId()) + ")");
}

void DTreeNode::setThreshold(std::shared_ptr<Tile> value)
{
  if (value)
    checkSameContext(*value, "DTreeNode::setThreshold");
  threshold = std::move(value);
}

// Classification without a comparisons map reads this result and may overwrite it with a path
// score, so set it again before each such classification.
void DTreeNode::setComparisonResult(CTile result)
{
  checkSameContext(result, "DTreeNode::setComparisonResult");
  comparisonResult = std::move(result);
}

// The starting node counts as held, which lets attach refuse a node as its own child. Once found,
// the remaining stack entries are popped without descending.
bool DTreeNode::holds(const DTreeNode* node) const
{
  bool found = false;
  walk([&](const DTreeNode& n) {
    found = found || &n == node;
    return !found;
  });
  return found;
}

// All checks come before the first change, so a refused child leaves the slot and the child's
// depth as they were. On success the slot's former child is released, and a child attached to a
// node of depth 2 gets depth 3.
void DTreeNode::attach(std::shared_ptr<DTreeNode>& slot, std::shared_ptr<DTreeNode> child,
                       const char* operation)
{
  if (!child)
    throw std::invalid_argument(std::string(operation) + ": the child must not be null");
  if (child->he.getContextId() != he.getContextId())
    throw std::invalid_argument(std::string(operation) +
                                ": the child belongs to another context than the node (" +
                                std::to_string(child->he.getContextId()) + " versus " +
                                std::to_string(he.getContextId()) + ")");
  // A cycle would send every walk over the tree into endless recursion.
  if (child->holds(this))
    throw std::invalid_argument(std::string(operation) +
                                ": the child's subtree holds this node; a tree has no cycles");
  child->depth = depth + 1;
  slot = std::move(child);
}

void DTreeNode::setLeftChild(std::shared_ptr<DTreeNode> child)
{
  attach(leftChild, std::move(child), "DTreeNode::setLeftChild");
}

void DTreeNode::setRightChild(std::shared_ptr<DTreeNode> child)
{
  attach(rightChild, std::move(child), "DTreeNode::setRightChild");
}

// The new node is shared between the slot and the caller, who can go on building below it. A name
// creates an inner node, an integer index a leaf.
std::shared_ptr<DTreeNode> DTreeNode::createLeftChild(const std::string& name,
                                                      std::shared_ptr<Tile> thresholdTile)
{
  auto child = std::make_shared<DTreeNode>(he, name, std::move(thresholdTile));
  setLeftChild(child);
  return child;
}

std::shared_ptr<DTreeNode> DTreeNode::createLeftChild(int leafIndex, std::shared_ptr<Tile> value)
{
  auto child = std::make_shared<DTreeLeaf>(he, leafIndex, std::move(value));
  setLeftChild(child);
  return child;
}

std::shared_ptr<DTreeNode> DTreeNode::createRightChild(const std::string& name,
                                                       std::shared_ptr<Tile> thresholdTile)
{
  auto child = std::make_shared<DTreeNode>(he, name, std::move(thresholdTile));
  setRightChild(child);
  return child;
}

std::shared_ptr<DTreeNode> DTreeNode::createRightChild(int leafIndex, std::shared_ptr<Tile> value)
{
  auto child = std::make_shared<DTreeLeaf>(he, leafIndex, std::move(value));
  setRightChild(child);
  return child;
}

bool DTreeNode::isLeaf() const
{
  return false;
}

// Leaves are checked through their override, inner nodes through validateOwn. Calling
// validateSubtree on inner nodes instead would start a new walk at each of them.
void DTreeNode::validateSubtree(bool forClassify, const DTreeComparisons* comparisons) const
{
  walk([&](const DTreeNode& n) {
    if (n.isLeaf())
      n.validateSubtree(forClassify, comparisons);
    else
      n.validateOwn(forClassify, comparisons);
    return true;
  });
}

// Checks this node alone. Both modes need two children; classification also needs a non-empty
// comparison result, saving a threshold or an entry code.
void DTreeNode::validateOwn(bool forClassify, const DTreeComparisons* comparisons) const
{
  if (!leftChild || !rightChild)
    throw std::runtime_error(forClassify ? "Tree structure is not complete. Can not classify."
                                         : "Tree structure is not complete");
  if (forClassify) {
    // Without a map the default iterator is only a placeholder; the condition below then looks at
    // comparisonResult and leaves it alone.
    const auto found = comparisons ? comparisons->find(this) : DTreeComparisons::const_iterator();
    if (comparisons ? found == comparisons->end() || found->second.isEmpty()
                    : comparisonResult.isEmpty())
      throw std::runtime_error("The node of " + varName +
                               " has no comparison result. Can not classify.");
  } else {
    // saveRecord leaves out the threshold when there is an entry code, so a node with both would
    // lose its threshold in the saved form.
    if (!entryCode.empty())
      always_assert(threshold == nullptr);
    else if (!threshold)
      throw std::runtime_error("The node of " + varName +
                               " has neither a threshold nor an entry code. Can not save.");
  }
}

// The variables are not used here: the comparisons must have been made beforehand and stored in
// the nodes.
std::map<int, CTile> DTreeNode::classify(const std::map<std::string, CTile>&,
                                         const CTile& currentScore, bool scoreInitialized,
                                         const std::shared_ptr<DTreeNodeEvaluator>& evaluator) const
{
  if (!evaluator)
    throw std::invalid_argument("DTreeNode::classify: the evaluator must not be null");
  validateSubtree(true);
  return classifyChecked(currentScore, scoreInitialized, *evaluator, nullptr);
}

// Takes the results from the caller's map instead of the nodes. Entries below a scored path are
// overwritten with path scores, so the map serves one classification.
std::map<int, CTile> DTreeNode::classify(DTreeComparisons& comparisons, const CTile& currentScore,
                                         bool scoreInitialized,
                                         const DTreeNodeEvaluator& evaluator) const
{
  validateSubtree(true, &comparisons);
  return classifyChecked(currentScore, scoreInitialized, evaluator, &comparisons);
}

// Relies on validateSubtree for non-null children and present results. With root A, whose left
// child B has two leaves, B's left leaf gets B with A's score added, B's right leaf the negation
// of B with A added, and A's right leaf the negation of A.
std::map<int, CTile> DTreeNode::classifyChecked(const CTile& currentScore, bool scoreInitialized,
                                                const DTreeNodeEvaluator& evaluator,
                                                DTreeComparisons* comparisons) const
{
  // The score of the path to each node waiting on the stack: a left child's is its
  // parent's comparison result, a right child's the negation that it owns.
  struct Pending
  {
    const DTreeNode* node;
    // Null only for the starting node when no score was passed in; it then contributes its bare
    // comparison result.
    const CTile* score;
    // Keeps a negated tile alive until the right child has been handled; empty for the other
    // entries.
    std::shared_ptr<CTile> own;
  };
  std::map<int, CTile> res;
  std::vector<Pending> stack{{this, scoreInitialized ? &currentScore : nullptr, nullptr}};
  while (!stack.empty()) {
    Pending p = std::move(stack.back());
    stack.pop_back();
    if (p.node->isLeaf()) {
      // The score is non-null here, since a leaf on this stack was pushed by its parent. If two
      // leaves share an index, emplace keeps the one further left.
      for (auto& [index, score] :
           p.node->classifyChecked(*p.score, true, evaluator, comparisons))
        res.emplace(index, std::move(score));
      continue;
    }
    const DTreeNode& n = *p.node;
    CTile& comparison = comparisons ? comparisons->at(&n) : n.comparisonResult;
    // The negation must be taken before addScore changes the comparison, or it would include the
    // path score as well.
    auto negated = std::make_shared<CTile>(evaluator.negateCompRes(comparison));
    // The comparison result becomes the score of the path through the left child.
    if (p.score) {
      evaluator.addScore(comparison, *p.score);
      evaluator.addScore(*negated, *p.score);
    }
    // Moving the shared pointer does not move the tile, so this address stays valid inside the new
    // stack entry.
    const CTile* negatedScore = negated.get();
    stack.push_back({n.rightChild.get(), negatedScore, std::move(negated)});
    stack.push_back({n.leftChild.get(), &comparison, nullptr});
  }
  return res;
}

template <typename Visit>
void DTreeNode::walkBelow(Visit&& visit) const
{
  // Shared pointers let visitors keep the nodes they see. The walk starts with the children
  // because this node has no shared pointer to itself at hand, so it is not visited.
  std::vector<std::shared_ptr<DTreeNode>> stack;
  const auto pushChildren = [&](const DTreeNode& n) {
    for (const std::shared_ptr<DTreeNode>* child : {&n.rightChild, &n.leftChild})
      if (*child)
        stack.push_back(*child);
  };
  pushChildren(*this);
  while (!stack.empty()) {
    std::shared_ptr<DTreeNode> node = std::move(stack.back());
    stack.pop_back();
    visit(node);
    if (!node->isLeaf())
      pushChildren(*node);
  }
}

std::map<int, std::shared_ptr<DTreeLeaf>> DTreeNode::getAllLeaves() const
{
  std::map<int, std::shared_ptr<DTreeLeaf>> res;
  walkBelow([&](const std::shared_ptr<DTreeNode>& node) {
    if (node->isLeaf()) {
      auto leaf = std::static_pointer_cast<DTreeLeaf>(node);
      res.emplace(leaf->getLeafIndex(), leaf);
    }
  });
  return res;
}

// Appends the inner nodes below this one, without itself or the leaves, and keeps what the vector
// already held.
void DTreeNode::getSubTreeNodes(std::vector<std::shared_ptr<DTreeNode>>& nodes) const
{
  walkBelow([&](const std::shared_ptr<DTreeNode>& node) {
    if (!node->isLeaf())
      nodes.push_back(node);
  });
}

// Sums the counts of the leaves by chain index; thresholds are not counted. Leaf values at indices
// 5, 5 and 4 give {4: 1, 5: 2}.
std::map<int, int> DTreeNode::getUsedTiles() const
{
  std::map<int, int> res;
  walk([&](const DTreeNode& n) {
    if (n.isLeaf()) {
      for (const auto& [chainIndex, count] : n.getUsedTiles())
        res[chainIndex] += count;
    } else if (!n.leftChild || !n.rightChild) {
      throw std::runtime_error("Tree structure is not complete");
    }
    return true;
  });
  return res;
}

// Validation comes before the first byte, so an incomplete tree writes nothing.
void DTreeNode::save(std::ostream& out) const
{
  validateSubtree(false);
  saveRecord(out);
  BinIoUtils::checkStream(out, "DTreeNode::save");
}

// Writes records in walk order: a root with two leaves gives the root record, true, the left leaf,
// true, the right leaf. The first record carries no flag, so whoever loads it must already know
// its kind.
void DTreeNode::saveRecord(std::ostream& out) const
{
  walk([&](const DTreeNode& n) {
    // Every record but the first starts with the flag that tells its kind.
    if (&n != this)
      BinIoUtils::writeBool(out, n.isLeaf());
    if (n.isLeaf()) {
      n.saveRecord(out);
      return false;
    }
    BinIoUtils::writeString(out, n.varName);
    BinIoUtils::writeString(out, n.entryCode);
    // An empty entry code tells loadAtLevel that a threshold follows.
    if (n.entryCode.empty())
      n.threshold->save(out);
    BinIoUtils::writeInt32(out, n.depth);
    return true;
  });
}

void DTreeNode::load(std::istream& in)
{
  loadAtLevel(in, 0);
}

// The flag selects the type to create, and the virtual loadAtLevel then reads the matching record.
std::shared_ptr<DTreeNode> DTreeNode::loadChild(const HeContext& he, std::istream& in, int level)
{
  std::shared_ptr<DTreeNode> child;
  if (BinIoUtils::readBool(in))
    child = std::make_shared<DTreeLeaf>(he);
  else
    child = std::make_shared<DTreeNode>(he);
  child->loadAtLevel(in, level);
  return child;
}

// Unlike the walks, loading recurses once per level, so the limit bounds how much stack a saved
// tree can take. Level 0 is the node on which load was called.
void DTreeNode::loadAtLevel(std::istream& in, int level)
{
  if (level > MAX_LOAD_DEPTH)
    throw std::runtime_error("DTreeNode::load: the saved tree is nested deeper than " +
                             std::to_string(MAX_LOAD_DEPTH) + " levels");
  // The stored lengths count the final NUL.
  std::string newVarName = BinIoUtils::readString(in, MAX_NAME_LENGTH + 1);
  std::string newEntryCode = BinIoUtils::readString(in, MAX_NAME_LENGTH + 1);
  std::shared_ptr<Tile> newThreshold;
  if (newEntryCode.empty())
    newThreshold = Saveable::loadAndVerifyClass<Tile>(he, in, "Tile");
  const int32_t newDepth = BinIoUtils::readInt32Checked(in, 0, MAX_LOAD_DEPTH);
  // Separate statements fix the order: the complete left subtree precedes the right one in the
  // stream.
  std::shared_ptr<DTreeNode> newLeft = loadChild(he, in, level + 1);
  std::shared_ptr<DTreeNode> newRight = loadChild(he, in, level + 1);
  // Members change only after the whole subtree has been read, so a failed load keeps the old node
  // and its children.
  varName = std::move(newVarName);
  entryCode = std::move(newEntryCode);
  threshold = std::move(newThreshold);
  depth = newDepth;
  leftChild = std::move(newLeft);
  rightChild = std::move(newRight);
  // Comparison results are not part of the saved form, and the old one belonged to the replaced
  // node.
  comparisonResult = CTile(he);
  calculated = false;
}

} // namespace norvanta
