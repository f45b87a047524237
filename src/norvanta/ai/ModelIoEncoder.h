#pragma once

#include "norvanta/base/MemoryBudget.h"
#include "norvanta/base/Saveable.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

namespace norvanta {

class CTileTensor;
class DataPacking;
class DoubleTensor;
class EncryptedBatch;
class EncryptedData;
class HeContext;
class HeModel;
class HeTensorMetadata;
class ModelIoEncoderImpl;
class TrainingSetMetadata;

/// The client side of an encrypted model: it encrypts whole input sets in the batches
/// and layout the model expects, encrypts random inputs for simulations, brings
/// generically packed inputs into the model's packing, and decrypts the model's
/// outputs. It shares a model-specific ModelIoEncoderImpl with the model and with the
/// model's other encoders. Saved under "ModelIoEncoder" as exactly one embedded
/// complete saved object, the implementation, in a checked body.
///
/// An operation refused for its arguments leaves the result it was given as it was.
class ModelIoEncoder : public Saveable
{
public:
  using PlainInputs = std::vector<std::shared_ptr<const DoubleTensor>>;
  using CInputs = std::vector<std::shared_ptr<const CTileTensor>>;

  /// The encoder of an initialised HE model.
  explicit ModelIoEncoder(const HeModel& model);
  /// Empty, bound to `he`: it must be loaded before any other operation.
  explicit ModelIoEncoder(const HeContext& he);
  ~ModelIoEncoder() override;

  /// Binds the encoder and its implementation to `he`.
  void setHeContext(const HeContext& he);
  const HeContext& getHeContext() const { return *he; }
  /// The implementation; null for an empty encoder.
  std::shared_ptr<ModelIoEncoderImpl> getImpl() const { return impl; }
  const std::vector<HeTensorMetadata>& getInputsHeTensorMetadata() const;

  int32_t getContextId() const override;
  std::string getClassNameImpl() const override { return "ModelIoEncoder"; }
  /// "model encoder".
  std::string getSavedObjectName() const override { return "model encoder"; }

  /// Checks the plain inputs, divides them into batches, preprocesses and encrypts
  /// every batch, then appends the batches to res, marked as inputs.
  /// @throws std::invalid_argument when res belongs to another context or holds
  ///         batches marked as something else (EncryptedData::validateContent); the
  ///         input checks' and batching errors (res unchanged).
  void encodeEncrypt(EncryptedData& res, const PlainInputs& inputs) const;
  /// Appends numBatches batches that encrypt the same random inputs of the model's
  /// packed input shapes, marked as inputs.
  /// @throws std::invalid_argument as encodeEncrypt for res.
  /// @throws NotEnoughMemory, as MemoryBudget::require, when the batches would
  ///         not fit in the memory available (checked after the first is made,
  ///         before any is added: res unchanged).
  void encodeEncryptRandomInputs(EncryptedData& res, std::size_t numBatches) const;
  /// encodeEncryptRandomInputs with `samplesPerBatch` samples along the packed batch
  /// dimension of each input, as a compile's dry run sizes its batches (BatchPlan), where
  /// encodeEncryptRandomInputs takes the model's fixed batch size, else its fit batch size
  /// in fit mode, else the system batch size.
  /// @throws as encodeEncryptRandomInputs.
  void encodeEncryptRandomBatches(EncryptedData& res, std::size_t numBatches,
                                  int samplesPerBatch) const;
  /// The postprocessed outputs of one batch.
  /// @throws std::invalid_argument when outputs belong to another context, or are not
  ///         the model's outputs (ModelIoEncoderImpl::validateOutputs).
  PlainInputs decryptDecodeOutputs(const EncryptedBatch& outputs) const;
  /// The outputs of every batch, joined along the batch dimension.
  /// @throws std::invalid_argument when outputs belong to another context, are marked
  ///         as holding inputs or intermediate data (EncryptedDataContent), or a batch
  ///         is not the model's outputs (ModelIoEncoderImpl::validateOutputs);
  ///         assert_error "outputs.getNumBatches() == 1" when they cannot be joined.
  PlainInputs decryptDecodeOutputs(const EncryptedData& outputs) const;
  /// The single output.
  /// @throws std::runtime_error "Decrypt decode of a single output failed: the
  ///         decrypted result contains<n> outputs. Use decryptDecodeOutputs() instead";
  ///         the errors of decryptDecodeOutputs.
  std::shared_ptr<const DoubleTensor> decryptDecodeOutput(const EncryptedData& output) const;
  /// Appends the generically packed inputs, rearranged into the model's packing, to
  /// res; returns whether the rearrangement consumed a chain index.
  bool adjustGenericPackingInputs(EncryptedData& res, const CInputs& inputs) const;
  /// The inputs lowered to one chain index above the model's expected one, unless the
  /// context bootstraps; inputs already there are passed on.
  /// @throws assert_error "currCi == GenericPackingUtils::getChainIndex(getHeContext())"
  ///         or "currCi >= expectedChainIndex".
  CInputs alignGenericPackingInputsCi(const CInputs& inputs) const;
  /// The chain index of every input, in input order.
  std::vector<int> getInputChainIndexes() const;
  virtual DataPacking getDataPacking(std::optional<int> numElements) const;
  /// Checks the plain inputs, then prepares a training set and its metadata.
  virtual void preprocessAndCreateMetadata(PlainInputs& preprocessed,
                                           std::shared_ptr<TrainingSetMetadata>& metadata,
                                           const PlainInputs& inputs) const;

  /// Does nothing when the counts are equal.
  /// @throws std::runtime_error "The model requires <numRequired> input(s), <numGiven>
  ///         input(s) given: pass a list with one array per model input ..." otherwise.
  static void validateNumInputs(int numGiven, int numRequired);

protected:
  /// Saved whole in a checked body: a changed setting is refused, never decrypted with.
  bool checksItsBody() const override { return true; }
  void saveImpl(std::ostream& out) const override;
  /// Replaces the implementation only when the embedded object was loaded whole.
  /// @throws std::runtime_error "Expected input to contain an object of type
  ///         ModelIoEncoder. Instead found <class>" for an object that is no
  ///         implementation; the load's errors.
  void loadImpl(std::istream& in) override;

private:
  /// decryptDecodeOutputs, refusing data that is not outputs in the name of `call`, the
  /// C++ name of the call the user made.
  PlainInputs decryptDecodeJoined(const EncryptedData& outputs, const std::string& call) const;
  const ModelIoEncoderImpl& getImplRef() const;

  /// Refuses, through the memory budget, an encryption of numBatches batches as
  /// large as the preprocessed batch whose ciphertexts cannot fit, and counts them
  /// against it until the hold returned goes (other threads' calls count them too).
  /// @throws std::runtime_error the budget's sentence, naming the batches.
  std::unique_ptr<MemoryBudget::Hold> requireMemoryToEncrypt(const PlainInputs& batch,
                                                             std::size_t numBatches) const;

  const HeContext* he;
  std::shared_ptr<ModelIoEncoderImpl> impl;
};

} // namespace norvanta
