#pragma once

#include "norvanta/ai/tc/TcNodeKinds.h"

#include <cstdint>

namespace norvanta {

/// The node kinds of a tensor circuit, one per row of the catalogue in TcNodeKinds.h. The
/// numbers are part of the circuit's saved form.
enum NodeType : int32_t
{
#define NORVANTA_TC_KIND_ENUMERATOR(kind, number, cls, text, ...) kind = number,
  NORVANTA_TC_NODE_KINDS(NORVANTA_TC_KIND_ENUMERATOR)
#undef NORVANTA_TC_KIND_ENUMERATOR
};

/// The text of a kind (its row's), or null for a number that names no kind.
constexpr const char* nodeKindText(NodeType type)
{
  switch (type) {
#define NORVANTA_TC_KIND_TEXT(kind, number, cls, text, ...)                                      \
  case kind:                                                                                 \
    return text;
    NORVANTA_TC_NODE_KINDS(NORVANTA_TC_KIND_TEXT)
#undef NORVANTA_TC_KIND_TEXT
  }
  return nullptr;
}

/// What a kind does with its inputs' values (the catalogue's values column).
enum class KindValues
{
  /// Moves, reshapes or passes them on: its output's range is its inputs'.
  MOVES,
  COMPUTES,
};

/// How the scales of a circuit scaled into a bootstrap's range pass through a kind (the
/// catalogue's scale column).
enum class ScaleRule
{
  /// The plan cannot scale it: a circuit that holds it stays unscaled.
  FIXED,
  /// Its output scale follows its inputs'.
  FOLLOWS,
  /// The plan chooses its output scale; its weights absorb it.
  OWN,
  /// As OWN when its output scale does not depend on its input's
  /// (TcNode::isOutputScaleIndependentOfInputScale), else as FOLLOWS.
  OWN_IF_FREE,
};

/// The convolution modes whose circuits may hold a kind (the catalogue's convModes column).
enum class ConvModes
{
  /// Neither the internal-stride modes nor the image-to-column mode.
  NONE,
  /// The internal-stride modes.
  STRIDED,
  /// The internal-stride modes and the image-to-column mode.
  ALL,
};

/// The rules of a kind, as its row gives them.
struct NodeKindRules
{
  KindValues values;
  ScaleRule scale;
  ConvModes convModes;
};

/// The rules of a kind; for a number that names no kind, those of a kind that computes,
/// cannot be scaled and fits no convolution mode.
constexpr NodeKindRules nodeKindRules(NodeType type)
{
  switch (type) {
#define NORVANTA_TC_KIND_RULES(kind, number, cls, text, values, scale, convModes)                \
  case kind:                                                                                 \
    return {KindValues::values, ScaleRule::scale, ConvModes::convModes};
    NORVANTA_TC_NODE_KINDS(NORVANTA_TC_KIND_RULES)
#undef NORVANTA_TC_KIND_RULES
  }
  return {KindValues::COMPUTES, ScaleRule::FIXED, ConvModes::NONE};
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
