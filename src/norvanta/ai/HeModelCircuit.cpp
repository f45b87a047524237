/*
 * Turns a model's predict into a recorded, optimized and scheduled circuit, and runs later
 * predictions from that schedule. initCircuit encodes a second, regular model on a recording
 * context, runs its predict once on random input, and derives from it a schedule, a cache of
 * constants and an input/output encoder. initCircuitRunner then builds the runner over these
 * members, so they must be in place first. runCircuit passes its tensor in and out under the
 * labels "input" and "output" that the recording gave. The calls share one runner, so a mutex lets
 * one run through at a time.
 */
#include "norvanta/ai/HeModel.h"
#include "norvanta/ai/ModelIoEncoder.h"
#include "norvanta/ai/PlainModel.h"
#include "norvanta/circuit/BuildMtileOnCpuScheduler.h"
#include "norvanta/circuit/CircuitOptimizerAddScalar0.h"
#include "norvanta/circuit/CircuitOptimizerMergeNodes.h"
#include "norvanta/circuit/CircuitOptimizerMoveSetCI.h"
#include "norvanta/circuit/CircuitOptimizerReplaceMulWithSqr.h"
#include "norvanta/circuit/CircuitOptimizerRotationDependency.h"
#include "norvanta/circuit/CtxtCacheMem.h"
#include "norvanta/circuit/EmbarrassinglyParallelScheduler.h"
#include "norvanta/circuit/HeftScheduler.h"
#include "norvanta/circuit/MultiGpuUtils.h"
#include "norvanta/circuit/PingPongScheduler.h"
#include "norvanta/circuit/Runner.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/circuit/recording/CircuitContext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/InternalFlags.h"
#include "norvanta/base/SafeFileWriter.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/EncryptedData.h"

#include <iostream>
#include <sched.h>
#include <stdexcept>
#include <thread>

namespace norvanta {

namespace {

// The processors this process may run on (its CPU affinity), at least one.
int availableProcessors()
{
  // Pid 0 asks for the affinity mask of the calling thread. The call can fail, for one when the
  // kernel's mask is larger than cpu_set_t, and the count then comes from the hardware.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0)
    return CPU_COUNT(&set);
  // hardware_concurrency may return 0 when the count is unknown, which would leave the caller
  // without a CPU worker.
  return std::max(1u, std::thread::hardware_concurrency());
}

// Names are matched exactly. An empty name selects the single-threaded scheduler, and an unknown
// one throws rather than falling back to it.
std::unique_ptr<circuit::AbstractScheduler> makeScheduler(const std::string& strategy,
                                                          const HeContext& he)
{
  if (strategy.empty())
    return std::make_unique<circuit::SingleThreadRecordedScheduler>();
  if (strategy == "dev_pres")
    return std::make_unique<circuit::DevicePreservingRecordedScheduler>(false);
  if (strategy == "gpu_mem")
    return std::make_unique<circuit::DevicePreservingRecordedScheduler>(true);
  if (strategy == "heft")
    return std::make_unique<circuit::HeftScheduler>(he, VERBOSITY_REGULAR);
  if (strategy == "emb")
    return std::make_unique<circuit::EmbarrassinglyParallelScheduler>();
  if (strategy == "mtiles_on_cpu")
    return std::make_unique<circuit::BuildMtileOnCpuScheduler>(he.slotCount());
  if (strategy == "ping_pong")
    return std::make_unique<circuit::PingPongScheduler>();
  throw std::runtime_error(
      "HeModel::initCircuit - unrecognized circuit scheduling strategy. Given strategy: " +
      strategy);
}

// Each pass works on the circuit as the pass before it left it, so the order here is part of the
// result.
void optimize(circuit::Circuit& cir, const HeContext& he, Verbosity v)
{
  circuit::CircuitOptimizerMoveSetCI(he, v).optimize(cir);
  circuit::CircuitOptimizerMergeNodes(v).optimize(cir);
  circuit::CircuitOptimizerRotationDependency(v).optimize(cir);
  circuit::CircuitOptimizerReplaceMulWithSqr(v).optimize(cir);
  circuit::CircuitOptimizerAddScalar0(v).optimize(cir);
}

} // namespace

// Lists the GPU workers first and then the CPU workers, with ids that start from 0 for each device
// type. Two GPU workers and one thread give GPU 0, GPU 1 and CPU 0.
std::vector<circuit::WorkerMetadata> HeModel::getCircuitWorkers(const HeProfile& profile)
{
  std::vector<circuit::WorkerMetadata> workers;
  for (int i = 0; i < profile.getCircuitGpuWorkers(); ++i)
    workers.emplace_back(DEVICE_GPU, i, profile.getCircuitGpuMemoryLimit());
  // A negative thread count means one worker for each available processor, so -1 with 8 processors
  // gives 8. Zero is taken as it stands and gives no CPU worker.
  const int threads =
      profile.getCircuitNumThreads() < 0 ? availableProcessors() : profile.getCircuitNumThreads();
  for (int i = 0; i < threads; ++i)
    workers.emplace_back(DEVICE_CPU, i, profile.getCircuitMemoryLimit());
  return workers;
}

// Expects the profile and mode to be set already, as initSteps does. The schedule, cache and
// encoder are built in locals and swapped in near the end, so an earlier throw leaves those
// members untouched.
void HeModel::initCircuit(const PlainModel& plain, const PlainInputs& inputs)
{
  if (isFitMode())
    throw std::runtime_error("Fit is not yet supported for a model with circuit optimization");
  const int gpuWorkers = profile.getCircuitGpuWorkers();
  // For 2 GPU workers the list must hold 3 entries. A thread count of -1 on 8 processors would
  // give 10 and be refused below.
  const std::vector<circuit::WorkerMetadata> workers = getCircuitWorkers(profile);
  // The runner hands several GPU workers over only beside exactly one CPU worker, and
  // only with a real context to give the GPU processes.
  if (gpuWorkers >= 2 &&
      (nonMockupContext == nullptr || workers.size() != static_cast<size_t>(gpuWorkers) + 1))
    throw std::runtime_error("Circuit optimization with two or more GPU workers requires a "
                             "non-mockup context and exactly one CPU worker");
  if (gpuWorkers < 2)
    always_assert(nonMockupContext == nullptr);
  std::unique_ptr<circuit::AbstractScheduler> scheduler =
      makeScheduler(profile.getCircuitSchedulingStrategy(), *he);
  // Asked before the recording starts, so an unsuitable strategy fails without the cost of a
  // recorded run.
  if (gpuWorkers >= 2 && !scheduler->supportsMultipleGpus())
    throw std::runtime_error(
        "HeModel::initCircuit - circuit scheduling strategy does not support multiple GPUs");

  auto recording = std::make_shared<CircuitContext>();
  // The recorded model checks its context against the same profile, so the recording context must
  // take on the real one's parameters before the model is encoded on it.
  recording->imitate(*he);
  const bool verbose = isVerbose();
  if (verbose) {
    std::cout << "Starting to record circuit." << std::endl;
    std::cout << "Circuit context imitates:" << std::endl;
    he->printSignature(std::cout);
  }
  // The recorded model must take the regular path. With circuit optimization still on, its own
  // initialisation would call initCircuit again, without end.
  HeProfile regular = profile;
  regular.setNoCircuitOptimization();
  const std::shared_ptr<HeModel> recorded = plain.getEmptyHeModel(*recording);
  // encode and encodeEncrypt each refuse a profile of the other kind, so the call has to follow
  // the encryption mode.
  if (getIsEncryptedMode())
    recorded->encodeEncrypt(plain, regular, inputs);
  else
    recorded->encode(plain, regular, inputs);
  EncryptedData data(*recording);
  auto newEncoder = std::make_shared<ModelIoEncoder>(*recorded);
  newEncoder->encodeEncryptRandomInputs(data, 1);
  if (data.getNumBatches() != 1)
    throw std::runtime_error(
        "INTERNAL error: circuit optimization is currently only supported for a model with a "
        "single batch of inputs for predict, \"ModelIoEncoder::encodeEncryptRandomInputs\" "
        "violates this");
  // The recording labels a single input tensor and runCircuit sets only that label, so a second
  // input could not be supplied.
  if (data.getBatch(0).getNumItems() != 1)
    throw std::runtime_error(
        "Circuit optimization is currently only supported for a model with a single input for "
        "predict");

  circuit::Circuit cir;
  const std::string path = norvantaInternalFlags().cachedCircuitPath();
  // Loading skips only the recorded predict. The recorded model and encoder are still needed below
  // for their metadata and for later input and output. When both flags are set, loading wins and
  // nothing is saved.
  if (norvantaInternalFlags().cachedCircuitLoad()) {
    std::cout << "Loading circuit from file '" << path << "' . . ." << std::endl;
    cir.loadFromFile(path);
  } else {
    const std::shared_ptr<const CTileTensor> input = data.getFirstItem();
    recording->labelCtxt(*input, "input");
    const CInputs outputs = recorded->predict(CInputs{input});
    recording->labelCtxt(*outputs.at(0), "output");
    recording->flush();
    cir = recording->getCircuit();
    if (norvantaInternalFlags().cachedCircuitSave()) {
      std::cout << "Saving circuit to file '" << path << "' . . ." << std::endl;
      cir.saveToFile(path);
    }
  }
  if (verbose)
    cir.printStats(std::cout);
  optimize(cir, *he, verbose ? VERBOSITY_LOW : VERBOSITY_NONE);
  if (verbose) {
    std::cout << "Post optimization statistics" << std::endl;
    cir.printStats(std::cout);
  }

  // The constants are marked for reuse across runs while the circuit still lists them;
  // moving them to the cache clears that list. They go to a new cache, so that a
  // failure from here on leaves the model as it was.
  cir.reuseParams(true);
  auto newCache = std::make_shared<circuit::CtxtCacheMem>(*he);
  cir.saveUnlabeledInputs(newCache.get(), true);
  // The GPU constants are made from the plaintext values of this cache, hence the call before
  // encrypt.
  if (gpuWorkers >= 2)
    writeGpuConstants(*newCache);
  newCache->encrypt();

  circuit::Schedule newSchedule;
  scheduler->compute(newSchedule, cir, workers);
  // The encoder has worked on the recording context so far, and is bound to the real one before
  // the model keeps it.
  newEncoder->setHeContext(*he);

  // After these swaps the locals hold the previous values, which is what lets the handler below
  // put them back.
  std::swap(schedule, newSchedule);
  std::swap(ctxtCache, newCache);
  std::swap(circuitIoEncoder, newEncoder);
  // The family's init ran on the recorded model and not on this one, so its metadata replaces what
  // initSteps filled in. On failure initRegularOrCircuit restores these two fields.
  inputsHeTensorMetadata = recorded->inputsHeTensorMetadata;
  outputsHeTensorMetadata = recorded->outputsHeTensorMetadata;
  try {
    initCircuitRunner();
  } catch (...) {
    // The runner was built over the new schedule and filled from the new cache, so it goes before
    // both are swapped back.
    runner.reset();
    std::swap(schedule, newSchedule);
    std::swap(ctxtCache, newCache);
    std::swap(circuitIoEncoder, newEncoder);
    throw;
  }
}

// Encrypts the constants under a clone of the non-mockup context, in a child process, and hands
// them over as a file named by the context id. The context file of that id must exist by then, and
// initCircuit has checked that nonMockupContext is set.
void HeModel::writeGpuConstants(const circuit::CtxtCacheMem& constants) const
{
  const int id = he->getContextId();
  circuit::MultiGpuUtils::runInChild([&] {
    const std::shared_ptr<HeContext> clone = nonMockupContext->clone();
    clone->setCudaDeviceId(std::nullopt);
    clone->loadFromFile(circuit::MultiGpuUtils::getContextFileName(id));
    circuit::CtxtCacheMem cache(*clone);
    // Node ids and chain indexes are carried over unchanged, so each constant still belongs to its
    // node and level in the circuit.
    for (const auto& [nodeId, values] : constants.getPlaintextCache())
      cache.setById(nodeId, values.getSlotValues(), values.getChainIndex());
    cache.encrypt();
    SafeFileWriter file(circuit::MultiGpuUtils::getConstantsFileName(id), true);
    cache.save(file.out());
    // Reached only once the whole cache is written; a throw while saving leaves the file
    // uncommitted.
    file.commit();
  });
}

// Reads the schedule and cache from the members, and ends with preRun once the context, constants
// and settings are in place.
void HeModel::initCircuitRunner()
{
  validateCircuitInit();
  runner = std::make_shared<circuit::Runner>(*he, schedule);
  if (profile.getCircuitGpuWorkers() >= 2)
    runner->setNonMockupContext(nonMockupContext);
  runner->fillUnlabeledData(*ctxtCache);
  if (isVerbose())
    runner->setVerbosity(VERBOSITY_REGULAR);
  runner->setProgressTask(getClassNameImpl() + "::predict");
  runner->preRun();
}

// Runs the schedule for one input tensor and returns a new tensor on the real context.
std::shared_ptr<const CTileTensor>
HeModel::runCircuit(const std::shared_ptr<const CTileTensor>& input) const
{
  validateCircuitInit();
  if (mode.hasInputsBatchDim()) {
    const int d = *mode.getInputsBatchDim();
    const TTShape& shape = input->getShape();
    // The circuit was recorded for one batch, so the batch dimension may span only one tile. With
    // 16 samples to a tile, 16 samples give an external size of 1 and pass, while 20 give 2 and
    // are refused.
    if (shape.getExternalSizes().at(d) != 1)
      shape.reportError(
          "Circuit optimization can be used only with number of elements not exceeding the batch "
          "size",
          d);
  }
  // Setting the input, running, reading the output and clearing form one unit on the shared
  // runner. A second call in between would replace the input or clear the output.
  const std::lock_guard<std::mutex> lock(runnerMutex);
  runner->setByLabelCopy("input", *input, std::nullopt);
  runner->run();
  auto result = std::make_shared<CTileTensor>(*he);
  // The output must be taken out before clearAfterRun.
  runner->getCTileTensorByLabel("output", *result);
  runner->clearAfterRun();
  return result;
}

} // namespace norvanta
