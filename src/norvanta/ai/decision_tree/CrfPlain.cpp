/*
 * Predicts a binary label for plain one-hot samples from the weighted counters of the tree leaves
 * that each sample reaches. predict and predictProba go through predictAux, which checks the input
 * and then calls computeScores; predictCountAllTrees makes the same check but walks the leaves
 * itself. These paths rely on the leaves' columns lying below numCols, which
 * setPredictorDescriptions, addTree and loadImpl enforce. Set the columns first, then add trees,
 * then set the weights, and choose the missing-evidence handling last: its pair is computed when
 * it is set, and setCategoryWeights overwrites it.
 */
#include "norvanta/ai/decision_tree/CrfPlain.h"
#include "norvanta/ai/decision_tree/CrfUtils.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/OmpExceptionCatcher.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/base/Warnings.h"
#include "norvanta/base/CallNames.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace norvanta {

namespace {

// Runs during static initialization and ties the class name, the one getClassNameImpl returns, to
// a factory for saved forests. The context argument is ignored because the forest holds plain
// numbers.
const bool registeredCrfPlain = Saveable::internalRegisterSaveable(
    "CrfPlain", [](const HeContext&, const SaveableHeader& header, std::istream& in) {
      auto forest = std::make_shared<CrfPlain>();
      forest->loadAfterLoadingHeader(in, header);
      return std::shared_ptr<Saveable>(forest);
    });

std::optional<int> firstColumnOutside(const std::vector<CrfLeafPlain>& leaves, int numCols)
{
  for (const auto& leaf : leaves)
    if (auto c = CrfUtils::firstColumnOutside(leaf.condition, numCols))
      return c;
  return std::nullopt;
}

// Wraps each predictor's single column set as a condition with one level, so that predictors and
// leaves go through the same range check.
std::optional<int> firstColumnOutside(const std::vector<PredictorDescription>& descriptions,
                                      int numCols)
{
  for (const auto& d : descriptions)
    if (auto c = CrfUtils::firstColumnOutside({d.cols}, numCols))
      return c;
  return std::nullopt;
}

std::string columnOutsideMessage(const std::string& what, int column, int numCols)
{
  return what + ": column " + std::to_string(column) + " lies outside the " +
         std::to_string(numCols) + " columns of the samples.";
}

} // namespace

CrfPlain::CrfPlain() = default;

CrfPlain::~CrfPlain() = default;

void CrfPlain::setCategoryWeights(const std::pair<double, double>& weights)
{
  // The weights must be stored first, because computeTrainingDataRatio reads them.
  categoryWeights = {weights.first, weights.second};
  nanProba = computeTrainingDataRatio();
}

void CrfPlain::setPredictionMethod(const std::string& method)
{
  if (method == "sum")
    predictionMethod = SUM;
  else if (method == "voting")
    predictionMethod = VOTING;
  else
    throw std::invalid_argument("Unsupported prediction method");
}

void CrfPlain::setNanHandlingMethod(const std::string& method, const std::pair<double, double>& p)
{
  if (method == "data_ratio") {
    nanHandling = NAN_DATA_RATIO;
    // Taken from the trees held at this moment: a tree added later does not change the stored
    // pair.
    nanProba = computeTrainingDataRatio();
  } else if (method == "nan") {
    nanHandling = NAN_NAN;
    nanProba = {std::numeric_limits<double>::quiet_NaN(),
                std::numeric_limits<double>::quiet_NaN()};
  } else if (method == "value") {
    nanHandling = NAN_VALUE;
    nanProba = {p.first, p.second};
  } else {
    throw std::invalid_argument("Unsupported nan handling method");
  }
}

void CrfPlain::setPredictorDescriptions(const std::vector<PredictorDescription>& descriptions,
                                        int numCols)
{
  const std::string what = "CrfPlain::setPredictorDescriptions";
  if (numCols < 0)
    throw std::invalid_argument(what + ": the number of columns is " + std::to_string(numCols) +
                                ", it cannot be negative.");
  if (auto c = firstColumnOutside(descriptions, numCols))
    throw std::invalid_argument(columnOutsideMessage(what, *c, numCols));
  // The trees already held are checked against the new width too, because isLeafCorrect leaves the
  // column range to its caller. With a leaf that uses column 7, a width of 8 is accepted and a
  // width of 7 is refused.
  for (const auto& tree : trees)
    if (auto c = firstColumnOutside(tree, numCols))
      throw std::invalid_argument(columnOutsideMessage(what, *c, numCols));
  predictorDescriptions = descriptions;
  this->numCols = numCols;
}

void CrfPlain::addTree(std::vector<CrfLeafPlain> leaves)
{
  const std::string what = "CrfPlain::addTree";
  // The same limits apply in loadImpl, so a forest that grew through this method can be read back.
  if (trees.size() >= maxTrees)
    throw std::invalid_argument(what + ": the forest holds " + std::to_string(trees.size()) +
                                " trees already, the most it can save and load.");
  if (leaves.size() > maxLeaves)
    throw std::invalid_argument(what + ": a tree has at most " + std::to_string(maxLeaves) +
                                " leaves; this one has " + std::to_string(leaves.size()) + ".");
  // saveImpl writes one leaf count for the whole forest, so trees of different sizes could not be
  // told apart on loading.
  if (!trees.empty() && leaves.size() != trees.front().size())
    throw std::invalid_argument(what + ": every tree has the same number of leaves; the first "
                                       "has " +
                                std::to_string(trees.front().size()) + ", this one " +
                                std::to_string(leaves.size()) + ".");
  // A new forest has 0 columns, so a leaf that names a column is refused until
  // setPredictorDescriptions or a load has set the width.
  if (auto c = firstColumnOutside(leaves, numCols))
    throw std::invalid_argument(columnOutsideMessage(what, *c, numCols));
  trees.push_back(std::move(leaves));
}

void CrfPlain::verifyInputTensor(const DoubleTensor& input) const
{
  // The order is checked first because the width check below needs a second dimension.
  if (input.order() != 2)
    throw std::invalid_argument(
        "Two dimensional input tensor is expected. The given input tensor has " +
        std::to_string(input.order()) + " dimensions.");
  if (input.getDimSize(1) != numCols)
    throw std::invalid_argument("The given samples tensor has an invalid number of columns. The "
                                "Given samples has " +
                                std::to_string(input.getDimSize(1)) + ", while " +
                                std::to_string(numCols) + " columns are expected.");
  // Two or more ones within a predictor make the scan throw, while a predictor without a one only
  // leads to a warning and the prediction goes on.
  reportSamplesWithZeroPredictors(getSamplesWithZeroPredictors(input));
}

std::map<int, std::vector<int>>
CrfPlain::getSamplesWithZeroPredictors(const DoubleTensor& input) const
{
  std::map<int, std::vector<int>> res;
  const int n = input.getDimSize(0);
  for (int s = 0; s < n; ++s)
    for (int j = 0; j < static_cast<int>(predictorDescriptions.size()); ++j) {
      const int32_t sum = CrfUtils::truncatedColumnSum(input, s, predictorDescriptions[j].cols);
      if (sum > 1)
        throw std::invalid_argument(
            "The given input samples tensor is not a one-hot representation of  the predictors. " +
            std::to_string(sum) + " of the columns of predictor #" + std::to_string(j) +
            " contain a value of '1' for sample #" + std::to_string(s) +
            ", while exactly one column should.");
      // Only samples with a gap get an entry: when sample 4 lacks predictors 0 and 2, the map
      // holds 4 with the list 0, 2.
      if (sum == 0)
        res[s].push_back(j);
    }
  return res;
}

void CrfPlain::reportSamplesWithZeroPredictors(
    const std::map<int, std::vector<int>>& samples) const
{
  if (samples.empty())
    return;
  std::ostringstream message;
  message << samples.size()
          << " samples have predictors with zero value for all possible categories. The "
             "following list reports all such cases in the format of (sample: predictors):";
  constexpr size_t listed = 5;
  size_t i = 0;
  // The map is sorted by sample index, so the entries shown are those with the lowest indexes.
  // With 7 samples the fifth entry is followed by dots; with exactly 5 the list is complete and
  // has none.
  for (auto it = samples.begin(); it != samples.end() && i < listed; ++it, ++i) {
    message << (i > 0 ? " " : "\n") << predictorsList(it->first, it->second);
    if (i + 1 == listed && samples.size() > listed)
      message << " ...";
  }
  warn(WarningKind::DATA, "CrfPlain", message.str());
}

// Sample 3 with the predictors 0 and 2 gives "(3: 0, 2)".
std::string CrfPlain::predictorsList(int sample, const std::vector<int>& predictors)
{
  std::string res = "(" + std::to_string(sample) + ": ";
  for (size_t i = 0; i < predictors.size(); ++i)
    res += (i > 0 ? ", " : "") + std::to_string(predictors[i]);
  return res + ")";
}

// Expects input that verifyInputTensor has accepted. Each iteration writes only to row s of the
// result, so the threads need no lock, and a sample's trees are added in the same order whatever
// the number of threads, which keeps the floating-point sums repeatable. Without trees the inner
// loop has no passes, so the division by a tree count of 0 is not reached.
void CrfPlain::computeScores(DoubleTensor& out, const DoubleTensor& input) const
{
  const int n = input.getDimSize(0);
  const double numTrees = static_cast<double>(trees.size());
  DoubleTensor res({n, 2});
  // An exception must not leave an OpenMP parallel region, so it is caught inside each iteration
  // and thrown again after the loop.
  OmpExceptionCatcher catcher;
#pragma omp parallel for schedule(static)
  for (int s = 0; s < n; ++s)
    catcher.run([&] {
      for (const auto& tree : trees)
        for (const auto& leaf : tree) {
          if (!leaf.isLeafCorrect(input, s))
            continue;
          double a = leaf.counters[0] * categoryWeights[0];
          double b = leaf.counters[1] * categoryWeights[1];
          // Voting gives each tree the same say, however many samples its leaf holds. Counters (3,
          // 1) with weights (1, 2) give a = 3 and b = 2, hence the shares 0.6 and 0.4; in a forest
          // of two trees the leaf adds 0.3 and 0.2. The sum method would add 3 and 2.
          if (predictionMethod == VOTING) {
            // A weighted total of 0 would turn the share into 0 / 0, and the resulting NaN would
            // spoil the sample's whole score.
            if (a + b == 0) {
              a = 0;
              b = 0;
            } else {
              a = a / (a + b);
              b = 1 - a;
            }
            a /= numTrees;
            b /= numTrees;
          }
          res.at(s, 0) += a;
          res.at(s, 1) += b;
        }
    });
  catcher.rethrow();
  // Replaced only after the last read of input, so out may be the same tensor as input.
  out = std::move(res);
}

void CrfPlain::predictAux(DoubleTensor& out, const DoubleTensor& input) const
{
  verifyInputTensor(input);
  computeScores(out, input);
}

void CrfPlain::predictProba(DoubleTensor& out, const DoubleTensor& input) const
{
  DoubleTensor scores;
  predictAux(scores, input);
  const int n = scores.getDimSize(0);
  for (int s = 0; s < n; ++s) {
    const double a = scores.at(s, 0);
    const double b = scores.at(s, 1);
    // Scores of (3, 1) become (0.75, 0.25). Voting needs the division as well, because its scores
    // add up to less than 1 when a tree abstains.
    if (a + b == 0) {
      scores.at(s, 0) = nanProba[0];
      scores.at(s, 1) = nanProba[1];
    } else {
      scores.at(s, 0) = a / (a + b);
      scores.at(s, 1) = b / (a + b);
    }
  }
  out = std::move(scores);
}

void CrfPlain::predict(DoubleTensor& out, const DoubleTensor& input) const
{
  DoubleTensor scores;
  predictAux(scores, input);
  const int n = scores.getDimSize(0);
  DoubleTensor res({n, 1});
  for (int s = 0; s < n; ++s) {
    double a = scores.at(s, 0);
    double b = scores.at(s, 1);
    // The same replacement as in predictProba, so the label and the probabilities rest on the same
    // pair.
    if (a + b == 0) {
      a = nanProba[0];
      b = nanProba[1];
    }
    // A tie gives 0.0. So does a pair of NaN, since a comparison with NaN is false; only
    // predictProba shows that evidence was missing.
    res.at(s, 0) = a < b ? 1.0 : 0.0;
  }
  out = std::move(res);
}

void CrfPlain::predictCountAllTrees(DoubleTensor& out, const DoubleTensor& input) const
{
  verifyInputTensor(input);
  if (trees.empty())
    throw std::runtime_error(callName("CrfPlain::predictCountAllTrees") +
                             ": the forest has no trees.");
  const int n = input.getDimSize(0);
  const int numTrees = static_cast<int>(trees.size());
  DoubleTensor res({numTrees, n, 2});
  OmpExceptionCatcher catcher;
#pragma omp parallel for schedule(static)
  for (int s = 0; s < n; ++s)
    catcher.run([&] {
      for (int t = 0; t < numTrees; ++t)
        for (const auto& leaf : trees[t])
          if (leaf.isLeafCorrect(input, s)) {
            // Assigned rather than added: should a sample meet the conditions of several leaves of
            // one tree, the last of them stands.
            res.at(t, s, 0) = leaf.counters[0];
            res.at(t, s, 1) = leaf.counters[1];
          }
    });
  catcher.rethrow();
  out = std::move(res);
}

std::vector<double> CrfPlain::computeTrainingDataRatio() const
{
  if (trees.empty())
    return {0, 0};
  double r0 = 0;
  double r1 = 0;
  // One tree is enough, because every tree is expected to spread the same training samples over
  // its leaves, which verifyCounters checks by their total. Leaves (3, 1) and (1, 5) with weights
  // (1, 2) give the totals 4 and 12, hence the ratio (0.25, 0.75).
  for (const auto& leaf : trees.front()) {
    r0 += leaf.counters[0] * categoryWeights[0];
    r1 += leaf.counters[1] * categoryWeights[1];
  }
  if (r0 + r1 == 0)
    return {0, 0};
  return {r0 / (r0 + r1), r1 / (r0 + r1)};
}

void CrfPlain::assessResults(const DoubleTensor& predictions, const DoubleTensor& labels, int& tp,
                             int& fp, int& tn, int& fn)
{
  predictions.assertSameShape(labels, "", -1);
  // The counts run in locals, so the caller's four variables keep their values when a step throws.
  int rtp = 0, rfp = 0, rtn = 0, rfn = 0;
  const int size = predictions.size();
  for (int i = 0; i < size; ++i) {
    const double p = predictions.at(i);
    const double y = labels.at(i);
    const std::string at = " at element " + std::to_string(i);
    // For 0/1 values exactly one of the four products is 1: p = 1 with y = 0 raises only the false
    // positives. Truncation acts on the running count at each element, so fractions do not build
    // up: adding 0.5 twice to 0 leaves 0.
    rtp = CrfUtils::truncateToInt32(p * y + rtp, "The true-positive count" + at);
    rfp = CrfUtils::truncateToInt32((1 - y) * p + rfp, "The false-positive count" + at);
    rtn = CrfUtils::truncateToInt32((1 - y) * (1 - p) + rtn, "The true-negative count" + at);
    rfn = CrfUtils::truncateToInt32((1 - p) * y + rfn, "The false-negative count" + at);
  }
  tp = rtp;
  fp = rfp;
  tn = rtn;
  fn = rfn;
}

void CrfPlain::verifyCounters(int expected) const
{
  for (size_t t = 0; t < trees.size(); ++t) {
    // Summed wide: 2048 leaves of int32 counters can exceed the int32 range.
    int64_t sum = 0;
    for (size_t j = 0; j < trees[t].size(); ++j) {
      const auto& c = trees[t][j].counters;
      // Negative counters are looked for before the totals are compared, because they can cancel
      // out: leaves (-2, 5) and (3, 4) add up to 10, which may be just the expected number.
      if (c[0] < 0 || c[1] < 0)
        throw std::runtime_error(
            "CrfPlain is invalid. Leaf #" + std::to_string(j) + " of tree #" + std::to_string(t) +
            " has at least one negative counter. The counters are (" + std::to_string(c[0]) +
            ", " + std::to_string(c[1]) +
            "). Values might have been wrapped around due to small values range supported by "
            "the HeContext. Consider using a context which supports a larger range of values.");
      sum += static_cast<int64_t>(c[0]) + c[1];
    }
    if (sum != expected)
      throw std::runtime_error("CrfPlain is invalid. the sum of counters of tree #" +
                               std::to_string(t) + " is " + std::to_string(sum) +
                               ", while it should be " + std::to_string(expected));
  }
}

void CrfPlain::debugPrint(const std::string&, Verbosity, std::ostream& out) const
{
  for (size_t t = 0; t < trees.size(); ++t) {
    out << "tree #" << t << ": " << std::endl;
    for (size_t j = 0; j < trees[t].size(); ++j) {
      const CrfLeafPlain& leaf = trees[t][j];
      out << "leaf #" << j << ": " << std::endl;
      out << "counters: (" << leaf.counters[0] << ", " << leaf.counters[1] << ")" << std::endl;
      out << "condition: " << std::endl;
      // A condition prints as "(0 OR 2) AND (5)", which is how isLeafCorrect applies it: one
      // column out of every set.
      for (size_t k = 0; k < leaf.condition.size(); ++k) {
        out << (k > 0 ? " AND " : "") << "(";
        bool first = true;
        for (int c : leaf.condition[k]) {
          out << (first ? "" : " OR ") << c;
          first = false;
        }
        out << ")";
      }
      out << std::endl;
    }
  }
}

// loadImpl reads the fields in exactly this order, so the two must change together. The
// missing-evidence method and its pair are not part of the saved form.
void CrfPlain::saveImpl(std::ostream& out) const
{
  BinIoUtils::writeInt32(out, numCols);
  BinIoUtils::writeDouble(out, categoryWeights[0]);
  BinIoUtils::writeDouble(out, categoryWeights[1]);
  BinIoUtils::writeInt32(out, predictionMethod);
  BinIoUtils::writeSizeT(out, trees.size());
  BinIoUtils::writeSizeT(out, trees.empty() ? 0 : trees.front().size());
  for (const auto& tree : trees)
    for (const auto& leaf : tree)
      leaf.save(out);
  BinIoUtils::writeSizeT(out, predictorDescriptions.size());
  for (const auto& d : predictorDescriptions)
    d.save(out);
}

void CrfPlain::loadImpl(std::istream& in)
{
  const std::string what = "CrfPlain::load";
  // The width is read and checked first, because the column checks on trees and predictors below
  // compare against it.
  const int32_t loadedNumCols = BinIoUtils::readInt32(in);
  if (loadedNumCols < 0)
    throw std::runtime_error(what + ": the number of columns is " +
                             std::to_string(loadedNumCols) + ", it cannot be negative.");
  const double w0 = BinIoUtils::readDouble(in);
  const double w1 = BinIoUtils::readDouble(in);
  const int32_t method = BinIoUtils::readInt32(in);
  // computeScores treats every value other than VOTING as a sum, so an unknown number has to be
  // stopped here or it would silently select that method.
  if (method != SUM && method != VOTING)
    throw std::runtime_error(what + ": unknown prediction method " + std::to_string(method) +
                             ".");
  const uint64_t numTrees = BinIoUtils::readSizeTChecked(in, maxTrees);
  const uint64_t numLeaves = BinIoUtils::readSizeTChecked(in, maxLeaves);
  std::vector<std::vector<CrfLeafPlain>> loadedTrees;
  // Grows with what the stream delivers: a forged count on a short stream allocates
  // little before the read fails.
  for (uint64_t t = 0; t < numTrees; ++t) {
    std::vector<CrfLeafPlain> tree;
    for (uint64_t j = 0; j < numLeaves; ++j) {
      tree.emplace_back();
      tree.back().load(in);
    }
    // Checked tree by tree, so a bad column ends the load before further trees are read.
    if (auto c = firstColumnOutside(tree, loadedNumCols))
      throw std::runtime_error(columnOutsideMessage(what, *c, loadedNumCols));
    loadedTrees.push_back(std::move(tree));
  }
  const uint64_t numPredictors = BinIoUtils::readSizeTChecked(in, maxPredictors);
  std::vector<PredictorDescription> loadedDescriptions;
  for (uint64_t i = 0; i < numPredictors; ++i) {
    loadedDescriptions.emplace_back();
    loadedDescriptions.back().load(in);
  }
  if (auto c = firstColumnOutside(loadedDescriptions, loadedNumCols))
    throw std::runtime_error(columnOutsideMessage(what, *c, loadedNumCols));

  // All reads and checks are done by now, so the forest changes as a whole. nanProba still belongs
  // to the earlier state; a ratio for the loaded trees takes a new call of setNanHandlingMethod or
  // setCategoryWeights.
  numCols = loadedNumCols;
  categoryWeights = {w0, w1};
  predictionMethod = method;
  trees = std::move(loadedTrees);
  predictorDescriptions = std::move(loadedDescriptions);
}

} // namespace norvanta
