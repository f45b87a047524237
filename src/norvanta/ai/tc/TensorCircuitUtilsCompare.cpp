/*
 * Checks computed tensors against the plain results they should match and records the outcome in
 * an AccuracyMetrics. The tile tensor overload of compareWithExpected turns its argument into a
 * logical DoubleTensor and hands it to the other overload, which broadcasts both sides to one
 * shape, measures the errors, reports them if asked, and then either throws or aggregates them.
 * compareArgmaxWithExpected judges a classification by rank instead: it appends the rank to the
 * metrics and does not throw for a wrong class.
 */
#include "norvanta/ai/tc/TensorCircuitUtils.h"

#include "norvanta/ai/tc/AccuracyMetrics.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/InternalFlags.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/CTileTensor.h"

#include <algorithm>
#include <iomanip>
#include <iostream>
#include <numeric>
#include <stdexcept>

namespace norvanta {

// Broadcasts the two tensors to one shape in place, and either or both may grow. The shorter shape
// gets leading 1s, then a dimension of size 1 is stretched to the other side's size: [3] against
// [2, 1] becomes [1, 3] against [2, 1], and both end as [2, 3]. Any other mismatch, such as 2
// against 3, fails an assertion.
void TensorCircuitUtils::makeEqualShapes(DoubleTensor& a, DoubleTensor& b)
{
  std::vector<int> shape1 = a.getShape();
  std::vector<int> shape2 = b.getShape();
  while (shape1.size() < shape2.size())
    shape1.insert(shape1.begin(), 1);
  while (shape2.size() < shape1.size())
    shape2.insert(shape2.begin(), 1);
  always_assert(shape1.size() == shape2.size());
  // Checked before either tensor changes.
  for (size_t i = 0; i < shape1.size(); ++i) {
    if (shape1[i] < shape2[i])
      always_assert(shape1[i] == 1);
    else if (shape1[i] > shape2[i])
      always_assert(shape2[i] == 1);
  }
  a.reshape(shape1);
  b.reshape(shape2);
  // shape1 and shape2 keep the sizes from before the stretching, which is enough because each
  // dimension is visited once.
  for (size_t i = 0; i < shape1.size(); ++i) {
    const int d = static_cast<int>(i);
    if (shape1[i] < shape2[i]) {
      a.resizeDim(d, shape2[i]);
      a.duplicateOverDim(d);
    } else if (shape1[i] > shape2[i]) {
      b.resizeDim(d, shape1[i]);
      b.duplicateOverDim(d);
    }
  }
}

void TensorCircuitUtils::compareWithExpected(AccuracyMetrics& metrics, const CTileTensor& actual,
                                             const TensorDimensionMapping& mapping, double scale,
                                             const DoubleTensor& expected, bool verbose,
                                             const std::string& title)
{
  compareWithExpected(metrics, extractLogicalTensor(actual, mapping, scale), expected, verbose,
                      title);
}

// Throws only when the relative and the absolute error are both out of bounds. Near zero a tiny
// absolute error can be a huge relative one: an expected 0.00001 computed as 0.001 is off by a
// factor of 100, yet by less than 0.001. For large values it is the other way round, so meeting
// either threshold is enough.
void TensorCircuitUtils::compareWithExpected(AccuracyMetrics& metrics, DoubleTensor a,
                                             const DoubleTensor& expected, bool verbose,
                                             const std::string& title)
{
  // A copy, since makeEqualShapes may reshape and stretch both of its arguments while expected has
  // to stay as it is.
  DoubleTensor e = expected;
  makeEqualShapes(a, e);
  double mse = 0;
  double maxAbs = 0;
  double maxRel = 0;
  int maxAbsIndex = 0;
  int maxRelIndex = 0;
  a.calculateError(e, mse, maxAbs, maxAbsIndex, maxRel, maxRelIndex);
  const int ne = expected.size();
  const int na = a.size();
  double sumA = 0;
  for (int i = 0; i < std::min(ne, na); ++i)
    sumA += a.at(i) * a.at(i);
  double sumE = 0;
  for (int i = 0; i < ne; ++i)
    sumE += expected.at(i) * expected.at(i);
  const double msa = sumA / na;
  const double mse0 = sumE / ne;
  // The report comes before the threshold check, so a comparison that is about to throw has
  // already shown its numbers.
  if (verbose) {
    std::ostream& out = std::cout;
    const std::streamsize precision = out.precision();
    out << std::setprecision(10);
    if (!title.empty())
      out << title << ":" << std::endl;
    out << "Actual sample: ";
    printTensor(a);
    out << "Expected sample: ";
    printTensor(e);
    out << "Comparison with plain MSE=" << mse << std::endl;
    out << "max absolute difference with plain = " << maxAbs << std::endl;
    if (maxAbs > 0)
      out << "FHE value at index " << maxAbsIndex << " = " << a.at(maxAbsIndex)
          << ", plain value at index " << maxAbsIndex << " = " << e.at(maxAbsIndex) << std::endl;
    out << "max relative error with plain = " << maxRel << std::endl;
    if (maxRel > 0)
      out << "FHE value at index " << maxRelIndex << " = " << a.at(maxRelIndex)
          << ", plain value at index " << maxRelIndex << " = " << e.at(maxRelIndex) << std::endl;
    out.precision(precision);
  }
  // A NaN error is never within a threshold.
  if (!(maxRel <= norvantaInternalFlags().intermediateNodesRelErrEps()) &&
      !(maxAbs <= norvantaInternalFlags().intermediateNodesAbsErrEps()))
    throw std::runtime_error("The FHE output is too far from the expected output");
  // Reached only by a comparison that passed, so a failed one leaves metrics unchanged. Dividing
  // the MSE by the sum of the two mean squares makes it independent of the scale of the values.
  metrics.aggregate(AccuracyMetrics(maxAbs, maxRel, mse / (msa + mse0)));
}

void TensorCircuitUtils::compareArgmaxWithExpected(AccuracyMetrics& metrics,
                                                   const DoubleTensor& plainActual,
                                                   const DoubleTensor& inputLogits, bool verbose,
                                                   const std::string& title)
{
  always_assert(plainActual.getNonTrivialDims().size() == 1);
  always_assert(inputLogits.getNonTrivialDims().size() == 1);
  always_assert(inputLogits.size() == plainActual.size());
  const int n = inputLogits.size();
  std::vector<int> order(n);
  std::iota(order.begin(), order.end(), 0);
  // Indices from the largest expected logit to the smallest, equal logits staying in index order.
  // For expected [0.1, 0.7, 0.2] the order is [1, 2, 0] and its inverse, rank, is [2, 0, 1]. An
  // actual output of [0.3, 0.2, 0.5] selects index 2, so the recorded rank is 1; rank 0 means that
  // both sides agree.
  std::stable_sort(order.begin(), order.end(),
                   [&](int x, int y) { return inputLogits.at(x) > inputLogits.at(y); });
  std::vector<int> rank(n);
  for (int r = 0; r < n; ++r)
    rank[order[r]] = r;
  int argmax = 0;
  double best = 0;
  for (int i = 0; i < n; ++i)
    if (plainActual.at(i) > best) {
      best = plainActual.at(i);
      argmax = i;
    }
  metrics.argmaxRanks.push_back(rank[argmax]);
  if (!verbose)
    return;
  std::ostream& out = std::cout;
  if (!title.empty())
    out << title << ":" << std::endl;
  // std::fixed stays set on a stream, so the flags are saved and restored along with the
  // precision.
  const std::ios_base::fmtflags flags = out.flags();
  const std::streamsize precision = out.precision();
  out << std::fixed << std::setprecision(10);
  out << " The logit selected by the FHE argmax has (0-based) index " << rank[argmax]
      << " in the sorted array of the expected input logits." << std::endl;
  out << " The index returned by the FHE argmax corresponds to a value of "
      << inputLogits.at(argmax)
      << " in the expected input logits, while the expected maximal logit has a value of "
      << inputLogits.at(order[0]) << ".";
  out.flags(flags);
  out.precision(precision);
}

} // namespace norvanta
