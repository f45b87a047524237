#pragma once

#include "norvanta/ai/OptimizationTarget.h"
#include "norvanta/base/DeviceType.h"
#include "norvanta/hebase/HeConfigRequirement.h"
#include "norvanta/math/aes/NumberConfig.h"
#include "norvanta/math/tiletensor/GenericPackingUtils.h"
#include "norvanta/math/tiletensor/LazyMode.h"
#include "norvanta/math/tiletensor/TTShape.h"

#include <cstdint>
#include <iosfwd>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace norvanta {

class HeContext;

/// What a user requires of an encrypted run of a model: the optimisation target,
/// batch size, security and precision, slot count, the HE contexts that may be used,
/// limits on memory and CPU time, whether the model is encrypted, how inputs arrive
/// (AES-encrypted or generically packed), lazy handling of weights, the device, the
/// circuit options, a fixed tile layout and how the search runs. A plain copyable
/// value, never saved; the profile optimiser keeps its own copy and reads the fields
/// that have no accessor directly.
///
/// Every refused call leaves the object as it was.
class HeRunRequirements
{
public:
  using HeContextOptions = std::vector<std::shared_ptr<const HeContext>>;

  /// The defaults, with one default context option per registered CKKS backend, in
  /// the order HEaaN, SEAL, lattigo, OpenFHE.
  HeRunRequirements();
  HeRunRequirements(const HeRunRequirements&);
  HeRunRequirements& operator=(const HeRunRequirements&);
  ~HeRunRequirements();

  // ------------------------------------------------------------------- setters

  void setOptimizationTarget(OPTIMIZATION_TARGET target);

  /// Asks for an explicit batch size; -1 withdraws the request.
  /// @throws std::invalid_argument "Cannot optimize for a specific batch size, \"no
  ///         fixed batch size\" mode was set" in that mode, and "Batch size must be
  ///         positive, <n> given" for a value below 1 other than -1.
  void optimizeForBatchSize(int batchSize);

  /// @throws std::invalid_argument "Cannot set \"no fixed batch size\" mode,
  ///         optimization for an explicit batch size was already set" when a batch
  ///         size was given.
  void setNoFixedBatchSize();

  /// @throws std::invalid_argument for a level below 128 (setNotSecure() turns
  ///         security off).
  void setSecurityLevel(int securityLevel);

  /// Turns security off (level 0) and warns on the standard error stream.
  void setNotSecure();

  /// @throws std::invalid_argument for a precision below 0 bits.
  void setIntegerPartPrecision(int precision);

  /// Sets the fractional part precision and whether a higher feasible one is used. A
  /// precision other than the default asks compile for values that keep that many
  /// fractional bits past the noise of products and rotations (HeProfileOptimizer);
  /// the default, set or not, asks for the scale alone.
  /// @throws std::invalid_argument for a precision below 1 bit.
  void setFractionalPartPrecision(int precision, bool useMaxFeasible);

  /// @throws std::invalid_argument "Number of fixed slots must be a power of 2, <n>
  ///         given" unless n is a power of 2 (1 included).
  void setFixedNumSlots(int numSlots);

  void setExhaustiveSearch(bool exhaustive);

  /// Whether a layout that fits the chain without bootstrapping takes the profile that
  /// does not bootstrap even when bootstrapping is estimated faster: no bootstrap error
  /// enters the outputs. With an explicit requirement the requirement decides.
  void setPreferNonBootstrapping(bool prefer);
  void setParallelSearch(bool parallel);
  void setModelEncrypted(bool encrypted);
  void setUseAesInputs(bool useAes);
  void setAesNumberConfig(const NumberConfig& config);
  /// @throws std::invalid_argument for a size other than 128, 192 or 256 bits.
  void setAesKeySize(uint64_t keySize);
  void setCompressAesKey(bool compress);

  /// Stores the six circuit options.
  /// @throws std::invalid_argument naming the first of numThreads, memoryLimit and
  ///         gpuMemoryLimit that is neither -1 (none) nor 1 or more, or a negative
  ///         gpuWorkers; nothing is stored then.
  void setCircuitOptimization(bool on, const std::string& strategy, int numThreads,
                              int memoryLimit, int gpuWorkers, int gpuMemoryLimit);

  /// Sets the lazy mode of the weights; `dir` is kept for LAZY_LOADING only.
  /// @throws std::runtime_error "Lazy loading of the model weights requires
  ///         specifying a directory in disk to write the objects in." for
  ///         LAZY_LOADING with an empty directory; the earlier mode is kept.
  void setLazyMode(LazyMode mode, const std::string& dir = "");

  void setOptimizedDevice(DeviceType device, bool hybridUtilization);
  void setFixedTileLayout(const TTShape& layout);

  /// @throws std::invalid_argument "Parallelization speedup must be positive: ..." for a
  ///         speedup that is not a finite number above 0, or "Upload speed must be
  ///         positive: ..." for an upload speed below 1 (checked in this order), each
  ///         naming the argument and its value.
  void setSystemSpec(double clientParallelizationSpeedup, double serverParallelizationSpeedup,
                     int64_t clientUploadSpeed, int64_t serverUploadSpeed);

  /// The limits; each refuses a value not above 0 with std::invalid_argument "Limit
  /// value must be positive: <setter> was given <value>: ...". Memory in bytes, CPU
  /// times in microseconds.
  void setMaxModelMemory(int64_t limit);
  void setMaxInputMemory(int64_t limit);
  void setMaxOutputMemory(int64_t limit);
  void setMaxContextMemory(int64_t limit);
  void setMaxBatchMemory(int64_t limit);
  void setMaxClientInferenceMemory(int64_t limit);
  void setMaxInferenceMemory(int64_t limit);
  void setMaxPredictCpuTime(int64_t limit);
  void setMaxFitCpuTime(int64_t limit);
  void setMaxInitModelCpuTime(int64_t limit);
  void setMaxEncryptInputCpuTime(int64_t limit);
  void setMaxDecryptOutputCpuTime(int64_t limit);
  void setMaxClientInferenceCpuTime(int64_t limit);
  void setMaxInferenceCpuTime(int64_t limit);

  // ------------------------------ context options, explicit requirement, packing

  /// The user's context options, or the default ones when the user gave none.
  const HeContextOptions& getHeContextOptions() const;

  /// Replaces the context options (shared, not cloned), then applies a requested
  /// simple generic packing and derives the explicit requirement again from the new
  /// first option.
  /// @throws std::invalid_argument for an empty list; std::runtime_error as the first
  ///         option's requirement queries fail. Nothing changes then.
  void setHeContextOptions(const HeContextOptions& options);

  /// Fixes the context's configuration: records `req` and derives the effective
  /// requirement from the first context option, when there is one.
  /// @throws std::invalid_argument as HeConfigRequirement::checkValues, or for an
  ///         incomplete requirement; std::runtime_error as
  ///         HeContext::getActualConfigRequirement fails. Nothing changes then.
  void setExplicitHeConfigRequirement(const HeConfigRequirement& req);

  /// Derives the effective explicit requirement from the first context option.
  /// @throws assert_error without context options or without a user requirement.
  void initExplicitHeConfReq();

  /// The effective explicit requirement, if any.
  std::optional<HeConfigRequirement> getExplicitHeConfigRequirement() const;

  /// Inputs arrive packed by a custom generic-packing context of requirement `req`,
  /// with `config`.
  /// @throws as setExplicitHeConfigRequirement; nothing changes then.
  void setExplicitHeConfigRequirementForGenericPacking(const HeConfigRequirement& req,
                                                      const GenericPackingConfig& config);

  /// Inputs arrive packed by the default generic-packing context of the first context
  /// option (light or not), with `config`. Takes effect now when there are options,
  /// and again on every setHeContextOptions.
  /// @throws std::runtime_error as the first option's requirement queries fail;
  ///         nothing changes then.
  void setSimpleGenericPacking(bool light, const GenericPackingConfig& config);

  /// Makes the first option's generic-packing requirement the explicit requirement.
  /// @throws assert_error without context options.
  void initSimpleGenericPacking();

  bool getUseGenericPackingInputs() const { return useGenericPackingInputs; }

  /// @throws std::runtime_error "Using generically-packed inputs is not enabled".
  const GenericPackingConfig& getGenericPackingConfig() const;

  // ------------------------------------------------------ effective values

  /// Whether a batch size was given.
  bool userProvidedBatchSize() const { return batchSize != -1; }

  /// The explicit requirement's value, else the user's, else the default.
  int getSecurityLevel() const;
  int getIntegerPartPrecision() const;
  int getFractionalPartPrecision() const;

  /// The explicit requirement's slot count, else the user's fixed slot count (-1 for
  /// none).
  int getFixedNumSlots() const;
  bool hasFixedNumSlots() const { return getFixedNumSlots() != -1; }

  bool getModelEncrypted() const { return modelEncrypted; }
  DeviceType getOptimizedDevice() const { return optimizedDevice; }
  bool getUseAesInputs() const { return useAesInputs; }

  /// @throws std::runtime_error "Using AES inputs is not enabled", or "AES number
  ///         configuration is not set. Please set AES number config.".
  const NumberConfig& getAesNumberConfig() const;

  /// @throws std::runtime_error "Using AES inputs is not enabled".
  uint64_t getAesKeySize() const;

  /// @throws std::runtime_error "Using AES inputs is not enabled".
  bool getCompressAesKey() const;

  /// Checks the combination of requirements against the single context option, for a
  /// model in fit mode or not. The batch size is checked by the batch plan
  /// (ai/compile/BatchPlan), which a compile makes of these requirements and the model.
  /// @throws std::invalid_argument naming the first conflict found.
  void validate(bool fitMode) const;

  /// Prints the effective requirements, one line each.
  void debugPrint(std::ostream& out) const;

  // ------------------------------------------------------------------ fields
  // Public for the profile optimiser, which reads the ones without an accessor;
  // users go through the setters.

  static constexpr int64_t NO_LIMIT = std::numeric_limits<int64_t>::max();

  OPTIMIZATION_TARGET optimizationTarget = SERVER_SIDE_CPU_PER_SAMPLE;
  int32_t defaultBatchSize = 1;
  int32_t batchSize = -1;
  bool noFixedBatchSize = false;
  int32_t defaultSecurityLevel = 128;
  int32_t securityLevel = -1;
  int32_t defaultIntegerPartPrecision = 10;
  int32_t integerPartPrecision = -1;
  int32_t defaultFractionalPartPrecision = 36;
  int32_t fractionalPartPrecision = -1;
  bool useMaxFeasibleFractionalPartPrecision = true;
  int32_t fixedNumSlots = -1;
  HeContextOptions defaultHeContextOptions;
  HeContextOptions heContextOptions;
  std::optional<HeConfigRequirement> explicitHeConfReq;
  std::optional<HeConfigRequirement> origExplicitHeConfReq;
  bool useAesInputs = false;
  std::optional<NumberConfig> aesNumberConfig;
  uint64_t aesKeySize = 256;
  bool compressAesKey = true;
  bool useGenericPackingInputs = false;
  bool simpleGenericPacking = false;
  bool simpleGenericPackingLight = false;
  GenericPackingConfig genericPackingConfig;
  std::optional<TTShape> fixedTileLayout;
  bool exhaustiveSearch = false;
  bool preferNonBootstrapping = false;
  bool parallelSearch = true;
  bool modelEncrypted = true;
  bool circuitOptimization = false;
  std::string circuitSchedulingStrategy;
  int32_t circuitNumThreads = -1;
  int32_t circuitMemoryLimit = -1;
  int32_t circuitGpuWorkers = 0;
  int32_t circuitGpuMemoryLimit = -1;
  LazyMode lazyMode = NONE;
  std::string lazyLoadDir;
  DeviceType optimizedDevice = DEVICE_CPU;
  bool hybridDeviceUtilization = false;
  bool hasSystemSpec = false;
  double clientParallelizationSpeedup = 0;
  double serverParallelizationSpeedup = 0;
  int64_t clientUploadSpeed = 0;
  int64_t serverUploadSpeed = 0;
  int64_t maxModelMemory = NO_LIMIT;
  int64_t maxInputMemory = NO_LIMIT;
  int64_t maxOutputMemory = NO_LIMIT;
  int64_t maxContextMemory = NO_LIMIT;
  int64_t maxBatchMemory = NO_LIMIT;
  int64_t maxClientInferenceMemory = NO_LIMIT;
  int64_t maxInferenceMemory = NO_LIMIT;
  int64_t maxPredictCpuTime = NO_LIMIT;
  int64_t maxFitCpuTime = NO_LIMIT;
  int64_t maxInitModelCpuTime = NO_LIMIT;
  int64_t maxEncryptInputCpuTime = NO_LIMIT;
  int64_t maxDecryptOutputCpuTime = NO_LIMIT;
  int64_t maxClientInferenceCpuTime = NO_LIMIT;
  int64_t maxInferenceCpuTime = NO_LIMIT;

private:
  void validateSlots(const HeContext& option) const;
  void validateExplicitRequirement(const HeContext& option) const;
  void validateFixedTileLayout(const HeContext& option) const;
};

} // namespace norvanta
