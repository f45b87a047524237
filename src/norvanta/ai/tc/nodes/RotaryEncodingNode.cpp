/*
 * Rotates the leading hidden entries of each sequence position by cosine and sine tables, on plain
 * values and on encrypted tiles. Validation builds the tables, and the encrypted setup recasts
 * them as three weights: one for the entries in place and one for each half that changes sides.
 * The encrypted pass multiplies slices of the input by these weights, sums the products and writes
 * them back over the input's copy. Setup also decides whether the rotated range fits in one tile,
 * and the pass must follow that choice because the weights are laid out for it.
 */
#include "norvanta/ai/tc/nodes/RotaryEncodingNode.h"

#include "norvanta/ai/tc/EmbeddingMatrixGenerator.h"
#include "norvanta/ai/tc/TensorCircuitConfig.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/math/DoubleTensorOperators.h"
#include "norvanta/math/impl/FlatIndex.h"
#include "norvanta/math/tiletensor/CTileTensor.h"

#include <algorithm>
#include <iostream>
#include <set>

namespace norvanta {

RotaryEncodingNode::~RotaryEncodingNode() = default;

std::streamoff RotaryEncodingNode::save(std::ostream& out) const
{
  const std::streampos start = out.tellp();
  TcNode::save(out);
  cosMatrix.save(out);
  sinMatrix.save(out);
  BinIoUtils::writeInt32(out, embeddingMatrixBase);
  // load fills an array in this same order, so the two lists must change together.
  for (int32_t v : {sequenceDim, headsDim, hiddenDim, size1, size2, size1And2})
    BinIoUtils::writeDimInt(out, v);
  BinIoUtils::writeBool(out, fitsInOneTile);
  return out.tellp() - start;
}

std::streamoff RotaryEncodingNode::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  const std::function<void()> commitBase = readBaseRecord(in);
  DoubleTensor c;
  DoubleTensor s;
  c.load(in);
  s.load(in);
  const int32_t base = BinIoUtils::readInt32(in);
  int32_t v[6];
  for (int32_t& x : v)
    x = BinIoUtils::readDimInt(in);
  const bool fits = BinIoUtils::readBool(in);
  // All reads are finished by now; a failure before this point leaves the members as they were.
  commitBase();
  cosMatrix = std::move(c);
  sinMatrix = std::move(s);
  embeddingMatrixBase = base;
  sequenceDim = v[0];
  headsDim = v[1];
  hiddenDim = v[2];
  size1 = v[3];
  size2 = v[4];
  size1And2 = v[5];
  fitsInOneTile = fits;
  return in.tellg() - start;
}

void RotaryEncodingNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  // Dimension 0 holds the sequence positions and sets the number of table rows, so its size must
  // be known here.
  always_assert(getTensorCircuitConfig().fixedBatchSize);
  always_assert(inputShapes.size() == 1);
  always_assert(inputShapes.at(0).getOrder() == 3);
  // The tables are laid out [sequence, 1, hidden]: only that axis order computes right.
  always_assert(sequenceDim == 0 && headsDim == 1 && hiddenDim == 2);
  always_assert(0 < size1);
  always_assert(0 < size2);
  const int32_t total = size1 + size2;
  // The comparison is strict: at least one hidden entry must lie outside the rotated range.
  always_assert(total < inputShapes.at(0).getDimSize(hiddenDim));
  // An odd width gives tables one entry wider than the rotated range.
  always_assert(total % 2 == 0);
  always_assert(0 < embeddingMatrixBase);
  // The tables are generated into locals and moved into the members once generateWeights has
  // returned.
  DoubleTensor c;
  DoubleTensor s;
  EmbeddingMatrixGenerator(inputShapes[0].getDimSize(sequenceDim), embeddingMatrixBase, total)
      .generateWeights(c, s);
  size1And2 = total;
  cosMatrix = std::move(c);
  sinMatrix = std::move(s);
  outputShape = inputShapes[0];
}

// Computes x * cos + h * sin, where h is the negated second part followed by the first. With size1
// = size2 = 2 and hidden entries [a, b, c, d, e], h is [-c, -d, a, b] and e passes through.
DoubleTensor RotaryEncodingNode::tcComputeForwardPlain(
    const std::vector<DoubleTensor>& inputs) const
{
  NorvantaTimer timer("RotaryEncodingNode::tcComputeForwardPlain");
  const DoubleTensor& x = inputs.at(0);
  const DoubleTensor x1 = x.getSlice(hiddenDim, 0, size1);
  DoubleTensor x2 = x.getSlice(hiddenDim, size1, size2);
  const DoubleTensor xr = x.getSlice(hiddenDim, 0, size1And2);
  x2.multiplyScalar(-1);
  DoubleTensor h = x2;
  h.putSlice(hiddenDim, size2, x1);
  DoubleTensor a;
  DoubleTensor b;
  DoubleTensorOperators::broadcastingMul(xr, cosMatrix, a);
  DoubleTensorOperators::broadcastingMul(h, sinMatrix, b);
  a.elementAdd(b);
  // Starting from a copy of the input keeps the entries past size1And2 unchanged.
  DoubleTensor res = x;
  res.putSlice(hiddenDim, 0, a);
  return res;
}

void RotaryEncodingNode::stepInitHe()
{
  TcNode::stepInitHe();
  const HeTensorMetadata& in = getInputMetadata(0);
  const TTShape& s = in.ttShape;
  const TensorDimensionMapping& m = in.tensorDimensionMapping;
  const int hp = m.origToPackedDim(hiddenDim);
  const int ep = m.origToPackedDim(headsDim);
  const int t = s.getDim(hp).getTileSize();
  const int o = s.getDim(hp).getOriginalSize();
  const int e = s.getDim(ep).getTileSize();
  const bool fits = t >= size1And2;
  if (!fits) {
    const int hiddenTileSize = t;
    // When the range spans several tiles, the halves are moved as whole tiles, so each must end on
    // a tile boundary: with tiles of 8, a size of 16 passes and 12 does not.
    always_assert(size1 % hiddenTileSize == 0);
    always_assert(size2 % hiddenTileSize == 0);
  }
  // In the one-tile case the weights cover all used entries of the first tile, including those
  // that are not rotated. forwardHe computes the same width for its slice.
  const int f = fits ? std::min(o, t) : size1And2;
  auto weightShape = [&](int hiddenLength) {
    TTShape w = s;
    w.clearUnknowns();
    // The heads size is 1, as in the tables, so one row of values serves all heads.
    w.getDim(ep) = TTDim(1, e, e);
    w.getDim(hp) = TTDim(hiddenLength, t);
    return w;
  };
  const int n1 = fits ? f : size1;
  const int n2 = fits ? f : size2;
  const int seq = cosMatrix.getDimSize(0);
  DoubleTensor w0({seq, 1, f});
  // Entries beyond the cosines stay 1, so multiplying leaves them as they are. For 10 hidden
  // entries, a tile of 16 and sizes 4 and 4, entries 0 to 7 hold cosines and 8 and 9 hold ones.
  w0.setVal(1.0);
  w0.putSlice(2, 0, cosMatrix);
  DoubleTensor w1({seq, 1, n1});
  w1.setVal(0.0);
  // In one tile the first half is rotated to start at size2, so its sines sit there and the zeros
  // blank out the rest. Over several tiles the weight covers just the half, and the shift comes
  // when the tiles are added.
  w1.putSlice(2, fits ? size2 : 0, sinMatrix.getSlice(2, size2, size1));
  DoubleTensor w2({seq, 1, n2});
  w2.setVal(0.0);
  w2.putSlice(2, 0, sinMatrix.getSlice(2, 0, size2));
  // Carries the minus sign that tcComputeForwardPlain applies to the second half.
  w2.multiplyScalar(-1);
  // The three weights share one chain index because their products are added together before a
  // single rescale.
  const int ci = getAdjustedWeightCi(in.chainIndex, true);
  std::vector<HeTensorMetadata> mds(3);
  const int lengths[3] = {f, n1, n2};
  for (int i = 0; i < 3; ++i) {
    mds[i].ttShape = weightShape(lengths[i]);
    mds[i].tensorDimensionMapping = m;
    mds[i].chainIndex = ci;
    mds[i].scaleFactor = 1.0;
  }
  outputMetadata.tensorDimensionMapping = m;
  fitsInOneTile = fits;
  weightNames = {"w0", "w1", "w2"};
  plainWeights = {w0, w1, w2};
  plainWeightShapes = {w0.getShape(), w1.getShape(), w2.getShape()};
  weights.assign(3, nullptr);
  weightMetadata = std::move(mds);
  encryptWeights();
}

void RotaryEncodingNode::addOrPutSliceTiles(CTileTensor& target, const CTileTensor& slice,
                                            bool add, std::optional<int> offset,
                                            std::optional<int> offsetDim) const
{
  const std::vector<int> sliceExt = slice.getShape().getExternalSizes();
  const std::vector<int> targetExt = target.getShape().getExternalSizes();
  int shiftDim = -1;
  int shift = 0;
  if (offset) {
    shiftDim = offsetDim.value();
    const int offsetDimTileSize = target.getShape().getDim(shiftDim).getTileSize();
    // Tiles can be shifted only as a whole: an offset of 16 with tiles of 8 moves by 2 tiles. An
    // offset given without offsetDim throws at value().
    always_assert(*offset % offsetDimTileSize == 0);
    shift = *offset / offsetDimTileSize;
  }
  int total = 1;
  for (int v : sliceExt)
    total *= v;
  for (int flat = 0; flat < total; ++flat) {
    // The two grids can differ in extent, so the same flat index may mean different tiles; going
    // through coordinates keeps them matched.
    std::vector<int> idx = flatindex::coordsOf(flat, sliceExt);
    if (shiftDim >= 0)
      idx[shiftDim] += shift;
    const int targetFlat = flatindex::flatIndex(targetExt, idx);
    CTile& dst = target.getTileByFlatIndex(targetFlat);
    const CTile& src = slice.getTileByFlatIndex(flat);
    if (add)
      dst.add(src);
    else
      dst = src;
  }
}

std::shared_ptr<const CTileTensor> RotaryEncodingNode::forwardHe(
    const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const
{
  NorvantaTimer timer("RotaryEncodingNode::forwardHe");
  if (isVerbose())
    std::cout << "   Rotary Encoding" << std::endl;
  // The input is shared and const, so the work is done on a copy.
  auto output = std::make_shared<CTileTensor>(*inputs.at(0));
  const int hp = getInputMapping().origToPackedDim(hiddenDim);
  const TTDim& hd = output->getShape().getDim(hp);
  const int t = hd.getTileSize();
  const int o = hd.getOriginalSize();
  const int g = hd.getExternalSize();
  const int w = fitsInOneTile ? std::min(o, t) : size1And2;
  const HeContext& he = getHeContext();
  // The rescale below uses up a level, so a tensor already at the lowest index for bootstrapping
  // is refreshed first.
  if (he.getAutomaticBootstrapping() &&
      output->getChainIndex() == he.getMinChainIndexForBootstrapping())
    output->bootstrap();
  CTileTensor slice1And2 = output->getSlice(hp, 0, w);
  // Both halves are taken before the first multiplication, which changes slice1And2 in place. In
  // one tile they are full copies of it, told apart later by rotation and by the zeros in the
  // weights.
  CTileTensor slice1 = fitsInOneTile ? slice1And2 : slice1And2.getSlice(hp, 0, size1);
  CTileTensor slice2 = fitsInOneTile ? slice1And2 : slice1And2.getSlice(hp, size1, size2);
  always_assert(slice1And2.getChainIndex() == output->getChainIndex());
  always_assert(slice1.getChainIndex() == output->getChainIndex());
  always_assert(slice2.getChainIndex() == output->getChainIndex());
  auto multiplyBy = [&](CTileTensor& x, int i) {
    TileTensor& weight = *weights.at(i);
    wakeupWeights(weight);
    x.multiplyTileTensorRaw(weight);
    sleepWeights(weight);
  };
  multiplyBy(slice1And2, 0);
  // Moves the first half to the slots where w1 holds its sines, so it must precede the
  // multiplication.
  if (fitsInOneTile)
    slice1.pseudoRotateAlongDim(hp, -size2);
  multiplyBy(slice1, 1);
  if (fitsInOneTile)
    slice1And2.add(slice1);
  else
    addOrPutSliceTiles(slice1And2, slice1, true, size2, hp);
  if (fitsInOneTile)
    slice2.pseudoRotateAlongDim(hp, size1);
  multiplyBy(slice2, 2);
  if (fitsInOneTile)
    slice1And2.add(slice2);
  else
    addOrPutSliceTiles(slice1And2, slice2, true);
  // The products were left raw, so relinearization and rescaling are paid once for the sum instead
  // of once per product.
  slice1And2.relinearizeAndRescale();
  addOrPutSliceTiles(*output, slice1And2, false);
  // Tiles outside the slice were not multiplied and still have their earlier chain index, so the
  // tensor is brought back to a common one.
  output->internalAlignChainIndexes();
  // Equal extents mean that the slice replaced all tiles along the hidden dimension. Otherwise
  // some tiles are still the input's own, and the unknown marks must stay.
  if (slice1And2.getShape().getDim(hp).getExternalSize() == g) {
    TTShape shape = output->getShape();
    shape.clearUnknowns();
    output->internalChangeMetadata(shape);
  }
  return output;
}

} // namespace norvanta
