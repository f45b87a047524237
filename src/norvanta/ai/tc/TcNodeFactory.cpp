/*
 * Expands the rows of NORVANTA_TC_NODE_KINDS into compile-time checks and into lookups by kind
 * that build an empty node, name a kind and check a node's class. Each use defines a small macro,
 * hands it to the list and undefines it, so a new row reaches every check and switch here once its
 * class's header is included. The static asserts stop a build in which classes, numbers or the
 * shared window base disagree with the rows. A type value that has no row can only be met at run
 * time, and there all the lookups end in refuseNumber.
 */
#include "norvanta/ai/tc/TcNode.h"
#include "norvanta/ai/tc/TcNodeKind.h"

#include "norvanta/ai/tc/nodes/AveragePoolingNode.h"
#include "norvanta/ai/tc/nodes/BatchNormNode.h"
#include "norvanta/ai/tc/nodes/ConcatNode.h"
#include "norvanta/ai/tc/nodes/ConvolutionNode.h"
#include "norvanta/ai/tc/nodes/ElementwiseBinaryNodes.h"
#include "norvanta/ai/tc/nodes/ElementwiseUnaryNodes.h"
#include "norvanta/ai/tc/nodes/FcNode.h"
#include "norvanta/ai/tc/nodes/FlattenNode.h"
#include "norvanta/ai/tc/nodes/InputNode.h"
#include "norvanta/ai/tc/nodes/MatMulBinaryNode.h"
#include "norvanta/ai/tc/nodes/MatMulUnaryNode.h"
#include "norvanta/ai/tc/nodes/MoveDeviceNode.h"
#include "norvanta/ai/tc/nodes/OutputNode.h"
#include "norvanta/ai/tc/nodes/PolyApproxNode.h"
#include "norvanta/ai/tc/nodes/PolyNode.h"
#include "norvanta/ai/tc/nodes/ReduceNode.h"
#include "norvanta/ai/tc/nodes/RepackNode.h"
#include "norvanta/ai/tc/nodes/ReshapeNode.h"
#include "norvanta/ai/tc/nodes/RotaryEncodingNode.h"
#include "norvanta/ai/tc/nodes/ScaleNode.h"
#include "norvanta/ai/tc/nodes/SliceNode.h"
#include "norvanta/ai/tc/nodes/Sliding2DNode.h"
#include "norvanta/ai/tc/nodes/SqueezeNode.h"
#include "norvanta/ai/tc/nodes/TransposeNode.h"
#include "norvanta/ai/tc/nodes/UnsqueezeNode.h"

#include <cstddef>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace norvanta {

namespace {

// A row's class declares the row's kind, and TcNodeKind copies it as that class.
#define NORVANTA_TC_KIND_CLASS_DECLARES_IT(kind, number, cls, text, ...)                         \
  static_assert(cls::KIND == kind && std::is_same_v<typename cls::KindClass, cls>,              \
                #cls " declares the kind of its row, " #kind ", through TcNodeKind<" #cls ", ...>");
NORVANTA_TC_NODE_KINDS(NORVANTA_TC_KIND_CLASS_DECLARES_IT)
#undef NORVANTA_TC_KIND_CLASS_DECLARES_IT

constexpr int32_t kindNumbers[] = {
#define NORVANTA_TC_KIND_NUMBER(kind, number, cls, text, ...) number,
    NORVANTA_TC_NODE_KINDS(NORVANTA_TC_KIND_NUMBER)
#undef NORVANTA_TC_KIND_NUMBER
};

// A number names one kind for as long as circuits are saved; the retired ones stay unused.
constexpr bool numbersAreUniqueAndNotRetired()
{
  // Each number is compared with the ones before it, so every pair is tested once: a third row is
  // checked against the first two.
  for (size_t i = 0; i < std::size(kindNumbers); ++i) {
    if (kindNumbers[i] == 26 || kindNumbers[i] == 27)
      return false;
    for (size_t j = 0; j < i; ++j)
      if (kindNumbers[i] == kindNumbers[j])
        return false;
  }
  return true;
}
static_assert(numbersAreUniqueAndNotRetired(),
              "every kind has a number of its own, and 26 and 27 stay unused");

// The kinds a shared base stands for are those whose class derives from it.
template <class Base>
constexpr bool baseStandsForItsKinds()
{
// The test works in both directions: a class derived from Base that hasKind leaves out fails, and
// so does a kind that hasKind names while its class does not derive from Base.
#define NORVANTA_TC_KIND_OF_BASE(kind, number, cls, text, ...)                                   \
  if (Base::hasKind(kind) != std::is_base_of_v<Base, cls>)                                       \
    return false;
  NORVANTA_TC_NODE_KINDS(NORVANTA_TC_KIND_OF_BASE)
#undef NORVANTA_TC_KIND_OF_BASE
  return true;
}
static_assert(baseStandsForItsKinds<Sliding2DNode>(),
              "Sliding2DNode::hasKind names the kinds whose class slides a window");

// Being noreturn, it lets functions that return a value end in this call. The message gives the
// number because a type without a row has no text.
[[noreturn]] void refuseNumber(NodeType type)
{
  throw std::runtime_error("Unknown or unsupported node type " +
                           std::to_string(static_cast<int32_t>(type)));
}

} // namespace

std::shared_ptr<TcNode> TcNode::constructByType(NodeType type)
{
  // There is no default case, so a value cast to NodeType from a number without a row, such as 26,
  // leaves the switch and is refused below it.
  switch (type) {
#define NORVANTA_TC_KIND_CONSTRUCT(kind, number, cls, text, ...)                                 \
  case kind:                                                                                 \
    return std::make_shared<cls>();
    NORVANTA_TC_NODE_KINDS(NORVANTA_TC_KIND_CONSTRUCT)
#undef NORVANTA_TC_KIND_CONSTRUCT
  }
  refuseNumber(type);
}

std::string TcNode::convertTypeToString(NodeType type)
{
  const char* text = nodeKindText(type);
  // Tested before the return, since building a std::string from a null pointer is undefined.
  if (text == nullptr)
    refuseNumber(type);
  return text;
}

void TcNode::checkClassOfKind() const
{
  // The cast to a reference is made only for its failure: it throws std::bad_cast when the object
  // is not of the class its row names, and otherwise the method returns without effect.
  switch (getType()) {
#define NORVANTA_TC_KIND_CHECK_CLASS(kind, number, cls, text, ...)                               \
  case kind:                                                                                 \
    (void)dynamic_cast<const cls&>(*this);                                                   \
    return;
    NORVANTA_TC_NODE_KINDS(NORVANTA_TC_KIND_CHECK_CLASS)
#undef NORVANTA_TC_KIND_CHECK_CLASS
  }
  refuseNumber(getType());
}

} // namespace norvanta
