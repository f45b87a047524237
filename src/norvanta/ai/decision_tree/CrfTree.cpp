/*
 * Builds a random decision tree, counts the encrypted training samples per leaf and decrypts the
 * counts into plain leaves. initRandomWeights draws the column sets that lead to each leaf, fit
 * turns them into encrypted reach indicators and updates the leaf counters, and decryptDecode
 * rounds the counters to integers. The calls must come in that order, guarded by the flags
 * initialized and fitted. The tree is stored only as its row of leaves; inner nodes exist as index
 * ranges during the recursion.
 */
#include "norvanta/ai/decision_tree/CrfTree.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/base/MathUtils.h"
#include "norvanta/math/evaluator/FunctionEvaluator.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace norvanta {

namespace {

// 2^30 leaves is far beyond memory; the bound keeps the leaf indexes within int.
constexpr int maxDepth = 30;
// load refuses a larger count before it builds a leaf. A full tree of depth 11 has exactly 2048
// leaves.
constexpr uint64_t maxSavedLeaves = 2048;

} // namespace

// Both ends are inclusive: depth 3 covers the leaves 0 to 7.
CrfTree::SubTree::SubTree(int depth)
    : first(0), last(static_cast<int>(MathUtils::integerPow2(depth)) - 1)
{
}

CrfTree::SubTree CrfTree::SubTree::getLeftSubTree() const
{
  // The integer division rounds down, so the halves meet without overlap: 0 to 7 splits into 0 to
  // 3 here and 4 to 7 in getRightSubTree.
  return SubTree(first, first + (last - first) / 2);
}

CrfTree::SubTree CrfTree::SubTree::getRightSubTree() const
{
  return SubTree(last - (last - first) / 2, last);
}

// Only pointers to the context, the predictors and the generator are kept, so all three must
// outlive the tree.
CrfTree::CrfTree(const HeContext& he, int depth,
                 const std::vector<PredictorDescription>& descriptions, std::mt19937& gen)
    : he(&he), depth(depth), predictorDescriptions(&descriptions), gen(&gen)
{
  if (depth < 0 || depth > maxDepth)
    throw std::invalid_argument("CrfTree: the depth must lie in 0 ... " +
                                std::to_string(maxDepth) + "; got " + std::to_string(depth) +
                                ".");
}

void CrfTree::initRandomWeights()
{
  // The old leaves are moved aside and put back on a throw, so a failed draw does not leave
  // half-built conditions.
  std::vector<CrfLeaf> old = std::move(leaves);
  try {
    leaves.assign(static_cast<size_t>(MathUtils::integerPow2(depth)), CrfLeaf(*he));
    initRandomWeights(SubTree(depth));
  } catch (...) {
    leaves = std::move(old);
    throw;
  }
  initialized = true;
}

void CrfTree::initRandomWeights(const SubTree& node)
{
  if (node.first == node.last)
    return;
  const int numPredictors = static_cast<int>(predictorDescriptions->size());
  // Checked after the leaf test above, so a tree of depth 0 needs no predictors.
  if (numPredictors == 0)
    throw std::invalid_argument("CrfTree: there are no predictors to split a node by.");
  const int p = MathUtils::randInt(0, numPredictors - 1, *gen);
  const PredictorDescription::Partition partition =
      (*predictorDescriptions)[p].getRandomPartition(*gen);
  const SubTree left = node.getLeftSubTree();
  // The subset is appended before descending, which keeps each condition in root-first order. At
  // depth 2, leaf 1 gets the root's first subset and then the second subset of the left child. The
  // left side is finished before the right one draws, so reordering these calls would change the
  // tree that a given generator state yields.
  addPartitionSubsetToSubtree(partition.first, left);
  initRandomWeights(left);
  const SubTree right = node.getRightSubTree();
  addPartitionSubsetToSubtree(partition.second, right);
  initRandomWeights(right);
}

void CrfTree::addPartitionSubsetToSubtree(const std::set<int>& cols, const SubTree& node)
{
  for (int j = node.first; j <= node.last; ++j)
    leaves.at(j).condition.push_back(cols);
}

void CrfTree::assertInitialized() const
{
  if (!initialized)
    throw std::runtime_error("this CrfTree is not initialized. Can not fit.");
}

CTileTensor CrfTree::sumCols(const CTileTensor& x, const std::set<int>& cols)
{
  // Without this check the first dereference below would read past the end of an empty set.
  if (cols.empty())
    throw std::invalid_argument("CrfTree::sumCols: the column set is empty.");
  auto it = cols.begin();
  CTileTensor sum = x.getSlice(1, *it, 1);
  for (++it; it != cols.end(); ++it)
    sum.add(x.getSlice(1, *it, 1));
  return sum;
}

std::vector<CrfLeaf> CrfTree::computeFittedLeaves(const CTileTensor& x,
                                                  const CTileTensor& y) const
{
  assertInitialized();
  // Works on a copy, so a throw midway leaves the tree's own leaves as they were.
  std::vector<CrfLeaf> res = leaves;
  for (CrfLeaf& leaf : res) {
    std::vector<CTileTensor> sums;
    sums.reserve(leaf.condition.size());
    for (const auto& set : leaf.condition)
      sums.push_back(sumCols(x, set));
    // For one-hot input each sum is 1 when the sample has a one in that set and 0 otherwise, so
    // the product acts as a logical AND: 1, 1, 0 gives 0.
    CTileTensor reach = FunctionEvaluator::multiplyMany(sums);
    leaf.updateSampleCounters(reach, y);
  }
  return res;
}

// Cannot throw, so a caller may do all the failing work in computeFittedLeaves first and commit
// afterwards.
void CrfTree::setFittedLeaves(std::vector<CrfLeaf>&& fittedLeaves) noexcept
{
  leaves = std::move(fittedLeaves);
  fitted = true;
}

void CrfTree::fit(const CTileTensor& x, const CTileTensor& y)
{
  setFittedLeaves(computeFittedLeaves(x, y));
}

std::vector<CrfLeafPlain> CrfTree::decryptDecode() const
{
  if (!fitted)
    throw std::runtime_error("The tree is not fit yet. Can not decrypt.");
  TTEncoder encoder(*he, NONE);
  std::vector<CrfLeafPlain> res(leaves.size());
  for (size_t j = 0; j < leaves.size(); ++j) {
    res[j].condition = leaves[j].condition;
    for (int k = 0; k < 2; ++k) {
      const std::string what = "CrfTree::decryptDecode: counter " + std::to_string(k) +
                               " of leaf #" + std::to_string(j);
      if (!leaves[j].counters[k].isPackedTensor())
        throw std::runtime_error(what + " holds no ciphertext.");
      const DoubleTensor values = encoder.decryptDecodeDouble(leaves[j].counters[k]);
      // Decryption may return an approximate value, so 2.9998 has to become 3 rather than be cut
      // to 2.
      const double rounded = std::round(values.at(0));
      // A counter that wrapped around under encryption must not reach an undefined
      // conversion.
      if (!(rounded >= std::numeric_limits<int32_t>::min() &&
            rounded <= std::numeric_limits<int32_t>::max())) {
        std::ostringstream msg;
        msg << what << " decrypts to " << values.at(0)
            << ", which is not a count within the int32 range. Values might have been wrapped "
               "around due to small values range supported by the HeContext.";
        throw std::runtime_error(msg.str());
      }
      res[j].counters[k] = static_cast<int32_t>(rounded);
    }
  }
  return res;
}

void CrfTree::clearTrainingData()
{
  for (CrfLeaf& leaf : leaves)
    leaf.clearTrainingData();
  // decryptDecode refuses from here on, while initialized keeps its value, so an initialized tree
  // can be fitted again.
  fitted = false;
}

void CrfTree::save(std::ostream& out) const
{
  BinIoUtils::writeBool(out, fitted);
  BinIoUtils::writeSizeT(out, leaves.size());
  for (const CrfLeaf& leaf : leaves)
    leaf.save(out);
}

void CrfTree::load(std::istream& in)
{
  const bool loadedFitted = BinIoUtils::readBool(in);
  const uint64_t count = BinIoUtils::readSizeTChecked(in, maxSavedLeaves);
  std::vector<CrfLeaf> loaded;
  for (uint64_t j = 0; j < count; ++j) {
    loaded.emplace_back(*he);
    loaded.back().load(in);
  }
  fitted = loadedFitted;
  leaves = std::move(loaded);
  // A loaded tree can be decrypted if it was saved as fitted, but fit throws until
  // initRandomWeights has drawn new conditions.
  initialized = false;
}

} // namespace norvanta
