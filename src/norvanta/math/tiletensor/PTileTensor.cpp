/*
 * Implements a tensor of encoded, unencrypted tiles, together with the raw values from which it
 * can be encoded again. Arithmetic with an encrypted tensor is handed to that tensor, with this
 * one as the plain operand. A lazy tensor alternates between packed and sleeping: sleeping drops
 * the tiles, and waking restores them from raw values or from a file, depending on the lazy mode.
 * Real and complex raw values exclude each other, and a flag selects the encoding path used on
 * waking. Slicing, integrity checks and content printing work on packed tiles, whereas single
 * tiles can also be encoded on demand during sleep.
 */
#include "norvanta/math/tiletensor/PTileTensor.h"

#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/CircuitRecorder.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/InternalFlags.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/base/OmpExceptionCatcher.h"
#include "norvanta/base/PrintOptions.h"
#include "norvanta/base/PrintUtils.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/ComplexTensor.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/base/MathUtils.h"
#include "norvanta/math/tiletensor/TTComplexPackUtils.h"
#include "norvanta/math/tiletensor/TTEncoder.h"
#include "norvanta/math/tiletensor/TTIterator.h"
#include "norvanta/math/tiletensor/TTTileMapping.h"
#include "norvanta/math/impl/FlatIndex.h"

#include <cmath>
#include <omp.h>
#include <iomanip>
#include <sstream>
#include <stdexcept>

namespace norvanta {

PTileTensor::PTileTensor(const HeContext& he) : TileArrayTensor(he) {}

PTileTensor::PTileTensor(const HeContext& he, const TTShape& shape) : TileArrayTensor(he, shape) {}

PTileTensor::PTileTensor(const PTileTensor& src)
    : TileArrayTensor(src), preprocessedShape(src.preprocessedShape),
      isRawDataComplex(src.isRawDataComplex), valsId(src.valsId)
{
  // Raw values are held by unique pointers, so a copy needs its own instances. It keeps the same
  // values id, since the values are equal.
  if (src.rawData)
    rawData = std::make_unique<DoubleTensor>(*src.rawData);
  if (src.rawDataComplex)
    rawDataComplex = std::make_unique<ComplexTensor>(*src.rawDataComplex);
}

PTileTensor& PTileTensor::operator=(const PTileTensor& src)
{
  return assignCopyOf(src);
}

PTileTensor::PTileTensor(PTileTensor&& src) noexcept = default;

PTileTensor& PTileTensor::operator=(PTileTensor&& src) noexcept
{
  // A moved-into vector is emptied first: moving a tensor onto itself must not.
  if (this == &src)
    return *this;
  TileArrayTensor::operator=(std::move(src));
  rawData = std::move(src.rawData);
  rawDataComplex = std::move(src.rawDataComplex);
  preprocessedShape = std::move(src.preprocessedShape);
  isRawDataComplex = src.isRawDataComplex;
  valsId = src.valsId;
  tileMapping = std::move(src.tileMapping);
  return *this;
}

PTileTensor::~PTileTensor() = default;

PTileTensor PTileTensor::internalCreateFromPTileVector(const HeContext& he, const TTShape& shape,
                                                       const std::vector<PTile>& tiles)
{
  return fromTiles(he, shape, tiles);
}

const PTile& PTileTensor::getTileByFlatIndex(int flatIndex) const { return tileAt(flatIndex); }

PTile& PTileTensor::getTileByFlatIndexImpl(int flatIndex) { return tileAt(flatIndex); }

PTile& PTileTensor::getTileAt(const std::vector<int>& inds) { return tileAtIndices(inds); }

void PTileTensor::setChainIndex(int chainIndex)
{
  NorvantaTimer timer("PTileTensor::setChainIndex");
  // Every change of chain index in this class ends up here, whether the target is given directly,
  // taken from another tensor or reduced by one.
  setChainIndexOfTiles(chainIndex, false);
}

void PTileTensor::setChainIndex(const PTileTensor& other)
{
  // A chain index means nothing in another context's modulus chain.
  checkSameContext(other);
  setChainIndex(other.getChainIndex());
}

void PTileTensor::reduceChainIndex()
{
  NorvantaTimer timer("PTileTensor::reduceChainIndex");
  setChainIndex(getChainIndex() - 1);
}

// The const variants here and below change a full copy, so the source keeps its tiles and chain
// index at the cost of duplicating them.
PTileTensor PTileTensor::getReduceChainIndex() const
{
  PTileTensor res(*this);
  res.reduceChainIndex();
  return res;
}

PTileTensor PTileTensor::getSetChainIndex(const PTileTensor& other) const
{
  PTileTensor res(*this);
  res.setChainIndex(other);
  return res;
}

PTileTensor PTileTensor::getSetChainIndex(int chainIndex) const
{
  PTileTensor res(*this);
  res.setChainIndex(chainIndex);
  return res;
}

// Rotates the slots inside each tile; elements don't move from one tile to another.
void PTileTensor::rotateTilesAlongDim(int dim, int n)
{
  shape.validateDimExists(dim);
  // A rotation by a multiple of the tile size brings every slot back to its place, so with tile
  // size 4 the values 0, 4 and -8 return without touching the tiles.
  if (MathUtils::mod(n, shape.getDim(dim).getTileSize()) == 0)
    return;
  const bool parallel = shouldParallelize();
  // One step along the dimension spans several slots of the flattened tile, so n is scaled to a
  // rotation of the whole slot vector.
  const int offset = n * shape.getRotateOffsetOfDim(dim);
  forEachTile([&](int i) { tiles[i].rotate(offset); }, parallel);
}

PTileTensor PTileTensor::getRotateTilesAlongDim(int dim, int n) const
{
  PTileTensor res(*this);
  res.rotateTilesAlongDim(dim, n);
  return res;
}

// Builds the slice by copying whole tiles, without decoding them or moving slots. That is why the
// start must fall on a tile boundary and why leftover elements may remain in the last tiles.
PTileTensor PTileTensor::getSlice(int dim, int startIndex, int sliceDepth) const
{
  validatePacked();
  const int numDims = shape.getNumDims();
  // Negative dimensions count from the end: with 3 dimensions, -1 becomes 2.
  if (dim < 0)
    dim += numDims;
  if (dim < 0 || dim >= numDims)
    throw std::invalid_argument("Invalid dim");
  const TTDim& d = shape.getDim(dim);
  const int o = d.getOriginalSize();
  const int t = d.getTileSize();
  const int e = d.getExternalSize();
  const bool interleaved = t > 1 && d.isInterleaved();
  if (startIndex < 0 || startIndex >= o)
    throw std::invalid_argument("Invalid startIndex");
  if (sliceDepth < 1 || startIndex + sliceDepth > o)
    throw std::invalid_argument("Invalid sliceDepth");
  // With tile size 1 each element has its own tile along this dimension, so any start is possible.
  // With tile size 4, a start at 4 or 8 is accepted and 6 is refused, as it would require shifting
  // slots.
  if (t >= 2) {
    if (startIndex % t != 0)
      throw std::invalid_argument("StartIndex must be a multiple of dim tile size");
    // Consecutive elements of an interleaved dimension lie in different tiles, so a later start
    // would not correspond to a run of whole tiles.
    if (interleaved && startIndex != 0)
      throw std::invalid_argument("StartIndex must be a 0 for interleaved dim");
  }
  TTShape resShape = shape;
  TTDim& rd = resShape.getDim(dim);
  rd.setOriginalSize(sliceDepth, interleaved);
  // The last kept tile may still contain elements past the slice. With tile size 4, a slice of 3
  // starting at 4 copies the tile of elements 4 to 7, and the slot of element 7 can't be declared
  // zero.
  if (!d.isInterleaved() && sliceDepth % t != 0)
    rd.setAreUnusedSlotsUnknown(true);
  // The kept tiles of an interleaved dimension still hold the elements beyond the slice
  // in the slots the new size leaves unused.
  if (interleaved && sliceDepth < o && rd.getNumUnusedSlots() > 0)
    rd.setAreUnusedSlotsUnknown(true);

  PTileTensor res(*he, resShape);
  // For a plain layout the count is rounded up: start 4, depth 6 and tile size 4 give first tile 1
  // and count 2. Interleaving spreads the first elements one per tile, so the count is the depth,
  // capped at the number of tiles along the dimension.
  const int first = startIndex / t;
  const int count = interleaved ? std::min(sliceDepth, e) : (sliceDepth + t - 1) / t;
  // The filter looks only at the index along the sliced dimension; tiles of all other dimensions
  // are kept, and written to the result in the order they are visited.
  TensorIterator src(shape.getExternalSizes(), true);
  int out = 0;
  do {
    const int idx = src.getIndex(dim);
    if (idx >= first && idx < first + count)
      res.tiles.at(out++) = tiles[src.getPos()];
  } while (src.next());
  // Confirms that the tile count implied by the new shape equals the number copied, so no tile of
  // the result is left unfilled.
  always_assert(out == static_cast<int>(res.tiles.size()));
  res.isPacked = true;
  return res;
}

// In these forwarding methods the encrypted argument is the one modified; this tensor is only
// read. The variants starting with "get" return a new encrypted tensor instead.
void PTileTensor::addTo(CTileTensor& other) const { other.addPlain(*this); }
void PTileTensor::addToRaw(CTileTensor& other) const { other.addPlainRaw(*this); }
void PTileTensor::subFrom(CTileTensor& other) const { other.subPlain(*this); }
void PTileTensor::subFromRaw(CTileTensor& other) const { other.subPlainRaw(*this); }
void PTileTensor::multiplyTo(CTileTensor& other) const { other.multiplyPlain(*this); }
void PTileTensor::multiplyToRaw(CTileTensor& other) const { other.multiplyPlainRaw(*this); }
void PTileTensor::multiplyAndSumTo(CTileTensor& other, int dim) const
{
  other.multiplyPlainAndSum(*this, dim);
}
void PTileTensor::multiplyAndSumTo(CTileTensor& other, const std::vector<int>& dims) const
{
  other.multiplyPlainAndSum(*this, dims);
}
CTileTensor PTileTensor::getAdd(const CTileTensor& other) const { return other.getAddPlain(*this); }
CTileTensor PTileTensor::getAddRaw(const CTileTensor& other) const
{
  return other.getAddPlainRaw(*this);
}
CTileTensor PTileTensor::getMultiply(const CTileTensor& other) const
{
  return other.getMultiplyPlain(*this);
}
CTileTensor PTileTensor::getMultiplyRaw(const CTileTensor& other) const
{
  return other.getMultiplyPlainRaw(*this);
}
CTileTensor PTileTensor::getMultiplyAndSum(const CTileTensor& other, int dim) const
{
  return other.getMultiplyPlainAndSum(*this, dim);
}
CTileTensor PTileTensor::getMultiplyAndSum(const CTileTensor& other,
                                           const std::vector<int>& dims) const
{
  // The copy is multiplied and summed in place, so the argument stays unchanged.
  CTileTensor res(other);
  res.multiplyPlainAndSum(*this, dims);
  return res;
}

int PTileTensor::drawValsId() const
{
  // Each raw tensor goes once into the circuit's tensor repository, under this id,
  // when the first of its tiles is recorded.
  const CircuitRecorder* recorder = he->getCircuitRecorder();
  // Without a recorder there is no repository to refer to, and -1 marks the values as having no
  // id.
  return recorder != nullptr ? recorder->allocateTensorId() : -1;
}

// Stores a private copy of the values without encoding them. To switch between real and complex
// values, the raw data must be cleared first.
void PTileTensor::setRawData(const DoubleTensor& values)
{
  if (rawDataComplex)
    throw std::runtime_error("Can not set non-complex raw data when complex raw data is set");
  // The copy and the id are both obtained before any member changes, so an exception in either
  // leaves the old values paired with their old id.
  auto copy = std::make_unique<DoubleTensor>(values);
  const int id = drawValsId();
  rawData = std::move(copy);
  valsId = id;
}

void PTileTensor::setRawDataComplex(const ComplexTensor& values)
{
  if (rawData)
    throw std::runtime_error("Can not set complex raw data when non-complex raw data is set");
  auto copy = std::make_unique<ComplexTensor>(values);
  const int id = drawValsId();
  rawDataComplex = std::move(copy);
  valsId = id;
}

// Resets the values, the complex flag and the id together, since the flag and id describe the
// values just dropped.
void PTileTensor::clearRawData()
{
  rawData.reset();
  rawDataComplex.reset();
  isRawDataComplex = false;
  valsId = -1;
}

void PTileTensor::sleep(bool persist)
{
  // A tensor that isn't lazy has no source to restore its tiles from, so it stays packed; one
  // without tiles has nothing to put away.
  if (lazyMode == NONE || !isPacked)
    return;
  sleepTiles(persist);
}

// Does nothing for a tensor that is already awake or not lazy. Otherwise the tiles are produced at
// the chain index remembered in lazyChainIndex.
void PTileTensor::wakeup()
{
  if (lazyMode == NONE || isPacked)
    return;
  if (lazyMode == LAZY_LOADING) {
    wakeFromLazyFile();
    return;
  }
  const bool dryRun = he->getTraits().isDebugEmpty();
  // Encoding goes into a temporary, so a failure midway leaves this tensor asleep with its raw
  // values intact.
  PTileTensor tmp(*he);
  if (isRawDataComplex) {
    // The flag and the stored values must agree, because the flag alone picks the encoder and the
    // pointer is dereferenced right after.
    always_assert(!rawData);
    always_assert(rawDataComplex);
    Encoder encoder(*he);
    const int ci = encoder.validateChainIndex(lazyChainIndex);
    tmp.resetTiles(shape);
    // Complex values are laid out by the preprocessed shape, while the resulting tile array takes
    // the tensor's own shape.
    TTComplexPackUtils::encodeComplex(tmp, preprocessedShape, encoder, *rawDataComplex, ci,
                                      tileMapping, !dryRun);
  } else {
    always_assert(rawData);
    always_assert(!rawDataComplex);
    TTEncoder(*he, NONE).encode(tmp, shape, *rawData, lazyChainIndex);
  }
  adoptTilesOf(tmp);
  // The mode has to be a lazy one after waking, or the next call to sleep would return without
  // doing anything.
  lazyMode = LAZY_ENCODING;
}

// Returns one tile owned by the caller, without waking the tensor. A sleeping tensor encodes just
// that tile from its raw values; an awake one supplies a copy of the existing tile. The mask is
// passed on in both cases, except in a debug-empty context.
std::unique_ptr<Tile> PTileTensor::getTileByFlatIndexLazy(int flatIndex,
                                                          const std::vector<int>& mask) const
{
  if (flatIndex < 0 || flatIndex >= getNumUsedTiles())
    reportIllegalFlatIndex(flatIndex);
  if (isSleeping()) {
    // A tensor sleeping in a file has no raw values to encode from, so it must be woken before its
    // tiles are requested.
    always_assert(lazyMode == LAZY_ENCODING);
    auto tile = std::make_unique<PTile>(*he);
    if (he->getTraits().isDebugEmpty()) {
      // In this context the raw values aren't consulted; an empty vector still yields a tile at
      // the right chain index.
      Encoder(*he).encode(*tile, std::vector<double>{}, lazyChainIndex);
      return tile;
    }
    TTEncoder enc(*he, NONE);
    if (isRawDataComplex)
      enc.encodeOneTile(*tile, preprocessedShape, *rawDataComplex, valsId, flatIndex, mask,
                        lazyChainIndex, tileMapping);
    else
      enc.encodeOneTile(*tile, shape, *rawData, valsId, flatIndex, mask, lazyChainIndex,
                        tileMapping);
    return tile;
  }
  return gpuCopyOfTile(flatIndex, mask);
}

// Decodes the tensor to its logical values, then decodes each tile again and compares every slot
// with what the shape says it should hold. This exposes duplicated slots that differ from the
// logical value and unused slots that should be zero but aren't. Returns the largest difference
// seen, or 0 when there are no tiles.
double PTileTensor::assertIntegrity(double epsilon) const
{
  if (!isPacked)
    return 0;
  shape.validate();
  TTEncoder ttEnc(*he, NONE);
  // Noise added during decoding would show up as a difference between the two decodings, so it is
  // switched off for both encoders.
  ttEnc.getEncoder().setDecryptAddedNoiseEnabled(false);
  const DoubleTensor logical = ttEnc.decodeDouble(*this);
  Encoder enc(*he);
  enc.setDecryptAddedNoiseEnabled(false);

  const int c = shape.getComplexPackedDim();
  TTShape walkShape = shape;
  ComplexTensor expectedComplex;
  // In complex packing a slot holds two real values, so the logical tensor is first combined into
  // complex numbers and the walk uses the matching preprocessed shape.
  if (c >= 0) {
    expectedComplex =
        ComplexTensor::createPacked(logical, c, TTComplexPackUtils::getBlockSize(shape));
    walkShape = TTComplexPackUtils::createPreprocessedShapeForComplexPacking(shape);
  }
  double maxDiff = 0;
  TTIterator it(walkShape);
  do {
    std::vector<std::complex<double>> vals;
    if (c >= 0) {
      vals = enc.decodeComplex(tiles.at(it.getExternalPos()));
    } else {
      const std::vector<double> re = enc.decodeDouble(tiles.at(it.getExternalPos()));
      vals.assign(re.begin(), re.end());
    }
    // The continue for slots of unknown content jumps to the loop condition, which still advances
    // the iterator. Unused slots not marked unknown keep the expected value 0.
    do {
      const std::complex<double> v = vals.at(it.getInternalPos());
      std::complex<double> expected = 0;
      if (it.isUsed())
        expected = c >= 0 ? expectedComplex.at(it.getOriginalPos())
                          : std::complex<double>(logical.at(it.getOriginalPos()), 0);
      else if (it.isUnknown())
        continue;
      const double diff = std::abs(v - expected);
      // Written as a negation so that a NaN difference, for which every comparison is false, fails
      // the check instead of slipping through.
      if (!(diff <= epsilon)) {
        std::cout << "Tile tensor integrity check failed." << std::endl;
        if (!it.isUsed())
          std::cout << "At an unused slot location" << std::endl;
        std::cout << "Tile tensor iterator at current position:" << std::endl;
        it.debugPrint(std::cout);
        const std::streamsize prec = std::cout.precision(8);
        if (c >= 0)
          std::cout << "Actual value: " << v << std::endl
                    << "Expected value: " << expected << std::endl;
        else
          std::cout << "Actual value: " << v.real() << std::endl
                    << "Expected value: " << expected.real() << std::endl;
        std::cout << "Diff: " << diff << std::endl << "Epsilon: " << epsilon << std::endl;
        std::cout.precision(prec);
        throw std::runtime_error("Tile tensor integrity check failed.");
      }
      maxDiff = std::max(maxDiff, diff);
    } while (it.nextInTile());
  } while (it.nextTile());
  return maxDiff;
}

void PTileTensor::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  debugPrintHead("PTileTensor", title, out);
  out << " packed=" << isPacked;
  // Contents are decoded from tiles, so a tensor without them prints only its heading and packed
  // flag.
  if (verbosity >= VERBOSITY_REGULAR && isPacked) {
    out << std::endl;
    debugPrintContent(out);
  }
  if (verbosity >= VERBOSITY_DETAILED && isPacked)
    debugPrintTiles(verbosity, out);
  out << std::endl;
}

void PTileTensor::debugPrintContent(std::ostream& out) const
{
  out << std::endl << "Tile tensor logical content:" << std::endl;
  TTEncoder(*he, NONE).decodeDouble(*this).nicePrint(out, true);
  out << std::endl;
  // The tile array view is tried first; when it has printed everything, the listing of single
  // tiles below is skipped.
  if (!getPrintOptions().ttDemoTiles || debugPrintTileArray(out))
    return;
  out << "Tiles:" << std::endl;
  const bool boxed = printTilesAsBoxed();
  const int a = getPrintOptions().numPrintedElements;
  const int b = getPrintOptions().numPrintedLastElements;
  Encoder enc(*he);
  TTIterator it(shape);
  do {
    out << std::endl
        << "Tile" << PrintUtils::toString(it.getExternalIterator().getIndices(), false, false)
        << std::endl;
    if (boxed) {
      getTileAsBox(it.getExternalPos()).debugPrint("", VERBOSITY_REGULAR, out);
      continue;
    }
    const std::vector<double> vals = enc.decodeDouble(tiles.at(it.getExternalPos()));
    const int m = static_cast<int>(vals.size());
    out << "[";
    for (int i = 0; i < std::min(a, m); ++i)
      out << (i > 0 ? "," : "") << vals[i];
    // Prints the first a and last b values. With 16 values, a = 3 and b = 2, slots 0 to 2 and 14
    // to 15 appear around the dots. With 4 values the second loop starts at max(3, 2) = 3, so no
    // slot is printed twice.
    const int start = m - b;
    if (start > a)
      out << " ... ";
    for (int i = std::max(a, start); i < m; ++i)
      out << (i > 0 ? " " : "") << vals[i];
    out << "]" << std::endl;
  } while (it.nextTile());
}

// Boxes are used only if no tile dimension exceeds 80 and the tile can be shown as a
// two-dimensional array.
bool PTileTensor::printTilesAsBoxed() const
{
  const std::vector<int> sizes = shape.getTileSizes();
  for (int t : sizes)
    if (t > 80)
      return false;
  return !DoubleTensor::getDimsFor2dArrayPrint(sizes).empty();
}

TextBox PTileTensor::getTileAsBox(int i) const
{
  const std::vector<double> vals = Encoder(*he).decodeDouble(getTileByFlatIndex(i));
  DoubleTensor t;
  t.init(shape.getTileSizes(), vals, false);
  std::ostringstream text;
  t.nicePrint(text, false);
  TextBox box(text.str());
  box.addBorder();
  return box;
}

// Returns false before printing anything if the tiles or their arrangement don't fit a
// two-dimensional view, letting the caller fall back to a list.
bool PTileTensor::debugPrintTileArray(std::ostream& out) const
{
  if (!printTilesAsBoxed())
    return false;
  const std::vector<int> ext = shape.getExternalSizes();
  const std::vector<int> extDims = DoubleTensor::getDimsFor2dArrayPrint(ext);
  if (extDims.empty())
    return false;
  const int lastDim = extDims.back();
  always_assert(lastDim >= 0);
  const std::vector<int> tileDims = DoubleTensor::getDimsFor2dArrayPrint(shape.getTileSizes());
  const int tileSize = shape.getDim(tileDims.back()).getTileSize();
  // Estimates the width of a printed row: 4 tiles of 25 columns give (4 + 2) * 25 = 150 and are
  // printed, 5 tiles give 175 and are not.
  if ((ext[lastDim] + 2) * tileSize >= 151)
    return false;
  out << "Tile array:" << std::endl;
  TensorIterator rowMajor(ext, false);
  std::vector<std::string> titles;
  std::vector<TextBox> boxes;
  do {
    const std::vector<int>& inds = rowMajor.getIndices();
    // The walk follows printing order, which differs from the storage order of the tiles, so the
    // position is recomputed from the indices.
    boxes.push_back(getTileAsBox(flatindex::flatIndex(ext, inds)));
    titles.push_back("Tile" + PrintUtils::toString(inds, false, false));
    // Boxes are collected until the last tile of a row, because a row of boxes has to be printed
    // side by side, line by line.
    if (inds[lastDim] == ext[lastDim] - 1) {
      TextBox::printRow(out, titles, boxes, 2);
      out << std::endl << std::flush;
      titles.clear();
      boxes.clear();
    }
  } while (rowMajor.next());
  return true;
}

// Writes the base part, then for lazy encoding a flag and the raw values, then the tiles. The flag
// tells loading whether a preprocessed shape and complex values follow, or real values alone.
void PTileTensor::saveImpl(std::ostream& out) const
{
  TileTensor::saveImpl(out);
  if (lazyMode == LAZY_ENCODING) {
    always_assert((lazyMode != LAZY_ENCODING) || rawData || rawDataComplex);
    BinIoUtils::writeBool(out, !rawData);
    if (rawData) {
      rawData->save(out);
    } else {
      preprocessedShape.save(out);
      rawDataComplex->save(out);
    }
  }
  saveTiles(out);
}

// Reads everything into local objects and checks it before the first member changes, so a broken
// stream doesn't leave a half-loaded tensor. The reading order mirrors saveImpl.
void PTileTensor::loadImpl(std::istream& in)
{
  BaseBody body = readBaseBody(in);
  PTileTensor tmp(*he);
  if (body.lazyMode == LAZY_ENCODING) {
    tmp.isRawDataComplex = BinIoUtils::readBool(in);
    if (tmp.isRawDataComplex) {
      tmp.preprocessedShape.load(in);
      tmp.rawDataComplex = std::make_unique<ComplexTensor>();
      tmp.rawDataComplex->load(in);
    } else {
      tmp.rawData = std::make_unique<DoubleTensor>();
      tmp.rawData->load(in);
    }
    // Tiles are later encoded by walking the shape over the raw values, so the values
    // must have exactly the sizes the shape walks.
    bool fits = false;
    // A shape without dimensions never fits. For complex values, the preprocessed shape must also
    // agree with the tensor's shape in dimensions, tile sizes and number of tiles, since tiles are
    // encoded by one and counted by the other.
    if (body.shape.getNumDims() > 0) {
      if (tmp.isRawDataComplex)
        fits = body.shape.getComplexPackedDim() >= 0 && !tmp.preprocessedShape.isIncomplete() &&
               tmp.preprocessedShape.getNumDims() == body.shape.getNumDims() &&
               tmp.preprocessedShape.getTileSizes() == body.shape.getTileSizes() &&
               tmp.preprocessedShape.getNumUsedTiles() == body.shape.getNumUsedTiles() &&
               tmp.rawDataComplex->getShape() == tmp.preprocessedShape.getOriginalSizes(false);
      else
        fits = tmp.rawData->getShape() == body.shape.getOriginalSizes(false);
    }
    if (!fits)
      throw std::runtime_error("The raw values of a saved tile tensor do not match its shape");
  }
  LoadedTiles loaded = readTiles(in, body);
  // The mapping is looked up again from the loaded shape instead of being read from the stream,
  // and it must be the shape used to encode: the preprocessed one for complex values.
  if (body.lazyMode == LAZY_ENCODING && TTTileMappingRepository::isEnabled() &&
      !he->getTraits().isDebugEmpty())
    tmp.tileMapping = TTTileMappingRepository::get().getTileMapping(
        tmp.isRawDataComplex ? tmp.preprocessedShape : body.shape);

  // From here on the checked parts are moved in, base part and tiles first, followed by the raw
  // values that go with them.
  commitBaseBody(std::move(body));
  commitTiles(std::move(loaded));
  rawData = std::move(tmp.rawData);
  rawDataComplex = std::move(tmp.rawDataComplex);
  preprocessedShape = std::move(tmp.preprocessedShape);
  isRawDataComplex = tmp.isRawDataComplex;
  // An id refers to a recorder's repository, not to the saved values, so loaded values start
  // without one.
  valsId = -1;
  tileMapping = std::move(tmp.tileMapping);
}

} // namespace norvanta
