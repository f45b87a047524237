/*
 * Multiplies and transposes encrypted matrices whose blocks each occupy one tile, by slot
 * rotations, 0/1 masks and slot-wise products. The constructor derives the diagonal families from
 * the tile shape; their masks are encoded later, on first use, into per-family caches tied to one
 * chain index. A tensor product first sends the left operand's tiles through the sigma transform
 * and the right operand's through tau, both by linearTransformBsgs. The tile-level mult then sums
 * d slot-wise products of column-shifted and row-shifted copies, so it expects operands already
 * transformed this way. Transposing a tile takes a single transform.
 */
#include "norvanta/math/evaluator/MatrixEvaluator.h"

#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/base/PrintUtils.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/base/MathUtils.h"
#include "norvanta/math/tiletensor/PTileTensor.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

#include <cmath>
#include <iostream>
#include <stdexcept>
#include <string>

namespace norvanta {

void MatrixEvaluator::Diagonal::debugPrint() const
{
  std::cout << "index=" << index << " : ";
  for (double v : values)
    std::cout << v << ",";
  std::cout << std::endl;
}

MatrixEvaluator::MatrixEvaluator(const HeContext& he, const std::vector<int>& tileShape,
                                 bool withTranspose)
    : he(he), tileShape(tileShape)
{
  NorvantaTimer::ScopedPush timer("MatrixEvaluator::init");
  const TTShape shape(tileShape);
  if (!applicableTtShape(shape))
    throw std::invalid_argument(
        "MatrixEvaluator currently supports tile shapes [x,x,y] only, received " +
        PrintUtils::toString(tileShape, false, true));
  // With d = 1 every family has a single diagonal: there is no spacing to step by.
  if (tileShape[0] < 2)
    throw std::invalid_argument("MatrixEvaluator needs matrices of at least 2 by 2, received " +
                                PrintUtils::toString(tileShape, false, true));
  matrixDim = tileShape[0];
  // A mask has one value per matrix position, d * d in all, and size 1 along the batch, so a
  // single encoded tile covers the y interleaved matrices.
  diagonalShape.addDim(TTDim(matrixDim * matrixDim, matrixDim * matrixDim));
  // Diagonal indices count matrix positions, while rotations count slots. With y interleaved
  // matrices one position spans y slots: in a tile [4,4,8] one row down is 4 positions, hence a
  // rotation by 32.
  elementStride = 1;
  for (size_t i = 2; i < tileShape.size(); ++i) {
    diagonalShape.addDim(TTDim(1, tileShape[i], tileShape[i]));
    elementStride *= tileShape[i];
  }
  // The builders read matrixDim, so they must run after it is set.
  phiPowerDiags = buildPhiPowerDiags();
  sigmaDiags = buildSigmaDiags();
  tauDiags = buildTauDiags();
  if (withTranspose)
    transposeDiags = buildTransposeDiags();
}

MatrixEvaluator::MatrixEvaluator(const HeContext& he, int x) : MatrixEvaluator(he, {x, x, 1}, true)
{}

bool MatrixEvaluator::applicableTtShape(const TTShape& shape)
{
  return shape.getNumDims() == 3 &&
         shape.getDim(0).getTileSize() == shape.getDim(1).getTileSize();
}

// Sigma moves row i left by i, cyclically: result (i, j) is source (i, (i + j) mod d). Mask k
// selects the result positions whose source lies k positions further on, giving 2d - 1 diagonals
// with consecutive indices.
std::vector<MatrixEvaluator::Diagonal> MatrixEvaluator::buildSigmaDiags(int d)
{
  std::vector<Diagonal> res;
  for (int k = -(d - 1); k <= d - 1; ++k) {
    Diagonal diag{k, std::vector<double>(d * d, 0.0)};
    // For k >= 0 the mask covers the first d - k columns of row k; for k < 0 it covers the last d
    // + k columns of row d + k, the part that wrapped. With d = 3, k = 1 marks positions 3 and 4,
    // which read 4 and 5, and k = -2 marks position 5, which reads 3.
    const int from = k >= 0 ? d * k : (d + k) * d - k;
    const int to = k >= 0 ? d * k + d - k : (d + k + 1) * d;
    for (int l = from; l < to; ++l)
      diag.values[l] = 1.0;
    res.push_back(std::move(diag));
  }
  return res;
}

// Tau moves column j up by j, cyclically: result (i, j) is source ((i + j) mod d, j). Column k
// needs one offset of k rows, d * k positions, and rows that run off the end wrap with the
// rotation itself, so d diagonals suffice. With d = 3, position 4 reads position 7.
std::vector<MatrixEvaluator::Diagonal> MatrixEvaluator::buildTauDiags(int d)
{
  std::vector<Diagonal> res;
  for (int k = 0; k < d; ++k) {
    Diagonal diag{d * k, std::vector<double>(d * d, 0.0)};
    for (int l = 0; l < d * d; ++l)
      if (l % d == k)
        diag.values[l] = 1.0;
    res.push_back(std::move(diag));
  }
  return res;
}

// Result (r, r + k) sits at (d + 1) * r + k and its source (r + k, r) lies (d - 1) * k positions
// further on, whatever r is; hence one diagonal per k. With d = 3 and k = 1, position 1 reads
// position 3.
std::vector<MatrixEvaluator::Diagonal> MatrixEvaluator::buildTransposeDiags(int d)
{
  std::vector<Diagonal> res;
  for (int k = -(d - 1); k <= d - 1; ++k) {
    Diagonal diag{(d - 1) * k, std::vector<double>(d * d, 0.0)};
    for (int r = 0; r < d; ++r)
      if (r + k >= 0 && r + k < d)
        diag.values[(d + 1) * r + k] = 1.0;
    res.push_back(std::move(diag));
  }
  return res;
}

// Entry k shifts the columns left by k. Columns below d - k read k positions ahead; the others
// must wrap inside their row and read k - d positions ahead, written as d * d - d + k modulo d *
// d. The two masks of an entry add up to all ones, and entry 0 stays empty because no shift is
// needed.
std::vector<std::vector<MatrixEvaluator::Diagonal>> MatrixEvaluator::buildPhiPowerDiags(int d)
{
  std::vector<std::vector<Diagonal>> res(d);
  for (int k = 1; k < d; ++k) {
    Diagonal first{k, std::vector<double>(d * d, 0.0)};
    Diagonal second{d * d - d + k, std::vector<double>(d * d, 0.0)};
    for (int l = 0; l < d * d; ++l) {
      if (l % d < d - k)
        first.values[l] = 1.0;
      else
        second.values[l] = 1.0;
    }
    res[k].push_back(std::move(first));
    res[k].push_back(std::move(second));
  }
  return res;
}

// Contexts are compared by address, so a second context object with equal settings is refused as
// well.
void MatrixEvaluator::checkContext(const CTile& t) const
{
  if (&t.getHeContext() != &he)
    throw std::invalid_argument("MatrixEvaluator: the tile belongs to another HE context");
}

std::shared_ptr<PTile> MatrixEvaluator::encodeMask(const std::vector<double>& values,
                                                   int chainIndex) const
{
  DoubleTensor vals(diagonalShape.getOriginalSizes());
  vals.init(values);
  PTileTensor encoded(he);
  TTEncoder(he, NONE).encode(encoded, diagonalShape, vals, chainIndex);
  return std::make_shared<PTile>(encoded.getTileByFlatIndex(0));
}

// The direct form: result position l is the sum over the diagonals of mask[l] * src[l + index]. It
// costs one rotation per diagonal and bypasses the caches.
void MatrixEvaluator::linearTransform(const CTile& src, const std::vector<Diagonal>& diags,
                                      CTile& res) const
{
  checkContext(src);
  if (diags.empty())
    throw std::invalid_argument("MatrixEvaluator::linearTransform needs at least one diagonal");
  const int chainIndex = src.getChainIndex();
  CTile out(he);
  for (size_t i = 0; i < diags.size(); ++i) {
    // The copy is rotated before it is masked, because the masks are laid out by result position.
    // The sum is built apart from res, so res may be the same tile as src.
    CTile term = src;
    term.rotate(diags[i].index * elementStride);
    term.multiplyPlain(*encodeMask(diags[i].values, chainIndex));
    if (i == 0)
      out = std::move(term);
    else
      out.add(term);
  }
  res = std::move(out);
}

// The cache key is the diagonal index alone. A cache must therefore stay with one family, and a
// given index must come with the same rotateBy each time, as it does in linearTransformBsgs, where
// the offset follows from the index.
std::shared_ptr<PTile> MatrixEvaluator::rotateDiagonal(int index, int rotateBy,
                                                       const std::vector<Diagonal>& diags,
                                                       int chainIndex, PtileCache& cache,
                                                       int& cacheChainIndex) const
{
  const Diagonal* diag = nullptr;
  for (const Diagonal& d : diags)
    if (d.index == index) {
      diag = &d;
      break;
    }
  if (diag == nullptr)
    throw std::invalid_argument("MatrixEvaluator::rotateDiagonal: no diagonal of index " +
                                std::to_string(index));
  // Masks are encoded for one chain index, so those of another are dropped before the lookup.
  if (cacheChainIndex != chainIndex) {
    cache.clear();
    cacheChainIndex = chainIndex;
  }
  auto it = cache.find(index);
  if (it != cache.end())
    return it->second;
  const int n = static_cast<int>(diag->values.size());
  std::vector<double> rotated(n);
  // Brings a negative or oversized rotateBy into 0..n-1: with n = 9, -3 becomes 6.
  const int shift = ((rotateBy % n) + n) % n;
  for (int l = 0; l < n; ++l)
    rotated[(l + shift) % n] = diag->values[l];
  std::shared_ptr<PTile> mask = encodeMask(rotated, chainIndex);
  cache[index] = mask;
  return mask;
}

// Splits each index into a baby part and a giant offset o, so that rot(src, m) * mask becomes
// rot(rot(src, m - o) * mask', o), with mask' the mask rotated right by o. Terms sharing an offset
// are summed before a single giant rotation, and the baby rotations are reused by the giant steps.
void MatrixEvaluator::linearTransformBsgs(const CTile& src, const std::vector<Diagonal>& diags,
                                          PtileCache& cache, int& cacheChainIndex,
                                          CTile& res) const
{
  checkContext(src);
  if (diags.size() < 2)
    throw std::invalid_argument(
        "MatrixEvaluator::linearTransformBsgs needs at least two diagonals, received " +
        std::to_string(diags.size()));
  const int rangeScale = diags[1].index - diags[0].index;
  for (size_t i = 0; i + 1 < diags.size(); ++i)
    always_assert(diags[i + 1].index - diags[i].index == rangeScale);
  if (rangeScale <= 0)
    throw std::invalid_argument(
        "MatrixEvaluator::linearTransformBsgs needs increasing diagonal indices");
  const int dd = matrixDim * matrixDim;
  // Indices are handled as multiples of their spacing, as in the sigma (spacing 1), tau (d) and
  // transpose (d - 1) families. lo is negative for sigma and transpose.
  const int lo = diags.front().index / rangeScale;
  const int hi = diags.back().index / rangeScale;
  const int n = hi - lo + 1;
  // For sigma with d = 4 the indices -3..3 give n = 7, g = 3 and giant = 3: three baby and three
  // giant rotations instead of seven. Index 2 is met at j = 1, b = 2, as baby -1 plus offset 3.
  const int g = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(n))));
  const int giant = MathUtils::integerDivisionCeil(n, g);
  const int chainIndex = src.getChainIndex();

  std::vector<CTile> babies;
  babies.reserve(g);
  for (int b = 0; b < g; ++b) {
    babies.push_back(src);
    babies.back().rotate((lo + b) * rangeScale * elementStride);
  }
  CTile out(he);
  bool outEmpty = true;
  for (int j = 0; j < giant; ++j) {
    const int o = j * g * rangeScale;
    CTile partial(he);
    bool partialEmpty = true;
    // The last giant step may be short: with n = 7 and g = 3 it holds one diagonal. The bound on
    // hi keeps rotateDiagonal from being asked for an index that does not exist.
    for (int b = 0; b < g && lo + j * g + b <= hi; ++b) {
      const int m = (lo + j * g + b) * rangeScale;
      std::shared_ptr<PTile> mask =
          rotateDiagonal(m, o % dd, diags, chainIndex, cache, cacheChainIndex);
      CTile term = babies[b].getMultiplyPlain(*mask);
      if (partialEmpty) {
        partial = std::move(term);
        partialEmpty = false;
      } else {
        partial.add(term);
      }
    }
    if (partialEmpty)
      continue;
    // Undoes the right rotation built into the masks and completes the rotation of src, both by
    // the same offset.
    partial.rotate(o * elementStride);
    if (outEmpty) {
      out = std::move(partial);
      outEmpty = false;
    } else {
      out.add(partial);
    }
  }
  res = std::move(out);
}

void MatrixEvaluator::linearTransformPhi(const CTile& a, const CTile& aLowered, int k, CTile& res)
{
  const int d = matrixDim;
  if (k < 1 || k >= d)
    throw std::out_of_range("linearTransformPhi needs 1 <= k < " + std::to_string(d) +
                            ", received " + std::to_string(k));
  checkContext(a);
  checkContext(aLowered);
  const int c = a.getChainIndex();
  // The masks for all k share one chain index, so a change empties the whole set.
  if (phiCacheChainIndex != c) {
    phiPtileCache.clear();
    phiCacheChainIndex = c;
  }
  PtileCache& masks = phiPtileCache[k];
  // Inserts a null entry when k is new; the handler below removes it if the encoding fails.
  std::shared_ptr<PTile>& mask = masks[k];
  if (!mask) {
    const std::vector<double>& values = phiPowerDiags.at(k).at(0).values;
    const int n = d * d;
    // The mask is rotated right by k because the product is taken before the rotation. With d = 3
    // and k = 1, columns 0 and 1 of the mask become columns 1 and 2, the ones that move left
    // without wrapping.
    std::vector<double> rotated(n);
    for (int l = 0; l < n; ++l)
      rotated[(l + k) % n] = values[l];
    try {
      mask = encodeMask(rotated, c);
    } catch (...) {
      masks.erase(k);
      throw;
    }
  }
  // With v the mask: rot(a, k) v + rot(a, k - d) (1 - v), the complement taken by a
  // subtraction instead of a second plaintext product.
  CTile p = a.getMultiplyPlain(*mask);
  CTile q = p;
  q.rotate(k * elementStride);
  CTile out = aLowered;
  // Leaves the columns that wrap. No second mask is needed since the mask depends only on the
  // column and so repeats every d positions. With d = 3 and k = 1 column 0 is left, and rotating
  // by 7 positions, -2 modulo 9, puts it in column 2 of the same row.
  out.sub(p);
  out.rotate((d * d - d + k) * elementStride);
  out.add(q);
  res = std::move(out);
}

// Adds, for k = 0..d-1, a shifted left by k columns times b shifted up by k rows. With d = 2,
// result (0, 0) gets a00 * b00 from k = 0 and a01 * b10 from k = 1.
void MatrixEvaluator::mult(const CTile& a, const CTile& b, CTile& res)
{
  NorvantaTimer::ScopedPush timer("MatrixEvaluator::multOneTile");
  checkContext(a);
  checkContext(b);
  const int d = matrixDim;
  CTile aLowered = a;
  aLowered.setChainIndex(a.getChainIndex() - 1);
  // Every product below meets a phi shift one level under a: lowering b once here,
  // rather than each rotated copy inside the products, saves d - 1 chain-index
  // adjustments (a rescale each on some backends) and rotates at the lower level.
  CTile bLowered = b;
  if (bLowered.getChainIndex() > aLowered.getChainIndex())
    bLowered.setChainIndex(aLowered.getChainIndex());
  NorvantaTimer::ScopedPush steps("MatrixEvaluator::mult-steps 2-3");
  // The k = 0 term has no shift and needs no mask, so the lowered copy of a is used directly, at
  // the level the other terms reach through their mask product.
  CTile out = aLowered;
  out.multiply(bLowered);
  for (int k = 1; k < d; ++k) {
    CTile t(he);
    linearTransformPhi(a, aLowered, k, t);
    CTile u = bLowered;
    // A shift by whole rows wraps around the tile on its own, so it takes a rotation and no mask.
    u.rotate(k * d * elementStride);
    t.multiply(u);
    out.add(t);
  }
  res = std::move(out);
}

void MatrixEvaluator::validateMatrices(const CTileTensor& a, const CTileTensor& b) const
{
  TTShape shape1 = a.getShape();
  TTShape shape2 = b.getShape();
  // The flags are cleared so that the dimension comparison below is not decided by unknown unused
  // slots.
  shape1.clearUnknowns();
  shape2.clearUnknowns();
  always_assert(shape1.getTileSizes() == tileShape);
  always_assert(shape2.getTileSizes() == tileShape);
  always_assert(shape1.getDim(1) == shape2.getDim(0));
  always_assert(shape1.getNumDims() == 3);
  always_assert(shape2.getNumDims() == 3);
}

namespace {

// The tile at tile indices (i, j, s) of a packed three-dimensional tensor.
const CTile& tileAt(const CTileTensor& t, int i, int j, int s)
{
  return t.getTileByFlatIndex(t.tileIndsToFlatInd({i, j, s}));
}

void checkOperand(const CTileTensor& t, const HeContext& he, const char* what)
{
  if (&t.getHeContext() != &he)
    throw std::invalid_argument(std::string("MatrixEvaluator: ") + what +
                                " belongs to another HE context");
  t.validatePacked();
}

} // namespace

void MatrixEvaluator::mult(const CTileTensor& a, const CTileTensor& b, CTileTensor& res)
{
  NorvantaTimer::ScopedPush timer("MatrixEvaluator::mult");
  checkOperand(a, he, "the left operand");
  checkOperand(b, he, "the right operand");
  validateMatrices(a, b);
  const std::vector<int> ea = a.getShape().getExternalSizes();
  const std::vector<int> eb = b.getShape().getExternalSizes();
  const int ra = ea[0], ca = ea[1], ba = ea[2];
  const int cb = eb[1], bb = eb[2];
  // From here on the batch count equals that of b, which is why the result can take its batch
  // dimension from b.
  if (ba != bb && ba != 1)
    throw std::invalid_argument("MatrixEvaluator::mult: the batch of the left operand must have "
                                "one block or as many as the right operand's (" +
                                std::to_string(bb) + "), received " + std::to_string(ba));

  // The product reads every slot: unused columns of a and unused rows of b must be 0.
  std::unique_ptr<CTileTensor> clearedA, clearedB;
  if (a.getShape().getDim(1).getAreUnusedSlotsUnknown())
    clearedA = std::make_unique<CTileTensor>(a.getClearUnknowns());
  if (b.getShape().getDim(0).getAreUnusedSlotsUnknown())
    clearedB = std::make_unique<CTileTensor>(b.getClearUnknowns());
  const CTileTensor& opA = clearedA ? *clearedA : a;
  const CTileTensor& opB = clearedB ? *clearedB : b;

  TTShape resShape;
  resShape.addDim(a.getShape().getDim(0));
  resShape.addDim(b.getShape().getDim(1));
  resShape.addDim(b.getShape().getDim(2));
  CTileTensor out(he, resShape);

  // Each tile is transformed once up front, because a tile of a enters cb block products and a
  // tile of b enters ra of them for each batch position it serves.
  CTileTensor sA(he, opA.getShape());
  CTileTensor tB(he, opB.getShape());
  {
    NorvantaTimer::ScopedPush step1("MatrixEvaluator::mult-step 1");
    for (int i = 0; i < opA.getShape().getNumUsedTiles(); ++i)
      linearTransformBsgs(opA.getTileByFlatIndex(i), sigmaDiags, sigmaPtileCache,
                          sigmaCacheChainIndex, sA.getTileByFlatIndex(i));
    for (int i = 0; i < opB.getShape().getNumUsedTiles(); ++i)
      linearTransformBsgs(opB.getTileByFlatIndex(i), tauDiags, tauPtileCache, tauCacheChainIndex,
                          tB.getTileByFlatIndex(i));
  }
  sA.internalSetPacked();
  tB.internalSetPacked();

  const int nb = std::max(ba, bb);
  for (int s = 0; s < nb; ++s) {
    const int sa = ba < 2 ? 0 : s;
    const int sb = bb < 2 ? 0 : s;
    for (int i = 0; i < ra; ++i)
      for (int j = 0; j < cb; ++j) {
        CTile& target = out.getTileByFlatIndex(out.tileIndsToFlatInd({i, j, s}));
        // Block (i, j) is the sum over l of a's block (i, l) times b's block (l, j). The first
        // product initializes the target, so nothing is added to a tile that holds no value yet.
        for (int l = 0; l < ca; ++l) {
          if (l == 0) {
            mult(tileAt(sA, i, l, sa), tileAt(tB, l, j, sb), target);
          } else {
            CTile t(he);
            mult(tileAt(sA, i, l, sa), tileAt(tB, l, j, sb), t);
            target.add(t);
          }
        }
      }
  }
  out.internalSetPacked();
  // The operands are no longer read here, so res may be one of them.
  res = std::move(out);
}

// The mask cache is refilled when src arrives at a chain index other than the previous one.
void MatrixEvaluator::transpose(const CTile& src, CTile& res)
{
  NorvantaTimer::ScopedPush timer("MatrixEvaluator::transposeOneTile");
  always_assert(transposeDiags.size() != 0);
  linearTransformBsgs(src, transposeDiags, transposePtileCache, transposeCacheChainIndex, res);
}

void MatrixEvaluator::transpose(const CTileTensor& src, CTileTensor& res)
{
  checkOperand(src, he, "the tensor");
  const TTShape& shape = src.getShape();
  always_assert(shape.getNumDims() == 3);
  TTShape resShape;
  resShape.addDim(shape.getDim(1));
  resShape.addDim(shape.getDim(0));
  resShape.addDim(shape.getDim(2));
  CTileTensor out(he, resShape);
  const std::vector<int> e = shape.getExternalSizes();
  // Transposing a block matrix swaps the block positions and also transposes each block, so tile
  // (i, j, s) ends up at (j, i, s).
  for (int s = 0; s < e[2]; ++s)
    for (int i = 0; i < e[0]; ++i)
      for (int j = 0; j < e[1]; ++j)
        transpose(tileAt(src, i, j, s), out.getTileByFlatIndex(out.tileIndsToFlatInd({j, i, s})));
  out.internalSetPacked();
  res = std::move(out);
}

} // namespace norvanta
