// The dry run of a candidate profile on a context that only counts operations, and
// the conversion of the counts into the profile's estimated costs.

#include "norvanta/ai/compile/HeProfileOptimizer.h"
#include "norvanta/ai/compile/ProfileSearcher.h"

#include "norvanta/ai/HeModel.h"
#include "norvanta/ai/ModelIoEncoder.h"
#include "norvanta/ai/PlainModel.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/MeasuresCompletion.h"
#include "norvanta/hebase/counting/EmptyContext.h"
#include "norvanta/hebase/RunStats.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/ParallelIteration.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/EncryptedData.h"
#include "norvanta/math/tiletensor/GenericPackingUtils.h"

#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>

namespace norvanta {

// Runs a candidate profile on a context that counts operations and converts the counts into times,
// memory and latency. runSimulation takes initialisation, input preparation, the run and
// decryption in that order, each through a counted phase that yields its statistics and widens one
// shared range of chain indexes. The lowest index reached before decryption gives the depth
// consumed and the offset at which all is priced. checkMeasured then turns away candidates without
// cost figures, populateMeasures fills the profile's measures, and getPredictCheckMemory may raise
// the peak. A candidate that fails on the way yields false, in several cases with a stored reason.
HeProfileOptimizer::StatsPtr HeProfileOptimizer::countPhase(
    const std::shared_ptr<EmptyContext>& context, const std::function<void()>& phase,
    ChainIndexRange& range, bool widenMax)
{
  // Tracking is switched on just around the phase, so that its statistics hold its own operations
  // and can be priced apart from the others.
  context->startOperationCountTrack();
  phase();
  context->stopOperationCountTrack();
  const std::shared_ptr<RunStats> stats = context->getRunStats();
  const int lo = stats->getMinChainIndex();
  const int hi = stats->getMaxChainIndex();
  // -1 means that no phase has set the bound yet. Later phases only widen it: a minimum of 8
  // followed by a phase reaching down to 5 becomes 5.
  if (range.min == -1 || range.min > lo)
    range.min = lo;
  if (widenMax && (range.max == -1 || range.max < hi))
    range.max = hi;
  return stats;
}

// Returns whether the candidate is usable. On false the profile may already be partly filled in,
// so its measures must not be relied on. `shape` may be null, when the caller does not need the
// run's parallel width and levels.
bool ProfileSearcher::runSimulation(const std::shared_ptr<EmptyContext>& context,
                                    HeProfile& profile, const ModelMode& mode,
                                    RunShape* shape)
{
  const int numSlots = profile.tileLayout.getNumSlotsInTile();
  ChainIndexRange range;
  DryRunRecord record;
  // The context is configured completely before the model, the encoder and the data are created on
  // it.
  context->setEstimatedMeasures(opt.estimatedMeasures);
  context->imitateTraits(he->getTraits());
  context->init(profile.heConfReq);
  context->enableAbort();
  context->setDefaultDevice(heRunReq.optimizedDevice, 0, heRunReq.hybridDeviceUtilization);
  context->trackLiveTiles();
  // The model's marked parallel iterations report to the live tiles: the dry run runs
  // them one at a time on this thread.
  struct Observed
  {
    ParallelIteration::Observer* previous;
    explicit Observed(ParallelIteration::Observer* o) : previous(ParallelIteration::observe(o)) {}
    // Restores the previous observer on each way out of the function, early returns and exceptions
    // included, so that none stays registered for live tiles that may be gone.
    ~Observed() { ParallelIteration::observe(previous); }
  } observed(context->getLiveTileMemory().get());

  const std::shared_ptr<HeModel> heModel = plain.getEmptyHeModel(*context);
  record.init = HeProfileOptimizer::countPhase(
      context,
      [&] {
        if (heRunReq.modelEncrypted)
          heModel->encodeEncrypt(plain, profile, {});
        else
          heModel->encode(plain, profile, {});
      },
      range);
  if (!heModel->isInitialized())
    return false;

  const FitHyperParams& fitHp = plain.getHyperParams().fitHyperParams;
  const int numBatches = fitHp.numberOfIterations();
  // The casts turn a negative count into a huge unsigned one, so it meets these assertions as well
  // instead of passing for a single batch.
  if (static_cast<uint64_t>(static_cast<int64_t>(numBatches)) > 1) {
    always_assert(plain.isFitMode());
    always_assert(mode.hasInputsBatchDim());
    always_assert(plain.getHyperParams().fitHyperParams.fitBatchSize().has_value());
  }
  int batchSize = 0;
  std::optional<int> numSamples;
  if (mode.hasInputsBatchDim()) {
    const int d = *mode.getInputsBatchDim();
    profile.tileLayout.validateDimExists(d);
    batchSize = opt.plan.getSamplesPerBatch(profile.tileLayout.getDim(d).getTileSize());
    // The total over all batches: 32 samples per batch and 3 batches make 96. It stays empty for a
    // mode without a batch dimension.
    numSamples = batchSize * numBatches;
  }

  auto ioEncoder = std::make_shared<ModelIoEncoder>(*heModel);
  EncryptedData inputs(*context);
  std::vector<std::shared_ptr<const CTileTensor>> genericInputs;
  // The inputs come by exactly one of three ways, and each must leave one batch per iteration in
  // `inputs`, which is asserted afterwards.
  if (heRunReq.useAesInputs) {
    opt.prepareAesInputs(context, *ioEncoder, numSamples, inputs, record, range);
  } else if (heRunReq.useGenericPackingInputs) {
    opt.prepareGenericPackingInputs(context, *ioEncoder, numSamples, inputs, genericInputs,
                                    record, mode, profile, range);
  } else {
    // Random values will do, because the dry run is made for its operation counts and not for its
    // results.
    record.encryptInput = HeProfileOptimizer::countPhase(
        context,
        [&] {
          // The batches hold the plan's samples, as the layout was priced for them.
          if (numSamples.has_value())
            ioEncoder->encodeEncryptRandomBatches(inputs, static_cast<size_t>(numBatches),
                                                  batchSize);
          else
            ioEncoder->encodeEncryptRandomInputs(inputs, static_cast<size_t>(numBatches));
        },
        range);
  }
  always_assert(inputs.getNumBatches() == static_cast<uint64_t>(numBatches));
  EncryptedData outputs(*context);

  // Fitting leaves `outputs` empty, since its result is the model itself; the decryption further
  // down makes the same distinction.
  record.run = HeProfileOptimizer::countPhase(
      context,
      [&] {
        if (plain.isFitMode())
          heModel->fit(inputs, nullptr);
        else
          heModel->predict(outputs, inputs);
      },
      range);
  // Checked here and again after the decryption, because each counted phase can raise the maximum.
  HeProfileOptimizer::validateMaxChainIndex(range.max, profile.baseChainIndex);

  // Judged before any key is made: values a bootstrap cannot keep come out wrong
  // without a word.
  std::optional<BootstrapRangeReport> bootstrapReport;
  if (profile.heConfReq.automaticBootstrapping) {
    bootstrapReport = heModel->describeBootstraps(*he, profile.heConfReq);
    // Only a range known to be exceeded rejects the candidate. Other statuses go on and are
    // recorded in the measures at the end.
    if (bootstrapReport->status == BootstrapRangeReport::OUTSIDE) {
      // Within this block the name hides the chain index range declared above.
      std::ostringstream range;
      range << bootstrapReport->range;
      const std::string& unscaled = bootstrapReport->unscaledBecause;
      storeReason("Bootstrapping would lose the values of the model: " +
                      bootstrapReport->describeOutside() + ", beyond [-" + range.str() + ", " +
                      range.str() + "], the range " + opt.contextCode() + "'s bootstrap keeps" +
                      (unscaled.empty() ? std::string()
                                        : " (the plan scales no network with layer " + unscaled +
                                              ")") +
                      ". Scale these layers down (their weights, and the next layer's up), or "
                      "compile without bootstrapping",
                  profile.tileLayout);
      return false;
    }
  }

  // Stays 0 with automatic bootstrapping, where chain indexes are priced as they were counted.
  int chainIndexOffset = 0;
  if (!context->getHeConfigRequirement().automaticBootstrapping) {
    const int base = profile.baseChainIndex;
    ModelMeasures& m = profile.measures;
    // With a base index of 12 and a lowest index of 5, the model consumed 7 levels.
    m.chainIndexConsumedByModel = base - range.min;
    const int previous = m.chainIndexConsumedTotal;
    // Adds what the profile had already recorded, where -1 stands for nothing: 7 on top of an
    // earlier 3 makes 10. The feasibility test below comes after this, when the total is up to
    // date.
    m.chainIndexConsumedTotal = base - range.min + (previous != -1 ? previous : 0);
    if (!isModelDepthFeasible(profile))
      return false;
    // Cost as if the model had started just as many levels above the bottom as it
    // consumed.
    context->setChainIndexOffset(range.min);
    // With an offset of 5, an operation counted at index 12 is priced at 7, and one at the lowest
    // index at 0.
    chainIndexOffset = range.min;
  }

  if (plain.isFitMode()) {
    record.decryptModel =
        HeProfileOptimizer::countPhase(context, [&] { heModel->decryptDecode(); }, range);
  } else {
    always_assert(outputs.getNumBatches() == static_cast<uint64_t>(numBatches));
    record.decryptOutput = HeProfileOptimizer::countPhase(
        context, [&] { ioEncoder->decryptDecodeOutputs(outputs); }, range);
  }
  HeProfileOptimizer::validateMaxChainIndex(range.max, profile.baseChainIndex);
  if (mode.hasInputsBatchDim())
    profile.optimalBatchSize = batchSize;

  // A run the backend's measures cannot price (a bootstrap on a backend whose
  // measures hold no bootstrap time, say) rules this candidate out with a reason,
  // rather than ending the whole search.
  std::vector<std::pair<StatsPtr, int>> priced = {
      {record.init, chainIndexOffset},       {record.packAes, chainIndexOffset},
      {record.adjustGeneric, chainIndexOffset}, {record.run, chainIndexOffset},
      {record.decryptModel, chainIndexOffset}, {record.decryptOutput, chainIndexOffset},
      {record.encryptInput, chainIndexOffset}};
  for (const StatsPtr& s : record.decryptAes)
    priced.emplace_back(s, chainIndexOffset);
  // Done before the pricing, so that all operations without a figure are named together instead of
  // failing at the first.
  if (!checkMeasured(profile, priced))
    return false;
  const auto uncovered = [&](const std::exception& e) {
    storeReason(opt.contextCode() + "'s measures on this machine do not price this run " +
                    opt.describeRequirement(profile.heConfReq) + ": " +
                    MeasuresCompletion::keysInWords(e.what()),
                profile.tileLayout);
    return false;
  };
  // std::out_of_range derives from std::logic_error and not from std::runtime_error, so it needs
  // its own handler. Exceptions of other kinds still leave the function.
  try {
    opt.populateMeasures(profile, numSlots, chainIndexOffset, heModel, inputs, genericInputs,
                         outputs, record);
  } catch (const std::runtime_error& e) {
    return uncovered(e);
  } catch (const std::out_of_range& e) {
    return uncovered(e);
  }
  // The tiles' part of the peak; finalizeProfile adds the context, whose size
  // depends on the requirement it settles.
  // What a run's threads hold at once: the iterations of its parallel loops side by side.
  // A pool that keeps each size of tile (SEAL's) holds the most of each at once, each
  // size's own high-water mark, where memory that the allocator reuses for any size
  // (glibc's, Go's) holds the most of all sizes at once.
  const std::shared_ptr<LiveTileMemory>& live = context->getLiveTileMemory();
  profile.measures.peakMemory = opt.keepsPoolBySize(profile.heConfReq)
                                    ? live->pooledPeak(chainIndexOffset, opt.runThreads)
                                    : live->concurrentPeak(chainIndexOffset, opt.runThreads);
  if (shape != nullptr) {
    shape->parallelItems = live->widestLoop();
    // Where a thread takes its workspace: the products and key switches of the run.
    std::set<int> at;
    // Phases that did not run have null statistics. Levels are stored less the offset, so a
    // rotation at index 9 with an offset of 5 is noted as 4, and the set leaves them ascending and
    // without duplicates.
    for (const StatsPtr& s : {record.init, record.run, record.decryptModel})
      if (s)
        for (int c = std::max(range.min, 0); c <= range.max; ++c)
          for (RunStats::OperationType op : {RunStats::MULTIPLY_RAW, RunStats::SQUARE_RAW,
                                             RunStats::RELINEARIZE, RunStats::ROTATE,
                                             RunStats::CONJUGATE})
            if (s->getOperationCount(op, c) > 0)
              at.insert(c - chainIndexOffset);
    shape->workLevels.assign(at.begin(), at.end());
  }
  // A limit at the stated peak never refuses the prediction that the peak states: the
  // peak holds what predict's own check counts, whose rule may count more tiles than the
  // dry run held (each the size of an input tile, while the run's drop levels).
  if (profile.measures.peakMemory >= 0)
    profile.measures.peakMemory =
        std::max(profile.measures.peakMemory,
                 opt.getPredictCheckMemory(profile, numSlots, chainIndexOffset, *heModel, inputs));
  // Must follow populateMeasures, which counts the bootstraps. A run that turned out to need none
  // keeps its range status and precision bound untouched.
  if (bootstrapReport && profile.measures.bootstraps > 0) {
    ModelMeasures& m = profile.measures;
    // Candidates outside the range were rejected above, so whatever is not within it here could
    // not be checked.
    m.bootstrapRange = bootstrapReport->status == BootstrapRangeReport::WITHIN
                           ? ModelMeasures::BOOTSTRAP_RANGE_CHECKED
                           : ModelMeasures::BOOTSTRAP_RANGE_UNCHECKED;
    m.precisionBound = bootstrapReport->precisionBound;
  }
  return validateMeasures(profile);
}

// Looks up each time key of the given statistics in the estimated measures and returns false, with
// a reason, if one is absent. It goes through all of them before deciding, so the reason lists
// every operation concerned.
bool ProfileSearcher::checkMeasured(const HeProfile& profile,
                                    const std::vector<std::pair<StatsPtr, int>>& priced)
{
  std::set<std::string> missing;
  for (const auto& [stats, offset] : priced) {
    // A phase that did not run has nothing to price.
    if (!stats)
      continue;
    for (const std::string& key : stats->getTimeKeys(offset))
      if (opt.estimatedMeasures.count(key) == 0) {
        // "time.<operation>.<slots>.<chain index>"
        const size_t a = key.find('.') + 1;
        // Takes the part between the first two dots: "time.ROTATE.8192.5" gives "ROTATE". The set
        // names an operation once, however many chain indexes lack a figure.
        missing.insert(key.substr(a, key.find('.', a) - a));
      }
  }
  if (missing.empty())
    return true;
  std::string ops;
  for (const std::string& op : missing)
    ops += (ops.empty() ? "" : ", ") + op;
#pragma omp critical(updateErrors)
  unmeasured.insert(missing.begin(), missing.end());
  // Has to stay outside the critical section above: storeReason enters the one of the same name
  // itself, and a thread that enters a named critical section it already holds deadlocks.
  storeReason(opt.contextCode() + "'s measures on this machine hold no cost of " + ops + " at " +
                  std::to_string(profile.heConfReq.numSlots) +
                  " slots or any other, so the candidate cannot be priced " +
                  opt.describeRequirement(profile.heConfReq),
              profile.tileLayout);
  return false;
}

// Fills the profile's measures from the recorded phases. Unless it bootstraps or has an explicit
// configuration, the profile must already hold the total of consumed chain indexes, which
// runSimulation sets. The order inside matters too: throughput and latency read the times and
// memory sizes computed before them.
void HeProfileOptimizer::populateMeasures(
    HeProfile& profile, int numSlots, int chainIndexOffset, const std::shared_ptr<HeModel>& heModel,
    const EncryptedData& inputs, const std::vector<std::shared_ptr<const CTileTensor>>& genericInputs,
    const EncryptedData& outputs, const DryRunRecord& record) const
{
  ModelMeasures& m = profile.measures;
  int inputOffset = chainIndexOffset;
  if (heRunReq.useGenericPackingInputs && !profile.heConfReq.bootstrappable) {
    always_assert(heRunReq.explicitHeConfReq.has_value());
    always_assert(!genericInputs.empty());
    // Generic inputs are shifted to the chain index that GenericPackingUtils gives for the
    // explicit configuration: inputs at index 9 against 7 there give an offset of 2. The input
    // encryption and the input memory both use it.
    inputOffset = genericInputs.front()->getChainIndex() -
                  GenericPackingUtils::getChainIndex(*heRunReq.explicitHeConfReq);
  }
  // Priced for the context the profile will make, of the depth the run consumed: its
  // parameters may price operations otherwise than those measured.
  HeConfigRequirement priced = profile.heConfReq;
  // Only the copy is changed, and only where the depth is still open. A run that consumed 7 levels
  // in total is priced for a depth of 7, while a bootstrapping or explicit configuration keeps its
  // own.
  if (!priced.automaticBootstrapping && !heRunReq.explicitHeConfReq.has_value())
    priced.multiplicationDepth = m.chainIndexConsumedTotal;
  const std::map<std::string, int64_t> timeMeasures =
      he->adjustEstimatedMeasures(priced, estimatedMeasures);
  const auto time = [&](const StatsPtr& s, int offset) {
    return s->getTotalCpuTime(timeMeasures, offset);
  };
  // Here and below, a phase that was not recorded leaves its measure as it was, so that "not
  // measured" stays distinct from a cost of 0.
  if (record.init)
    m.initModelCpuTime = time(record.init, chainIndexOffset);
  if (!record.decryptAes.empty()) {
    int64_t sum = 0;
    for (const StatsPtr& s : record.decryptAes)
      sum += time(s, chainIndexOffset);
    m.decryptAesInputCpuTime = sum;
  }
  if (record.packAes)
    m.packAesInputCpuTime = time(record.packAes, chainIndexOffset);
  if (record.adjustGeneric)
    m.adjustGenericInputCpuTime = time(record.adjustGeneric, chainIndexOffset);
  // The encryption alone takes the input offset, which differs from the common one only for
  // generic packing.
  if (record.encryptInput)
    m.encryptInputCpuTime = time(record.encryptInput, inputOffset);
  if (record.run) {
    if (plain.isFitMode())
      m.fitCpuTime = time(record.run, chainIndexOffset);
    else
      m.predictCpuTime = time(record.run, chainIndexOffset);
  }
  if (record.decryptModel)
    m.decryptModelCpuTime = time(record.decryptModel, chainIndexOffset);
  if (record.decryptOutput)
    m.decryptOutputCpuTime = time(record.decryptOutput, chainIndexOffset);

  // The figures the times read, and the tiles' sizes at the chain indexes they ran at.
  std::set<std::string> pricedKeys;
  const auto read = [&](const StatsPtr& s, int offset) {
    if (!s)
      return;
    for (const std::string& key : s->getTimeKeys(offset)) {
      pricedKeys.insert(key);
      // Keeps the slots and the chain index with the leading dot: "time.ROTATE.8192.5" gives
      // ".8192.5", from which "size.ctile.8192.5" and its ptile counterpart are made.
      const std::string tail = key.substr(key.find('.', key.find('.') + 1));
      pricedKeys.insert("size.ctile" + tail);
      pricedKeys.insert("size.ptile" + tail);
    }
  };
  for (const StatsPtr& s : record.decryptAes)
    read(s, chainIndexOffset);
  for (const StatsPtr& s : {record.init, record.packAes, record.adjustGeneric, record.run,
                            record.decryptModel, record.decryptOutput})
    read(s, chainIndexOffset);
  read(record.encryptInput, inputOffset);
  profile.estimatedFigures = describeEstimated(pricedKeys);
  profile.measuresCalibration = measuresCalibrationText;

  // Samples per second, from a time in microseconds: 32 samples in each of 3 batches over 2000000
  // microseconds give 48. Skipped when no batch size was recorded.
  if (profile.optimalBatchSize != -1)
    m.throughput = static_cast<double>(profile.optimalBatchSize) *
                   static_cast<double>(inputs.getNumBatches()) * 1000000.0 /
                   static_cast<double>(plain.isFitMode() ? m.fitCpuTime : m.predictCpuTime);

  // Bootstraps and rotations are gathered from the input preparation and the run; initialisation,
  // encryption of plain inputs and final decryption are left out.
  std::vector<StatsPtr> counted = record.decryptAes;
  counted.push_back(record.run);
  counted.push_back(record.packAes);
  counted.push_back(record.adjustGeneric);
  m.bootstraps = 0;
  // Collected in a set, so that usedRotations comes out sorted and names a rotation shared by
  // several phases once.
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

  // Sizes each tensor at the level it will have after the shift: one at index 9 with an offset of
  // 5 is sized as a tile of index 4.
  const auto tensorsMemory = [&](const std::vector<std::shared_ptr<const CTileTensor>>& items,
                                 int offset) {
    int64_t sum = 0;
    for (const auto& t : items)
      sum += getCTilesMemory(t->getNumUsedTiles(), t->getChainIndex() - offset, numSlots);
    return sum;
  };
  // With AES inputs the input memory is not touched here. Otherwise it is reset first, because the
  // loops add to it.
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

  // Latency is only defined for prediction on inputs that are not AES encrypted, which the
  // assertions enforce.
  if (heRunReq.hasSystemSpec) {
    always_assert(!plain.isFitMode());
    always_assert(!heRunReq.useAesInputs);
    // CPU time is divided by the assumed speedup: 600 for encryption and 200 for decryption at a
    // speedup of 4 give 200.
    m.clientLatency = static_cast<int64_t>(
        static_cast<double>(m.decryptOutputCpuTime + m.encryptInputCpuTime) /
        heRunReq.clientParallelizationSpeedup);
    m.serverLatency = static_cast<int64_t>(static_cast<double>(m.predictCpuTime) /
                                           heRunReq.serverParallelizationSpeedup);
    // The factor is 100000 by design of the measured upload speeds.
    m.clientUploadTime = m.inputMemory * 100000 / heRunReq.clientUploadSpeed;
    // Multiplied before dividing, because these are integers: 3 * 100000 / 200000 gives 1, where
    // dividing first would give 0.
    m.serverUploadTime = m.outputMemory * 100000 / heRunReq.serverUploadSpeed;
    // A plain sum, which treats client work, server work and both transfers as following one
    // another without overlap.
    m.latency = m.clientLatency + m.serverLatency + m.clientUploadTime + m.serverUploadTime;
  }
}

// Estimates the memory that predict's own check counts: the model, the first batch and the extra
// tiles, each priced as an average input tile. A model of 5000, 4 input tiles of 400 bytes
// together and 10 extra tiles give 5000 + 400 + 1000 = 6400. It returns -1 when there is no
// estimate, which leaves the caller's maximum unchanged.
int64_t HeProfileOptimizer::getPredictCheckMemory(const HeProfile& profile, int numSlots,
                                                  int chainIndexOffset, const HeModel& heModel,
                                                  const EncryptedData& inputs) const
{
  if (plain.isFitMode() || heRunReq.useAesInputs || heRunReq.useGenericPackingInputs ||
      inputs.getNumBatches() == 0)
    return -1;
  const ModelMeasures& m = profile.measures;
  // Both figures come from populateMeasures, so this must be called after it.
  if (m.inputMemory <= 0 || m.modelMemory < 0)
    return -1;
  const std::vector<std::shared_ptr<const CTileTensor>> items = inputs.getBatch(0).getItems();
  int64_t tiles = 0, bytes = 0;
  try {
    for (const auto& t : items) {
      tiles += t->getNumUsedTiles();
      bytes += getCTilesMemory(t->getNumUsedTiles(), t->getChainIndex() - chainIndexOffset,
                               numSlots);
    }
  } catch (const std::out_of_range&) {
    // A tile size that cannot be looked up means no estimate here, not a rejected candidate.
    return -1;
  }
  // Also keeps the division below from dividing by zero.
  if (tiles <= 0 || bytes <= 0)
    return -1;
  // Widened before the multiplication, so that the product of tiles and bytes is formed in 64
  // bits.
  const auto check =
      static_cast<int64_t>(heModel.getEstimatedPredictTiles(items, runThreads)) * (bytes / tiles);
  return m.modelMemory + bytes + check;
}

} // namespace norvanta
