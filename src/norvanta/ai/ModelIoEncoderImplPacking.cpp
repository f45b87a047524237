/*
 * Works out, for every input and batch, the tile shape and the original flat index behind each
 * packed position. The short overload passes the model's own shapes to the full one, which takes
 * the batch count from the first input's metadata, fills tensors with their own flat indices,
 * sends them through preprocess and reads the values back as the mapping. Whatever order
 * preprocess produces is thus recorded without its rules being repeated here.
 */
#include "norvanta/ai/BatchUtils.h"
#include "norvanta/base/CallNames.h"
#include "norvanta/ai/ModelIoEncoderImpl.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/base/MathUtils.h"
#include "norvanta/math/tiletensor/DataPacking.h"

#include <stdexcept>
#include <string>

namespace norvanta {

DataPacking ModelIoEncoderImpl::getDataPacking(std::optional<int> numElements) const
{
  // Where the first input has a batch dimension, the other overload overwrites that entry of these
  // shapes with numElements.
  std::vector<std::vector<int>> shapes;
  for (const PlainShape& s : inputsPlainTensorMetadata)
    shapes.push_back(s.getShape());
  return getDataPacking(shapes, numElements);
}

DataPacking ModelIoEncoderImpl::getDataPacking(const std::vector<std::vector<int>>& shapes,
                                               std::optional<int> numElements) const
{
  const std::size_t numInputs = inputsHeTensorMetadata.size();
  always_assert(shapes.size() == numInputs);
  always_assert(numInputs > 0);
  const HeTensorMetadata& first = inputsHeTensorMetadata.at(0);
  const std::optional<int> batchDim = first.plainShape.getBatchDim();
  const std::optional<int> packedBatchDim = first.getPackedBatchDim();

  // Without a batch dimension these starting values stand: there is one batch, numElements is
  // ignored and batchSize is never read.
  int batchSize = 0;
  int numBatches = 1;
  if (batchDim.has_value()) {
    always_assert(numElements.has_value());
    if (!(*numElements > 0))
      throw std::invalid_argument(
          callName("ModelIoEncoder::getDataPacking") +
          " - the number of elements must be positive, given " +
          std::to_string(*numElements));
    if (!packedBatchDim.has_value()) {
      // A batch dimension of size 1 that no packed dimension carries: one element.
      if (*numElements != 1)
        throw std::invalid_argument(
            callName("ModelIoEncoder::getDataPacking") +
            " - the batch dimension of input 0 is not packed, so it holds exactly 1 element, "
            "given " +
            std::to_string(*numElements));
      batchSize = 1;
    } else if (fitMode) {
      // With no fixed fit size, all elements form a single batch.
      batchSize = fitBatchSize.value_or(*numElements);
      if (fitBatchSize.has_value())
        numBatches = MathUtils::integerDivisionCeil(*numElements, *fitBatchSize);
    } else {
      batchSize = first.getSystemBatchSize();
      // Rounding up gives a partial batch its own entry: 10 elements at batch size 4 make 3
      // batches.
      numBatches = MathUtils::integerDivisionCeil(*numElements, batchSize);
    }
  }

  // The index tensors first: their constructor refuses an element count that no int
  // holds, before the packing's numBatches entries take gigabytes for such a count.
  BatchUtils::Inputs indexTensors;
  for (std::size_t i = 0; i < numInputs; ++i) {
    std::vector<int> origShape = shapes[i];
    if (batchDim.has_value())
      origShape.at(*batchDim) = *numElements;
    auto indices = std::make_shared<DoubleTensor>(origShape);
    for (int k = 0; k < indices->size(); ++k)
      indices->at(k) = k;
    indexTensors.push_back(std::move(indices));
  }
  DataPacking res(numInputs, numBatches);
  for (std::size_t i = 0; i < numInputs; ++i) {
    // This shape spans all elements rather than batch b's share, because the mapping's indices
    // count through the whole input.
    const std::vector<int> origShape = indexTensors[i]->getShape();
    res.setNumSlotsInOrigTensor(indexTensors[i]->size(), i);
    for (int b = 0; b < numBatches; ++b) {
      TTShape shape = inputsHeTensorMetadata[i].ttShape;
      if (batchDim.has_value() && packedBatchDim.has_value()) {
        // The last batch takes the remainder: 10 elements in 3 batches of 4 leave 10 - 4 * 2 = 2.
        const int count =
            b + 1 < numBatches ? batchSize : *numElements - batchSize * (numBatches - 1);
        shape.validateDimExists(*packedBatchDim);
        shape.getDim(*packedBatchDim).setOriginalSize(count, false);
      }
      TensorPacking& entry = res.at(i, b);
      entry.shape = std::move(shape);
      entry.origShape = origShape;
      entry.packedToOrigTensorMapping.clear();
    }
  }

  const BatchUtils::Inputs preprocessed = preprocess(indexTensors, true);
  std::vector<BatchUtils::Inputs> batches;
  // numBatches exceeds 1 only where packedBatchDim has a value, so the dereference in the other
  // branch always finds one. Splitting comes after preprocess, so each batch keeps indices into
  // the whole input.
  if (numBatches == 1)
    batches.push_back(preprocessed);
  else
    batches = BatchUtils::extractBatches(preprocessed, *packedBatchDim, batchSize);

  for (std::size_t i = 0; i < numInputs; ++i) {
    for (int b = 0; b < numBatches; ++b) {
      const DoubleTensor& t = *batches.at(b).at(i);
      std::vector<int>& mapping = res.at(i, b).packedToOrigTensorMapping;
      mapping.resize(t.size());
      for (int k = 0; k < t.size(); ++k)
        mapping[k] = static_cast<int>(t.at(k));
    }
  }
  return res;
}

} // namespace norvanta
