#pragma once

#include "norvanta/math/LRTypes.h"

#include <string>

namespace norvanta {

/// The JSON names of the logistic-regression enumerations, one table serving both
/// directions. Reading a name outside the table gives the table's fallback: "none" (4)
/// for the activation, "unknown" (0) for the distribution.
class LRTypeNames
{
public:
  LRTypeNames() = delete;

  /// The name of a value of the table.
  /// @throws std::invalid_argument naming the value when it is not in the table.
  static std::string activationToString(LRActivationType value);

  /// The value named, or LR_NO_ACTIVATION for a name outside the table.
  static LRActivationType activationFromString(const std::string& name);

  /// The name of a value of the table.
  /// @throws std::invalid_argument naming the value when it is not in the table.
  static std::string distributionToString(LRDistribution value);

  /// The value named, or LR_UNKNOWN_DISTRIBUTION for a name outside the table.
  static LRDistribution distributionFromString(const std::string& name);
};

} // namespace norvanta
