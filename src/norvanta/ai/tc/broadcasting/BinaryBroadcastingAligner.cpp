/*
 * Plans a binary operation with broadcasting between two packed tensors whose dimensions are
 * matched by name. The stable operand keeps its packed layout, and the other operand gets a new
 * mapping and shape to fit it. deduceInfo runs the steps, which share the reduced mappings,
 * newOtherMapping, outputMapping and info. Packed dimensions along which one operand has no extent
 * are listed for duplication. The result is a description; no tensor data is touched here.
 */
#include "norvanta/ai/tc/broadcasting/BinaryBroadcastingAligner.h"

#include "norvanta/base/AlwaysAssert.h"

#include <algorithm>
#include <set>
#include <sstream>
#include <stdexcept>

namespace norvanta {

namespace {

bool contains(const std::vector<std::string>& names, const std::string& name)
{
  return std::find(names.begin(), names.end(), name) != names.end();
}

} // namespace

BinaryBroadcastingAligner::BinaryBroadcastingAligner(
    const TensorDimensionMapping& stableMapping, const TensorDimensionMapping& otherMapping,
    const TTShape& stableTtShape, const TTShape& otherTtShape,
    const std::vector<std::string>& stableOrigDimNames,
    const std::vector<std::string>& otherOrigDimNames,
    const std::vector<std::string>& outputOrigDimNames, bool fixedBatchSize, bool otherHasBatch)
    : stableMapping(stableMapping), otherMapping(otherMapping),
      reducedStableMapping(stableMapping), reducedOtherMapping(otherMapping),
      stableTtShape(stableTtShape), otherTtShape(otherTtShape),
      stableOrigDimNames(stableOrigDimNames), otherOrigDimNames(otherOrigDimNames),
      outputOrigDimNames(outputOrigDimNames), fixedBatchSize(fixedBatchSize),
      otherHasBatch(otherHasBatch)
{
  // The line is passed in by each call, so that a failure reports the check that failed and not
  // this lambda.
  auto check = [](bool cond, const char* expression, uint32_t line) {
    if (!cond)
      always_assert_fail(expression, __FILE__, line, "BinaryBroadcastingAligner");
  };
  check(!stableOrigDimNames.empty(), "!stableOrigDimNames.empty()", __LINE__);
  check(!otherOrigDimNames.empty(), "!otherOrigDimNames.empty()", __LINE__);
  check(!outputOrigDimNames.empty(), "!outputOrigDimNames.empty()", __LINE__);
  // Names are matched to original dimensions by position, so each operand needs one name per
  // original dimension. The shape checks below do the same for packed dimensions.
  check(static_cast<int>(stableOrigDimNames.size()) == stableMapping.getOrigOrder(),
        "stableOrigDimNames.size() == stableMapping.getOrigOrder()", __LINE__);
  check(static_cast<int>(otherOrigDimNames.size()) == otherMapping.getOrigOrder(),
        "otherOrigDimNames.size() == otherMapping.getOrigOrder()", __LINE__);
  check(stableTtShape.getNumDims() == stableMapping.getOrder(),
        "stableTtShape.getNumDims() == stableMapping.getOrder()", __LINE__);
  check(otherTtShape.getNumDims() == otherMapping.getOrder(),
        "otherTtShape.getNumDims() == otherMapping.getOrder()", __LINE__);
  // An output dimension has to come from one of the operands, since its packed place is taken from
  // theirs.
  for (const std::string& origDimName : outputOrigDimNames)
    check(contains(stableOrigDimNames, origDimName) || contains(otherOrigDimNames, origDimName),
          "(find(stableOrigDimNames.begin(), stableOrigDimNames.end(), origDimName) != "
          "stableOrigDimNames.end()) || (find(otherOrigDimNames.begin(), "
          "otherOrigDimNames.end(), origDimName) != otherOrigDimNames.end())",
          __LINE__);
}

// The order of the steps matters. Degenerate dimensions go first so that size 1 counts as absent.
// The stable operand claims its packed dimensions before the other operand's leftovers look for
// free ones. Degenerate output dimensions then take what the output has not used, and populateInfo
// copies the finished mappings into info.
BinaryOpInfo BinaryBroadcastingAligner::deduceInfo()
{
  init();
  removeDegenerateDims();
  assignDimsFromStable();
  assignDimsFromOther();
  restoreDegenerateDims();
  populateInfo();
  return info;
}

void BinaryBroadcastingAligner::init()
{
  info = BinaryOpInfo();
  // The new shape starts with the stable operand's tile layout; the original sizes are filled in
  // by addMappingsToNewOther and populateInfo.
  info.newOtherTtShape = stableTtShape.getIncompleteTileSizesAndInterleaved();
  const int packedOrder = reducedStableMapping.getOrder();
  // The empty lists mean that no original dimension is mapped yet, within a packed space of the
  // stable operand's order.
  newOtherMapping = TensorDimensionMapping::createOriginalToPackedGeneral(
      std::vector<std::vector<int>>(otherOrigDimNames.size()), packedOrder);
  outputMapping = TensorDimensionMapping::createOriginalToPackedGeneral(
      std::vector<std::vector<int>>(outputOrigDimNames.size()), packedOrder);
}

// A dimension removed here counts as unmapped in the later steps. Stretching size 1 to size 6
// thereby becomes the same case as a dimension that one operand lacks altogether.
void BinaryBroadcastingAligner::removeDegenerateDims()
{
  std::vector<int> keepStable, keepOther;
  // A dynamic batch dimension may hold a single sample now and more later, so its size
  // 1 does not make it degenerate; a constant's size 1 there is the same for every
  // sample, and is.
  if (!fixedBatchSize) {
    // The stable operand's original dimension 0 is taken to be the batch dimension, and the other
    // operand's is found by the same name.
    keepStable.push_back(0);
    std::optional<int> o = getOrigDimIfExists(stableOrigDimNames.at(0), otherOrigDimNames);
    if (o && otherHasBatch)
      keepOther.push_back(*o);
  }
  reducedStableMapping.removeDegenerateDims(stableTtShape, keepStable);
  reducedOtherMapping.removeDegenerateDims(otherTtShape, keepOther);
}

// Places what the stable operand has. With stable dimensions b, x, y in packed 0, 1, 2 and another
// operand holding only y, y is mapped to packed 2 whatever its place was before, and 0 and 1 are
// listed in otherDimsToDuplicate. The output takes over the stable operand's places.
void BinaryBroadcastingAligner::assignDimsFromStable()
{
  for (int s = 0; s < reducedStableMapping.getOrigOrder(); ++s) {
    if (!reducedStableMapping.isOrigDimMapped(s))
      continue;
    const std::vector<int> packed = reducedStableMapping.origToPackedDims(s);
    const std::string& name = stableOrigDimNames.at(s);
    std::optional<int> o = getOrigDimIfMapped(name, otherOrigDimNames, reducedOtherMapping);
    if (o)
      addMappingsToNewOther(*o, packed, true);
    else
      info.otherDimsToDuplicate.insert(info.otherDimsToDuplicate.end(), packed.begin(),
                                       packed.end());
    std::optional<int> t = getOrigDimIfExists(name, outputOrigDimNames);
    if (t)
      outputMapping.addMapping(*t, packed);
  }
}

// Places the dimensions that only the other operand has, including those where the stable operand
// has a degenerate 1. Each gets free packed dimensions, over which the stable operand is then to
// be duplicated.
void BinaryBroadcastingAligner::assignDimsFromOther()
{
  std::vector<int> otherOnly;
  for (int o = 0; o < reducedOtherMapping.getOrigOrder(); ++o)
    if (reducedOtherMapping.isOrigDimMapped(o) &&
        !getOrigDimIfMapped(otherOrigDimNames.at(o), stableOrigDimNames, reducedStableMapping))
      otherOnly.push_back(o);
  // Computed for all of them before the loop, because the loop changes newOtherMapping and
  // stableDimsToDuplicate, from which the free dimensions are worked out.
  const std::map<int, std::vector<int>> placement =
      getAvailableDimsInPackedStableAndNewOther(otherOnly);
  for (int o : otherOnly) {
    const std::vector<int>& q = placement.at(o);
    addMappingsToNewOther(o, q, false);
    info.stableDimsToDuplicate.insert(info.stableDimsToDuplicate.end(), q.begin(), q.end());
    std::optional<int> t = getOrigDimIfExists(otherOrigDimNames.at(o), outputOrigDimNames);
    if (t)
      outputMapping.addMapping(*t, q);
  }
}

// An output dimension still unmapped here, though an operand's full mapping has it, was removed as
// degenerate wherever it was mapped. It may take any packed dimension that the output leaves
// unused. One that neither operand maps stays unmapped.
void BinaryBroadcastingAligner::restoreDegenerateDims()
{
  for (int t = 0; t < outputMapping.getOrigOrder(); ++t) {
    if (outputMapping.isOrigDimMapped(t))
      continue;
    const std::string& name = outputOrigDimNames.at(t);
    if (!getOrigDimIfMapped(name, stableOrigDimNames, stableMapping) &&
        !getOrigDimIfMapped(name, otherOrigDimNames, otherMapping))
      continue;
    // Running out is not an error: the remaining dimensions stay unmapped. Returning is enough,
    // since this loop frees nothing for later ones.
    std::optional<int> p = getAvailableDimInPackedOutput();
    if (!p)
      return;
    outputMapping.addMapping(t, {*p});
  }
}

void BinaryBroadcastingAligner::populateInfo()
{
  info.newOtherMapping = newOtherMapping;
  info.outputMapping = outputMapping;
  for (int p = 0; p < info.newOtherTtShape.getNumDims(); ++p) {
    TTDim& dim = info.newOtherTtShape.getDim(p);
    // Still incomplete means that addMappingsToNewOther set no size, so the other operand has no
    // extent along this packed dimension. Its size has to be set before the duplication below is
    // marked.
    if (dim.isIncomplete())
      dim.setOriginalSize(1);
  }
  for (int p : info.otherDimsToDuplicate)
    info.newOtherTtShape.getDim(p).duplicate(-1);
}

std::optional<int> BinaryBroadcastingAligner::getOrigDimIfExists(
    const std::string& name, const std::vector<std::string>& names)
{
  auto it = std::find(names.begin(), names.end(), name);
  if (it == names.end())
    return std::nullopt;
  return static_cast<int>(it - names.begin());
}

// An absent name and an unmapped dimension both give nullopt, so callers treat a removed
// degenerate dimension like a missing one.
std::optional<int> BinaryBroadcastingAligner::getOrigDimIfMapped(
    const std::string& name, const std::vector<std::string>& names,
    const TensorDimensionMapping& mapping)
{
  std::optional<int> d = getOrigDimIfExists(name, names);
  if (d && mapping.isOrigDimMapped(*d))
    return d;
  return std::nullopt;
}

// Maps the dimension and sets its packed sizes. For a shared dimension the sizes come from the
// stable operand, because the two may split it differently: if the stable one packs 12 as 3 and 4
// while the other holds 12 in one packed dimension, the new shape needs 3 and 4. Otherwise the
// other operand's own split is kept.
void BinaryBroadcastingAligner::addMappingsToNewOther(int otherOrigDim,
                                                      const std::vector<int>& dimsInPacked,
                                                      bool fromStable)
{
  newOtherMapping.addMapping(otherOrigDim, dimsInPacked);
  std::vector<int> originalSizes;
  if (fromStable) {
    for (int p : dimsInPacked)
      originalSizes.push_back(stableTtShape.getDim(p).getOriginalSize());
  } else {
    originalSizes = reducedOtherMapping.extractOriginalSizes(otherTtShape, otherOrigDim);
  }
  // The sizes are paired with the packed dimensions by position, so a differing count would mix
  // them up.
  always_assert(originalSizes.size() == dimsInPacked.size());
  for (size_t i = 0; i < dimsInPacked.size(); ++i)
    info.newOtherTtShape.getDim(dimsInPacked[i]).setOriginalSize(originalSizes[i], true);
}

// Chooses a packed dimension for each one that the given original dimensions occupy now. Free are
// those that neither mapping uses and that are not marked for duplication on either side.
std::map<int, std::vector<int>> BinaryBroadcastingAligner::getAvailableDimsInPackedStableAndNewOther(
    const std::vector<int>& otherOrigDims) const
{
  const int packedOrder = reducedStableMapping.getOrder();
  std::set<int> available;
  for (int p = 0; p < packedOrder; ++p)
    available.insert(p);
  for (int p : reducedStableMapping.getMappedPackedDims())
    available.erase(p);
  for (int p : newOtherMapping.getMappedPackedDims())
    available.erase(p);
  for (int p : info.stableDimsToDuplicate)
    available.erase(p);
  for (int p : info.otherDimsToDuplicate)
    available.erase(p);

  // Each dimension first keeps its own packed index where it can, so that the other
  // operand moves as little as possible; only then are the leftovers handed out.
  std::map<int, std::vector<std::optional<int>>> chosen;
  // Two passes are needed. Say packed 1 and 2 are free, and two dimensions sit at 0 and 1. The
  // first finds 0 taken and is left open, the second keeps 1, and the next pass gives the first 2.
  // Handing out leftovers at once would give it 1 and force the second to move.
  for (int o : otherOrigDims) {
    std::vector<std::optional<int>>& slots = chosen[o];
    for (int p : reducedOtherMapping.origToPackedDims(o)) {
      if (p < packedOrder && available.count(p)) {
        available.erase(p);
        slots.push_back(p);
      } else {
        slots.push_back(std::nullopt);
      }
    }
  }
  std::map<int, std::vector<int>> res;
  for (int o : otherOrigDims) {
    std::vector<int>& out = res[o];
    for (std::optional<int>& slot : chosen[o]) {
      if (!slot) {
        // Thrown before assignDimsFromOther has added any of these dimensions to the mappings.
        if (available.empty()) {
          std::ostringstream msg;
          msg << "Cannot align operands of binary operation with broadcasting, not enough "
                 "available packed dimensions exist. Stable mapping: ";
          stableMapping.debugPrint("", VERBOSITY_REGULAR, msg);
          msg << ", other mapping: ";
          otherMapping.debugPrint("", VERBOSITY_REGULAR, msg);
          throw std::runtime_error(msg.str());
        }
        // The set is ordered, so leftovers go out from the lowest index up and the result is
        // deterministic.
        slot = *available.begin();
        available.erase(available.begin());
      }
      out.push_back(*slot);
    }
  }
  return res;
}

// Returns the lowest packed dimension that no output dimension uses: with 0 and 2 taken out of
// four, that is 1. Each call sees the mappings that restoreDegenerateDims has just added, so it
// does not hand out the same one twice.
std::optional<int> BinaryBroadcastingAligner::getAvailableDimInPackedOutput() const
{
  for (int p = 0; p < reducedStableMapping.getOrder(); ++p) {
    bool used = false;
    for (int t = 0; t < outputMapping.getOrigOrder() && !used; ++t) {
      const std::vector<int>& dims = outputMapping.origToPackedDims(t);
      used = std::find(dims.begin(), dims.end(), p) != dims.end();
    }
    if (!used)
      return p;
  }
  return std::nullopt;
}

} // namespace norvanta
