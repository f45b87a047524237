/*
 * Turns one ciphertext into indicators of its largest slots, with three independent routines that
 * replace their input by the result. The first hands the work to the pairwise tournament, the
 * second bisects for a threshold below the maximum by counting the slots above it, and the third
 * sharpens the values by repeated normalising and squaring. All of them first scale the slots into
 * the small range on which the sign, comparison and inverse approximations are run.
 */
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/math/evaluator/FunctionEvaluator.h"
#include "norvanta/math/evaluator/MinMaxEvaluator.h"

#include <cmath>
#include <iostream>
#include <stdexcept>
#include <string>

namespace norvanta {

void MinMaxEvaluator::tournamentArgmax(CTile& c, double maxDiff) const
{
  validatePositiveBound(maxDiff, "maxDiff", "MinMaxEvaluator::tournamentArgmax");
  CTile scaled = c;
  if (maxDiff != 1)
    scaled.multiplyScalar(1 / maxDiff);
  CTile ind(he);
  tournamentMax(scaled, ind, 1, he.slotCount(), 1.0);
  // The maximum that tournamentMax leaves in scaled is dropped; only the indicators reach the
  // caller.
  c = std::move(ind);
}

void MinMaxEvaluator::approxArgmax(CTile& c, int iterations, double maxVal) const
{
  NorvantaTimer::ScopedPush timer("MinMaxEvaluator::approxArgmax");
  if (iterations < 0)
    throw std::invalid_argument("MinMaxEvaluator::approxArgmax: iterations must not be "
                                "negative, got " +
                                std::to_string(iterations));
  validatePositiveBound(maxVal, "maxVal", "MinMaxEvaluator::approxArgmax");
  const int m = he.slotCount();
  if (maxVal != 1)
    c.multiplyScalar(1 / maxVal);
  CTile thr(he);
  Encoder(he).encodeEncrypt(thr, std::vector<double>(m, 0.5), -1);
  CTile tmp = c;
  for (int k = 0;; ++k) {
    thr.debugPrint("threshold", verbosity);
    tmp.sub(thr);
    tmp.debugPrint("tmp-threshold", verbosity);
    fe.signInPlace(tmp, gRep, fRep, 1.0, false);
    tmp.debugPrint("sign(tmp-threshold)", verbosity);
    // With A slots at 1 and m - A at -1, these offsets add m - 1 to the sum. The total is -1 for A
    // = 0 and at least 1 otherwise, so the next sign is not taken at zero.
    tmp.addScalar(1 - 1.0 / m);
    tmp.debugPrint("tmp after offsetting range", verbosity);
    // Every slot now holds 2A - 1 for A slots above the threshold.
    tmp.innerSum(1, m, false);
    tmp.debugPrint("tmp inner sum", verbosity);
    tmp.multiplyScalar(1.0 / (2 * m - 1));
    tmp.debugPrint("c0 * (1/(2M-1))", verbosity);
    fe.signInPlace(tmp, gRep, fRep, 1.0, false);
    tmp.debugPrint("sign(tmp * (1/(2M-1)))", verbosity);
    if (k == iterations)
      break;
    // The threshold rises when some slot lies above it and falls otherwise, by 1/4, then 1/8 and
    // so on: a largest slot of 0.6 moves it from 0.5 to 0.75.
    tmp.multiplyScalar(std::pow(0.5, k + 2));
    tmp.debugPrint("sign(tmp * (1/(2M-1))) * 0.5^{" + std::to_string(k) + "+2}", verbosity);
    thr.add(tmp);
    tmp = c;
    if (verbosity > VERBOSITY_LOW)
      std::cout << std::endl;
  }
  // The last step only lowers the threshold: sign 1 gives 0, and sign -1 gives -0.5^(iterations +
  // 1). With a largest slot of 0.6 and one iteration, 0.75 drops back to 0.5, which keeps that
  // slot above it.
  tmp.addScalar(-1);
  tmp.multiplyScalar(std::pow(0.5, iterations + 2));
  tmp.debugPrint("(final tmp - 1) * 0.5^{" + std::to_string(iterations) + "+2}", verbosity);
  thr.add(tmp);
  thr.debugPrint("threshold", verbosity);
  c.sub(thr);
  c.debugPrint("src-threshold", verbosity);
  fe.signInPlace(c, gRep, fRep, 1.0, true);
  c.debugPrint("sign(src-threshold)", verbosity);
}

void MinMaxEvaluator::argmax(CTile& c, int inverseIterations, int iterations, double scale) const
{
  NorvantaTimer::ScopedPush timer("MinMaxEvaluator::argmax");
  validatePositiveBound(scale, "scale", "MinMaxEvaluator::argmax");
  if (verbosity > VERBOSITY_LOW)
    std::cout << "Starting MinMaxEvaluator::argmax" << std::endl;
  c.debugPrint("src at start", verbosity);
  const int m = he.slotCount();
  c.multiplyScalar(1.0 / (m * scale));
  // The slots now lie in [0, 1/m], so the sum to be inverted is at most 1.
  c.addScalar(0.5 / m);
  CTile inv = c;
  for (int i = 0; i < iterations; ++i) {
    const std::string n = std::to_string(i);
    c.debugPrint("src at start of iteration #" + n, verbosity);
    inv.innerSum(1, m, false);
    inv.debugPrint("inv after inner sum iteration #" + n, verbosity);
    fe.inversePositiveWithoutScaling(inv, inverseIterations);
    inv.debugPrint("inv after inverse iteration #" + n, verbosity);
    c.multiply(inv);
    c.debugPrint("src end of iteration #" + n, verbosity);
    if (verbosity > VERBOSITY_NONE)
      std::cout << std::endl;
    // Squaring widens the gap: 0.75 and 0.25 become 0.5625 and 0.0625, which the next pass
    // normalises to 0.9 and 0.1. The squares of the last pass are not normalised again.
    c.square();
    inv = c;
  }
  c.debugPrint("result", verbosity);
}

} // namespace norvanta
