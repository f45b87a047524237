/*
 * Evaluates an ensemble whose trees lie in named buffers of the input storage. The buffers are
 * opened in the order of treeBufferNames; each holds a class index followed by a saved tree, whose
 * contribution is added to the results before the next buffer is opened. A verbose model also
 * reports progress after each tree.
 */
#include "norvanta/ai/decision_tree/DTree.h"
#include "norvanta/ai/decision_tree/DTreeCache.h"
#include "norvanta/ai/decision_tree/XGBoost.h"
#include "norvanta/base/Buffer.h"
#include "norvanta/base/Storage.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/MemoryUtils.h"
#include "norvanta/base/NorvantaTimer.h"

#include <iostream>
#include <stdexcept>

namespace norvanta {

void XGBoost::addStoredTreeContributions(std::vector<std::vector<CTile>>& results, int& minChainIndex,
                                         const Vars& batch, const DTreeCache& shared,
                                         int batchIndex, int numBatches) const
{
  Storage& storage = getInputStorage();
  const int numNames = static_cast<int>(treeBufferNames.size());
  for (int k = 0; k < numNames; ++k) {
    const std::string& name = treeBufferNames[static_cast<size_t>(k)];
    Buffer buf = storage.openForRead(name);
    const int32_t classIndex = BinIoUtils::readInt32(buf.in());
    // The index comes from the buffer and decides which class the tree adds to, so it is checked
    // before the tree is loaded. With 3 classes, 0 to 2 pass.
    if (classIndex < 0 || classIndex >= numClasses)
      throw std::runtime_error("XGBoost: the buffer " + name + " holds class " + std::to_string(classIndex) +
                               ", while the ensemble has " + std::to_string(numClasses) + " classes");
    const auto tree = Saveable::verifyClass<DTree>(Saveable::load(getHeContext(), buf.in()), "DTree");
    addTreeContribution(results, minChainIndex, *tree, batch, shared, classIndex, batchIndex);
    buf.close();
    reportStats(*tree, k, numNames, batchIndex, numBatches);
  }
}

void XGBoost::reportStats(const DTree& tree, int treeIndex, int numTrees, int batchIndex, int numBatches) const
{
  if (!isVerbose())
    return;
  NorvantaTimer::printMeasuresSummary();
  // Indices count from 0 and are printed from 1: treeIndex 0 of 4 shows as 1 / 4.
  std::cout << "Finished tree evaluation " << treeIndex + 1 << " / " << numTrees << " for batch "
            << batchIndex + 1 << " / " << numBatches << std::endl;
  std::cout << "Cache: size=" << cache->size() << std::endl;
  tree.printPredictStats();
  MemoryUtils::printMemoryStatus("");
}

} // namespace norvanta
