#pragma once

#include <string>

namespace norvanta {

/// Names that give nodes of a transformer circuit their role.
class TransformerCircuitSemantics
{
public:
  TransformerCircuitSemantics() = delete;

  /// The first node of a large activation: its input is split before evaluation.
  static const std::string TAG_LARGE_ACTIVATION_ROOT;
  /// The last node of a large activation: its output is merged back.
  static const std::string TAG_LARGE_ACTIVATION_END;
};

} // namespace norvanta
