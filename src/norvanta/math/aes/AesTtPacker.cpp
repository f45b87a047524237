/*
 * Assigns numbers to places inside 16-byte AES blocks and writes their bytes there. A running
 * count over the numbers is turned into a block index and a position in the block, either in plain
 * item order or in the order a data packing first uses the elements. getBlocksForEncryption then
 * follows those locations, converting each value with getBytes and copying the bytes into blocks
 * that start out as zeros. The functions keep no state, so the side that decrypts has to compute
 * the same locations from the same sizes and number configuration.
 */
#include "norvanta/math/aes/AesTtPacker.h"
#include "norvanta/math/tiletensor/DataPacking.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/base/MathUtils.h"
#include "norvanta/math/aes/NumberConfig.h"
#include "norvanta/math/aes/impl/AesUtils.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace norvanta {

namespace {

// The division is exact for the widths getNumBits returns: 4 numbers of 32 bits, 8 of 16, 16 of 8
// or 128 single bits to a block.
size_t numValsPerBlock(const NumberConfig& config)
{
  return AesUtils::numBitsInAesBlock / config.getNumBits();
}

// With 4 numbers per block, number 6 lands at position 2 of block 1.
NumberLocation locationOf(size_t g, size_t perBlock)
{
  return NumberLocation{g % perBlock, g / perBlock};
}

// Truncates toward zero to the conversion type of step 2, refusing what it cannot hold.
int64_t truncated(double value, bool wide)
{
  double t = std::trunc(value);
  double lo = wide ? -9223372036854775808.0 : -2147483648.0;
  double hi = wide ? 9223372036854775808.0 : 2147483648.0;
  // The upper bound is exclusive because 2^63 is exact as a double while 2^63 - 1 is not. Written
  // as a negation, the test also refuses NaN, and it has to precede the cast, which is undefined
  // for values out of range.
  if (!(t >= lo && t < hi))
    throw std::invalid_argument("The value " + std::to_string(value) +
                                " cannot be written as a number of the given configuration");
  return static_cast<int64_t>(t);
}

std::vector<uint8_t> integerBytes(double value, const NumberConfig& config)
{
  size_t bits = config.getNumBits();
  // Unsigned 32-bit values go through int64, since 3000000000 fits an unsigned int but not an
  // int32.
  bool wide = bits == 32 && !config.isSigned();
  int64_t v = truncated(value, wide);
  if (bits == 32)
    return config.isSigned() ? AesTtPacker::getBytesHelper<int>(static_cast<int>(v))
                             : AesTtPacker::getBytesHelper<unsigned int>(static_cast<unsigned int>(v));
  if (bits == 16)
    return config.isSigned() ? AesTtPacker::getBytesHelper<short>(static_cast<short>(v))
                             : AesTtPacker::getBytesHelper<unsigned short>(
                                   static_cast<unsigned short>(v));
  // Narrow types keep the low bits instead of refusing the value: 300 is stored as 44 and -1 as
  // 255 in 8 bits. The 16-bit casts above wrap likewise, 70000 giving 4464.
  return {static_cast<uint8_t>(v & 0xff)};
}

} // namespace

NumberLocations AesTtPacker::getDefaultLocationsForEncryption(
    const std::vector<int>& numSlotsPerItem, const NumberConfig& config)
{
  size_t perBlock = numValsPerBlock(config);
  NumberLocations res;
  // The count runs on across items, so an item may start in the middle of a block. With sizes 3
  // and 2 and 4 numbers per block, the second item takes position 3 of block 0 and position 0 of
  // block 1.
  size_t g = 0;
  for (int n : numSlotsPerItem) {
    // Checked before the vector is sized, where a negative number would convert to a huge length.
    if (n < 0)
      throw std::invalid_argument("An item cannot have a negative number of elements: " +
                                  std::to_string(n));
    std::vector<std::optional<NumberLocation>> item(n);
    for (auto& loc : item)
      loc = locationOf(g++, perBlock);
    res.push_back(std::move(item));
  }
  return res;
}

// Walks the tile tensors item by item and, within an item, batch by batch. Elements that no tile
// tensor uses keep an empty location and take up no room in the blocks.
NumberLocations AesTtPacker::getLocationsForEncryption(const DataPacking& dataPacking,
                                                       const NumberConfig& config)
{
  dataPacking.validate();
  size_t perBlock = numValsPerBlock(config);
  NumberLocations res(dataPacking.getNumItems());
  for (size_t item = 0; item < res.size(); ++item)
    res[item].resize(dataPacking.getNumSlotsInOrigTensor(item));
  size_t g = 0;
  for (size_t item = 0; item < res.size(); ++item)
    for (size_t batch = 0; batch < dataPacking.getNumBatches(); ++batch) {
      const TensorPacking& packing = dataPacking.at(item, batch);
      if (packing.shape.getNumComplexPackedDims() > 0)
        throw std::runtime_error(
            "Packing AES into tile-tensors is not supported for complex-packed shapes");
      int n = packing.shape.getNumOriginalSlots();
      for (int j = 0; j < n; ++j) {
        int element = packing.packedToOrigTensorMapping.empty()
                          ? j
                          : packing.packedToOrigTensorMapping.at(j);
        auto& loc = res[item].at(element);
        // An element used again, by a later slot or batch, keeps its first place and the count
        // does not advance. A mapping of 2, 0, 2 gives element 2 number 0 and element 0 number 1.
        if (!loc.has_value())
          loc = locationOf(g++, perBlock);
      }
    }
  return res;
}

size_t AesTtPacker::getNumRequiredBlocks(const NumberLocations& locations)
{
  size_t maxBlock = 0;
  for (const auto& item : locations)
    for (const auto& loc : item)
      if (loc.has_value())
        maxBlock = std::max(maxBlock, loc->blockIndex);
  return maxBlock + 1;
}

size_t AesTtPacker::getNumRequiredBatches(const NumberLocations& locations,
                                          size_t numBlocksPerBatch)
{
  // Rounds up, so 5 blocks at 4 per batch need 2 batches, the second partly used.
  return MathUtils::integerDivisionCeil(static_cast<int>(getNumRequiredBlocks(locations)),
                                        static_cast<int>(numBlocksPerBatch));
}

std::vector<uint8_t> AesTtPacker::getBytes(double value, const NumberConfig& config)
{
  size_t bits = config.getNumBits();
  bool supported = (config.isFloatingPoint() && bits == 32) ||
                   ((config.isInteger() || config.isFixedPoint()) &&
                    (bits == 8 || bits == 16 || bits == 32));
  if (!supported)
    throw std::runtime_error("Number config not supported for bytes extraction");
  if (!std::isfinite(value))
    throw std::invalid_argument("Cannot write a NaN or infinite value into an AES block");
  if (config.isFloatingPoint()) {
    // A double beyond FLT_MAX must be refused before the cast to float, whose result would be
    // undefined.
    if (!(std::fabs(value) <= FLT_MAX))
      throw std::invalid_argument("The value " + std::to_string(value) +
                                  " is beyond the range of a 32-bit floating point number");
    float f = static_cast<float>(value);
    uint32_t u;
    // Copies the bit pattern without breaking aliasing rules; 1.0f becomes 0x3F800000 and is
    // written as the bytes 00 00 80 3F.
    std::memcpy(&u, &f, 4);
    return getBytesHelper<unsigned int>(u);
  }
  if (config.isInteger())
    return integerBytes(value, config);
  // Scaling by a power of two leaves the digits intact: 1.5 with 8 fractional bits becomes 384, in
  // 16 bits the bytes 80 01. If it overflows to infinity, the range test in truncated refuses it.
  return integerBytes(std::ldexp(value, static_cast<int>(config.getFixedPointFracBits())), config);
}

std::vector<std::vector<uint8_t>> AesTtPacker::getBlocksForEncryption(
    const std::vector<std::shared_ptr<const DoubleTensor>>& tensors,
    const NumberLocations& locations, const NumberConfig& config)
{
  size_t numBytes = config.getNumBits() / 8;
  // Places that no number fills, such as the tail of the last block, stay zero.
  std::vector<std::vector<uint8_t>> blocks(getNumRequiredBlocks(locations),
                                           std::vector<uint8_t>(AesUtils::numBytesInAesBlock, 0));
  for (size_t n = 0; n < tensors.size(); ++n) {
    const DoubleTensor& t = *tensors[n];
    const double* data = t.data();
    for (int i = 0; i < t.size(); ++i) {
      const auto& loc = locations.at(n).at(i);
      if (!loc.has_value())
        continue;
      std::vector<uint8_t> bytes = getBytes(data[i], config);
      std::vector<uint8_t>& block = blocks.at(loc->blockIndex);
      // indexInBlock counts numbers, not bytes: 16-bit number 3 of a block fills bytes 6 and 7.
      for (size_t k = 0; k < numBytes; ++k)
        block.at(numBytes * loc->indexInBlock + k) = bytes.at(k);
    }
  }
  return blocks;
}

std::vector<std::vector<uint8_t>> prepareDefaultPlainBlocksForAesEncryption(
    const std::vector<std::shared_ptr<const DoubleTensor>>& inputs,
    const NumberConfig& numberConfig)
{
  std::vector<int> sizes;
  for (const auto& t : inputs)
    sizes.push_back(t->size());
  // The locations depend on the order and sizes of the inputs, which therefore have to match the
  // items of the data packing used in decryptDefaultAesEncryptedBlocksUnderFhe.
  NumberLocations locations = AesTtPacker::getDefaultLocationsForEncryption(sizes, numberConfig);
  return AesTtPacker::getBlocksForEncryption(inputs, locations, numberConfig);
}

} // namespace norvanta
