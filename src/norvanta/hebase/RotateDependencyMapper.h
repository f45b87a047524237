#pragma once

#include <cstdint>
#include <vector>

namespace norvanta {

/// Decomposes a rotation of a cyclic slot vector into rotations by the steps for
/// which rotation keys exist. The map is a breadth-first search over the slot
/// offsets, done once in init(); every query afterwards walks the search tree, so
/// each returned decomposition uses the fewest available steps.
class RotateDependencyMapper
{
public:
  /// Marks an offset that no combination of the available steps reaches.
  static constexpr int32_t UNREACHABLE = INT32_MAX;

  /// An empty map; composeRotate fails until init is called.
  RotateDependencyMapper() = default;

  /// Builds the map for `slotCount` slots and the available `steps` (any sign,
  /// duplicates allowed); may be called again to rebuild it. A refused slot
  /// count leaves the map as it was.
  /// @throws std::invalid_argument if slotCount < 1.
  void init(int slotCount, const std::vector<int>& steps);

  /// Appends to `out` (without clearing it) available steps whose sum equals
  /// `rotation` modulo the slot count, starting from the target offset. Returns
  /// false and leaves `out` unchanged when the rotation cannot be composed; a
  /// multiple of the slot count returns true and appends nothing.
  /// @throws std::runtime_error if the map was never initialised.
  bool composeRotate(int rotation, std::vector<int>& out) const;

  /// Whether `rotation` can be composed of the available steps.
  /// @throws std::runtime_error if the map was never initialised.
  bool canComposeRotate(int rotation) const;

  /// The least number of available steps that compose `rotation`.
  /// @throws std::runtime_error if the map was never initialised, or if the
  ///         rotation cannot be composed ("Insufficient rotation keys ...").
  int getNumComposedRotations(int rotation) const;

  /// The power-of-two steps (positive and negative, below `slotCount`) used by the
  /// decompositions of `rotations`, each once, in ascending order.
  /// @throws std::invalid_argument if slotCount < 1.
  static std::vector<int> getUsedPowersOfTwoRotations(int slotCount,
                                                      const std::vector<int>& rotations);

  /// Whether init has succeeded.
  bool isInitialized() const { return initialized; }

  /// The slot count given to the last init.
  int getSlotCount() const { return slotCount; }

  /// The available steps given to the last init, in their given order.
  const std::vector<int>& getSteps() const { return steps; }

private:
  int32_t slotCount = 0;
  std::vector<int32_t> lastStep;
  std::vector<int32_t> distance;
  std::vector<int32_t> steps;
  bool initialized = false;

  void validateInit() const;
};

} // namespace norvanta
