#pragma once

#include <memory>
#include <optional>
#include <vector>

namespace norvanta {

class CTileTensor;
class DoubleTensor;

/// The batch-size rules of the models, and the cutting of plain inputs into batches
/// along their batch dimension and joining of per-batch results. A batch holds one
/// tensor per model input, all cut from the same range of positions.
class BatchUtils
{
public:
  using Inputs = std::vector<std::shared_ptr<const DoubleTensor>>;

  BatchUtils() = delete;

  /// The batch size into which inputs are divided, by the first rule that applies:
  /// a model-specified fixed size; in fit mode the fit batch size (which needs a batch
  /// dimension when set); with a batch dimension in predict mode the system batch
  /// size; else none (the inputs are not divided).
  /// @throws assert_error "hasBatchDim" for a fit batch size without batch dimension.
  static std::optional<int> computeBatchSizeForInputDivision(bool hasBatchDim, bool fitMode,
                                                             std::optional<int> fitBatchSize,
                                                             int systemBatchSize,
                                                             std::optional<int> modelFixedBatchSize);

  /// The batch size of random inputs: the model-specified fixed size, else in fit mode
  /// the fit batch size when set, else the system batch size.
  static int computeBatchSizeForRandomGeneration(bool fitMode, std::optional<int> fitBatchSize,
                                                 int systemBatchSize,
                                                 std::optional<int> modelFixedBatchSize);

  /// The common original size of dimension dim of the tensors, or -1 for none.
  /// @throws std::runtime_error "Received multiple input items with different number of
  ///         elements along the batch dimension (item 0 has <n> elements while item <i>
  ///         has <m>" for the first tensor that differs; the tile shape's error when a
  ///         tensor lacks dimension dim.
  static int getBatchSizeAndVerifyAllSame(const std::vector<std::shared_ptr<const CTileTensor>>& tensors,
                                          int dim);

  /// Cuts every input into consecutive slices of batchSize positions along dim (the
  /// last one holding what remains); batch b holds slice b of every input.
  /// @throws std::invalid_argument when batchSize is not positive;
  ///         std::runtime_error "HE model bad inputs: all inputs must have the same
  ///         number of elements along the batch dimension. ..." naming the first input
  ///         whose size differs from input 0's; assert_error "!data.empty()".
  static std::vector<Inputs> extractBatches(const Inputs& data, int dim, int batchSize);

  /// Joins item i of every batch, in batch order, along dim into item i of the result.
  /// @throws assert_error "!batches.empty()", "batches.at(batch).size() ==
  ///         numItemsPerBatch".
  static Inputs joinBatches(const std::vector<Inputs>& batches, int dim);
};

} // namespace norvanta
