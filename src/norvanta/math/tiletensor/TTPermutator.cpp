/*
 * Plans and carries out a move of encrypted slots from one tile layout to another. The
 * constructors reduce three forms of input to one plan, rotationDetailsMap, which groups moves by
 * source tile and rotation and, inside a group, by target tile. getPermutation rotates a source
 * tile once per group, masks the slots meant for each target tile, and sums the results before a
 * single rescale. Order matters in the constructors: the plan decides whether a chain index is
 * spent, that decides whether the source is bootstrapped, and the zero tile takes the resulting
 * chain index.
 */
#include "norvanta/math/tiletensor/TTPermutator.h"

#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/base/OmpExceptionCatcher.h"
#include "norvanta/base/MathUtils.h"
#include "norvanta/math/tiletensor/PermutationUtils.h"
#include "norvanta/math/tiletensor/TTIterator.h"
#include "norvanta/math/TensorIterator.h"

#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace norvanta {

std::ostream& operator<<(std::ostream& out, const FlatIndexDetails& d)
{
  return out << "Tile index: " << d.tileIndex << ", index in tile: " << d.indexInTile;
}

namespace {

// Runs inside a constructor's initializer list, because the context reference must be bound before
// the body starts. An empty list therefore fails here through at(0), and a null first tile is
// refused before it is dereferenced.
const HeContext& contextOfTiles(const std::vector<std::shared_ptr<CTile>>& tiles)
{
  const std::shared_ptr<CTile>& first = tiles.at(0);
  if (!first)
    throw std::invalid_argument("TTPermutator: a source tile is missing");
  return first->getHeContext();
}

void refuseNegative(const std::vector<int>& cords)
{
  for (int c : cords)
    if (c < 0)
      throw std::invalid_argument("TTPermutator: negative coordinate " + std::to_string(c) +
                                  " in a permutation");
}

} // namespace

TTPermutator::TTPermutator(const CTileTensor& source,
                           const std::map<std::vector<int>, std::vector<int>>& perm,
                           const TTShape& target, double scale)
    : he(source.getHeContext()), src(&source), targetShape(target),
      targetOriginalSizes(target.getOriginalSizes(true)), scale(scale), zeroTile(he)
{
  source.validatePacked();
  validateShapes();
  validateCoordinates(perm);
  validatePermutation(perm);
  // Must precede updateRotationDetailsMap, which looks up target coordinates in this table.
  targetFlatToDetails = mapFlatToDetails(targetShape);
  updateRotationDetailsMap(perm);
  bootstrapIfNeeded();
  initZeroes(sourceChainIndex());
}

// The pairs name physical slots, so no coordinate table is built here. duplicateAfterPermutation
// stays false in this form: the copies of a duplicated target dimension are filled by pairs of
// their own.
TTPermutator::TTPermutator(const CTileTensor& source, const FlatPermutation& perm,
                           const TTShape& target, double scale)
    : he(source.getHeContext()), src(&source), targetShape(target),
      targetOriginalSizes(target.getOriginalSizes(true)), scale(scale), zeroTile(he)
{
  source.validatePacked();
  validateShapes();
  updateRotationDetailsMap(perm);
  bootstrapIfNeeded();
  initZeroes(sourceChainIndex());
}

// Leaves src null, which is how numSourceTiles, sourceTile and sourceChainIndex know to read the
// tile list instead of a tile tensor.
TTPermutator::TTPermutator(const std::vector<std::shared_ptr<CTile>>& tiles,
                           const std::map<std::vector<int>, FlatIndexDetails>& perm,
                           const TTShape& target, double scale)
    : he(contextOfTiles(tiles)), srcTiles(tiles), targetShape(target),
      targetOriginalSizes(target.getOriginalSizes(true)), scale(scale), zeroTile(he)
{
  // Every tile must be a ciphertext of this context: a foreign tile would be met only
  // inside the parallel phase.
  for (const auto& t : srcTiles)
    if (!t || t->isEmpty() || &t->getHeContext() != &he)
      throw std::invalid_argument(
          "TTPermutator: every source tile must be a non-empty tile of one context");
  validateShapes();
  validateCoordinates(perm);
  validatePermutation(perm);
  targetFlatToDetails = mapFlatToDetails(targetShape);
  updateRotationDetailsMap(perm);
  bootstrapIfNeeded();
  initZeroes(sourceChainIndex());
}

void TTPermutator::validateShapes() const
{
  if (src != nullptr && src->getShape().getNumComplexPackedDims() > 0)
    src->getShape().reportError("The source TT of TTPermutator cannot be complex packed", -1);
  if (targetShape.isIncomplete())
    targetShape.reportError("The destination shape of TTPermutator cannot be incomplete", -1);
  // A rotation amount is the plain difference of a source and a target slot number, which means
  // something only if both layouts have the same number of slots per tile.
  if (targetShape.getNumSlotsInTile() != he.slotCount())
    targetShape.reportError("The destination shape of TTPermutator must have " +
                                std::to_string(he.slotCount()) + " slots",
                            -1);
  if (targetShape.containsUnknownUnusedSlots())
    targetShape.reportError(
        "The destination shape of TTPermutator cannot contain unknown unused slots", -1);
  if (targetShape.getNumComplexPackedDims() > 0)
    targetShape.reportError("The destination shape of TTPermutator cannot be complex packed", -1);
}

// Partial duplication means more than one copy, yet not as many as isFullyDuplicated asks for.
// getPermutation can create full duplication by itself, but not this kind.
bool TTPermutator::hasPartiallyDuplicatedDims() const
{
  for (int d = 0; d < targetShape.getNumDims(); ++d) {
    const TTDim& dim = targetShape.getDim(d);
    if (dim.getNumDuplicated() > 1 && !dim.isFullyDuplicated())
      return true;
  }
  return false;
}

// A coordinate above 0 in a duplicated dimension names a second or later copy. With dimension 1
// duplicated, the key (2,0) does not count and the key (2,1) does.
template <typename T>
bool TTPermutator::hasMappingToDuplicatedSlots(const std::map<std::vector<int>, T>& perm) const
{
  std::vector<int> dupDims;
  for (int d = 0; d < targetShape.getNumDims(); ++d)
    if (targetShape.getDim(d).getNumDuplicated() > 1)
      dupDims.push_back(d);
  for (const auto& entry : perm)
    for (int d : dupDims)
      if (entry.first.at(d) > 0)
        return true;
  return false;
}

template <typename T>
void TTPermutator::validateCoordinates(const std::map<std::vector<int>, T>& perm) const
{
  // Checked before any table is addressed, so a bad entry is refused with a message
  // rather than reaching the parallel phase.
  for (const auto& entry : perm)
    refuseNegative(entry.first);
  // The source side comes either as coordinates or as a slot address. Coordinates are tested for
  // sign here, and their upper bound is left to the conversion to a flat number; an address is
  // tested against its full range.
  if constexpr (std::is_same_v<T, std::vector<int>>) {
    for (const auto& entry : perm)
      refuseNegative(entry.second);
  } else {
    for (const auto& entry : perm)
      checkSourceAddress(entry.second);
  }
}

// Settles who creates the copies of duplicated target dimensions. If the keys name copy 0 alone,
// getPermutation duplicates afterwards; if they name later copies too, the permutation has to fill
// them, and each set of copies must be complete and come from one source element.
template <typename T>
void TTPermutator::validatePermutation(const std::map<std::vector<int>, T>& perm)
{
  if (!targetShape.includesDuplicatedSlots())
    return;
  if (!hasMappingToDuplicatedSlots(perm)) {
    if (hasPartiallyDuplicatedDims())
      targetShape.reportError(
          "The destination shape of TTPermutator has partially duplicated dims. In such case, "
          "the permutation must define mappings that create the duplications",
          -1);
    duplicateAfterPermutation = true;
    return;
  }
  const int n = targetShape.getNumDims();
  const std::vector<int> orig = targetShape.getOriginalSizes(false);
  for (int d = 0; d < n; ++d) {
    const int copies = targetShape.getDim(d).getNumDuplicated();
    if (copies == 1)
      continue;
    // Walk every combination of the other coordinates; the walked dimension has one
    // element (duplicated dimensions have original size 1).
    std::vector<int> others = orig;
    others[d] = 1;
    TensorIterator it(others, true);
    do {
      // For a dimension with 4 copies and the other coordinate at 3, the inner loop looks up
      // (3,0), (3,1), (3,2) and (3,3).
      std::vector<int> key = it.getIndices();
      bool anyPresent = false;
      bool anyMissing = false;
      bool haveFirst = false;
      T firstElement{};
      for (int c = 0; c < copies; ++c) {
        key[d] = c;
        auto found = perm.find(key);
        if (found == perm.end()) {
          anyMissing = true;
          continue;
        }
        anyPresent = true;
        // Reduced to the original element first, so that target copies fed from different copies
        // of one source element still compare equal. A slot address is compared as it is.
        T element = getOrigSrcElement(found->second);
        if (!haveFirst) {
          firstElement = element;
          haveFirst = true;
        } else if (element != firstElement) {
          targetShape.reportError(
              "The destination shape of TTPermutator has a duplicated dimension in which, for "
              "slots that should contain the same value, the permutation defines mappings from "
              "two different slots in the original tensor of the source",
              d);
        }
      }
      // A set in which no copy is mapped passes: its slots are equal too, since unfed slots hold
      // 0.
      if (anyPresent && anyMissing)
        targetShape.reportError(
            "The destination shape of TTPermutator has a duplicated dimension in which, for "
            "slots that should contain the same value, the permutation defines mapping to one "
            "and not to another",
            d);
    } while (it.next());
  }
}

// Replaces the copy number by 0 in duplicated source dimensions: with dimension 1 duplicated,
// (2,3) becomes (2,0). The bound on res.size() keeps a list that is too short from being written
// past its end.
std::vector<int> TTPermutator::getOrigSrcElement(const std::vector<int>& srcCords) const
{
  std::vector<int> res = srcCords;
  const TTShape& s = src->getShape();
  for (int d = 0; d < s.getNumDims() && d < static_cast<int>(res.size()); ++d)
    if (s.getDim(d).getNumDuplicated() > 1)
      res[d] = 0;
  return res;
}

std::vector<FlatIndexDetails> TTPermutator::mapFlatToDetails(const TTShape& shape)
{
  TTShape copy = shape;
  for (int d = 0; d < copy.getNumDims(); ++d) {
    TTDim& dim = copy.getDim(d);
    const int copies = dim.getNumDuplicated();
    // Recasting the copies as ordinary elements gives each one its own flat number, which is what
    // lets a key address a single copy.
    if (copies > 1) {
      dim.setNumDuplicated(1);
      dim.setOriginalSize(copies, false);
    }
  }
  std::vector<FlatIndexDetails> res(copy.getNumOriginalSlots());
  TTIterator it(copy);
  do {
    do {
      if (it.isUsed())
        res.at(it.getOriginalPos()) = FlatIndexDetails(it.getExternalPos(), it.getInternalPos());
    } while (it.nextInTile());
  } while (it.nextTile());
  return res;
}

// Both ends of the range are checked because these numbers later index tiles and enter the
// rotation arithmetic directly.
void TTPermutator::checkSourceAddress(const FlatIndexDetails& s) const
{
  if (s.tileIndex < 0 || s.tileIndex >= numSourceTiles() || s.indexInTile < 0 ||
      s.indexInTile >= he.slotCount()) {
    std::ostringstream msg;
    msg << "TTPermutator: source slot out of range (" << s << ")";
    throw std::invalid_argument(msg.str());
  }
}

int TTPermutator::numSourceTiles() const
{
  return src != nullptr ? src->getNumUsedTiles() : static_cast<int>(srcTiles.size());
}

const CTile& TTPermutator::sourceTile(int index) const
{
  return src != nullptr ? src->getTileByFlatIndex(index) : *srcTiles.at(index);
}

int TTPermutator::sourceChainIndex() const
{
  return src != nullptr ? src->getChainIndex() : srcTiles.at(0)->getChainIndex();
}

// Sizes and coordinates are flattened with the first dimension fastest on both sides, matching the
// order in which mapFlatToDetails fills its tables. The sizes must be the expanded ones, or copies
// of a duplicated dimension would have no number.
void TTPermutator::updateRotationDetailsMap(
    const std::map<std::vector<int>, std::vector<int>>& perm)
{
  const TTShape& srcShape = src->getShape();
  const std::vector<FlatIndexDetails> srcFlatToDetails = mapFlatToDetails(srcShape);
  const std::vector<int> srcSizes = srcShape.getOriginalSizes(true);
  for (const auto& entry : perm) {
    const FlatIndexDetails& s =
        srcFlatToDetails.at(PermutationUtils::cordsToFlat(srcSizes, entry.second, true));
    const FlatIndexDetails& t = targetFlatToDetails.at(
        PermutationUtils::cordsToFlat(targetOriginalSizes, entry.first, true));
    updateRotationDetailsMapForGivenSlot(s.tileIndex, s.indexInTile, t.tileIndex, t.indexInTile);
  }
}

void TTPermutator::updateRotationDetailsMap(const FlatPermutation& perm)
{
  // The flat form is checked whole before it is planned: every address in range and
  // every target slot fed once.
  const int slots = he.slotCount();
  const int targetTiles = targetShape.getNumUsedTiles();
  // The inner vectors are sized on first use, so target tiles that receive nothing take no slot
  // flags.
  std::vector<std::vector<bool>> fed(targetTiles);
  for (const auto& p : perm) {
    checkSourceAddress(p.second);
    const FlatIndexDetails& t = p.first;
    if (t.tileIndex < 0 || t.tileIndex >= targetTiles || t.indexInTile < 0 ||
        t.indexInTile >= slots) {
      std::ostringstream msg;
      msg << "TTPermutator: target slot out of range (" << t << ")";
      throw std::invalid_argument(msg.str());
    }
    std::vector<bool>& f = fed[t.tileIndex];
    if (f.empty())
      f.resize(slots, false);
    // getPermutation adds up whatever reaches a slot, so a slot fed from two places would hold a
    // sum. The coordinate forms get this guarantee from their unique map keys.
    if (f[t.indexInTile]) {
      std::ostringstream msg;
      msg << "TTPermutator: target slot fed twice (" << t << ")";
      throw std::invalid_argument(msg.str());
    }
    f[t.indexInTile] = true;
  }
  for (const auto& p : perm)
    updateRotationDetailsMapForGivenSlot(p.second.tileIndex, p.second.indexInTile,
                                         p.first.tileIndex, p.first.indexInTile);
}

void TTPermutator::updateRotationDetailsMap(const std::map<std::vector<int>, FlatIndexDetails>& perm)
{
  for (const auto& entry : perm) {
    const FlatIndexDetails& t = targetFlatToDetails.at(
        PermutationUtils::cordsToFlat(targetOriginalSizes, entry.first, true));
    updateRotationDetailsMapForGivenSlot(entry.second.tileIndex, entry.second.indexInTile,
                                         t.tileIndex, t.indexInTile);
  }
}

// A left rotation by r brings slot s to slot s - r, taken modulo the slot count. With 8 slots,
// moving slot 2 to slot 5 gives 2 - 5 = -3, wrapped to 5. As both slots lie in the tile, one
// addition is enough to bring the result into range.
void TTPermutator::updateRotationDetailsMapForGivenSlot(int srcTile, int srcSlot, int targetTile,
                                                        int targetSlot)
{
  int rotation = srcSlot - targetSlot;
  if (rotation < 0)
    rotation += he.slotCount();
  // Moves with equal source tile and rotation fall under one key and so share one ciphertext
  // rotation, even when they go to several target tiles.
  rotationDetailsMap[RotationDetails(srcTile, rotation)][targetTile].insert(targetSlot);
}

// Has to agree with applyMask: a mask is left out just when the scale is 1 and the slot set fills
// the whole tile. An empty plan costs nothing whatever the scale, since there is nothing to
// multiply.
bool TTPermutator::consumesChainIndex() const
{
  const bool unitScale = MathUtils::isEqual(scale, 1, 1e-10);
  if (!unitScale && !rotationDetailsMap.empty())
    return true;
  for (const auto& group : rotationDetailsMap)
    for (const auto& target : group.second)
      if (static_cast<int>(target.second.size()) < he.slotCount())
        return true;
  return false;
}

void TTPermutator::bootstrapIfNeeded()
{
  if (!he.getAutomaticBootstrapping())
    return;
  if (sourceChainIndex() != he.getMinChainIndexForBootstrapping())
    return;
  // A plan made of whole-tile rotations can run at this chain index, so the costly bootstrap is
  // skipped for it.
  if (!consumesChainIndex())
    return;
  if (src != nullptr) {
    // The bootstrap works on a copy, so the caller's tensor keeps its state. The shared pointer
    // keeps that copy alive, because src is a raw pointer.
    bootstrappedSrc = std::make_shared<CTileTensor>(*src);
    bootstrappedSrc->bootstrap(nullptr);
    src = bootstrappedSrc.get();
  } else {
    for (auto& t : srcTiles) {
      // The list shares its tiles with the caller, hence a new tile replaces the entry instead of
      // being bootstrapped in place.
      auto copy = std::make_shared<CTile>(*t);
      copy->bootstrap();
      t = copy;
    }
  }
}

// Encrypts the zeros once, at planning time; getPermutation then copies this tile into targets
// that no move reaches.
void TTPermutator::initZeroes(int chainIndex)
{
  Encoder enc(he);
  enc.encodeEncrypt(zeroTile, std::vector<double>(he.slotCount(), 0.0), chainIndex);
}

// Returns whether a multiplication took place, which tells the caller that the tile still needs a
// rescale. With 4 slots, indexes {1,3} and scale 0.5, the mask is 0, 0.5, 0, 0.5, so selecting and
// scaling share one multiplication.
bool TTPermutator::applyMask(CTile& res, const std::set<int>& indexes) const
{
  always_assert(!res.isEmpty());
  always_assert(indexes.size() > 0);
  always_assert(indexes.size() <= static_cast<size_t>(res.slotCount()));
  if (static_cast<int>(indexes.size()) == res.slotCount() && MathUtils::isEqual(scale, 1, 1e-10))
    return false;
  std::vector<double> mask(res.slotCount(), 0.0);
  for (int i : indexes)
    mask[i] = scale;
  PTile p(he);
  Encoder(he).encode(p, mask, res.getChainIndex());
  // The raw product is left unrescaled on purpose: contributions are summed first and rescaled
  // together.
  res.multiplyPlainRaw(p);
  return true;
}

// The caller must hold the mutex of the target tile. An unmasked contribution fills a tile
// completely, so it is the sole one for its target; that is why a second contribution can assert
// that both sides are still unrescaled.
void TTPermutator::addIntermediateValues(CTile& res, const CTile& intermediate,
                                         bool isResUnrescaled, bool isIntermediateUnrescaled)
{
  if (res.isEmpty()) {
    always_assert(!isResUnrescaled);
    res = intermediate;
    return;
  }
  always_assert(isResUnrescaled);
  always_assert(isIntermediateUnrescaled);
  res.add(intermediate);
}

void TTPermutator::getPermutation(CTileTensor& res) const
{
  NorvantaTimer timer("TTPermutator::getPermutation");
  if (&res.getHeContext() != &he)
    throw std::invalid_argument(
        "TTPermutator: the result tile tensor belongs to another context than the source");
  // The result is built aside and moved into res as the last step, so an exception on the way
  // leaves res as it was.
  CTileTensor out(he, targetShape);
  const int numTargets = targetShape.getNumUsedTiles();
  std::vector<std::mutex> mutexes(numTargets);
  // Not a vector of bool, whose neighbouring elements share storage: threads holding different
  // mutexes would then write to the same memory.
  std::vector<int32_t> unrescaledTiles(numTargets, 0);

  // The groups in plan order, so that a static schedule hands each thread a contiguous
  // block of the ordered map.
  using Group = std::map<RotationDetails, std::map<int, std::set<int>>>::value_type;
  std::vector<const Group*> groups;
  groups.reserve(rotationDetailsMap.size());
  for (const auto& g : rotationDetailsMap)
    groups.push_back(&g);
  const int numGroups = static_cast<int>(groups.size());

  // An exception must not leave an OpenMP region. The catcher holds it until rethrow after the
  // loop; the inner one passes it on to the outer in the same way.
  OmpExceptionCatcher outer;
#pragma omp parallel for schedule(static)
  for (int gi = 0; gi < numGroups; ++gi) {
    outer.run([&] {
      const Group& group = *groups[gi];
      CTile rotated(sourceTile(group.first.tileIndex));
      rotated.rotate(group.first.rotation);
      std::vector<const std::pair<const int, std::set<int>>*> targets;
      targets.reserve(group.second.size());
      for (const auto& t : group.second)
        targets.push_back(&t);
      const int numT = static_cast<int>(targets.size());
      OmpExceptionCatcher inner;
#pragma omp parallel for schedule(static)
      for (int ti = 0; ti < numT; ++ti) {
        inner.run([&] {
          const int targetTile = targets[ti]->first;
          // The mask changes the tile in place while other threads read the same rotated tile, so
          // each target works on its own copy. Masking happens before the lock is taken, leaving
          // just the addition serialized.
          CTile intermediate(rotated);
          const bool masked = applyMask(intermediate, targets[ti]->second);
          std::lock_guard<std::mutex> lock(mutexes[targetTile]);
          addIntermediateValues(out.getTileByFlatIndex(targetTile), intermediate,
                                unrescaledTiles[targetTile] != 0, masked);
          unrescaledTiles[targetTile] = masked ? 1 : 0;
        });
      }
      inner.rethrow();
    });
  }
  outer.rethrow();

  out.internalSetPacked();

  OmpExceptionCatcher fill;
#pragma omp parallel for schedule(static)
  for (int i = 0; i < numTargets; ++i) {
    fill.run([&] {
      CTile& tile = out.getTileByFlatIndex(i);
      always_assert(!(tile.isEmpty() && unrescaledTiles.at(i) == 1));
      if (tile.isEmpty())
        tile = zeroTile;
      else if (unrescaledTiles.at(i) == 1)
        tile.rescale();
    });
  }
  fill.rethrow();

  // Masked tiles have gone down by a rescale, while zero tiles and unmasked tiles have not, so the
  // chain indexes can differ at this point.
  out.internalAlignChainIndexes();

  if (duplicateAfterPermutation) {
    for (int d = 0; d < out.getShape().getNumDims(); ++d) {
      const TTDim& dim = out.getShape().getDim(d);
      if (dim.getNumDuplicated() == 1)
        continue;
      always_assert(dim.isFullyDuplicated());
      TTShape single = out.getShape();
      // Only copy 0 has been filled so far, so the dimension is first declared as not duplicated;
      // duplicateOverDim then makes the copies and the metadata true together.
      single.getDim(d).setNumDuplicated(1);
      out.internalChangeMetadata(single);
      out.duplicateOverDim(d);
    }
  }
  res = std::move(out);
}

} // namespace norvanta
