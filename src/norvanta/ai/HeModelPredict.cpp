/*
 * Runs prediction and training of a model over encrypted inputs, given as tile tensors, as one
 * batch or as a whole data set. The data set forms loop over batches, the batch form of predict
 * adds a memory reservation, and the tensor forms check the inputs and bring them to the chain
 * indexes the model expects before predictImpl, the circuit or fitImpl sees them. Where the batch
 * size is not fixed by the model, prediction widens the inputs to full tile capacity and narrows
 * the outputs back to the real sample count. Inputs that need a change are copied first, so the
 * caller's tensors stay as they were. Training also tells the model when a fit batch and the whole
 * fit end, and undoes a failed run where the model supplies a restore point.
 */
#include "norvanta/ai/HeModel.h"
#include "norvanta/ai/ModelIoEncoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/MemoryBudget.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/EncryptedData.h"
#include "norvanta/base/Progress.h"
#include "norvanta/base/Warnings.h"
#include "norvanta/base/CallNames.h"

#include <exception>
#include <functional>
#include <stdexcept>

namespace norvanta {

namespace {

void validateNotNull(const HeModel::CInputs& inputs, const std::string& className)
{
  // The helpers further down dereference each input without a check of their own, so this has to
  // run before them. The message gives the zero-based position.
  for (std::size_t n = 0; n < inputs.size(); ++n)
    if (!inputs[n])
      throw std::invalid_argument(className + " was given a null input " + std::to_string(n));
}

// Runs f, a model's call; an allocation that fails inside it where no step named
// itself (a backend's pool, a tile's copy) names the call.
template <typename F>
void namingMemory(const std::string& call, F&& f)
{
  try {
    f();
  } catch (const OutOfMemory&) {
    // This handler stands before the one for bad_alloc so that an error which already names its
    // step keeps its own message.
    throw;
  } catch (const std::bad_alloc&) {
    throw OutOfMemory::of(call, 0, AvailableMemory());
  }
}

} // namespace

HeModel::CInputs HeModel::predict(const CInputs& inputs) const
{
  // The mode, the number of inputs and null entries are checked first because the steps after them
  // index and dereference the inputs.
  validatePredictMode();
  ModelIoEncoder::validateNumInputs(static_cast<int>(inputs.size()),
                                    static_cast<int>(inputsPlainTensorMetadata.size()));
  validateNotNull(inputs, getClassNameImpl());
  validateContext(true, true);
  // Counted before the inputs are widened, because widening replaces the size that is read here.
  // The counts are needed again at the end to narrow the outputs.
  const std::vector<int> numBatchElements = getNumBatchElements(inputs);
  const bool reinterpret = inputsHeTensorMetadata.at(0).plainShape.getBatchDim().has_value() &&
                           !hyperParams.modelSpecifiedFixedBatchSize();
  // Every output is narrowed back to one batch size, which the inputs must share.
  for (size_t i = 1; reinterpret && i < numBatchElements.size(); ++i)
    if (numBatchElements[i] != numBatchElements[0])
      throw std::invalid_argument(getClassNameImpl() + " was given inputs of different batch "
                                  "sizes: " + std::to_string(numBatchElements[0]) +
                                  " in input 0 and " + std::to_string(numBatchElements[i]) +
                                  " in input " + std::to_string(i));
  // Checks chain indexes and makes copies only where an index must change. Widening comes after it
  // and works on this result.
  CInputs modifiedInputs = validateCiAndBootstrapInputs(inputs);
  if (reinterpret)
    modifiedInputs = reinterpretInputs(modifiedInputs);
  CInputs outputs;
  if (getIsCircuitOptimization()) {
    // The circuit takes one input and gives one output, so a model with several inputs cannot take
    // this branch.
    always_assert(modifiedInputs.size() == 1);
    const std::string prefix =
        "Running " + getClassNameImpl() + " with circuit optimization failed";
    try {
      outputs = {runCircuit(modifiedInputs.at(0))};
    } catch (const std::exception& e) {
      // The cause stays reachable as the nested exception, while its text is repeated in the
      // message for callers that print only the outermost one.
      std::throw_with_nested(std::runtime_error(prefix + ": " + e.what()));
    } catch (const CallInterrupted&) {
      // Without this rethrow the catch-all below would turn an interruption into a plain runtime
      // error, and fitting or predicting callers could no longer tell the two apart.
      throw;
    } catch (...) {
      throw std::runtime_error(prefix + ": unknown exception");
    }
  } else {
    outputs = predictImpl(modifiedInputs);
  }
  // The counts are empty when the mode has no batch dimension, and then there is no element 0 to
  // narrow by.
  if (!reinterpret || numBatchElements.empty())
    return outputs;
  // The number of outputs may differ from the number of inputs, so the one shared count is
  // repeated for each output. With 100 samples in tiles that hold 128, the model computes on 128
  // and each output is declared 100 again.
  return reinterpretOutputs(outputs, std::vector<int>(outputs.size(), numBatchElements[0]));
}

void HeModel::predict(EncryptedBatch& res, const EncryptedBatch& inputs) const
{
  // Refused before the work rather than after it.
  validateHasContext();
  he->validateSameContext(res.getHeContext(), "output batch");
  // Counted with the predictions other threads run on this model or others. An empty
  // context's ciphertexts hold no coefficients: compile's dry runs, which may price a
  // chain far deeper than any context made, allocate nothing to count.
  // The backend's scratch counts too: a heap that takes it beyond the limit ends the
  // process where a refusal would have named memory.
  const MemoryBudget::Hold hold(
      "The ciphertexts that predicting a batch by " + getClassNameImpl() +
          " makes, with the backend's workspace",
      he->getTraits().isDebugEmpty()
          ? 0
          : MemoryBudget::sum(getEstimatedPredictBytes(inputs.getItems()),
                                              he->getWorkspaceBytes()),
      he->getLibraryName());
  // The hold is a local of this function, so it still stands while the results are computed and
  // added to the output batch.
  res.addItems(predict(inputs.getItems()));
}

// Gives one output batch for each input batch, in the same order. All refusals come before the
// result is marked as outputs, so a refused call leaves it unmarked.
void HeModel::predict(EncryptedData& res, const EncryptedData& inputs) const
{
  if (getIsCircuitOptimization() && inputs.getNumBatches() > 1)
    throw std::runtime_error(
        "Predict with circuit optimization can be done with a single batch only");
  he->validateSameContext(res.getHeContext(), "output data set");
  he->validateSameContext(inputs.getHeContext(), "input data set");
  // An empty result would only fail later, when its predictions are decrypted.
  if (inputs.getNumBatches() == 0)
    throw std::invalid_argument(callName(getClassNameImpl() + "::predict") +
                                " was given an input data set without samples: "
                                "encrypt samples into it first");
  res.markContent(EncryptedDataContent::OUTPUTS, callName(getClassNameImpl() + "::predict"));
  ProgressTracker progress(getClassNameImpl() + "::predict", "batches",
                           static_cast<int64_t>(inputs.getNumBatches()));
  namingMemory(callName(getClassNameImpl() + "::predict"), [&] {
    for (uint64_t i = 0; i < inputs.getNumBatches(); ++i) {
      // A fresh batch is filled and added only once its prediction is complete. A failure while
      // predicting batch 2 therefore leaves the results of batches 0 and 1 in the output data set.
      EncryptedBatch it(*he);
      predict(it, inputs.getBatch(i));
      res.addBatch(it);
      progress.step();
    }
  });
  flushWarnings();
}

// Performs a single training step. It makes no call to fitBatchEnd or fitEnd itself; the data set
// form does that around its steps.
void HeModel::fit(const CInputs& inputs, std::shared_ptr<TrainingSetMetadata> metadata)
{
  validateFitMode();
  ModelIoEncoder::validateNumInputs(static_cast<int>(inputs.size()),
                                    static_cast<int>(inputsPlainTensorMetadata.size()));
  validateNotNull(inputs, getClassNameImpl());
  fitImpl(validateCiAndBootstrapInputs(inputs), std::move(metadata));
}

void HeModel::fit(const EncryptedData& inputs, std::shared_ptr<TrainingSetMetadata> metadata)
{
  namingMemory(callName(getClassNameImpl() + "::fit"),
               [&] { fitEncryptedData(inputs, std::move(metadata)); });
}

// Runs numberOfEpochs passes over the batches, each batch being one step, and decides after which
// steps fitBatchEnd is due.
void HeModel::fitEncryptedData(const EncryptedData& inputs,
                               std::shared_ptr<TrainingSetMetadata> metadata)
{
  validateFitMode();
  validateContext(true, true);
  he->validateSameContext(inputs.getHeContext(), "input data set");
  const FitHyperParams& fhp = hyperParams.fitHyperParams;
  const bool checksBatchCount = checksFitBatchCount();
  if (checksBatchCount)
    fhp.checkBatchCount(getClassNameImpl() + "::fit", inputs.getNumBatches());
  const std::optional<int> fitBatchSize = fhp.fitBatchSize();
  // Declared outside the epoch loop, so samples carry over from one epoch to the next. With 3
  // batches of 16 samples and a fit batch size of 64, the first fitBatchEnd comes after the first
  // batch of the second epoch.
  int accumulated = 0;
  // Both factors are widened before the multiplication, so the product is not computed in int.
  const int64_t total =
      static_cast<int64_t>(fhp.numberOfEpochs()) * static_cast<int64_t>(inputs.getNumBatches());
  ProgressTracker progress(getClassNameImpl() + "::fit", "steps", total);
  // A fit that fails or is interrupted part way leaves the model as it was before the
  // call, where the family can tell how: its spent chain would otherwise stop the next.
  const std::function<void()> restore = fitRestorePoint();
  int64_t done = 0;
  try {
    for (int epoch = 0; epoch < fhp.numberOfEpochs(); ++epoch) {
      for (uint64_t i = 0; i < inputs.getNumBatches(); ++i) {
        const CInputs items = inputs.getBatch(i).getItems();
        // The metadata is copied into each call, not moved, because later steps need the same
        // pointer.
        fit(items, metadata);
        // Tested before the step is counted or its fit batch ended. The exception leaves through
        // the handlers below, which restore the model where a restore point exists.
        if (he->wasAbortFlagRaised())
          throw HeModelAbort();
        if (fitBatchSize.has_value()) {
          const std::vector<int> counts = getNumBatchElements(items);
          if (counts.empty())
            throw std::runtime_error(getClassNameImpl() + " cannot apply a fit batch size: its "
                                     "mode has no batch dimension to count samples in");
          // Input 0 alone supplies the sample count of the step.
          accumulated += counts[0];
          // The sum must hit the fit batch size exactly. With a size of 64, batches of 16 end a
          // fit batch at every fourth step, while batches of 24 reach 24, 48 and then 72, which is
          // refused.
          if (accumulated == *fitBatchSize) {
            fitBatchEnd();
            accumulated = 0;
          } else if (accumulated > *fitBatchSize) {
            throw std::runtime_error("HeModel::fit - expecting the fit batch size to be a "
                                     "multiple of the system batch size.");
          }
        } else {
          // Without a fit batch size, each step is a fit batch of its own.
          fitBatchEnd();
        }
        // Reported once the step is whole, before an interruption is asked for.
        ++done;
        progress.step();
      }
    }
    // Samples left over after the last epoch still get their fitBatchEnd. Five batches of 16 with
    // a fit batch size of 32 give two full fit batches and a last one of 16.
    if (accumulated > 0)
      fitBatchEnd();
    // Kept inside the try block so that a failure while ending the fit also restores the model.
    fitEnd();
  } catch (const CallInterrupted&) {
    const std::string steps = std::to_string(done) + " of " + std::to_string(total) + " steps";
    if (restore) {
      restore();
      throw CallInterrupted(callName(getClassNameImpl() + "::fit") + " was interrupted after " +
                            steps + ": the model was left as it was before the call, keeping "
                            "none of them, and can be fit again");
    }
    throw CallInterrupted(callName(getClassNameImpl() + "::fit") + " was interrupted after " +
                          steps + ": the model keeps the weights of those " + std::to_string(done) +
                          " steps");
  } catch (...) {
    if (restore)
      restore();
    throw;
  }
  flushWarnings();
}

// The empty function tests as false in fitEncryptedData, so with this default no state is put back
// after a failure.
std::function<void()> HeModel::fitRestorePoint() { return {}; }

// Returns the inputs at the chain indexes the computation starts from. If the model expects 5 and
// the context cannot bootstrap, an input at 3 is refused, one at 5 is passed on as it is, and one
// at 8 is copied and lowered to 5.
HeModel::CInputs HeModel::validateCiAndBootstrapInputs(const CInputs& inputs) const
{
  validateAnyInit();
  std::vector<int> chainIndexes;
  if (getIsCircuitOptimization()) {
    chainIndexes = circuitEncoder().getInputChainIndexes();
  } else {
    for (const HeTensorMetadata& m : inputsHeTensorMetadata)
      chainIndexes.push_back(m.chainIndex);
  }
  always_assert(inputs.size() == chainIndexes.size());
  for (std::size_t n = 0; n < inputs.size(); ++n) {
    he->validateSameContext(inputs[n]->getHeContext(), "input " + std::to_string(n));
    const int ci = inputs[n]->getChainIndex();
    if (ci < chainIndexes[n])
      throw std::runtime_error(getClassNameImpl() + " was provided with an input at chain index " +
                               std::to_string(ci) +
                               ", below the minimum chain-index expected by the model " +
                               std::to_string(chainIndexes[n]));
  }
  // The target moves to the index that bootstrapping yields only after the inputs were checked
  // against the model's own minimum. An input below the new target but not below that minimum is
  // thus accepted and bootstrapped.
  if (he->getBootstrappable())
    for (int& c : chainIndexes)
      c = he->getChainIndexAfterBootstrapping();
  CInputs res;
  res.reserve(inputs.size());
  for (std::size_t n = 0; n < inputs.size(); ++n) {
    // The pointer is shared here, so the result may hold the caller's own tensors and must not be
    // modified in place.
    if (inputs[n]->getChainIndex() == chainIndexes[n]) {
      res.push_back(inputs[n]);
      continue;
    }
    auto copy = std::make_shared<CTileTensor>(*inputs[n]);
    // Reached only on a bootstrappable context, since otherwise the check above has refused inputs
    // below the target. The second test is not an else, so an index above the target after
    // bootstrapping is lowered too.
    if (copy->getChainIndex() < chainIndexes[n])
      copy->bootstrap();
    if (copy->getChainIndex() > chainIndexes[n])
      copy->setChainIndex(chainIndexes[n]);
    res.push_back(std::move(copy));
  }
  return res;
}

// Gives the sample count of each input, in input order, or an empty list when the mode has no
// batch dimension. Callers must test for the empty list before reading an element.
std::vector<int> HeModel::getNumBatchElements(const CInputs& inputs) const
{
  validateAnyInit();
  std::vector<int> res;
  if (!mode.hasInputsBatchDim())
    return res;
  const int d = *mode.getInputsBatchDim();
  for (const auto& in : inputs) {
    in->getShape().validateDimExists(d);
    res.push_back(in->getShape().getDim(d).getOriginalSize());
  }
  return res;
}

HeModel::CInputs HeModel::reinterpretInputs(const CInputs& inputs) const
{
  validateAnyInit();
  if (!mode.hasInputsBatchDim())
    return inputs;
  const int d = *mode.getInputsBatchDim();
  CInputs res;
  res.reserve(inputs.size());
  for (const auto& in : inputs) {
    const TTDim& dim = in->getShape().getDim(d);
    // The number of samples the tiles along this dimension can hold. Two tiles of 64 slots give
    // 128, so an input of 100 samples is declared as 128, and one of 128 is passed on without a
    // copy.
    const int capacity = dim.getExternalSize() * dim.getTileSize();
    if (dim.getOriginalSize() == capacity) {
      res.push_back(in);
      continue;
    }
    auto copy = std::make_shared<CTileTensor>(*in);
    copy->reinterpretOriginalSize(d, capacity);
    res.push_back(std::move(copy));
  }
  return res;
}

HeModel::CInputs HeModel::reinterpretOutputs(const CInputs& outputs,
                                             const std::vector<int>& numBatchElements) const
{
  validateAnyInit();
  always_assert(outputsHeTensorMetadata.size() > 0);
  // An output without a batch dimension has nothing to narrow. The assertion admits this only for
  // a model in fit mode.
  if (!outputsHeTensorMetadata.at(0).getPackedBatchDim().has_value()) {
    always_assert(isFitMode());
    return outputs;
  }
  always_assert(outputs.size() == numBatchElements.size());
  CInputs res;
  res.reserve(outputs.size());
  for (std::size_t n = 0; n < outputs.size(); ++n) {
    // Looked up for each output, since the batch dimension may sit at a different place in each.
    const std::optional<int> optOutputBatchDim = outputsHeTensorMetadata.at(n).getPackedBatchDim();
    always_assert(optOutputBatchDim.has_value());
    const int b = *optOutputBatchDim;
    if (outputs[n]->getShape().getDim(b).getOriginalSize() == numBatchElements[n]) {
      res.push_back(outputs[n]);
      continue;
    }
    auto copy = std::make_shared<CTileTensor>(*outputs[n]);
    copy->reinterpretOriginalSize(b, numBatchElements[n]);
    res.push_back(std::move(copy));
  }
  return res;
}

} // namespace norvanta
