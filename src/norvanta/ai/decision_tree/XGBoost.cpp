/*
 * Runs a gradient-boosted tree ensemble under homomorphic encryption. init checks the plain model
 * and the layout, creates the evaluator and encodes the trees, which go to memory or to an
 * attached output storage. predictImpl splits the input into batches of variables, predict sums
 * the tree outputs per class and batch, and parseOutput joins the sums into one tensor. The trees
 * share comparison results through a cache, of which each batch gets its own run. usedFeatures
 * ties the stages together: it is filled while encoding and decides how the input is split.
 */
#include "norvanta/ai/decision_tree/XGBoost.h"
#include "norvanta/base/CallNames.h"
#include "norvanta/ai/decision_tree/DTree.h"
#include "norvanta/ai/decision_tree/DTreeCache.h"
#include "norvanta/ai/decision_tree/DTreeComparisonSharpness.h"
#include "norvanta/ai/decision_tree/DTreeFeaturesManager.h"
#include "norvanta/ai/decision_tree/DTreeNodeEvaluator.h"
#include "norvanta/ai/decision_tree/DTreePlain.h"
#include "norvanta/ai/decision_tree/XGBoostIoEncoderImpl.h"
#include "norvanta/ai/decision_tree/XGBoostPlain.h"
#include "norvanta/base/Buffer.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/Storage.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/OmpExceptionCatcher.h"
#include "norvanta/base/ParallelIteration.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/base/Progress.h"

#include <omp.h>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <iostream>
#include <mutex>
#include <stdexcept>

namespace norvanta {

XGBoost::XGBoost() = default;

XGBoost::XGBoost(const HeContext& he, std::shared_ptr<DTreeNodeEvaluator> ev)
    : HeModel(he), evaluator(std::move(ev))
{
}

XGBoost::~XGBoost() = default;

void XGBoost::validateTileLayout(const TTShape& shape) const
{
  DTree::validateTileLayout(shape, getHeContext().slotCount());
}

void XGBoost::validateInputTensor(const DoubleTensor& t) const
{
  if (t.order() != 2)
    throw std::invalid_argument("Two dimensional input tensor is expected. The given tensor has " +
                                std::to_string(t.order()) + " dimensions");
}

// The checks come first, so that an unsuitable model fails before any tree is encoded. The rest is
// ordered by need: the cache built in encodeTrees takes the evaluator, and the output shape takes
// numClasses, which encodeTrees sets.
void XGBoost::init(const PlainModel& plainModel, const HeProfile& prof, const PlainInputs&)
{
  const auto& plain = dynamic_cast<const XGBoostPlain&>(plainModel);
  validateTileLayout(prof.getTileLayout());
  // Every tree is checked before the first is encrypted.
  for (size_t c = 0; c < plain.getTrees().size(); ++c)
    for (size_t i = 0; i < plain.getTrees()[c].size(); ++i)
      DTree::checkEncryptable(*plain.getTrees()[c][i], "XGBoost: tree " + std::to_string(i) +
                                                           " of class " + std::to_string(c));
  plain.getFeaturesManager()->checkComparable(plain.getAllThresholds());
  // A profile comes with the bound its margins keep; a model that cannot state one is
  // not encrypted.
  if (!std::isfinite(plain.getMarginErrorBound()))
    throw std::runtime_error("XGBoost: the model states no bound on the error of its encrypted "
                             "margins (its values would be compared unmapped); set " +
                             callName("featureRanges") + " or " + callName("storeThresholds"));
  // The input carries a column for each used feature rather than for each feature of the model.
  // The minimum of one matches encodeTrees, which puts feature 0 into an empty set.
  inputsHeTensorMetadata.at(0).plainShape =
      PlainShape({-1, std::max(1, static_cast<int>(plain.getUsedFeatures().size()))}, 0);
  featuresManager = plain.getFeaturesManager();
  const DTreeComparisonSharpness& sharpness = plain.getComparisonSharpness();
  evaluator = featuresManager->createEvaluator(getHeContext(), sharpness.gRep, sharpness.fRep);
  encodeTrees(plain);
  HeTensorMetadata& out = outputsHeTensorMetadata.at(0);
  out.plainShape = PlainShape({-1, numClasses}, 0);
  out.ttShape = prof.getTileLayout();
  out.fillOrigSizesFromPlain();
}

void XGBoost::encodeTrees(const XGBoostPlain& plain)
{
  cache = std::make_shared<DTreeCache>(getHeContext(), evaluator);
  trees.clear();
  treeBufferNames.clear();
  numClasses = 0;
  usedFeatures.clear();
  const auto& plainTrees = plain.getTrees();
  // The profile was compiled for the whole model, not for any one of its trees.
  const HeProfile treeProfile = getProfile().withoutModel();
  for (size_t c = 0; c < plainTrees.size(); ++c) {
    for (size_t i = 0; i < plainTrees[c].size(); ++i) {
      const DTreePlain& plainTree = *plainTrees[c][i];
      auto tree = std::make_shared<DTree>(getHeContext());
      tree->setCache(cache);
      if (getIsEncryptedMode())
        tree->encodeEncrypt(plainTree, treeProfile);
      else
        tree->encode(plainTree, treeProfile);
      for (int k = 0; k < plainTree.getNumNodes(); ++k)
        if (!plainTree.isLeaf(k))
          usedFeatures.insert(plainTree.getSplitIndices()[static_cast<size_t>(k)]);
      addTree(tree, static_cast<int>(i), static_cast<int>(c));
      if (c == 0 && i == 0)
        numFeatures = plainTree.getNumFeatures();
      if (isVerbose() && ((i + 1) % 10 == 0 || i + 1 == plainTrees[c].size()))
        std::cout << "Encrypted class " << c + 1 << " / " << plainTrees.size() << " tree " << i + 1
                  << " / " << plainTrees[c].size() << std::endl;
    }
  }
  // As in a single tree: without any feature read, the first stands in for the batch.
  if (usedFeatures.empty())
    usedFeatures.insert(0);
  // A class that no tree names still has its (zero) column.
  numClasses = std::max(numClasses, static_cast<int32_t>(plainTrees.size()));
  // Classes at the end without trees get empty lists, so trees has an entry for each class. With
  // output storage the trees were written out instead and the list stays empty.
  if (!isOutputStorageAttached())
    trees.resize(static_cast<size_t>(numClasses));
}

// Takes over a finished tree. With output storage the class index goes in front of the tree and
// only the buffer name stays here, such as tree-1-0 for the first tree of the second class;
// otherwise the tree joins the list of its class, which is created as needed. numClasses ends as
// at least the highest class index seen plus one.
void XGBoost::addTree(std::shared_ptr<DTree> tree, int treeIndex, int classIndex)
{
  numClasses = std::max(numClasses, classIndex + 1);
  if (isOutputStorageAttached()) {
    const std::string name = "tree-" + std::to_string(classIndex) + "-" + std::to_string(treeIndex);
    Buffer buf = getOutputStorage().openForWrite(name);
    BinIoUtils::writeInt32(buf.out(), classIndex);
    tree->save(buf.out());
    buf.close();
    treeBufferNames.push_back(name);
    return;
  }
  if (trees.size() < static_cast<size_t>(classIndex) + 1)
    trees.resize(static_cast<size_t>(classIndex) + 1);
  trees[static_cast<size_t>(classIndex)].push_back(std::move(tree));
}

std::vector<ModelMode> XGBoost::getModelModes(const PlainModel&) const { return DTree::treeModes(); }

std::map<int32_t, int32_t> XGBoost::getUsedTiles() const
{
  validateInit();
  std::map<int32_t, int32_t> res;
  for (const auto& cls : trees)
    for (const auto& tree : cls)
      for (const auto& e : tree->getUsedTiles())
        res[e.first] += e.second;
  return res;
}

std::shared_ptr<PlainModel> XGBoost::getPlainModel() const { return std::make_shared<XGBoostPlain>(); }

std::shared_ptr<ModelIoEncoderImpl> XGBoost::createIoEncoderImpl() const
{
  validateInit();
  if (!featuresManager)
    throw std::runtime_error("creating ModelIoEncoder failed: This XGBoost model was loaded from a buffer. Creating a ModelIoEncoder is only supported for an XGBoost model initialized from plain files.");
  auto res = std::make_shared<XGBoostIoEncoderImpl>(*this, usedFeatures);
  res->setFeaturesManager(featuresManager);
  return res;
}

void XGBoost::parseInput(std::vector<Vars>& batches, const CTileTensor& input) const
{
  batches = DTree::splitInput(input, getHeContext().slotCount(), usedFeatures, "XGBoost", "the trees use");
}

// Runs one tree on one batch and adds its output to the sum of its class. It takes no lock, so
// calls that share results or minChainIndex must not overlap.
void XGBoost::addTreeContribution(std::vector<std::vector<CTile>>& results, int& minChainIndex,
                                  const DTree& tree, const Vars& batch, const DTreeCache& shared,
                                  int classIndex, int batchIndex) const
{
  CTile out(getHeContext());
  tree.predict(out, batch, evaluator, &shared);
  // Read before out may be moved from below.
  minChainIndex = std::min(minChainIndex, out.getChainIndex());
  CTile& res = results[static_cast<size_t>(classIndex)][static_cast<size_t>(batchIndex)];
  if (res.isEmpty())
    res = std::move(out);
  else
    res.add(out);
}

namespace {

// Each shared test of the ensemble with the variable it reads, once.
std::vector<std::pair<std::string, std::string>>
sharedTests(const std::vector<std::vector<std::shared_ptr<DTree>>>& trees)
{
  // emplace ignores a code that is already present, and the map orders the list by code, whatever
  // the order of the trees.
  std::map<std::string, std::string> tests;
  for (const auto& cls : trees)
    for (const auto& tree : cls)
      for (const auto& node : tree->getAllNodes())
        if (!node->getEntryCode().empty())
          tests.emplace(node->getEntryCode(), node->getVarName());
  return {tests.begin(), tests.end()};
}

} // namespace

void XGBoost::computeSharedComparisons(const DTreeCache& shared, const Vars& batch,
                                       ProgressTracker& progress) const
{
  // Computed before the trees: the first tree to need a test would otherwise compute
  // it alone while the other threads wait on its result.
  const std::vector<std::pair<std::string, std::string>> list = sharedTests(trees);
  // An exception must not leave an OpenMP loop, so the catcher holds it inside the threads and
  // rethrow raises it after the loop.
  OmpExceptionCatcher catcher;
  const int n = static_cast<int>(list.size());
#pragma omp parallel for schedule(dynamic, 1)
  for (int i = 0; i < n; ++i)
    catcher.run([&] {
      const ParallelIteration iteration(n);
      ProgressTracker::Step node(&progress);
      const auto& [code, var] = list[static_cast<size_t>(i)];
      const auto x = batch.find(var);
      // A missing variable is the tree's to report, before any comparison of its own.
      if (x == batch.end())
        return;
      bool computed = false;
      shared.calcComparisonResult(code, x->second, computed);
      node.done();
    });
  catcher.rethrow();
}

// Returns one tile for each class and batch, all at the same chain index. Batches run one after
// another, while the trees in memory run in parallel within a batch.
std::vector<std::vector<CTile>> XGBoost::predict(const std::vector<Vars>& batches) const
{
  int minChainIndex = getBaseChainIndex();
  // The tiles start empty, which marks a sum without a term yet; the first output is moved in
  // instead of being added to an encrypted zero.
  std::vector<std::vector<CTile>> results(static_cast<size_t>(numClasses),
                                          std::vector<CTile>(batches.size(), CTile(getHeContext())));
  // The nodes of each batch as they end (its shared comparisons, then each tree's own
  // comparisons and its leaves), so that the progress of a long tree shows from its
  // first node, and its time left with it.
  int64_t steps = static_cast<int64_t>(sharedTests(trees).size());
  for (const auto& cls : trees)
    for (const auto& tree : cls)
      steps += tree->progressSteps(true);
  ProgressTracker progress("XGBoost::predict", "nodes",
                           steps * static_cast<int64_t>(batches.size()));
  // Flattening the classes into one list lets threads take trees of any class, so a class with few
  // trees does not leave threads idle. The raw pointers hold because trees keeps its shared
  // pointers during the call.
  std::vector<std::pair<int, const DTree*>> work;
  for (size_t c = 0; c < trees.size(); ++c)
    for (const auto& tree : trees[c])
      work.emplace_back(static_cast<int>(c), tree.get());
  for (size_t b = 0; b < batches.size(); ++b) {
    // The trees share their comparisons within one batch of this prediction only.
    const std::shared_ptr<DTreeCache> shared = cache->forRun();
    // With an input storage attached the trees come from there, and the parallel part below is
    // skipped.
    if (isInputStorageAttached()) {
      addStoredTreeContributions(results, minChainIndex, batches[b], *shared, static_cast<int>(b),
                                 static_cast<int>(batches.size()));
      progress.setDone(steps * static_cast<int64_t>(b + 1));
      continue;
    }
    computeSharedComparisons(*shared, batches[b], progress);
    // The trees over the threads, each added to its class's sum when it is done.
    std::mutex sums;
    OmpExceptionCatcher catcher;
    const int n = static_cast<int>(work.size());
#pragma omp parallel for schedule(dynamic, 1)
    for (int i = 0; i < n; ++i)
      catcher.run([&] {
        const ParallelIteration iteration(n);
        const auto& [c, tree] = work[static_cast<size_t>(i)];
        CTile out(getHeContext());
        tree->predict(out, batches[b], evaluator, shared.get(), &progress);
        {
          // Only the sum is under the lock; the costly prediction above runs without it. Threads
          // may finish in any order, which suits a sum.
          std::lock_guard<std::mutex> lock(sums);
          minChainIndex = std::min(minChainIndex, out.getChainIndex());
          CTile& res = results[static_cast<size_t>(c)][b];
          if (res.isEmpty())
            res = std::move(out);
          else
            res.add(out);
        }
      });
    catcher.rethrow();
    progress.setDone(steps * static_cast<int64_t>(b + 1));
  }
  const Encoder enc(getHeContext());
  // minChainIndex is final only now, after all batches, so the tiles are aligned in a pass of
  // their own. Sums at 5 and 3 both end at 3; an empty sum, as of a class without trees, becomes
  // an encrypted zero at that index, so that its column exists in the output.
  for (auto& cls : results)
    for (CTile& t : cls) {
      if (t.isEmpty())
        enc.encodeEncrypt(t, std::vector<double>(static_cast<size_t>(getHeContext().slotCount()), 0.0),
                          minChainIndex);
      else
        t.setChainIndex(minChainIndex);
    }
  return results;
}

void XGBoost::parseOutput(std::shared_ptr<CTileTensor>& out, const std::vector<std::vector<CTile>>& results,
                          int batchSize) const
{
  if (results.empty())
    throw std::runtime_error("XGBoost: an ensemble without classes has no output");
  // Tiles go class by class: two classes with three batches give c0b0, c0b1, c0b2, c1b0, c1b1,
  // c1b2. The call to at throws if a class has fewer tiles than the first.
  std::vector<CTile> tiles;
  const size_t perClass = results[0].size();
  for (const auto& cls : results)
    for (size_t j = 0; j < perClass; ++j)
      tiles.push_back(cls.at(j));
  out = DTree::joinOutput(getHeContext(), tiles, batchSize, static_cast<int>(results.size()));
}

// Estimates the peak number of ciphertexts as the stored shared results, the larger of the two
// working phases and the output tiles. With 2 threads, trees of 10, 7 and 4 steps, 3 shared tests,
// 2 classes and one chunk, running is 17, the phases need 10 and 27, and the result is 3 + 27 + 2
// = 32.
uint64_t XGBoost::getEstimatedPredictTiles(const CInputs& inputs, int numThreads) const
{
  if (inputs.empty() || !inputs[0])
    return 0;
  const uint64_t threads = static_cast<uint64_t>(std::max(numThreads, 1));
  std::vector<uint64_t> own;
  for (const auto& cls : trees)
    for (const auto& tree : cls)
      own.push_back(static_cast<uint64_t>(tree->progressSteps(true)));
  // Sorting through reverse iterators puts the largest tree first, so the sum below covers the
  // most demanding set of trees that can run at once.
  std::sort(own.rbegin(), own.rend());
  const uint64_t atOnce = std::min<uint64_t>(threads, own.size());
  uint64_t running = 0;
  for (size_t i = 0; i < atOnce; ++i)
    running += own[i];
  const uint64_t shared = sharedTests(trees).size();
  // The number of tiles along the sample dimension; the result holds that many for each class.
  const uint64_t chunks = static_cast<uint64_t>(
      std::max(inputs[0]->getShape().getDim(0).getExternalSize(), 1));
  // A sign holds about five ciphertexts while it runs. The shared comparisons run
  // first, a thread each; then the trees, each holding its own comparisons, beside
  // the shared ones.
  const uint64_t sharedPhase = std::min(threads, shared) * 5;
  const uint64_t treesPhase = running + atOnce * 5;
  return shared + std::max(sharedPhase, treesPhase) +
         static_cast<uint64_t>(std::max(numClasses, 1)) * chunks;
}

HeModel::CInputs XGBoost::predictImpl(const CInputs& inputs) const
{
  always_assert(inputs.size() == 1);
  // The last tile may have unused slots, so the true sample count is taken from the input and
  // handed to parseOutput.
  const int batchSize = inputs[0]->getShape().getOriginalSizes().at(0);
  std::vector<Vars> batches;
  parseInput(batches, *inputs[0]);
  std::shared_ptr<CTileTensor> out;
  parseOutput(out, predict(batches), batchSize);
  return {out};
}

} // namespace norvanta
