#include "norvanta/ai/decision_tree/DTreeNode.h"

#include "norvanta/ai/decision_tree/DTreeLeaf.h"
#include "norvanta/ai/decision_tree/DTreeNodeEvaluator.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/Tile.h"
#include "norvanta/hebase/utils/AlwaysAssert.h"
#include "norvanta/hebase/utils/BinIoUtils.h"

#include <stdexcept>
#include <utility>

namespace norvanta {

DTreeNode::DTreeNode(const HeContext& he) : comparisonResult(he), he(he) {}

DTreeNode::DTreeNode(const HeContext& he, const std::string& varName,
                     std::shared_ptr<Tile> threshold)
    : DTreeNode(he)
{
  if (threshold)
    checkSameContext(*threshold, "DTreeNode");
  this->varName = varName;
  this->threshold = std::move(threshold);
}

DTreeNode::~DTreeNode() = default;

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

void DTreeNode::setComparisonResult(CTile result)
{
  checkSameContext(result, "DTreeNode::setComparisonResult");
  comparisonResult = std::move(result);
}

bool DTreeNode::holds(const DTreeNode* node) const
{
  return node == this || (leftChild && leftChild->holds(node)) ||
         (rightChild && rightChild->holds(node));
}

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

void DTreeNode::validateSubtree(bool forClassify, const DTreeComparisons* comparisons) const
{
  if (!leftChild || !rightChild)
    throw std::runtime_error(forClassify ? "Tree structure is not complete. Can not classify."
                                         : "Tree structure is not complete");
  if (forClassify) {
    const auto found = comparisons ? comparisons->find(this) : DTreeComparisons::const_iterator();
    if (comparisons ? found == comparisons->end() || found->second.isEmpty()
                    : comparisonResult.isEmpty())
      throw std::runtime_error("The node of " + varName +
                               " has no comparison result. Can not classify.");
  } else {
    if (!entryCode.empty())
      always_assert(threshold == nullptr);
    else if (!threshold)
      throw std::runtime_error("The node of " + varName +
                               " has neither a threshold nor an entry code. Can not save.");
  }
  leftChild->validateSubtree(forClassify, comparisons);
  rightChild->validateSubtree(forClassify, comparisons);
}

std::map<int, CTile> DTreeNode::classify(const std::map<std::string, CTile>&,
                                         const CTile& currentScore, bool scoreInitialized,
                                         const std::shared_ptr<DTreeNodeEvaluator>& evaluator) const
{
  if (!evaluator)
    throw std::invalid_argument("DTreeNode::classify: the evaluator must not be null");
  validateSubtree(true);
  return classifyChecked(currentScore, scoreInitialized, *evaluator, nullptr);
}

std::map<int, CTile> DTreeNode::classify(DTreeComparisons& comparisons, const CTile& currentScore,
                                         bool scoreInitialized,
                                         const DTreeNodeEvaluator& evaluator) const
{
  validateSubtree(true, &comparisons);
  return classifyChecked(currentScore, scoreInitialized, evaluator, &comparisons);
}

std::map<int, CTile> DTreeNode::classifyChecked(const CTile& currentScore, bool scoreInitialized,
                                                const DTreeNodeEvaluator& evaluator,
                                                DTreeComparisons* comparisons) const
{
  CTile& comparison = comparisons ? comparisons->at(this) : comparisonResult;
  CTile negated = evaluator.negateCompRes(comparison);
  // The comparison result becomes the score of the path through the left child.
  if (scoreInitialized)
    evaluator.addScore(comparison, currentScore);
  std::map<int, CTile> res = leftChild->classifyChecked(comparison, true, evaluator, comparisons);
  if (scoreInitialized)
    evaluator.addScore(negated, currentScore);
  std::map<int, CTile> right =
      rightChild->classifyChecked(negated, true, evaluator, comparisons);
  for (auto& [index, score] : right)
    res.emplace(index, std::move(score));
  return res;
}

std::map<int, std::shared_ptr<DTreeLeaf>> DTreeNode::getAllLeaves() const
{
  std::map<int, std::shared_ptr<DTreeLeaf>> res;
  for (const std::shared_ptr<DTreeNode>& child : {leftChild, rightChild}) {
    if (!child)
      continue;
    if (child->isLeaf()) {
      auto leaf = std::static_pointer_cast<DTreeLeaf>(child);
      res.emplace(leaf->getLeafIndex(), leaf);
    } else {
      for (auto& [index, leaf] : child->getAllLeaves())
        res.emplace(index, leaf);
    }
  }
  return res;
}

void DTreeNode::getSubTreeNodes(std::vector<std::shared_ptr<DTreeNode>>& nodes) const
{
  for (const std::shared_ptr<DTreeNode>& child : {leftChild, rightChild}) {
    if (child && !child->isLeaf()) {
      nodes.push_back(child);
      child->getSubTreeNodes(nodes);
    }
  }
}

std::map<int, int> DTreeNode::getUsedTiles() const
{
  if (!leftChild || !rightChild)
    throw std::runtime_error("Tree structure is not complete");
  std::map<int, int> res = leftChild->getUsedTiles();
  for (const auto& [chainIndex, count] : rightChild->getUsedTiles())
    res[chainIndex] += count;
  return res;
}

void DTreeNode::save(std::ostream& out) const
{
  validateSubtree(false);
  saveRecord(out);
  BinIoUtils::checkStream(out, "DTreeNode::save");
}

void DTreeNode::saveChild(std::ostream& out, const DTreeNode& child)
{
  BinIoUtils::writeBool(out, child.isLeaf());
  child.saveRecord(out);
}

void DTreeNode::saveRecord(std::ostream& out) const
{
  BinIoUtils::writeString(out, varName);
  BinIoUtils::writeString(out, entryCode);
  if (entryCode.empty())
    threshold->save(out);
  BinIoUtils::writeInt32(out, depth);
  saveChild(out, *leftChild);
  saveChild(out, *rightChild);
}

void DTreeNode::load(std::istream& in)
{
  loadAtLevel(in, 0);
}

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
  std::shared_ptr<DTreeNode> newLeft = loadChild(he, in, level + 1);
  std::shared_ptr<DTreeNode> newRight = loadChild(he, in, level + 1);
  varName = std::move(newVarName);
  entryCode = std::move(newEntryCode);
  threshold = std::move(newThreshold);
  depth = newDepth;
  leftChild = std::move(newLeft);
  rightChild = std::move(newRight);
  comparisonResult = CTile(he);
  calculated = false;
}

} // namespace norvanta
