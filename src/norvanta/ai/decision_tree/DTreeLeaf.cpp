/*
 * Ends a path through the tree: classification hands the leaf the score gathered by the inner
 * nodes above it, and the leaf returns that score under its own index. The value tile plays no
 * part in this step; it matters for saving and for counting used tiles, which both refuse a leaf
 * without one. Child operations throw, so the walks in DTreeNode can treat a leaf as the end of a
 * branch. Loading reads a whole record before it changes the leaf.
 */
#include "norvanta/ai/decision_tree/DTreeLeaf.h"
#include "norvanta/ai/decision_tree/DTreeConstantTile.h"

#include "norvanta/hebase/Tile.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/BinIoUtils.h"

#include <stdexcept>
#include <utility>

namespace norvanta {

const std::string DTreeLeaf::CANT_CREATE_CHILD_ERROR = "Can't create a child for a leaf";

DTreeLeaf::DTreeLeaf(const HeContext& he) : DTreeNode(he) {}

DTreeLeaf::DTreeLeaf(const HeContext& he, int leafIndex, std::shared_ptr<Tile> value)
    : DTreeNode(he), leafIndex(leafIndex)
{
  // This test must come first, because the context check below dereferences the pointer.
  if (!value)
    throw std::invalid_argument("DTreeLeaf: the value of leaf " + std::to_string(leafIndex) +
                                " must not be null");
  checkSameContext(*value, "DTreeLeaf");
  this->value = std::move(value);
}

DTreeLeaf::~DTreeLeaf() = default;

std::map<int, CTile> DTreeLeaf::classify(const std::map<std::string, CTile>&,
                                         const CTile& currentScore, bool scoreInitialized,
                                         const std::shared_ptr<DTreeNodeEvaluator>&) const
{
  return scoreOf(currentScore, scoreInitialized);
}

std::map<int, CTile> DTreeLeaf::classifyChecked(const CTile& currentScore, bool scoreInitialized,
                                                const DTreeNodeEvaluator&,
                                                DTreeComparisons*) const
{
  return scoreOf(currentScore, scoreInitialized);
}

// Both classification entry points end here. The score comes from comparisons above the leaf, so a
// leaf that is itself the root has none to return and fails the assertion.
std::map<int, CTile> DTreeLeaf::scoreOf(const CTile& currentScore, bool scoreInitialized) const
{
  always_assert(scoreInitialized);
  std::map<int, CTile> res;
  res.emplace(leafIndex, currentScore);
  return res;
}

void DTreeLeaf::setLeftChild(std::shared_ptr<DTreeNode>)
{
  throw std::runtime_error(CANT_CREATE_CHILD_ERROR);
}

std::shared_ptr<DTreeNode> DTreeLeaf::createLeftChild(const std::string&, std::shared_ptr<Tile>)
{
  throw std::runtime_error(CANT_CREATE_CHILD_ERROR);
}

std::shared_ptr<DTreeNode> DTreeLeaf::createLeftChild(int, std::shared_ptr<Tile>)
{
  throw std::runtime_error(CANT_CREATE_CHILD_ERROR);
}

void DTreeLeaf::setRightChild(std::shared_ptr<DTreeNode>)
{
  throw std::runtime_error(CANT_CREATE_CHILD_ERROR);
}

std::shared_ptr<DTreeNode> DTreeLeaf::createRightChild(const std::string&, std::shared_ptr<Tile>)
{
  throw std::runtime_error(CANT_CREATE_CHILD_ERROR);
}

std::shared_ptr<DTreeNode> DTreeLeaf::createRightChild(int, std::shared_ptr<Tile>)
{
  throw std::runtime_error(CANT_CREATE_CHILD_ERROR);
}

bool DTreeLeaf::isLeaf() const
{
  return true;
}

// A leaf does not report itself. DTreeNode::getAllLeaves adds it through the shared pointer that
// its parent holds.
std::map<int, std::shared_ptr<DTreeLeaf>> DTreeLeaf::getAllLeaves() const
{
  return {};
}

void DTreeLeaf::getSubTreeNodes(std::vector<std::shared_ptr<DTreeNode>>&) const {}

std::map<int, int> DTreeLeaf::getUsedTiles() const
{
  // Guarantees a non-null value for the dereference below.
  validateSubtree(false);
  // A constant holds no encoding.
  if (dynamic_cast<const DTreeConstantTile*>(value.get()))
    return {};
  return {{value->getChainIndex(), 1}};
}

// Classification only passes the score on, so a missing value is an error just for the other uses.
void DTreeLeaf::validateSubtree(bool forClassify, const DTreeComparisons*) const
{
  if (!forClassify && !value)
    throw std::runtime_error("Leaf " + std::to_string(leafIndex) + " has no value");
}

void DTreeLeaf::save(std::ostream& out) const
{
  validateSubtree(false);
  saveRecord(out);
  BinIoUtils::checkStream(out, "DTreeLeaf::save");
}

// Assumes a validated leaf, since the value is dereferenced unchecked; DTreeNode::save validates
// the whole tree before it reaches this. The order of fields must match loadAtLevel. Unlike an
// inner node, a leaf writes its depth first.
void DTreeLeaf::saveRecord(std::ostream& out) const
{
  BinIoUtils::writeInt32(out, depth);
  BinIoUtils::writeInt32(out, leafIndex);
  value->save(out);
}

void DTreeLeaf::load(std::istream& in)
{
  loadAtLevel(in, 0);
}

// The level is ignored because a leaf reads no children and so adds no further nesting.
void DTreeLeaf::loadAtLevel(std::istream& in, int)
{
  // Everything is read into locals first, so an exception from any of the three reads leaves the
  // members untouched.
  const int32_t newDepth = BinIoUtils::readInt32Checked(in, 0, MAX_LOAD_DEPTH);
  const int32_t newLeafIndex = BinIoUtils::readInt32(in);
  std::shared_ptr<Tile> newValue = Saveable::loadAndVerifyClass<Tile>(he, in, "Tile");
  depth = newDepth;
  leafIndex = newLeafIndex;
  value = std::move(newValue);
}

} // namespace norvanta
