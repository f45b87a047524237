#pragma once

#include "norvanta/ai/HeldInputRange.h"
#include "norvanta/ai/ModelMeasures.h"
#include "norvanta/ai/OptimizationTarget.h"
#include "norvanta/base/DeviceType.h"
#include "norvanta/hebase/HeConfigRequirement.h"
#include "norvanta/base/Saveable.h"
#include "norvanta/math/tiletensor/LazyMode.h"
#include "norvanta/math/tiletensor/TTShape.h"

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace norvanta {

class MultiPartyConfig;
class PlainModel;

/// The result of compiling a plain model against run requirements: the configuration
/// requirement and name of the HE context to create, the tile layout and the model
/// mode it was found for, the batch size it was optimised for, the estimated costs,
/// and the options of the run (encrypted weights, circuit execution, lazy weights,
/// device, base chain index, AES or generically packed inputs). A value that belongs
/// to no HE context; it has a binary saved form and a JSON text form.
class HeProfile : public Saveable
{
public:
  HeConfigRequirement heConfReq;
  ModelMeasures measures;
  /// Registry key of the HE context to create: library name, "_", scheme name.
  std::string contextName;
  /// True for a training profile, false for prediction.
  bool fitMode = false;
  TTShape tileLayout;
  /// Name of the model mode the layout was found for.
  std::string modeName;
  /// Samples per batch the profile was optimised for; -1 when batching does not apply.
  int optimalBatchSize = -1;
  bool isModelEncrypted = true;
  bool circuitOptimization = false;
  /// Empty for the default scheduler.
  std::string circuitSchedulingStrategy;
  /// -1 for all available CPUs.
  int circuitNumThreads = -1;
  /// RAM limit of each CPU worker; -1 for none. The binary form keeps 32 bits.
  int64_t circuitMemoryLimit = -1;
  int circuitGpuWorkers = 0;
  /// Memory limit of each GPU worker; -1 for none. The binary form keeps 32 bits.
  int64_t circuitGpuMemoryLimit = -1;
  LazyMode lazyMode = NONE;
  std::string lazyLoadDir;
  /// Chain index at which the model's computation starts.
  int baseChainIndex = -1;
  bool useAesInputs = false;
  bool useGenericPackingInputs = false;
  DeviceType optimizedDevice = DEVICE_CPU;
  bool hybridDeviceUtilization = false;
  /// The class name of the plain model the profile was compiled for, and the shapes of
  /// its inputs (-1 at a batch dimension); empty in a profile that does not know them
  /// (made by hand, or read from a form that did not hold them).
  std::string modelKind;
  std::vector<std::vector<int>> inputShapes;
  /// The figures the estimates priced that the backend's measures did not hold, each
  /// estimated from the nearest one measured, in words ("the time of rotate at chain
  /// indexes 20 to 22 of 16384 slots, from the measured time at chain index 19"); empty
  /// when every figure was measured.
  std::vector<std::string> estimatedFigures;
  /// How the time estimates' measures apply to the machine compile ran on, e.g.
  /// "measures of 2026-12-16, scaled by 2.4 for this machine" (MeasuresCalibration::Scale);
  /// empty when the backend's measures hold no reference to scale by.
  std::string measuresCalibration;
  /// The inputs for which the requirement's integer bits hold every value of the model,
  /// as compile found them from the range recorded on it; the model's encoder warns of
  /// the samples outside before it encrypts them. Empty where compile bounds every input
  /// or none.
  HeldInputRange heldInputs;

  HeProfile();
  HeProfile(const HeProfile&) = default;
  HeProfile(HeProfile&&) = default;
  HeProfile& operator=(const HeProfile&) = default;
  HeProfile& operator=(HeProfile&&) = default;
  ~HeProfile() override;

  const HeConfigRequirement& getHeConfigRequirement() const { return heConfReq; }
  const ModelMeasures& getModelMeasures() const { return measures; }
  const std::string& getContextName() const { return contextName; }
  const TTShape& getTileLayout() const { return tileLayout; }
  const std::string& getModeName() const { return modeName; }
  int getOptimalBatchSize() const { return optimalBatchSize; }
  bool getIsModelEncrypted() const { return isModelEncrypted; }
  bool getCircuitOptimization() const { return circuitOptimization; }
  std::string getCircuitSchedulingStrategy() const { return circuitSchedulingStrategy; }
  int getCircuitNumThreads() const { return circuitNumThreads; }
  int64_t getCircuitMemoryLimit() const { return circuitMemoryLimit; }
  int getCircuitGpuWorkers() const { return circuitGpuWorkers; }
  int64_t getCircuitGpuMemoryLimit() const { return circuitGpuMemoryLimit; }
  LazyMode getLazyMode() const { return lazyMode; }
  const std::string& getLazyLoadDir() const { return lazyLoadDir; }
  /// Whether lazyLoadDir came from a saved or JSON profile, which is untrusted input:
  /// such a directory is used only under the temporary or cache directory.
  bool isLazyLoadDirFromSavedData() const { return lazyLoadDirFromSavedData; }
  /// Sets a lazy-load directory chosen locally by the caller.
  void setLazyLoadDir(const std::string& dir)
  {
    lazyLoadDir = dir;
    lazyLoadDirFromSavedData = false;
  }
  int getBaseChainIndex() const { return baseChainIndex; }
  DeviceType getOptimizedDevice() const { return optimizedDevice; }
  bool getHybridDeviceUtilization() const { return hybridDeviceUtilization; }

  /// Sets the requirement's security level to 0.
  void setNotSecure();

  /// setNotSecure(), and names the simulator context, so that a model compiled for a
  /// real library runs on the simulation backend.
  void setNotSecureMockup();

  /// Turns circuit execution off; the other circuit options stay.
  void setNoCircuitOptimization();

  /// Replaces the requirement's multi-party configuration.
  void setMultiPartyConfig(const MultiPartyConfig& config);

  /// Records the kind and the input shapes of the plain model the profile is for.
  void setModel(const PlainModel& plain);

  /// Refuses a plain model of another kind or with other input shapes than the one the
  /// profile was compiled for, naming the field and both values; a profile that does not
  /// know its model accepts any.
  /// @throws std::invalid_argument on a mismatch.
  void validateModel(const PlainModel& plain) const;

  /// A copy that accepts any model: for the parts of a model, which its profile was not
  /// compiled for one by one.
  HeProfile withoutModel() const;

  /// The profile's estimated value of `target` per sample (undivided when the batch
  /// size is -1). A measure still at -1 contributes -1.
  /// @throws std::runtime_error for a target other than the server-side CPU time in
  ///         fit mode or with AES inputs (the fit-mode refusal first), and "Unknown
  ///         optimization target: <n>".
  double getOptimizationTargetValue(OPTIMIZATION_TARGET target) const;

  /// -1: a profile belongs to no HE context.
  int32_t getContextId() const override;

  /// "HeProfile".
  std::string getClassNameImpl() const override;

  /// As Saveable::save, after checking that the circuit memory limits fit the 32
  /// bits of the saved form.
  /// @throws std::runtime_error naming the field and its value for a limit outside
  ///         int32; nothing is written then.
  std::streamoff save(std::ostream& out) const override;

  // -------------------------------------------------------- text and JSON form

  /// The compact JSON text of the profile. The tile layout keeps its tile sizes only,
  /// and the measures' used rotations are not written.
  std::string toString() const;

  /// Replaces the profile's fields from JSON text written by toString. The profile
  /// changes only when the whole text was read.
  /// @throws std::runtime_error "Loading HE profile from string failed: <cause>",
  ///         with the cause nested, for malformed text, a missing or ill-typed key, a
  ///         refused tile size, or a lazy mode or device outside its members.
  void fromString(const std::string& text);

  /// Writes toString() to the file at path, replacing it whole.
  /// @throws std::invalid_argument or std::runtime_error as SafeFileWriter does.
  void toJsonFile(const std::string& path) const;

  /// fromString() of the whole file at path.
  /// @throws std::runtime_error when the file cannot be opened or read, or as
  ///         fromString.
  void fromJsonFile(const std::string& path);

  /// A report of every field, and the requirement's and the measures' own reports.
  /// Writes nothing at VERBOSITY_NONE.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// A profile built from explicit settings instead of by the profile optimiser. With
  /// batchDim other than -1 the batch size is that dimension's tile size; the base
  /// chain index is the bootstrap target chain index for a bootstrappable
  /// requirement, else its multiplication depth.
  /// @throws std::invalid_argument for a batchDim that the layout does not have, and
  ///         for a bootstrappable requirement without a bootstrap configuration.
  static HeProfile createForTest(const HeConfigRequirement& req, const TTShape& tileLayout,
                                 const std::string& modeName, int batchDim, bool isModelEncrypted,
                                 bool circuitOptimization, LazyMode lazyMode,
                                 const std::string& contextName);

protected:
  void saveImpl(std::ostream& out) const override;

  /// @throws std::runtime_error on a short read, a string of 10240 bytes or more, a
  ///         refused requirement, measures or layout, or a lazy mode or device outside
  ///         its members; the profile is then unchanged.
  void loadImpl(std::istream& in) override;

private:
  void validateSavable() const;

  bool lazyLoadDirFromSavedData = false;
};

} // namespace norvanta
