/*
 * Trains a forest of randomly drawn trees on encrypted one-hot samples and turns its encrypted
 * leaf counters into a plain model. Work starts with setHyperParams, whose column count and
 * descriptions the later checks rely on; encodeEncryptInput then validates and encrypts a batch,
 * fit adds it to the trees, and decryptDecode builds the CrfPlain. The flag fitted decides whether
 * fit draws new trees or goes on with the present ones, and numSamples bounds how large a counter
 * may have become. The batch limits exist because the counters end at chain index 0, where no
 * levels remain and the integer range is small.
 */
#include "norvanta/ai/decision_tree/Crf.h"
#include "norvanta/ai/decision_tree/CrfPlain.h"
#include "norvanta/ai/decision_tree/CrfUtils.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/OmpExceptionCatcher.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/base/MathUtils.h"
#include "norvanta/math/TensorUtils.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/TTEncoder.h"
#include "norvanta/base/CallNames.h"

#include <exception>
#include <iterator>
#include <limits>
#include <stdexcept>

namespace norvanta {

namespace {

// Runs during static initialization and registers under the same string that getClassNameImpl
// returns.
const bool registeredCrf = Saveable::registerLoader<Crf>("Crf");

// The multiplicative depth of a leaf's product of `depth` column sums: ceil(log2(depth)).
int productLevels(int depth)
{
  int levels = 0;
  // Depth 1 gives 0 levels, since there is nothing to multiply; depth 5 gives 3, because 4 < 5 <=
  // 8.
  while ((int64_t{1} << levels) < depth)
    ++levels;
  return levels;
}

// The counters end at chain index 0, where a slot holds a signed value of the
// context's integer bits; a larger count wraps around the modulus and decrypts
// negative. -1 when the context does not state its integer bits.
int64_t largestCount(const HeContext& he)
{
  const int bits = he.getHeConfigRequirement().integerPartPrecision;
  // Beyond 62 bits the result is -1 too, which makes verifyCountRange skip its check. Otherwise 10
  // integer bits, for example, give 2^9 - 1 = 511.
  if (bits < 1 || bits > 62)
    return -1;
  return (int64_t{1} << (bits - 1)) - 1;
}

} // namespace

// The class declares gen before seed, so gen is default-constructed first and can only be seeded
// in the body, once seed has its value.
Crf::Crf(const HeContext& he) : he(he), seed(getRandomSeed())
{
  gen.seed(static_cast<std::mt19937::result_type>(seed));
}

Crf::~Crf() = default;

int32_t Crf::getContextId() const { return he.getContextId(); }

unsigned int Crf::getRandomSeed()
{
  std::random_device device("default");
  return device();
}

// A column listed by two predictors counts twice, so the result equals the number of distinct
// columns only for descriptions that pass verifyPredictorDescriptions.
int Crf::computeNumCols(const std::vector<PredictorDescription>& descriptions)
{
  size_t sum = 0;
  for (const auto& d : descriptions)
    sum += d.cols.size();
  return static_cast<int>(sum);
}

void Crf::verifyPredictorDescriptions(const std::vector<PredictorDescription>& descriptions)
{
  // Maps each column to the index of the predictor that claimed it first, for the error message.
  // The ordered keys are also what lets verifyAllColsIncluded find gaps in one pass.
  std::map<int, int> colToPredictor;
  for (size_t j = 0; j < descriptions.size(); ++j)
    for (int c : descriptions[j].cols) {
      auto found = colToPredictor.find(c);
      if (found != colToPredictor.end())
        throw std::invalid_argument("Invalid predictor descriptions. The predcitors with indexes " +
                                    std::to_string(j) + " and " + std::to_string(found->second) +
                                    " both include column " + std::to_string(c) +
                                    " in their representative columns set.");
      colToPredictor.emplace(c, static_cast<int>(j));
    }
  verifyAllColsIncluded(colToPredictor);
}

void Crf::verifyAllColsIncluded(const std::map<int, int>& colToPredictor)
{
  if (colToPredictor.empty())
    throw std::invalid_argument("Invalid predictorDescriptions. No predictor has any column.");
  // The first key is the smallest, so a negative column is rejected here as well.
  if (colToPredictor.begin()->first != 0)
    throw std::invalid_argument(
        "Invalid predictorDescriptions. Column 0 is not matched to any predictor.");
  // Keys come in ascending order without duplicates, so each must be its predecessor plus 1. With
  // keys 0, 1, 3 the loop stops at 3 while previous is 1 and reports column 2.
  int previous = 0;
  for (auto it = std::next(colToPredictor.begin()); it != colToPredictor.end(); ++it) {
    if (it->first != previous + 1)
      throw std::invalid_argument("Invalid predictorDescriptions. Column " +
                                  std::to_string(previous + 1) +
                                  " Is not matched to any predictor.");
    previous = it->first;
  }
}

void Crf::checkHyperParams(int numTrees, int depth,
                           const std::vector<PredictorDescription>& descriptions)
{
  if (numTrees < 1 || numTrees > maxTrees)
    throw std::invalid_argument(callName("Crf::setHyperParams") +
                                ": the number of trees must lie in 1 ... " +
                                std::to_string(maxTrees) + "; got " + std::to_string(numTrees) +
                                ".");
  // A tree of depth d has 2^d leaves, and a saved tree loads with at most 2048.
  if (depth < 1 || depth > maxDepth)
    throw std::invalid_argument(callName("Crf::setHyperParams") +
                                ": the depth must lie in 1 ... " + std::to_string(maxDepth) +
                                "; got " + std::to_string(depth) + ".");
  // A predictor without columns adds nothing to the column map, so {0, 1} and {} pass this check
  // together; the size check below rejects the second.
  verifyPredictorDescriptions(descriptions);
  // With fewer columns a split has no two non-empty sides: the categorical draw would
  // never end.
  for (size_t j = 0; j < descriptions.size(); ++j)
    if (descriptions[j].cols.size() < 2)
      throw std::invalid_argument("Invalid predictor descriptions. The predictor with index " +
                                  std::to_string(j) + " has " +
                                  std::to_string(descriptions[j].cols.size()) +
                                  " columns, while a split needs at least two.");
}

void Crf::setHyperParams(int numTrees, int depth,
                         const std::vector<PredictorDescription>& descriptions,
                         unsigned long seed)
{
  checkHyperParams(numTrees, depth, descriptions);
  this->numTrees = numTrees;
  this->depth = depth;
  predictorDescriptions = descriptions;
  numCols = computeNumCols(descriptions);
  // With -1 the generator is not restarted either: it continues from wherever earlier draws left
  // it. Passing the current seed explicitly rewinds it instead.
  if (seed != static_cast<unsigned long>(-1)) {
    this->seed = seed;
    gen.seed(static_cast<std::mt19937::result_type>(seed));
  }
  hyperParamsSet = true;
}

void Crf::verifyValidShapes(const std::vector<int>& xShape, const std::vector<int>& yShape) const
{
  // The number of dimensions is checked before xShape[1] is read, and likewise for yShape below;
  // the sample counts are compared only when both shapes are known to be 2D.
  if (xShape.size() != 2)
    throw std::invalid_argument("2D xTrain tensor was expected. The given tensor has " +
                                std::to_string(xShape.size()) + " dimensions.");
  if (xShape[1] != numCols)
    throw std::invalid_argument("xTrain tensor is expected to be of shape [n, " +
                                std::to_string(numCols) +
                                "]. The shape of the given tensor is " +
                                TensorUtils::shapeToString(xShape));
  if (yShape.size() != 2)
    throw std::invalid_argument("2D yTrain tensor was expected. The given tensor has " +
                                std::to_string(yShape.size()) + " dimensions.");
  if (yShape[1] != 1)
    throw std::invalid_argument(
        "yTrain tensor is expected to be of shape [n, 1]. The shape of the given tensor is " +
        TensorUtils::shapeToString(yShape));
  if (xShape[0] != yShape[0])
    throw std::invalid_argument(
        "Mismatching number of samples and labels in xTrain and yTrain. xTrain includes " +
        std::to_string(xShape[0]) + " smaples, while yTrain includes " +
        std::to_string(yShape[0]) + " labels.");
}

void Crf::verifyInputTensor(const DoubleTensor& samples) const
{
  if (samples.order() != 2)
    throw std::invalid_argument(
        "Two dimensional input tensor is expected. The given input tensor has " +
        std::to_string(samples.order()) + " dimensions.");
  // The columns are read unchecked, so they must lie inside the samples.
  if (samples.getDimSize(1) != numCols)
    throw std::invalid_argument("xTrain tensor is expected to be of shape [n, " +
                                std::to_string(numCols) + "]. The shape of the given tensor is " +
                                TensorUtils::shapeToString(samples.getShape()));
  const int n = samples.getDimSize(0);
  // The values are checked while they are still plain, since fit can check no more than the shapes
  // of encrypted tensors. For a predictor with three columns, the row 0, 1, 0 sums to 1 and
  // passes, while 0, 0, 0 sums to 0 and 1, 1, 0 to 2, and both throw.
  for (int s = 0; s < n; ++s)
    for (size_t j = 0; j < predictorDescriptions.size(); ++j) {
      const int32_t sum = CrfUtils::truncatedColumnSum(samples, s, predictorDescriptions[j].cols);
      if (sum != 1)
        throw std::invalid_argument(
            "The given input samples tensor is not a one-hot representation of the predictors. " +
            std::to_string(sum) + " of the columns of predictor #" + std::to_string(j) +
            " contain a value of '1' for sample #" + std::to_string(s) +
            ", while exactly one column should.");
    }
}

void Crf::encodeEncryptInput(CTileTensor& xOut, CTileTensor& yOut, const DoubleTensor& xTrain,
                             const DoubleTensor& yTrain) const
{
  if (!hyperParamsSet)
    throw std::runtime_error("hyperparameters are not set. Can not fit.");
  verifyValidShapes(xTrain.getShape(), yTrain.getShape());
  verifyInputTensor(xTrain);
  // For depth 5 this is 3 + 1 = 4: three levels bring the product of the column sums down to chain
  // index 1, and the multiplication by the labels uses the last one.
  const int chainIndex = productLevels(depth) + 1;
  if (chainIndex > he.getTopChainIndex())
    throw std::invalid_argument(
        "Crf::encodeEncryptInput: a forest of depth " + std::to_string(depth) +
        " needs the samples at chain index " + std::to_string(chainIndex) + " (" +
        std::to_string(chainIndex - 1) + " levels to multiply a leaf's " +
        std::to_string(depth) + " column sums and 1 for the labels), above the context's top "
        "chain index " + std::to_string(he.getTopChainIndex()) +
        "; use a smaller depth or a context with more levels.");
  // Only this batch is counted here, because the tensors are not yet tied to earlier fits; fit
  // repeats the check with numSamples added.
  verifyCountRange("Crf::encodeEncryptInput", 0, xTrain.getDimSize(0));
  TTEncoder encoder(he, NONE);
  // Samples run along the slots, and every column lies in tiles of its own, so a column
  // slice selects whole tiles.
  const TTShape shape({he.slotCount(), 1});
  CTileTensor x(he);
  CTileTensor y(he);
  encoder.encodeEncrypt(x, shape, xTrain, chainIndex);
  // The labels start at chain index 1 because they first take part when the leaf product has come
  // down to that index.
  encoder.encodeEncrypt(y, shape, yTrain, 1);
  xOut = std::move(x);
  yOut = std::move(y);
}

void Crf::verifyCountRange(const std::string& what, int64_t fitted, int64_t batch) const
{
  const int64_t largest = largestCount(he);
  // The sum is formed in 64 bits, so two int32 counts cannot overflow it. With a largest count of
  // 511 and 500 samples fitted, a batch of 11 passes and one of 12 throws.
  if (largest < 0 || fitted + batch <= largest)
    return;
  throw std::invalid_argument(
      what + ": a leaf counter could reach " + std::to_string(fitted + batch) + " samples (" +
      std::to_string(fitted) + " fitted before and " + std::to_string(batch) +
      " in this batch), but the counters lie at chain index 0, where a context of " +
      std::to_string(he.getHeConfigRequirement().integerPartPrecision) +
      " integer bits holds counts up to " + std::to_string(largest) +
      "; fit fewer samples or use a context with more integer bits.");
}

// The trees draw one after another from the one shared generator, so its state on entry determines
// the whole forest. Drawing them in parallel would race on that state and make the result depend
// on thread timing.
void Crf::initRandomWeights()
{
  const CrfTree prototype(he, depth, predictorDescriptions, gen);
  trees.assign(static_cast<size_t>(numTrees), prototype);
  for (CrfTree& tree : trees)
    tree.initRandomWeights();
}

void Crf::fit(const CTileTensor& x, const CTileTensor& y)
{
  if (!hyperParamsSet)
    throw std::runtime_error("hyperparameters are not set. Can not fit.");
  const std::vector<int> xShape = x.getShape().getOriginalSizes(false);
  verifyValidShapes(xShape, y.getShape().getOriginalSizes(false));
  // Contexts are compared by address, so a second context object is refused even when it is
  // configured alike.
  if (&x.getHeContext() != &he || &y.getHeContext() != &he)
    throw std::invalid_argument(callName("Crf::fit") +
                                ": the samples and the labels must belong to the "
                                "forest's HE context.");
  // An unfitted forest skips this check because its trees are drawn anew below.
  if (fitted)
    for (const CrfTree& tree : trees)
      if (!tree.isInitialized())
        throw std::runtime_error("this CrfTree is not initialized. Can not fit.");
  // Subtracting from the maximum avoids the overflow that numSamples + xShape[0] could cause. With
  // 2147483000 samples fitted, a batch of 647 still passes and one of 648 throws.
  if (xShape[0] > std::numeric_limits<int32_t>::max() - numSamples)
    throw std::runtime_error(callName("Crf::fit") + ": " + std::to_string(numSamples) +
                             " samples and " +
                             std::to_string(xShape[0]) +
                             " more exceed the int32 range of the sample count.");
  verifyCountRange("Crf::fit", numSamples, xShape[0]);

  // Drawing and fitting happen aside; the forest changes only once every tree is done.
  const bool wasFitted = fitted;
  // Filled only when new trees are drawn; a fitted forest's trees are not replaced in the try
  // block, so they need no copy.
  std::vector<CrfTree> keptTrees;
  const std::mt19937 keptGen = gen;
  std::vector<std::vector<CrfLeaf>> fittedLeaves;
  try {
    if (!wasFitted) {
      keptTrees = trees;
      initRandomWeights();
    }
    // Sized before the parallel loop so that each iteration writes only its own element and the
    // vector never reallocates while threads use it.
    fittedLeaves.resize(trees.size());
    OmpExceptionCatcher catcher;
    const int count = static_cast<int>(trees.size());
#pragma omp parallel for schedule(static)
    // An exception must not leave an OpenMP loop body, so each iteration runs inside the catcher
    // and the error is raised again after the loop. That happens within the try block, so the
    // handler can still restore the trees and the generator.
    for (int t = 0; t < count; ++t)
      catcher.run([&] { fittedLeaves[t] = trees[t].computeFittedLeaves(x, y); });
    catcher.rethrow();
  } catch (...) {
    if (!wasFitted) {
      trees = std::move(keptTrees);
      gen = keptGen;
    }
    throw;
  }
  // Reached only when every tree's new leaves exist. Installing them earlier, tree by tree, would
  // leave a forest whose trees had counted different batches if a later tree failed.
  const int n = static_cast<int>(trees.size());
  for (int t = 0; t < n; ++t)
    trees[t].setFittedLeaves(std::move(fittedLeaves[t]));
  fitted = true;
  numSamples += xShape[0];
}

std::shared_ptr<CrfPlain> Crf::decryptDecode() const
{
  if (!fitted)
    throw std::runtime_error("model is not fit yet. Can not decrypt and post process.");
  auto plain = std::make_shared<CrfPlain>();
  // The predictors come first so that every tree's columns are checked against them.
  plain->setPredictorDescriptions(predictorDescriptions, numCols);
  for (const CrfTree& tree : trees)
    plain->addTree(tree.decryptDecode());
  // Needs all trees added first, as it holds their decrypted counters against the number of
  // samples fitted.
  plain->verifyCounters(numSamples);
  plain->setNanHandlingMethod("data_ratio", {0, 0});
  return plain;
}

// Hyper-parameters stay set and the generator is not rewound, so the next fit continues the random
// sequence instead of repeating it; call setHyperParams with a seed to restart it.
void Crf::clearTrainingData()
{
  for (CrfTree& tree : trees)
    tree.clearTrainingData();
  fitted = false;
  numSamples = 0;
}

// The order of the fields must match the reads in loadImpl. Of the generator only the seed is
// written, not how far it has advanced.
void Crf::saveImpl(std::ostream& out) const
{
  if (!hyperParamsSet)
    throw std::runtime_error(
        "saving a Crf object is only supported after setting its hyperparameters");
  BinIoUtils::writeInt32(out, numTrees);
  BinIoUtils::writeInt32(out, depth);
  BinIoUtils::writeInt32(out, numSamples);
  BinIoUtils::writeInt32(out, numCols);
  BinIoUtils::writeResultType(out, seed);
  BinIoUtils::writeSizeT(out, predictorDescriptions.size());
  for (const auto& d : predictorDescriptions)
    d.save(out);
  // Tells loadImpl whether trees follow. Their number is not written again, since loadImpl reads
  // as many as the saved numTrees.
  BinIoUtils::writeBool(out, fitted);
  if (fitted)
    for (const CrfTree& tree : trees)
      tree.save(out);
}

void Crf::loadImpl(std::istream& in)
{
  const std::string what = "Crf::load";
  const int32_t loadedNumTrees = BinIoUtils::readInt32(in);
  const int32_t loadedDepth = BinIoUtils::readInt32(in);
  const int32_t loadedNumSamples = BinIoUtils::readInt32(in);
  const int32_t loadedNumCols = BinIoUtils::readInt32(in);
  const uint64_t loadedSeed = BinIoUtils::readResultType(in);
  // The bound applies before the loop, so a corrupt count cannot make it read and allocate without
  // end.
  const uint64_t numPredictors = BinIoUtils::readSizeTChecked(in, maxPredictors);
  std::vector<PredictorDescription> loadedDescriptions;
  for (uint64_t i = 0; i < numPredictors; ++i) {
    loadedDescriptions.emplace_back();
    loadedDescriptions.back().load(in);
  }
  // These are the same checks as in setHyperParams, but bad values here come from the stream and
  // not from the caller, so they surface as runtime_error with the original exception nested. They
  // must precede the tree loop, which relies on the bounded tree count and depth.
  try {
    checkHyperParams(loadedNumTrees, loadedDepth, loadedDescriptions);
  } catch (const std::invalid_argument& e) {
    std::throw_with_nested(std::runtime_error(what + ": " + e.what()));
  }
  if (loadedNumSamples < 0)
    throw std::runtime_error(what + ": the number of samples is " +
                             std::to_string(loadedNumSamples) + ", it cannot be negative.");
  if (loadedNumCols != computeNumCols(loadedDescriptions))
    throw std::runtime_error(what + ": the number of columns is " +
                             std::to_string(loadedNumCols) + ", while the predictors have " +
                             std::to_string(computeNumCols(loadedDescriptions)) + ".");
  const bool loadedFitted = BinIoUtils::readBool(in);
  std::vector<CrfTree> loadedTrees;
  if (loadedFitted) {
    // The trees refer to this forest's members, which are replaced only below.
    const CrfTree prototype(he, loadedDepth, predictorDescriptions, gen);
    // Depth 3 expects 8 leaves; the depth limit of 11 checked above keeps this at 2048 or less.
    const size_t expectedLeaves = static_cast<size_t>(MathUtils::integerPow2(loadedDepth));
    for (int t = 0; t < loadedNumTrees; ++t) {
      loadedTrees.push_back(prototype);
      CrfTree& tree = loadedTrees.back();
      tree.load(in);
      if (tree.getLeaves().size() != expectedLeaves)
        throw std::runtime_error(what + ": tree #" + std::to_string(t) + " has " +
                                 std::to_string(tree.getLeaves().size()) +
                                 " leaves, while a tree of depth " +
                                 std::to_string(loadedDepth) + " has " +
                                 std::to_string(expectedLeaves) + ".");
      for (const CrfLeaf& leaf : tree.getLeaves())
        if (auto c = CrfUtils::firstColumnOutside(leaf.condition, loadedNumCols))
          throw std::runtime_error(what + ": tree #" + std::to_string(t) + " uses column " +
                                   std::to_string(*c) + ", outside the " +
                                   std::to_string(loadedNumCols) + " columns of the samples.");
    }
  }

  // Nothing is read from the stream from here on, so the members change together only after the
  // whole input has passed.
  numTrees = loadedNumTrees;
  depth = loadedDepth;
  numSamples = loadedNumSamples;
  numCols = loadedNumCols;
  seed = loadedSeed;
  // An unfitted forest loaded from a stream therefore draws from the start of the seed's sequence,
  // even if the saved one had already drawn.
  gen.seed(static_cast<std::mt19937::result_type>(seed));
  predictorDescriptions = std::move(loadedDescriptions);
  fitted = loadedFitted;
  trees = std::move(loadedTrees);
  hyperParamsSet = true;
}

} // namespace norvanta
