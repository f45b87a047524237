#pragma once

#include "norvanta/ai/HeldInputRange.h"
#include "norvanta/base/Saveable.h"
#include "norvanta/math/tiletensor/HeTensorMetadata.h"
#include "norvanta/math/tiletensor/PlainShape.h"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace norvanta {

class CTileTensor;
class DataPacking;
class DoubleTensor;
class EncryptedBatch;
class HeContext;
class HeModel;
class TrainingSetMetadata;

/// The model-specific half of a model's input/output encoder: what a client needs to
/// prepare a model's inputs and read its outputs without the model itself (the plain
/// input shapes, the packing metadata of every input and output, fit mode and the
/// batch sizes that training and the plain model fix). Families derive from it to
/// change preprocessing, postprocessing, shape checks and the saved form.
///
/// The first input's metadata supplies the batch dimensions and the system batch size
/// of every input. Apart from loading and setHeContext, every operation is read-only.
class ModelIoEncoderImpl : public Saveable
{
public:
  using PlainInputs = std::vector<std::shared_ptr<const DoubleTensor>>;
  using CInputs = std::vector<std::shared_ptr<const CTileTensor>>;

  /// Built from an initialised HE model.
  /// @throws std::runtime_error "ModelIoEncoderImpl: inputsHeTensorMetadata must be
  ///         non-empty()", "ModelIoEncoderImpl: No outputs should exist in fit mode, <n>
  ///         outputs are given", or an invalid metadata entry's error.
  explicit ModelIoEncoderImpl(const HeModel& model);
  /// Empty, bound to `he`, to be filled by loading.
  explicit ModelIoEncoderImpl(const HeContext& he);
  ~ModelIoEncoderImpl() override;

  void setHeContext(const HeContext& he) { this->he = &he; }
  const HeContext& getHeContext() const { return *he; }
  bool isFitMode() const { return fitMode; }
  std::optional<int> getFitBatchSize() const { return fitBatchSize; }
  std::optional<int> getRequirementForFixedBatchSize() const
  {
    return requirementForFixedBatchSize;
  }
  const std::vector<PlainShape>& getInputsPlainTensorMetadata() const
  {
    return inputsPlainTensorMetadata;
  }
  const std::vector<HeTensorMetadata>& getInputsHeTensorMetadata() const
  {
    return inputsHeTensorMetadata;
  }
  const std::vector<HeTensorMetadata>& getOutputsHeTensorMetadata() const
  {
    return outputsHeTensorMetadata;
  }

  int32_t getContextId() const override;
  std::string getClassNameImpl() const override;

  /// The values a model's single output can take (its activation's, widened by the
  /// activation's own error), what bounds them and what mends outputs beyond them.
  struct OutputBound
  {
    double low;
    double high;
    std::string what;
    std::string fix;
  };
  /// Set by the model that creates the implementation. Only a BoundedOutputIoEncoderImpl
  /// keeps it in its saved form; this base's form leaves it out.
  std::optional<OutputBound> outputBound;

  /// Warns (PRECISION) once, naming the samples, when decrypted outputs leave
  /// outputBound.
  void warnOutsideOutputBound(const PlainInputs& outputs) const;

  /// The inputs for which the integer bits of the model's profile hold every value of
  /// its encrypted run (HeProfile::heldInputs), from the model that creates the
  /// implementation; the encoder keeps it in its saved form.
  HeldInputRange heldInputs;
  /// Warns (PRECISION) once, naming the samples, when inputs checked by validateInputs
  /// leave heldInputs: their values may pass the integer bits.
  void warnOutsideHeldInputs(const PlainInputs& inputs) const;

  /// The packing of inputs that hold numElements elements along the batch dimension,
  /// for the model's own input shapes.
  virtual DataPacking getDataPacking(std::optional<int> numElements) const;
  /// The packing of inputs of the given sizes: for every input and batch the tile
  /// shape and, for every packed position, the flat index of the original element
  /// placed there, following every rearrangement preprocess applies.
  /// @throws assert_error "shapes.size() == numInputs", "numInputs > 0",
  ///         "numElements.has_value()"; std::invalid_argument naming the input when the
  ///         first input's batch dimension is packed nowhere and numElements is not 1.
  DataPacking getDataPacking(const std::vector<std::vector<int>>& shapes,
                             std::optional<int> numElements) const;

  /// Encodes and encrypts one batch of preprocessed inputs.
  /// @throws assert_error "inputsHeTensorMetadata.size() == batch.size()".
  virtual EncryptedBatch encodeEncryptBatch(const PlainInputs& batch) const;
  /// @throws as validateNumInputs and validateGivenInputShape.
  virtual void validateInputShapes(const std::vector<std::vector<int>>& shapes) const;
  void validateInputs(const PlainInputs& inputs) const;
  /// The inputs checked by validateInputs, each reshaped by shapeInModelOrder.
  /// @throws as validateInputs.
  PlainInputs validatedInputs(const PlainInputs& inputs) const;
  /// Encrypted inputs are compared by the original sizes of their tile shapes.
  void validateInputs(const CInputs& inputs) const;
  /// Refuses inputs, of the shapes validateInputs accepts, whose values the model cannot
  /// encrypt soundly, before any is encoded; this base accepts every value.
  virtual void checkEncryptable(const PlainInputs& inputs) const;
  /// New tensors in the packed layout; indicesOnly keeps the values unscaled.
  virtual PlainInputs preprocess(const PlainInputs& originals, bool indicesOnly) const;
  /// New tensors in the original layout and scale.
  virtual PlainInputs postprocess(const PlainInputs& outputs) const;
  /// One decoded tensor per item, not postprocessed.
  virtual PlainInputs decryptDecodeBatch(const EncryptedBatch& batch) const;
  /// Refuses a batch that is not the model's outputs: another number of items, or an
  /// item whose tile shape differs from its output's in order, tile sizes or an
  /// original size other than the batch's. Nothing is checked when the model states no
  /// outputs (fit mode).
  /// @throws std::invalid_argument naming the shapes found and the model's output shapes.
  void validateOutputs(const EncryptedBatch& batch) const;
  /// A training set with its metadata; this base prepares nothing (empty list, null
  /// metadata).
  virtual void preprocessAndCreateMetadata(PlainInputs& preprocessed,
                                           std::shared_ptr<TrainingSetMetadata>& metadata,
                                           const PlainInputs& inputs) const;

  /// Checks one input's shape against the expected one, allowing any batch size at
  /// batchDim, trailing dimensions of size 1 beyond the expected ones, missing
  /// trailing dimensions whose expected size is 1, and any size where the expected
  /// size is 0. A batchDim outside the given shape is ignored.
  /// @throws std::invalid_argument "Batch dimension <b> is not a valid dimension in the
  ///         expected shape <expected>" when batchDim lies inside the given shape but
  ///         outside the expected one; std::runtime_error "Expecting shape ... but
  ///         found ..." on any other mismatch.
  static void validateGivenInputShape(const std::vector<int>& given,
                                      const std::vector<int>& expected,
                                      std::optional<int> batchDim);
  /// The given shape with the trailing dimensions of size 1 that validateGivenInputShape
  /// lets a caller add or leave out dropped or added: the shape in the expected order,
  /// its sizes as given.
  static std::vector<int> shapeInModelOrder(const std::vector<int>& given,
                                            const std::vector<int>& expected);

  /// The most metadata entries or plain shapes a load accepts.
  static constexpr uint64_t maxLoadCount = 100000;

protected:
  void saveImpl(std::ostream& out) const override;
  /// Reads every field aside and takes them over only when the whole body was read.
  /// @throws std::runtime_error on a short read, a count above maxLoadCount or above
  ///         the bytes left, or an invalid entry; the implementation is then unchanged.
  void loadImpl(std::istream& in) override;
  /// A family's loadImpl: this base's part, then the family's own with readRest. When
  /// either is refused the base's part is put back, so that readRest, which stores
  /// nothing before it has read and checked all of its part, leaves the encoder as it was.
  void loadBaseThen(std::istream& in, const std::function<void(std::istream&)>& readRest);

private:
  std::vector<PlainShape> inputsPlainTensorMetadata;
  const HeContext* he;
  bool fitMode = false;
  std::optional<int> fitBatchSize;
  std::optional<int> requirementForFixedBatchSize;
  std::vector<HeTensorMetadata> inputsHeTensorMetadata;
  std::vector<HeTensorMetadata> outputsHeTensorMetadata;
};

} // namespace norvanta
