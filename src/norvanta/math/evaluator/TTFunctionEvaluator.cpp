/*
 * Evaluates polynomials, sigmoids, signs, comparisons, ReLU, GELU, inverses and Lagrange basis
 * polynomials on encrypted tile tensors, mostly in place. Methods check that their tensors belong
 * to this evaluator's context, then run a FunctionEvaluator routine on each tile in parallel or
 * combine whole tensors by additions and multiplications. Multiplications use up the chain index,
 * so many methods bootstrap a tensor before a step that needs more levels than remain. The sign
 * steps also serve compare and GELU, and the inverses multiply up correction factors that tend to
 * 1. Inputs must lie within the bounds the caller passes, since the approximations hold only
 * there.
 */
#include "norvanta/math/evaluator/TTFunctionEvaluator.h"

#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/OmpExceptionCatcher.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/base/MathUtils.h"
#include "norvanta/math/tiletensor/PTileTensor.h"
#include "norvanta/math/tiletensor/TTEncoder.h"
#include "norvanta/hebase/bootstrap/BootstrapEvaluator.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>

namespace norvanta {

// The context is held by reference, which the address comparisons in checkContext and checkOutput
// depend on, so it must outlive this evaluator.
TTFunctionEvaluator::TTFunctionEvaluator(const HeContext& he) : he(he), fe(he, VERBOSITY_NONE) {}

TTFunctionEvaluator::~TTFunctionEvaluator() = default;

// Contexts are compared by address, so a separate context with equal settings is refused too.
void TTFunctionEvaluator::checkContext(const TileTensor& t, const char* operation) const
{
  t.validatePacked();
  if (&t.getHeContext() != &he)
    throw std::invalid_argument(std::string(operation) +
                                ": the tile tensor belongs to another context");
}

// Unlike checkContext this does not ask for a packed tensor, because the previous content of an
// output is replaced and never read.
void TTFunctionEvaluator::checkOutput(const CTileTensor& res, const char* operation) const
{
  if (&res.getHeContext() != &he)
    throw std::invalid_argument(std::string(operation) +
                                ": the output tile tensor belongs to another context");
}

// Calls f once per used tile, possibly on several threads, so f may change its own tile but must
// only read what it captures. An exception cannot leave an OpenMP loop, hence the catcher, which
// passes it on after the loop; by then other tiles may already have been changed.
void TTFunctionEvaluator::forEachTile(CTileTensor& src, const std::function<void(CTile&)>& f) const
{
  const int n = src.getNumUsedTiles();
  OmpExceptionCatcher catcher;
#pragma omp parallel for schedule(static) if (src.shouldParallelize())
  for (int i = 0; i < n; ++i)
    catcher.run([&] { f(src.getTileByFlatIndex(i)); });
  catcher.rethrow();
}

// Refreshes x unless depth levels can be spent and still leave it at or above the minimum index
// for bootstrapping. With a minimum of 2 and depth 3, index 4 is bootstrapped and index 5 is not.
void TTFunctionEvaluator::bootstrapAheadOfUncomposedComputationOfGivenDepth(CTileTensor& x,
                                                                           int depth)
{
  const HeContext& ctx = x.getHeContext();
  if (ctx.getBootstrappable() &&
      x.getChainIndex() < ctx.getMinChainIndexForBootstrapping() + depth)
    x.bootstrap();
}

// ------------------------------------------------------------- polynomials

void TTFunctionEvaluator::polyEvalInPlace(CTileTensor& src, const std::vector<double>& coefs,
                                          EvalType type) const
{
  NorvantaTimer::ScopedPush timer(
      "TTFunctionEvaluator::polyEvalInPlace(CTileTensor, vector<double>, EvalType)");
  checkContext(src, "polyEvalInPlace");
  if (coefs.empty())
    throw std::out_of_range("polyEvalInPlace: the polynomial has no coefficients");
  FunctionEvaluator::validateCoefficients(coefs, "polyEvalInPlace");
  std::vector<double> copy = coefs;
  // The constant term is taken out and added to the whole tensor at the end: {0.5, 2, 3} is
  // evaluated on the tiles as 2x + 3x^2, and 0.5 is added afterwards.
  const double c0 = copy[0];
  const bool addC0 = !MathUtils::isEqual(c0, 0);
  if (addC0)
    copy[0] = 0;
  // A polynomial without a non-constant term is refused before the tensor changes.
  FunctionEvaluator::polyEvalGetMaxExponent(copy);
  // The first tile decides for all of them. Bootstrapping the whole tensor here, rather than
  // single tiles inside the parallel loop, keeps the tiles at one common chain index.
  if (fe.polyEvalNeedBs(src.getTileByFlatIndex(0), static_cast<int>(copy.size()),
                        type != PATERSONSTOCKMAYER))
    src.bootstrap();
  forEachTile(src, [&](CTile& t) { fe.polyEvalInPlace(t, copy, type); });
  if (addC0)
    src.addScalar(c0, true);
}

void TTFunctionEvaluator::polyEvalInPlace(CTileTensor& src, const std::vector<CTile>& coefs,
                                          bool normalized) const
{
  NorvantaTimer::ScopedPush timer(
      "TTFunctionEvaluator::polyEvalInPlace(CTileTensor, vector<CTile>, bool)");
  checkContext(src, "polyEvalInPlace");
  if (coefs.empty())
    throw std::invalid_argument("polyEvalInPlace: the polynomial has no coefficients");
  for (const CTile& c : coefs)
    if (&c.getHeContext() != &he)
      throw std::invalid_argument("polyEvalInPlace: a coefficient belongs to another context");
  // The free coefficient in every used slot and 0 elsewhere: its tile times a mask
  // of the used slots of each tile. The mask is known whatever src's unused slots hold
  // (a convolution or a matrix product leaves them unknown), and the sum stays unknown
  // there.
  TTShape shape = src.getShape();
  shape.clearUnknowns();
  DoubleTensor ones(shape.getOriginalSizes());
  ones.setVal(1);
  PTileTensor mask(he);
  TTEncoder(he).encode(mask, shape, ones, coefs[0].getChainIndex());
  std::vector<CTile> freeTiles(src.getNumUsedTiles(), coefs[0]);
  for (int i = 0; i < src.getNumUsedTiles(); ++i)
    freeTiles[i].multiplyPlain(mask.getTileByFlatIndex(i));
  CTileTensor free = CTileTensor::internalCreateFromCTileVector(he, shape, freeTiles);
  // The tile evaluation leaves out the free coefficient, which the final add supplies. With a
  // single coefficient there is nothing to evaluate on the tiles: a normalized polynomial has an
  // implied leading 1, so {c0} means x + c0 and src goes to the add as it is.
  if (coefs.size() >= 2) {
    if (fe.polyEvalNeedBs(src.getTileByFlatIndex(0), static_cast<int>(coefs.size()), normalized))
      src.bootstrap();
    forEachTile(src, [&](CTile& t) { fe.polyEvalInPlace(t, coefs, normalized, true); });
  } else if (!normalized) {
    // A lone free coefficient is the constant polynomial.
    src = std::move(free);
    return;
  }
  src.add(free);
}

void TTFunctionEvaluator::powInPlace(CTileTensor& src, int degree) const
{
  NorvantaTimer::ScopedPush timer("TTFunctionEvaluator::powInPlace");
  checkContext(src, "powInPlace");
  if (degree < 0)
    throw std::runtime_error("degree must be >= 0");
  forEachTile(src, [&](CTile& t) { fe.powInPlace(t, degree, false, false, 0); });
}

void TTFunctionEvaluator::sqrt(CTileTensor& src, int bitResolution) const
{
  NorvantaTimer::ScopedPush timer("TTFunctionEvaluator::sqrt");
  checkContext(src, "sqrt");
  forEachTile(src, [&](CTile& t) { fe.sqrt(t, bitResolution); });
}

void TTFunctionEvaluator::sigmoidInPlace(CTileTensor& src, SigmoidType type) const
{
  switch (type) {
  case SIGMOID_DEGREE_3_POLYNOMIAL:
    sigmoid3InPlace(src);
    return;
  case SIGMOID_DEGREE_7_POLYNOMIAL:
    sigmoid7InPlace(src);
    return;
  case SIGMOID_DEGREE_9_POLYNOMIAL:
    sigmoid9InPlace(src);
    return;
  }
  // Reached only by an integer cast to the enumeration, since each case above returns.
  always_assert(false);
}

void TTFunctionEvaluator::sigmoid7InPlace(CTileTensor& src) const
{
  NorvantaTimer::ScopedPush timer("TTFunctionEvaluator::sigmoid7InPlace");
  checkContext(src, "sigmoid7InPlace");
  // The coefficients are written for the scaled variable, so the factor has to go in before the
  // polynomial, at the price of a multiplication of its own.
  src.multiplyScalar(FunctionEvaluator::sig7Factor);
  polyEvalInPlace(src, FunctionEvaluator::sig7Coeffs, MIN_DEPTH);
}

void TTFunctionEvaluator::sigmoid9InPlace(CTileTensor& src) const
{
  NorvantaTimer::ScopedPush timer("TTFunctionEvaluator::sigmoid9InPlace");
  checkContext(src, "sigmoid9InPlace");
  src.multiplyScalar(FunctionEvaluator::sig9Factor);
  polyEvalInPlace(src, FunctionEvaluator::sig9Coeffs, MIN_DEPTH);
}

void TTFunctionEvaluator::sigmoid3InPlace(CTileTensor& src) const
{
  NorvantaTimer::ScopedPush timer("TTFunctionEvaluator::sigmoid3InPlace");
  checkContext(src, "sigmoid3InPlace");
  // The cubic below spends two levels in sequence, one on the square and the scaled copy side by
  // side and one on their product, so at least two must remain above the bootstrapping minimum.
  if (he.getAutomaticBootstrapping() &&
      src.getChainIndex() - he.getMinChainIndexForBootstrapping() <= 1)
    src.bootstrap();
  const auto& c = FunctionEvaluator::sig3Coeffs;
  const double f = FunctionEvaluator::sig3Factor;
  // Folding the input factor into the coefficients, c1 * f and c3 * f^3, saves the separate
  // scaling that the higher degrees do. c[2] is not read, so the cubic is taken to have no x^2
  // term.
  const double a1 = c[1] * f;
  const double a3 = c[3] * f * f * f;
  // The result is built as (a3 * x) * x^2 + a1 * x + c0. Both the square and the a3 copy must be
  // taken before src itself is multiplied by a1.
  CTileTensor x2 = src.getSquare();
  CTileTensor res = src.getMultiplyScalar(a3);
  res.multiply(x2);
  src.multiplyScalar(a1);
  res.add(src);
  res.addScalar(c[0], true);
  src = std::move(res);
}

// ------------------------------------------------------- sign and comparison

void TTFunctionEvaluator::signInPlace(CTileTensor& src, int gRep, int fRep, double maxAbsVal,
                                      bool binaryRes) const
{
  NorvantaTimer::ScopedPush timer("TTFunctionEvaluator::signInPlace");
  checkContext(src, "signInPlace");
  validatePositiveBound(maxAbsVal, "maxAbsVal", "signInPlace");
  if (maxAbsVal != 1.0)
    src.multiplyScalar(1 / maxAbsVal);
  for (int k = 1; k <= gRep; ++k) {
    bootstrapAheadOfUncomposedComputationOfGivenDepth(src, 3);
    // Only the very last step may map the sign to 0/1, because a following step expects values
    // near -1 and 1. A giant step is the last one when no baby steps follow; with no steps of
    // either kind binaryRes has no effect.
    const bool flag = binaryRes && k == gRep && fRep <= 0;
    forEachTile(src, [&](CTile& t) { fe.signGiant(t, 3, flag); });
    if (k % 5 == 0)
      src.nullifyImaginaryPart();
  }
  for (int k = 1; k <= fRep; ++k) {
    bootstrapAheadOfUncomposedComputationOfGivenDepth(src, 3);
    const bool flag = binaryRes && k == fRep;
    forEachTile(src, [&](CTile& t) { fe.signBaby(t, 3, flag); });
  }
  // The polynomials run over whole tiles, so an unused slot that held 0 turns into 0.5 when the
  // result is mapped to 0/1. The shape must stop promising zeros there.
  TTShape shape = src.getShape();
  shape.setAllUnusedSlotsUnknown();
  src.internalChangeMetadata(shape);
  // Completes the clearing done at every fifth giant step: with gRep = 4 the loop has not cleared
  // anything and one clearing falls here, while gRep = 5 was cleared at k = 5. signDepth counts
  // these clearings, so the two must change together.
  if ((std::max(gRep, 0) + 1) % 5 == 0)
    src.nullifyImaginaryPart();
}

int TTFunctionEvaluator::signDepth(int gRep, int fRep)
{
  // In 64 bits, so that counts near the int range give a depth no context has, not a
  // wrapped one.
  const int64_t g = std::max(gRep, 0);
  // Mirrors the clearings of signInPlace at one level each, on top of three levels per step. For
  // gRep = 4 and fRep = 2 that is 3 * 6 + 1 = 19. The scaling by 1 / maxAbsVal is not included.
  const int64_t clearings = g / 5 + ((g + 1) % 5 == 0 ? 1 : 0);
  const int64_t depth = 3 * (g + std::max(fRep, 0)) + clearings;
  // The cap at half the int range leaves callers room to add further levels without overflow.
  return static_cast<int>(std::min<int64_t>(depth, std::numeric_limits<int>::max() / 2));
}

CTileTensor TTFunctionEvaluator::compare(const CTileTensor& a, const TileTensor& b, int gRep,
                                         int fRep, double maxDiff) const
{
  NorvantaTimer::ScopedPush timer("TTFunctionEvaluator::compare");
  checkContext(a, "compare");
  checkContext(b, "compare");
  validatePositiveBound(maxDiff, "maxDiff", "compare");
  // The 0/1 sign of a - b comes out near 1 where a is larger, near 0 where b is larger and near
  // 0.5 where they are equal. maxDiff has to bound |a - b|, not the operands.
  CTileTensor d = a.getSubTileTensor(b);
  signInPlace(d, gRep, fRep, maxDiff, true);
  return d;
}

void TTFunctionEvaluator::relu(CTileTensor& src, double minVal, double maxVal) const
{
  NorvantaTimer::ScopedPush timer("TTFunctionEvaluator::relu");
  checkContext(src, "relu");
  const double bound = std::max(std::abs(minVal), std::abs(maxVal));
  validatePositiveBound(bound, "max(|minVal|, |maxVal|)", "relu");
  // The unscaled input is kept for the final product; src itself becomes the sign argument. For
  // minVal = -3 and maxVal = 5 the bound is 5, which brings src into [-0.6, 1].
  CTileTensor copy = src;
  src.multiplyScalar(1 / bound);
  bootstrapAheadOfUncomposedComputationOfGivenDepth(src, 4);
  forEachTile(src, [](CTile& t) {
    FunctionEvaluator::evalProductOfPolyDeg4Or3(t, FunctionEvaluator::sign15Apolys);
  });
  bootstrapAheadOfUncomposedComputationOfGivenDepth(src, 4);
  forEachTile(src, [](CTile& t) {
    FunctionEvaluator::evalProductOfPolyDeg4Or3(t, FunctionEvaluator::sign15Bpolys);
  });
  // The two polynomial products together give about half the sign, so adding 0.5 yields 1 for
  // positive and 0 for negative inputs. With bound 8, x = 4 gives about 0.5 + 0.5 = 1, times 4; x
  // = -4 gives about 0.
  src.addScalar(0.5, false);
  src.multiply(copy);
}

// ------------------------------------------------------------ compositions

std::vector<TTFunctionEvaluator::ComponentFunction>
TTFunctionEvaluator::getCompositionList(const std::string& composition)
{
  std::vector<ComponentFunction> res;
  std::string rest = composition;
  while (true) {
    const size_t pos = rest.find('_');
    const std::string comp = pos == std::string::npos ? rest : rest.substr(0, pos);
    // Also refuses empty components, such as the one after the trailing underscore of "g3_".
    if (comp.size() < 2)
      throw std::invalid_argument("getCompositionList: every component of the composition \"" +
                                  composition + "\" needs a letter and an index");
    ComponentFunction c;
    c.name = comp.substr(0, 1);
    c.index = comp[1] - '0';
    // An odd polynomial of index n has degree 2n + 1 and needs ceil(log2(2n + 2)) levels: index 1
    // takes 2, index 3 takes log2(8) = 3.
    c.depth = static_cast<int>(std::ceil(std::log2(2.0 * c.index + 2)));
    res.push_back(c);
    if (pos == std::string::npos)
      break;
    rest = rest.substr(pos + 1);
  }
  return res;
}

void TTFunctionEvaluator::signByGiantBabyCompositionInPlace(CTileTensor& src,
                                                            const std::string& composition,
                                                            bool binaryRes) const
{
  checkContext(src, "signByGiantBabyCompositionInPlace");
  const auto list = getCompositionList(composition);
  for (size_t i = 0; i < list.size(); ++i) {
    const ComponentFunction& c = list[i];
    if (c.name != "g" && c.name != "f")
      throw std::invalid_argument("signByGiantBabyCompositionInPlace() failed: The given "
                                  "composition string contains an unknown sign polynomial " +
                                  c.name);
    // The input gets no scaling here, so callers must already have brought it into [-1, 1]. Each
    // component asks only for its own depth, which lets a long composition bootstrap between its
    // steps.
    bootstrapAheadOfUncomposedComputationOfGivenDepth(src, c.depth);
    const bool flag = binaryRes && i + 1 == list.size();
    if (c.name == "g")
      forEachTile(src, [&](CTile& t) { fe.signGiant(t, c.index, flag); });
    else
      forEachTile(src, [&](CTile& t) { fe.signBaby(t, c.index, flag); });
  }
}

void TTFunctionEvaluator::sigmoidBySignScaled(CTileTensor& x, double scale,
                                              const std::string& composition) const
{
  checkContext(x, "sigmoidBySignScaled");
  validatePositiveBound(scale, "scale", "sigmoidBySignScaled");
  // Parsed only for its exceptions, so that a malformed string is refused before x is scaled.
  getCompositionList(composition);
  x.multiplyScalar(1 / scale);
  signByGiantBabyCompositionInPlace(x, composition, true);
}

void TTFunctionEvaluator::geluBySigmoid(CTileTensor& x, double scale,
                                        const std::string& composition) const
{
  NorvantaTimer::ScopedPush timer("TTFunctionEvaluator::geluBySigmoid");
  checkContext(x, "geluBySigmoid");
  validatePositiveBound(scale, "scale", "geluBySigmoid");
  CTileTensor copy = x;
  // Dividing the scale by the constant multiplies the sign's argument by it. With the 1.702 of the
  // plain counterpart, x = 2 and scale = 10 give 0.3404. The copy supplies the unscaled x for the
  // product.
  sigmoidBySignScaled(x, scale / FunctionEvaluator::GELU_FROM_SIGMOID_SCALE, composition);
  x.multiply(copy);
}

// ------------------------------------------------------------------ inverses

void TTFunctionEvaluator::multiplyAndBootstrapIfNeeded(CTileTensor& a, const CTileTensor& b,
                                                       int chainIndexForBootstrapping) const
{
  checkContext(a, "multiplyAndBootstrapIfNeeded");
  checkContext(b, "multiplyAndBootstrapIfNeeded");
  const bool automatic = he.getAutomaticBootstrapping();
  const int minBs = automatic ? he.getMinChainIndexForBootstrapping() : 0;
  if (automatic)
    always_assert(chainIndexForBootstrapping >= he.getMinChainIndexForBootstrapping());
  const int ca = a.getChainIndex();
  const int cb = b.getChainIndex();
  const int r = std::min(ca, cb) - 1;
  const bool higherIsB = cb > ca;
  // r is the chain index the product will have. The down-scaling is used only if that product is
  // going to be bootstrapped and the higher operand has a level to spend. It goes on the higher
  // operand so that a gap between the two absorbs its cost: with indexes 4 and 6 and a threshold
  // of 3, b's copy drops to 5 and the product still lands at 3.
  const bool scaled = automatic && chainIndexForBootstrapping >= r && minBs < std::max(ca, cb);
  std::unique_ptr<CTileTensor> bCopy;
  if (higherIsB)
    bCopy = std::make_unique<CTileTensor>(b);
  // A product about to be bootstrapped enters the bootstrap 3000 times smaller,
  // within the range the bootstrap supports.
  if (scaled)
    (higherIsB ? *bCopy : a).multiplyScalar(0.0003333333333333333);
  a.multiply(bCopy ? *bCopy : b);
  if (automatic && a.getChainIndex() <= chainIndexForBootstrapping)
    a.bootstrap();
  if (scaled)
    a.multiplyScalar(3000);
}

void TTFunctionEvaluator::multiplyMany(CTileTensor& output,
                                       const std::vector<CTileTensor>& ctts) const
{
  if (ctts.empty())
    throw std::invalid_argument("multiplyMany: no factors to multiply");
  checkOutput(output, "multiplyMany");
  for (const CTileTensor& c : ctts)
    checkContext(c, "multiplyMany");
  // Descending chain index; equal keys stay in insertion order.
  std::multimap<int, CTileTensor, std::greater<int>> byCi;
  // Works like carrying in binary addition: two factors at the same index merge into a product at
  // a lower one, which may meet another there. After each insertion no two entries share an index,
  // so four factors at 8 become two at 7 and then one at 6.
  for (const CTileTensor& c : ctts) {
    int g = c.getChainIndex();
    byCi.emplace(g, c);
    while (true) {
      auto it = byCi.find(g);
      always_assert(it != byCi.end());
      auto next = std::next(it);
      if (next == byCi.end() || next->first != g)
        break;
      CTileTensor prod = it->second;
      prod.multiply(next->second);
      byCi.erase(it, std::next(next));
      g = prod.getChainIndex();
      byCi.emplace(g, std::move(prod));
    }
  }
  // The remaining indexes differ, and joining the two highest first saves levels: 8, 6, 5 become
  // 5, 5 and then 4, whereas starting with 6 and 5 would end at 3.
  while (byCi.size() > 1) {
    auto it = byCi.begin();
    auto next = std::next(it);
    CTileTensor prod = it->second;
    prod.multiply(next->second);
    byCi.erase(it, std::next(next));
    const int g = prod.getChainIndex();
    byCi.emplace(g, std::move(prod));
  }
  output = std::move(byCi.begin()->second);
}

void TTFunctionEvaluator::inverseWithoutScaling(CTileTensor& src, int iterations) const
{
  NorvantaTimer::ScopedPush timer("TTFunctionEvaluator::inverseWithoutScaling");
  checkContext(src, "inverseWithoutScaling");
  // With t = 1 - x^2, the product x(1 + t)(1 + t^2)(1 + t^4)... equals (1 - t^(2^iterations)) / x.
  // It tends to 1/x for either sign as long as 0 < |x| < sqrt(2). For x = 0.5, t = 0.75 and the
  // result goes 0.875, 1.367 and on towards 2.
  CTileTensor t = src.getSquare();
  t.negate();
  t.addScalar(1, false);
  for (int i = 0; i < iterations; ++i) {
    CTileTensor onePlusT = t.getAddScalar(1);
    src.multiply(onePlusT);
    t.square();
  }
}

void TTFunctionEvaluator::inverse(CTileTensor& src, double absUpperBound, int iterations) const
{
  NorvantaTimer::ScopedPush timer("TTFunctionEvaluator::inverse");
  checkContext(src, "inverse");
  if (!(std::isfinite(absUpperBound) && absUpperBound > 0))
    throw std::invalid_argument(
        "inverse() failed: absUpperBound must be strictly positive. The given value is " +
        std::to_string(absUpperBound) + ".");
  // Brings the largest input to about 1.314, just below the sqrt(2) at which the iteration stops
  // converging; t is then about -0.727. Since 1/x = s * 1/(s * x), the same factor is applied
  // again after the iteration.
  const double s = 1.314213562373095 / absUpperBound;
  src.multiplyScalar(s);
  inverseWithoutScaling(src, iterations);
  src.multiplyScalar(s);
}

void TTFunctionEvaluator::inversePositive(CTileTensor& src, double lowerBound, double upperBound,
                                          int bitResolution) const
{
  NorvantaTimer::ScopedPush timer("TTFunctionEvaluator::inversePositive");
  checkContext(src, "inversePositive");
  validatePositiveBound(lowerBound + upperBound, "lowerBound + upperBound", "inversePositive");
  TTShape shape = src.getShape();
  shape.setAllUnusedSlotsUnknown();
  src.internalChangeMetadata(shape);
  const bool automatic = he.getAutomaticBootstrapping();
  std::unique_ptr<BootstrapEvaluator> extended;
  int m = 0;
  if (automatic) {
    BootstrapConfig cfg = he.getBootstrapConfig();
    cfg.range = EXTENDED_RANGE;
    extended = std::make_unique<BootstrapEvaluator>(he, cfg);
    m = he.getMinChainIndexForBootstrapping();
  }
  // Centres the interval on 1, so that y = s * x lies in (0, 2) and t = 1 - y in (-1, 1). For [1,
  // 3], s = 0.5 and x = 3 gives t = -0.5; src goes 0.5, 0.625, 0.664 towards 2/3, and the last
  // scaling by s makes it 1/3.
  const double s = 2 / (lowerBound + upperBound);
  src.multiplyScalar(s);
  src.negate();
  src.addScalar(1, false);
  CTileTensor t = src;
  src.addScalar(1, false);
  for (int i = 1; i < bitResolution; ++i) {
    t.square();
    if (automatic && t.getChainIndex() == m)
      t.bootstrap();
    CTileTensor onePlusT = t.getAddScalar(1);
    src.multiply(onePlusT);
    // src approaches 1/y, which can be well above 1: for [1, 9] and x = 1, y = 0.2 and src tends
    // to 5. It therefore uses the extended-range bootstrap, while t stays within (-1, 1) and uses
    // the ordinary one.
    if (automatic && src.getChainIndex() == m)
      src.bootstrap(extended.get());
  }
  src.multiplyScalar(s);
}

void TTFunctionEvaluator::validateInverseSqrtBound(double maxAbsVal)
{
  if (!(std::isfinite(maxAbsVal) && maxAbsVal > 0))
    throw std::invalid_argument("1/sqrt approximation failed: the given maxAbsVal (" +
                                std::to_string(maxAbsVal) + ") is not positive.");
}

void TTFunctionEvaluator::goldschmidtInverseSqrt(CTileTensor& src, int iterations,
                                                 double maxAbsVal, double inputScale,
                                                 double requiredOutputScale) const
{
  NorvantaTimer::ScopedPush timer("TTFunctionEvaluator::goldschmidtInverseSqrt");
  checkContext(src, "goldschmidtInverseSqrt");
  validateInverseSqrtBound(maxAbsVal);
  validatePositiveBound(inputScale, "inputScale", "goldschmidtInverseSqrt");
  // src holds inputScale * x, so dividing by p leaves y = x / maxAbsVal in (0, 1].
  const double p = inputScale * maxAbsVal;
  if (!MathUtils::isEqual(p, 1))
    src.multiplyScalar(1 / p);
  const bool automatic = he.getAutomaticBootstrapping();
  const int m = automatic ? he.getMinChainIndexForBootstrapping() : 0;
  if (automatic && src.getChainIndex() <= m + 1)
    src.bootstrap();
  std::vector<CTileTensor> factors;
  // r0 = 2 - y; h = (0.5 y) r0^2; r1 = 1.5 - h.
  CTileTensor r0 = src;
  r0.negate();
  r0.addScalar(2, false);
  CTileTensor h = src.getMultiplyScalar(0.5);
  h.multiply(r0.getSquare());
  factors.push_back(std::move(r0));
  CTileTensor r = h;
  r.negate();
  r.addScalar(1.5, false);
  factors.push_back(r);
  // Before each step h = 0.5 * y * (product of the factors but the last)^2. As h tends to 0.5, the
  // factors 1.5 - h tend to 1 and their product to 1/sqrt(y). For y = 0.25 the factors 1.75, 1.117
  // and 1.022 multiply to about 1.998, near 2. Iteration counts below 2 still use the first two
  // factors.
  for (int k = 2; k <= iterations; ++k) {
    multiplyAndBootstrapIfNeeded(h, factors.back().getSquare(), m + 1);
    r = h;
    r.negate();
    r.addScalar(1.5, false);
    factors.push_back(r);
  }
  multiplyMany(src, factors);
  // The product is sqrt(maxAbsVal) / sqrt(x), so this factor turns it into requiredOutputScale /
  // sqrt(x).
  const double q = requiredOutputScale / std::sqrt(maxAbsVal);
  if (!MathUtils::isEqual(q, 1))
    src.multiplyScalar(q);
}

// ------------------------------------------------------------- Lagrange basis

void TTFunctionEvaluator::computeLagrangeBasis(CTileTensor& res, const CTileTensor& src,
                                               const std::vector<double>& data, int index) const
{
  checkContext(src, "computeLagrangeBasis");
  checkOutput(res, "computeLagrangeBasis");
  if (data.empty())
    throw std::invalid_argument(
        "computeLagrangeBasis: no data points were given; expected 2^k + 1 points (k >= 0)");
  const int n = static_cast<int>(data.size()) - 1;
  if (n <= 0 || !MathUtils::isPowerOf2(static_cast<uint64_t>(n)))
    throw std::runtime_error("we don't support non powers of 2 right now");
  if (index < 0 || index > n)
    throw std::invalid_argument("computeLagrangeBasis: index " + std::to_string(index) +
                                " is outside the " + std::to_string(n + 1) + " points");
  // The basis polynomial is the product of (x - data[j]) / (data[index] - data[j]) over j other
  // than index, so data[index] must differ from the other points. The plain denominators are
  // gathered apart and cost a single scaling at the end.
  std::vector<CTileTensor> factors;
  std::vector<double> denominators;
  for (int j = 0; j <= n; ++j) {
    if (j == index)
      continue;
    factors.push_back(src.getAddScalar(-data[j]));
    denominators.push_back(data[index] - data[j]);
  }
  // Pairs factors from both ends, halving their number each round, so n factors need log2(n)
  // levels; this is why n must be a power of two. For points {0, 1, 2} and index 1 it forms x * (x
  // - 2) over 1 * -1, which is 1 at x = 1 and 0 at the others.
  for (size_t c = factors.size(); c > 1; c /= 2) {
    for (size_t e = 0; e < c / 2; ++e) {
      factors[e].multiply(factors[c - 1 - e]);
      denominators[e] *= denominators[c - 1 - e];
    }
  }
  res = std::move(factors[0]);
  res.multiplyScalar(1 / denominators[0]);
}

} // namespace norvanta
