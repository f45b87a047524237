#pragma once

#include "norvanta/circuit/CircuitOptimizer.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace norvanta {
namespace circuit {

/// Chains the rotations of one ciphertext: when a node feeds ROTATE nodes by at
/// least three different offsets (modulo the slot count), each rotation that can be
/// had from another rotation of the set by one supported step (plus or minus a
/// power of two) is rewritten to rotate that one instead. Plans depend only on the
/// set of offsets and are cached in the object.
class CircuitOptimizerRotationDependency : public CircuitOptimizer
{
public:
  /// One step of a plan: rotate the rotation by sourceOffset (0: the ciphertext
  /// itself) by step.
  struct RotationInfo
  {
    int32_t sourceOffset = 0;
    int32_t step = 0;
  };

  explicit CircuitOptimizerRotationDependency(Verbosity verbosity) : CircuitOptimizer(verbosity) {}

  /// @throws assert_error "circuit.isCircuitReady()" (after slotCount is set),
  ///         assert_error from MathUtils::mod for a slot count of 0; rewrites done
  ///         before a throw stay.
  void optimize(Circuit& circuit) override;

  /// Fills supportedOffsets once.
  /// @throws std::runtime_error "Expecting slotCount field to be set by optimize()"
  ///         while slotCount is 0.
  void setSupportedOffsets();
  /// The offsets other than 0 as ascending runs: "1-3,8"; "0" when there are none.
  std::string getRotationSetSignature(std::map<int, std::shared_ptr<Node>>& rotations) const;
  /// Breadth-first search from `start` through the offsets still in `remaining`.
  void searchForDependencyPathsStartingAt(int start, std::set<int>& remaining,
                                          std::map<int, RotationInfo>& dependencies);
  /// The plan for the offsets of `rotations`, cached; the reference stays valid for
  /// the life of the object.
  std::map<int, RotationInfo>& createRotationDependencyMap(
      std::map<int, std::shared_ptr<Node>>& rotations);
  /// Prints every cached plan to standard output.
  void printRotationDependencyMap();

  int32_t getSlotCount() const { return slotCount; }
  const std::set<int32_t>& getSupportedOffsets() const { return supportedOffsets; }

private:
  int32_t slotCount = 0;
  std::set<int32_t> supportedOffsets;
  std::map<std::string, std::map<int, RotationInfo>> rotationDependencyMaps;
  // The slot count the offsets and plans were made for; another one clears them.
  int32_t plannedSlotCount = 0;
};

} // namespace circuit
} // namespace norvanta
