#pragma once

#include <cstdint>
#include <string>

namespace norvanta {

/// The kind ("Lattigo CKKS") of each HE context id that this process initialised or
/// loaded. Saved objects carry only their context's id; with this, a load refused for
/// belonging to another context names both contexts' backends where the process knows
/// them. Thread-safe; it keeps the most recent few thousand ids.
class ContextKinds
{
public:
  /// Records the kind of the context with this id (a later record replaces it).
  static void record(int32_t contextId, const std::string& kind);

  /// The kind recorded for the id; empty when none was.
  static std::string find(int32_t contextId);
};

} // namespace norvanta
