/*
 * Compares an encrypted table of another client with this client's UIDs, and later turns the
 * answers of the other clients about this client's own table into one indicator. Permutation and
 * pads are recomputed from the shared secret and the ids on each side, so the ids and the slot
 * order must agree between the maker of a vector and its reader. Both methods check their
 * arguments first, do the heavy work in OpenMP loops on local tensors, and move the result into
 * the output as the last step.
 */
#include "norvanta/ai/psi_federated_learning/PsiLayouts.h"
#include "norvanta/base/CallNames.h"
#include "norvanta/ai/psi_federated_learning/RtsPsiManager.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/base/OmpExceptionCatcher.h"
#include "norvanta/math/evaluator/BitwiseEvaluator.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/PTileTensor.h"

#include <algorithm>
#include <array>
#include <iostream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

namespace norvanta {

void RtsPsiManager::generateIndicatorVector(uint8_t sourceRtsId, CTileTensor& res,
                                            const CTileTensor& maskedHashTable) const
{
  NorvantaTimer::ScopedPush timer("RtsPsiManager::generateIndicatorVector");
  checkContext(maskedHashTable, psiHe, "generateIndicatorVector", "hash table");
  checkContext(res, psiHe, "generateIndicatorVector", "output tile tensor");
  maskedHashTable.validatePacked();
  if (maskedHashTable.getShape().getNumDims() != 2)
    throw std::invalid_argument(
        callName("RtsPsiManager::generateIndicatorVector") +
        " - the hash table must have two dimensions");
  if (verbosity >= VERBOSITY_LOW)
    std::cout << "Running RtsPsiManager::generateIndicatorVector..." << std::endl << std::endl;
  if (verbosity >= VERBOSITY_REGULAR)
    maskedHashTable.debugPrint("Given masked hash table", static_cast<Verbosity>(verbosity));

  // The argument stays untouched, so the mask is taken off a copy. Applying the source's pad a
  // second time cancels it: a bit 1 masked with 1 arrives as 0, and 0 XOR 1 is 1 again.
  CTileTensor t = maskedHashTable;
  xorWithOtp(t, sourceRtsId, 1);
  if (verbosity >= VERBOSITY_REGULAR)
    t.debugPrint("Unmasked hash table", static_cast<Verbosity>(verbosity));
  const TTShape& tableShape = t.getShape();
  const std::vector<int> tableSizes = tableShape.getOriginalSizes();

  TTShape resShape = tableShape;
  // One result bit per slot: a table of 8 slots and 16 bits, [8, 16], gives a vector [8, 1], the
  // shape that the product over dim 1 leaves.
  resShape.getDim(1).setOriginalSize(1, false);
  CTileTensor acc(psiHe);
  // Zero is neutral for both ways of merging below, the OR and the addition.
  encoder.encodeEncrypt(acc, resShape, DoubleTensor(resShape.getOriginalSizes()), -1);
  if (verbosity >= VERBOSITY_DETAILED)
    acc.debugPrint("Indicators vector after init", VERBOSITY_REGULAR);

  // K cannot know which candidate slot the source chose, so each UID goes into both;
  // UIDs whose candidates overlap go to separate sub-tables so that none overwrites
  // another, and each sub-table takes at least the smallest UID left.
  const uint64_t g = static_cast<uint64_t>(tableSizes[0]);
  std::vector<uint64_t> perm;
  // Size and id are those of the source's table, not of this client's, so that the candidate slots
  // computed here are the ones the source chose from.
  generateRandomPerm(perm, g, sourceRtsId);
  std::vector<uint64_t> remaining(uids);
  std::sort(remaining.begin(), remaining.end());
  // Duplicates must go: a repeated UID would collide with itself, land in a second sub-table and
  // be counted twice in the arithmetic sum, giving 2 instead of 1. The sort before it brings equal
  // values together, as std::unique needs.
  remaining.erase(std::unique(remaining.begin(), remaining.end()), remaining.end());
  std::vector<std::array<uint64_t, 2>> slotsOf(remaining.size());
  for (size_t k = 0; k < remaining.size(); ++k)
    candidateSlots(remaining[k], perm, slotsOf[k].data());
  std::vector<size_t> left(remaining.size());
  for (size_t k = 0; k < left.size(); ++k)
    left[k] = k;
  std::vector<DoubleTensor> subTables;
  while (!left.empty()) {
    DoubleTensor x(tableSizes);
    std::vector<bool> occupied(g, false);
    std::vector<size_t> later;
    for (size_t k : left) {
      const auto& slots = slotsOf[k];
      // With candidates A {1, 4}, B {4, 6} and C {2, 6}, the first sub-table takes A, puts B off
      // because slot 4 is taken, and still takes C; B goes into the second. Both slots are tested
      // before either is marked, so a UID whose two candidates coincide fits as well.
      if (occupied[slots[0]] || occupied[slots[1]]) {
        later.push_back(k);
        continue;
      }
      for (uint64_t s : slots) {
        occupied[s] = true;
        uidToBin(x, s, remaining[k]);
      }
    }
    subTables.push_back(std::move(x));
    left = std::move(later);
  }

  std::mutex accLock;
  // An exception may not leave an OpenMP parallel region, so each iteration runs inside the
  // catcher and a failure is raised again after the loop, before the incomplete acc can be used.
  OmpExceptionCatcher catcher;
  const int numSubTables = static_cast<int>(subTables.size());
#pragma omp parallel for schedule(dynamic)
  for (int k = 0; k < numSubTables; ++k)
    catcher.run([&] {
      // Bitwise operands meet at one chain index; the arithmetic path aligns by itself.
      CTileTensor e(psiHe);
      encoder.encodeEncrypt(e, tableShape, subTables[static_cast<size_t>(k)],
                            bitwiseEvaluator ? t.getChainIndex() : -1);
      if (verbosity >= VERBOSITY_DETAILED)
        e.debugPrint("tmp hash table", VERBOSITY_REGULAR);
      if (bitwiseEvaluator) {
        e.applyBitwiseMethod(t, *bitwiseEvaluator, &BitwiseEvaluator::bitwiseXnor,
                             OTHER_ACTION_TYPE);
      } else {
        // 1 - (e - t)^2 is the equality of two bits.
        e.sub(t);
        e.square();
        // Equal bits go 0, -1, 1 through these steps; different bits go 1, 0, 0.
        e.addScalar(-1, false);
        e.multiplyScalar(-1);
      }
      if (verbosity >= VERBOSITY_DETAILED)
        e.debugPrint("XNORed hash tables", VERBOSITY_REGULAR);
      // The product over the bits of a row is 1 only if all of them agree: 1011 against 1001 gives
      // 1, 1, 0, 1 and so 0. A row of zeros on both sides agrees too, which is why slots empty in
      // both tables yield 1.
      e.multiplyOverDim(1);
      if (verbosity >= VERBOSITY_DETAILED)
        e.debugPrint("After multiply over dim", VERBOSITY_REGULAR);
      // At a slot that holds a UID of the source at most one sub-table matches, so the
      // sum equals the OR there; at an empty slot it may exceed 1, which does no harm
      // since the rearrangement reads only the slots that hold the source's UIDs.
      std::lock_guard<std::mutex> guard(accLock);
      if (bitwiseEvaluator) {
        // Whichever operand has the higher chain index is brought down to the other's. This is
        // tested at each merge, because acc's index can change from one to the next.
        if (acc.getChainIndex() > e.getChainIndex())
          acc.setChainIndex(e.getChainIndex());
        else if (e.getChainIndex() > acc.getChainIndex())
          e.setChainIndex(acc.getChainIndex());
        acc.applyBitwiseMethod(e, *bitwiseEvaluator, &BitwiseEvaluator::bitwiseOr,
                               OTHER_ACTION_TYPE);
      }
      else
        acc.add(e);
      if (verbosity >= VERBOSITY_DETAILED)
        acc.debugPrint("Current indicators vector", VERBOSITY_REGULAR);
    });
  catcher.rethrow();

  acc.clearUnknowns();
  if (verbosity >= VERBOSITY_DETAILED)
    acc.debugPrint("Final indicators vector", VERBOSITY_REGULAR);
  xorWithOtp(acc, rtsId, 2, sourceRtsId);
  if (verbosity >= VERBOSITY_REGULAR)
    acc.debugPrint("Output masked indicators vector", static_cast<Verbosity>(verbosity));
  res = std::move(acc);
}

// Entry l of a rearranged vector comes from slot uidsMapping[l], so its pad bit must come from
// there too: a mapping of (5, 0, 3) picks pad entries 5, 0 and 3. The pad is generated for the
// whole table of 2n slots first, as the maker of the vector did.
DoubleTensor RtsPsiManager::reorderedIndicatorPad(uint8_t id) const
{
  const int n = static_cast<int>(uids.size());
  DoubleTensor pad({2 * n, 1});
  generateOtp(pad, id, 2, rtsId);
  DoubleTensor reordered({n, 1});
  for (int l = 0; l < n; ++l)
    reordered.at(l, 0) = pad.at(static_cast<int>(uidsMapping[static_cast<size_t>(l)]), 0);
  return reordered;
}

void RtsPsiManager::multiplyIndicatorVectors(
    CTileTensor& res, const std::vector<uint8_t>& rtssIds,
    const std::vector<CTileTensor>& maskedIndicatorVectors) const
{
  NorvantaTimer::ScopedPush timer("RtsPsiManager::multiplyIndicatorVectors");
  if (maskedIndicatorVectors.empty())
    throw std::invalid_argument(callName("RtsPsiManager::multiplyIndicatorVectors") +
                                " - no indicator vectors");
  if (rtssIds.size() != maskedIndicatorVectors.size())
    throw std::invalid_argument(callName("RtsPsiManager::multiplyIndicatorVectors") + " - " +
                                std::to_string(rtssIds.size()) + " ids for " +
                                std::to_string(maskedIndicatorVectors.size()) + " vectors");
  std::set<uint8_t> seen;
  for (uint8_t id : rtssIds) {
    if (id == rtsId)
      throw std::invalid_argument(callName("RtsPsiManager::multiplyIndicatorVectors") +
                                  " - a vector of this client's own id " + std::to_string(id));
    if (!seen.insert(id).second)
      throw std::invalid_argument(callName("RtsPsiManager::multiplyIndicatorVectors") + " - id " +
                                  std::to_string(id) + " is given twice");
  }
  for (const CTileTensor& v : maskedIndicatorVectors) {
    checkContext(v, flHe, "multiplyIndicatorVectors", "indicator vector");
    v.validatePacked();
  }
  checkContext(res, flHe, "multiplyIndicatorVectors", "output tile tensor");
  if (verbosity >= VERBOSITY_LOW)
    std::cout << "Running RtsPsiManager::multiplyIndicatorVectors..." << std::endl << std::endl;

  TTEncoder flEncoder(flHe, NONE);
  const int count = static_cast<int>(maskedIndicatorVectors.size());
  // Each slot exists before the loop starts, so every thread writes its own element and no lock is
  // needed.
  std::vector<CTileTensor> v(static_cast<size_t>(count), CTileTensor(flHe));
  OmpExceptionCatcher catcher;
#pragma omp parallel for schedule(dynamic)
  for (int i = 0; i < count; ++i)
    catcher.run([&] {
      CTileTensor& vi = v[static_cast<size_t>(i)];
      vi = maskedIndicatorVectors[static_cast<size_t>(i)];
      if (verbosity >= VERBOSITY_DETAILED)
        vi.debugPrint("#" + std::to_string(i + 1) + " given masked indicators vector",
                      VERBOSITY_REGULAR);
      PTileTensor pad(flHe);
      flEncoder.encode(pad, vi.getShape(), reorderedIndicatorPad(rtssIds[static_cast<size_t>(i)]),
                       -1);
      // For bits, the squared difference is the XOR: masked 0 with pad 1 gives (-1)^2 = 1, masked
      // 1 with pad 1 gives 0. This takes one multiplication before the tree begins.
      vi.subPlain(pad);
      vi.square();
      if (verbosity >= VERBOSITY_DETAILED)
        vi.debugPrint("Unmasked indicators vector", VERBOSITY_REGULAR);
    });
  catcher.rethrow();

  // A balanced tree keeps the depth at ceil(log2 N).
  for (int b = 1; b < count; b *= 2) {
#pragma omp parallel for schedule(dynamic)
    // With five vectors, step 1 multiplies 1 into 0 and 3 into 2, step 2 multiplies 2 into 0, and
    // step 4 multiplies 4 into 0. Pairs within a step share no element, so they can run in
    // parallel; a vector without a partner waits for a later step. The product ends in v[0], and a
    // single vector passes through unchanged.
    for (int i = 0; i < count; i += 2 * b)
      catcher.run([&] {
        if (i + b < count)
          v[static_cast<size_t>(i)].multiply(v[static_cast<size_t>(i + b)]);
      });
    catcher.rethrow();
  }

  CTileTensor out = std::move(v[0]);
  // The samples whose UIDs found no slot read slot 0's bits: they are set to 0.
  if (!uninsertedUids.empty()) {
    DoubleTensor mask({static_cast<int>(uids.size()), 1});
    for (size_t l = 0; l < uids.size(); ++l)
      mask.at(static_cast<int>(l), 0) = inserted[l] ? 1.0 : 0.0;
    PTileTensor encodedMask(flHe);
    flEncoder.encode(encodedMask, out.getShape(), mask, -1);
    out.multiplyPlain(encodedMask);
  }
  if (verbosity >= VERBOSITY_REGULAR)
    out.debugPrint("res", static_cast<Verbosity>(verbosity));
  res = std::move(out);
}

} // namespace norvanta
