/*
 * Writes a tree ensemble to a stream and reads it back, either whole or as metadata alone when
 * storage is attached. Both directions follow one field order: base model, counts, used features,
 * evaluator, buffer names, cache and, in the whole form, the trees class by class. Loading
 * collects the ensemble's own fields in locals and moves them into the model after the last read,
 * so a failed read throws before they change.
 */
#include "norvanta/ai/decision_tree/DTree.h"
#include "norvanta/ai/decision_tree/DTreeCache.h"
#include "norvanta/ai/decision_tree/DTreeDefaultEvaluator.h"
#include "norvanta/ai/decision_tree/XGBoost.h"
#include "norvanta/base/BinIoUtils.h"

#include <algorithm>
#include <istream>
#include <iterator>
#include <ostream>
#include <stdexcept>

namespace norvanta {

namespace {

const bool registeredXGBoostSave = Saveable::registerLoader<XGBoost>("XGBoost", nullptr);

} // namespace

// Holds the fields that readMetadata takes from the stream, in the order in which saveHelper
// writes them, until takeMetadata moves them into the ensemble.
struct XGBoost::SavedMetadata
{
  int32_t reservedBeforeClasses = 0;
  int32_t numClasses = 0;
  int32_t reservedAfterClasses[3] = {0, 0, 0};
  int32_t numFeatures = 0;
  std::set<int> usedFeatures;
  std::shared_ptr<DTreeNodeEvaluator> evaluator;
  std::vector<std::string> treeBufferNames;
  std::shared_ptr<DTreeCache> cache;
};

void XGBoost::saveHelper(std::ostream& out) const
{
  validateInit();
  // Both pointers are dereferenced further down, so they are tested before the first of these
  // fields is written.
  if (!evaluator || !cache)
    throw std::runtime_error("XGBoost::saveHelper - the ensemble has no evaluator or cache");
  HeModel::saveImpl(out);
  BinIoUtils::writeDimInt(out, reservedBeforeClasses);
  BinIoUtils::writeDimInt(out, numClasses);
  for (int32_t r : reservedAfterClasses)
    BinIoUtils::writeInt32(out, r);
  BinIoUtils::writeDimInt(out, numFeatures);
  // The count goes first because the reader has no other end mark. A std::set iterates in
  // ascending order, so equal sets give equal bytes.
  BinIoUtils::writeSizeT(out, usedFeatures.size());
  for (int f : usedFeatures)
    BinIoUtils::writeInt32(out, f);
  evaluator->save(out);
  BinIoUtils::writeSizeT(out, treeBufferNames.size());
  for (const std::string& name : treeBufferNames)
    BinIoUtils::writeString(out, name);
  cache->save(out);
}

void XGBoost::saveImpl(std::ostream& out) const
{
  saveHelper(out);
  // Each level writes its size before its elements: 2 classes with 1 and 2 trees give 2, 1, tree,
  // 2, tree, tree.
  BinIoUtils::writeSizeT(out, trees.size());
  for (const auto& cls : trees) {
    BinIoUtils::writeSizeT(out, cls.size());
    for (const auto& tree : cls)
      tree->save(out);
  }
  BinIoUtils::checkStream(out, "XGBoost::saveImpl");
}

void XGBoost::saveMetadata(std::ostream& out) const
{
  // Without attached output storage nothing is written, and loadMetadata reads nothing without
  // attached input storage. Writer and reader must agree on this, or the reader's position in the
  // stream is wrong.
  if (isOutputStorageAttached())
    saveHelper(out);
}

void XGBoost::loadMetadata(std::istream& in)
{
  if (isInputStorageAttached())
    loadHelper(in);
}

XGBoost::SavedMetadata XGBoost::readMetadata(const HeContext& he, std::istream& in)
{
  SavedMetadata md;
  md.reservedBeforeClasses = BinIoUtils::readDimInt(in);
  md.numClasses = BinIoUtils::readDimInt(in);
  // A negative count must stop here: loadImpl casts it to uint64_t for its comparison, where it
  // would turn into a huge number.
  if (md.numClasses < 0 || md.numClasses > maxLoadCount)
    throw std::runtime_error("XGBoost: the saved number of classes " + std::to_string(md.numClasses) +
                             " is outside [0, " + std::to_string(maxLoadCount) + "]");
  for (int32_t& r : md.reservedAfterClasses)
    r = BinIoUtils::readInt32(in);
  md.numFeatures = BinIoUtils::readDimInt(in);
  const uint64_t numUsed = BinIoUtils::readSizeTChecked(in, maxLoadCount);
  for (uint64_t i = 0; i < numUsed; ++i)
    md.usedFeatures.insert(BinIoUtils::readInt32(in));
  md.evaluator = std::make_shared<DTreeDefaultEvaluator>(he, 10.0, 4, 1);
  md.evaluator->load(in);
  const uint64_t numNames = BinIoUtils::readSizeTChecked(in, maxLoadCount);
  for (uint64_t i = 0; i < numNames; ++i)
    md.treeBufferNames.push_back(BinIoUtils::readString(in, maxNameLength));
  // The cache is built on the evaluator just loaded, which is why the evaluator comes first in the
  // stream.
  md.cache = std::make_shared<DTreeCache>(he, md.evaluator);
  md.cache->load(in);
  BinIoUtils::checkStream(in, "XGBoost::loadHelper");
  return md;
}

// Leaves the evaluator and cache of md null, so whatever else needs them has to copy them before
// this call.
void XGBoost::takeMetadata(SavedMetadata& md)
{
  reservedBeforeClasses = md.reservedBeforeClasses;
  numClasses = md.numClasses;
  std::copy(std::begin(md.reservedAfterClasses), std::end(md.reservedAfterClasses),
            std::begin(reservedAfterClasses));
  numFeatures = md.numFeatures;
  usedFeatures = std::move(md.usedFeatures);
  evaluator = std::move(md.evaluator);
  treeBufferNames = std::move(md.treeBufferNames);
  cache = std::move(md.cache);
  featuresManager.reset();
}

void XGBoost::loadHelper(std::istream& in)
{
  BaseLoad base = loadBase(in);
  SavedMetadata md = readMetadata(getHeContext(), in);
  takeMetadata(md);
  // Reached only when every read has succeeded; an exception leaves the scope with base not kept.
  base.keep();
}

void XGBoost::loadImpl(std::istream& in)
{
  BaseLoad base = loadBase(in);
  SavedMetadata md = readMetadata(getHeContext(), in);
  const uint64_t numTreeClasses = BinIoUtils::readSizeTChecked(in, maxLoadCount);
  // Prediction sums every class's trees into its own output column.
  if (numTreeClasses != static_cast<uint64_t>(md.numClasses))
    throw std::runtime_error("XGBoost: the saved trees have " + std::to_string(numTreeClasses) +
                             " classes, while the ensemble has " + std::to_string(md.numClasses));
  std::vector<std::vector<std::shared_ptr<DTree>>> newTrees(numTreeClasses);
  for (auto& cls : newTrees) {
    const uint64_t numTrees = BinIoUtils::readSizeTChecked(in, maxLoadCount);
    for (uint64_t i = 0; i < numTrees; ++i) {
      auto tree = Saveable::loadAndVerifyClass<DTree>(getHeContext(), in, "DTree");
      // Each tree gets the same cache object that takeMetadata then installs in the ensemble, so
      // this has to happen before md.cache is moved away.
      tree->setCache(md.cache);
      cls.push_back(std::move(tree));
    }
  }
  BinIoUtils::checkStream(in, "XGBoost::loadImpl");
  takeMetadata(md);
  trees = std::move(newTrees);
  base.keep();
}

} // namespace norvanta
