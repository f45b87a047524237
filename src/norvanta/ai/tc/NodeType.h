#pragma once

#include "norvanta/ai/tc/TcNodeKinds.h"

#include <cstdint>

namespace norvanta {

/// The node kinds of a tensor circuit, one per row of the catalogue in TcNodeKinds.h. The
/// numbers are part of the circuit's saved form.
enum NodeType : int32_t
{
#define NORVANTA_TC_KIND_ENUMERATOR(kind, number, cls, text) kind = number,
  NORVANTA_TC_NODE_KINDS(NORVANTA_TC_KIND_ENUMERATOR)
#undef NORVANTA_TC_KIND_ENUMERATOR
};

/// The text of a kind (its row's), or null for a number that names no kind.
constexpr const char* nodeKindText(NodeType type)
{
  switch (type) {
#define NORVANTA_TC_KIND_TEXT(kind, number, cls, text)                                           \
  case kind:                                                                                 \
    return text;
    NORVANTA_TC_NODE_KINDS(NORVANTA_TC_KIND_TEXT)
#undef NORVANTA_TC_KIND_TEXT
  }
  return nullptr;
}

/// How per-feature scale factors pass through a node.
enum PerFeatureScalesPropagation : int32_t
{
  /// Passed on to the node's consumers.
  FORWARD_PROPAGATION = 0,
  /// Passed back to the node's single producer.
  BACKWARD_PROPAGATION = 1,
  /// Applied in the node by an explicit multiplication.
  NO_PROPAGATION = 2,
};

} // namespace norvanta
