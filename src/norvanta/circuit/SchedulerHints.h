#pragma once

#include <string>

namespace norvanta {

class HeContext;

namespace circuit {

class EraInfo;

/// Hints that code computing on ciphertexts leaves for the schedulers while a
/// circuit is recorded. On a recording context a block becomes a group of the
/// circuit (the nodes recorded while it is open) and an era starts a new phase; on
/// any other context every hint does nothing, so the same code runs unchanged with
/// real encryption.
class SchedulerHints
{
public:
  /// The block type of work whose independent parts may run on different workers.
  static const std::string EMBARRASSINGLY_PARALLEL;

  /// Opens the group `name` (with unique, name + " #" + a running number).
  /// @throws std::runtime_error from the circuit when the group is already open.
  static void startBlock(const HeContext& he, const std::string& name, bool unique);
  /// Closes the group opened under `name`.
  /// @throws std::runtime_error from the circuit when no such group is open.
  static void endBlock(const HeContext& he, const std::string& name);
  /// Whether groupName begins with blockType.
  static bool isBlock(const std::string& groupName, const std::string& blockType);
  /// Appends a copy of the era to the recording context's eras.
  static void startEra(const HeContext& he, const EraInfo& era);
};

} // namespace circuit
} // namespace norvanta
