/*
 * Holds an unencrypted decision tree as parallel arrays indexed by node and predicts by walking
 * them from node 0 to a leaf. A negative left child marks a leaf, and a leaf's slot in
 * splitConditions holds its output instead of a threshold. The arrays come either from a JSON
 * stream or directly from the caller, and the queries, predictions and histogram code all read
 * them. The features manager maps thresholds to the scale of mapped inputs, so it must exist
 * before mapped prediction or histogram use.
 */
#include "norvanta/ai/decision_tree/DTreePlain.h"
#include "norvanta/ai/PlainModelRegistry.h"
#include "norvanta/ai/decision_tree/DTree.h"
#include "norvanta/ai/decision_tree/DTreeDefaultEvaluator.h"
#include "norvanta/ai/decision_tree/DTreeFeaturesManager.h"
#include "norvanta/ai/decision_tree/DTreeFileReader.h"
#include "norvanta/ai/decision_tree/DTreePlainHist.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/JsonWrapper.h"
#include "norvanta/base/PrintUtils.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/PlainShape.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace norvanta {

namespace {

// The initializer runs for its side effect: it registers the factory during static initialization,
// so the registry can create this family without its caller naming the class.
const bool registeredDTreePlain = [] {
  PlainModelRegistry::setFactory(PlainModelFamily::DTREE, [] { return std::make_shared<DTreePlain>(); });
  return true;
}();

const std::string WHERE = "DTreePlain: tree 0";

} // namespace

DTreePlain::DTreePlain() = default;

DTreePlain::~DTreePlain() = default;

// The arrays must be parallel, one entry per node, with each leaf's output already in its
// conditions slot; nothing is converted here, unlike in the JSON path.
void DTreePlain::init(const PlainModelHyperParams& hp, const std::vector<int>& left,
                      const std::vector<int>& right, const std::vector<int>& features,
                      const std::vector<double>& conditions)
{
  initCommon(hp);
  leftChildren = left;
  rightChildren = right;
  splitIndices = features;
  splitConditions = conditions;
  countLeaves();
}

// Counts from zero, so it can run again whenever the arrays are replaced.
void DTreePlain::countLeaves()
{
  numLeaves = 0;
  for (int l : leftChildren)
    if (l < 0)
      ++numLeaves;
}

void DTreePlain::doInit(const PlainModelHyperParams& hp, const Streams& streams,
                        const std::vector<std::string>&)
{
  if (hp.trainable())
    throw std::invalid_argument("DTreePlain::init() failed: a decision tree is not trainable, while "
                                "the hyperParams ask for training");
  if (hp.featuresBinSize() <= 0)
    throw std::invalid_argument("DTree requires featuresBinSize to be a positive number, while it is set to " +
                                std::to_string(hp.featuresBinSize()));
  featuresManager = std::make_shared<DTreeFeaturesManager>(hp, std::vector<std::set<double>>{});
  if (streams.size() != 1)
    throw std::invalid_argument("DTreePlain::init() failed: expecting exactly one initialization stream, while " +
                                std::to_string(streams.size()) + " have been received.");
  JsonWrapper json;
  json.load(*streams[0]);
  initFromJsonWrapper(json);
  // Thresholds are known only once the tree has been read, so this manager replaces the one built
  // above. Without storeThresholds it again gets an empty list.
  featuresManager = std::make_shared<DTreeFeaturesManager>(
      hp, hp.storeThresholds() ? getAllThresholds() : std::vector<std::set<double>>{});
}

void DTreePlain::initFromJsonWrapper(const JsonWrapper& json)
{
  const JsonSubtree root = json.getRoot();
  const int features = root.getInt("n_features_");
  const JsonSubtree tree = root.getChild("tree_");
  const int n = tree.getInt("node_count");
  const int depth = tree.getInt("max_depth");
  const std::vector<JsonSubtree> nodes = tree.getArrayChild("nodes");
  const std::vector<JsonSubtree> values = tree.getArrayChild("values");
  // Entries beyond node_count are tolerated and ignored; fewer than node_count in either array is
  // refused before any indexing.
  if (n < 1 || static_cast<size_t>(n) > nodes.size() || static_cast<size_t>(n) > values.size())
    throw std::invalid_argument(WHERE + ": \"node_count\" " + std::to_string(n) + " is outside [1, " +
                                std::to_string(std::min(nodes.size(), values.size())) + "]");
  // Everything is collected in locals and moved into the members at the end, so a refused tree
  // leaves the node arrays unchanged.
  std::vector<int> left, right, feat;
  std::vector<double> cond;
  for (int i = 0; i < n; ++i) {
    const std::string where = WHERE + ", node " + std::to_string(i);
    const std::vector<double> node = DTreeFileReader::readNumbers(nodes[i], "", where);
    if (node.size() < 4)
      throw std::invalid_argument(where + ": " + std::to_string(node.size()) +
                                  " numbers instead of at least four");
    left.push_back(DTreeFileReader::toIntChecked(node[0], where + ": the left child"));
    right.push_back(DTreeFileReader::toIntChecked(node[1], where + ": the right child"));
    feat.push_back(DTreeFileReader::toIntChecked(node[2], where + ": the feature"));
    cond.push_back(node[3]);
  }
  // Runs before the conditions of leaves are overwritten and before any index is used to walk the
  // tree.
  DTreeFileReader::validateTree(WHERE, left, right, feat, left.size(), features);
  for (int i = 0; i < n; ++i) {
    const std::string where = WHERE + ", node " + std::to_string(i);
    const std::vector<JsonSubtree> inner = values[i].getArrayChild("");
    if (inner.empty())
      throw std::invalid_argument(where + ": an empty \"values\" entry");
    const std::vector<double> currOutputValues = DTreeFileReader::readNumbers(inner[0], "", where);
    if (currOutputValues.size() != 2)
      throw std::invalid_argument(where + ": a \"values\" entry of " +
                                  std::to_string(currOutputValues.size()) +
                                  " class counts instead of two");
    // A leaf's output is the share of the second class: counts 30 and 10 give 10 / 40 = 0.25.
    // Inner nodes keep their threshold, though their counts entry must still be well formed.
    if (left[i] < 0)
      cond[i] = currOutputValues[1] / (currOutputValues[0] + currOutputValues[1]);
  }
  leftChildren = std::move(left);
  rightChildren = std::move(right);
  splitIndices = std::move(feat);
  splitConditions = std::move(cond);
  numFeatures = features;
  maxDepth = depth;
  countLeaves();
}

// Finds the depth in edges with one forward pass, which relies on children having larger indexes
// than their parent. With left {1, -1, 3, -1, -1} and right {2, -1, 4, -1, -1} the depths become
// 0, 1, 1, 2, 2 and the result is 2; a lone leaf gives 0.
int DTreePlain::computeDepth() const
{
  std::vector<int> depth(leftChildren.size(), 0);
  int res = 0;
  for (size_t i = 0; i < leftChildren.size(); ++i) {
    res = std::max(res, depth[i]);
    if (leftChildren[i] < 0)
      continue;
    for (int child : {leftChildren[i], rightChildren[i]})
      if (child > static_cast<int>(i) && static_cast<size_t>(child) < depth.size())
        depth[static_cast<size_t>(child)] = depth[i] + 1;
  }
  return res;
}

std::vector<PlainShape> DTreePlain::getInputsPlainTensorMetadata() const
{
  validateInit();
  always_assert(!isFitMode());
  return {PlainShape({-1, numFeatures}, 0)};
}

std::shared_ptr<HeModel> DTreePlain::getEmptyHeModel(const HeContext& he) const
{
  auto tree = std::make_shared<DTree>(he);
  tree->setEvaluator(std::make_shared<DTreeDefaultEvaluator>(he, 10.0, 4, 1));
  return tree;
}

// Checks against the columns of the given sample rather than numFeatures, because the result
// indexes that sample directly.
int DTreePlain::featureOf(size_t node, const DoubleTensor& x) const
{
  const int f = splitIndices[node];
  if (f < 0 || f >= x.getDimSize(1))
    throw std::invalid_argument("DTreePlain: node " + std::to_string(node) + " tests feature " +
                                std::to_string(f) + " of a sample of " +
                                std::to_string(x.getDimSize(1)) + " features");
  return f;
}

// Picks the next node; a value equal to the threshold goes right in every mode.
int DTreePlain::childFor(size_t node, double value, bool mapped) const
{
  bool left;
  // NaN must be handled first: every comparison with it is false, so the branches below would send
  // it right whatever the node's default direction.
  if (xgboostSplits && std::isnan(value))
    left = defaultLeft[node];
  else if (mapped)
    left = value < featuresManager->mapThresholdValue(splitConditions[node], splitIndices[node]);
  else if (xgboostSplits)
    left = static_cast<double>(static_cast<float>(value)) < splitConditions[node];
  else
    left = splitConditions[node] > value;
  return left ? leftChildren[node] : rightChildren[node];
}

// Needs at least one node. With left {1, -1, -1}, right {2, -1, -1} and conditions {5, 0.25,
// 0.75}, a value of 3 reaches node 1 and returns 0.25, while 5 reaches node 2 and returns 0.75.
double DTreePlain::predictRow(const DoubleTensor& x, int row) const
{
  size_t node = 0;
  while (leftChildren[node] >= 0)
    node = static_cast<size_t>(childFor(node, x.at(row, featureOf(node, x)), false));
  return splitConditions[node];
}

// Same walk as predictRow, but the row already holds mapped values, so each threshold is mapped
// before comparing.
double DTreePlain::predictMappedRow(const DoubleTensor& mapped, int row) const
{
  if (!featuresManager)
    throw std::runtime_error("DTreePlain: mapped values need the features manager");
  size_t node = 0;
  while (leftChildren[node] >= 0)
    node = static_cast<size_t>(childFor(node, mapped.at(row, featureOf(node, mapped)), true));
  return splitConditions[node];
}

// Call it after the arrays are filled: one direction is needed per node, leaves included, because
// childFor indexes defaultLeft by node without a bounds check.
void DTreePlain::setXGBoostSplits(std::vector<bool> directions)
{
  if (directions.size() != leftChildren.size())
    throw std::invalid_argument("DTreePlain: " + std::to_string(directions.size()) +
                                " default directions for " + std::to_string(leftChildren.size()) +
                                " nodes");
  defaultLeft = std::move(directions);
  xgboostSplits = true;
}

bool DTreePlain::sendsMissingLeft(int node) const
{
  // The flag is tested first because defaultLeft is filled only along with it. False also matches
  // the other mode, where NaN goes right.
  return xgboostSplits && defaultLeft.at(static_cast<size_t>(node));
}

PlainModel::Outputs DTreePlain::predictImpl(const Inputs& inputs) const
{
  validateInit();
  const DoubleTensor& x = *inputs.at(0);
  always_assert(x.order() == 2);
  const int n = x.getDimSize(0);
  auto res = std::make_shared<DoubleTensor>(std::vector<int>{n, 1});
  for (int i = 0; i < n; ++i)
    res->at(i, 0) = predictRow(x, i);
  return {res};
}

std::set<int> DTreePlain::getUsedFeatures() const
{
  std::set<int> res;
  // Leaves are skipped because their split index is not a tested feature.
  for (size_t i = 0; i < leftChildren.size(); ++i)
    if (leftChildren[i] >= 0)
      res.insert(splitIndices[i]);
  return res;
}

// Counts nodes, not distinct thresholds, so a feature tested twice against the same value counts
// as two.
int DTreePlain::getNumNodesWithFeature(int feature) const
{
  int count = 0;
  for (size_t i = 0; i < leftChildren.size(); ++i)
    if (leftChildren[i] >= 0 && splitIndices[i] == feature)
      ++count;
  return count;
}

std::vector<std::set<double>> DTreePlain::getAllThresholds() const
{
  // One set per feature, empty for a feature no node tests; equal thresholds merge. The max keeps
  // a negative count from becoming a huge unsigned size.
  std::vector<std::set<double>> res(static_cast<size_t>(std::max(numFeatures, 0)));
  for (size_t i = 0; i < leftChildren.size(); ++i)
    if (leftChildren[i] >= 0)
      res.at(static_cast<size_t>(splitIndices[i])).insert(splitConditions[i]);
  return res;
}

// Without a histogram no comparison is shared and the code is empty, even for a leaf; with one,
// asking for a leaf is an error.
std::string DTreePlain::getNodeCode(int node) const
{
  if (!hist)
    return "";
  if (isLeaf(node))
    throw std::invalid_argument("Internal error: Leaves can't be shared.");
  const size_t i = static_cast<size_t>(node);
  // The threshold must be mapped exactly as in addPlainHistogram, or the lookup would use a
  // different key from the one added.
  return hist->getCode(splitIndices[i], featuresManager->mapThresholdValue(splitConditions[i], splitIndices[i]));
}

// Adds one entry per inner node, repeats included, and keeps the histogram for getNodeCode. Since
// it is held by shared pointer, several trees can add to the same one.
void DTreePlain::addPlainHistogram(std::shared_ptr<DTreePlainHist> h)
{
  if (!featuresManager)
    throw std::runtime_error("DTreePlain: a histogram needs the features manager");
  for (size_t i = 0; i < leftChildren.size(); ++i)
    if (leftChildren[i] >= 0)
      h->add(splitIndices[i], featuresManager->mapThresholdValue(splitConditions[i], splitIndices[i]));
  hist = std::move(h);
}

void DTreePlain::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "DTreePlain", title);
  out << std::endl;
  // The title is already printed, so the base class gets an empty one.
  PlainModel::debugPrint("", verbosity, out);
  if (!isInitialized())
    return;
  out << leftChildren.size() << " nodes." << std::endl;
  out << numLeaves << " leaves." << std::endl;
  out << numFeatures << " features." << std::endl;
  if (verbosity >= VERBOSITY_DETAILED) {
    PrintUtils::printArrayWithTitle(out, "leftChildren", leftChildren);
    out << std::endl;
    PrintUtils::printArrayWithTitle(out, "rightChildren", rightChildren);
    out << std::endl;
    PrintUtils::printArrayWithTitle(out, "splitIndices", splitIndices);
    out << std::endl;
    out << "splitConditions:" << std::endl;
    PrintUtils::printArray(out, splitConditions);
    out << std::endl;
  }
  if (featuresManager)
    featuresManager->debugPrint("", verbosity, out);
  out << std::endl;
  out << "Expecting input of shape [batch," << numFeatures << "]." << std::endl;
  out << "Returning output of shape [batch, 1], where the i'th element is the output value of the leaf reached by the i'th input sample." << std::endl;
}

} // namespace norvanta
