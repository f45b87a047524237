/*
 * Turns inputs that were encrypted in the generic packing into batches laid out as the model
 * expects, without decrypting them. The inputs are checked, brought down to at most one chain
 * index above the model's unless the context bootstraps, and then permuted into the tile shapes
 * that getDataPacking gives for each input and batch. The spare chain index leaves room for the
 * permutation to consume one. Finished batches are collected aside and reach the caller's result
 * only at the end.
 */
#include "norvanta/ai/BatchUtils.h"
#include "norvanta/ai/ModelIoEncoder.h"
#include "norvanta/ai/ModelIoEncoderImpl.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/DataPacking.h"
#include "norvanta/math/tiletensor/EncryptedData.h"
#include "norvanta/math/tiletensor/GenericPackingUtils.h"
#include "norvanta/math/tiletensor/TTPermutator.h"

namespace norvanta {

ModelIoEncoder::CInputs ModelIoEncoder::alignGenericPackingInputsCi(const CInputs& inputs) const
{
  const std::vector<HeTensorMetadata>& meta = getInputsHeTensorMetadata();
  CInputs res;
  res.reserve(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const int currCi = inputs[i]->getChainIndex();
    const int expectedChainIndex = meta.at(i).chainIndex;
    always_assert(currCi == GenericPackingUtils::getChainIndex(getHeContext()));
    if (!getHeContext().getBootstrappable())
      always_assert(currCi >= expectedChainIndex);
    // With an expected index of 5, an input at 9 is lowered to 6, while one at 5 or 6 is passed on
    // as the same shared tensor.
    const int target = expectedChainIndex + 1;
    if (getHeContext().getBootstrappable() || currCi <= target) {
      res.push_back(inputs[i]);
      continue;
    }
    // The lowering works on a copy, since the caller's tensor is shared and const.
    auto lowered = std::make_shared<CTileTensor>(*inputs[i]);
    lowered->setChainIndex(target);
    res.push_back(std::move(lowered));
  }
  return res;
}

bool ModelIoEncoder::adjustGenericPackingInputs(EncryptedData& res, const CInputs& inputs) const
{
  he->validateSameContext(res.getHeContext(), "result data set");
  res.validateContent(EncryptedDataContent::INPUTS, "ModelIoEncoder::adjustGenericPackingInputs");
  for (std::size_t i = 0; i < inputs.size(); ++i)
    he->validateSameContext(inputs[i]->getHeContext(), "input " + std::to_string(i));
  // This also establishes that there is one input per metadata entry, which the indexing by input
  // below relies on.
  getImplRef().validateInputs(inputs);
  const CInputs aligned = alignGenericPackingInputsCi(inputs);
  const std::vector<HeTensorMetadata>& meta = getInputsHeTensorMetadata();
  const std::optional<int> batchDim = meta.at(0).plainShape.getBatchDim();
  const int numElements =
      batchDim.has_value() ? BatchUtils::getBatchSizeAndVerifyAllSame(aligned, *batchDim) : 1;
  const DataPacking packing = getDataPacking(numElements);
  bool consumed = false;
  std::vector<EncryptedBatch> batches;
  for (std::size_t b = 0; b < packing.getNumBatches(); ++b) {
    EncryptedBatch batch(*he);
    for (std::size_t i = 0; i < packing.getNumItems(); ++i) {
      const TensorPacking& entry = packing.at(i, b);
      const CTileTensor& src = *aligned.at(i);
      const TTPermutator permutator(
          src, entry.getPackedToOrigCordsMapping(src.getShape().getNumDims()), entry.shape, 1.0);
      auto permuted = std::make_shared<CTileTensor>(*he);
      permutator.getPermutation(*permuted);
      if (permuted->getChainIndex() != src.getChainIndex())
        consumed = true;
      // A permutation that consumed nothing leaves the tensor one index too high, so it is lowered
      // here: 6 becomes 5 when the model expects 5.
      if (!he->getBootstrappable() && meta.at(i).chainIndex < permuted->getChainIndex())
        permuted->setChainIndex(meta.at(i).chainIndex);
      batch.addItem(std::move(permuted));
    }
    batches.push_back(std::move(batch));
  }
  // Marking and appending wait until every permutation has succeeded, so an error above leaves res
  // unchanged.
  res.markContent(EncryptedDataContent::INPUTS, "ModelIoEncoder::adjustGenericPackingInputs");
  for (const EncryptedBatch& b : batches)
    res.addBatch(b);
  return consumed;
}

} // namespace norvanta
