/*
 * Collects what a user asks of an encrypted run and answers with the values in effect. Setters
 * that can refuse a value check all their arguments before the first assignment, which is how a
 * refused call changes nothing. In several fields -1 means "not given"; the getters resolve it,
 * taking the explicit requirement first, then the user's value, then the default. An explicit
 * batch size and the "no fixed batch size" mode exclude each other, whichever comes first. AES
 * settings may be stored at any time but can be read through their getters only once AES inputs
 * are enabled.
 */
#include "norvanta/ai/HeRunRequirements.h"

#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/aes/AesKey.h"
#include "norvanta/base/CallNames.h"
#include "norvanta/base/MathUtils.h"
#include "norvanta/base/Warnings.h"

#include <cstdio>
#include <cmath>
#include <iostream>
#include <utility>
#include <stdexcept>

namespace norvanta {

namespace {

// Candidate default options, in order of preference; those without a backend in the
// build are skipped.
const std::vector<std::string>& defaultContextNames()
{
  // A local static is built on the first call, so the list is ready even when a requirements
  // object is constructed during static initialisation of another source file.
  static const std::vector<std::string> names{"HEaaN_CKKS", "SEAL_CKKS", "Lattigo_CKKS",
                                              "OpenFHE_CKKS"};
  return names;
}

// A setting's refusal: the call as the user writes it, the value given and what it takes.
[[noreturn]] void refuseSetting(const std::string& what, const char* call, const std::string& value,
                                const std::string& takes)
{
  // For a limit of 0 given to setMaxModelMemory, the parts join to "Limit value must be positive:
  // ", the setter's name as callName renders it, and " was given 0: a number of bytes, 1 or more".
  throw std::invalid_argument(what + callName(call) + " was given " + value + ": " + takes);
}

// Shared body of the limit setters. `field` is the caller's own member and is written only after
// the check. NO_LIMIT is a positive number and passes, so giving it lifts an earlier limit. `unit`
// serves the message alone; no conversion takes place.
void storeLimit(int64_t& field, int64_t limit, const char* setter, const char* unit)
{
  if (limit <= 0)
    refuseSetting("Limit value must be positive: ", setter, std::to_string(limit),
                  std::string("a number of ") + unit + ", 1 or more");
  field = limit;
}

// Where -1 stands for "none" (every thread, no limit), 0 would leave a circuit no worker or
// no memory.
void checkCircuitSetting(const char* name, int value, bool noneAllowed)
{
  // The conditional binds more loosely than ||, so this reads as two separate rules. With
  // noneAllowed, -1 and 1 pass while 0 and -2 fail; without it, 0 passes and -1 fails.
  if (noneAllowed ? value == -1 || value >= 1 : value >= 0)
    return;
  refuseSetting("", "setCircuitOptimization", callName(name) + " " + std::to_string(value),
                callName(name) +
                    (noneAllowed ? " takes -1 (none) or 1 or more" : " takes 0 or more"));
}

// Formats a refused speedup. %g keeps tiny values readable: -1e-9 comes out as "-1e-09", where
// std::to_string would give "-0.000000". Its six significant digits fit the buffer with ample
// room.
std::string speedText(double v)
{
  char text[64];
  std::snprintf(text, sizeof(text), "%g", v);
  return text;
}

const char* const AES_NOT_ENABLED = "Using AES inputs is not enabled";

} // namespace

// Fills only the default options; heContextOptions, the user's own list, stays empty. When none of
// the names is registered, the default list is empty too and no error is raised here.
HeRunRequirements::HeRunRequirements()
{
  for (const std::string& name : defaultContextNames())
    if (HeContext::isRegisteredHeContext(name))
      defaultHeContextOptions.push_back(HeContext::getRegisteredHeContext(name));
}

// Copying duplicates the option lists but not the contexts: both objects then share them through
// shared_ptr.
HeRunRequirements::HeRunRequirements(const HeRunRequirements&) = default;
HeRunRequirements& HeRunRequirements::operator=(const HeRunRequirements&) = default;
HeRunRequirements::~HeRunRequirements() = default;

void HeRunRequirements::setOptimizationTarget(OPTIMIZATION_TARGET target)
{
  optimizationTarget = target;
}

void HeRunRequirements::optimizeForBatchSize(int size)
{
  // Tested before the value, so in this mode even -1 is refused.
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
  // Looks at the current batch size only: after optimizeForBatchSize(-1) the mode can be set
  // again. No setter turns the mode off once it is on.
  if (userProvidedBatchSize())
    throw std::invalid_argument("Cannot set \"no fixed batch size\" mode, optimization for an "
                                "explicit batch size was already set");
  noFixedBatchSize = true;
}

void HeRunRequirements::setSecurityLevel(int level)
{
  // 128 itself passes. The test also refuses 0 and -1, so this setter can neither switch security
  // off nor return to the "not given" state.
  if (level < 128)
    throw std::invalid_argument(
        "Setting security level to below 128 is not allowed. If you intend to run a "
        "non-secure example for fast experiments use the method " +
        callName("setNotSecure") + "().");
  securityLevel = level;
}

void HeRunRequirements::setNotSecure()
{
  warn(WarningKind::SECURITY, "HeRunRequirements", "security will be off in this run.");
  // 0 is a stored choice, unlike -1: getSecurityLevel returns it as it is instead of falling back
  // to the default of 128.
  securityLevel = 0;
}

void HeRunRequirements::setIntegerPartPrecision(int precision)
{
  // 0 bits is a valid request. Refusing negatives also keeps -1 free to mean "not given".
  if (precision < 0)
    refuseSetting("", "setIntegerPartPrecision", std::to_string(precision),
                  "the integer part precision is a number of bits, 0 or more");
  integerPartPrecision = precision;
}

void HeRunRequirements::setFractionalPartPrecision(int precision, bool useMaxFeasible)
{
  if (precision < 1)
    refuseSetting("", "setFractionalPartPrecision", std::to_string(precision),
                  "the fractional part precision is a number of bits, 1 or more");
  // Both values are replaced together, so each call has to state useMaxFeasible again; an earlier
  // choice is not kept.
  fractionalPartPrecision = precision;
  useMaxFeasibleFractionalPartPrecision = useMaxFeasible;
}

void HeRunRequirements::setFixedNumSlots(int numSlots)
{
  // Sign extension makes every negative value fail the test; no ciphertext has 0 slots.
  const uint64_t asUnsigned = static_cast<uint64_t>(static_cast<int64_t>(numSlots));
  // A power of 2 is its own rounding: 16 stays 16 and passes, 12 becomes 8 and fails. Widening to
  // 64 bits matters for the lowest int, whose 32-bit pattern alone would be 2^31, a power of 2;
  // sign-extended it has many bits set and is refused.
  if (numSlots == 0 || MathUtils::roundDownToPowerOf2(asUnsigned) != asUnsigned)
    throw std::invalid_argument("Number of fixed slots must be a power of 2, " +
                                std::to_string(numSlots) + " given");
  fixedNumSlots = numSlots;
}

void HeRunRequirements::setExhaustiveSearch(bool exhaustive) { exhaustiveSearch = exhaustive; }

void HeRunRequirements::setPreferNonBootstrapping(bool prefer) { preferNonBootstrapping = prefer; }

void HeRunRequirements::setParallelSearch(bool parallel) { parallelSearch = parallel; }

void HeRunRequirements::setModelEncrypted(bool encrypted) { modelEncrypted = encrypted; }

// Only switches the flag. Key size, number configuration and compression are kept when it goes
// off, and count again when it comes back on.
void HeRunRequirements::setUseAesInputs(bool useAes) { useAesInputs = useAes; }

void HeRunRequirements::setAesNumberConfig(const NumberConfig& config) { aesNumberConfig = config; }

void HeRunRequirements::setAesKeySize(uint64_t keySize)
{
  // The check covers the size alone; whether AES inputs are enabled does not matter here, only
  // when the size is read.
  if (!AesKey::isKeySize(keySize))
    refuseSetting("", "setAesKeySize", std::to_string(keySize),
                  "an AES key has 128, 192 or 256 bits");
  aesKeySize = keySize;
}

void HeRunRequirements::setCompressAesKey(bool compress) { compressAesKey = compress; }

void HeRunRequirements::setCircuitOptimization(bool on, const std::string& strategy,
                                               int numThreads, int memoryLimit, int gpuWorkers,
                                               int gpuMemoryLimit)
{
  // All four checks run before anything is stored, and they run even when `on` is false. The
  // strategy name is stored unchecked.
  checkCircuitSetting("numThreads", numThreads, true);
  checkCircuitSetting("memoryLimit", memoryLimit, true);
  checkCircuitSetting("gpuWorkers", gpuWorkers, false);
  checkCircuitSetting("gpuMemoryLimit", gpuMemoryLimit, true);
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
  // Reached only with a usable combination. Leaving LAZY_LOADING does not clear lazyLoadDir, so
  // the directory means something only while lazyMode is LAZY_LOADING.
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
  // Written so that NaN fails too; an infinite speedup would make every latency 0.
  for (const auto& [name, speedup] : {std::pair{"clientParallelizationSpeedup", clientSpeedup},
                                      std::pair{"serverParallelizationSpeedup", serverSpeedup}})
    if (!(speedup > 0) || std::isinf(speedup))
      refuseSetting("Parallelization speedup must be positive: ", "setSystemSpec",
                    callName(name) + " " + speedText(speedup), "a finite number above 0");
  // Integers have no NaN or infinity, so a plain comparison is enough here.
  for (const auto& [name, upload] : {std::pair{"clientUploadSpeed", clientUpload},
                                     std::pair{"serverUploadSpeed", serverUpload}})
    if (upload <= 0)
      refuseSetting("Upload speed must be positive: ", "setSystemSpec",
                    callName(name) + " " + std::to_string(upload),
                    "a number of bytes per second, 1 or more");
  clientParallelizationSpeedup = clientSpeedup;
  serverParallelizationSpeedup = serverSpeedup;
  clientUploadSpeed = clientUpload;
  serverUploadSpeed = serverUpload;
  // Tells a given specification from the zeros the four fields start with; the checks above never
  // let a 0 through.
  hasSystemSpec = true;
}

// Each limit setter below hands storeLimit its field, its own name and its unit. The name is a
// plain string that the compiler does not compare with the method, so a renamed or copied setter
// needs all three looked at.
void HeRunRequirements::setMaxModelMemory(int64_t limit)
{
  storeLimit(maxModelMemory, limit, "setMaxModelMemory", "bytes");
}
void HeRunRequirements::setMaxInputMemory(int64_t limit)
{
  storeLimit(maxInputMemory, limit, "setMaxInputMemory", "bytes");
}
void HeRunRequirements::setMaxOutputMemory(int64_t limit)
{
  storeLimit(maxOutputMemory, limit, "setMaxOutputMemory", "bytes");
}
void HeRunRequirements::setMaxContextMemory(int64_t limit)
{
  storeLimit(maxContextMemory, limit, "setMaxContextMemory", "bytes");
}
void HeRunRequirements::setMaxBatchMemory(int64_t limit)
{
  storeLimit(maxBatchMemory, limit, "setMaxBatchMemory", "bytes");
}
void HeRunRequirements::setMaxClientInferenceMemory(int64_t limit)
{
  storeLimit(maxClientInferenceMemory, limit, "setMaxClientInferenceMemory", "bytes");
}
void HeRunRequirements::setMaxInferenceMemory(int64_t limit)
{
  storeLimit(maxInferenceMemory, limit, "setMaxInferenceMemory", "bytes");
}
// From here on the limits are times: the number is stored in microseconds just as given.
void HeRunRequirements::setMaxPredictCpuTime(int64_t limit)
{
  storeLimit(maxPredictCpuTime, limit, "setMaxPredictCpuTime", "micro-seconds");
}
void HeRunRequirements::setMaxFitCpuTime(int64_t limit)
{
  storeLimit(maxFitCpuTime, limit, "setMaxFitCpuTime", "micro-seconds");
}
void HeRunRequirements::setMaxInitModelCpuTime(int64_t limit)
{
  storeLimit(maxInitModelCpuTime, limit, "setMaxInitModelCpuTime", "micro-seconds");
}
void HeRunRequirements::setMaxEncryptInputCpuTime(int64_t limit)
{
  storeLimit(maxEncryptInputCpuTime, limit, "setMaxEncryptInputCpuTime", "micro-seconds");
}
void HeRunRequirements::setMaxDecryptOutputCpuTime(int64_t limit)
{
  storeLimit(maxDecryptOutputCpuTime, limit, "setMaxDecryptOutputCpuTime", "micro-seconds");
}
void HeRunRequirements::setMaxClientInferenceCpuTime(int64_t limit)
{
  storeLimit(maxClientInferenceCpuTime, limit, "setMaxClientInferenceCpuTime", "micro-seconds");
}
void HeRunRequirements::setMaxInferenceCpuTime(int64_t limit)
{
  storeLimit(maxInferenceCpuTime, limit, "setMaxInferenceCpuTime", "micro-seconds");
}

int HeRunRequirements::getSecurityLevel() const
{
  // An explicit requirement wins over everything the user set, including the 0 stored by
  // setNotSecure.
  if (explicitHeConfReq)
    return explicitHeConfReq->securityLevel;
  return securityLevel != -1 ? securityLevel : defaultSecurityLevel;
}

int HeRunRequirements::getIntegerPartPrecision() const
{
  if (explicitHeConfReq)
    return explicitHeConfReq->integerPartPrecision;
  // With nothing set the result is 10. A user's 0 is returned as 0, because only -1 counts as
  // missing.
  return integerPartPrecision != -1 ? integerPartPrecision : defaultIntegerPartPrecision;
}

int HeRunRequirements::getFractionalPartPrecision() const
{
  if (explicitHeConfReq)
    return explicitHeConfReq->fractionalPartPrecision;
  // The same rule with a default of 36 bits.
  return fractionalPartPrecision != -1 ? fractionalPartPrecision : defaultFractionalPartPrecision;
}

// There is no default to fall back on: -1 passes through as "none", and hasFixedNumSlots relies on
// that.
int HeRunRequirements::getFixedNumSlots() const
{
  if (explicitHeConfReq)
    return explicitHeConfReq->numSlots;
  return fixedNumSlots;
}

const NumberConfig& HeRunRequirements::getAesNumberConfig() const
{
  // Comes first, so the complaint about a missing configuration appears only when AES inputs are
  // on.
  if (!useAesInputs)
    throw std::runtime_error(AES_NOT_ENABLED);
  if (!aesNumberConfig)
    throw std::runtime_error("AES number configuration is not set. Please set AES number config.");
  // The reference points into this object and must not outlive it.
  return *aesNumberConfig;
}

uint64_t HeRunRequirements::getAesKeySize() const
{
  if (!useAesInputs)
    throw std::runtime_error(AES_NOT_ENABLED);
  // Needs no check for a missing value, since the field starts at 256 and the setter admits only
  // valid sizes.
  return aesKeySize;
}

bool HeRunRequirements::getCompressAesKey() const
{
  // The stored flag starts as true, so an answer given while AES is off could pass for a real
  // choice; the call throws instead.
  if (!useAesInputs)
    throw std::runtime_error(AES_NOT_ENABLED);
  return compressAesKey;
}

} // namespace norvanta
