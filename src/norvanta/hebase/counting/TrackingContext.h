#pragma once

#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/OperationCounter.h"
#include "norvanta/hebase/counting/LiveTileMemory.h"
#include "norvanta/hebase/RunStats.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace norvanta {

/// The abstract context of the simulation backends that count what a computation
/// would cost. Counting is switched on by startOperationCountTrack, paused by
/// stopOperationCountTrack and resumed by resumeOperationCountTrack; its
/// ciphertexts and plaintexts report every operation through the const counting
/// calls below. A measures map of measured times and sizes travels with the
/// context (it is saved with it) and is reported as its estimated measures.
class TrackingContext : public HeContext, public OperationCounter
{
public:
  TrackingContext();
  ~TrackingContext() override;

  /// Starts counting into new, empty statistics; earlier counts are dropped. The
  /// statistics know the rotation keys that the public functions provide.
  /// @throws std::runtime_error "HE context has not been initialized yet" unless
  ///         initialised.
  /// @throws std::invalid_argument if the slot count is below 1.
  void startOperationCountTrack() const override;

  /// Pauses counting; the statistics are kept.
  void stopOperationCountTrack() const override;

  /// Continues counting into the existing statistics. Before any start, counting
  /// calls stay no-ops.
  void resumeOperationCountTrack() const;

  /// Whether counting is on.
  bool isOperationCountTracking() const { return counting.load(std::memory_order_relaxed); }

  /// Counts `count` operations of type `op` while counting is on.
  /// @throws std::out_of_range as RunStats::increaseOpCounter does.
  void increaseOpCounter(RunStats::OperationType op, int chainIndex, DeviceType device,
                         int count = 1) const override;

  /// 2^20: the simulators keep any value a mockup bootstrap checks.
  double getBootstrapRange(const HeConfigRequirement& req) const override;

  /// 0 up to getBootstrapRange: a simulated bootstrap adds no noise; NaN beyond.
  double getBootstrapError(const HeConfigRequirement& req, double magnitude) const override;

  /// 0: the simulators add no noise.
  double getOperationNoise(const HeConfigRequirement& req, bool rotations) const override;

  /// This context: every simulation counts.
  const OperationCounter* getOperationCounter() const override { return this; }

  /// The statistics' total time, priced at chain-index offset 0.
  /// @throws std::runtime_error before the first start; as RunStats::getTotalCpuTime.
  int64_t getEstimatedTime(const std::map<std::string, int64_t>& measures) const override;

  /// The statistics' time of `op`, priced at chain-index offset 0.
  /// @throws std::runtime_error before the first start; as
  ///         RunStats::getOperationTotalCpuTime.
  int64_t getEstimatedTime(const std::map<std::string, int64_t>& measures,
                           RunStats::OperationType op) const override;

  /// False: only the dry run sizes objects.
  bool estimatesObjectSizes() const override { return false; }

  /// @throws std::bad_cast: only the dry run sizes objects.
  int64_t getEstimatedObjectSize(ObjectType type, int chainIndex) const override;

  /// Counts a rotation by `offset` while counting is on.
  /// @throws as RunStats::increaseRotationCounter does.
  void increaseRotationCounter(int offset, int chainIndex, DeviceType device) const;

  /// Records a chain index reached while counting is on.
  void addChainIndex(int chainIndex) const;

  /// The account of the memory that this context's tiles would hold on the context
  /// it imitates, which a tile made now reports to; null while none is kept (only
  /// the dry run keeps one, see EmptyContext::trackLiveTiles).
  const std::shared_ptr<LiveTileMemory>& getLiveTileMemory() const { return liveTiles; }

  /// The device of a ciphertext or plaintext just loaded on `current`: one that
  /// nothing has placed yet goes to the default device, where the tile that loads
  /// it moves it right after, so that its load is counted there.
  Device loadedDevice(const Device& current) const;

  /// Prints the statistics (at VERBOSITY_LOW) and resets them; without statistics
  /// prints that tracking is disabled.
  void printStatsAndClear(std::ostream& out = std::cout) const;

  /// The statistics; empty before the first start.
  std::shared_ptr<RunStats> getRunStats() const { return runStats; }

  /// Replaces the estimated measures by a copy of `measures`.
  void setEstimatedMeasures(const std::map<std::string, int64_t>& measures);

  /// A copy of the estimated measures.
  std::map<std::string, int64_t> getEstimatedMeasures() const override;

  /// 1 for every device type: a simulation offers whatever device it imitates.
  int getNumDevicesOfType(DeviceType type) const override;

  /// Takes over another context's traits, except that this context records no
  /// circuit and reports no ciphertext size.
  virtual void imitateTraits(const HeTraits& traits);

  /// The configuration's minimal chain index for bootstrapping (0 when -1).
  /// @throws std::runtime_error if not initialised.
  /// @throws assert_error "getBootstrappable()" if not bootstrappable.
  int getMinChainIndexForBootstrapping() const override;

  /// The configuration's target chain index (4 when -1).
  /// @throws std::runtime_error if not initialised.
  /// @throws assert_error "getBootstrappable()" if not bootstrappable.
  int getChainIndexAfterBootstrapping() const override;

protected:
  /// The requirement's own bootstrap configuration (or the default one) with the
  /// chain indexes a simulation bootstraps at (minChainIndexForBootstrappingOf,
  /// chainIndexAfterBootstrappingOf).
  /// @throws std::invalid_argument if the target is not above the lowest chain index
  ///         or above the multiplication depth.
  BootstrapConfig getBootstrapChainIndexesImpl(const HeConfigRequirement& req) const override;

  /// The chain index a simulation bootstraps at: the configuration's, 0 when unset.
  static int minChainIndexForBootstrappingOf(const BootstrapConfig& config);

  /// The chain index a simulated bootstrap yields: the configuration's, 4 when unset.
  static int chainIndexAfterBootstrappingOf(const BootstrapConfig& config);

  /// Refuses a requirement that no simulation can hold: every simulated object
  /// holds one value per slot, and the statistics count per chain index.
  /// @throws std::invalid_argument, naming `contextName`, unless the requirement
  ///         has a positive number of slots and a non-negative multiplication
  ///         depth.
  static void validateSimulatable(const HeConfigRequirement& req, const std::string& contextName);

  /// The common saved body, then the measures: an unsigned 64-bit count and each
  /// (key, signed 64-bit value) pair in ascending key order.
  /// @throws as HeContext::saveImpl does.
  void saveImpl(std::ostream& out, const PublicFunctions& pf) const override;

  /// Reads what saveImpl writes: exactly the stored number of measures; the
  /// measures change only when all were read.
  /// @throws std::runtime_error on a short read, a key longer than 10240
  ///         characters, or as HeContext::loadImpl does.
  void loadImpl(std::istream& in) override;

  /// The estimated measures, without a copy.
  const std::map<std::string, int64_t>& estimatedMeasuresRef() const { return estimatedMeasures; }

  /// The account tiles made from now on report to; null keeps none.
  std::shared_ptr<LiveTileMemory> liveTiles;

private:
  /// The statistics since the last start.
  /// @throws std::runtime_error, naming the library, before the first start.
  const RunStats& countedStats() const;

  // Counting is switched through a const context (see OperationCounter).
  mutable std::atomic<bool> counting{false};
  mutable std::shared_ptr<RunStats> runStats;
  std::map<std::string, int64_t> estimatedMeasures;
};

} // namespace norvanta
