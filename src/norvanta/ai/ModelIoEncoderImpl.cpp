/*
 * Keeps the input and output layouts of a model and does the per-batch work behind ModelIoEncoder.
 * On the way in, plain inputs are checked against the model's plain shapes, given its dimensions,
 * packed and scaled by preprocess, then encrypted with the tile shape and chain index in
 * inputsHeTensorMetadata. On the way out, a batch is compared with outputsHeTensorMetadata before
 * it is decrypted, and postprocess undoes the packing and scaling. Metadata is matched to tensors
 * by position alone, so the order of inputs and outputs must be kept throughout. Saving and
 * loading carry the same layouts to an encoder that has no model at hand.
 */
#include "norvanta/ai/ModelIoEncoderImpl.h"
#include "norvanta/ai/HeModel.h"
#include "norvanta/ai/ModelIoEncoder.h"
#include "norvanta/ai/SamplesOutsideRange.h"
#include "norvanta/ai/SavedLists.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/PrintUtils.h"
#include "norvanta/base/Warnings.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/TensorUtils.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/EncryptedData.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

#include <algorithm>
#include <climits>
#include <istream>
#include <sstream>
#include <stdexcept>

namespace norvanta {

namespace {

// Registration happens during static initialisation, under the same string that getClassNameImpl
// returns.
const bool registeredModelIoEncoderImpl =
    Saveable::registerLoader<ModelIoEncoderImpl>("ModelIoEncoderImpl");

} // namespace

// Copies the layouts out of the model, so later calls need the context but not the model itself.
// The context is held by pointer and must outlive this object.
ModelIoEncoderImpl::ModelIoEncoderImpl(const HeModel& model)
    : inputsPlainTensorMetadata(model.inputsPlainTensorMetadata), he(&model.getHeContext()),
      fitMode(model.isFitMode()), inputsHeTensorMetadata(model.inputsHeTensorMetadata),
      outputsHeTensorMetadata(model.outputsHeTensorMetadata)
{
  // ModelIoEncoder reads the first input's metadata to choose a batch size, so an encoder without
  // inputs could not work.
  if (inputsHeTensorMetadata.empty())
    throw std::runtime_error("ModelIoEncoderImpl: inputsHeTensorMetadata must be non-empty()");
  fitBatchSize = model.getFitHyperParams().fitBatchSize();
  requirementForFixedBatchSize = model.requirementForFixedBatchSize;
  if (fitMode && !outputsHeTensorMetadata.empty())
    throw std::runtime_error("ModelIoEncoderImpl: No outputs should exist in fit mode, " +
                             std::to_string(outputsHeTensorMetadata.size()) + " outputs are given");
  for (const HeTensorMetadata& m : inputsHeTensorMetadata)
    m.validate(false);
  for (const HeTensorMetadata& m : outputsHeTensorMetadata)
    m.validate(false);
  heldInputs = model.getProfile().heldInputs;
}

// Only the context is bound here; the layouts stay empty until a load fills them.
ModelIoEncoderImpl::ModelIoEncoderImpl(const HeContext& he) : he(&he) {}

ModelIoEncoderImpl::~ModelIoEncoderImpl() = default;

int32_t ModelIoEncoderImpl::getContextId() const
{
  return he->getContextId();
}

std::string ModelIoEncoderImpl::getClassNameImpl() const
{
  return "ModelIoEncoderImpl";
}

// The order of the fields is the saved format and must match loadImpl step by step. The range in
// heldInputs is not written here, because ModelIoEncoder::saveImpl puts it ahead of this object.
void ModelIoEncoderImpl::saveImpl(std::ostream& out) const
{
  BinIoUtils::writeBool(out, fitMode);
  BinIoUtils::writeOptionalDimInt(out, fitBatchSize);
  SavedLists::write(out, inputsHeTensorMetadata);
  SavedLists::write(out, outputsHeTensorMetadata);
  SavedLists::write(out, inputsPlainTensorMetadata);
}

// Everything is read into locals and the stream is checked before the first member changes, so a
// truncated or malformed input leaves the object as it was.
void ModelIoEncoderImpl::loadImpl(std::istream& in)
{
  const bool newFitMode = BinIoUtils::readBool(in);
  const std::optional<int> newFitBatchSize = BinIoUtils::readOptionalDimInt(in);
  std::vector<HeTensorMetadata> newInputs = SavedLists::read<HeTensorMetadata>(in);
  std::vector<HeTensorMetadata> newOutputs = SavedLists::read<HeTensorMetadata>(in);
  std::vector<PlainShape> newPlain = SavedLists::read<PlainShape>(in);
  BinIoUtils::checkStream(in, "ModelIoEncoderImpl::load");
  fitMode = newFitMode;
  fitBatchSize = newFitBatchSize;
  // The saved form does not carry this requirement, so a value from before the load must not
  // survive beside the newly loaded layouts.
  requirementForFixedBatchSize.reset();
  inputsHeTensorMetadata = std::move(newInputs);
  outputsHeTensorMetadata = std::move(newOutputs);
  inputsPlainTensorMetadata = std::move(newPlain);
}

// Loads the base fields and then lets readRest read what follows them, as one step that either
// succeeds or puts the base fields written by saveImpl back. Fields that readRest sets itself are
// not covered by the backup, so it should assign them only once its own reading has succeeded.
void ModelIoEncoderImpl::loadBaseThen(std::istream& in,
                                      const std::function<void(std::istream&)>& readRest)
{
  std::stringstream backup;
  // The class-qualified calls bypass virtual dispatch, so the backup holds exactly the base fields
  // even when a derived class overrides saveImpl or loadImpl.
  ModelIoEncoderImpl::saveImpl(backup);
  try {
    ModelIoEncoderImpl::loadImpl(in);
    readRest(in);
  } catch (...) {
    ModelIoEncoderImpl::loadImpl(backup);
    throw;
  }
}

// -------------------------------------------------------------------- input checks

std::vector<int> ModelIoEncoderImpl::shapeInModelOrder(const std::vector<int>& given,
                                                       const std::vector<int>& expected)
{
  // Only trailing dimensions of size 1 are dropped or added. For an expected [-1, 3, 1], both [10,
  // 3] and [10, 3, 1, 1] become [10, 3, 1], whereas [10, 3, 2, 2] is returned unchanged for the
  // caller to refuse.
  std::vector<int> g = given;
  while (g.size() > expected.size() && g.back() == 1)
    g.pop_back();
  while (g.size() < expected.size() && expected.at(g.size()) == 1)
    g.push_back(1);
  return g;
}

// Accepts any batch size by overwriting the given one with the expected entry before comparing.
// With an expected [-1, 3] and batch dimension 0, a given [10, 3] turns into [-1, 3] and matches,
// while [10, 4] turns into [-1, 4] and is refused. An expected size of 0 matches any size in any
// dimension.
void ModelIoEncoderImpl::validateGivenInputShape(const std::vector<int>& given,
                                                 const std::vector<int>& expected,
                                                 std::optional<int> batchDim)
{
  std::vector<int> g = shapeInModelOrder(given, expected);
  if (batchDim && *batchDim >= 0 && *batchDim < static_cast<int>(g.size())) {
    if (*batchDim >= static_cast<int>(expected.size()))
      throw std::invalid_argument("Batch dimension " + std::to_string(*batchDim) +
                                  " is not a valid dimension in the expected shape " +
                                  PrintUtils::toString(expected, false, false));
    g.at(*batchDim) = expected.at(*batchDim);
  }
  bool ok = g.size() == expected.size();
  for (std::size_t i = 0; ok && i < g.size(); ++i)
    ok = expected[i] == 0 || expected[i] == g[i];
  if (ok)
    return;
  // The expected shape marks the batch (any number of samples) with -1 or 0; the user
  // should read one word for both, and see the shape they passed, not our rewrite of it.
  std::vector<int> shown = expected;
  for (int& v : shown)
    if (v <= 0)
      v = -1;
  throw std::runtime_error("Expecting shape " + TensorUtils::shapeToString(shown) +
                           " but found " + TensorUtils::shapeToString(given, INT_MIN) +
                           ": an input's shape must match the model's input shape, where any " +
                           "marks a dimension of any size (the batch of samples); trailing " +
                           "dimensions of size 1 may be left out");
}

void ModelIoEncoderImpl::validateInputShapes(const std::vector<std::vector<int>>& shapes) const
{
  // The count is checked first, since the loop indexes the model's shapes by the position of the
  // given ones.
  ModelIoEncoder::validateNumInputs(static_cast<int>(shapes.size()),
                                    static_cast<int>(inputsPlainTensorMetadata.size()));
  for (std::size_t i = 0; i < shapes.size(); ++i)
    validateGivenInputShape(shapes[i], inputsPlainTensorMetadata[i].getShape(),
                            inputsPlainTensorMetadata[i].getBatchDim());
}

namespace {

template <typename T>
void validateNotNull(const std::vector<std::shared_ptr<const T>>& inputs)
{
  for (std::size_t i = 0; i < inputs.size(); ++i)
    if (!inputs[i])
      throw std::invalid_argument("ModelIoEncoderImpl: input " + std::to_string(i) + " is null");
}

} // namespace

void ModelIoEncoderImpl::validateInputs(const PlainInputs& inputs) const
{
  // Null entries must be refused before the loop below dereferences them.
  validateNotNull(inputs);
  std::vector<std::vector<int>> shapes;
  for (const auto& t : inputs)
    shapes.push_back(t->getShape());
  validateInputShapes(shapes);
}

// Returns the inputs with exactly the model's number of dimensions, which preprocessing and
// batching can then index directly. An input that already has them stays shared with the caller;
// otherwise a copy is reshaped, so the caller's tensor keeps its shape. For a model shape of [-1,
// 3, 1], a [10, 3] input is passed on as a [10, 3, 1] copy.
ModelIoEncoderImpl::PlainInputs ModelIoEncoderImpl::validatedInputs(const PlainInputs& inputs) const
{
  validateInputs(inputs);
  PlainInputs res = inputs;
  for (std::size_t i = 0; i < res.size(); ++i) {
    const std::vector<int> shape =
        shapeInModelOrder(res[i]->getShape(), inputsPlainTensorMetadata.at(i).getShape());
    if (shape == res[i]->getShape())
      continue;
    auto copy = std::make_shared<DoubleTensor>(*res[i]);
    copy->reshape(shape);
    res[i] = std::move(copy);
  }
  return res;
}

void ModelIoEncoderImpl::validateInputs(const CInputs& inputs) const
{
  validateNotNull(inputs);
  std::vector<std::vector<int>> shapes;
  for (const auto& t : inputs)
    shapes.push_back(t->getShape().getOriginalSizes(false));
  validateInputShapes(shapes);
}

// ------------------------------------------------------------ layout and encryption

void ModelIoEncoderImpl::checkEncryptable(const PlainInputs&) const {}

// Builds what encodeEncryptBatch takes: each input is copied, rearranged from the original to the
// packed dimensions where a mapping exists (order 0 means none), and multiplied by its scale
// factor. With indicesOnly the layout changes but the values are left unscaled. It works on one
// batch at a time in encodeEncrypt, after the inputs have been divided along their plain batch
// dimension.
ModelIoEncoderImpl::PlainInputs ModelIoEncoderImpl::preprocess(const PlainInputs& originals,
                                                               bool indicesOnly) const
{
  PlainInputs res;
  res.reserve(originals.size());
  for (std::size_t i = 0; i < originals.size(); ++i) {
    auto copy = std::make_shared<DoubleTensor>(*originals[i]);
    const HeTensorMetadata& m = inputsHeTensorMetadata.at(i);
    if (m.tensorDimensionMapping.getOrder() != 0) {
      copy->changeOrder(m.tensorDimensionMapping.getOrigOrder());
      m.tensorDimensionMapping.convertTensorFromOrigToPacked(*copy, m.ttShape);
    }
    if (!indicesOnly && m.scaleFactor != 1.0)
      copy->multiplyScalar(m.scaleFactor);
    res.push_back(std::move(copy));
  }
  return res;
}

// Compares final, postprocessed values with outputBound, so the bound is in the user's units. It
// applies only to a model with a single, non-empty output; anything else returns silently.
void ModelIoEncoderImpl::warnOutsideOutputBound(const PlainInputs& outputs) const
{
  if (!outputBound || outputs.size() != 1 || outputs[0]->size() == 0)
    return;
  // Centred on the middle of the bound, the values outside are those beyond its half-width.
  const double middle = (outputBound->low + outputBound->high) / 2;
  // For a bound of [0, 1] the middle and the half-width are both 0.5, so an output of 1.3 becomes
  // 0.8 and lies outside, while 0.9 becomes 0.4 and lies inside.
  DoubleTensor centred = *outputs[0];
  centred.addScalar(-middle);
  const SamplesOutsideRange outside =
      SamplesOutsideRange::find(centred, (outputBound->high - outputBound->low) / 2);
  if (outside.empty())
    return;
  std::ostringstream msg;
  msg << outside.samples.size() << " of " << outside.batchSize
      << " decrypted samples have outputs outside [" << outputBound->low << ", "
      << outputBound->high << "], which " << outputBound->what
      << " cannot produce (the farthest lies " << outside.largest << " from " << middle
      << "): " << outside.describeSamples() << ". " << outputBound->fix;
  warn(WarningKind::PRECISION, "ModelIoEncoder", msg.str());
}

// encodeEncrypt calls this on the whole inputs before dividing and preprocessing them, so rows are
// counted across the full set and values are compared before any scale factor is applied.
void ModelIoEncoderImpl::warnOutsideHeldInputs(const PlainInputs& inputs) const
{
  if (heldInputs.empty())
    return;
  // Each input may keep its samples in a different dimension, or have no batch dimension at all.
  std::vector<std::optional<int>> batchDims;
  for (const PlainShape& shape : inputsPlainTensorMetadata)
    batchDims.push_back(shape.getBatchDim());
  const std::string outside = heldInputs.describeRowsOutside(inputs, batchDims);
  if (!outside.empty())
    warn(WarningKind::PRECISION, "ModelIoEncoder", outside);
}

// Inverse of preprocess for outputs: the layout goes back to the original dimensions and the scale
// is divided out, so with a scale factor of 0.25 a decrypted 0.5 is returned as 2. An output
// without a metadata entry makes at() throw std::out_of_range.
ModelIoEncoderImpl::PlainInputs ModelIoEncoderImpl::postprocess(const PlainInputs& outputs) const
{
  PlainInputs res;
  res.reserve(outputs.size());
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    auto copy = std::make_shared<DoubleTensor>(*outputs[i]);
    const HeTensorMetadata& m = outputsHeTensorMetadata.at(i);
    if (m.tensorDimensionMapping.getOrder() > 0)
      m.tensorDimensionMapping.convertTensorFromPackedToOrig(*copy);
    if (m.scaleFactor != 1.0)
      copy->multiplyScalar(1.0 / m.scaleFactor);
    res.push_back(std::move(copy));
  }
  return res;
}

// Expects tensors that are already in the packed layout, either from preprocess or generated in
// packed shapes as the random inputs are. Items are added in input order, which is how later steps
// identify them.
EncryptedBatch ModelIoEncoderImpl::encodeEncryptBatch(const PlainInputs& batch) const
{
  always_assert(inputsHeTensorMetadata.size() == batch.size());
  EncryptedBatch res(*he);
  const TTEncoder encoder(*he, NONE);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    auto t = std::make_shared<CTileTensor>(*he);
    encoder.encodeEncrypt(*t, inputsHeTensorMetadata[i].ttShape, *batch[i],
                          inputsHeTensorMetadata[i].chainIndex);
    res.addItem(std::move(t));
  }
  return res;
}

// The result is still packed and scaled. ModelIoEncoder joins several such batches along the
// packed batch dimension first and runs postprocess once on the whole.
ModelIoEncoderImpl::PlainInputs
ModelIoEncoderImpl::decryptDecodeBatch(const EncryptedBatch& batch) const
{
  const TTEncoder encoder(*he, NONE);
  PlainInputs res;
  for (uint64_t i = 0; i < batch.getNumItems(); ++i)
    res.push_back(std::make_shared<DoubleTensor>(encoder.decryptDecodeDouble(*batch.getItem(i))));
  return res;
}

namespace {

// A tile shape as a user reads it: its original sizes, a dimension of any size shown as
// "any", and its tile sizes.
std::string describeTiles(const TTShape& shape, int anyDim)
{
  std::vector<int> sizes = shape.getOriginalSizes(false);
  // A negative anyDim means that no dimension is shown as open.
  if (anyDim >= 0 && anyDim < static_cast<int>(sizes.size()))
    sizes[static_cast<size_t>(anyDim)] = -1;
  return TensorUtils::shapeToString(sizes) + " in tiles " + shape.tileLayoutToString();
}

} // namespace

// Refuses data whose layout is not that of the model's outputs before anything is decrypted.
// Tensor count, number of dimensions, tile sizes and original sizes must agree, except that the
// batch dimension and dimensions the model leaves incomplete may have any original size. If the
// model states [100, 1] with batch dimension 0, a [37, 1] output in the same tiles passes and a
// [37, 2] one is refused.
void ModelIoEncoderImpl::validateOutputs(const EncryptedBatch& batch) const
{
  // A model that states no output layout (a dry run's, or fit mode's) is not checked.
  if (outputsHeTensorMetadata.empty() ||
      std::any_of(outputsHeTensorMetadata.begin(), outputsHeTensorMetadata.end(),
                  [](const HeTensorMetadata& m) { return m.ttShape.getNumDims() == 0; }))
    return;
  std::string expected;
  for (std::size_t i = 0; i < outputsHeTensorMetadata.size(); ++i) {
    const HeTensorMetadata& m = outputsHeTensorMetadata[i];
    expected += (i ? ", " : "") + describeTiles(m.ttShape, m.getPackedBatchDim().value_or(-1));
  }
  // This lambda always throws, so the code after a call to it can rely on the condition that was
  // checked.
  const auto refuse = [&](const std::string& found) {
    throw std::invalid_argument(
        "ModelIoEncoder: the data to decrypt holds " + found + ", while the model's output" +
        (outputsHeTensorMetadata.size() > 1 ? "s are " : " is ") + expected +
        ": it is not what the model's predict gives (encrypted inputs, or another model's "
        "outputs?); pass the data that this model's predict filled");
  };
  const auto itemsText = [&] {
    std::string res;
    for (uint64_t i = 0; i < batch.getNumItems(); ++i)
      res += (i ? ", " : "") + describeTiles(batch.getItem(i)->getShape(), -1);
    return res;
  };
  // The counts must agree before the loop below, which fetches batch items by output position.
  if (batch.getNumItems() != outputsHeTensorMetadata.size())
    refuse(std::to_string(batch.getNumItems()) + " tensor(s) (" + itemsText() + ")");
  for (std::size_t i = 0; i < outputsHeTensorMetadata.size(); ++i) {
    const HeTensorMetadata& m = outputsHeTensorMetadata[i];
    const TTShape& got = batch.getItem(i)->getShape();
    const TTShape& want = m.ttShape;
    // When the numbers of dimensions differ, same is already false and the loop below never asks
    // for a dimension that got lacks.
    bool same = got.getNumDims() == want.getNumDims() && got.getTileSizes() == want.getTileSizes();
    const std::optional<int> batchDim = m.getPackedBatchDim();
    for (int d = 0; same && d < want.getNumDims(); ++d)
      same = (batchDim && *batchDim == d) || want.getDim(d).isIncomplete() ||
             got.getDim(d).getOriginalSize() == want.getDim(d).getOriginalSize();
    if (!same)
      refuse("a tensor of shape " + itemsText());
  }
}

// No training set is prepared at this level: the inputs are ignored and both results are emptied,
// so nothing the caller left in them remains.
void ModelIoEncoderImpl::preprocessAndCreateMetadata(PlainInputs& preprocessed,
                                                     std::shared_ptr<TrainingSetMetadata>& metadata,
                                                     const PlainInputs&) const
{
  preprocessed.clear();
  metadata.reset();
}

} // namespace norvanta
