/*
 * Relates the dimensions of a plain tensor to the dimensions of its packed form, and converts
 * shapes and tensors between the two. The lists in origToPacked, together with packedOrder, are
 * the primary state: a list may be empty (unmapped) or hold several packed dimensions (split).
 * computeInverseMap derives packedToOrig and hasSplitDims from them and rejects bad lists. Most
 * edits change a copy, recompute its derived parts and then move it into place, so a refused edit
 * leaves the mapping as it was.
 */
#include "norvanta/math/tiletensor/TensorDimensionMapping.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/PrintUtils.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/GeneralRemapIteratorTarget.h"
#include "norvanta/math/tiletensor/PlainShape.h"
#include "norvanta/math/tiletensor/TTShape.h"
#include "norvanta/math/TensorIterator.h"

#include <algorithm>
#include <set>
#include <stdexcept>

namespace norvanta {

namespace {

// "[3,10]": the text of a size list in messages.
std::string sizesText(const std::vector<int>& sizes)
{
  std::string res = "[";
  for (std::size_t i = 0; i < sizes.size(); ++i)
    res += (i > 0 ? "," : "") + std::to_string(sizes[i]);
  return res + "]";
}

} // namespace

// Packed dimension 0 holds nothing, 1 holds original dimension 1 and 2 holds original dimension 0,
// so the lists are {{2},{1}}.
const TensorDimensionMapping TensorDimensionMapping::TENSOR_DIM_MAPPING_XB(
    std::vector<std::optional<int>>{std::nullopt, 1, 0});
// Original dimension 1 has an empty list here, which the constructor taking packed-to-original
// entries cannot express, hence the general factory.
const TensorDimensionMapping TensorDimensionMapping::TENSOR_DIM_MAPPING_XYB_C =
    TensorDimensionMapping::createOriginalToPackedGeneral({{2}, {}, {0}, {1}}, 3);
// Here it is original dimension 3 that is unmapped, so a tensor converted with this mapping must
// have size 1 there.
const TensorDimensionMapping TensorDimensionMapping::TENSOR_DIM_MAPPING_XYB_C_CHANNELS_LAST =
    TensorDimensionMapping::createOriginalToPackedGeneral({{2}, {0}, {1}, {}}, 3);

// Entry k names the original dimension held by packed dimension k. The original order is taken
// from the number of entries with a value, so those values must be exactly 0 to that number minus
// 1: {_,1,0} gives order 2, while {_,1} gives order 1 and is refused because 1 is out of range.
TensorDimensionMapping::TensorDimensionMapping(const std::vector<std::optional<int>>& p2o)
{
  int origOrder = 0;
  for (const auto& v : p2o)
    origOrder += v.has_value() ? 1 : 0;
  std::vector<std::vector<int>> lists(origOrder);
  for (int k = 0; k < static_cast<int>(p2o.size()); ++k) {
    if (!p2o[k].has_value())
      continue;
    const int o = *p2o[k];
    if (o < 0 || o >= origOrder)
      throw std::out_of_range("Illegal map provided. Plain dimension " + std::to_string(o) +
                              " is outside the original order " + std::to_string(origOrder));
    if (!lists[o].empty())
      throw std::invalid_argument("Illegal map provided. Plain dimension " + std::to_string(o) +
                                  " appears more than once");
    lists[o].push_back(k);
  }
  for (int o = 0; o < origOrder; ++o)
    if (lists[o].empty())
      throw std::invalid_argument("Illegal map provided. Plain dimension " + std::to_string(o) +
                                  " is left unmapped.");
  origToPacked = std::move(lists);
  packedOrder = static_cast<int>(p2o.size());
  hasSplitDims = false;
  packedToOrig = p2o;
}

// Original dimension k goes to packed dimension k, and surplus packed dimensions at the end stay
// unmapped: orders 3 and 5 give 0,1,2,_,_. A packedOrder of -1 means the same order on both sides.
TensorDimensionMapping TensorDimensionMapping::createTrivial(int origOrder, int packedOrder)
{
  if (packedOrder == -1)
    packedOrder = origOrder;
  always_assert(origOrder <= packedOrder);
  std::vector<std::optional<int>> p2o(packedOrder);
  for (int k = 0; k < origOrder; ++k)
    p2o[k] = k;
  return TensorDimensionMapping(p2o);
}

// Only -1 stands for an unmapped packed dimension; other negative values are passed on and refused
// by the constructor.
TensorDimensionMapping TensorDimensionMapping::createFromPerm(const std::vector<int>& perm)
{
  std::vector<std::optional<int>> p2o;
  for (int v : perm)
    p2o.push_back(v == -1 ? std::nullopt : std::optional<int>(v));
  return TensorDimensionMapping(p2o);
}

// Accepts empty and multi-entry lists, which the public constructor cannot produce. The lists are
// checked by computeInverseMap, so an invalid mapping is never returned.
TensorDimensionMapping TensorDimensionMapping::createOriginalToPackedGeneral(
    const std::vector<std::vector<int>>& lists, int packedOrder)
{
  TensorDimensionMapping res;
  res.origToPacked = lists;
  res.packedOrder = packedOrder;
  res.computeInverseMap();
  return res;
}

// Gives every mapped packed dimension an original dimension of its own, in list order. Lists
// {{2,0},{},{1}} become {{2},{0},{1}}: the unmapped original dimension disappears, later ones are
// renumbered, and the result has no split dimensions.
TensorDimensionMapping TensorDimensionMapping::createWithSplitOrigDims(
    const TensorDimensionMapping& mapping)
{
  std::vector<std::vector<int>> lists;
  for (const auto& list : mapping.origToPacked)
    for (int p : list)
      lists.push_back({p});
  return createOriginalToPackedGeneral(lists, mapping.packedOrder);
}

// Answers only when the list has exactly one entry, so callers need not handle unmapped or split
// dimensions. An index outside the original order throws from at().
int TensorDimensionMapping::origToPackedDim(int origDim) const
{
  const std::vector<int>& list = origToPacked.at(origDim);
  if (list.size() == 1)
    return list[0];
  throw std::runtime_error("Tensor dimension mapping " + toString(VERBOSITY_REGULAR) +
                           " defined that original dimension " + std::to_string(origDim) +
                           (list.empty() ? " is unmapped" : " is mapped to multiple dimensions"));
}

const std::vector<std::optional<int>>& TensorDimensionMapping::getPackedToOrigMapping() const
{
  // The inverse exists for split mappings too, but it loses the order inside a list: {0,1} and
  // {1,0} have the same inverse although they split a dimension differently.
  if (hasSplitDims)
    throw std::runtime_error("getPackedToOrigMapping not implemented for general mapping");
  return packedToOrig;
}

std::vector<int> TensorDimensionMapping::getOrigToPackedMapping() const
{
  if (hasSplitDims)
    throw std::runtime_error("getOrigToPackedMapping not implemented for general mapping");
  std::vector<int> res;
  // With no split dimensions a list has at most one entry, so its first entry is the whole answer
  // and -1 marks an unmapped one.
  for (const auto& list : origToPacked)
    res.push_back(list.empty() ? -1 : list[0]);
  return res;
}

// Works for split mappings as well; the result is in ascending packed order, not in list order.
std::vector<int> TensorDimensionMapping::getMappedPackedDims() const
{
  std::vector<int> res;
  for (int k = 0; k < static_cast<int>(packedToOrig.size()); ++k)
    if (packedToOrig[k].has_value())
      res.push_back(k);
  return res;
}

std::vector<int> TensorDimensionMapping::getMappedOrigDims() const
{
  std::vector<int> res;
  for (int o = 0; o < getOrigOrder(); ++o)
    if (!origToPacked[o].empty())
      res.push_back(o);
  return res;
}

int TensorDimensionMapping::getFirstUnmappedPackedDim() const
{
  for (int k = 0; k < static_cast<int>(packedToOrig.size()); ++k)
    if (!packedToOrig[k].has_value())
      return k;
  throw std::runtime_error("No unmapped packed dims left in tensor dimension mapping " +
                           toString(VERBOSITY_REGULAR));
}

// Ties go to the lowest index because the comparison is strict: with tile sizes 4, 8, 8 and all
// three unmapped, the result is 1.
int TensorDimensionMapping::getUnmappedPackedDimWithLargestTile(const TTShape& ttShape) const
{
  if (ttShape.getNumDims() != static_cast<int>(packedToOrig.size()))
    throw std::runtime_error("Tile layout: " + ttShape.toString(VERBOSITY_REGULAR) +
                             " mismatches tensor dimension mapping: " + toString(VERBOSITY_REGULAR));
  int best = -1;
  for (int k = 0; k < static_cast<int>(packedToOrig.size()); ++k)
    if (!packedToOrig[k].has_value() &&
        (best < 0 || ttShape.getDim(k).getTileSize() > ttShape.getDim(best).getTileSize()))
      best = k;
  if (best < 0)
    throw std::runtime_error("No unmapped packed dims left in tensor dimension mapping " +
                             toString(VERBOSITY_REGULAR));
  return best;
}

// An unmapped packed dimension belongs to no original dimension, so it must have original size 1;
// a larger size would describe elements with no place in the original tensor.
void TensorDimensionMapping::validateCompatible(const TTShape& ttShape) const
{
  always_assert(ttShape.getNumDims() == getOrder());
  always_assert(!ttShape.isIncomplete());
  for (int packedDim = 0; packedDim < getOrder(); ++packedDim)
    if (!packedToOrig.at(packedDim).has_value())
      always_assert(ttShape.getDim(packedDim).getOriginalSize() == 1);
}

bool TensorDimensionMapping::operator==(const TensorDimensionMapping& o) const
{
  // packedToOrig is left out because it follows from the lists and the packed order.
  return hasSplitDims == o.hasSplitDims && origToPacked == o.origToPacked &&
         packedOrder == o.packedOrder;
}

// Rebuilds packedToOrig and hasSplitDims from the lists, and is the shared check that each packed
// dimension is in range and used at most once. Lists {{2,0},{1}} with order 3 give 0,1,0 and a
// split mapping. Both results are built in locals, so a throw leaves the old derived members in
// place.
void TensorDimensionMapping::computeInverseMap()
{
  // A negative order would turn into a huge vector size; clamped to 0, it is instead caught by the
  // range check as soon as a list has an entry.
  std::vector<std::optional<int>> p2o(std::max(packedOrder, 0));
  bool split = false;
  for (int i = 0; i < getOrigOrder(); ++i) {
    if (origToPacked[i].size() >= 2)
      split = true;
    for (int d : origToPacked[i]) {
      if (d < 0 || d >= packedOrder)
        throw std::out_of_range("Packed dimension " + std::to_string(d) +
                                " is outside the packed order " + std::to_string(packedOrder));
      // Catches a packed dimension shared by two lists as well as one repeated inside a single
      // list.
      if (p2o[d].has_value())
        throw std::invalid_argument("Duplicate dim");
      p2o[d] = i;
    }
  }
  packedToOrig = std::move(p2o);
  hasSplitDims = split;
}

// Replaces the whole list, so packed dimensions it held before and that are not in packedDims
// become unmapped.
void TensorDimensionMapping::setOrigToPackedDims(int origDim, const std::vector<int>& packedDims)
{
  TensorDimensionMapping res(*this);
  res.origToPacked.at(origDim) = packedDims;
  res.computeInverseMap();
  *this = std::move(res);
}

void TensorDimensionMapping::addMapping(int origDim, const std::vector<int>& packedDims)
{
  // Without this, setOrigToPackedDims would silently drop an existing mapping.
  always_assert(!isOrigDimMapped(origDim));
  setOrigToPackedDims(origDim, packedDims);
}

// Inserts an empty packed dimension before position p, or appends it when p equals the packed
// order. Lists {{2},{0}} with order 3 and p = 1 become {{3},{0}} with order 4.
void TensorDimensionMapping::addUnmappedDim(int p)
{
  if (p < 0 || p > packedOrder)
    throw std::out_of_range("addUnmappedDim: position " + std::to_string(p) +
                            " is outside the packed order " + std::to_string(packedOrder));
  TensorDimensionMapping res(*this);
  for (auto& list : res.origToPacked)
    for (int& d : list)
      if (d >= p)
        ++d;
  // The order must grow before the inverse is computed, or a shifted last dimension would fail the
  // range check.
  ++res.packedOrder;
  res.computeInverseMap();
  *this = std::move(res);
}

// Edits in place rather than through a copy, which works because both refusals come before the
// first change. The original dimension stays, now with an empty list, and the packed order does
// not change.
void TensorDimensionMapping::unmapPackedDim(int packedDim)
{
  const std::optional<int> o = packedToOrig.at(packedDim);
  if (!o.has_value())
    throw std::runtime_error("Trying to unmap a dimension that has no origin");
  if (origToPacked.at(*o) != std::vector<int>{packedDim})
    throw std::runtime_error("unmapping a dimension but it is not a trivial mapping");
  // Both directions are cleared together to keep them in step. hasSplitDims needs no update, since
  // only a one-entry list gets this far.
  origToPacked[*o].clear();
  packedToOrig[packedDim].reset();
}

namespace {

// Adds the free packed dimension newPackedDim next to packedDim in the list that holds it. For
// list {4,1}, packedDim 4 and newPackedDim 2, the result is {4,2,1} after and {2,4,1} before. The
// side matters because defaultSplitSizes gives the last entry of a list whatever size remains.
void insertBeside(std::vector<std::vector<int>>& lists,
                  const std::vector<std::optional<int>>& p2o, int packedDim, int newPackedDim,
                  bool after)
{
  if (p2o.at(newPackedDim).has_value())
    throw std::runtime_error("compressing a dimension into a non-empty dimension");
  const std::optional<int> o = p2o.at(packedDim);
  if (!o.has_value())
    throw std::runtime_error("compressing an empty dimension");
  std::vector<int>& list = lists.at(*o);
  auto at = std::find(list.begin(), list.end(), packedDim);
  if (at == list.end())
    throw std::runtime_error("dimension not found in map when compressing");
  list.insert(after ? at + 1 : at, newPackedDim);
}

} // namespace

void TensorDimensionMapping::insertDimAfter(int packedDim, int newPackedDim)
{
  TensorDimensionMapping res(*this);
  // The lists being edited belong to the copy, while the lookup uses this mapping's inverse, which
  // still describes them at this point.
  insertBeside(res.origToPacked, packedToOrig, packedDim, newPackedDim, true);
  // The list now has two entries or more, so the mapping becomes general.
  res.computeInverseMap();
  *this = std::move(res);
}

// Same as insertDimAfter but on the other side, so newPackedDim never becomes the last entry of
// the list.
void TensorDimensionMapping::insertDimBefore(int packedDim, int newPackedDim)
{
  TensorDimensionMapping res(*this);
  insertBeside(res.origToPacked, packedToOrig, packedDim, newPackedDim, false);
  res.computeInverseMap();
  *this = std::move(res);
}

// Deletes packed dimensions first to first + count - 1 from the lists and closes the gap. Lists
// {{0,1},{3}} with order 4, first 1 and count 2 become {{0},{1}} with order 2. An original
// dimension whose entries all fall in the range ends up unmapped.
void TensorDimensionMapping::removeMergedPackedDims(int first, int count)
{
  // Comparing with packedOrder - count avoids the sum first + count, which could overflow for
  // large arguments before they have been refused.
  if (first < 0 || count < 0 || first > packedOrder - count)
    throw std::out_of_range("removeMergedPackedDims: dimensions " + std::to_string(first) +
                            " to " + std::to_string(first + count - 1) +
                            " are outside the packed order " + std::to_string(packedOrder));
  TensorDimensionMapping res(*this);
  for (auto& list : res.origToPacked) {
    std::vector<int> kept;
    for (int d : list) {
      if (d >= first && d < first + count)
        continue;
      kept.push_back(d >= first + count ? d - count : d);
    }
    list = std::move(kept);
  }
  res.packedOrder -= count;
  res.computeInverseMap();
  *this = std::move(res);
}

// The indices all refer to the numbering before the call, whatever their order. Packed dimensions
// of the removed ones stay in the packed order as unmapped ones.
void TensorDimensionMapping::removeDimsFromOrig(const std::vector<int>& origDims)
{
  std::set<int> removed;
  for (int d : origDims) {
    if (d < 0 || d >= getOrigOrder())
      throw std::out_of_range("removeDimsFromOrig: dimension " + std::to_string(d) +
                              " is outside the original order " + std::to_string(getOrigOrder()));
    if (!removed.insert(d).second)
      throw std::invalid_argument("Dimension " + std::to_string(d) +
                                  " repeats twice in dimension list");
  }
  TensorDimensionMapping res(*this);
  res.origToPacked.clear();
  for (int o = 0; o < getOrigOrder(); ++o)
    if (removed.count(o) == 0)
      res.origToPacked.push_back(origToPacked[o]);
  res.computeInverseMap();
  *this = std::move(res);
}

// Drops packed dimensions of original size 1 from the lists, except in the lists of original
// dimensions named in keep. Neither order changes: the dropped packed dimensions become unmapped,
// and an original dimension may be left with an empty list.
void TensorDimensionMapping::removeDegenerateDims(const TTShape& ttShape,
                                                  const std::vector<int>& keep)
{
  always_assert(ttShape.getNumDims() == getOrder());
  TensorDimensionMapping res(*this);
  for (int o = 0; o < getOrigOrder(); ++o) {
    if (std::find(keep.begin(), keep.end(), o) != keep.end())
      continue;
    std::vector<int> kept;
    for (int p : origToPacked[o])
      if (ttShape.getDim(p).getOriginalSize() != 1)
        kept.push_back(p);
    res.origToPacked[o] = std::move(kept);
  }
  res.computeInverseMap();
  *this = std::move(res);
}

// New original dimension i takes over the list of old dimension dims[i], and -1 adds an unmapped
// one. With lists {{2},{0},{1}}, dims {2,-1} gives {{1},{}}. Original dimensions not named are
// dropped and their packed dimensions become unmapped.
void TensorDimensionMapping::selectOriginalDims(const std::vector<int>& dims)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
  // Entries of -1 count here too, so a selection can never be longer than the current original
  // order.
  always_assert(dims.size() <= getOrigOrder());
#pragma GCC diagnostic pop
  std::set<int> seen;
  TensorDimensionMapping res(*this);
  res.origToPacked.clear();
  for (int d : dims) {
    if (d == -1) {
      res.origToPacked.emplace_back();
      continue;
    }
    if (d < 0 || d >= getOrigOrder())
      throw std::out_of_range("selectOriginalDims: dimension " + std::to_string(d) +
                              " is outside the original order " + std::to_string(getOrigOrder()));
    // A repeated dimension would put the same packed dimension in two lists; -1 skips this check
    // and may repeat.
    if (!seen.insert(d).second)
      throw std::invalid_argument("Dimension " + std::to_string(d) +
                                  " repeats twice in dimension list");
    res.origToPacked.push_back(origToPacked[d]);
  }
  res.computeInverseMap();
  *this = std::move(res);
}

void TensorDimensionMapping::reorderOriginalDims(const std::vector<int>& newOrder)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
  always_assert(newOrder.size() == getOrigOrder());
#pragma GCC diagnostic pop
  // selectOriginalDims accepts -1 as a new unmapped dimension, which would lose an old one here.
  // With the length fixed and repeats refused there, only a true permutation passes.
  for (int dim : newOrder)
    always_assert(dim >= 0);
  selectOriginalDims(newOrder);
}

// The range is half open, so first equal to last leaves no original dimensions and every packed
// dimension unmapped.
void TensorDimensionMapping::sliceOriginalDims(int first, int last)
{
  always_assert(first <= last);
  std::vector<int> dims;
  for (int d = first; d < last; ++d)
    dims.push_back(d);
  selectOriginalDims(dims);
}

// Chooses a size for each packed dimension from the plain sizes. In a split list every entry but
// the last gets its full tile size and the last gets the quotient: size 24 over list {0,2} with
// tile size 8 for packed dimension 0 gives sizes 8 and 3. Unmapped packed dimensions get 1.
std::vector<int> TensorDimensionMapping::defaultSplitSizes(const std::vector<int>& originalShape,
                                                           const std::vector<int>& tileShape) const
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
  always_assert(tileShape.size() == getOrder());
  always_assert(originalShape.size() == getOrigOrder());
#pragma GCC diagnostic pop
  std::vector<int> res(getOrder(), 1);
  int dynamicDim = -1;
  for (int i = 0; i < getOrigOrder(); ++i) {
    // Holds the part of the plain size not yet handed out; it shrinks as the entries of a split
    // list take their share.
    int logSize = originalShape[i];
    const std::vector<int>& list = origToPacked[i];
    // -1 marks a size not known yet. It can be neither divided nor multiplied, so it may occur
    // once and must map to exactly one packed dimension, which receives the -1.
    if (logSize == -1) {
      if (dynamicDim >= 0)
        throw std::runtime_error("Duplicate dynamic batch dim: " + std::to_string(dynamicDim) +
                                 " and " + std::to_string(i));
      dynamicDim = i;
      if (list.empty())
        throw std::runtime_error("TensorDimensionMapping: " + toString(VERBOSITY_REGULAR) +
                                 " must map a dynamic batch dimension " + std::to_string(i));
      if (list.size() >= 2)
        throw std::runtime_error("TensorDimensionMapping: " + toString(VERBOSITY_REGULAR) +
                                 " maps the dynamic batch dimension " + std::to_string(i) +
                                 " to multiple packed dimensions");
      res[list[0]] = -1;
      continue;
    }
    if (list.empty()) {
      if (logSize != 1)
        throw std::runtime_error("Plain shape " + sizesText(originalShape) +
                                 " mismatches tensor dimension mapping: " +
                                 toString(VERBOSITY_REGULAR) + ", unmapped original dimension " +
                                 std::to_string(i) + " has a non-trivial size");
      continue;
    }
    for (std::size_t m = 0; m + 1 < list.size(); ++m) {
      const int ts = tileShape[list[m]];
      // A split size must divide exactly, since the product of the parts has to give it back: 24
      // over a tile size of 16 is refused.
      always_assert(logSize % ts == 0);
      res[list[m]] = ts;
      logSize /= ts;
    }
    // The last entry is not limited to its tile size: 64 over tile sizes 8 and 4 leaves 8 here.
    res[list.back()] = logSize;
  }
  return res;
}

// Combines the plain sizes with the tile sizes and interleaving of tileLayout. The layout must
// have no sizes of its own, because those are worked out here by defaultSplitSizes.
TTShape TensorDimensionMapping::buildSimpleTtShape(const PlainShape& plainShape,
                                                   const TTShape& tileLayout,
                                                   bool duplicateUnmappedDims) const
{
  if (plainShape.getOrder() != getOrigOrder())
    throw std::runtime_error("Plain tensor metadata: " + plainShape.toString(VERBOSITY_REGULAR) +
                             " has order that mismatches the original order of tensor dimension "
                             "mapping: " +
                             toString(VERBOSITY_REGULAR));
  if (tileLayout.getNumDims() != getOrder())
    throw std::runtime_error("Tile layout: " + tileLayout.toString(VERBOSITY_REGULAR) +
                             " has number of dims that mismatches the order of tensor dimension "
                             "mapping: " +
                             toString(VERBOSITY_REGULAR));
  always_assert(tileLayout.areAllDimsIncomplete());
  const std::vector<int> tileSizes = tileLayout.getTileSizes();
  std::vector<TTDim> dims;
  // Every dimension starts out as an unmapped one of size 1, with the tile size as third argument
  // when duplication is asked for. The loop over the lists then overwrites the mapped ones, so the
  // flag affects only the unmapped.
  for (int k = 0; k < getOrder(); ++k)
    dims.emplace_back(1, tileSizes[k], duplicateUnmappedDims ? tileSizes[k] : 1);
  const std::vector<int> sizes = defaultSplitSizes(plainShape.getShape(), tileSizes);
  for (const auto& list : origToPacked)
    for (int k : list)
      dims[k] = TTDim(sizes[k], tileSizes[k]);
  TTShape res;
  for (int k = 0; k < getOrder(); ++k) {
    const TTDim& layoutDim = tileLayout.getDim(k);
    dims[k].setInterleaved(layoutDim.isInterleaved(), 1);
    // An external size set in the layout is carried over only if it does not exceed the
    // dimension's original size; otherwise the dimension keeps what setInterleaved gave it.
    if (layoutDim.isInterleaved() && layoutDim.getExternalSize() >= 0 &&
        layoutDim.getExternalSize() <= dims[k].getOriginalSize())
      dims[k].setInterleavedExternalSize(layoutDim.getExternalSize());
    // addDim appends by default, so adding in ascending k keeps the packed order.
    res.addDim(dims[k]);
  }
  return res;
}

// Multiplies the sizes of each list, the reverse of the split in defaultSplitSizes. Lists
// {{0,2},{}} with packed sizes 8, 5, 3 give 24 and 1; sizes of unmapped packed dimensions play no
// part, and the shape overload requires them to be 1.
std::vector<int> TensorDimensionMapping::computeOriginalShape(const std::vector<int>& packedSizes) const
{
  std::vector<int> res(getOrigOrder(), 1);
  for (int o = 0; o < getOrigOrder(); ++o)
    for (int p : origToPacked[o])
      res[o] *= packedSizes.at(p);
  return res;
}

std::vector<int> TensorDimensionMapping::computeOriginalShape(const TTShape& ttShape) const
{
  validateCompatible(ttShape);
  // Passing false leaves duplications out, as copies of an element do not make the plain tensor
  // larger.
  return computeOriginalShape(ttShape.getOriginalSizes(false));
}

// Returns the parts of one original dimension in list order; their product is its plain size, and
// an unmapped dimension gives an empty vector.
std::vector<int> TensorDimensionMapping::extractOriginalSizes(const TTShape& ttShape,
                                                              int origDim) const
{
  always_assert(ttShape.getNumDims() == getOrder());
  always_assert(!ttShape.isIncomplete());
  std::vector<int> res;
  for (int p : origToPacked.at(origDim))
    res.push_back(ttShape.getDim(p).getOriginalSize());
  return res;
}

// For each packed dimension of this mapping, finds the packed dimension of source that holds the
// same original dimension. If this mapping holds original dimensions 1,0 and the lists of source
// are {{2},{0}}, the result is 0,2. A split dimension has no single counterpart, so both mappings
// must be free of them.
std::vector<int> TensorDimensionMapping::computePackedDimsConvertingPermutation(
    const TensorDimensionMapping& source) const
{
  if (hasSplitDims || source.hasSplitDims)
    throw std::invalid_argument("computePackedDimsConvertingPermutation is currently not "
                                "supported for general maps (split dimensions)");
  std::vector<int> res;
  for (int k = 0; k < getOrder(); ++k) {
    const std::optional<int> o = packedToOrig[k];
    if (!o.has_value()) {
      res.push_back(-1);
      continue;
    }
    if (*o >= source.getOrigOrder())
      throw std::runtime_error("Destination map " + toString(VERBOSITY_REGULAR) +
                               " has logical dimensions " + std::to_string(*o) +
                               " out of range for source map " + source.toString(VERBOSITY_REGULAR));
    const std::vector<int>& srcPacked = source.origToPacked[*o];
    // -1 therefore has two meanings: this packed dimension is unmapped here, or its original
    // dimension is unmapped in source.
    if (srcPacked.empty()) {
      res.push_back(-1);
      continue;
    }
    always_assert(srcPacked.size() == 1);
    res.push_back(srcPacked[0]);
  }
  return res;
}

// Walks the source tensor in its own order while the remap target moves the destination iterator
// to the matching packed position. The shape is validated before the result is allocated, and
// tensor is replaced only after the copy is complete.
void TensorDimensionMapping::mapTensor(DoubleTensor& tensor, const std::vector<int>& newShape) const
{
  TensorIterator dst(newShape);
  GeneralRemapIteratorTarget remap(dst, origToPacked);
  const std::vector<int> srcShape = tensor.getShape();
  remap.validate(srcShape);
  DoubleTensor res(newShape);
  TensorIterator src(srcShape);
  src.setTarget(remap);
  const double* in = tensor.data();
  double* out = res.data();
  // Copying before the first step includes the starting element; dst needs no next() of its own
  // because src drives it through the target.
  do
    out[dst.getPos()] = in[src.getPos()];
  while (src.next());
  tensor = std::move(res);
}

// Needs no tile shape because each mapped original dimension goes whole into one packed dimension;
// a split one could be divided in several ways.
void TensorDimensionMapping::convertTensorFromOrigToPacked(DoubleTensor& tensor) const
{
  if (hasSplitDims)
    throw std::runtime_error("convertTensorFromOrigToPacked without ttshape not implemented for "
                             "generalized");
  const std::vector<int> sizes = tensor.getShape();
  if (tensor.order() != getOrigOrder())
    throw std::runtime_error("Original tensor of shape: " + sizesText(sizes) +
                             " has order that mismatches the original order of tensor dimension "
                             "mapping: " +
                             toString(VERBOSITY_REGULAR));
  // Unmapped packed dimensions keep this 1, so the element count stays the same.
  std::vector<int> newShape(getOrder(), 1);
  for (int i = 0; i < getOrigOrder(); ++i) {
    const std::vector<int>& dims = origToPacked[i];
    if (dims.empty()) {
      // With no packed dimension to hold it, a larger size would leave elements without a
      // destination.
      if (sizes[i] != 1)
        throw std::runtime_error("Original tensor of shape: " + sizesText(sizes) +
                                 " mismatches tensor dimension mapping: " +
                                 toString(VERBOSITY_REGULAR) + ", unmapped original dimension " +
                                 std::to_string(i) + " must be of size 1 in the tensor");
      continue;
    }
    always_assert(dims.size() == 1);
    newShape[dims[0]] = sizes[i];
  }
  mapTensor(tensor, newShape);
}

// ttShape is consulted only for split mappings. If it is incomplete, the split follows from its
// tile sizes; if complete, its own original sizes decide how each dimension is divided.
void TensorDimensionMapping::convertTensorFromOrigToPacked(DoubleTensor& tensor,
                                                           const TTShape& ttShape) const
{
  if (!hasSplitDims) {
    convertTensorFromOrigToPacked(tensor);
    return;
  }
  if (ttShape.isIncomplete())
    mapTensor(tensor, defaultSplitSizes(tensor.getShape(), ttShape.getTileSizes()));
  else
    mapTensor(tensor, ttShape.getOriginalSizes(false));
}

// The reverse of the conversions above. It handles split mappings without a tile shape, because
// the packed tensor's own sizes already say how each dimension was divided.
void TensorDimensionMapping::convertTensorFromPackedToOrig(DoubleTensor& tensor) const
{
  const std::vector<int> packedShape = tensor.getShape();
  if (tensor.order() != getOrder())
    throw std::runtime_error("Packed tensor of shape: " + sizesText(packedShape) +
                             " has order that mismatches the order of tensor dimension mapping: " +
                             toString(VERBOSITY_REGULAR));
  const std::vector<int> origShape = computeOriginalShape(packedShape);
  TensorIterator src(packedShape);
  GeneralRemapIteratorTarget remap(src, origToPacked);
  remap.validate(origShape);
  DoubleTensor res(origShape);
  TensorIterator dst(origShape);
  // The roles are swapped compared with mapTensor: the plain result is walked in order and the
  // packed source follows through the remap.
  dst.setTarget(remap);
  const double* in = tensor.data();
  double* out = res.data();
  do
    out[dst.getPos()] = in[src.getPos()];
  while (dst.next());
  tensor = std::move(res);
}

// Lists {{2},{0}} with order 3 end in packedToPlain=1,_,0, where the underscore marks an unmapped
// packed dimension.
void TensorDimensionMapping::debugPrint(const std::string& title, Verbosity verbosity,
                                        std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty()) {
    PrintUtils::printTitle(out, "TensorDimensionMapping", title);
    out << std::endl;
  }
  out << "plainToPacked: [";
  for (int o = 0; o < getOrigOrder(); ++o) {
    if (o > 0)
      out << ", ";
    out << sizesText(origToPacked[o]);
  }
  out << "] (packedOrder=" << packedOrder << ") packedToPlain=";
  for (const auto& v : packedToOrig) {
    if (v.has_value())
      out << *v;
    else
      out << "_";
    out << ",";
  }
}

// The order of the fields is the format load expects, so the two must change together. The derived
// flag and inverse are written as well, and load uses them as a consistency check.
std::streamoff TensorDimensionMapping::save(std::ostream& out) const
{
  const auto start = out.tellp();
  BinIoUtils::writeBool(out, hasSplitDims);
  BinIoUtils::writeSizeT(out, origToPacked.size());
  for (const auto& list : origToPacked)
    BinIoUtils::writeDimIntVector(out, list);
  BinIoUtils::writeInt32(out, packedOrder);
  BinIoUtils::writeSizeT(out, packedToOrig.size());
  for (const auto& v : packedToOrig)
    BinIoUtils::writeOptionalDimInt(out, v);
  // Stream failures are checked once after the last write, before the positions are used for the
  // returned byte count.
  BinIoUtils::checkStream(out, "TensorDimensionMapping::save");
  return out.tellp() - start;
}

std::streamoff TensorDimensionMapping::load(std::istream& in)
{
  const auto start = in.tellg();
  // Everything is read into a separate object, so a short read or refused form leaves this mapping
  // unchanged.
  TensorDimensionMapping res;
  res.hasSplitDims = BinIoUtils::readBool(in);
  const uint64_t origOrder = BinIoUtils::readSizeTChecked(in, maxLoadDims);
  for (uint64_t i = 0; i < origOrder; ++i)
    res.origToPacked.push_back(BinIoUtils::readDimIntVector(in, 100000));
  res.packedOrder = BinIoUtils::readInt32(in);
  const uint64_t numEntries = BinIoUtils::readSizeTChecked(in, maxLoadDims);
  for (uint64_t i = 0; i < numEntries; ++i)
    res.packedToOrig.push_back(BinIoUtils::readOptionalDimInt(in));
  // The lists are used as indices into packed-order vectors everywhere; a form whose
  // derived parts disagree with its lists is not a mapping this class could have saved.
  TensorDimensionMapping check(res);
  try {
    // Comes before the inverse is computed because that allocates packedOrder entries; once it
    // equals numEntries, the order is bounded by maxLoadDims too.
    if (res.packedOrder < 0 || res.packedOrder != static_cast<int>(numEntries))
      throw std::invalid_argument("the packed order " + std::to_string(res.packedOrder) +
                                  " differs from the " + std::to_string(numEntries) +
                                  " saved packed dimensions");
    // Only the copy is recomputed, so res still has the saved derived parts to compare with.
    check.computeInverseMap();
  } catch (const std::exception& e) {
    // Range and duplicate errors have different exception types; wrapping them gives callers a
    // single type for an invalid mapping.
    throw std::runtime_error(std::string("TensorDimensionMapping::load: invalid saved mapping: ") +
                             e.what());
  }
  // Lists {{0},{1}} saved with the entries 1,0 are each valid alone but contradict each other, and
  // are refused here.
  if (check.packedToOrig != res.packedToOrig || check.hasSplitDims != res.hasSplitDims)
    throw std::runtime_error("TensorDimensionMapping::load: invalid saved mapping: the saved "
                             "packed-to-original entries or general flag disagree with the lists");
  *this = std::move(res);
  return in.tellg() - start;
}

} // namespace norvanta
