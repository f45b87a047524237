/*
 * Writes a tree model to a stream and rebuilds it from there. Saving emits the base model, the
 * root behind a flag for its kind, the optional evaluator behind a presence flag, then the used
 * features and the two counts; loading reads the same sequence, so both methods must change
 * together. Loading collects the tree's own parts in locals and replaces the members only after
 * the stream check.
 */
#include "norvanta/ai/decision_tree/DTree.h"
#include "norvanta/ai/decision_tree/DTreeDefaultEvaluator.h"
#include "norvanta/ai/decision_tree/DTreeLeaf.h"
#include "norvanta/ai/decision_tree/DTreeNode.h"
#include "norvanta/base/BinIoUtils.h"

#include <istream>
#include <ostream>
#include <stdexcept>
#include <vector>

namespace norvanta {

namespace {

const bool registeredDTreeSave = Saveable::registerLoader<DTree>("DTree");

} // namespace

void DTree::saveImpl(std::ostream& out) const
{
  validateAnyInit();
  if (!root)
    throw std::runtime_error("DTree::saveImpl - the tree has no root");
  HeModel::saveImpl(out);
  // Loading needs this flag first, to create a DTreeLeaf or a DTreeNode before reading its
  // content.
  BinIoUtils::writeBool(out, root->isLeaf());
  root->save(out);
  BinIoUtils::writeBool(out, evaluator != nullptr);
  if (evaluator)
    evaluator->save(out);
  BinIoUtils::writeInt32Vector(out, std::vector<int32_t>(usedFeatures.begin(), usedFeatures.end()));
  BinIoUtils::writeDimInt(out, numNodes);
  BinIoUtils::writeDimInt(out, numLeaves);
  BinIoUtils::checkStream(out, "DTree::saveImpl");
}

void DTree::loadImpl(std::istream& in)
{
  BaseLoad base = loadBase(in);
  std::shared_ptr<DTreeNode> newRoot;
  if (BinIoUtils::readBool(in))
    newRoot = std::make_shared<DTreeLeaf>(getHeContext());
  else
    newRoot = std::make_shared<DTreeNode>(getHeContext());
  newRoot->load(in);
  std::shared_ptr<DTreeNodeEvaluator> newEvaluator;
  if (BinIoUtils::readBool(in)) {
    newEvaluator = std::make_shared<DTreeDefaultEvaluator>(getHeContext(), 10.0, 4, 1);
    newEvaluator->load(in);
  }
  const std::vector<int32_t> features = BinIoUtils::readInt32Vector(in, maxNumUsedFeatures);
  const int32_t newNumNodes = BinIoUtils::readDimInt(in);
  const int32_t newNumLeaves = BinIoUtils::readDimInt(in);
  BinIoUtils::checkStream(in, "DTree::loadImpl");

  setRoot(std::move(newRoot));
  fillAllNodesVec();
  evaluator = std::move(newEvaluator);
  usedFeatures = std::set<int>(features.begin(), features.end());
  numNodes = newNumNodes;
  numLeaves = newNumLeaves;
  // The features manager is not part of the stream, so one left from an earlier state would not
  // belong to the loaded tree.
  featuresManager.reset();
  base.keep();
}

} // namespace norvanta
