// The dry run of a candidate profile on a context that only counts operations, and
// the conversion of the counts into the profile's estimated costs.

#include "norvanta/ai/HeProfileOptimizer.h"

#include "norvanta/ai/BatchUtils.h"
#include "norvanta/ai/HeModel.h"
#include "norvanta/ai/ModelIoEncoder.h"
#include "norvanta/ai/PlainModel.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/mockup/EmptyContext.h"
#include "norvanta/hebase/mockup/RunStats.h"
#include "norvanta/hebase/utils/AlwaysAssert.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/EncryptedData.h"
#include "norvanta/math/tiletensor/GenericPackingUtils.h"

#include <set>
#include <stdexcept>

namespace norvanta {

void HeProfileOptimizer::startSimulationStep(const std::shared_ptr<EmptyContext>& context)
{
  context->startOperationCountTrack();
}

// Ends the counting and widens the caller's chain index range by this step's range, so passing the
// same two variables through several steps yields their overall range. A -1 means that no step has
// been recorded: from -1 and -1, a step over 5 to 9 gives 5 and 9, and a later one over 3 to 7
// gives 3 and 9.
void HeProfileOptimizer::stopSimulationStep(const std::shared_ptr<EmptyContext>& context,
                                            int& minChainIndex, int& maxChainIndex)
{
  context->stopOperationCountTrack();
  const std::shared_ptr<RunStats> stats = context->getRunStats();
  const int lo = stats->getMinChainIndex();
  const int hi = stats->getMaxChainIndex();
  if (minChainIndex == -1 || minChainIndex > lo)
    minChainIndex = lo;
  if (maxChainIndex == -1 || maxChainIndex < hi)
    maxChainIndex = hi;
}

// Drops the step's maximum into a local, for steps that should lower the caller's minimum without
// touching its maximum.
void HeProfileOptimizer::stopSimulationStep(const std::shared_ptr<EmptyContext>& context,
                                            int& minChainIndex)
{
  int maxChainIndex = -1;
  stopSimulationStep(context, minChainIndex, maxChainIndex);
}

// Runs the model's phases in order (encoding, input preparation, fit or predict, decryption),
// keeps the statistics of each phase apart, and prices them at the end. False means the candidate
// is rejected; the profile may by then already hold consumed chain indexes, a batch size or some
// of the measures.
bool HeProfileOptimizer::runSimulation(const std::shared_ptr<EmptyContext>& context,
                                       HeProfile& profile, const ModelMode& mode) const
{
  const int numSlots = profile.tileLayout.getNumSlotsInTile();
  int minCI = -1;
  int maxCI = -1;
  context->setEstimatedMeasures(estimatedMeasures);
  context->imitateTraits(he->getTraits());
  context->init(profile.heConfReq);
  context->enableAbort();
  context->setDefaultDevice(heRunReq.optimizedDevice, 0, heRunReq.hybridDeviceUtilization);

  const std::shared_ptr<HeModel> heModel = plain.getEmptyHeModel(*context);
  startSimulationStep(context);
  if (heRunReq.modelEncrypted)
    heModel->encodeEncrypt(plain, profile, {});
  else
    heModel->encode(plain, profile, {});
  stopSimulationStep(context, minCI, maxCI);
  const StatsPtr initStats = context->getRunStats();
  // Encoding can leave the model uninitialised, which rejects the candidate before inputs are
  // made.
  if (!heModel->isInitialized())
    return false;

  const FitHyperParams& fitHp = plain.getHyperParams().fitHyperParams;
  const int numBatches = fitHp.numberOfIterations();
  // More than one batch is accepted only when training, with a batch dimension and a fit batch
  // size. The unsigned cast makes a negative count huge, so it meets the same assertions.
  if (static_cast<uint64_t>(static_cast<int64_t>(numBatches)) > 1) {
    always_assert(plain.isFitMode());
    always_assert(mode.hasInputsBatchDim());
    always_assert(plain.getHyperParams().fitHyperParams.fitBatchSize().has_value());
  }
  int batchSize = 0;
  std::optional<int> numSamples;
  if (mode.hasInputsBatchDim()) {
    const int d = *mode.getInputsBatchDim();
    // Checked before getDim below reads the tile size of that dimension.
    profile.tileLayout.validateDimExists(d);
    batchSize = BatchUtils::computeBatchSizeForRandomGeneration(
        plain.isFitMode(), fitHp.fitBatchSize(), profile.tileLayout.getDim(d).getTileSize(),
        plain.getRequirementForFixedBatchSize());
    // Samples over the whole run: a batch size of 16 and 10 iterations give 160. Without a batch
    // dimension it stays empty and the batch size stays 0.
    numSamples = batchSize * numBatches;
  }

  auto ioEncoder = std::make_shared<ModelIoEncoder>(*heModel);
  EncryptedData inputs(*context);
  // Statistics of a phase that does not run stay null or empty, and populateMeasures then leaves
  // the matching measure as it was.
  std::vector<StatsPtr> decryptAesStats;
  StatsPtr packAesStats;
  StatsPtr encryptInputStats;
  StatsPtr adjustGenericStats;
  std::vector<std::shared_ptr<const CTileTensor>> genericInputs;
  // Both special input forms receive only the running minimum, so the highest chain index of their
  // preparation takes no part in the maximum checks below.
  if (heRunReq.useAesInputs) {
    prepareAesInputs(context, *ioEncoder, numSamples, inputs, decryptAesStats, packAesStats,
                     minCI);
  } else if (heRunReq.useGenericPackingInputs) {
    prepareGenericPackingInputs(context, *ioEncoder, numSamples, inputs, genericInputs,
                                encryptInputStats, adjustGenericStats, mode, profile, minCI);
  } else {
    startSimulationStep(context);
    ioEncoder->encodeEncryptRandomInputs(inputs, static_cast<size_t>(numBatches));
    stopSimulationStep(context, minCI, maxCI);
    encryptInputStats = context->getRunStats();
  }
  always_assert(inputs.getNumBatches() == static_cast<uint64_t>(numBatches));
  EncryptedData outputs(*context);

  startSimulationStep(context);
  if (plain.isFitMode())
    heModel->fit(inputs, nullptr);
  else
    heModel->predict(outputs, inputs);
  stopSimulationStep(context, minCI, maxCI);
  const StatsPtr runStats = context->getRunStats();
  // Checked here and again after decryption, because the running maximum can still grow in that
  // phase.
  validateMaxChainIndex(maxCI, profile.baseChainIndex);

  int chainIndexOffset = 0;
  if (!context->getHeConfigRequirement().automaticBootstrapping) {
    const int base = profile.baseChainIndex;
    ModelMeasures& m = profile.measures;
    // The minimum covers encoding and input preparation as well as the run. With a base of 12 and
    // a minimum of 3, the model consumed 9; a previous total of 2 makes the new total 11, while -1
    // counts as nothing consumed before.
    m.chainIndexConsumedByModel = base - minCI;
    const int previous = m.chainIndexConsumedTotal;
    m.chainIndexConsumedTotal = base - minCI + (previous != -1 ? previous : 0);
    if (!isModelDepthFeasible(profile))
      return false;
    // Cost as if the model had started just as many levels above the bottom as it
    // consumed.
    context->setChainIndexOffset(minCI);
    // In that example the offset is 3, so work done at index 12 is priced at 9 and work at 3 is
    // priced at 0. With automatic bootstrapping the offset stays 0.
    chainIndexOffset = minCI;
  }

  StatsPtr decryptModelStats;
  StatsPtr decryptOutputStats;
  // Training has a fitted model to decrypt, whereas prediction has output batches, one for each
  // input batch.
  if (plain.isFitMode()) {
    startSimulationStep(context);
    heModel->decryptDecode();
    stopSimulationStep(context, minCI, maxCI);
    decryptModelStats = context->getRunStats();
  } else {
    always_assert(outputs.getNumBatches() == static_cast<uint64_t>(numBatches));
    startSimulationStep(context);
    ioEncoder->decryptDecodeOutputs(outputs);
    stopSimulationStep(context, minCI, maxCI);
    decryptOutputStats = context->getRunStats();
  }
  validateMaxChainIndex(maxCI, profile.baseChainIndex);
  // Must precede populateMeasures, which computes the throughput only when this is not -1.
  if (mode.hasInputsBatchDim())
    profile.optimalBatchSize = batchSize;

  // A run the backend's measures cannot price (a bootstrap on a backend whose
  // measures hold no bootstrap time, say) rules this candidate out with a reason,
  // rather than ending the whole search.
  const auto uncovered = [&](const std::exception& e) {
    // No depth is passed, so the first layout stored under a given text remains its example.
    storeReason("The simulation is not covered by " + contextCode() + " benchmarks " +
                    describeRequirement(profile.heConfReq) + ": " + e.what(),
                profile.tileLayout);
    return false;
  };
  // Two handlers are needed because std::out_of_range derives from std::logic_error and not from
  // std::runtime_error.
  try {
    populateMeasures(profile, numSlots, chainIndexOffset, heModel, inputs, genericInputs, outputs,
                     initStats, encryptInputStats, runStats, decryptModelStats, decryptOutputStats,
                     decryptAesStats, packAesStats, adjustGenericStats);
  } catch (const std::runtime_error& e) {
    return uncovered(e);
  } catch (const std::out_of_range& e) {
    return uncovered(e);
  }
  return validateMeasures(profile);
}

// Turns operation counts into times, then tile counts into memory, and last combines both into
// latencies. The order matters: throughput divides by the run time, and the latencies read the
// times and memory sizes set before them.
void HeProfileOptimizer::populateMeasures(
    HeProfile& profile, int numSlots, int chainIndexOffset, const std::shared_ptr<HeModel>& heModel,
    const EncryptedData& inputs, const std::vector<std::shared_ptr<const CTileTensor>>& genericInputs,
    const EncryptedData& outputs, const StatsPtr& initStats, const StatsPtr& encryptInputStats,
    const StatsPtr& runStats, const StatsPtr& decryptModelStats,
    const StatsPtr& decryptOutputStats, const std::vector<StatsPtr>& decryptAesStats,
    const StatsPtr& packAesStats, const StatsPtr& adjustGenericStats) const
{
  ModelMeasures& m = profile.measures;
  // Inputs normally share the model's offset. Generically packed ones without bootstrapping get
  // their own, taken from the first tensor: at index 12, with the explicit requirement's packing
  // index at 8, the offset is 4 and the tensor is priced at 8.
  int inputOffset = chainIndexOffset;
  if (heRunReq.useGenericPackingInputs && !profile.heConfReq.bootstrappable) {
    always_assert(heRunReq.explicitHeConfReq.has_value());
    always_assert(!genericInputs.empty());
    inputOffset = genericInputs.front()->getChainIndex() -
                  GenericPackingUtils::getChainIndex(*heRunReq.explicitHeConfReq);
  }
  const auto time = [&](const StatsPtr& s, int offset) {
    return s->getTotalCpuTime(estimatedMeasures, offset);
  };
  if (initStats)
    m.initModelCpuTime = time(initStats, chainIndexOffset);
  if (!decryptAesStats.empty()) {
    // AES decryption may be recorded in several steps, which are added into one measure.
    int64_t sum = 0;
    for (const StatsPtr& s : decryptAesStats)
      sum += time(s, chainIndexOffset);
    m.decryptAesInputCpuTime = sum;
  }
  if (packAesStats)
    m.packAesInputCpuTime = time(packAesStats, chainIndexOffset);
  if (adjustGenericStats)
    m.adjustGenericInputCpuTime = time(adjustGenericStats, chainIndexOffset);
  if (encryptInputStats)
    m.encryptInputCpuTime = time(encryptInputStats, inputOffset);
  if (runStats) {
    if (plain.isFitMode())
      m.fitCpuTime = time(runStats, chainIndexOffset);
    else
      m.predictCpuTime = time(runStats, chainIndexOffset);
  }
  if (decryptModelStats)
    m.decryptModelCpuTime = time(decryptModelStats, chainIndexOffset);
  if (decryptOutputStats)
    m.decryptOutputCpuTime = time(decryptOutputStats, chainIndexOffset);

  // The run time must already be set. A batch size of 16, one batch and a time of 2000000 give 16
  // * 1000000 / 2000000 = 8. Working in double keeps the product from overflowing an integer.
  if (profile.optimalBatchSize != -1)
    m.throughput = static_cast<double>(profile.optimalBatchSize) *
                   static_cast<double>(inputs.getNumBatches()) * 1000000.0 /
                   static_cast<double>(plain.isFitMode() ? m.fitCpuTime : m.predictCpuTime);

  // Model initialisation, input encryption and decryption are left out, so their bootstraps and
  // rotations do not reach the profile.
  std::vector<StatsPtr> counted = decryptAesStats;
  counted.push_back(runStats);
  counted.push_back(packAesStats);
  counted.push_back(adjustGenericStats);
  m.bootstraps = 0;
  // The set removes duplicates and sorts: rotations 4 and 1 in one phase and 1 and 8 in another
  // are stored as 1, 4, 8.
  std::set<int> rotations;
  for (const StatsPtr& s : counted) {
    if (!s)
      continue;
    m.bootstraps += s->getOperationCount(RunStats::BOOTSTRAP) +
                    s->getOperationCount(RunStats::BOOTSTRAP_REAL);
    for (int r : s->getRotations())
      rotations.insert(r);
  }
  m.usedRotations.assign(rotations.begin(), rotations.end());

  m.modelMemory = heModel->getEstimatedModelMemoryUsageBytes();

  const auto tensorsMemory = [&](const std::vector<std::shared_ptr<const CTileTensor>>& items,
                                 int offset) {
    // Tiles are sized at their shifted chain index: 3 used tiles at index 7 with offset 3 count as
    // 3 tiles at index 4.
    int64_t sum = 0;
    for (const auto& t : items)
      sum += getCTilesMemory(t->getNumUsedTiles(), t->getChainIndex() - offset, numSlots);
    return sum;
  };
  // With AES inputs the input memory keeps its earlier value. Generic packing counts the packed
  // tensors instead of the batches given to the model.
  if (!heRunReq.useAesInputs) {
    m.inputMemory = 0;
    if (heRunReq.useGenericPackingInputs)
      m.inputMemory += tensorsMemory(genericInputs, inputOffset);
    else
      for (uint64_t b = 0; b < inputs.getNumBatches(); ++b)
        m.inputMemory += tensorsMemory(inputs.getBatch(b).getItems(), inputOffset);
  }
  if (!plain.isFitMode()) {
    m.outputMemory = 0;
    for (uint64_t b = 0; b < outputs.getNumBatches(); ++b)
      m.outputMemory += tensorsMemory(outputs.getBatch(b).getItems(), chainIndexOffset);
  }

  // Latencies are defined for prediction without AES inputs only. Decryption of 300 plus
  // encryption of 500 at a client speedup of 4 gives a client latency of 200; the cast drops any
  // fraction.
  if (heRunReq.hasSystemSpec) {
    always_assert(!plain.isFitMode());
    always_assert(!heRunReq.useAesInputs);
    m.clientLatency = static_cast<int64_t>(
        static_cast<double>(m.decryptOutputCpuTime + m.encryptInputCpuTime) /
        heRunReq.clientParallelizationSpeedup);
    m.serverLatency = static_cast<int64_t>(static_cast<double>(m.predictCpuTime) /
                                           heRunReq.serverParallelizationSpeedup);
    // The factor is 100000 by design of the measured upload speeds.
    m.clientUploadTime = m.inputMemory * 100000 / heRunReq.clientUploadSpeed;
    // The server's upload carries the outputs, as the client's carries the inputs.
    m.serverUploadTime = m.outputMemory * 100000 / heRunReq.serverUploadSpeed;
    // A plain sum: computing and transfers count as following one another, with no overlap.
    m.latency = m.clientLatency + m.serverLatency + m.clientUploadTime + m.serverUploadTime;
  }
}

} // namespace norvanta
