// The inputs of a dry run when the client sends AES-encrypted or generically packed
// data: the server-side work that turns them into the model's inputs is performed on
// the dry-run context, one counted step each.

#include "norvanta/ai/compile/HeProfileOptimizer.h"

#include "norvanta/ai/ModelIoEncoder.h"
#include "norvanta/ai/PlainModel.h"
#include "norvanta/hebase/counting/EmptyContext.h"
#include "norvanta/hebase/RunStats.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/base/RandUtils.h"
#include "norvanta/math/aes/AesConverter.h"
#include "norvanta/math/aes/AesKey.h"
#include "norvanta/math/aes/AesTtPacker.h"
#include "norvanta/math/aes/impl/AesUtils.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/DataPacking.h"
#include "norvanta/math/tiletensor/EncryptedData.h"
#include "norvanta/math/tiletensor/PlainShape.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

#include <iostream>

namespace norvanta {

void HeProfileOptimizer::prepareAesInputs(const std::shared_ptr<EmptyContext>& context,
                                          const ModelIoEncoder& ioEncoder,
                                          std::optional<int> batchSize, EncryptedData& inputs,
                                          DryRunRecord& record, ChainIndexRange& range) const
{
  const DataPacking packing = ioEncoder.getDataPacking(batchSize);
  const NumberConfig& numberConfig = heRunReq.getAesNumberConfig();
  const NumberLocations locations =
      AesTtPacker::getDefaultLocationsForEncryption(packing.getNumSlotsInOrigTensors(), numberConfig);
  const size_t numBatches =
      AesTtPacker::getNumRequiredBatches(locations, static_cast<size_t>(context->slotCount()));

  // The key only makes the decryption count its operations: a dry run needs no
  // secret, so the all-zero key protects nothing and is never used outside it.
  AesKey key(*context, VERBOSITY_NONE);
  key.heEncrypt(std::vector<uint8_t>(heRunReq.getAesKeySize() / 8, 0), false);
  if (heRunReq.getCompressAesKey())
    key.setChainIndex(key.getChainIndexAtAddRoundKey());
  const AesConverter converter(*context, key, VERBOSITY_NONE, std::cout);

  // One batch is decrypted and stands for all of them, so that the dry run does not
  // grow with the number of batches.
  AesConverter::Result res;
  const StatsPtr decrypted = countPhase(
      context,
      [&] {
        res = converter.decryptAesCtr(AesUtils::getEmptyIv(), {std::vector<uint8_t>(16, 0)},
                                      numberConfig);
      },
      range, false);
  always_assert(res.size() == 1);
  record.decryptAes.assign(numBatches, decrypted);

  AesConverter::Result rows;
  for (size_t b = 0; b < numBatches; ++b) {
    std::vector<std::shared_ptr<CTile>> row;
    for (const auto& tile : res.front())
      row.push_back(std::make_shared<CTile>(*tile));
    rows.push_back(std::move(row));
  }
  record.packAes = countPhase(
      context, [&] { AesTtPacker::pack(inputs, packing, rows, locations); }, range, false);
}

void HeProfileOptimizer::prepareGenericPackingInputs(
    const std::shared_ptr<EmptyContext>& context, const ModelIoEncoder& ioEncoder,
    std::optional<int> batchSize, EncryptedData& inputs,
    std::vector<std::shared_ptr<const CTileTensor>>& packedInputs, DryRunRecord& record,
    const ModelMode& mode, HeProfile& profile, ChainIndexRange& range) const
{
  std::vector<DoubleTensor> tensors;
  for (const PlainShape& metadata : plain.getInputsPlainTensorMetadata()) {
    std::vector<int> dims = metadata.getShape();
    if (mode.hasInputsBatchDim()) {
      always_assert(metadata.getBatchDim().has_value());
      dims.at(static_cast<size_t>(*metadata.getBatchDim())) = batchSize.value_or(0);
    }
    DoubleTensor tensor(dims);
    std::vector<double> values(static_cast<size_t>(tensor.size()));
    RandUtils rand;
    rand.fillRandDoubleVector(values, -1, 1);
    for (int i = 0; i < tensor.size(); ++i)
      tensor.at(i) = values[static_cast<size_t>(i)];
    tensors.push_back(std::move(tensor));
  }
  const TTEncoder encoder(*context, NONE);

  record.encryptInput = countPhase(
      context,
      [&] {
        for (const DoubleTensor& tensor : tensors) {
          auto packed = std::make_shared<CTileTensor>(*context);
          encoder.encodeEncryptGenericPacking(*packed, tensor, heRunReq.getGenericPackingConfig());
          packedInputs.push_back(packed);
        }
      },
      range, false);

  bool adjusted = false;
  record.adjustGeneric = countPhase(
      context, [&] { adjusted = ioEncoder.adjustGenericPackingInputs(inputs, packedInputs); },
      range, false);

  if (!context->getHeConfigRequirement().automaticBootstrapping)
    profile.measures.chainIndexConsumedTotal = adjusted ? 1 : 0;
}

} // namespace norvanta
