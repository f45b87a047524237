/*
 * Rearranges number tiles decrypted from AES under HE into the tile tensors a data packing asks
 * for. In the input, a tile belongs to one batch of blocks and one position within a block, and
 * its slots run over the blocks of that batch. The first pack turns each element's location into a
 * source tile and slot and lets a permutator build one tile tensor; the second repeats this for
 * the items and batches of a data packing. decryptDefaultAesEncryptedBlocksUnderFhe puts
 * decryption in front, using the default locations.
 */
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/DataPacking.h"
#include "norvanta/math/tiletensor/EncryptedData.h"
#include "norvanta/math/tiletensor/TTPermutator.h"
#include "norvanta/math/TensorIterator.h"
#include "norvanta/math/aes/AesConverter.h"
#include "norvanta/math/aes/AesKey.h"
#include "norvanta/math/aes/AesTtPacker.h"
#include "norvanta/math/aes/NumberConfig.h"

#include <map>
#include <stdexcept>

namespace norvanta {

void AesTtPacker::pack(CTileTensor& res, const TensorPacking& packing,
                       const std::vector<std::vector<std::shared_ptr<CTile>>>& batchesOfBlocks,
                       const std::vector<std::optional<NumberLocation>>& locations)
{
  size_t numBatches = batchesOfBlocks.size();
  always_assert(numBatches > 0);
  size_t numValsPerBlock = batchesOfBlocks[0].size();
  always_assert(numValsPerBlock > 0);
  // The tile index below multiplies by this count, so a batch with fewer or more tiles would shift
  // the tiles of later batches.
  for (const auto& batch : batchesOfBlocks)
    always_assert(batch.size() == numValsPerBlock);
  std::vector<std::shared_ptr<CTile>> src;
  // Flattens batch after batch, which puts position i of batch b at b * numValsPerBlock + i, the
  // formula used for the source tile below.
  for (const auto& batch : batchesOfBlocks)
    for (const auto& tile : batch) {
      always_assert(tile != nullptr);
      src.push_back(tile);
    }
  const HeContext& he = src[0]->getHeContext();
  for (const auto& tile : src)
    he.validateSameContext(tile->getHeContext(), "decrypted number tile");
  int numBlocksPerBatch = src[0]->slotCount();
  packing.validate();
  const TTShape& shape = packing.shape;
  // Source tiles and result tiles must have the same number of slots, since that number also
  // serves as the count of blocks per batch.
  always_assert(shape.getNumSlotsInTile() == numBlocksPerBatch);
  if (shape.getNumComplexPackedDims() > 0)
    throw std::runtime_error("Packing AES into tile-tensors is not supported for complex-packed "
                             "shapes");

  // Maps the indices of an element in the tile tensor to the tile and slot of src that hold it
  // now.
  std::map<std::vector<int>, FlatIndexDetails> perm;
  TensorIterator it(shape.getOriginalSizes(false));
  do {
    int k = it.getPos();
    int indexInOrigTensor =
        packing.packedToOrigTensorMapping.empty() ? k : packing.packedToOrigTensorMapping.at(k);
    // An element the packing needs but that was left out of the blocks has no source, so it is
    // refused here instead of being filled with something else.
    always_assert(locations.at(indexInOrigTensor).has_value());
    const NumberLocation& l = *locations.at(indexInOrigTensor);
    // With 8 blocks per batch and 4 numbers per block, block 10 at position 3 gives tile (10 / 8)
    // * 4 + 3 = 7 and slot 10 % 8 = 2.
    int tile = static_cast<int>((l.blockIndex / numBlocksPerBatch) * numValsPerBlock +
                                l.indexInBlock);
    int slot = static_cast<int>(l.blockIndex % numBlocksPerBatch);
    perm[it.getIndices()] = FlatIndexDetails(tile, slot);
  } while (it.next());
  TTPermutator permutator(src, perm, shape, 1.0);
  permutator.getPermutation(res);
}

void AesTtPacker::pack(EncryptedData& res, const DataPacking& dataPacking,
                       const std::vector<std::vector<std::shared_ptr<CTile>>>& batchesOfBlocks,
                       const NumberLocations& locations)
{
  dataPacking.validate();
  res.validateContent(EncryptedDataContent::INPUTS, "AesTtPacker::pack");
  always_assert(dataPacking.getNumItems() == locations.size());
  always_assert(!batchesOfBlocks.empty());
  always_assert(!batchesOfBlocks.at(0).empty());
  // The context is taken from this first tile; the inner pack later checks that the other tiles
  // share it.
  always_assert(batchesOfBlocks.at(0).at(0) != nullptr);
  const HeContext& he = batchesOfBlocks[0][0]->getHeContext();
  // Locations are looked up by an element's index in the original tensor, so a list of another
  // length belongs to a different packing.
  for (size_t item = 0; item < dataPacking.getNumItems(); ++item)
    always_assert(static_cast<size_t>(dataPacking.getNumSlotsInOrigTensor(item)) ==
                  locations.at(item).size());
  // Built aside and added at the end, so that a refused packing leaves res as it was.
  std::vector<EncryptedBatch> batches;
  for (size_t b = 0; b < dataPacking.getNumBatches(); ++b) {
    EncryptedBatch batch(he);
    for (size_t i = 0; i < dataPacking.getNumItems(); ++i) {
      auto tt = std::make_shared<CTileTensor>(he);
      // The same blocks and item locations serve every batch, because an element is transported
      // once however many batches use it; the packing at (i, b) selects the elements.
      pack(*tt, dataPacking.at(i, b), batchesOfBlocks, locations.at(i));
      batch.addItem(tt);
    }
    batches.push_back(batch);
  }
  // What the server decrypts from AES are the model's inputs.
  res.markContent(EncryptedDataContent::INPUTS, "AesTtPacker::pack");
  for (const auto& batch : batches)
    res.addBatch(batch);
}

void decryptDefaultAesEncryptedBlocksUnderFhe(
    EncryptedData& res, const std::vector<std::vector<uint8_t>>& encryptedBlocks,
    const AesKey& aesKey, const std::vector<uint8_t>& iv, const NumberConfig& numberConfig,
    const DataPacking& dataPacking)
{
  dataPacking.validate();
  // The placement is recomputed from the original tensor sizes and the number configuration, so
  // both must equal those the client used, or numbers are read from the wrong places.
  NumberLocations locations = AesTtPacker::getDefaultLocationsForEncryption(
      dataPacking.getNumSlotsInOrigTensors(), numberConfig);
  AesConverter converter(aesKey.getHeContext(), aesKey, VERBOSITY_NONE, std::cout);
  auto batchesOfBlocks = converter.decryptAesCtr(iv, encryptedBlocks, numberConfig);
  AesTtPacker::pack(res, dataPacking, batchesOfBlocks, locations);
}

} // namespace norvanta
