/*
 * Evaluates a decision tree on encrypted samples without revealing a path: the comparison of each
 * inner node is computed, the comparisons along a path are added into a score per leaf, and the
 * leaf outputs made from those scores are summed. Initialization turns the plain tree into linked
 * nodes, from which setRoot and fillAllNodesVec derive the leaf map and the list of inner nodes
 * that the later steps loop over. A prediction splits the input tensor into one variable map per
 * row of tiles, runs the tree on each and joins the results. Nodes with an entry code take their
 * comparison from a cache that is renewed for each run.
 */
#include "norvanta/ai/decision_tree/DTree.h"
#include "norvanta/ai/decision_tree/DTreeCache.h"
#include "norvanta/ai/decision_tree/DTreeConstantTile.h"
#include "norvanta/ai/decision_tree/DTreeFeaturesManager.h"
#include "norvanta/ai/decision_tree/DTreeLeaf.h"
#include "norvanta/ai/decision_tree/DTreeNode.h"
#include "norvanta/ai/decision_tree/DTreeNodeEvaluator.h"
#include "norvanta/ai/decision_tree/DTreePlain.h"
#include "norvanta/ai/decision_tree/XGBoostIoEncoderImpl.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/FileUtils.h"
#include "norvanta/base/JsonWrapper.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/base/OmpExceptionCatcher.h"
#include "norvanta/base/ParallelIteration.h"
#include "norvanta/base/PrintUtils.h"
#include "norvanta/base/Progress.h"
#include "norvanta/base/Timer.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/CTileTensor.h"

#include <omp.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <stdexcept>

namespace norvanta {

namespace {

// The name is the key that joins nodes to their inputs: tree building, input encryption and input
// splitting go through here, so a node finds its ciphertext by the same string.
std::string varName(int feature) { return "x" + std::to_string(feature); }

// Gives every inner node of `nodes` (the plain tree's nodes, by index) its children.
void linkChildren(const std::vector<std::shared_ptr<DTreeNode>>& nodes, const DTreePlain& plain)
{
  // Runs after all nodes exist, since a child may have a higher index than its parent. A child
  // index outside the tree, also a negative one after the cast, makes at() throw.
  for (int i = 0; i < plain.getNumNodes(); ++i) {
    if (plain.isLeaf(i))
      continue;
    const size_t k = static_cast<size_t>(i);
    nodes[k]->setLeftChild(nodes.at(static_cast<size_t>(plain.getLeftChildren()[k])));
    nodes[k]->setRightChild(nodes.at(static_cast<size_t>(plain.getRightChildren()[k])));
  }
}

} // namespace

DTree::DTree(const HeContext& he) : HeModel(he) {}

DTree::~DTree() = default;

std::shared_ptr<Tile> DTree::encodeAndEncryptIfNeeded(double value, int chainIndex) const
{
  if (getIsEncryptedMode()) {
    const Encoder enc(getHeContext());
    // The value fills all slots, because a tile holds one feature of many samples and each slot
    // needs the same threshold or leaf value beside it.
    const std::vector<double> values(static_cast<size_t>(getHeContext().slotCount()), value);
    auto c = std::make_shared<CTile>(getHeContext());
    enc.encodeEncrypt(*c, values, chainIndex);
    return c;
  }
  // Encoded only when used: hundreds of plaintexts of megabytes each otherwise.
  return std::make_shared<DTreeConstantTile>(getHeContext(), value, chainIndex);
}

// Encrypts whatever the model's mode is, unlike encodeAndEncryptIfNeeded, and takes the context
// from the output tile.
void DTree::encodeEncryptThreshold(CTile& out, double value, int chainIndex) const
{
  const Encoder enc(out.getHeContext());
  enc.encodeEncrypt(out, std::vector<double>(static_cast<size_t>(out.getHeContext().slotCount()), value),
                    chainIndex);
}

void DTree::encodeEncryptInput(Vars& vars, const DoubleTensor& input) const
{
  always_assert(input.order() == 2);
  const Encoder enc(getHeContext());
  for (int i = 0; i < input.getDimSize(1); ++i) {
    // One ciphertext per column, with sample r in slot r. Columns are named by their position in
    // the input, so column 5 becomes x5; splitInput instead expects a compact input that holds
    // just the used features.
    std::vector<double> column(static_cast<size_t>(input.getDimSize(0)));
    for (int r = 0; r < input.getDimSize(0); ++r)
      column[static_cast<size_t>(r)] = input.at(r, i);
    CTile c(getHeContext());
    enc.encodeEncrypt(c, column, -1);
    vars.insert_or_assign(varName(i), std::move(c));
  }
}

void DTree::validateTileLayout(const TTShape& shape) const { validateTileLayout(shape, getHeContext().slotCount()); }

// With tiles of [slots, 1], a tile holds up to slots samples of a single feature. With 8192 slots,
// 10000 samples take two tiles per column.
void DTree::validateTileLayout(const TTShape& shape, int slots)
{
  if (shape.getNumDims() != 2)
    shape.reportError("a 2-dimensional tile layout is expected", -1);
  if (shape.getTileSizes() != std::vector<int>{slots, 1})
    shape.reportError("a tile layout of [" + std::to_string(slots) + ", 1] is expected", -1);
}

void DTree::checkEncryptable(const DTreePlain& plain, const std::string& which)
{
  if (plain.getNumNodes() > MAX_ENCRYPTED_NODES)
    throw std::invalid_argument(which + " has " + std::to_string(plain.getNumNodes()) +
                                " nodes, while an encrypted tree holds at most " +
                                std::to_string(MAX_ENCRYPTED_NODES) + " (each keeps a ciphertext per batch)");
  const int depth = plain.computeDepth();
  if (depth > MAX_ENCRYPTED_DEPTH)
    throw std::invalid_argument(which + " is " + std::to_string(depth) +
                                " levels deep, while an encrypted tree is at most " +
                                std::to_string(MAX_ENCRYPTED_DEPTH) +
                                " levels deep (the test of a leaf needs 1/depth! as a double)");
}

void DTree::init(const PlainModel& plainModel, const HeProfile& prof, const PlainInputs&)
{
  const auto& plain = dynamic_cast<const DTreePlain&>(plainModel);
  // The layout and size checks come before the first member is changed, and before the costly
  // encoding of the nodes.
  validateTileLayout(prof.getTileLayout());
  checkEncryptable(plain, "DTree: the tree");
  if (plain.getFeaturesManager())
    plain.getFeaturesManager()->checkComparable(plain.getAllThresholds());
  numNodes = plain.getNumNodes();
  numLeaves = plain.getNumLeaves();
  inputsHeTensorMetadata.at(0).plainShape =
      PlainShape({-1, std::max(1, static_cast<int>(plain.getUsedFeatures().size()))}, 0);
  // Must be set before fillTreeNodes, which maps the thresholds through it, and before the
  // evaluator is created from it.
  featuresManager = plain.getFeaturesManager();
  if (!featuresManager)
    throw std::invalid_argument("DTree: the plain tree has no features manager");
  const PlainModelHyperParams& hp = plain.getHyperParams();
  evaluator = featuresManager->createEvaluator(getHeContext(), hp.gRep(), hp.fRep());
  fillTreeNodes(plain, getBaseChainIndex());
  HeTensorMetadata& out = outputsHeTensorMetadata.at(0);
  out.plainShape = PlainShape({-1, 1}, 0);
  out.ttShape = prof.getTileLayout();
  out.fillOrigSizesFromPlain();
}

// Creates the nodes in index order and links them in a second pass. Leaves are numbered in the
// order they are met: if nodes 2, 3 and 4 of five are leaves, they get leaf indexes 0, 1 and 2.
void DTree::fillTreeNodes(const DTreePlain& plain, int chainIndex)
{
  const HeContext& he = getHeContext();
  const int n = plain.getNumNodes();
  std::vector<std::shared_ptr<DTreeNode>> nodes(static_cast<size_t>(n));
  std::set<int> used;
  int leafCounter = 0;
  for (int i = 0; i < n; ++i) {
    const size_t k = static_cast<size_t>(i);
    // The same array serves both kinds of node: a threshold at an inner node, the output value at
    // a leaf. Just the threshold goes through mapThresholdValue.
    const double value = plain.getSplitConditions()[k];
    if (plain.isLeaf(i)) {
      nodes[k] = std::make_shared<DTreeLeaf>(he, leafCounter++, encodeAndEncryptIfNeeded(value, chainIndex));
      continue;
    }
    const int feature = plain.getSplitIndices()[k];
    auto node = std::make_shared<DTreeNode>(he);
    node->setVarName(varName(feature));
    used.insert(feature);
    // An empty code means that the node owns its threshold. That is the case for all nodes when no
    // cache is set, and the comparison loops choose their branch by it.
    const std::string code = cache ? plain.getNodeCode(i) : "";
    node->setEntryCode(code);
    const double mapped = featuresManager->mapThresholdValue(value, feature);
    if (code.empty())
      node->setThreshold(encodeAndEncryptIfNeeded(mapped, chainIndex));
    else if (!cache->hasEntry(code))
      cache->addEntry(code, encodeAndEncryptIfNeeded(mapped, chainIndex));
    nodes[k] = node;
  }
  // Checked files put parents before their children, so depths come out right.
  linkChildren(nodes, plain);
  // A tree that is a single leaf reads no feature, but the input still carries the
  // batch, so the first feature stands in as its one column.
  if (used.empty())
    used.insert(0);
  // The ascending order of this set defines the column order that splitInput expects, so a changed
  // set also changes the meaning of the input columns.
  usedFeatures = std::move(used);
  // Needs the links made above, because the leaves are collected by walking down from the root.
  // The list of inner nodes is then built from the new root.
  setRoot(nodes.at(0));
  fillAllNodesVec();
}

// Rebuilds the leaf map but not allNodes, so fillAllNodesVec has to follow. A null root leaves the
// map empty, and a root that is itself a leaf is entered directly.
void DTree::setRoot(std::shared_ptr<DTreeNode> r)
{
  root = std::move(r);
  leaves.clear();
  if (!root)
    return;
  if (root->isLeaf())
    leaves.emplace(std::static_pointer_cast<DTreeLeaf>(root)->getLeafIndex(),
                   std::static_pointer_cast<DTreeLeaf>(root));
  else
    leaves = root->getAllLeaves();
}

// A tree that is a single leaf, or has no root, gets an empty list and so has no comparisons to
// run.
void DTree::fillAllNodesVec()
{
  allNodes.clear();
  if (root && !root->isLeaf()) {
    allNodes.push_back(root);
    root->getSubTreeNodes(allNodes);
  }
}

std::vector<ModelMode> DTree::getModelModes(const PlainModel&) const { return treeModes(); }

// Samples run along dimension 0 of both input and output, and dimension 1 is degenerate: the same
// layout of [slots, 1] that validateTileLayout demands.
std::vector<ModelMode> DTree::treeModes()
{
  ModelMode m;
  m.name = "DEFAULT";
  m.tileDims = 2;
  m.inputsBatchDim = 0;
  m.outputsBatchDim = 0;
  m.degenerateDims = {1};
  m.minNumSlots = -1;
  return {m};
}

std::map<int32_t, int32_t> DTree::getUsedTiles() const
{
  validateInit();
  if (!root)
    return {};
  const std::map<int, int> used = root->getUsedTiles();
  return std::map<int32_t, int32_t>(used.begin(), used.end());
}

std::shared_ptr<PlainModel> DTree::getPlainModel() const { return std::make_shared<DTreePlain>(); }

std::shared_ptr<ModelIoEncoderImpl> DTree::createIoEncoderImpl() const
{
  if (!featuresManager)
    throw std::runtime_error("creating ModelIoEncoder failed: This DTree model was loaded from a buffer. Creating a ModelIoEncoder is only supported for a DTree model initialized from plain files.");
  // The encoder receives the same feature set by which splitInput later assigns columns to
  // variables, so both sides work from one order.
  auto res = std::make_shared<XGBoostIoEncoderImpl>(*this, usedFeatures);
  res->setFeaturesManager(featuresManager);
  return res;
}

void DTree::verifyAllVariableValuesExist(const Vars& vars) const
{
  for (const auto& node : allNodes)
    if (vars.find(node->getVarName()) == vars.end())
      throw std::runtime_error("DTree: Classification failed because value of the variable: " +
                               node->getVarName() + " is not found in the given input.");
}

// Runs before the parallel loops, so that a missing variable or cache is reported with the node's
// name; the loops then look up variables and use the cache without further checks.
void DTree::checkComparisonInputs(const Vars& vars, const std::shared_ptr<DTreeNodeEvaluator>& ev,
                                  const DTreeCache* shared) const
{
  if (!ev)
    throw std::invalid_argument("DTree: no node evaluator");
  verifyAllVariableValuesExist(vars);
  for (const auto& node : allNodes)
    if (!node->getEntryCode().empty() && !shared)
      throw std::runtime_error("DTree: node " + node->getVarName() + " is shared but no cache is set");
}

// Gives the caller a ciphertext of its own per inner node, copying shared results out of the
// cache, whereas comparisonResults keeps pointers to them.
DTreeComparisons DTree::doComparisons(const Vars& vars, const std::shared_ptr<DTreeNodeEvaluator>& ev,
                                      const DTreeCache* shared) const
{
  NorvantaTimer::ScopedPush section("DTree::doComparisons");
  if (root && !root->isLeaf())
    always_assert(!allNodes.empty());
  checkComparisonInputs(vars, ev, shared);
  // Every slot exists before the parallel loop, which then only assigns to its own.
  DTreeComparisons res;
  // Threads may look up their slots at the same time because the map itself no longer changes once
  // the loop starts.
  for (const auto& node : allNodes)
    res.emplace(node.get(), CTile(getHeContext()));
  // An exception must not leave an OpenMP region, so each iteration runs inside the catcher, and
  // the error is thrown again after the loop.
  OmpExceptionCatcher catcher;
  const int n = static_cast<int>(allNodes.size());
#pragma omp parallel for schedule(static)
  for (int i = 0; i < n; ++i)
    catcher.run([&] {
      const ParallelIteration iteration(n);
      checkInterrupt();
      DTreeNode& node = *allNodes[static_cast<size_t>(i)];
      const CTile& x = vars.at(node.getVarName());
      CTile& slot = res.at(&node);
      if (node.getEntryCode().empty()) {
        slot = ev->compare(x, *node.getThreshold());
      } else {
        bool computed = false;
        slot = *shared->calcComparisonResult(node.getEntryCode(), x, computed);
        node.setCalculated(computed);
      }
    });
  catcher.rethrow();
  return res;
}

// Returns one score per leaf, keyed by leaf index, and leaves the combination with the leaf values
// to the caller. This holds all scores at once, unlike predict.
std::map<int, CTile> DTree::classify(DTreeComparisons& comparisons,
                                     const std::shared_ptr<DTreeNodeEvaluator>& ev) const
{
  if (!root)
    return {};
  CTile score(getHeContext());
  if (!root->isLeaf()) {
    if (!ev)
      throw std::invalid_argument("DTree: no node evaluator");
    return root->classify(comparisons, score, false, *ev);
  }
  // A lone leaf has no comparison to add up, so its score is encrypted from an empty vector and no
  // evaluator is needed.
  const Encoder enc(getHeContext());
  enc.encodeEncrypt(score, std::vector<double>{}, -1);
  return {{std::static_pointer_cast<DTreeLeaf>(root)->getLeafIndex(), score}};
}

namespace {

// Stores the duration that a Timer measured into the tree's statistic on every exit.
struct StoreOnExit
{
  std::atomic<int64_t>& target;
  int64_t value = 0;
  ~StoreOnExit() { target.store(value, std::memory_order_relaxed); }
};

} // namespace

void DTree::predict(CTile& out, const Vars& vars, const std::shared_ptr<DTreeNodeEvaluator>& ev) const
{
  // A fresh set of shared results, so that no comparison of an earlier input is reused.
  const std::shared_ptr<DTreeCache> shared = cache ? cache->forRun() : nullptr;
  predict(out, vars, ev, shared.get());
}

// Counts one step for each comparison this tree makes itself, plus one for the whole leaf stage.
// With 7 inner nodes, 3 of them with entry codes, that is 5 steps when shared and 8 otherwise.
int64_t DTree::progressSteps(bool shared) const
{
  int64_t own = 0;
  for (const auto& node : allNodes)
    if (!shared || node->getEntryCode().empty())
      ++own;
  return own + 1;
}

void DTree::predict(CTile& out, const Vars& vars, const std::shared_ptr<DTreeNodeEvaluator>& ev,
                    const DTreeCache* shared, ProgressTracker* progress) const
{
  // Declared before the timer and so destroyed after it: the measured duration is in place when it
  // is stored, also when the prediction throws.
  StoreOnExit store{lastPredictTime};
  Timer timer(store.value);
  NorvantaTimer::ScopedPush section("DTree::predict");
  if (!root)
    throw std::runtime_error("DTree: the tree has no root");
  // Without a decision the output is the leaf's value itself, so neither the variables nor the
  // evaluator is touched. The single step matches the one that progressSteps gives for a tree
  // without inner nodes.
  if (root->isLeaf()) {
    ProgressTracker::Step leaves(progress);
    DTreeConstantTile::encryptTile(out, *std::static_pointer_cast<DTreeLeaf>(root)->getValue());
    leaves.done();
    return;
  }
  // All comparisons are finished before the first leaf, and the map keeps them alive until this
  // call returns, so the walk below may hold references into it.
  const std::map<const DTreeNode*, std::shared_ptr<const CTile>> results =
      comparisonResults(vars, ev, shared, progress);
  ProgressTracker::Step leavesStep(progress);
  NorvantaTimer::ScopedPush leavesSection("DTree::leaves");
  // Depth first, each leaf's output added as soon as its score is known and the score
  // dropped: the tree holds the scores of one path and of a round of leaves, never
  // one per leaf. A round is a leaf per thread, computed in parallel.
  struct Pending
  {
    const DTreeNode* node;
    // Null for the root alone, which has no path above it.
    std::shared_ptr<CTile> score;
  };
  std::vector<Pending> stack;
  std::vector<Pending> round;
  // Inside an enclosing parallel region a round is a single leaf, so each calling thread holds
  // just one finished leaf score at a time instead of a round per thread.
  const size_t roundSize = omp_in_parallel() ? 1 : static_cast<size_t>(std::max(1, omp_get_max_threads()));
  bool empty = true;
  const auto addRound = [&] {
    // One output per leaf is laid out first, so that threads write to separate elements. The sum
    // into out is made afterwards by one thread and needs no lock.
    std::vector<CTile> outputs(round.size(), CTile(getHeContext()));
    OmpExceptionCatcher catcher;
    const int n = static_cast<int>(round.size());
#pragma omp parallel for schedule(static) if (n > 1)
    for (int i = 0; i < n; ++i)
      catcher.run([&] {
        // A run of several threads makes rounds of that many leaves, the dry run's of one.
        const ParallelIteration iteration(static_cast<int>(allNodes.size()));
        checkInterrupt();
        const Pending& p = round[static_cast<size_t>(i)];
        // The cast holds because reach puts nothing but leaves into the round.
        const auto& leaf = static_cast<const DTreeLeaf&>(*p.node);
        // The score is a sum with one term per decision on the path, so its meaning depends on the
        // path's length; hence the leaf's depth goes along with it.
        outputs[static_cast<size_t>(i)] = ev->computeLeafOutput(*p.score, *leaf.getValue(), leaf.getDepth());
      });
    catcher.rethrow();
    round.clear();
    for (CTile& o : outputs) {
      // The first output is moved into out rather than added, which makes whatever the caller's
      // tile held before irrelevant.
      if (empty) {
        out = std::move(o);
        empty = false;
      } else {
        out.add(o);
      }
    }
  };
  // A leaf joins the round as soon as its score is made, an inner node waits on the
  // stack: the stack holds one pending node per level, whatever the tree's shape.
  const auto reach = [&](Pending child) {
    if (!child.node->isLeaf()) {
      stack.push_back(std::move(child));
      return;
    }
    round.push_back(std::move(child));
    if (round.size() >= roundSize)
      addRound();
  };
  stack.push_back({root.get(), nullptr});
  while (!stack.empty()) {
    // A tree can take many seconds; out is this call's own until it returns.
    checkInterrupt();
    Pending p = std::move(stack.back());
    stack.pop_back();
    const CTile& comparison = *results.at(p.node);
    // The left child's score is the comparison, the right child's its negation, each
    // plus the score of the path to this node.
    auto right = std::make_shared<CTile>(ev->negateCompRes(comparison));
    // The comparison is copied because addScore changes its first argument, while the original may
    // be the cache's result that other nodes use as well. For a path left, right, left, the score
    // becomes c0 + neg(c1) + c2.
    auto left = std::make_shared<CTile>(comparison);
    if (p.score) {
      ev->addScore(*left, *p.score);
      ev->addScore(*right, *p.score);
    }
    // Frees the parent's score before reach, which may start a round of leaf computations, so the
    // peak memory does not include it.
    p.score.reset();
    // The left child is handed over last, so when both are inner nodes it lies on top of the stack
    // and its subtree is finished before the right one is opened.
    reach({p.node->getRightChild().get(), std::move(right)});
    reach({p.node->getLeftChild().get(), std::move(left)});
  }
  // Computes the last, partly filled round. With 10 leaves and rounds of 4, two rounds run inside
  // the loop and the last 2 leaves are added here.
  if (!round.empty())
    addRound();
  leavesStep.done();
}

std::map<const DTreeNode*, std::shared_ptr<const CTile>>
DTree::comparisonResults(const Vars& vars, const std::shared_ptr<DTreeNodeEvaluator>& ev,
                         const DTreeCache* shared, ProgressTracker* progress) const
{
  NorvantaTimer::ScopedPush section("DTree::doComparisons");
  // Holds for predict, which has already returned for a tree that is a single leaf.
  always_assert(!allNodes.empty());
  checkComparisonInputs(vars, ev, shared);
  // A shared comparison is the cache's own result, not a copy.
  std::vector<std::shared_ptr<const CTile>> res(allNodes.size());
  OmpExceptionCatcher catcher;
  // Iterations can differ in cost, since a shared result may already be there while another node
  // runs a full comparison; with dynamic scheduling a free thread takes the next node.
  const int n = static_cast<int>(allNodes.size());
#pragma omp parallel for schedule(dynamic, 1)
  for (int i = 0; i < n; ++i)
    catcher.run([&] {
      const ParallelIteration iteration(n);
      checkInterrupt();
      DTreeNode& node = *allNodes[static_cast<size_t>(i)];
      const CTile& x = vars.at(node.getVarName());
      if (node.getEntryCode().empty()) {
        ProgressTracker::Step step(progress);
        res[static_cast<size_t>(i)] = std::make_shared<CTile>(ev->compare(x, *node.getThreshold()));
        step.done();
      } else {
        bool computed = false;
        // Keeps a pointer to the cached ciphertext, so trees with the same entry code need no
        // copy. The computed flag feeds the counts of printPredictStats.
        res[static_cast<size_t>(i)] = shared->calcComparisonResult(node.getEntryCode(), x, computed);
        node.setCalculated(computed);
        // A shared comparison counts where the ensemble makes it for all its trees.
      }
    });
  catcher.rethrow();
  std::map<const DTreeNode*, std::shared_ptr<const CTile>> byNode;
  // Threads filled the vector by index; the map keyed by node is built afterwards, in one thread.
  for (size_t i = 0; i < allNodes.size(); ++i)
    byNode.emplace(allNodes[i].get(), std::move(res[i]));
  return byNode;
}

std::vector<CTile> DTree::predict(const std::vector<Vars>& inputs) const
{
  // The nodes as they end, so that a long tree shows its progress from its first.
  const int64_t steps = progressSteps(cache != nullptr);
  ProgressTracker progress("DTree::predict", "nodes", steps * static_cast<int64_t>(inputs.size()));
  std::vector<CTile> res;
  for (size_t b = 0; b < inputs.size(); ++b) {
    CTile out(getHeContext());
    // Each input gets a run of its own, because a cached comparison belongs to the variable values
    // it was made from.
    const std::shared_ptr<DTreeCache> shared = cache ? cache->forRun() : nullptr;
    predict(out, inputs[b], evaluator, shared.get(), &progress);
    res.push_back(std::move(out));
    // Sets the counter to the exact end of this input: with 5 steps and 3 inputs it stands at 5,
    // 10 and 15.
    progress.setDone(steps * static_cast<int64_t>(b + 1));
  }
  return res;
}

void DTree::parseInput(std::vector<Vars>& out, const CTileTensor& input) const
{
  out = splitInput(input, getHeContext().slotCount(), usedFeatures, "DTree", "the tree uses");
}

// Returns one variable map per row of tiles. The k-th column belongs to the k-th smallest used
// feature, not to column number f of the original data. Surplus columns are accepted and not read.
std::vector<DTree::Vars> DTree::splitInput(const CTileTensor& input, int slots, const std::set<int>& usedFeatures,
                                           const std::string& model, const std::string& users)
{
  const TTShape& shape = input.getShape();
  validateTileLayout(shape, slots);
  const int rows = shape.getDim(0).getExternalSize();
  const int columns = shape.getDim(1).getExternalSize();
  if (columns < static_cast<int>(usedFeatures.size()))
    throw std::invalid_argument(model + ": the input holds " + std::to_string(columns) + " feature columns, while " +
                                users + " " + std::to_string(usedFeatures.size()));
  std::vector<Vars> res(static_cast<size_t>(rows));
  int k = 0;
  for (int f : usedFeatures) {
    // The flat index runs down a column first. With used features {2, 5} and 3 rows of tiles, x5
    // of row 1 is tile 1 + 1 * 3 = 4.
    for (int j = 0; j < rows; ++j)
      res[static_cast<size_t>(j)].emplace(varName(f), input.getTileByFlatIndex(j + k * rows));
    ++k;
  }
  return res;
}

void DTree::parseOutput(std::shared_ptr<CTileTensor>& out, const std::vector<CTile>& tiles, int batchSize) const
{
  out = joinOutput(getHeContext(), tiles, batchSize, 1);
}

std::shared_ptr<CTileTensor> DTree::joinOutput(const HeContext& he, const std::vector<CTile>& tiles, int batchSize,
                                               int columns)
{
  TTShape shape({he.slotCount(), 1});
  shape.setOriginalSizes({batchSize, columns}, false);
  // Thresholds and leaf values fill all slots, so slots past the batch also go through the tree
  // and can hold a leaf value. They must therefore not be taken for zeros.
  shape.setAllUnusedSlotsUnknown();
  return std::make_shared<CTileTensor>(CTileTensor::internalCreateFromCTileVector(he, shape, tiles));
}

uint64_t DTree::getEstimatedPredictTiles(const CInputs& inputs, int numThreads) const
{
  if (inputs.empty() || !inputs[0])
    return 0;
  const uint64_t threads = static_cast<uint64_t>(std::max(numThreads, 1));
  const uint64_t nodes = static_cast<uint64_t>(allNodes.size());
  const uint64_t chunks = static_cast<uint64_t>(
      std::max(inputs[0]->getShape().getDim(0).getExternalSize(), 1));
  // The comparisons, about five ciphertexts for each sign running at once, the outputs.
  return nodes + 5 * std::min(threads, std::max<uint64_t>(nodes, 1)) + chunks;
}

HeModel::CInputs DTree::predictImpl(const CInputs& inputs) const
{
  always_assert(inputs.size() == 1);
  // The number of real samples has to be taken from the input's original sizes: the last tile may
  // be partly filled, and the output ciphertexts do not tell.
  const int batchSize = inputs[0]->getShape().getOriginalSizes().at(0);
  std::vector<Vars> chunks;
  parseInput(chunks, *inputs[0]);
  const std::vector<CTile> outputs = predict(chunks);
  std::shared_ptr<CTileTensor> out;
  parseOutput(out, outputs, batchSize);
  return {out};
}

int DTree::getMaxDepth() const
{
  int res = 0;
  for (const auto& e : leaves)
    res = std::max(res, e.second->getDepth());
  return res;
}

// The calculated flags live on the nodes and are overwritten by each run, so after several inputs
// the figures describe the latest one.
void DTree::printPredictStats() const
{
  int cached = 0;
  int calculated = 0;
  for (const auto& node : allNodes)
    if (!node->getEntryCode().empty()) {
      ++cached;
      if (node->isCalculated())
        ++calculated;
    }
  std::cout << "Leaves: " << leaves.size() << ", nodes=" << allNodes.size() << " cached=" << cached
            << " calculated=" << calculated << std::endl;
  std::cout << "Last predict time: " << getLastPredictTime() / 1000 << " millis" << std::endl;
}

void DTree::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "DTree", title);
  out << std::endl;
  if (!isInitialized())
    return;
  out << numNodes << " nodes." << std::endl;
  out << leaves.size() << " leaves." << std::endl;
  out << "max depth = " << getMaxDepth() << std::endl;
  out << usedFeatures.size() << " used features." << std::endl;
  out << "Expecting input of shape [batch," << usedFeatures.size() << "]." << std::endl;
  out << "Returning output of shape [batch, 1], where the i'th element is the output value of the leaf reached by the i'th input sample." << std::endl;
}

// Builds nodes whose values are all encrypted, with thresholds taken unmapped and no entry codes.
// It sets neither the evaluator nor the used features, so a tree made this way is run through the
// overloads that are given variables and an evaluator.
void DTree::initFromJsonFile(const std::string& path)
{
  std::ifstream in = FileUtils::openIfstream(path, std::ios_base::binary | std::ios_base::in);
  JsonWrapper json;
  json.load(in);
  DTreePlain plain;
  plain.initFromJsonWrapper(json);
  const HeContext& he = getHeContext();
  const int n = plain.getNumNodes();
  std::vector<std::shared_ptr<DTreeNode>> nodes(static_cast<size_t>(n));
  int leafCounter = 0;
  for (int i = 0; i < n; ++i) {
    const size_t k = static_cast<size_t>(i);
    auto tile = std::make_shared<CTile>(he);
    encodeEncryptThreshold(*tile, plain.getSplitConditions()[k], -1);
    if (plain.isLeaf(i)) {
      nodes[k] = std::make_shared<DTreeLeaf>(he, leafCounter++, tile);
    } else {
      nodes[k] = std::make_shared<DTreeNode>(he, varName(plain.getSplitIndices()[k]), tile);
    }
  }
  // The same order as in fillTreeNodes: link first, then set the root, then list the inner nodes,
  // as each step reads what the one before it made.
  linkChildren(nodes, plain);
  setRoot(nodes.at(0));
  fillAllNodesVec();
}

} // namespace norvanta
