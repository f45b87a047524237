/*
 * Computes slot-wise minima and maxima of encrypted values, with indicators telling which input
 * won, from an approximate sign of the difference. The pairwise max and min rest on
 * signAndAbsDiff. The list version of min plays a knockout among tiles and then multiplies the
 * match outcomes along each candidate's path, while tournamentMax plays one among the slots of a
 * single tile. Indicator lets outcomes that are constants join those products without a ciphertext
 * multiplication.
 */
#include "norvanta/math/evaluator/MinMaxEvaluator.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/math/evaluator/FunctionEvaluator.h"
#include "norvanta/base/MathUtils.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace norvanta {

MinMaxEvaluator::Indicator::Indicator(const HeContext& he) : he(he), tile(he) {}

// An indicator is in exactly one state: constant one, constant zero, or an encrypted tile. Whoever
// fills the tile must clear both flags, and whoever sets a flag must leave the tile empty.
void MinMaxEvaluator::Indicator::validate() const
{
  int numSetFlags = (isOne ? 1 : 0) + (isZero ? 1 : 0) + (tile.isEmpty() ? 0 : 1);
  always_assert(numSetFlags == 1);
}

void MinMaxEvaluator::Indicator::negate()
{
  validate();
  if (isOne) {
    isOne = false;
    isZero = true;
  } else if (isZero) {
    isZero = false;
    isOne = true;
  } else {
    // Computes 1 - x, which swaps 0 and 1.
    tile.negate();
    tile.addScalar(1);
  }
}

// A constant one leaves the other factor as it is and a constant zero absorbs it; only two
// encrypted factors cost a ciphertext product.
void MinMaxEvaluator::Indicator::multiply(const Indicator& other)
{
  validate();
  other.validate();
  if (other.isOne)
    return;
  if (other.isZero) {
    isZero = true;
    isOne = false;
    // The old tile is dropped, otherwise two states would be set at once.
    tile = CTile(he);
    return;
  }
  if (isZero)
    return;
  if (isOne)
    tile = other.tile;
  else
    tile.multiply(other.tile);
  isOne = false;
  isZero = false;
}

void MinMaxEvaluator::Indicator::multiplyNeg(const Indicator& other)
{
  // Works on a copy, since the same match outcome is needed unnegated by other candidates.
  Indicator neg(other);
  neg.negate();
  multiply(neg);
}

MinMaxEvaluator::MinMaxEvaluator(const HeContext& he, const FunctionEvaluator& fe,
                                 Verbosity verbosity)
    : he(he), fe(fe), verbosity(verbosity)
{
  signOptimizer.calculateSignAccuracyTable();
}

// Values are stored unchecked; negative ones are rejected by checkArgs at the next operation.
void MinMaxEvaluator::setSignParameters(int gRep, int fRep)
{
  this->gRep = gRep;
  this->fRep = fRep;
}

void MinMaxEvaluator::checkArgs(const CTile& a, const CTile& b, double maxAbsDiff,
                                const char* op) const
{
  if (gRep < 0)
    throw std::invalid_argument("Invalid gRep");
  if (fRep < 0)
    throw std::invalid_argument("Invalid fRep");
  validatePositiveBound(maxAbsDiff, "maxAbsDiff", op);
  if (a.getContextId() != he.getContextId() || b.getContextId() != he.getContextId())
    throw std::invalid_argument(std::string(op) +
                                ": the tiles must belong to the evaluator's context");
}

// Leaves s as the approximate sign of a - b and d as (a - b) * s, which approximates |a - b|. For
// a = 3 and b = 5, d is first -2, s is -1 and d ends as 2.
void MinMaxEvaluator::signAndAbsDiff(CTile& s, CTile& d, const CTile& a, const CTile& b,
                                     double maxAbsDiff) const
{
  d = a;
  d.sub(b);
  s = fe.sign(d, gRep, fRep, maxAbsDiff, false);
  d.multiply(s);
}

// Uses max = (a + b + |a - b|) / 2. For 3 and 5 that is (8 + 2) / 2 = 5. With delayMulByHalf the
// result stays doubled, here 10, and the caller must account for the factor.
void MinMaxEvaluator::max(CTile& res, CTile& indicator, const CTile& a, const CTile& b,
                          double maxAbsDiff, bool delayMulByHalf) const
{
  NorvantaTimer::ScopedPush timer("MinMaxEvaluator::max");
  checkArgs(a, b, maxAbsDiff, "MinMaxEvaluator::max");
  CTile s(he), d(he);
  signAndAbsDiff(s, d, a, b, maxAbsDiff);
  CTile r(a);
  r.add(b);
  r.add(d);
  if (!delayMulByHalf)
    r.multiplyScalar(0.5);
  // Maps the sign from -1..1 to 0..1: 1 where a is larger, 0 where b is, and 0.5 for a sign of 0.
  s.multiplyScalar(0.5);
  s.addScalar(0.5);
  res = std::move(r);
  indicator = std::move(s);
}

void MinMaxEvaluator::min(CTile& res, CTile& indicator, const CTile& a, const CTile& b,
                          double maxAbsDiff, bool delayMulByHalf) const
{
  NorvantaTimer::ScopedPush timer("MinMaxEvaluator::min(...const CTile& a, const CTile& b...)");
  checkArgs(a, b, maxAbsDiff, "MinMaxEvaluator::min");
  CTile s(he), d(he);
  signAndAbsDiff(s, d, a, b, maxAbsDiff);
  CTile r(a);
  r.add(b);
  r.sub(d);
  if (!delayMulByHalf)
    r.multiplyScalar(0.5);
  // Negated first, so that 1 marks the slots where a is the smaller one.
  s.negate();
  s.multiplyScalar(0.5);
  s.addScalar(0.5);
  res = std::move(r);
  indicator = std::move(s);
}

void MinMaxEvaluator::min(CTile& res, Indicator& indicator, const CTile& a, const CTile& b,
                          double maxAbsDiff, bool delayMulByHalf) const
{
  min(res, indicator.tile, a, b, maxAbsDiff, delayMulByHalf);
  // The tile now carries the value, so both constants are cleared to keep a single state.
  indicator.isOne = false;
  indicator.isZero = false;
}

void MinMaxEvaluator::min(CTile& res, std::vector<CTile>& indicators, const std::vector<CTile>& cs,
                          double maxAbsDiff) const
{
  NorvantaTimer::ScopedPush timer("MinMaxEvaluator::min(...const vector<CTile>& cs...)");
  int n = static_cast<int>(cs.size());
  if (n == 0)
    throw std::invalid_argument("MinMaxEvaluator::min: the list of tiles is empty");
  for (const auto& c : cs)
    checkArgs(c, c, maxAbsDiff, "MinMaxEvaluator::min");
  std::vector<CTile> outIndicators(n, CTile(he));
  if (n == 1) {
    CTile r(cs[0]);
    Encoder enc(he);
    enc.encodeEncrypt(outIndicators[0], std::vector<double>(he.slotCount(), 1.0),
                      r.getChainIndex());
    res = std::move(r);
    indicators = std::move(outIndicators);
    return;
  }
  // N / 2 is less than n, so in the first round every j has a real tile and only its opponent j +
  // half may be missing. With n = 5, N is 8: tile 0 meets tile 4, and 1 to 3 advance unopposed.
  int N = static_cast<int>(MathUtils::roundUpToPowerOf2(n));
  std::vector<CTile> mins(n, CTile(he));
  // cmp[i] is the outcome of the one match in which position i is the upper player, 1 where the
  // lower player has the smaller value. Entries with i >= n stay as constructed, which relies on a
  // new Indicator standing for one.
  std::vector<Indicator> cmp(N, Indicator(he));
  std::vector<Indicator> acc(N, Indicator(he));
  bool first = true;
  for (int h = N; h >= 2; h /= 2) {
    int half = h / 2;
    const std::vector<CTile>& cand = first ? cs : mins;
    // Results go to a separate vector because cand may refer to mins.
    std::vector<CTile> next(mins);
    for (int j = 0; j < half; ++j) {
      int i = j + half;
      if (i < n)
        min(next[j], cmp[i], cand[j], cand[i], maxAbsDiff, false);
      else
        next[j] = cand[j];
    }
    mins = std::move(next);
    first = false;
  }
  // Follows candidate k through the rounds, multiplying in each outcome as seen from its side.
  // With n = 4, candidate 3 gets (1 - cmp[3]) * (1 - cmp[1]) and candidate 2 gets (1 - cmp[2]) *
  // cmp[1].
  for (int k = 0; k < n; ++k) {
    int h = N, idx = k;
    while (h > 1) {
      int half = h / 2;
      if (idx < half)
        acc[k].multiply(cmp[idx + half]);
      else {
        acc[k].multiplyNeg(cmp[idx]);
        idx -= half;
      }
      h = half;
    }
    // Every path ends at cmp[1], a match that is played whenever n >= 2, so the product is an
    // encrypted tile and not a constant.
    outIndicators[k] = acc[k].tile;
  }
  res = std::move(mins[0]);
  indicators = std::move(outIndicators);
}

// Within each block of endRot slots, finds the maximum over slots startRot apart and writes it to
// all of them; indicators marks the winning slot. Slots 3,7,5,2 with rotations 1 and 2 become
// 7,7,5,5 and then 7,7,7,7. The stage indicators 0,1,1,0 and 1,1,0,0 multiply to 0,1,0,0. If
// startRot equals endRot no stage runs and indicators is an empty tile.
void MinMaxEvaluator::tournamentMax(CTile& c, CTile& indicators, int startRot, int endRot,
                                    double maxAbsDiff) const
{
  always_assert(MathUtils::isPowerOf2(startRot));
  always_assert(MathUtils::isPowerOf2(endRot));
  if (endRot > he.slotCount())
    throw std::invalid_argument("MinMaxEvaluator::tournamentMax: endRot (" +
                                std::to_string(endRot) + ") exceeds the slot count (" +
                                std::to_string(he.slotCount()) + ")");
  checkArgs(c, c, maxAbsDiff, "MinMaxEvaluator::tournamentMax");
  Encoder enc(he);
  CTile cur(c);
  CTile ind(he);
  for (int rot = startRot; rot < endRot; rot *= 2) {
    CTile r(cur);
    r.rotate(rot);
    CTile mx(he), stageInd(he);
    max(mx, stageInd, cur, r, maxAbsDiff, false);
    // Only the lower half of each block of 2 * rot slots compares the intended pair, s with s +
    // rot; the mask removes the rest.
    std::vector<double> maskVals(he.slotCount());
    for (int s = 0; s < he.slotCount(); ++s)
      maskVals[s] = (s % (2 * rot)) < rot ? 1.0 : 0.0;
    PTile mask(he);
    enc.encode(mask, maskVals, std::max(r.getChainIndex(), mx.getChainIndex()));
    mx.multiplyPlain(mask);
    cur = mx;
    // Copies the winners to the upper half, so the next stage finds them in both halves.
    cur.rotate(-rot);
    cur.add(mx);
    stageInd.multiplyPlain(mask);
    // Upper slots win where lower ones lose: mask - stageInd is 1 - outcome on the lower half and
    // 0 elsewhere, and the rotation moves it to the upper half.
    CTile t(stageInd);
    t.negate();
    t.addPlain(mask);
    t.rotate(-rot);
    stageInd.add(t);
    if (ind.isEmpty())
      ind = std::move(stageInd);
    else
      ind.multiply(stageInd);
  }
  c = std::move(cur);
  indicators = std::move(ind);
}

} // namespace norvanta
