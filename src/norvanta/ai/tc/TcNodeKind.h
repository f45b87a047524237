#pragma once

#include "norvanta/ai/tc/TcNode.h"

#include <memory>
#include <string>

namespace norvanta {

/// The base of every node class of the catalogue (TcNodeKinds.h): Derived is the class, Base
/// the base it builds on and Kind its row. It answers the kind, its text and the copy for the
/// class, so that a class declares its kind once, where it names its base; a class of the
/// catalogue is the last of its line.
template <class Derived, class Base, NodeType Kind>
class TcNodeKind : public Base
{
public:
  static_assert(nodeKindText(Kind) != nullptr, "a node class declares a kind of the catalogue");
  static constexpr NodeType KIND = Kind;
  using KindClass = Derived;

  /// Whether a node of the kind is of this class (see TcNode::as).
  static constexpr bool hasKind(NodeType type) { return type == Kind; }

  using Base::Base;

  std::shared_ptr<TcNode> cloneWithoutWeights() const final
  {
    return std::make_shared<Derived>(static_cast<const Derived&>(*this));
  }
  NodeType getType() const final { return Kind; }
  std::string getTypeAsString() const final { return nodeKindText(Kind); }
};

} // namespace norvanta
