/*
 * Turns tensors of numbers into plaintext or encrypted tile tensors and back. An encode first
 * completes and checks the shape against the values, then fills each tile from a cached mapping,
 * from the strided tables of a plain layout, or slot by slot with an iterator. The lazy mode
 * decides whether tiles are built at once, whether only the values are kept for later, or whether
 * a finished tensor is put to sleep in its file. Tile loops run in parallel, with exceptions
 * caught per tile and rethrown afterwards on the calling thread. Eager paths clear the target's
 * packed flag before touching its tiles and set it again last, so a failure midway never leaves a
 * half-written tensor marked as packed.
 */
#include "norvanta/base/ValueMismatch.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/hebase/StridedSlots.h"
#include "norvanta/hebase/CircuitRecorder.h"
#include "norvanta/base/InternalFlags.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/base/MemoryBudget.h"
#include "norvanta/base/OmpExceptionCatcher.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/ComplexTensor.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/PTileTensor.h"
#include "norvanta/math/tiletensor/TTComplexPackUtils.h"
#include "norvanta/math/tiletensor/TTIterator.h"
#include "norvanta/math/tiletensor/TTTileMapping.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

namespace norvanta {

namespace {

// A bad_alloc that names the work that ran out: it still reaches Python as a
// MemoryError, now with a sentence in place of "std::bad_alloc".
class WorkOutOfMemory : public std::bad_alloc
{
public:
  // Takes the text by value and moves it in, so a temporary message is not copied again.
  explicit WorkOutOfMemory(std::string text) : text(std::move(text)) {}
  // The pointer belongs to this object, so it is good only while the exception lives.
  const char* what() const noexcept override { return text.c_str(); }

private:
  std::string text;
};

// Null is a normal result: the fill code then works from the shape itself. Under a debug-empty
// context no values are filled in, so no mapping is looked up.
std::shared_ptr<const TTTileMapping> mappingFor(const HeContext& he, const TTShape& shape)
{
  if (!TTTileMappingRepository::isEnabled() || he.getTraits().isDebugEmpty())
    return nullptr;
  return TTTileMappingRepository::get().getTileMapping(shape);
}

// The slot rule of a plain layout (not diagonalised, no complex-packed dimension) as
// per-dimension tables, so that a tile is filled or read in one pass over its slots with
// no per-slot iterator step. Along dimension d, internal index i of tile e holds logical
// index e t + i (e + i E when interleaved); it is used below the limit (the duplication
// count, or the original size) and contributes its index times the element stride (0
// for a dimension of original size 1).
class PlainLayout
{
public:
  // Must hold before a layout is built: the tables treat the dimensions as independent, and
  // diagonalisation or complex packing would break that.
  static bool applies(const TTShape& shape)
  {
    return !shape.isDiagonalized() && shape.getComplexPackedDim() < 0;
  }

  // The shape must be complete and the tile index in range, which callers check. For sizes 10 and
  // 3 in tiles of 4 x 2, not interleaved, the external sizes are 3 and 2. Tile 5 then has e = 2
  // and e = 1, giving offsets {8, 9, -1, -1} and {20, -1}: two used slots, holding elements 28 and
  // 29.
  PlainLayout(const TTShape& shape, int tile)
      : offsets(shape.getNumDims()), slotStrides(shape.getNumDims())
  {
    const int k = shape.getNumDims();
    // The distance in the tile between neighbours along a dimension; it is separate from the
    // element stride computed below, which is a distance in the tensor.
    for (int d = 0; d < k; ++d)
      slotStrides[d] = shape.getRotateOffsetOfDim(d);
    int stride = 1;
    for (int d = 0; d < k; ++d) {
      const TTDim& dim = shape.getDim(d);
      const int ext = dim.getExternalSize();
      // Peels off the tile's coordinate along this dimension, the first dimension varying fastest.
      // With external sizes 3 and 2, tile 5 gives 5 % 3 = 2, then 5 / 3 = 1. An index past the
      // last tile would fold back onto an earlier one instead of failing.
      const int e = tile % ext;
      tile /= ext;
      const int t = dim.getTileSize();
      const int orig = dim.getOriginalSize();
      // A duplicated dimension has original size 1 but fills several slots, so its used slots are
      // counted by the copies and not by the size.
      const int limit = dim.getNumDuplicated() > 1 ? dim.getNumDuplicated() : orig;
      offsets[d].resize(t);
      for (int i = 0; i < t; ++i) {
        // For size 10, tile size 4 and 3 tiles, tile 2 holds indices 8, 9, 10, 11 in order, or 2,
        // 5, 8, 11 when interleaved; those of 10 and above are unused.
        const int l = dim.isInterleaved() ? e + i * ext : e * t + i;
        // Negative marks an unused slot, which cannot clash with an element offset since those
        // start at 0. Copies of a duplicated value all get offset 0, so they read the same
        // element.
        offsets[d][i] = l < limit ? (orig > 1 ? l : 0) * stride : -1;
      }
      // Grows by the original size, not by the tile or external size, because the tensor stores
      // only real elements.
      stride *= orig;
    }
    // Where the used indices of a dimension are a prefix whose elements lie at equal
    // steps (the usual case), the first two dimensions are copied as blocks.
    for (int d = 0; d < std::min(k, 2); ++d)
      runs[d] = Run::of(offsets[d]);
  }

  // The number of used slots of the tile.
  int64_t usedSlots() const
  {
    // A slot is used only when its index is used along every dimension, so the counts multiply;
    // one dimension with no used index makes the whole tile empty. Kept in 64 bits while
    // multiplying.
    int64_t n = 1;
    for (const std::vector<int>& off : offsets)
      n *= std::count_if(off.begin(), off.end(), [](int o) { return o >= 0; });
    return n;
  }

  // Calls f(slot, element) for every used slot.
  template <typename F>
  void forEachUsed(F&& f) const
  {
    // Slot and element advance by separate steps. A block of fewer than two dimensions has count 1
    // in the spare one, so the same double loop serves it.
    forEachBlock([&](const Block& b) {
      for (int i1 = 0; i1 < b.count[1]; ++i1)
        for (int i0 = 0; i0 < b.count[0]; ++i0)
          f(b.slot + i0 * b.slotStep[0] + i1 * b.slotStep[1],
            b.element + i0 * b.elementStep[0] + i1 * b.elementStep[1]);
    });
  }

  // A block of used slots: count[0] x count[1] slots, each dimension at its own steps
  // in the tile and in the tensor.
  using Block = StridedSlots::Block;

  // The blocks of forEachBlock, in its order.
  std::vector<Block> blocks() const
  {
    std::vector<Block> res;
    forEachBlock([&](const Block& b) { res.push_back(b); });
    return res;
  }

  // Calls f(block) for blocks that together cover every used slot once: a caller copies
  // a block in tight loops, with no call per slot.
  template <typename F>
  void forEachBlock(F&& f) const
  {
    // Starts at the last dimension and recurses down to the first, so the innermost steps belong
    // to dimension 0. The shape needs at least one dimension.
    walk(static_cast<int>(offsets.size()) - 1, 0, 0, f);
  }

private:
  struct Run
  {
    // Set only if the whole offset table matches the prefix-and-step description; otherwise walk
    // goes through the table index by index.
    bool valid = false;
    int used = 0, step = 0;

    static Run of(const std::vector<int>& off)
    {
      Run r;
      const int t = static_cast<int>(off.size());
      while (r.used < t && off[r.used] >= 0)
        ++r.used;
      // With fewer than two used indices there is no second offset to subtract, so the step is 0.
      // It is also 0 for copies of one value, which makes a block read the same element
      // repeatedly.
      r.step = r.used > 1 ? off[1] - off[0] : 0;
      r.valid = true;
      // Checks that nothing is used after the prefix and that the prefix is evenly spaced. {2, 5,
      // 8, -1} passes with used 3 and step 3; {0, -1, 2, -1} fails, as does {0, 1, 3}. A table
      // with no used index passes with used 0.
      for (int i = 0; i < t; ++i)
        if ((i < r.used) != (off[i] >= 0) || (i < r.used && off[i] != off[0] + i * r.step))
          r.valid = false;
      return r;
    }
  };

  // The two bases carry the tensor offset and tile position fixed by the higher dimensions. Unused
  // indices are pruned here, so lower dimensions are visited only under used ones.
  template <typename F>
  void walk(int d, int base, int slotBase, F& f) const
  {
    const std::vector<int>& off = offsets[d];
    const int t = static_cast<int>(off.size());
    const int step = slotStrides[d];
    // Both inner dimensions go out as one block. Used indices start at 0, so the block begins at
    // slotBase itself, while its first element adds both tables' first offsets. In the 10 x 3
    // example, tile 5 gives one block at slot 0 and element 28, with count {2, 1}.
    if (d == 1 && runs[0].valid && runs[1].valid) {
      if (runs[0].used > 0 && runs[1].used > 0)
        f(Block{slotBase, base + off[0] + offsets[0][0],
                {slotStrides[0], step},
                {runs[0].step, runs[1].step},
                {runs[0].used, runs[1].used}});
      return;
    }
    // Reached for a one-dimensional shape, or when dimension 1 could not join a block.
    if (d == 0 && runs[0].valid) {
      if (runs[0].used > 0)
        f(Block{slotBase, base + off[0], {step, 0}, {runs[0].step, 0}, {runs[0].used, 1}});
      return;
    }
    // The fallback for irregular offsets: one block of a single slot for each used index, so
    // callers need no second code path.
    if (d == 0) {
      for (int i = 0; i < t; ++i)
        if (off[i] >= 0)
          f(Block{slotBase + i * step, base + off[i], {0, 0}, {0, 0}, {1, 1}});
      return;
    }
    for (int i = 0; i < t; ++i)
      if (off[i] >= 0)
        walk(d - 1, base + off[i], slotBase + i * step, f);
  }

  // One table per dimension, indexed by position within the tile; an entry is an element offset
  // already multiplied by the stride, or -1.
  std::vector<std::vector<int>> offsets;
  std::vector<int> slotStrides;
  Run runs[2];
};

// Copies the used elements of a tile from the tensor into the tile.
template <typename T>
void copyBlocks(const PlainLayout& layout, T* tile, const T* tensor)
{
  // The blocks address raw memory, so both buffers must be large enough beforehand; extractValues
  // checks the tensor and sizes the tile.
  StridedSlots::forEachIn(layout.blocks(), tile, tensor, [](T* o, const T* in) { *o = *in; });
}

const double* dataOf(const DoubleTensor& t) { return t.data(); }
const std::complex<double>* dataOf(const ComplexTensor& t) { return t.rawData(); }

// Tries the cheapest source first: the mapping, then the plain layout tables, then the iterator.
// The buffer may come from an earlier tile, so each path has to replace its old content entirely.
template <typename T, typename Tensor>
void extractValues(std::vector<T>& out, const Tensor& vals, const TTShape& shape, int tileIndex,
                   const std::shared_ptr<const TTTileMapping>& mapping)
{
  if (mapping) {
    out.clear();
    mapping->fillTile(out, vals, tileIndex);
    return;
  }
  // The block copy below reads through a raw pointer with no bounds check, so a short tensor must
  // be refused here.
  if (vals.size() < shape.getNumOriginalSlots())
    throw std::invalid_argument("The tensor holds fewer elements than the shape needs");
  if (PlainLayout::applies(shape)) {
    // The layout splits the index by remainders and would quietly map an index that is too large
    // to another tile.
    if (tileIndex < 0 || tileIndex >= shape.getNumUsedTiles())
      throw std::out_of_range("Tile " + std::to_string(tileIndex) + " is outside the shape");
    const PlainLayout layout(shape, tileIndex);
    // A tile whose slots are all used is overwritten whole: no zeros first.
    if (layout.usedSlots() == shape.getNumSlotsInTile())
      out.resize(shape.getNumSlotsInTile());
    else
      out.assign(shape.getNumSlotsInTile(), T(0));
    copyBlocks(layout, out.data(), dataOf(vals));
    return;
  }
  // Zeros first, since the iterator loop writes only used slots and the rest must not keep values
  // from an earlier tile.
  out.assign(shape.getNumSlotsInTile(), T(0));
  TTIterator it(shape);
  it.setTile(tileIndex);
  do {
    if (it.isUsed())
      out[it.getInternalPos()] = vals.at(it.getOriginalPos());
  } while (it.nextInTile());
}

// One tile of a complete shape, so that a tile is encoded, or recorded, only when it
// exists.
void validateTileOfShape(const TTShape& shape, int tileIndex)
{
  // Comes before the range check because the tile count depends on every dimension's size being
  // known.
  if (shape.isIncomplete())
    shape.reportError("Object must have a complete shape", -1);
  if (tileIndex < 0 || tileIndex >= shape.getNumUsedTiles())
    shape.reportError("Accessing tensor by an illegal flat index " + std::to_string(tileIndex), -1);
}

// Checks tile, mask and chain index before any values are extracted or the target is written.
template <typename Tensor>
void encodeOne(const HeContext& he, const Encoder& encoder, PTile& target, const TTShape& shape,
               const Tensor& vals, int tileIndex, const std::vector<int>& mask, int chainIndex,
               const std::shared_ptr<const TTTileMapping>& mapping)
{
  validateTileOfShape(shape, tileIndex);
  // A shorter mask is allowed: slots past its end keep their values, as if the mask were 1 there.
  // A longer one would write past the tile.
  if (static_cast<int>(mask.size()) > shape.getNumSlotsInTile())
    throw std::invalid_argument("A mask of " + std::to_string(mask.size()) +
                                " values is longer than a tile of " +
                                std::to_string(shape.getNumSlotsInTile()) + " slots");
  const int ci = encoder.validateChainIndex(chainIndex);
  using T = std::decay_t<decltype(vals.at(0))>;
  std::vector<T> values;
  // Under a debug-empty context the encoder still runs, but with an empty value buffer, and the
  // mask has no effect beyond the length check.
  if (!he.getTraits().isDebugEmpty()) {
    TTEncoder::extractTileValues(values, vals, shape, tileIndex, mapping);
    for (size_t s = 0; s < mask.size(); ++s)
      values[s] *= static_cast<double>(mask[s]);
  }
  encoder.encode(target, values, ci);
}

} // namespace

TTEncoder::TTEncoder(const HeContext& he, LazyMode lazyMode)
    : he(he), encoder(std::make_shared<Encoder>(he)), lazyMode(lazyMode)
{}

void TTEncoder::extractTileValues(std::vector<double>& out, const DoubleTensor& vals,
                                  const TTShape& shape, int tileIndex,
                                  const std::shared_ptr<const TTTileMapping>& mapping)
{
  extractValues(out, vals, shape, tileIndex, mapping);
}

void TTEncoder::extractTileValues(std::vector<std::complex<double>>& out,
                                  const ComplexTensor& vals, const TTShape& shape, int tileIndex,
                                  const std::shared_ptr<const TTTileMapping>& mapping)
{
  extractValues(out, vals, shape, tileIndex, mapping);
}

// Returns false when nothing is being recorded, which tells encodeOneTile to encode directly. On
// true the encode is a node in the circuit, and the caller must not encode again.
template <typename Tensor>
bool TTEncoder::recordOneTile(PTile& target, const TTShape& shape, const Tensor& vals, int valsId,
                              int tileIndex, const std::vector<int>& mask, int chainIndex) const
{
  const CircuitRecorder* recorder = he.getCircuitRecorder();
  if (recorder == nullptr || !norvantaInternalFlags().useCircuitMTileNodes())
    return false;
  // The recorder refers to the whole tensor by this id, so it is required only on the recording
  // path.
  always_assert(valsId != -1);
  validateTileOfShape(shape, tileIndex);
  // The circuit extracts the tile from the whole tensor when it runs; a mask would
  // be lost on the way, so it is refused rather than ignored.
  if (!mask.empty())
    throw std::runtime_error("TTEncoder::encodeOneTile - a tile encoded into a recorded circuit "
                             "cannot be masked; a mask of " +
                             std::to_string(mask.size()) + " values was given");
  recorder->encodeWithMTile(encoder->getAbstractEncoder(), target.getPlaintext(), valsId, vals,
                            shape, tileIndex, chainIndex);
  return true;
}

void TTEncoder::encodeOneTile(PTile& target, const TTShape& shape, const DoubleTensor& vals,
                              int valsId, int tileIndex, const std::vector<int>& mask,
                              int chainIndex,
                              const std::shared_ptr<const TTTileMapping>& mapping) const
{
  NorvantaTimer timer("TTEncoder::encodeOneTile(DoubleTensor)");
  if (recordOneTile(target, shape, vals, valsId, tileIndex, mask, chainIndex))
    return;
  encodeOne(he, *encoder, target, shape, vals, tileIndex, mask, chainIndex, mapping);
}

void TTEncoder::encodeOneTile(PTile& target, const TTShape& shape, const ComplexTensor& vals,
                              int valsId, int tileIndex, const std::vector<int>& mask,
                              int chainIndex,
                              const std::shared_ptr<const TTTileMapping>& mapping) const
{
  NorvantaTimer timer("TTEncoder::encodeOneTile(ComplexTensor)");
  if (recordOneTile(target, shape, vals, valsId, tileIndex, mask, chainIndex))
    return;
  encodeOne(he, *encoder, target, shape, vals, tileIndex, mask, chainIndex, mapping);
}

TTShape TTEncoder::completeShape(const TTShape& shapeIn, const DoubleTensor& vals) const
{
  // Works on a copy, so the caller's shape stays incomplete and can be reused for tensors of other
  // sizes.
  TTShape shape = shapeIn;
  if (shape.getNumDims() == 0)
    throw std::invalid_argument("Tile Tensor shape must be populated with at least one dimension");
  const int64_t slots = shape.getNumSlotsInTile();
  if (slots != he.slotCount())
    throw std::invalid_argument(
        "Tile Tensor shape defines tiles with incompatible number of slots (" +
        std::to_string(slots) + " slots, while " + std::to_string(he.slotCount()) +
        " were expected)");
  if (shape.containsUnknownUnusedSlots())
    throw std::invalid_argument("Tile Tensor shape defines unknown unused slots");
  // Must precede the loop below, which uses one index for both the tensor's and the shape's
  // dimensions.
  if (vals.order() != shape.getNumDims())
    throw std::invalid_argument("Values are of mismatched shape: received " +
                                std::to_string(vals.order()) + " dimensions, expecting " +
                                std::to_string(shape.getNumDims()) + " dimensions");
  const int numComplex = shape.getNumComplexPackedDims();
  if (numComplex > 0 && !he.getTraits().supportsComplexNumbers())
    shape.reportError("Cannot perform complex packing: complex numbers not supported by HE context",
                      -1);
  if (numComplex > 1)
    shape.reportError("Cannot encode with more than one complex packed dim", -1);
  for (int i = 0; i < shape.getNumDims(); ++i) {
    TTDim& dim = shape.getDim(i);
    const int size = vals.getDimSize(i);
    // An incomplete dimension takes its size from the tensor; a complete one must agree with it. A
    // shape of sizes (unknown, 3) given a 10 x 3 tensor becomes (10, 3), while a 10 x 4 tensor is
    // refused.
    if (dim.isIncomplete()) {
      dim.setOriginalSize(size, false);
    } else if (dim.getOriginalSize() != size) {
      shape.reportError("Attempting to encode a tensor with shape " + vals.getShapeAsString() +
                            " to a mismatching tile tensor shape. Dimension " + std::to_string(i) +
                            " has size " + std::to_string(size) +
                            ", mismatching tile tensor shape dimension.",
                        i);
    }
  }
  // Run again here because sizes filled in above can break rules that could not be checked while
  // they were unknown.
  shape.validate();
  return shape;
}

void TTEncoder::encodeEager(PTileTensor& target, const TTShape& shape, const DoubleTensor& vals,
                            int chainIndex) const
{
  const bool fill = !he.getTraits().isDebugEmpty();
  const int n = shape.getNumUsedTiles();
  // Filled only for a complex-packed dimension. The tiles then follow the layout of pre and take
  // values from packed, so the mapping must be looked up for pre and not for shape.
  TTShape pre;
  ComplexTensor packed;
  if (shape.getComplexPackedDim() >= 0)
    TTComplexPackUtils::complexPackingPreprocessing(shape, vals, pre, packed);
  const std::shared_ptr<const TTTileMapping> mapping =
      mappingFor(he, shape.getComplexPackedDim() >= 0 ? pre : shape);
  // Everything is checked by now. The target's tiles are reused, so their buffers are not
  // allocated again; a backend failure inside the loop leaves the target unpacked.
  target.isPacked = false;
  target.resizeTiles(n);
  target.extents = shape.getExternalSizes();
  if (shape.getComplexPackedDim() < 0) {
    const Encoder& enc = *encoder;
    // A plain layout reaches the encoder as strided rows of the tensor, which it may
    // convert where they lie.
    const bool strided = fill && !mapping && PlainLayout::applies(shape);
    if (strided && vals.size() < shape.getNumOriginalSlots())
      throw std::invalid_argument("The tensor holds fewer elements than the shape needs");
    // An exception may not leave an OpenMP region, so each tile's work runs inside the catcher.
    OmpExceptionCatcher catcher;
#pragma omp parallel if (n > 1)
    {
      // One value buffer per thread, reused for each of its tiles.
      std::vector<double> values;
#pragma omp for schedule(static)
      for (int t = 0; t < n; ++t)
        catcher.run([&] {
          if (strided) {
            const PlainLayout layout(shape, t);
            StridedSlots source;
            // Points at the whole tensor, not at this tile; the blocks hold the element offsets.
            // Nothing is copied, so vals must outlive the call.
            source.values = vals.data();
            source.blocks = layout.blocks();
            source.slots = shape.getNumSlotsInTile();
            source.usedSlots = static_cast<long>(layout.usedSlots());
            enc.encodeStrided(target.tiles[t], source, chainIndex);
            return;
          }
          if (fill)
            extractTileValues(values, vals, shape, t, mapping);
          enc.encode(target.tiles[t], values, chainIndex);
        });
    }
    catcher.rethrow();
  } else {
    TTComplexPackUtils::encodeComplex(target, pre, *encoder, packed, chainIndex, mapping, fill);
  }
  // The caller's layout is stored, not pre; decodeDouble derives the preprocessed one again when
  // it needs it.
  target.shape = shape;
  target.isPacked = true;
}

void TTEncoder::encode(PTileTensor& target, const TTShape& shapeIn, const DoubleTensor& vals,
                       int chainIndex) const
{
  NorvantaTimer timer("TTEncoder::encode");
  // Compared by address: an equal but separate context is refused too.
  if (&target.getHeContext() != &he)
    throw std::invalid_argument("The target tile tensor belongs to another HE context");
  const TTShape shape = completeShape(shapeIn, vals);
  // Resolved once here, so an illegal chain index is refused on the calling thread
  // before anything changes.
  const int ci = encoder->validateChainIndex(chainIndex);

  if (lazyMode == NONE) {
    encodeEager(target, shape, vals, ci);
    return;
  }
  if (lazyMode == LAZY_ENCODING) {
    // Everything that can fail is done before the target changes.
    TTShape pre;
    // Exactly one of these two is filled, a rule decodeDouble asserts when it reads the values
    // back.
    std::unique_ptr<ComplexTensor> packed;
    std::unique_ptr<DoubleTensor> raw;
    if (shape.getComplexPackedDim() >= 0) {
      packed = std::make_unique<ComplexTensor>();
      TTComplexPackUtils::complexPackingPreprocessing(shape, vals, pre, *packed);
    } else {
      // A private copy, since the tiles are built later, when the caller's tensor may have changed
      // or gone.
      raw = std::make_unique<DoubleTensor>(vals);
    }
    std::shared_ptr<const TTTileMapping> mapping = mappingFor(he, packed ? pre : shape);
    const int valsId = target.drawValsId();
    target.shape = shape;
    target.lazyChainIndex = ci;
    target.lazyMode = LAZY_ENCODING;
    target.clearRawData();
    if (packed) {
      target.preprocessedShape = pre;
      target.rawDataComplex = std::move(packed);
      target.isRawDataComplex = true;
    } else {
      target.rawData = std::move(raw);
    }
    target.valsId = valsId;
    target.releaseTiles();
    target.tileMapping = std::move(mapping);
    target.isPacked = false;
    return;
  }
  always_assert(lazyMode == LAZY_LOADING);
  // Refused before anything changes, with the assertion that sleep would fail.
  const std::string& lazyLoadFile = target.lazyLoadFile;
  always_assert(!lazyLoadFile.empty());
  if (!he.getTraits().isDebugEmpty())
    target.lazyPathForWriting();
  // Built aside and moved over the target only after sleep succeeds, so a failed encode or write
  // leaves the target as it was. The file name must be copied over first, because the move
  // replaces the target's own.
  PTileTensor tmp(he);
  encodeEager(tmp, shape, vals, ci);
  tmp.lazyChainIndex = ci;
  tmp.lazyMode = LAZY_LOADING;
  tmp.lazyLoadFile = target.lazyLoadFile;
  tmp.lazyLoadFileFromSavedData = target.lazyLoadFileFromSavedData;
  tmp.sleep(true);
  target = std::move(tmp);
}

void TTEncoder::encode(PTileTensor& target, const TTShape& shape, double value,
                       int chainIndex) const
{
  // One element with size 1 in every dimension, so completeShape sets incomplete dimensions to 1
  // and refuses a shape with a larger fixed size. The value repeats over slots only where the
  // shape asks for duplication. At least one dimension is used so that the tensor can be built
  // before the empty shape is refused.
  DoubleTensor vals(std::vector<int>(std::max(shape.getNumDims(), 1), 1));
  vals.setVal(value);
  if (shape.getNumDims() == 0)
    throw std::invalid_argument("Tile Tensor shape must be populated with at least one dimension");
  encode(target, shape, vals, chainIndex);
}

void TTEncoder::encrypt(CTileTensor& target, const PTileTensor& src) const
{
  NorvantaTimer timer("TTEncoder::encrypt");
  src.validatePacked();
  // Delayed encoding has no encrypted counterpart here, so that mode is refused.
  always_assert(lazyMode == NONE || lazyMode == LAZY_LOADING);
  if (&src.getHeContext() != &he || &target.getHeContext() != &he)
    throw std::invalid_argument("The tile tensors of an encryption belong to another HE context");
  if (lazyMode == LAZY_LOADING) {
    // Refused before anything changes, with the assertion that sleep would fail.
    const std::string& lazyLoadFile = target.lazyLoadFile;
    always_assert(!lazyLoadFile.empty());
    if (!he.getTraits().isDebugEmpty())
      target.lazyPathForWriting();
  }
  const int n = static_cast<int>(src.tiles.size());
  const Encoder& enc = *encoder;
  CTileTensor tmp(he);
  // Eagerly into the target's own tiles (their buffers are reused); a backend failure
  // inside the loop leaves the target unpacked. Lazily into a new tensor that replaces
  // the target once it sleeps in its file.
  CTileTensor& dest = lazyMode == NONE ? target : tmp;
  dest.isPacked = false;
  dest.resizeTiles(n);
  OmpExceptionCatcher catcher;
#pragma omp parallel for schedule(static) if (n > 1)
  for (int i = 0; i < n; ++i)
    catcher.run([&] { enc.encrypt(dest.tiles[i], src.tiles[i]); });
  // Only running out of memory is reworded; any other failure passes through unchanged.
  try {
    catcher.rethrow();
  } catch (const std::bad_alloc&) {
    throw WorkOutOfMemory("The encryption of " + std::to_string(n) +
                          " tiles ran out of memory (" + MemoryBudget::available().limit + ")");
  }
  dest.extents = src.extents;
  dest.shape = src.shape;
  dest.isPacked = true;
  if (lazyMode == NONE)
    return;
  tmp.lazyChainIndex = src.getChainIndex();
  tmp.lazyMode = LAZY_LOADING;
  tmp.lazyLoadFile = target.lazyLoadFile;
  tmp.lazyLoadFileFromSavedData = target.lazyLoadFileFromSavedData;
  tmp.sleep(true);
  target = std::move(tmp);
}

void TTEncoder::encodeEncrypt(CTileTensor& target, const TTShape& shape, const DoubleTensor& vals,
                              int chainIndex) const
{
  always_assert(lazyMode == NONE || lazyMode == LAZY_LOADING);
  // The copy shares the underlying encoder and differs only in its mode. The plaintext is a
  // temporary that stays in memory, while encrypt, called on this object, still follows the
  // original mode and may write the result to a file.
  TTEncoder eager(*this);
  eager.lazyMode = NONE;
  PTileTensor plain(he);
  eager.encode(plain, shape, vals, chainIndex);
  encrypt(target, plain);
}

void TTEncoder::encodeEncrypt(CTileTensor& target, const TTShape& shape, double value,
                              int chainIndex) const
{
  always_assert(lazyMode == NONE || lazyMode == LAZY_LOADING);
  TTEncoder eager(*this);
  eager.lazyMode = NONE;
  PTileTensor plain(he);
  eager.encode(plain, shape, value, chainIndex);
  encrypt(target, plain);
}

void TTEncoder::decrypt(PTileTensor& target, const CTileTensor& src) const
{
  NorvantaTimer timer("TTEncoder::decrypt");
  src.validatePacked();
  if (&src.getHeContext() != &he || &target.getHeContext() != &he)
    throw std::invalid_argument("The tile tensors of a decryption belong to another HE context");
  const int n = static_cast<int>(src.tiles.size());
  // Into the target's own tiles; a backend failure inside the loop (no secret key)
  // leaves the target unpacked.
  target.isPacked = false;
  target.resizeTiles(n);
  const Encoder& enc = *encoder;
  OmpExceptionCatcher catcher;
#pragma omp parallel for schedule(static) if (n > 1)
  for (int i = 0; i < n; ++i)
    catcher.run([&] { enc.decrypt(target.tiles[i], src.tiles[i]); });
  catcher.rethrow();
  target.extents = src.extents;
  target.shape = src.shape;
  target.isPacked = true;
}

DoubleTensor TTEncoder::decodeDouble(const PTileTensor& src) const
{
  NorvantaTimer timer("TTEncoder::decodeDouble");
  const TTShape& shape = src.shape;
  const int c = shape.getComplexPackedDim();
  // No tiles exist yet in this mode, so the stored values are returned directly, without the
  // rounding of an encode and decode. It must come before the packed check, which such a tensor
  // would fail.
  if (src.lazyMode == LAZY_ENCODING) {
    if (src.isRawDataComplex) {
      always_assert(src.rawDataComplex);
      always_assert(!src.rawData);
      return src.rawDataComplex->unpack(c, TTComplexPackUtils::getBlockSize(shape),
                                        shape.getDim(c).getOriginalSize());
    }
    always_assert(!src.rawDataComplex);
    always_assert(src.rawData);
    return *src.rawData;
  }
  if (!src.isPacked)
    throw std::runtime_error("Tile Tensor has not been encoded yet");
  // Tiles of a complex-packed tensor were laid out by the preprocessed shape, so they are read by
  // it as well.
  const TTShape walk =
      c >= 0 ? TTComplexPackUtils::createPreprocessedShapeForComplexPacking(shape) : shape;
  const int n = walk.getNumUsedTiles();
  always_assert(static_cast<int>(src.tiles.size()) == n);
  const Encoder& enc = *encoder;
  OmpExceptionCatcher catcher;
  if (c < 0) {
    DoubleTensor res(shape.getOriginalSizes(false));
#pragma omp parallel for schedule(static) if (n > 1)
    for (int t = 0; t < n; ++t)
      catcher.run([&] {
        const std::vector<double> vals = enc.decodeDouble(src.tiles[t]);
        if (PlainLayout::applies(walk)) {
          double* data = res.data();
          // In a plain layout without duplication each element has a single tile and slot, so
          // threads write different elements and need no lock. Copies within a tile land on the
          // same element, and the last one visited stays.
          PlainLayout(walk, t).forEachUsed(
              [&](int slot, int element) { data[element] = vals.at(slot); });
          return;
        }
        TTIterator it(walk);
        it.setTile(t);
        do {
          if (it.isUsed())
            res.at(it.getOriginalPos()) = vals.at(it.getInternalPos());
        } while (it.nextInTile());
      });
    catcher.rethrow();
    return res;
  }
  ComplexTensor packed(walk.getOriginalSizes(false));
#pragma omp parallel for schedule(static) if (n > 1)
  for (int t = 0; t < n; ++t)
    catcher.run([&] {
      const std::vector<std::complex<double>> vals = enc.decodeComplex(src.tiles[t]);
      TTIterator it(walk);
      it.setTile(t);
      do {
        if (it.isUsed())
          packed.at(it.getOriginalPos()) = vals.at(it.getInternalPos());
      } while (it.nextInTile());
    });
  catcher.rethrow();
  // Splits the packed complex values back into real ones along dimension c, using the original
  // shape's size for it.
  return packed.unpack(c, TTComplexPackUtils::getBlockSize(shape),
                       shape.getDim(c).getOriginalSize());
}

DoubleTensor TTEncoder::decryptDecodeDouble(const CTileTensor& src) const
{
  PTileTensor plain(he);
  decrypt(plain, src);
  return decodeDouble(plain);
}

// Returns the largest absolute difference, also in percent mode, and 0 for an empty expected
// tensor.
double TTEncoder::assertEquals(const CTileTensor& c, const std::string& title,
                               const DoubleTensor& expected, double eps, bool percent) const
{
  const DoubleTensor actual = decryptDecodeDouble(c);
  if (actual.size() < expected.size())
    throw std::runtime_error("Size of expected values vector is bigger than size of cipher");
  if (expected.getShape() != c.getShape().getOriginalSizes(false))
    throw std::runtime_error("Mismatching original shapes: tile tensor=" +
                             c.getShape().toString(VERBOSITY_REGULAR) +
                             " expected: " + expected.getShapeAsString());
  double maxDiff = 0;
  for (int i = 0; i < expected.size(); ++i) {
    const double a = actual.at(i);
    const double e = expected.at(i);
    const double diff = std::abs(a - e);
    // Relative to the decrypted value, as a fraction: eps 0.05 means five percent. With actual 4
    // and expected 5, diff is 1 and rel 0.25, so eps 0.5 passes only in percent mode. An actual
    // value of 0 cannot be divided by, so the size of the expected value stands in.
    const double rel = a != 0 ? diff / std::abs(a) : std::abs(e);
    // Written so that NaN fails: no comparison with NaN is true.
    const bool ok = percent ? rel <= eps : diff <= eps;
    if (!ok)
      ValueMismatch::reportSlot(title, percent, static_cast<size_t>(i), {e, 0}, {a, 0}, diff, rel,
                                eps);
    maxDiff = std::max(maxDiff, diff);
  }
  return maxDiff;
}

double TTEncoder::testMse(const CTileTensor& c, const DoubleTensor& expected,
                          const std::string& title, double maxMse) const
{
  return decryptDecodeDouble(c).testMse(expected, title, maxMse);
}

} // namespace norvanta
