#include "norvanta/ai/HeRunRequirements.h"

#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/MathUtils.h"
#include "norvanta/base/Warnings.h"

#include <iostream>
#include <stdexcept>

namespace norvanta {

namespace {

// Candidate default options, in order of preference; those without a backend in the
// build are skipped.
const std::vector<std::string>& defaultContextNames()
{
  static const std::vector<std::string> names{"HEaaN_CKKS", "SEAL_CKKS", "Lattigo_CKKS",
                                              "OpenFHE_CKKS"};
  return names;
}

void storeLimit(int64_t& field, int64_t limit)
{
  if (limit <= 0)
    throw std::invalid_argument("Limit value must be positive");
  field = limit;
}

const char* const AES_NOT_ENABLED = "Using AES inputs is not enabled";

} // namespace

HeRunRequirements::HeRunRequirements()
{
  for (const std::string& name : defaultContextNames())
    if (HeContext::isRegisteredHeContext(name))
      defaultHeContextOptions.push_back(HeContext::getRegisteredHeContext(name));
}

HeRunRequirements::HeRunRequirements(const HeRunRequirements&) = default;
HeRunRequirements& HeRunRequirements::operator=(const HeRunRequirements&) = default;
HeRunRequirements::~HeRunRequirements() = default;

void HeRunRequirements::setOptimizationTarget(OPTIMIZATION_TARGET target)
{
  optimizationTarget = target;
}

void HeRunRequirements::optimizeForBatchSize(int size)
{
  if (noFixedBatchSize)
    throw std::invalid_argument(
        "Cannot optimize for a specific batch size, \"no fixed batch size\" mode was set");
  // -1 withdraws an earlier request; other values below 1 name no batch at all.
  if (size < 1 && size != -1)
    throw std::invalid_argument("Batch size must be positive, " + std::to_string(size) +
                                " given");
  batchSize = size;
}

void HeRunRequirements::setNoFixedBatchSize()
{
  if (userProvidedBatchSize())
    throw std::invalid_argument("Cannot set \"no fixed batch size\" mode, optimization for an "
                                "explicit batch size was already set");
  noFixedBatchSize = true;
}

void HeRunRequirements::setSecurityLevel(int level)
{
  if (level < 128)
    throw std::invalid_argument(
        "Setting security level to below 128 is not allowed. If you intend to run a "
        "non-secure example for fast experiments use the method setNotSecure() or "
        "set_not_secure() in python.");
  securityLevel = level;
}

void HeRunRequirements::setNotSecure()
{
  warn(WarningKind::SECURITY, "HeRunRequirements", "security will be off in this run.");
  securityLevel = 0;
}

void HeRunRequirements::setIntegerPartPrecision(int precision) { integerPartPrecision = precision; }

void HeRunRequirements::setFractionalPartPrecision(int precision, bool useMaxFeasible)
{
  fractionalPartPrecision = precision;
  useMaxFeasibleFractionalPartPrecision = useMaxFeasible;
}

void HeRunRequirements::setFixedNumSlots(int numSlots)
{
  // Sign extension makes every negative value fail the test.
  const uint64_t asUnsigned = static_cast<uint64_t>(static_cast<int64_t>(numSlots));
  if (MathUtils::roundDownToPowerOf2(asUnsigned) != asUnsigned)
    throw std::invalid_argument("Number of fixed slots must be a power of 2, " +
                                std::to_string(numSlots) + " given");
  fixedNumSlots = numSlots;
}

void HeRunRequirements::setExhaustiveSearch(bool exhaustive) { exhaustiveSearch = exhaustive; }

void HeRunRequirements::setPreferNonBootstrapping(bool prefer) { preferNonBootstrapping = prefer; }

void HeRunRequirements::setParallelSearch(bool parallel) { parallelSearch = parallel; }

void HeRunRequirements::setModelEncrypted(bool encrypted) { modelEncrypted = encrypted; }

void HeRunRequirements::setUseAesInputs(bool useAes) { useAesInputs = useAes; }

void HeRunRequirements::setAesNumberConfig(const NumberConfig& config) { aesNumberConfig = config; }

void HeRunRequirements::setAesKeySize(uint64_t keySize) { aesKeySize = keySize; }

void HeRunRequirements::setCompressAesKey(bool compress) { compressAesKey = compress; }

void HeRunRequirements::setCircuitOptimization(bool on, const std::string& strategy,
                                               int numThreads, int memoryLimit, int gpuWorkers,
                                               int gpuMemoryLimit)
{
  circuitOptimization = on;
  circuitSchedulingStrategy = strategy;
  circuitNumThreads = numThreads;
  circuitMemoryLimit = memoryLimit;
  circuitGpuWorkers = gpuWorkers;
  circuitGpuMemoryLimit = gpuMemoryLimit;
}

void HeRunRequirements::setLazyMode(LazyMode mode, const std::string& dir)
{
  if (mode == LAZY_LOADING && dir.empty())
    throw std::runtime_error("Lazy loading of the model weights requires specifying a "
                             "directory in disk to write the objects in.");
  lazyMode = mode;
  if (mode == LAZY_LOADING)
    lazyLoadDir = dir;
}

void HeRunRequirements::setOptimizedDevice(DeviceType device, bool hybridUtilization)
{
  optimizedDevice = device;
  hybridDeviceUtilization = hybridUtilization;
}

void HeRunRequirements::setFixedTileLayout(const TTShape& layout) { fixedTileLayout = layout; }

void HeRunRequirements::setSystemSpec(double clientSpeedup, double serverSpeedup,
                                      int64_t clientUpload, int64_t serverUpload)
{
  // Written so that NaN fails too.
  if (!(clientSpeedup > 0) || !(serverSpeedup > 0))
    throw std::invalid_argument("Parallelization speedup must be positive");
  if (clientUpload <= 0 || serverUpload <= 0)
    throw std::invalid_argument("Upload speed must be positive");
  clientParallelizationSpeedup = clientSpeedup;
  serverParallelizationSpeedup = serverSpeedup;
  clientUploadSpeed = clientUpload;
  serverUploadSpeed = serverUpload;
  hasSystemSpec = true;
}

void HeRunRequirements::setMaxModelMemory(int64_t limit) { storeLimit(maxModelMemory, limit); }
void HeRunRequirements::setMaxInputMemory(int64_t limit) { storeLimit(maxInputMemory, limit); }
void HeRunRequirements::setMaxOutputMemory(int64_t limit) { storeLimit(maxOutputMemory, limit); }
void HeRunRequirements::setMaxContextMemory(int64_t limit) { storeLimit(maxContextMemory, limit); }
void HeRunRequirements::setMaxBatchMemory(int64_t limit) { storeLimit(maxBatchMemory, limit); }
void HeRunRequirements::setMaxClientInferenceMemory(int64_t limit)
{
  storeLimit(maxClientInferenceMemory, limit);
}
void HeRunRequirements::setMaxInferenceMemory(int64_t limit)
{
  storeLimit(maxInferenceMemory, limit);
}
void HeRunRequirements::setMaxPredictCpuTime(int64_t limit)
{
  storeLimit(maxPredictCpuTime, limit);
}
void HeRunRequirements::setMaxFitCpuTime(int64_t limit) { storeLimit(maxFitCpuTime, limit); }
void HeRunRequirements::setMaxInitModelCpuTime(int64_t limit)
{
  storeLimit(maxInitModelCpuTime, limit);
}
void HeRunRequirements::setMaxEncryptInputCpuTime(int64_t limit)
{
  storeLimit(maxEncryptInputCpuTime, limit);
}
void HeRunRequirements::setMaxDecryptOutputCpuTime(int64_t limit)
{
  storeLimit(maxDecryptOutputCpuTime, limit);
}
void HeRunRequirements::setMaxClientInferenceCpuTime(int64_t limit)
{
  storeLimit(maxClientInferenceCpuTime, limit);
}
void HeRunRequirements::setMaxInferenceCpuTime(int64_t limit)
{
  storeLimit(maxInferenceCpuTime, limit);
}

int HeRunRequirements::getSecurityLevel() const
{
  if (explicitHeConfReq)
    return explicitHeConfReq->securityLevel;
  return securityLevel != -1 ? securityLevel : defaultSecurityLevel;
}

int HeRunRequirements::getIntegerPartPrecision() const
{
  if (explicitHeConfReq)
    return explicitHeConfReq->integerPartPrecision;
  return integerPartPrecision != -1 ? integerPartPrecision : defaultIntegerPartPrecision;
}

int HeRunRequirements::getFractionalPartPrecision() const
{
  if (explicitHeConfReq)
    return explicitHeConfReq->fractionalPartPrecision;
  return fractionalPartPrecision != -1 ? fractionalPartPrecision : defaultFractionalPartPrecision;
}

int HeRunRequirements::getFixedNumSlots() const
{
  if (explicitHeConfReq)
    return explicitHeConfReq->numSlots;
  return fixedNumSlots;
}

const NumberConfig& HeRunRequirements::getAesNumberConfig() const
{
  if (!useAesInputs)
    throw std::runtime_error(AES_NOT_ENABLED);
  if (!aesNumberConfig)
    throw std::runtime_error("AES number configuration is not set. Please set AES number config.");
  return *aesNumberConfig;
}

uint64_t HeRunRequirements::getAesKeySize() const
{
  if (!useAesInputs)
    throw std::runtime_error(AES_NOT_ENABLED);
  return aesKeySize;
}

bool HeRunRequirements::getCompressAesKey() const
{
  if (!useAesInputs)
    throw std::runtime_error(AES_NOT_ENABLED);
  return compressAesKey;
}

} // namespace norvanta
