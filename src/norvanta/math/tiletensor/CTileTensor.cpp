/*
 * Runs arithmetic on encrypted tensors tile by tile while keeping three pieces of state in step:
 * the tile array, the tile shape and the cached external extents. Binary operations go through one
 * routine that checks the operands, maps result tiles to operand tiles, runs the per-tile work in
 * a loop and then commits the new shape. Multiplications first give automatic bootstrapping a
 * chance to raise the chain index, and the copying variants run the in-place operation on a copy.
 * Lazy sleeping and waking, diagnostics and the saved form work on the same tiles, so the packed
 * flag must be right before they are used.
 */
#include "norvanta/math/tiletensor/CTileTensor.h"

#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/InternalFlags.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/base/OmpExceptionCatcher.h"
#include "norvanta/base/PrintUtils.h"
#include "norvanta/math/evaluator/BitwiseEvaluator.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/PTileTensor.h"
#include "norvanta/math/tiletensor/TTEncoder.h"
#include "norvanta/math/TensorProjector.h"
#include "norvanta/hebase/bootstrap/BootstrapEvaluator.h"

#include <cmath>
#include <omp.h>
#include <iomanip>
#include <stdexcept>

namespace norvanta {

CTileTensor::CTileTensor(const HeContext& he) : TileArrayTensor(he) {}

CTileTensor::CTileTensor(const HeContext& he, const TTShape& shape) : TileArrayTensor(he, shape) {}

CTileTensor::CTileTensor(const CTileTensor& src) = default;

CTileTensor& CTileTensor::operator=(const CTileTensor& src)
{
  return assignCopyOf(src);
}

CTileTensor::CTileTensor(CTileTensor&& src) noexcept = default;

CTileTensor& CTileTensor::operator=(CTileTensor&& src) noexcept = default;

CTileTensor::~CTileTensor() = default;

void CTileTensor::verifyAndCompleteTileShape(TTShape& shape)
{
  // Tested before the loop because it concerns the shape as a whole; the -1 stands where the later
  // checks pass a dimension index.
  if (shape.includesDuplicatedSlots())
    shape.reportError("A shape without any duplicated slots is expected", -1);
  // Completion works on a copy, so a dimension refused late in the loop leaves the caller's shape
  // untouched, and the error reports still show the shape as it was given.
  TTShape res = shape;
  for (int d = 0; d < res.getNumDims(); ++d) {
    res.validateDimExists(d);
    TTDim& dim = res.getDim(d);
    if (dim.isIncomplete()) {
      // An incomplete dimension becomes exactly one full tile, which leaves no unused slots and
      // makes the two checks below unnecessary for it.
      dim.setOriginalSize(dim.getTileSize(), false);
      continue;
    }
    // With tile size 8, an original size of 10 needs a second tile and is refused here.
    if (dim.getTileSize() < dim.getOriginalSize())
      shape.reportError("The original size of the given shape must not be greater than its tile "
                        "size",
                        d);
    // With tile size 8, an original size of 5 leaves three slots about which a ciphertext supplied
    // from outside proves nothing, so the shape has to flag them unknown. An original size of 8
    // passes either way.
    if (dim.getOriginalSize() < dim.getTileSize() && !dim.getAreUnusedSlotsUnknown())
      shape.reportError("Unused slots must be unknown", d);
  }
  shape = res;
}

CTileTensor CTileTensor::createSingleTile(const HeContext& he, const TTShape& shape,
                                          const CTile& tile)
{
  // The completion step edits its argument, while the caller's shape is const.
  TTShape copy = shape;
  verifyAndCompleteTileShape(copy);
  CTileTensor res(he, copy);
  // The verified shape spans one tile, so index 0 is the whole tensor. The packed flag is set only
  // after the tile is in place.
  res.tiles.at(0) = tile;
  res.isPacked = true;
  return res;
}

CTileTensor CTileTensor::internalCreateFromCTileVector(const HeContext& he, const TTShape& shape,
                                                       const std::vector<CTile>& tiles)
{
  return fromTiles(he, shape, tiles);
}

void CTileTensor::internalSetPacked()
{
  // Marking an already packed tensor again would hide a mistake in the caller's filling sequence,
  // so it is an assertion rather than a silent no-op.
  always_assert(!isPacked);
  isPacked = true;
}

void CTileTensor::internalChangeMetadata(const TTShape& newShape)
{
  // Only the number of tiles has to agree, not their arrangement: a tensor of 6 tiles accepts
  // external sizes 2x3, 3x2 or 6. The caller answers for the slots still making sense under the
  // new shape.
  if (newShape.getNumUsedTiles() != static_cast<int>(tiles.size()))
    newShape.reportError("The new shape has " + std::to_string(newShape.getNumUsedTiles()) +
                             " tiles, while the tensor holds " + std::to_string(tiles.size()),
                         -1);
  shape = newShape;
  // The extents are a cached copy of the shape's external sizes and may differ even when the tile
  // count is equal. Left stale, they would make assertIntegrity throw.
  extents = shape.getExternalSizes();
}

const CTile& CTileTensor::getTileByFlatIndex(int flatIndex) const { return tileAt(flatIndex); }

CTile& CTileTensor::getTileByFlatIndexImpl(int flatIndex) { return tileAt(flatIndex); }

CTile& CTileTensor::getTileAt(const std::vector<int>& inds) { return tileAtIndices(inds); }

double CTileTensor::getScale() const
{
  validatePacked();
  // Tile 0 speaks for the whole tensor; differing scales among the tiles are not detected here.
  return tiles.at(0).getScale();
}

uint64_t CTileTensor::getSize() const
{
  validatePacked();
  return tiles.at(0).getSize();
}

// ---- Element-wise arithmetic ----

void CTileTensor::validateActionValidity(const TileTensor& other, ActionType action) const
{
  // This tensor has to be packed, whereas the operand may also be unpacked if it is lazy, because
  // its tiles are then obtained one at a time inside the loop.
  validatePacked();
  checkSameContext(other);
  if (other.isPackedTensor() || other.getLazyMode() != NONE) {
    if (shape.isCompatible(other.getShape(), action))
      return;
    shape.reportError("Attempting action with an incompatible shape: " +
                          other.getShape().toString(VERBOSITY_REGULAR),
                      -1);
  }
  throw std::invalid_argument("Other has not been encoded yet");
}

void CTileTensor::validateOneOperator(TileMethod method, const TileFunction& function)
{
  // Exactly one kind of work must be given. With both, the loop would silently prefer the method
  // pointer; with neither, it would call an empty std::function.
  if (method != nullptr && function)
    throw std::invalid_argument(
        "Internal error: Both method pointer and function pointer were supplied.");
  if (method == nullptr && !function)
    throw std::invalid_argument("Internal error: No operator supplied. Either the method pointer "
                                "or function pointer must be supplied.");
}

void CTileTensor::binaryOperation(const TileTensor& other, ActionType action, TileMethod method,
                                  const TileFunction& function)
{
  NorvantaTimer timer("CTileTensor::binaryOperation");
  validateOneOperator(method, function);
  // All checks on the operands come before the first tile changes, so a refusal here leaves this
  // tensor as it was.
  validateActionValidity(other, action);
  const std::vector<int> a = shape.getExternalSizes();
  const std::vector<int> b = other.getShape().getExternalSizes();
  // The adjusted shape is built on the side and committed at the end, since the loop still relies
  // on the old tile layout.
  TTShape resShape = shape;
  resShape.applyCompatibilityAdjustments(other.getShape(), action);
  const std::vector<int> r = resShape.getExternalSizes();
  // Maps a flat result index to one tile of each operand. With external sizes [2,1] here and [2,3]
  // in other, the result is [2,3], and result tile (1,2) combines tile (1,0) of this tensor with
  // tile (1,2) of other.
  const TensorProjector projector(r, a, b);
  const bool parallel = shouldParallelize();
  // Equal extents mean that each result tile comes from the tile at its own position, so no second
  // array is needed. When this tensor is broadcast, one source tile feeds several results and must
  // not be overwritten.
  const bool inPlace = r == a;
  const bool lazyOperand = (!other.isPackedTensor() && other.getLazyMode() != NONE) ||
                           norvantaInternalFlags().lazyGpu();
  const int n = resShape.getNumUsedTiles();
  std::vector<CTile> newTiles;
  if (!inPlace)
    newTiles.assign(n, CTile(*he));

  // An exception may not leave an OpenMP region, so the catcher holds it until the loop has ended.
  OmpExceptionCatcher catcher;
#pragma omp parallel for schedule(static) if (parallel)
  for (int i = 0; i < n; ++i)
    catcher.run([&] {
      int t = 0, o = 0;
      projector.project(i, t, o);
      CTile* target = &tiles[t];
      if (!inPlace) {
        // In the [2,1] to [2,3] case each source tile is copied three times, and the work then
        // runs on the copies.
        newTiles[i] = tiles[t];
        target = &newTiles[i];
      }
      // Declared outside the operandTile call so that a tile placed in it lives until the per-tile
      // work below has finished with the reference.
      std::unique_ptr<Tile> lazyTile;
      const Tile& operand = other.operandTile(o, lazyOperand, lazyTile);
      if (method != nullptr)
        (target->*method)(operand);
      else
        function(*target, operand);
    });
  // Must precede the commit: after a failure the broadcast case still has its old tiles, extents
  // and shape. In the in-place case the tiles already processed keep their new values.
  catcher.rethrow();
  if (!inPlace) {
    tiles.swap(newTiles);
    extents = r;
  }
  shape = std::move(resShape);
}

void CTileTensor::applyBitwiseMethod(const CTileTensor& other, const BitwiseEvaluator& evaluator,
                                     BitwiseMethod method, ActionType actionType)
{
  NorvantaTimer timer("CTileTensor::applyBitwiseMethod");
  // Tested here because the lambda below is always a non-empty function, so validateOneOperator
  // could not notice a null method inside it.
  if (method == nullptr)
    throw std::invalid_argument("applyBitwiseMethod: no bitwise method given");
  binaryOperation(other, actionType, nullptr,
                  [evaluator, method](CTile& tile, const Tile& operand) {
                    // The evaluator returns a new ciphertext instead of changing its argument,
                    // hence the assignment. An operand that is not a CTile makes the cast throw
                    // std::bad_cast, which the loop's catcher passes on.
                    tile = (evaluator.*method)(tile, dynamic_cast<const CTile&>(operand));
                  });
}

PTileTensor CTileTensor::getPlainScalarMask(double value) const
{
  NorvantaTimer timer("CTileTensor::getPlainScalarMask");
  validatePacked();
  TTShape maskShape = shape;
  // The mask is freshly encoded, so its unused slots are known zeros even where this tensor's are
  // unknown. Multiplying by it therefore clears those slots, and adding it leaves them alone.
  maskShape.clearUnknowns();
  DoubleTensor vals(maskShape.getOriginalSizes(false));
  vals.setVal(value);
  PTileTensor mask(*he);
  // Encoded at the chain index this tensor has now, so anything that changes that index, such as
  // bootstrapping, has to run before the mask is made.
  TTEncoder(*he, NONE).encode(mask, maskShape, vals, getChainIndex());
  return mask;
}

#define NORVANTA_ADDITIVE(Name, Arg, Method)                                                     \
  void CTileTensor::Name(const Arg& other)                                                     \
  {                                                                                            \
    NorvantaTimer timer("CTileTensor::" #Name);                                                \
    binaryOperation(other, ADDITIVE_ACTION_TYPE, &CTile::Method);                              \
  }
// The additive operations go straight to the shared routine without asking for automatic
// bootstrapping, unlike the multiplications below. Ciphertext and plaintext operands use the same
// tile methods, which take a general Tile.
NORVANTA_ADDITIVE(add, CTileTensor, addTile)
NORVANTA_ADDITIVE(addRaw, CTileTensor, addTileRaw)
NORVANTA_ADDITIVE(sub, CTileTensor, subTile)
NORVANTA_ADDITIVE(subRaw, CTileTensor, subTileRaw)
NORVANTA_ADDITIVE(addPlain, PTileTensor, addTile)
NORVANTA_ADDITIVE(addPlainRaw, PTileTensor, addTileRaw)
NORVANTA_ADDITIVE(subPlain, PTileTensor, subTile)
NORVANTA_ADDITIVE(subPlainRaw, PTileTensor, subTileRaw)
#undef NORVANTA_ADDITIVE

void CTileTensor::multiply(const CTileTensor& other)
{
  NorvantaTimer timer("CTileTensor::multiply");
  // Checked before bootstrapping, so a refused operand changes nothing.
  validateActionValidity(other, MULTIPLICATIVE_ACTION_TYPE);
  // Null means that other can be used as it is. The pointer also keeps the bootstrapped copy alive
  // for the whole operation.
  std::shared_ptr<CTileTensor> bs = handleAutomaticBs(other);
  binaryOperation(bs ? *bs : other, MULTIPLICATIVE_ACTION_TYPE, &CTile::multiplyTile);
}
void CTileTensor::multiplyRaw(const CTileTensor& other)
{
  NorvantaTimer timer("CTileTensor::multiplyRaw");
  validateActionValidity(other, MULTIPLICATIVE_ACTION_TYPE);
  std::shared_ptr<CTileTensor> bs = handleAutomaticBs(other);
  binaryOperation(bs ? *bs : other, MULTIPLICATIVE_ACTION_TYPE, &CTile::multiplyTileRaw);
}
void CTileTensor::multiplyPlain(const PTileTensor& other)
{
  NorvantaTimer timer("CTileTensor::multiplyPlain");
  validateActionValidity(other, MULTIPLICATIVE_ACTION_TYPE);
  // Only this tensor can be bootstrapped, since a plaintext operand has no encryption to refresh.
  handleAutomaticBs();
  binaryOperation(other, MULTIPLICATIVE_ACTION_TYPE, &CTile::multiplyTile);
}
void CTileTensor::multiplyPlainRaw(const PTileTensor& other)
{
  NorvantaTimer timer("CTileTensor::multiplyPlainRaw");
  validateActionValidity(other, MULTIPLICATIVE_ACTION_TYPE);
  handleAutomaticBs();
  binaryOperation(other, MULTIPLICATIVE_ACTION_TYPE, &CTile::multiplyTileRaw);
}

// The operand's virtual method calls back the overload for its own concrete type. The roles stay
// in order: a.subTileTensor(b) calls b.subFrom(a), which calls a.sub(b), so the result is a minus
// b, stored in a.
void CTileTensor::addTileTensor(const TileTensor& other) { other.addTo(*this); }
void CTileTensor::addTileTensorRaw(const TileTensor& other) { other.addToRaw(*this); }
void CTileTensor::subTileTensor(const TileTensor& other) { other.subFrom(*this); }
void CTileTensor::subTileTensorRaw(const TileTensor& other) { other.subFromRaw(*this); }
void CTileTensor::multiplyTileTensor(const TileTensor& other) { other.multiplyTo(*this); }
void CTileTensor::multiplyTileTensorRaw(const TileTensor& other) { other.multiplyToRaw(*this); }

void CTileTensor::addTo(CTileTensor& other) const { other.add(*this); }
void CTileTensor::addToRaw(CTileTensor& other) const { other.addRaw(*this); }
void CTileTensor::subFrom(CTileTensor& other) const { other.sub(*this); }
void CTileTensor::subFromRaw(CTileTensor& other) const { other.subRaw(*this); }
void CTileTensor::multiplyTo(CTileTensor& other) const { other.multiply(*this); }
void CTileTensor::multiplyToRaw(CTileTensor& other) const { other.multiplyRaw(*this); }

#define NORVANTA_GET_FORM(Name, Op, Arg)                                                         \
  CTileTensor CTileTensor::Name(const Arg& other) const                                        \
  {                                                                                            \
    CTileTensor res(*this);                                                                    \
    res.Op(other);                                                                             \
    return res;                                                                                \
  }
// Each of these copies all tiles first, so the in-place form is cheaper when the old value is no
// longer needed. A failure discards only the copy.
NORVANTA_GET_FORM(getAdd, add, CTileTensor)
NORVANTA_GET_FORM(getAddRaw, addRaw, CTileTensor)
NORVANTA_GET_FORM(getSub, sub, CTileTensor)
NORVANTA_GET_FORM(getSubRaw, subRaw, CTileTensor)
NORVANTA_GET_FORM(getMultiply, multiply, CTileTensor)
NORVANTA_GET_FORM(getMultiplyRaw, multiplyRaw, CTileTensor)
NORVANTA_GET_FORM(getAddPlain, addPlain, PTileTensor)
NORVANTA_GET_FORM(getAddPlainRaw, addPlainRaw, PTileTensor)
NORVANTA_GET_FORM(getSubPlain, subPlain, PTileTensor)
NORVANTA_GET_FORM(getSubPlainRaw, subPlainRaw, PTileTensor)
NORVANTA_GET_FORM(getMultiplyPlain, multiplyPlain, PTileTensor)
NORVANTA_GET_FORM(getMultiplyPlainRaw, multiplyPlainRaw, PTileTensor)
NORVANTA_GET_FORM(getAddTileTensor, addTileTensor, TileTensor)
NORVANTA_GET_FORM(getAddTileTensorRaw, addTileTensorRaw, TileTensor)
NORVANTA_GET_FORM(getSubTileTensor, subTileTensor, TileTensor)
NORVANTA_GET_FORM(getSubTileTensorRaw, subTileTensorRaw, TileTensor)
NORVANTA_GET_FORM(getMultiplyTileTensor, multiplyTileTensor, TileTensor)
NORVANTA_GET_FORM(getMultiplyTileTensorRaw, multiplyTileTensorRaw, TileTensor)
#undef NORVANTA_GET_FORM

// ---- Per-tile and scalar operations ----

#define NORVANTA_UNARY(Name, Body, Bs)                                                           \
  void CTileTensor::Name()                                                                     \
  {                                                                                            \
    NorvantaTimer timer("CTileTensor::" #Name);                                                \
    validatePacked();                                                                          \
    if (Bs)                                                                                    \
      handleAutomaticBs();                                                                     \
    forEachTile([this](int i) { Body; }, shouldParallelize());                                 \
  }
NORVANTA_UNARY(conjugate, tiles[i].conjugate(), false)
NORVANTA_UNARY(negate, tiles[i].negate(), false)
NORVANTA_UNARY(relinearize, tiles[i].relinearize(), false)
NORVANTA_UNARY(rescale, tiles[i].rescale(), false)
NORVANTA_UNARY(relinearizeAndRescale, tiles[i].relinearize(); tiles[i].rescale(), false)
NORVANTA_UNARY(multiplyImaginaryUnit, tiles[i].multiplyImaginaryUnit(), false)
NORVANTA_UNARY(square, tiles[i].square(), true)
NORVANTA_UNARY(squareRaw, tiles[i].squareRaw(), true)
NORVANTA_UNARY(nullifyImaginaryPart, tiles[i].nullifyImaginaryPart(), true)
#undef NORVANTA_UNARY

void CTileTensor::multiplyScalar(int value)
{
  NorvantaTimer timer("CTileTensor::multiplyScalar(int)");
  validatePacked();
  // Applies to all slots, used or not. Zeros stay zeros and unknown slots stay unknown, so the
  // shape needs no change, and no mask or bootstrapping step is involved.
  forEachTile([&](int i) { tiles[i].multiplyScalar(value); }, shouldParallelize());
}

void CTileTensor::multiplyScalar(long value)
{
  NorvantaTimer timer("CTileTensor::multiplyScalar(int64)");
  validatePacked();
  forEachTile([&](int i) { tiles[i].multiplyScalar(value); }, shouldParallelize());
}

void CTileTensor::multiplyScalarRaw(double value)
{
  NorvantaTimer timer("CTileTensor::multiplyScalarRaw");
  validatePacked();
  forEachTile([&](int i) { tiles[i].multiplyScalarRaw(value); }, shouldParallelize());
}

void CTileTensor::multiplyScalar(double value)
{
  NorvantaTimer timer("CTileTensor::multiplyScalar(double)");
  validatePacked();
  // Runs before the mask is built, because the mask takes its chain index from this tensor.
  handleAutomaticBs();
  // A value of -1 means that no dimension is complex-packed, and the multiplication goes through
  // the mask, which also zeroes unused slots. Otherwise the loop below scales whole tiles and
  // leaves the shape as it is.
  if (shape.getComplexPackedDim() == -1) {
    multiplyPlain(getPlainScalarMask(value));
    return;
  }
  forEachTile([&](int i) { tiles[i].multiplyScalar(value); }, shouldParallelize());
}

void CTileTensor::addScalar(double value, bool keepUnknownsClear)
{
  NorvantaTimer timer("CTileTensor::addScalar");
  validatePacked();
  // The mask holds 0 in unused slots, so cleared slots stay cleared. This costs an encoding that
  // the direct path below avoids.
  if (keepUnknownsClear) {
    addPlain(getPlainScalarMask(value));
    return;
  }
  TTShape resShape = shape;
  // The direct path adds the value to unused slots too. With original size 5 in a tile of 8,
  // adding 2 turns three zeros into 2, so they may no longer be treated as zeros. The new shape is
  // committed only once the loop has succeeded.
  resShape.setAllUnusedSlotsUnknown();
  forEachTile([&](int i) { tiles[i].addScalar(value); }, shouldParallelize());
  shape = std::move(resShape);
}

#define NORVANTA_GET_UNARY(Name, Op)                                                             \
  CTileTensor CTileTensor::Name() const                                                        \
  {                                                                                            \
    CTileTensor res(*this);                                                                    \
    res.Op();                                                                                  \
    return res;                                                                                \
  }
NORVANTA_GET_UNARY(getSquare, square)
NORVANTA_GET_UNARY(getSquareRaw, squareRaw)
NORVANTA_GET_UNARY(getConjugate, conjugate)
NORVANTA_GET_UNARY(getRelinearize, relinearize)
NORVANTA_GET_UNARY(getRescale, rescale)
NORVANTA_GET_UNARY(getMultiplyImaginaryUnit, multiplyImaginaryUnit)
NORVANTA_GET_UNARY(getReduceChainIndex, reduceChainIndex)
#undef NORVANTA_GET_UNARY

CTileTensor CTileTensor::getAddScalar(double value) const
{
  CTileTensor res(*this);
  // Takes the direct path, so unused slots in the result are flagged unknown.
  res.addScalar(value, false);
  return res;
}

CTileTensor CTileTensor::getMultiplyScalar(double value) const
{
  CTileTensor res(*this);
  res.multiplyScalar(value);
  return res;
}

// ---- Chain indices and bootstrapping ----

void CTileTensor::internalAlignChainIndexes()
{
  validatePacked();
  // Starting from a real tile avoids an artificial initial value. Tiles at 5, 3 and 4 give lo 3
  // and hi 5, and all are then set to 3, because a ciphertext can be lowered without bootstrapping
  // but not raised.
  int lo = getTileByFlatIndex(0).getChainIndex();
  int hi = lo;
  for (const CTile& t : tiles) {
    lo = std::min(lo, t.getChainIndex());
    hi = std::max(hi, t.getChainIndex());
  }
  if (lo == hi)
    return;
  forEachTile([&](int i) { tiles[i].setChainIndex(lo); }, shouldParallelize());
}

void CTileTensor::reduceChainIndex()
{
  NorvantaTimer timer("CTileTensor::reduceChainIndex");
  validatePacked();
  forEachTile([&](int i) { tiles[i].reduceChainIndex(); }, shouldParallelize());
}

void CTileTensor::setChainIndex(int chainIndex)
{
  NorvantaTimer timer("CTileTensor::setChainIndex");
  // There is no packing check, because a lazy tensor may have its chain index set while it holds
  // no tiles. The parallel question is asked only when there are tiles to loop over.
  setChainIndexOfTiles(chainIndex, isPacked && shouldParallelize());
}

void CTileTensor::setChainIndex(const CTileTensor& other)
{
  // A chain index means nothing in another context's modulus chain.
  checkSameContext(other);
  setChainIndex(other.getChainIndex());
}

void CTileTensor::adjustChainIndex(int chainIndex)
{
  validatePacked();
  // An illegal target is refused before the costly re-encryption below can change the tiles.
  Encoder(*he).validateChainIndex(chainIndex);
  // Lowering alone cannot reach a higher index, so the tensor is first re-encrypted at the top.
  // With a top of 9 and a target of 5, a tensor at 2 goes to 9 and then 5, while one at 7 goes
  // straight to 5.
  if (getChainIndex() < chainIndex)
    fakeBootstrap();
  setChainIndex(chainIndex);
}

void CTileTensor::reEncrypt()
{
  NorvantaTimer timer("CTileTensor::reEncrypt");
  validatePacked();
  const Encoder encoder(*he);
  // Decoding as doubles would drop the imaginary parts, so the complex route is taken wherever the
  // scheme supports it.
  const bool complex = he->getTraits().supportsComplexNumbers();
  std::vector<CTile> fresh(tiles.size(), CTile(*he));
  // Into new tiles, so a failure (no secret key) leaves the tensor as it was.
  forEachTile(
      [&](int i) {
        if (complex)
          encoder.encodeEncrypt(fresh[i], encoder.decryptDecodeComplex(tiles[i]), -1);
        else
          encoder.encodeEncrypt(fresh[i], encoder.decryptDecodeDouble(tiles[i]), -1);
      },
      shouldParallelize());
  tiles.swap(fresh);
}

void CTileTensor::fakeBootstrap() { reEncrypt(); }

CTileTensor CTileTensor::getSetChainIndex(int chainIndex) const
{
  CTileTensor res(*this);
  res.setChainIndex(chainIndex);
  return res;
}

CTileTensor CTileTensor::getSetChainIndex(const CTileTensor& other) const
{
  CTileTensor res(*this);
  res.setChainIndex(other);
  return res;
}

bool CTileTensor::shouldBootstrap() const
{
  if (!he->getAutomaticBootstrapping())
    return false;
  // Bootstrapping is due exactly at the minimum, not earlier: with a minimum of 1, a tensor at 3
  // carries on and one at 1 is bootstrapped.
  const int c = getChainIndex();
  const int m = he->getMinChainIndexForBootstrapping();
  if (c > m)
    return false;
  if (c == m)
    return true;
  std::cout << "..." << std::endl;
  always_assert(getChainIndex() == he->getMinChainIndexForBootstrapping());
  return false;
}

void CTileTensor::handleAutomaticBs()
{
  if (shouldBootstrap())
    bootstrap(nullptr);
}

std::shared_ptr<CTileTensor> CTileTensor::handleAutomaticBs(const CTileTensor& other)
{
  // This tensor goes first. If other is the same object, the test below already sees the refreshed
  // chain index and no copy is made.
  handleAutomaticBs();
  if (!other.shouldBootstrap())
    return nullptr;
  // The caller's operand is const, so a copy is bootstrapped and the original keeps its low chain
  // index.
  auto res = std::make_shared<CTileTensor>(other);
  res->bootstrap(nullptr);
  return res;
}

void CTileTensor::bootstrap(const BootstrapEvaluator* evaluator)
{
  NorvantaTimer timer("CTileTensor::bootstrap");
  validatePacked();
  const BootstrapEvaluator& ev = evaluator != nullptr ? *evaluator : he->getBootstrapEvaluator();
  const bool parallel = shouldParallelize();
  const int n = static_cast<int>(tiles.size());
  OmpExceptionCatcher catcher;
  if (he->getTraits().supportsBootstrapRealOptimization()) {
    // Rounds up so that an odd tile keeps an item of its own: 5 tiles give 3 items, the pairs
    // (0,1) and (2,3) and then tile 4 alone. No tile belongs to two items, so they can run in
    // parallel.
    const int items = (n + 1) / 2;
#pragma omp parallel for schedule(static) if (parallel)
    for (int k = 0; k < items; ++k)
      catcher.run([&] {
        if (2 * k + 1 < n)
          ev.bootstrapReal(tiles[2 * k], tiles[2 * k + 1]);
        else
          ev.bootstrap(tiles[2 * k]);
      });
  } else {
#pragma omp parallel for schedule(static) if (parallel)
    for (int i = 0; i < n; ++i)
      catcher.run([&] { ev.bootstrap(tiles[i]); });
  }
  // Bootstrapping works in place, so after a failure some tiles may already be refreshed while
  // others are not.
  catcher.rethrow();
}

// ---- Lazy tiles ----

void CTileTensor::sleep(bool save)
{
  // Without tiles in memory there is nothing to release, which makes a repeated call harmless.
  if (lazyMode == NONE || !isPacked)
    return;
  always_assert(lazyMode == LAZY_LOADING);
  always_assert(!lazyLoadFile.empty());
  sleepTiles(save);
}

void CTileTensor::wakeup()
{
  // The mirror of sleep: a tensor whose tiles are present is not read again, so changes made since
  // it woke are not overwritten by the file.
  if (lazyMode == NONE || isPacked)
    return;
  always_assert(lazyMode == LAZY_LOADING);
  wakeFromLazyFile();
}

std::unique_ptr<Tile> CTileTensor::getTileByFlatIndexLazy(int flatIndex,
                                                          const std::vector<int>& mask) const
{
  // A sleeping tensor has released its tiles, so there would be nothing to copy from.
  always_assert(!isSleeping());
  return gpuCopyOfTile(flatIndex, mask);
}

// ---- Diagnostics ----

void CTileTensor::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  // Comes before the verbosity test, so an unpacked tensor throws even when nothing would be
  // printed.
  validatePacked();
  if (verbosity == VERBOSITY_NONE)
    return;
  debugPrintHead("CTileTensor", title, out);
  out << " packed=" << (isPacked ? 1 : 0);
  const HeTraits& traits = he->getTraits();
  if (traits.supportsExplicitChainIndices())
    out << " CI=" << getChainIndex();
  if (traits.supportsScaledEncoding())
    out << " logscale=" << std::log2(getScale()) << " ";
  out << " tiles=" << getNumUsedTiles();
  {
    // The stream belongs to the caller, so its number format is saved here and put back after the
    // memory figure.
    const std::ios_base::fmtflags flags = out.flags();
    const std::streamsize prec = out.precision();
    // The divisor is 2 to the power 30: 1610612736 bytes print as 1.500 GB.
    out << " memory=" << std::fixed << std::setprecision(3)
        << static_cast<double>(getEstimatedMemoryUsageBytes()) / (1LL << 30) << " GB"
        << std::endl;
    out.flags(flags);
    out.precision(prec);
  }
  if (verbosity >= VERBOSITY_REGULAR) {
    // In a multi-party context the secret key is shared among the owners, so the content is not
    // decrypted here. A mockup is exempt from this test and from the key test below.
    if (he->isMultiParty() && !traits.isMockup()) {
      out << "MULTI KEY - content hidden" << std::endl;
    } else if (he->hasSecretKey() || traits.isMockup()) {
      if (traits.isMockup())
        out << "(MOCKUP)" << std::endl;
      PTileTensor plain(*he);
      TTEncoder(*he, NONE).decrypt(plain, *this);
      plain.debugPrintContent(out);
    } else {
      out << "NO SECRET KEY - content hidden" << std::endl;
    }
  }
  if (verbosity >= VERBOSITY_DETAILED)
    debugPrintTiles(verbosity, out);
}

double CTileTensor::assertIntegrity(double epsilon) const
{
  if (!isPacked)
    return 1.0;
  shape.validate();
  // The extents are stored beside the shape and updated separately by the operations, so this
  // catches a change that updated only one of them.
  if (extents != shape.getExternalSizes())
    throw std::runtime_error("External tensor extents " +
                             PrintUtils::toString(extents, false, true) +
                             " mismatch shape " + shape.toString(VERBOSITY_REGULAR));
  TTEncoder enc(*he, NONE);
  // Noise added on decryption would count as deviation and could push a correct tensor past
  // epsilon.
  enc.getEncoder().setDecryptAddedNoiseEnabled(false);
  PTileTensor plain(*he);
  enc.decrypt(plain, *this);
  return plain.assertIntegrity(epsilon);
}

// ---- Saved form ----

void CTileTensor::saveImpl(std::ostream& out) const
{
  NorvantaTimer timer("CTileTensor::save");
  // The base part has to come first, because loading needs it to interpret the tiles that follow.
  TileTensor::saveImpl(out);
  saveTiles(out);
}

void CTileTensor::loadImpl(std::istream& in)
{
  NorvantaTimer timer("CTileTensor::load");
  // Both reads go into local objects, in the order saveImpl wrote them. Only when the whole input
  // has been accepted do the two commits replace this tensor's state, so neither commit may move
  // above a read.
  BaseBody body = readBaseBody(in);
  LoadedTiles loaded = readTiles(in, body);
  commitBaseBody(std::move(body));
  commitTiles(std::move(loaded));
}

} // namespace norvanta
