/*
 * Turns the candidate splits into encrypted comparison results, which the trees later multiply
 * with gradients and hessians. computeAllComparisons compares the samples with one threshold at a
 * time through computeComparisonForSplit, gathers up to t2 results and has reshape1DTo2D
 * interleave them into one tensor with a column per split. The packed groups wait in CPU memory
 * until a tree needs them. The plaintext masks for moving between the 1D and the 2D layout are
 * built on first use and then kept by the model.
 */
#include "norvanta/ai/trainable_xgboost/TrainableXGBoost.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/base/OmpExceptionCatcher.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/base/MathUtils.h"
#include "norvanta/math/evaluator/TTFunctionEvaluator.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

#include <omp.h>

#include <stdexcept>

namespace norvanta {

namespace {

/// The contiguous block of [0, count) that thread `thread` of `threads` takes; the
/// first threads take one more when the division leaves a remainder.
std::pair<int, int> threadBlock(int count, int threads, int thread)
{
  // With 10 items and 4 threads, base is 2 and extra is 2, giving [0,3), [3,6), [6,8) and [8,10).
  // With more threads than items, base is 0 and the last threads get empty blocks.
  const int base = count / threads;
  const int extra = count % threads;
  const int begin = thread * base + std::min(thread, extra);
  return {begin, begin + base + (thread < extra ? 1 : 0)};
}

} // namespace

void TrainableXGBoost::computeAllComparisons(const CTileTensor& samples, const DoubleTensor& candidateFeatures,
                                             const CTileTensor& candidateThresholds)
{
  NorvantaTimer::ScopedPush section("TrainableXGBoost::computeAllComparisons");
  const int c = candidateThresholds.getShape().getDim(0).getOriginalSize();
  const int groupSize = t2();
  // 20 candidates with a t2 of 16 give two groups, one of 16 splits and one of 4. Split i is
  // column i % t2 of group i / t2, an order push2DSumsTo1DVec relies on.
  const int numGroups = MathUtils::integerDivisionCeil(c, groupSize);
  // Built aside and committed whole, so a failure keeps the previous groups.
  std::vector<std::shared_ptr<CTileTensor>> groups(static_cast<size_t>(numGroups));
  const HeContext& he = getHeContext();
  const bool parallel = candidateThresholds.shouldParallelize();
  // An exception must not leave an OpenMP region, so the catcher holds it until rethrow() runs on
  // the calling thread.
  OmpExceptionCatcher catcher;
#pragma omp parallel num_threads(parallel ? omp_get_max_threads() : 1)
  {
    // The team size is read inside the region because the runtime may grant fewer threads than
    // requested. Blocks are disjoint, so each thread writes its own elements of groups without a
    // lock.
    const auto block = threadBlock(numGroups, omp_get_num_threads(), omp_get_thread_num());
    for (int g = block.first; g < block.second; ++g)
      catcher.run([&] {
        std::vector<CTileTensor> vectors;
        for (int i = g * groupSize; i < c && i < (g + 1) * groupSize; ++i)
          vectors.push_back(computeComparisonForSplit(samples, candidateFeatures, candidateThresholds, i));
        CTileTensor packed = reshape1DTo2D(vectors);
        // A group at or above the level that bootstrapping gives would gain nothing from a
        // refresh.
        if (he.getAutomaticBootstrapping() && packed.getChainIndex() < he.getChainIndexAfterBootstrapping())
          packed.bootstrap(&he.getBootstrapEvaluator());
        packed.toDevice(DEVICE_CPU, 0);
        groups[static_cast<size_t>(g)] = std::make_shared<CTileTensor>(std::move(packed));
      });
  }
  catcher.rethrow();
  comparisonGroups = std::move(groups);
}

// The threshold is the first operand of compare, so the indicator is near 1 for samples below it
// and near 0 for those above. The trees' "below" sums depend on this order.
CTileTensor TrainableXGBoost::computeComparisonForSplit(const CTileTensor& samples,
                                                        const DoubleTensor& candidateFeatures,
                                                        const CTileTensor& candidateThresholds, int i) const
{
  const int f = static_cast<int>(candidateFeatures.at(i));
  const CTileTensor x = samples.getSlice(1, f, 1);
  const CTileTensor t = getIthThresholdDuplicated(candidateThresholds, i);
  CTileTensor r = TTFunctionEvaluator(getHeContext()).compare(t, x, hyperParams.gRep(), hyperParams.fRep(), 1.0);
  roundMask(r, 5);
  const HeContext& he = getHeContext();
  // The refresh must precede setChainIndex, which can only drop levels: an indicator at or below
  // the minimum could not be brought to minimum + 1 otherwise.
  if (he.getAutomaticBootstrapping() && he.getMinChainIndexForBootstrapping() >= r.getChainIndex())
    r.bootstrap(&he.getBootstrapEvaluator());
  // Every indicator is kept just above the bootstrapping minimum: the level operations
  // multiply each once more, and lower ciphertexts are cheaper to keep.
  if (he.getBootstrappable())
    r.setChainIndex(he.getMinChainIndexForBootstrapping() + 1);
  return r;
}

// Masks out all thresholds but the i-th, then sums over dimension 0. With tiles as long as the
// ciphertext, that sum reaches every slot: [3, 7, 9, 0] with i = 1 becomes [0, 7, 0, 0] and then
// [7, 7, 7, 7], ready to compare with a whole tile of samples.
CTileTensor TrainableXGBoost::getIthThresholdDuplicated(const CTileTensor& candidateThresholds, int i) const
{
  always_assert(candidateThresholds.getShape().getTileSizes()[0] == getHeContext().slotCount());
  DoubleTensor one(candidateThresholds.getShape().getOriginalSizes());
  one.at(i) = 1;
  TTShape shape(candidateThresholds.getShape().getTileSizes());
  PTileTensor mask(getHeContext());
  TTEncoder(getHeContext(), NONE).encode(mask, shape, one, candidateThresholds.getChainIndex());
  CTileTensor res = candidateThresholds.getMultiplyPlain(mask);
  res.sumOverDim(0);
  return res;
}

void TrainableXGBoost::reshape1DTo2DValidateTensors(const std::vector<CTileTensor>& vectors) const
{
  const int groupSize = t2();
  if (static_cast<int>(vectors.size()) > groupSize)
    throw std::invalid_argument("TrainableXGBoost::reshape1DTo2D() does not support more than " +
                                std::to_string(groupSize) + " input CTileTensors, but " +
                                std::to_string(vectors.size()) + " are received");
  for (const CTileTensor& v : vectors) {
    const TTShape& shape = v.getShape();
    if (shape.getDim(0).getTileSize() != getHeContext().slotCount())
      shape.reportError("TrainableXGBoost::reshape1DTo2D() requires the input CTileTensor to have the tile shape "
                        "[slotCount, 1, 1]",
                        -1);
    // Full tiles let the outputs of reshape1DTo2D be joined along dimension 0 without gaps between
    // them.
    if (shape.getDim(0).getNumUnusedSlots() > 0)
      shape.reportError("TrainableXGBoost::reshape1DTo2D() does not support input CTileTensors with unused slots",
                        0);
  }
}

CTileTensor TrainableXGBoost::reshape1DTo2D(std::vector<CTileTensor>&& vectors) const
{
  // The named parameter is an lvalue, so this calls the overload below and does not recurse.
  return reshape1DTo2D(vectors);
}

// Sample s of vector i ends up in column i, at row (s % t2) * (n / t2) + s / t2 for n samples.
// With n = 8 and t2 = 2, sample 5 moves to row 1 * 4 + 2 = 6. The sample order therefore changes,
// and tensors multiplied with the result must follow the same order. The input vectors are left in
// the 2D layout, and an empty list throws from at(0).
CTileTensor TrainableXGBoost::reshape1DTo2D(std::vector<CTileTensor>& vectors) const
{
  NorvantaTimer::ScopedPush section("XGBoostTrainer::reshape1DTo2D");
  reshape1DTo2DValidateTensors(vectors);
  const int slots = getHeContext().slotCount();
  const int newTileSize2 = t2();
  TTShape shape({slots / newTileSize2, newTileSize2, 1});
  const TTShape& first = vectors.at(0).getShape();
  const int oldOrigSize1 = first.getDim(0).getOriginalSize();
  always_assert(oldOrigSize1 % newTileSize2 == 0);
  const int d = first.getDim(2).getOriginalSize();
  shape.setOriginalSizes({oldOrigSize1 / newTileSize2, newTileSize2, d});
  // Only the description changes: slot s is now read as row s / t2, column s % t2, and no
  // ciphertext is rotated.
  for (CTileTensor& v : vectors)
    v.internalChangeMetadata(shape);

  const int chainIndex = vectors[0].getChainIndex();
  // Several threads of computeAllComparisons can arrive here together; one builds the masks while
  // the others wait. The masks take the chain index of this first call.
  std::call_once(reshapeMasksOnce, [&] {
    if (reshapeMasks.empty())
      prepareReshapeMasks(chainIndex);
  });

  std::vector<CTileTensor> outputs;
  outputs.reserve(static_cast<size_t>(newTileSize2));
  for (int j = 0; j < newTileSize2; ++j) {
    CTileTensor acc(getHeContext());
    for (size_t i = 0; i < vectors.size(); ++i) {
      CTileTensor t = vectors[i].getMultiplyPlain(reshapeMasks[static_cast<size_t>(j)]);
      // After masking only column j is filled, and it moves to column i. Both lie within the row,
      // so no value has to wrap around.
      t.pseudoRotateAlongDim(1, j - static_cast<int>(i));
      if (i == 0)
        acc = std::move(t);
      else
        acc.add(t);
    }
    outputs.push_back(std::move(acc));
  }
  CTileTensor result = CTileTensor::combineAlongDim(outputs, 0);
  // The joined rows count all samples again, and a partly filled group records just the columns it
  // has.
  shape.getDim(0).setOriginalSize(oldOrigSize1);
  shape.getDim(1).setOriginalSize(static_cast<int>(vectors.size()));
  result.internalChangeMetadata(shape);
  result.assertIntegrity(1e-6);
  return result;
}

void TrainableXGBoost::prepareReshapeMasks(int chainIndex) const
{
  NorvantaTimer::ScopedPush section("XGBoostTrainer::prepareReshapeMasks");
  const int slots = getHeContext().slotCount();
  const int groupSize = t2();
  std::vector<PTileTensor> masks;
  masks.reserve(static_cast<size_t>(groupSize));
  TTShape shape({slots / groupSize, groupSize, 1});
  shape.setOriginalSizes({1, groupSize, 1});
  // Duplicating dimension 0 lets a single encoded row select column i in all rows of the tile.
  shape.getDim(0).setFullyDuplicated();
  const TTEncoder encoder(getHeContext(), NONE);
  for (int i = 0; i < groupSize; ++i) {
    DoubleTensor column(std::vector<int>{1, groupSize, 1});
    column.at(0, i, 0) = 1;
    PTileTensor mask(getHeContext());
    encoder.encode(mask, shape, column, chainIndex);
    masks.push_back(std::move(mask));
  }
  reshapeMasks = std::move(masks);
}

// Sets the first t2 slots to 1, which selects row 0 of a 2D tile read as a vector;
// push2DSumsTo1DVec rotates it to other rows. There is no lock here, so it has to run before
// threads start using the mask. Later calls keep the existing mask and ignore chainIndex.
void TrainableXGBoost::initializeReshape2DTo1DMask(int chainIndex) const
{
  if (reshape2DTo1DMask && reshape2DTo1DMask->isPackedTensor())
    return;
  const int slots = getHeContext().slotCount();
  DoubleTensor ones(std::vector<int>{slots, 1, 1});
  for (int i = 0; i < t2() && i < slots; ++i)
    ones.at(i, 0, 0) = 1;
  TTShape shape({slots, 1, 1});
  auto mask = std::make_shared<PTileTensor>(getHeContext());
  TTEncoder(getHeContext(), NONE).encode(*mask, shape, ones, chainIndex);
  reshape2DTo1DMask = std::move(mask);
}

} // namespace norvanta
