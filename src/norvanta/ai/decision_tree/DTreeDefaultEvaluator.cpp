/*
 * Carries out the node operations of a decision tree on encrypted tiles: comparing a value with a
 * threshold, inverting a comparison result, summing results into a score and turning a leaf's
 * score into its output. A leaf yields its value where the score is 0 and nothing where it is an
 * integer from 1 to depth. The operations check the contexts of their tiles first; the leaf output
 * then ends in a recursive product that does not repeat those checks.
 */
#include "norvanta/ai/decision_tree/DTreeDefaultEvaluator.h"
#include "norvanta/ai/decision_tree/DTreeConstantTile.h"

#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/MathUtils.h"
#include "norvanta/math/evaluator/FunctionEvaluator.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace norvanta {

namespace {

bool countsAsOne(double coefficient)
{
  // The tolerance absorbs rounding. A coefficient this near to 1 is dropped, which changes the
  // product by about a millionth at most.
  return std::abs(coefficient - 1) < 1e-6;
}

bool countsAsMinusOne(double coefficient)
{
  return std::abs(1 + coefficient) < 1e-6;
}

} // namespace

DTreeDefaultEvaluator::DTreeDefaultEvaluator(const HeContext& he, double maxDiff, int gRep,
                                             int fRep)
    : he(he), maxDiff(maxDiff), gRep(gRep), fRep(fRep)
{}

DTreeDefaultEvaluator::~DTreeDefaultEvaluator() = default;

void DTreeDefaultEvaluator::checkContext(const Tile& t, const char* operation) const
{
  if (t.getContextId() != he.getContextId())
    throw std::invalid_argument(std::string("DTreeDefaultEvaluator::") + operation +
                                ": the tile belongs to another context than the evaluator (" +
                                std::to_string(t.getContextId()) + " versus " +
                                std::to_string(he.getContextId()) + ")");
}

CTile DTreeDefaultEvaluator::compare(const CTile& x, const Tile& threshold) const
{
  checkContext(x, "compare");
  checkContext(threshold, "compare");
  FunctionEvaluator fe(he, VERBOSITY_NONE);
  return fe.compare(x, threshold, gRep, fRep, maxDiff);
}

CTile DTreeDefaultEvaluator::negateCompRes(const CTile& c) const
{
  checkContext(c, "negateCompRes");
  CTile res(c);
  // The order matters: 0.8 becomes -0.8 and then 0.2, while 0.5 stays 0.5. Adding 1 before
  // negating would give -1.8.
  res.negate();
  res.addScalar(1);
  return res;
}

void DTreeDefaultEvaluator::addScore(CTile& score, const CTile& c) const
{
  checkContext(score, "addScore");
  checkContext(c, "addScore");
  score.add(c);
}

CTile DTreeDefaultEvaluator::computeLeafOutput(const CTile& score, const Tile& leafValue,
                                               int depth) const
{
  if (depth < 0)
    throw std::invalid_argument("DTreeDefaultEvaluator::computeLeafOutput: depth must not be "
                                "negative, " + std::to_string(depth) + " given");
  checkContext(score, "computeLeafOutput");
  checkContext(leafValue, "computeLeafOutput");
  // A tree that is a single leaf has no comparison to test, so the score is checked for its
  // context but not used.
  if (depth == 0) {
    CTile res(he);
    DTreeConstantTile::encryptTile(res, leafValue);
    return res;
  }
  // The coefficient cancels what the product gives at score 0. For depth 2 it is 1/2: score 0
  // gives (-1) * (-2) / 2 = 1, while scores 1 and 2 each turn one factor into 0.
  double coefficient = 1;
  for (int i = 1; i <= depth; ++i)
    coefficient *= -1.0 / i;
  return sequenceOfMulsChecked(score, 1, depth, leafValue, true, coefficient);
}

CTile DTreeDefaultEvaluator::sequenceOfMuls(const CTile& x, int first, int last, const Tile& t,
                                            bool multiplyByTile, double coefficient) const
{
  if (first > last)
    throw std::invalid_argument("DTreeDefaultEvaluator::sequenceOfMuls: first (" +
                                std::to_string(first) + ") is greater than last (" +
                                std::to_string(last) + ")");
  if (!std::isfinite(coefficient))
    throw std::invalid_argument(
        "DTreeDefaultEvaluator::sequenceOfMuls: the coefficient must be finite");
  // Checked once before the recursion, and t even when multiplyByTile is false.
  checkContext(x, "sequenceOfMuls");
  checkContext(t, "sequenceOfMuls");
  return sequenceOfMulsChecked(x, first, last, t, multiplyByTile, coefficient);
}

CTile DTreeDefaultEvaluator::sequenceOfMulsChecked(const CTile& x, int first, int last,
                                                   const Tile& t, bool multiplyByTile,
                                                   double coefficient) const
{
  const bool withCoefficient = !countsAsOne(coefficient);
  // A split sends the coefficient left and the tile right, so both meet in one factor only when
  // the outermost call already has first == last.
  if (first == last) {
    CTile res(x);
    res.addScalar(-first);
    if (multiplyByTile)
      res.multiplyTile(t);
    if (withCoefficient) {
      if (countsAsMinusOne(coefficient))
        res.negate();
      else
        res.multiplyScalar(coefficient);
    }
    return res;
  }
  // The tile and a coefficient count as factors, so that splitting at the largest
  // power of two below the factor count keeps the product tree at ceil(log2 n) levels.
  const int n = (last - first + 1) + (multiplyByTile ? 1 : 0) + (withCoefficient ? 1 : 0);
  const int p = static_cast<int>(MathUtils::roundDownToPowerOf2(static_cast<uint64_t>(n - 1)));
  // With first 1, last 3, a tile and coefficient -1/6, n is 5 and p is 4, so m = 1 + 4 - 1 = 4
  // lies past last and becomes 3. The left half is (x - 1)(x - 2) with the coefficient, the right
  // half (x - 3) times the tile. As p is at most n - 1, m passes last by one at most, and neither
  // half is ever empty.
  int m = first + p - (withCoefficient ? 1 : 0);
  if (m > last)
    --m;
  CTile left = sequenceOfMulsChecked(x, first, m - 1, t, false, coefficient);
  CTile right = sequenceOfMulsChecked(x, m, last, t, multiplyByTile, 1.0);
  left.multiply(right);
  return left;
}

void DTreeDefaultEvaluator::save(std::ostream& out) const
{
  BinIoUtils::writeDouble(out, maxDiff);
  BinIoUtils::writeInt32(out, gRep);
  BinIoUtils::writeInt32(out, fRep);
  BinIoUtils::checkStream(out, "DTreeDefaultEvaluator::save");
}

void DTreeDefaultEvaluator::load(std::istream& in)
{
  // The reads must follow the order of the writes in save.
  const double newMaxDiff = BinIoUtils::readDouble(in);
  const int32_t max = std::numeric_limits<int32_t>::max();
  const int32_t newGRep = BinIoUtils::readInt32Checked(in, 0, max);
  const int32_t newFRep = BinIoUtils::readInt32Checked(in, 0, max);
  if (!(std::isfinite(newMaxDiff) && newMaxDiff > 0))
    throw std::runtime_error("DTreeDefaultEvaluator::load: maxDiff must be finite and "
                             "positive, the stream holds " + std::to_string(newMaxDiff));
  if (newGRep == 0 && newFRep == 0)
    throw std::runtime_error("DTreeDefaultEvaluator::load: gRep and fRep are both 0");
  // The fields change only after all reads and checks have passed.
  maxDiff = newMaxDiff;
  gRep = newGRep;
  fRep = newFRep;
}

} // namespace norvanta
