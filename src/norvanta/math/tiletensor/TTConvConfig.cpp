/*
 * Holds the settings of a two-dimensional convolution or pooling over tile tensors, checks them,
 * and derives the tile shapes of filters, biases and output. The setters mostly just store values;
 * finalize() then works out the image output sizes, next the filter shape and last the bias shape,
 * each step relying on the ones before. validateInputShape, computeOutputDimensions and
 * splitShapeDueToInternalStrides apply those derived fields to a concrete shape, so they need a
 * finalized configuration or one loaded after being saved in that state. save and load are mirror
 * images: the stream carries no field names, so position alone tells the fields apart.
 */
#include "norvanta/math/tiletensor/TTConvConfig.h"

#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/MathUtils.h"

#include <algorithm>
#include <stdexcept>

namespace norvanta {

namespace {

// Limit handed to readDimIntVector when load reads the channel list, so that a corrupt length
// field is not taken at face value.
constexpr int32_t maxChannelDims = 100000;
// Length field of a stored string: the characters plus the NUL.
constexpr int64_t maxLazyFileLengthField = 10240 + 1;

// Byte counts come from the stream position before and after, so save and load need a stream that
// can report its position.
std::streamoff bytesBetween(std::streampos start, std::streampos end)
{
  return static_cast<std::streamoff>(end - start);
}

} // namespace

// ------------------------------------------------------------------ ImageDimInfo

std::streamoff TTConvConfig::ImageDimInfo::save(std::ostream& out) const
{
  const std::streampos start = out.tellp();
  // The order of these writes is the format: load reads the same seven fields in the same
  // sequence, so a field added or moved here must be added or moved there too.
  BinIoUtils::writeDimInt(out, dim);
  BinIoUtils::writeInt32(out, stride);
  BinIoUtils::writeInt32(out, internalStride);
  BinIoUtils::writeInt32(out, rotateOffset);
  BinIoUtils::writeInt32(out, filterSize);
  BinIoUtils::writeInt32(out, internalStridedOutputSize);
  BinIoUtils::writeInt32(out, outputSize);
  return bytesBetween(start, out.tellp());
}

std::streamoff TTConvConfig::ImageDimInfo::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  // The fields are gathered in a temporary and assigned together at the end, so an exception in
  // the middle never leaves a half-read axis behind.
  ImageDimInfo tmp;
  tmp.dim = BinIoUtils::readDimInt(in);
  tmp.stride = BinIoUtils::readInt32(in);
  tmp.internalStride = BinIoUtils::readInt32(in);
  tmp.rotateOffset = BinIoUtils::readInt32(in);
  tmp.filterSize = BinIoUtils::readInt32(in);
  tmp.internalStridedOutputSize = BinIoUtils::readInt32(in);
  tmp.outputSize = BinIoUtils::readInt32(in);
  *this = tmp;
  return bytesBetween(start, in.tellg());
}

bool TTConvConfig::ImageDimInfo::operator==(const ImageDimInfo& o) const
{
  return dim == o.dim && stride == o.stride && internalStride == o.internalStride &&
         rotateOffset == o.rotateOffset && filterSize == o.filterSize &&
         internalStridedOutputSize == o.internalStridedOutputSize && outputSize == o.outputSize;
}

// ------------------------------------------------------------------ construction, setters

TTConvConfig::TTConvConfig(const HeContext& he) : he(he) {}

// The two filterSize fields stay at -1 here and must be written by the caller before finalize,
// which refuses the initial value.
TTConvConfig::TTConvConfig(const HeContext& he, const TTShape& inputShape, int numFilters,
                           bool hasBiases)
    : he(he), inputShape(inputShape), numFilters(numFilters), sumOverChannels(numFilters > 0),
      hasBiases(hasBiases)
{}

// Written by hand because the context is a reference member and cannot be rebound. A member added
// to the class must be added to this list as well: finalize and load both publish their result
// through this operator and would silently lose it otherwise.
TTConvConfig& TTConvConfig::operator=(const TTConvConfig& src)
{
  if (this == &src)
    return *this;
  // Contexts are compared by address, so a second context object with equal parameters counts as a
  // different one.
  if (&src.he != &he)
    throw std::invalid_argument("TTConvConfig: cannot assign a configuration of another context");
  inputShape = src.inputShape;
  filterShape = src.filterShape;
  biasShape = src.biasShape;
  imageDims = src.imageDims;
  channelDims = src.channelDims;
  filtersDim = src.filtersDim;
  numFilters = src.numFilters;
  padding = src.padding;
  sumOverChannels = src.sumOverChannels;
  hasBiases = src.hasBiases;
  filtersChainIndex = src.filtersChainIndex;
  biasesChainIndex = src.biasesChainIndex;
  allInterleaved = src.allInterleaved;
  encrypted = src.encrypted;
  lazyMode = src.lazyMode;
  filtersLazyFile = src.filtersLazyFile;
  biasesLazyFile = src.biasesLazyFile;
  encodeOnTheFly = src.encodeOnTheFly;
  // The origin of the lazy files travels with their paths; without it, a copy of a loaded
  // configuration would pass its paths off as set by the caller.
  lazyFilesLoaded = src.lazyFilesLoaded;
  return *this;
}

// Index 0 of imageDims is the row axis and index 1 the column axis throughout. Nothing is checked
// yet; a negative filtersDim means that there is no filters dimension, whereas negative image
// dimensions are refused by finalize.
TTConvConfig& TTConvConfig::setDims(int rowDim, int colDim, int filtersDim,
                                    const std::vector<int>& channelDims)
{
  imageDims[0].dim = rowDim;
  imageDims[1].dim = colDim;
  this->filtersDim = filtersDim;
  this->channelDims = channelDims;
  return *this;
}

TTConvConfig& TTConvConfig::setDefaultDims(bool flag)
{
  return flag ? setDims(1, 2, 3, {0}) : setDims(1, 2, 0, {3});
}

namespace {

// Both strides serve as divisors later on, so zero must be kept out here. Code that writes the
// public fields directly bypasses this check.
void checkStrides(int a, int b)
{
  if (a <= 0 || b <= 0)
    throw std::invalid_argument("Invalid strides " + std::to_string(a) + "," + std::to_string(b));
}

} // namespace

TTConvConfig& TTConvConfig::setStrides(int rowStride, int colStride)
{
  // Checking both values before storing either keeps the two axes consistent when one of them is
  // refused.
  checkStrides(rowStride, colStride);
  imageDims[0].stride = rowStride;
  imageDims[1].stride = colStride;
  return *this;
}

TTConvConfig& TTConvConfig::setInternalStrides(int rowInternalStride, int colInternalStride)
{
  checkStrides(rowInternalStride, colInternalStride);
  imageDims[0].internalStride = rowInternalStride;
  imageDims[1].internalStride = colInternalStride;
  return *this;
}

// The padding is judged in finalize, because its limit is the filter size, which the caller may
// write later.
TTConvConfig& TTConvConfig::setPadding(const Padding2d& p)
{
  padding = p;
  return *this;
}

TTConvConfig& TTConvConfig::setSumOverChannels(bool flag)
{
  sumOverChannels = flag;
  return *this;
}

TTConvConfig& TTConvConfig::setChainIndices(int f, int b)
{
  filtersChainIndex = f;
  biasesChainIndex = b;
  return *this;
}

TTConvConfig& TTConvConfig::setAllInterleaved(bool flag)
{
  allInterleaved = flag;
  return *this;
}

TTConvConfig& TTConvConfig::setEncrypted(bool flag)
{
  encrypted = flag;
  return *this;
}

TTConvConfig& TTConvConfig::setLazyMode(LazyMode mode, const std::string& fFile,
                                        const std::string& bFile)
{
  lazyMode = mode;
  filtersLazyFile = fFile;
  biasesLazyFile = bFile;
  // Undoes the mark left by load, since the paths now come from the caller and no longer from
  // saved data.
  lazyFilesLoaded = false;
  return *this;
}

TTConvConfig& TTConvConfig::setEncodeOnTheFly(bool flag)
{
  encodeOnTheFly = flag;
  return *this;
}

bool TTConvConfig::isImageDim(int dim) const
{
  return dim == imageDims[0].dim || dim == imageDims[1].dim;
}

bool TTConvConfig::isChannelDim(int dim) const
{
  return std::find(channelDims.begin(), channelDims.end(), dim) != channelDims.end();
}

// Defined by exclusion, without checking that the dimension exists. With setDefaultDims(true) on a
// shape of five dimensions, 1 and 2 are image, 3 filters and 0 channel, which leaves 4 as batch.
bool TTConvConfig::isBatchDim(int dim) const
{
  return !isImageDim(dim) && dim != filtersDim && !isChannelDim(dim);
}

// ------------------------------------------------------------------ finalize

void TTConvConfig::finalize()
{
  // Worked out on a copy, so that a refused configuration keeps its earlier state.
  TTConvConfig tmp(*this);
  // Has to come first: it confirms that the image dimensions are set and exist in inputShape,
  // which the shape-building steps below take for granted.
  tmp.initAndValidateInputDimensions();
  tmp.validateNoRepeatingDims();
  // The reset branch matters when finalize is called again: a filter shape derived earlier must
  // not outlive a change of numFilters to 0. The same goes for the bias shape below.
  if (tmp.numFilters > 0)
    tmp.initFilterShape();
  else
    tmp.filterShape.reset();
  tmp.validatePaddingAndSizes();
  // Runs after the filter shape is settled, because initBiasShape refuses to work without one.
  if (tmp.hasBiases)
    tmp.initBiasShape();
  else
    tmp.biasShape.reset();
  // These two checks need no derived values. Encoding on the fly requires a lazy mode other than
  // NONE and unencrypted filters.
  if (tmp.encodeOnTheFly && tmp.lazyMode == NONE)
    throw std::invalid_argument("Cannot encode-on-the fly when lazy-mode is off");
  if (tmp.encodeOnTheFly && tmp.encrypted)
    throw std::runtime_error("Cannot encode on the fly with encrypted filters: tiles made on the "
                             "fly are plaintext tiles");
  *this = tmp;
}

void TTConvConfig::initAndValidateInputDimensions()
{
  for (int a = 0; a < 2; ++a) {
    ImageDimInfo& info = imageDims[a];
    if (info.dim < 0)
      throw std::invalid_argument("Input image dimensions not set");
    inputShape.validateDimExists(info.dim);
    info.rotateOffset = inputShape.getRotateOffsetOfDim(info.dim);
    const int n = inputShape.getDim(info.dim).getOriginalSize();
    const int s = padding.getPadding(a, 0);
    const int e = padding.getPadding(a, 1);
    // A negative padding is reported by validatePaddingAndSizes with its own message.
    if (s < 0 || e < 0)
      continue;
    // The two sizes differ in the step of the window: with stride 2 and internalStride 2 the first
    // is computed for step 4 and the second for step 2. With internalStride 1 they are equal.
    info.internalStridedOutputSize =
        MathUtils::getConvolutionOutputSize(n, info.filterSize, info.stride * info.internalStride, s, e);
    info.outputSize = MathUtils::getConvolutionOutputSize(n, info.filterSize, info.stride, s, e);
  }
  // A negative filtersDim passes, as it stands for no filters dimension.
  if (filtersDim >= 0 && filtersDim >= inputShape.getNumDims())
    inputShape.reportError("Filters dimension " + std::to_string(filtersDim) +
                               " is out of range for this shape",
                           -1);
  if (sumOverChannels && channelDims.empty())
    throw std::invalid_argument("sumOverChannels is true, but no channel dimensions specified");
  // Channel dimensions are copied unchanged into the filter shape, so whatever is refused here
  // would otherwise be carried over into the filters.
  for (int c : channelDims) {
    inputShape.validateDimExists(c);
    const TTDim& d = inputShape.getDim(c);
    if (d.isIncomplete())
      inputShape.reportError("Channel dimensions provided to TTConvConfig can't be incomplete", c);
    if (d.getNumDuplicated() > 1)
      inputShape.reportError("Channel dimensions can't be duplicated", c);
  }
  if (imageDims[0].internalStride == 1 && imageDims[1].internalStride == 1)
    return;
  // Reached when at least one axis has an internal stride other than 1.
  // splitShapeDueToInternalStrides later divides the tile size by it and needs an exact result:
  // tile size 16 with internal stride 4 passes, with 3 it leaves 1 and is reported.
  for (const ImageDimInfo& info : imageDims) {
    inputShape.validateDimExists(info.dim);
    // Divisibility alone: an internal stride above the tile size is refused too.
    if (inputShape.getDim(info.dim).getTileSize() % info.internalStride != 0)
      inputShape.reportError("Internal stride " + std::to_string(info.internalStride) +
                                 " must divide tile size, or be larger than the tile size",
                             info.dim);
  }
}

// Sorting brings equal indices side by side. Rows 1, columns 2, filters 0 and channels {3, 1} sort
// to 0, 1, 1, 2, 3, and dimension 1 is reported. An unset filters dimension is left out.
void TTConvConfig::validateNoRepeatingDims() const
{
  std::vector<int> dims = channelDims;
  if (filtersDim >= 0)
    dims.push_back(filtersDim);
  dims.push_back(imageDims[0].dim);
  dims.push_back(imageDims[1].dim);
  std::sort(dims.begin(), dims.end());
  for (size_t i = 1; i < dims.size(); ++i)
    if (dims[i] == dims[i - 1])
      throw std::invalid_argument(
          "In the configured dimensions this dimension appears more than once: " +
          std::to_string(dims[i]));
}

// The filter shape starts with two dimensions for the position in the window, followed by one per
// input dimension, so input dimension k sits at k + 2. Take tile sizes 4, 8, 8, 16 with channels
// 0, rows 1, columns 2 and filters 3: a 3x3 window, 3 channels and 32 filters give sizes 3, 3, 3,
// 1, 1, 32, where both 1s are duplicated across their tiles of 8.
void TTConvConfig::initFilterShape()
{
  TTShape s;
  s.addDim(TTDim(imageDims[0].filterSize, 1, 1));
  s.addDim(TTDim(imageDims[1].filterSize, 1, 1));
  for (int k = 0; k < inputShape.getNumDims(); ++k) {
    const TTDim& in = inputShape.getDim(k);
    const int t = in.getTileSize();
    if (k == filtersDim)
      s.addDim(TTDim(numFilters, t, 1));
    else if (isChannelDim(k))
      s.addDim(in);
    else
      s.addDim(TTDim(1, t, t));
  }
  // validateInputShape demands interleaved image dimensions from the input, and the filter tiles
  // are marked the same way. The offset of 2 skips the window dimensions.
  for (int k = 0; k < inputShape.getNumDims(); ++k)
    if (isImageDim(k))
      s.getDim(k + 2).setInterleaved(true, 1);
  if (allInterleaved)
    s.setAllInterleaved();
  s.clearUnknowns();
  filterShape = s;
}

void TTConvConfig::validatePaddingAndSizes() const
{
  if (padding.left < 0 || padding.right < 0 || padding.up < 0 || padding.down < 0)
    throw std::runtime_error("Illegal negative padding sizes");
  // Each side must stay below the window size: with filterSize 3 a padding of 2 passes and 3 is
  // refused. A filterSize left at -1 is refused too, since even padding 0 is not below it.
  for (int a = 0; a < 2; ++a)
    for (int side = 0; side < 2; ++side)
      if (padding.getPadding(a, side) >= imageDims[a].filterSize)
        throw std::runtime_error("Padding is larger or equal the filter size. Padding=" +
                                 padding.toString(VERBOSITY_REGULAR) + ", Filter: [" +
                                 std::to_string(imageDims[0].filterSize) + "," +
                                 std::to_string(imageDims[1].filterSize) + "]");
}

// Biases are laid out like the output, so there are no leading window dimensions and the indices
// equal those of the input. When channels are summed there is one bias per filter, along the
// filters dimension, and the channel dimensions hold a duplicated single value. Otherwise the
// biases follow the channel dimensions and the filters dimension is the duplicated one.
void TTConvConfig::initBiasShape()
{
  // Happens when hasBiases is set with numFilters of 0 or less, because finalize has just cleared
  // filterShape.
  if (!filterShape.has_value())
    throw std::invalid_argument("Can't supply bias without filters");
  TTShape s;
  for (int k = 0; k < inputShape.getNumDims(); ++k) {
    const TTDim& in = inputShape.getDim(k);
    const int t = in.getTileSize();
    if (k == filtersDim)
      s.addDim(sumOverChannels ? TTDim(numFilters, t, 1) : TTDim(1, t, t));
    else if (isChannelDim(k))
      s.addDim(sumOverChannels ? TTDim(1, t, t) : in);
    else
      s.addDim(TTDim(1, t, t));
  }
  for (int k = 0; k < inputShape.getNumDims(); ++k)
    if (isImageDim(k))
      s.getDim(k).setInterleaved(true, 1);
  if (allInterleaved)
    s.setAllInterleaved();
  s.clearUnknowns();
  biasShape = s;
}

// ------------------------------------------------------------------ geometry

bool TTConvConfig::dimMatchesStride(const TTDim& dim, int stride)
{
  // When the original size does not exceed the external size, any stride is accepted. Otherwise
  // the stride must divide the external size: original size 20 with external size 4 accepts stride
  // 2, while stride 3 leaves 1 and fails.
  const int e = dim.getExternalSize();
  if (dim.getOriginalSize() <= e)
    return true;
  return e % stride == 0;
}

void TTConvConfig::validateInputShape(const TTShape& shape) const
{
  // Must precede the loops below, which use the same index on both shapes.
  if (shape.getNumDims() != inputShape.getNumDims())
    shape.reportError("Expecting convolution input shape with " +
                          std::to_string(inputShape.getNumDims()) + " dimensions",
                      -1);
  for (int i = 0; i < shape.getNumDims(); ++i) {
    shape.validateDimExists(i);
    inputShape.validateDimExists(i);
    // Original sizes are not compared here; among the dimensions, it is the channel ones that must
    // match the configured shape in full, further down.
    if (shape.getDim(i).getTileSize() != inputShape.getDim(i).getTileSize())
      shape.reportError("Tile sizes of input shape mismatches the input shape supplied to config: " +
                            inputShape.toString(VERBOSITY_REGULAR),
                        i);
  }
  for (const ImageDimInfo& info : imageDims) {
    shape.validateDimExists(info.dim);
    const TTDim& d = shape.getDim(info.dim);
    // With a single output position the window never moves, so the stride does not have to fit the
    // external size.
    if (info.outputSize > 1 && !dimMatchesStride(d, info.stride))
      shape.reportError("Interleaved convolution: stride " + std::to_string(info.stride) +
                            " must divide the external size of the dimension. " +
                            std::to_string(info.internalStridedOutputSize),
                        info.dim);
    if (info.internalStride > 1) {
      // With internal strides, stepping by the stride must use up the external size: external size
      // 2 with stride 2 gives 1 and passes, external size 4 gives 2 and is refused. A tile size of
      // 1 has no slots to step over, so there the output must be a single position.
      const bool ok = d.getTileSize() == 1 ? info.outputSize == 1
                                           : d.getExternalSize() / info.stride == 1;
      if (!ok)
        shape.reportError("The external size " + std::to_string(d.getExternalSize()) +
                              " divided by the stride " + std::to_string(info.stride) +
                              " must be 1 because there are internal strides " +
                              std::to_string(info.internalStride),
                          info.dim);
    }
    if (!d.isInterleaved())
      shape.reportError("Row and col dimensions must be interleaved", info.dim);
  }
  // Unknown flags are cleared on copies of both shapes, so that channel dimensions differing in
  // nothing but those flags still count as equal.
  TTShape given = shape;
  TTShape own = inputShape;
  given.clearUnknowns();
  own.clearUnknowns();
  for (int c : channelDims) {
    shape.validateDimExists(c);
    // Without filters nothing multiplies the unused slots away before the channels are summed, so
    // unknown values in them would end up in the sums.
    if (sumOverChannels && numFilters == 0 && shape.getDim(c).getAreUnusedSlotsUnknown())
      shape.reportError(
          "Channel dimension must be cleared of unknowns if no filers, and summing over channels",
          c);
    if (given.getDim(c) != own.getDim(c))
      shape.reportError("Channel dimensions must be equal to those supplied in configuration.", c);
  }
  // The input carries one value along the filters dimension. For two or more filters that value
  // must be repeated across the tile, so that each filter slot meets a copy of it.
  if (filtersDim >= 0) {
    shape.validateDimExists(filtersDim);
    const TTDim& d = shape.getDim(filtersDim);
    if (d.getOriginalSize() > 1)
      shape.reportError("Filter dimension of input image must have original size of 1.", filtersDim);
    if (numFilters >= 2 && !d.isFullyDuplicated())
      shape.reportError("Filter dimension must be fully duplicated to handle multiple filters",
                        filtersDim);
  }
}

bool TTConvConfig::supportsPhysicalPadding(const TTShape& shape, const Padding2d& padding,
                                           int rowDim, int colDim, bool report,
                                           std::string& reason)
{
  // No padding is always supported, even when unused slots hold unknown values, so this test comes
  // before the one on unknowns.
  if (padding.allZero())
    return true;
  // Padding is read from unused slots and has to be zero there. The test covers the whole shape,
  // so unknowns in a dimension other than the image ones also lead to a refusal.
  if (shape.containsUnknownUnusedSlots()) {
    if (report)
      reason = "Cannot rely on padding if input has unknowns. Input shape is " +
               shape.toString(VERBOSITY_REGULAR);
    return false;
  }
  const int dims[2] = {rowDim, colDim};
  const char* names[2] = {"X", "Y"};
  for (int a = 0; a < 2; ++a) {
    shape.validateDimExists(dims[a]);
    // The larger of the two sides counts, not their sum: padding of 1 up and 2 down requires 2
    // unused slots, so 2 are enough and 1 is refused.
    const int required = a == 0 ? padding.getMaxUpDown() : padding.getMaxLeftRight();
    const int available = shape.getDim(dims[a]).getNumUnusedSlots();
    if (available < required) {
      if (report)
        reason = std::string("In dimension ") + names[a] + " : " + "Filter requires padding of " +
                 std::to_string(required) + " while input supports only padding of " +
                 std::to_string(available) + ". inputShape=" + shape.toString(VERBOSITY_REGULAR) +
                 ", padding=" + padding.toString(VERBOSITY_REGULAR);
      return false;
    }
  }
  return true;
}

bool TTConvConfig::supportsPhysicalPadding(const TTShape& shape, const Padding2d& padding,
                                           int rowDim, int colDim)
{
  std::string reason;
  return supportsPhysicalPadding(shape, padding, rowDim, colDim, false, reason);
}

bool TTConvConfig::needMasks(const TTShape& shape) const
{
  // Internal strides call for masks whatever the padding is. Otherwise the answer depends on the
  // unused slots of the shape passed in, so it can differ between inputs of the same
  // configuration.
  if (imageDims[0].internalStride != 1 || imageDims[1].internalStride != 1)
    return true;
  return !(padding.allZero() ||
           supportsPhysicalPadding(shape, padding, imageDims[0].dim, imageDims[1].dim));
}

TTShape TTConvConfig::computeOutputDimensions(const TTShape& shape) const
{
  validateInputShape(shape);
  // Decided on the input shape, before the loop changes sizes and flags in the copy.
  const bool masks = needMasks(shape);
  TTShape out = shape;
  for (const ImageDimInfo& info : imageDims) {
    TTDim& d = out.getDim(info.dim);
    const int n = d.getOriginalSize();
    const int e = d.getExternalSize();
    // Padding may preserve the size but not enlarge it. At stride 1 with a window of 3, size 5
    // stays 5 with padding 1 on each side, whereas padding 2 would give 7 and is refused.
    if (n < info.outputSize)
      throw std::invalid_argument("Padding " + padding.toString(VERBOSITY_REGULAR) +
                                  " for convolution on dim " + std::to_string(info.dim) +
                                  " is causing image size to increase from " + std::to_string(n) +
                                  " to " + std::to_string(info.outputSize) +
                                  ". Increasing size in convolution is currently not supported");
    int newExternal = info.outputSize;
    // If the external size differs from the original size, the stride thins out the external size
    // too: size 28 with external size 8, stride 2 and output 14 gives min(14, 8 / 2) = 4. If they
    // are equal, or the output is a single position, the new external size is simply the output
    // size.
    if (e != n && info.outputSize != 1)
      newExternal = std::min(info.outputSize, e / info.stride);
    d.reduceOriginalSize(info.outputSize, newExternal);
    // Slots freed by the shrinking hold leftovers of the computation unless masks have zeroed
    // them, so they are marked unknown exactly when no masks are used.
    if (d.getNumUnusedSlots() != 0)
      d.setAreUnusedSlotsUnknown(!masks);
  }
  // The offset of 2 skips the window dimensions of the filter shape. The output thereby takes on
  // the size and duplication of the filters.
  if (filterShape.has_value() && filtersDim >= 0)
    out.getDim(filtersDim) = filterShape->getDim(filtersDim + 2);
  for (int c : channelDims) {
    TTDim& d = out.getDim(c);
    // Summing adds whole tiles together, so the dimension shrinks to the slots used within one
    // tile: 16 channels in tiles of 8 leave size 8.
    if (sumOverChannels)
      d.setOriginalSize(inputShape.getDim(c).getMaxUsedSlotsInTile(), false);
    else if (filterShape.has_value())
      d.setAreUnusedSlotsUnknown(false);
  }
  return out;
}

std::map<int, int> TTConvConfig::splitShapeDueToInternalStrides(TTShape& shape) const
{
  std::map<int, int> map;
  if (imageDims[0].internalStride == 1 && imageDims[1].internalStride == 1) {
    for (int i = 0; i < shape.getNumDims(); ++i)
      map[i] = i;
    return map;
  }
  // Each image dimension takes up two places in the new shape. With four dimensions and images at
  // 1 and 2, the map is 0 to 0, 1 to 1, 2 to 3 and 3 to 5, matching the insertions at 2 and 4
  // below.
  int next = 0;
  for (int i = 0; i < shape.getNumDims(); ++i) {
    map[i] = next;
    next += isImageDim(i) ? 2 : 1;
  }
  // The changes are made on a copy, so a failed assertion or a refused size leaves the caller's
  // shape as it was.
  TTShape work = shape;
  int rowsInsertedAt = -1;
  for (int a = 0; a < 2; ++a) {
    const ImageDimInfo& info = imageDims[a];
    int p = info.dim;
    // Inserting after the row dimension shifts the later ones by one. A column dimension in front
    // of the rows keeps its index.
    if (a == 1 && info.dim >= rowsInsertedAt)
      ++p;
    TTDim& d = work.getDim(p);
    const int t = d.getTileSize();
    if (info.internalStride > 1) {
      if (d.isFullyDuplicated()) {
        // The duplication count is lowered before the tile size, so it never exceeds the tile size
        // in between: tile size 8 duplicated 8 times with internal stride 2 becomes 4 and 4.
        d.setNumDuplicated(d.getNumDuplicated() / info.internalStride);
        d.setTileSize(t / info.internalStride);
      } else {
        always_assert(d.getNumDuplicated() == 1);
        // The shrunken dimension must fit a single tile, as asserted below: tile size 8 with
        // internal stride 2 becomes 4, so internalStridedOutputSize may be at most 4.
        d.setOriginalSize(info.internalStridedOutputSize, false);
        d.setTileSize(t / info.internalStride);
        always_assert(d.getOriginalSize() <= d.getTileSize());
      }
    }
    // Takes over the factor removed from the image dimension, so the slot count is preserved: 8
    // becomes 4 times 2. An axis with internal stride 1 gets a dimension of tile size 1, which
    // keeps the index map valid for both axes.
    TTDim inserted(1, info.internalStride, 1);
    if (allInterleaved)
      inserted.setInterleaved(true, 1);
    work.addDim(inserted, p + 1);
    if (a == 0)
      rowsInsertedAt = p + 1;
  }
  shape = work;
  return map;
}

// ------------------------------------------------------------------ saved form

std::streamoff TTConvConfig::save(std::ostream& out) const
{
  const std::streampos start = out.tellp();
  inputShape.save(out);
  // A presence flag precedes each optional shape, and load reads the shape only if the flag is
  // set. The lazyFilesLoaded mark is not written; load works it out again.
  BinIoUtils::writeBool(out, filterShape.has_value());
  if (filterShape)
    filterShape->save(out);
  BinIoUtils::writeBool(out, biasShape.has_value());
  if (biasShape)
    biasShape->save(out);
  imageDims[0].save(out);
  imageDims[1].save(out);
  BinIoUtils::writeDimIntVector(out, channelDims);
  BinIoUtils::writeDimInt(out, filtersDim);
  BinIoUtils::writeInt32(out, numFilters);
  padding.save(out);
  BinIoUtils::writeBool(out, sumOverChannels);
  BinIoUtils::writeBool(out, hasBiases);
  BinIoUtils::writeInt32(out, filtersChainIndex);
  BinIoUtils::writeInt32(out, biasesChainIndex);
  BinIoUtils::writeBool(out, allInterleaved);
  BinIoUtils::writeBool(out, encrypted);
  // The numeric value of the mode is part of the format, so renumbering the enumerators would
  // change the meaning of data already saved.
  BinIoUtils::writeInt32(out, static_cast<int32_t>(lazyMode));
  BinIoUtils::writeString(out, filtersLazyFile);
  BinIoUtils::writeString(out, biasesLazyFile);
  BinIoUtils::writeBool(out, encodeOnTheFly);
  return bytesBetween(start, out.tellp());
}

std::streamoff TTConvConfig::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  // Everything is read into a temporary over the same context, which the assignment operator
  // requires, and assigned after the last check. Derived sizes and shapes are restored as saved;
  // finalize is not run here.
  TTConvConfig tmp(he);
  tmp.inputShape.load(in);
  if (BinIoUtils::readBool(in)) {
    TTShape s;
    s.load(in);
    tmp.filterShape = s;
  }
  if (BinIoUtils::readBool(in)) {
    TTShape s;
    s.load(in);
    tmp.biasShape = s;
  }
  tmp.imageDims[0].load(in);
  tmp.imageDims[1].load(in);
  // The convolution divides by both strides: a saved zero would crash it, not fail.
  for (const ImageDimInfo& info : tmp.imageDims)
    if (info.stride <= 0 || info.internalStride <= 0)
      throw std::runtime_error("TTConvConfig: saved strides must be positive, found " +
                               std::to_string(info.stride) + " and internal stride " +
                               std::to_string(info.internalStride));
  tmp.channelDims = BinIoUtils::readDimIntVector(in, maxChannelDims);
  tmp.filtersDim = BinIoUtils::readDimInt(in);
  tmp.numFilters = BinIoUtils::readInt32(in);
  tmp.padding.load(in);
  tmp.sumOverChannels = BinIoUtils::readBool(in);
  tmp.hasBiases = BinIoUtils::readBool(in);
  tmp.filtersChainIndex = BinIoUtils::readInt32(in);
  tmp.biasesChainIndex = BinIoUtils::readInt32(in);
  tmp.allInterleaved = BinIoUtils::readBool(in);
  tmp.encrypted = BinIoUtils::readBool(in);
  const int32_t mode = BinIoUtils::readInt32(in);
  // Checked before the cast, so no value outside the enumeration reaches lazyMode. The test relies
  // on NONE and LAZY_LOADING being the lowest and highest enumerators.
  if (mode < NONE || mode > LAZY_LOADING)
    throw std::runtime_error("TTConvConfig: illegal lazy mode " + std::to_string(mode));
  tmp.lazyMode = static_cast<LazyMode>(mode);
  tmp.filtersLazyFile = BinIoUtils::readString(in, maxLazyFileLengthField);
  tmp.biasesLazyFile = BinIoUtils::readString(in, maxLazyFileLengthField);
  tmp.encodeOnTheFly = BinIoUtils::readBool(in);
  // Paths found in saved data are untrusted: the tile tensors never write them and read
  // them only under the temporary or cache directory.
  tmp.lazyFilesLoaded = !tmp.filtersLazyFile.empty() || !tmp.biasesLazyFile.empty();
  *this = tmp;
  return bytesBetween(start, in.tellg());
}

// lazyFilesLoaded is left out on purpose of comparing settings: a configuration set through
// setLazyMode can equal one read by load, although their files count as being of different origin.
bool TTConvConfig::operator==(const TTConvConfig& o) const
{
  return inputShape == o.inputShape && filterShape == o.filterShape && biasShape == o.biasShape &&
         imageDims == o.imageDims && channelDims == o.channelDims && filtersDim == o.filtersDim &&
         numFilters == o.numFilters && padding == o.padding &&
         sumOverChannels == o.sumOverChannels && hasBiases == o.hasBiases &&
         filtersChainIndex == o.filtersChainIndex && biasesChainIndex == o.biasesChainIndex &&
         allInterleaved == o.allInterleaved && encrypted == o.encrypted &&
         lazyMode == o.lazyMode && filtersLazyFile == o.filtersLazyFile &&
         biasesLazyFile == o.biasesLazyFile && encodeOnTheFly == o.encodeOnTheFly;
}

} // namespace norvanta
