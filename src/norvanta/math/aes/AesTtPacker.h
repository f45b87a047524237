#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace norvanta {

class AesKey;
class CTile;
class CTileTensor;
class DataPacking;
class DoubleTensor;
class EncryptedData;
class NumberConfig;
class TensorPacking;

/// The place of one number among AES blocks: its position among the numbers of its block
/// and the block's index in the whole sequence.
struct NumberLocation
{
  size_t indexInBlock = 0;
  size_t blockIndex = 0;

  bool operator==(const NumberLocation& o) const
  {
    return indexInBlock == o.indexInBlock && blockIndex == o.blockIndex;
  }
};

/// Per item, per element (flat storage order of the item's original tensor) the location
/// of the element, or nothing when it is not transported.
using NumberLocations = std::vector<std::vector<std::optional<NumberLocation>>>;

/// Where numbers live inside AES blocks, the plain blocks a client encrypts, and the
/// packing of the decrypted number tiles into tile tensors on the server. Both sides must
/// use the same placement. Blocks are filled completely one after the other, numbers least
/// significant byte first.
class AesTtPacker
{
public:
  /// One list per item with numSlotsPerItem[i] locations, numbered over all items in order.
  static NumberLocations getDefaultLocationsForEncryption(const std::vector<int>& numSlotsPerItem,
                                                          const NumberConfig& config);

  /// Locations in the order in which the data packing's tile tensors first use each element.
  /// @throws std::runtime_error "Packing AES into tile-tensors is not supported for
  ///         complex-packed shapes".
  static NumberLocations getLocationsForEncryption(const DataPacking& dataPacking,
                                                   const NumberConfig& config);

  /// 1 + the largest block index set; 1 when none is set.
  static size_t getNumRequiredBlocks(const NumberLocations& locations);
  static size_t getNumRequiredBatches(const NumberLocations& locations, size_t numBlocksPerBatch);

  /// The bytes of one number, least significant first: 32-bit floats as IEEE 754 single
  /// precision, integers and fixed point (scaled by 2^fractional bits) truncated toward zero,
  /// keeping the low bits.
  /// @throws std::runtime_error "Number config not supported for bytes extraction" for bits
  ///         and 16-bit floats; std::invalid_argument for NaN, infinities and values beyond
  ///         the range of the conversion (float, int32, or int64 for unsigned 32 bits).
  static std::vector<uint8_t> getBytes(double value, const NumberConfig& config);

  /// The sizeof(T) bytes of value, least significant first.
  template <typename T>
  static std::vector<uint8_t> getBytesHelper(T value)
  {
    std::vector<uint8_t> res(sizeof(T));
    auto u = static_cast<std::make_unsigned_t<T>>(value);
    for (size_t i = 0; i < sizeof(T); ++i)
      res[i] = static_cast<uint8_t>((u >> (8 * i)) & 0xff);
    return res;
  }

  /// The plain 16-byte blocks holding the tensors' elements at their locations.
  /// @throws std::out_of_range when a location list is shorter than its tensor.
  static std::vector<std::vector<uint8_t>> getBlocksForEncryption(
      const std::vector<std::shared_ptr<const DoubleTensor>>& tensors,
      const NumberLocations& locations, const NumberConfig& config);

  /// Fills res with one item's tile tensor from the decrypted number tiles of every batch.
  static void pack(CTileTensor& res, const TensorPacking& packing,
                   const std::vector<std::vector<std::shared_ptr<CTile>>>& batchesOfBlocks,
                   const std::vector<std::optional<NumberLocation>>& locations);

  /// Appends one encrypted batch per batch of the data packing, one tile tensor per item.
  static void pack(EncryptedData& res, const DataPacking& dataPacking,
                   const std::vector<std::vector<std::shared_ptr<CTile>>>& batchesOfBlocks,
                   const NumberLocations& locations);
};

/// The client side of the default placement: the blocks to AES-encrypt.
std::vector<std::vector<uint8_t>> prepareDefaultPlainBlocksForAesEncryption(
    const std::vector<std::shared_ptr<const DoubleTensor>>& inputs,
    const NumberConfig& numberConfig);

/// The server side of the default placement: AES-CTR decryption under HE with the IV as the
/// first counter block, then packing into res by the data packing.
void decryptDefaultAesEncryptedBlocksUnderFhe(
    EncryptedData& res, const std::vector<std::vector<uint8_t>>& encryptedBlocks,
    const AesKey& aesKey, const std::vector<uint8_t>& iv, const NumberConfig& numberConfig,
    const DataPacking& dataPacking);

} // namespace norvanta
