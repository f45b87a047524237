/*
 * Moves the samples chosen by an indicator of 0s and 1s to the top rows while the indicator stays
 * encrypted. The client's plain data is encrypted with one column per sample; for each sample a
 * one-hot row selector is derived from the indicator, multiplied by that sample's features and
 * added to an accumulator, which is transposed at the end. The selectors must be built in sample
 * order, since from the third on each needs its predecessor.
 */
#include "norvanta/ai/psi_federated_learning/RtsPsiManager.h"
#include "norvanta/base/CallNames.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/math/evaluator/TTFunctionEvaluator.h"
#include "norvanta/math/tiletensor/CTileTensor.h"

#include <iostream>
#include <stdexcept>
#include <string>

namespace norvanta {

// Sample i goes to row c_i = x_0 + ... + x_(i-1) when x_i = 1. Layer i of the partial-sum
// indicators is the one-hot vector of c_i; multiplied by x_i and spread over a tile it
// selects column c_i of the transposed output for sample i's features.
void RtsPsiManager::compaction(CTileTensor& res, const CTileTensor& finalIndicatorVector) const
{
  NorvantaTimer::ScopedPush timer("RtsPsiManager::compaction");
  checkContext(finalIndicatorVector, flHe, "compaction", "indicator vector");
  checkContext(res, flHe, "compaction", "output tile tensor");
  TTFunctionEvaluator evaluator(flHe);
  // Layer one first: its checks refuse a vector that is not a column of two or more
  // entries before anything else is done.
  CTileTensor one(flHe);
  evaluator.partialSumsIndicatorsGetLayerOne(one, finalIndicatorVector);
  const int n = finalIndicatorVector.getShape().getDim(0).getOriginalSize();
  if (static_cast<size_t>(n) != uids.size())
    throw std::invalid_argument(callName("RtsPsiManager::compaction") +
                                " - the indicator vector has " + std::to_string(n) +
                                " entries for " +
                                std::to_string(uids.size()) + " samples");
  if (verbosity >= VERBOSITY_LOW)
    std::cout << "Running RtsPsiManager::compaction..." << std::endl << std::endl;

  TTEncoder flEncoder(flHe, NONE);
  // On the transposed data a tile covers slotCount features of a single sample: with 1024 slots,
  // 3000 features take three tiles per sample, and column i can be sliced out alone.
  const TTShape dataShape({flHe.slotCount(), 1});
  DoubleTensor transposed = data;
  transposed.transpose();
  if (verbosity >= VERBOSITY_DETAILED)
    transposed.debugPrint("Transposed data DoubleTensor", VERBOSITY_REGULAR);
  CTileTensor dt(flHe);
  flEncoder.encodeEncrypt(dt, dataShape, transposed, -1);
  CTileTensor acc(flHe);
  flEncoder.encodeEncrypt(acc, dataShape.getWithDuplicatedDims({0, 1}), 0.0, -1);
  if (verbosity >= VERBOSITY_DETAILED) {
    acc.debugPrint("empty res", VERBOSITY_REGULAR);
    dt.debugPrint("transposedDataTensor", VERBOSITY_REGULAR);
  }

  CTileTensor vert(flHe);
  evaluator.reshapeVectorHorizontalToVertical(vert, finalIndicatorVector);
  CTileTensor layer(flHe);
  // For the indicator (1, 0, 1) the layers point at rows 0, 1 and 1: sample 0 lands in row 0,
  // sample 1 is multiplied by 0, sample 2 lands in row 1, and row 2 stays zero.
  for (int i = 0; i < n; ++i) {
    if (i == 0) {
      evaluator.partialSumsIndicatorsGetLayerZero(layer, finalIndicatorVector);
    } else if (i == 1) {
      layer = one;
    } else {
      CTileTensor next(flHe);
      evaluator.partialSumsIndicatorsGetLayer(next, one, layer, i);
      layer = std::move(next);
    }
    const std::string name = "LLayer #" + std::to_string(i);
    if (verbosity >= VERBOSITY_DETAILED)
      layer.debugPrint(name + " after reshape", VERBOSITY_REGULAR);
    CTileTensor tmp = vert.getSlice(1, i, 1);
    const CTileTensor layerSlice = layer.getSlice(0, 0, 1);
    if (verbosity >= VERBOSITY_DETAILED)
      layerSlice.debugPrint("currLayer slice", VERBOSITY_REGULAR);
    tmp.multiply(layerSlice);
    if (verbosity >= VERBOSITY_DETAILED)
      tmp.debugPrint(name + " after multiply with currLayer slice", VERBOSITY_REGULAR);
    // The order matters: the dimension stops being interleaved, the slots beside the value are
    // cleared, and only then is the value copied along the tile, so that no leftovers mix into the
    // copies.
    tmp.setDimInterleaved(0, false);
    if (verbosity >= VERBOSITY_DETAILED)
      tmp.debugPrint(name + " setting dim 0 to being not interleaved", VERBOSITY_REGULAR);
    tmp.clearUnknowns();
    if (verbosity >= VERBOSITY_DETAILED)
      tmp.debugPrint(name + " after clear unknown over dim 0", VERBOSITY_REGULAR);
    tmp.duplicateOverDim(0);
    if (verbosity >= VERBOSITY_DETAILED)
      tmp.debugPrint(name + " after duplicate over dim 0", VERBOSITY_REGULAR);
    // Features (5, 7) times the selector (0, 1, 0) give a 2 x 3 block whose column 1 is (5, 7) and
    // whose other columns are zero.
    tmp.multiply(dt.getSlice(1, i, 1));
    acc.add(tmp);
    if (verbosity >= VERBOSITY_DETAILED)
      acc.debugPrint("Current sorted data (transposed)", VERBOSITY_REGULAR);
  }
  if (verbosity >= VERBOSITY_DETAILED)
    acc.debugPrint("Final sorted data (transposed)", VERBOSITY_REGULAR);
  acc.reorderDims({1, 0});
  if (verbosity >= VERBOSITY_REGULAR)
    acc.debugPrint("Output CTileTensor", static_cast<Verbosity>(verbosity));
  res = std::move(acc);
}

} // namespace norvanta
