#pragma once

#include "norvanta/base/Saveable.h"

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace norvanta {

class JsonWrapper;

/// The estimated costs of running a model under one profile. A measure that was not
/// estimated is -1 (-1.0 for the throughput) and is left out of the report. Times are
/// in microseconds and memory sizes in bytes. Belongs to no HE context.
class ModelMeasures : public Saveable
{
public:
  int64_t predictCpuTime = -1;
  int64_t fitCpuTime = -1;
  int64_t initModelCpuTime = -1;
  int64_t decryptModelCpuTime = -1;
  int64_t encryptInputCpuTime = -1;
  int64_t decryptAesInputCpuTime = -1;
  int64_t packAesInputCpuTime = -1;
  int64_t adjustGenericInputCpuTime = -1;
  int64_t decryptOutputCpuTime = -1;
  int64_t modelMemory = -1;
  int64_t inputMemory = -1;
  int64_t outputMemory = -1;
  int64_t contextMemory = -1;
  int64_t clientLatency = -1;
  int64_t serverLatency = -1;
  int64_t clientUploadTime = -1;
  int64_t serverUploadTime = -1;
  int64_t latency = -1;
  /// The most memory the run holds at once, resident: the context with its keys, the
  /// model, the inputs and outputs and the intermediates live at the dry run's
  /// high-water mark, each priced by the backend's measured sizes.
  int64_t peakMemory = -1;
  /// The most address space the run needs at once, where the backend maps more than it
  /// touches (lattigo's Go heap: its last arena, reserved whole, and the guard band that
  /// every check under an address-space limit keeps free): what such a limit must hold
  /// beside the process's size. -1 where it is the peak memory itself. The measures'
  /// own binary form leaves it out; the JSON form and the profile's saved form keep it.
  int64_t peakAddressSpace = -1;
  /// Samples per second.
  double throughput = -1.0;
  int32_t chainIndexConsumedByModel = -1;
  int32_t chainIndexConsumedTotal = -1;
  int32_t bootstraps = -1;
  /// The largest error of an output of a bootstrapped run, in the outputs' own units,
  /// for inputs within the ranges the model recorded: from the backend's measured
  /// bootstrap error at the magnitudes the plan bootstraps and the amplification of
  /// the layers after each bootstrap. -1 when not stated.
  double precisionBound = -1.0;
  /// Whether the values that enter bootstraps were checked against the range the
  /// backend's bootstrap keeps: BOOTSTRAP_RANGE_UNCHECKED, BOOTSTRAP_RANGE_CHECKED, or
  /// -1 for a run that does not bootstrap (or was not estimated).
  int32_t bootstrapRange = -1;
  static constexpr int32_t BOOTSTRAP_RANGE_UNCHECKED = 0;
  static constexpr int32_t BOOTSTRAP_RANGE_CHECKED = 1;
  /// The distinct rotation offsets the model's computation performs, ascending. Kept
  /// in the binary form only.
  std::vector<int32_t> usedRotations;

  ModelMeasures();
  ModelMeasures(const ModelMeasures&) = default;
  ModelMeasures& operator=(const ModelMeasures&) = default;
  ~ModelMeasures() override;

  /// -1: measures belong to no HE context.
  int32_t getContextId() const override;

  /// "ModelMeasures".
  std::string getClassNameImpl() const override;

  /// Stores every measure but the used rotations under prefix + its key.
  /// @throws assert_error "jw.isInitialized()" for a wrapper without a document.
  void toJson(JsonWrapper& jw, const std::string& prefix) const;

  /// Reads every measure but the used rotations from prefix + its key; the used
  /// rotations keep their value. "peak_memory", "peak_address_space", "precision_bound"
  /// and "bootstrap_range", which texts written before them lack, read as -1 when missing. The object changes
  /// only when every key was read.
  /// @throws assert_error "jw.isInitialized()" for a wrapper without a document.
  /// @throws the JsonWrapper getter errors for a missing or ill-typed key.
  void fromJson(const JsonWrapper& jw, const std::string& prefix);

  /// Writes label, ": ", value / 10^6 in the stream's format and a line end; writes
  /// nothing when value is -1.
  static void printMeasure(std::ostream& out, const std::string& label, long value);

  /// The title line, the bootstrap count and every estimated measure, times in
  /// seconds and memory sizes in decimal megabytes with two decimals; the latencies
  /// and upload times only when the end-to-end latency was estimated. Writes nothing
  /// at VERBOSITY_NONE. The stream's format is restored.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

protected:
  void saveImpl(std::ostream& out) const override;

  /// @throws std::runtime_error on a short read or more than 100000 rotations; the
  ///         measures are then unchanged.
  void loadImpl(std::istream& in) override;
};

} // namespace norvanta
