#include "norvanta/ai/ModelIoEncoder.h"
#include "norvanta/ai/BatchUtils.h"
#include "norvanta/ai/HeModel.h"
#include "norvanta/ai/ModelIoEncoderImpl.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/CallNames.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/SaveableHeader.h"
#include "norvanta/base/MemoryBudget.h"
#include "norvanta/base/Progress.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/base/RandUtils.h"
#include "norvanta/math/RandomTensor.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/DataPacking.h"
#include "norvanta/math/tiletensor/EncryptedData.h"
#include "norvanta/math/tiletensor/TTShape.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace norvanta {

namespace {

const bool registeredModelIoEncoder = Saveable::registerLoader<ModelIoEncoder>("ModelIoEncoder");

} // namespace

ModelIoEncoder::ModelIoEncoder(const HeModel& model)
    : he(&model.getHeContext()), impl(model.getIoEncoderImpl())
{
}

ModelIoEncoder::ModelIoEncoder(const HeContext& he) : he(&he) {}

ModelIoEncoder::~ModelIoEncoder() = default;

void ModelIoEncoder::setHeContext(const HeContext& newHe)
{
  he = &newHe;
  if (impl)
    impl->setHeContext(newHe);
}

const ModelIoEncoderImpl& ModelIoEncoder::getImplRef() const
{
  if (!impl)
    throw std::runtime_error("ModelIoEncoder has no implementation: load a saved encoder first");
  return *impl;
}

const std::vector<HeTensorMetadata>& ModelIoEncoder::getInputsHeTensorMetadata() const
{
  return getImplRef().getInputsHeTensorMetadata();
}

int32_t ModelIoEncoder::getContextId() const
{
  return he->getContextId();
}

namespace {
const char* const INPUTS_HINT = ": pass a list with one array per model input ([x] for a model of "
                                "one input; an array passed alone counts each of its rows as an "
                                "input)";
} // namespace

void ModelIoEncoder::validateNumInputs(int numGiven, int numRequired)
{
  // The common slip is one array handed over where a list of them belongs: its rows
  // then arrive as the inputs, so the count alone would not say what went wrong.
  if (numGiven != numRequired)
    throw std::runtime_error("The model requires " + std::to_string(numRequired) + " input(s), " +
                             std::to_string(numGiven) + " input(s) given" + INPUTS_HINT);
}

// ---------------------------------------------------------------------- encryption

namespace {

uint64_t saturatingProduct(uint64_t a, uint64_t b)
{
  return a != 0 && b > UINT64_MAX / a ? UINT64_MAX : a * b;
}

// A fresh tile at chainIndex, as its backend counts it: the formula alone would be
// the simulator's size times the primes it does not have. Never below the floor,
// which a backend that counts nothing still takes.
uint64_t freshTileBytes(const HeContext& he, int chainIndex)
{
  CTile probe(he);
  Encoder(he).encodeEncrypt(probe, 0.0, chainIndex);
  return std::max<uint64_t>(std::max<int64_t>(probe.getEstimatedMemoryUsageBytes(), 0),
                            he.getCiphertextFloorBytes());
}

} // namespace

std::unique_ptr<MemoryBudget::Hold>
ModelIoEncoder::requireMemoryToEncrypt(const PlainInputs& batch, std::size_t numBatches) const
{
  const ModelIoEncoderImpl& im = getImplRef();
  const std::vector<HeTensorMetadata>& meta = im.getInputsHeTensorMetadata();
  uint64_t perBatch = 0;
  for (std::size_t i = 0; i < meta.size(); ++i) {
    // The saved shape leaves the batch's size open: the batch itself sets it.
    TTShape shape = meta[i].ttShape;
    int tiles = 1;
    try {
      if (shape.isIncomplete() && i < batch.size() && batch[i])
        shape.setOriginalSizes(batch[i]->getShape());
      tiles = std::max(shape.getNumUsedTiles(), 1);
    } catch (const std::exception&) {
      // A shape the encoder completes otherwise: its own refusal comes with the
      // encryption, and a tile is the least the batch takes.
    }
    perBatch += saturatingProduct(uint64_t(tiles), freshTileBytes(*he, meta[i].chainIndex));
  }
  // With the backend's scratch, which its heap takes beside the ciphertexts.
  const uint64_t workspace = he->getWorkspaceBytes();
  return std::make_unique<MemoryBudget::Hold>(
      "The ciphertexts of " + std::to_string(numBatches) + " batch(es) of inputs (" +
          std::to_string(perBatch) + " bytes each)" +
          (workspace > 0 ? " and the backend's workspace (" + std::to_string(workspace) + " bytes)"
                         : std::string()),
      MemoryBudget::sum(saturatingProduct(perBatch, numBatches), workspace),
      he->getLibraryName());
}

void ModelIoEncoder::encodeEncrypt(EncryptedData& res, const PlainInputs& given) const
{
  const ModelIoEncoderImpl& im = getImplRef();
  he->validateSameContext(res.getHeContext(), "result data set");
  res.validateContent(EncryptedDataContent::INPUTS, callName("ModelIoEncoder::encodeEncrypt"));
  const PlainInputs inputs = im.validatedInputs(given);
  im.checkEncryptable(inputs);
  im.warnOutsideHeldInputs(inputs);
  const HeTensorMetadata& first = im.getInputsHeTensorMetadata().at(0);
  const std::optional<int> batchDim = first.plainShape.getBatchDim();
  const std::optional<int> batchSize = BatchUtils::computeBatchSizeForInputDivision(
      batchDim.has_value(), im.isFitMode(), im.getFitBatchSize(), first.getSystemBatchSize(),
      im.getRequirementForFixedBatchSize());
  std::vector<PlainInputs> batches;
  if (batchSize.has_value())
    batches = BatchUtils::extractBatches(inputs, *batchDim, *batchSize);
  else
    batches.push_back(inputs);
  for (PlainInputs& batch : batches)
    batch = im.preprocess(batch, false);
  // The first batch is the largest: the last alone may be short.
  std::unique_ptr<MemoryBudget::Hold> hold;
  if (!batches.empty())
    hold = requireMemoryToEncrypt(batches.front(), batches.size());
  // Every batch is encrypted before the first is appended, so that a failure leaves
  // res as it was.
  std::vector<EncryptedBatch> encrypted;
  encrypted.reserve(batches.size());
  ProgressTracker progress("ModelIoEncoder::encodeEncrypt", "batches",
                           static_cast<int64_t>(batches.size()));
  for (const PlainInputs& batch : batches) {
    encrypted.push_back(im.encodeEncryptBatch(batch));
    progress.step();
  }
  res.markContent(EncryptedDataContent::INPUTS, callName("ModelIoEncoder::encodeEncrypt"));
  for (const EncryptedBatch& b : encrypted)
    res.addBatch(b);
}

void ModelIoEncoder::encodeEncryptRandomInputs(EncryptedData& res, std::size_t numBatches) const
{
  const ModelIoEncoderImpl& im = getImplRef();
  always_assert(!getInputsHeTensorMetadata().empty());
  const int systemBatchSize = im.getInputsHeTensorMetadata().at(0).getSystemBatchSize();
  encodeEncryptRandomBatches(res, numBatches,
                             BatchUtils::computeBatchSizeForRandomGeneration(
                                 im.isFitMode(), im.getFitBatchSize(), systemBatchSize,
                                 im.getRequirementForFixedBatchSize()));
}

void ModelIoEncoder::encodeEncryptRandomBatches(EncryptedData& res, std::size_t numBatches,
                                                int samplesPerBatch) const
{
  const ModelIoEncoderImpl& im = getImplRef();
  he->validateSameContext(res.getHeContext(), "result data set");
  res.validateContent(EncryptedDataContent::INPUTS,
                      callName("ModelIoEncoder::encodeEncryptRandomInputs"));
  always_assert(!getInputsHeTensorMetadata().empty());
  PlainInputs random;
  for (const HeTensorMetadata& m : im.getInputsHeTensorMetadata()) {
    std::vector<int> sizes = m.ttShape.getOriginalSizes(false);
    const std::optional<int> packedBatchDim = m.getPackedBatchDim();
    if (packedBatchDim.has_value())
      sizes.at(*packedBatchDim) = samplesPerBatch;
    auto t = std::make_shared<DoubleTensor>(sizes);
    RandUtils rand;
    initRandom(rand, *t);
    random.push_back(std::move(t));
  }
  if (numBatches == 0)
    return;
  const EncryptedBatch first = im.encodeEncryptBatch(random);
  // Every batch is as large as the first. A count whose batches cannot fit in the
  // memory available is refused before any is added, rather than running out midway.
  // An empty context's ciphertexts hold no coefficients: compile's dry runs, which may
  // price a chain far deeper than any context made, allocate nothing to refuse.
  uint64_t perBatch = 0;
  for (const auto& item : first.getItems())
    perBatch += std::max<uint64_t>(std::max<int64_t>(item->getEstimatedMemoryUsageBytes(), 0),
                                   uint64_t(item->getNumUsedTiles()) *
                                       he->getCiphertextFloorBytes());
  if (perBatch > 0 && !he->getTraits().isDebugEmpty())
    MemoryBudget::require(std::to_string(numBatches) + " batches of random inputs (" +
                              std::to_string(perBatch) + " bytes each)",
                          numBatches > UINT64_MAX / perBatch ? UINT64_MAX : numBatches * perBatch,
                          MemoryBudget::available(he->getLibraryName()));
  res.markContent(EncryptedDataContent::INPUTS,
                  callName("ModelIoEncoder::encodeEncryptRandomInputs"));
  res.addBatch(first);
  for (std::size_t b = 1; b < numBatches; ++b)
    res.addBatch(im.encodeEncryptBatch(random));
}

// ---------------------------------------------------------------------- decryption

ModelIoEncoder::PlainInputs
ModelIoEncoder::decryptDecodeOutputs(const EncryptedBatch& outputs) const
{
  const ModelIoEncoderImpl& im = getImplRef();
  // Another context's ciphertexts would be decrypted with the wrong keys.
  he->validateSameContext(outputs.getHeContext(), "output data");
  im.validateOutputs(outputs);
  PlainInputs res = im.postprocess(im.decryptDecodeBatch(outputs));
  im.warnOutsideOutputBound(res);
  return res;
}

ModelIoEncoder::PlainInputs ModelIoEncoder::decryptDecodeOutputs(const EncryptedData& outputs) const
{
  return decryptDecodeJoined(outputs, "ModelIoEncoder::decryptDecodeOutputs");
}

ModelIoEncoder::PlainInputs ModelIoEncoder::decryptDecodeJoined(const EncryptedData& outputs,
                                                                const std::string& call) const
{
  const ModelIoEncoderImpl& im = getImplRef();
  he->validateSameContext(outputs.getHeContext(), "output data");
  if (outputs.getNumBatches() == 0)
    throw std::invalid_argument("ModelIoEncoder was given output data without batches to "
                                "decrypt: pass the data that the model's predict filled");
  for (uint64_t b = 0; b < outputs.getNumBatches(); ++b)
    im.validateOutputs(outputs.getBatch(b));
  // Where the shapes of inputs and outputs agree, only the mark tells them apart.
  const EncryptedDataContent content = outputs.getContent();
  if (content != EncryptedDataContent::OUTPUTS && content != EncryptedDataContent::UNKNOWN)
    throw std::invalid_argument(
        callName(call) + " was given " +
        encryptedDataContentText(content) +
        (content == EncryptedDataContent::INPUTS ? " (written by " + callName("encodeEncrypt") + ")"
                                                 : " (a fit's encrypted internals)") +
        ", not encrypted outputs (written by predict): pass the data set that predict "
        "wrote its results into");
  const std::vector<HeTensorMetadata>& outMeta = im.getOutputsHeTensorMetadata();
  const std::optional<int> packedBatchDim =
      outMeta.empty() ? std::nullopt : outMeta.at(0).getPackedBatchDim();
  if (packedBatchDim.has_value() && (!im.isFitMode() || im.getFitBatchSize().has_value())) {
    std::vector<PlainInputs> decrypted;
    for (uint64_t b = 0; b < outputs.getNumBatches(); ++b)
      decrypted.push_back(im.decryptDecodeBatch(outputs.getBatch(b)));
    PlainInputs res = im.postprocess(BatchUtils::joinBatches(decrypted, *packedBatchDim));
    im.warnOutsideOutputBound(res);
    return res;
  }
  always_assert(outputs.getNumBatches() == 1);
  return decryptDecodeOutputs(outputs.getBatch(0));
}

std::shared_ptr<const DoubleTensor>
ModelIoEncoder::decryptDecodeOutput(const EncryptedData& output) const
{
  const PlainInputs all = decryptDecodeJoined(output, "ModelIoEncoder::decryptDecodeOutput");
  if (all.size() != 1)
    throw std::runtime_error(
        "Decrypt decode of a single output failed: the decrypted result contains" +
        std::to_string(all.size()) + " outputs. Use " + callName("decryptDecodeOutputs") + "() instead");
  return all.at(0);
}

// ---------------------------------------------------------------- everything else

std::vector<int> ModelIoEncoder::getInputChainIndexes() const
{
  std::vector<int> res;
  for (const HeTensorMetadata& m : getInputsHeTensorMetadata())
    res.push_back(m.chainIndex);
  return res;
}

DataPacking ModelIoEncoder::getDataPacking(std::optional<int> numElements) const
{
  return getImplRef().getDataPacking(numElements);
}

void ModelIoEncoder::preprocessAndCreateMetadata(PlainInputs& preprocessed,
                                                 std::shared_ptr<TrainingSetMetadata>& metadata,
                                                 const PlainInputs& inputs) const
{
  const ModelIoEncoderImpl& im = getImplRef();
  im.preprocessAndCreateMetadata(preprocessed, metadata, im.validatedInputs(inputs));
}

namespace {

// Opens the range of inputs that the model's integer bits hold, ahead of the
// implementation; its first byte is not the first of a saved object's header, which
// opens the form without it.
constexpr int32_t HELD_INPUTS_MARKER = 0x444C4548;

} // namespace

void ModelIoEncoder::saveImpl(std::ostream& out) const
{
  const ModelIoEncoderImpl& im = getImplRef();
  if (!im.heldInputs.empty()) {
    BinIoUtils::writeInt32(out, HELD_INPUTS_MARKER);
    im.heldInputs.save(out);
  }
  im.save(out);
}

void ModelIoEncoder::loadImpl(std::istream& in)
{
  HeldInputRange held;
  if (in.peek() != static_cast<int>(SaveableHeader::MAGIC_NUMBER & 0xFF)) {
    const int32_t marker = BinIoUtils::readInt32(in);
    if (marker != HELD_INPUTS_MARKER)
      throw std::runtime_error("ModelIoEncoder::load - the saved model encoder opens with " +
                               std::to_string(marker) +
                               ", neither the range of its inputs nor its implementation");
    held.load(in);
  }
  std::shared_ptr<ModelIoEncoderImpl> loaded =
      Saveable::verifyClass<ModelIoEncoderImpl>(Saveable::load(*he, in), "ModelIoEncoder");
  loaded->heldInputs = std::move(held);
  impl = std::move(loaded);
}

} // namespace norvanta
