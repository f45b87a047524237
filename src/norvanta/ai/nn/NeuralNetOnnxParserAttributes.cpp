/*
 * Turns the attributes of an ONNX node, and integer lists that may come as an attribute or as a
 * constant input, into plain C++ values, and refuses the ones the import does not support. Lookups
 * by name go through one linear search that yields an empty optional for an absent attribute; the
 * required forms turn that into an error naming the node, the defaulted forms into a given value,
 * and the validating forms accept it. Nothing here changes the parser. Its connection map is read
 * only for a list given as an input, so that input's entry must be in the map before the list is
 * parsed.
 */
#include "norvanta/ai/nn/NeuralNetOnnxParser.h"

#include "norvanta/ai/nn/impl/OnnxProto.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/PrintUtils.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace norvanta {

namespace {

std::string missingAttribute(const onnx::NodeProto& node, const std::string& name)
{
  return "Node " + node.name() + " is missing an attribute " + name;
}

// The value of a required attribute.
template <typename T>
T present(std::optional<T> value, const onnx::NodeProto& node, const std::string& name)
{
  if (!value)
    throw std::runtime_error(missingAttribute(node, name));
  // The optional was taken by value, so its content can be moved out instead of copying a whole
  // attribute message again.
  return std::move(*value);
}

// Ends in an open sentence: the caller appends the supported value and then the value given.
std::string onlySupported(const onnx::NodeProto& node, const std::string& name)
{
  return "Node " + node.name() + " includes an attribute \"" + name +
         "\" for which the only value currently supported is ";
}

// An int attribute read as int keeps the low 32 bits of ONNX's int64, in two's complement.
int narrowedToInt(int64_t v) { return static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

// Values of an integer-list input arrive as doubles; they are clamped into T's range so
// that no conversion overflows.
template <typename T>
std::vector<T> weightToInts(const DoubleTensor& tensor, const std::string& element,
                            const onnx::NodeProto& node)
{
  // Exactly one dimension is accepted, so a scalar is refused too, while a 1-D tensor without
  // elements gives an empty list.
  if (tensor.order() != 1)
    throw std::runtime_error("Parsing " + element + " for node " + node.name() +
                             " encountered a tensor of shape " +
                             PrintUtils::toString(tensor.getShape(), false, true) +
                             " while expecting 1D tensor of integers");
  // 2^63 and -2^63 are exact doubles; 2^31 - 1 and -2^31 too.
  const double upper = -static_cast<double>(std::numeric_limits<T>::min());
  // Both bounds come from min(), a power of two in magnitude, because the max() of int64_t has no
  // exact double: 2^63 - 1 rounds to 2^63. That is why the upper test below is >= and the lower
  // one <, which leaves min() itself to the plain cast.
  const double lower = static_cast<double>(std::numeric_limits<T>::min());
  std::vector<T> res;
  res.reserve(tensor.size());
  std::vector<double> values(tensor.data(), tensor.data() + tensor.size());
  for (double v : values) {
    // 2.5 truncates to 2 and is refused. The negated equality also catches NaN, which equals
    // nothing, itself included. An infinity equals its own truncation, passes here and is clamped
    // below.
    if (!(std::trunc(v) == v))
      throw std::runtime_error("Parsing " + element + " for node " + node.name() +
                               " encountered a value of " + std::to_string(v) +
                               " which is not an integer");
    // An "until the end" value of 2^63 - 1 arrives as the double 2^63: for int it becomes
    // 2147483647, and for int64_t it becomes 2^63 - 1 again. Casting it directly would be
    // undefined behaviour.
    if (v >= upper)
      res.push_back(std::numeric_limits<T>::max());
    else if (v < lower)
      res.push_back(std::numeric_limits<T>::min());
    else
      res.push_back(static_cast<T>(v));
  }
  return res;
}

// The int and int64 lists differ only in T and in how an attribute's values narrow
// (`fromAttribute`); the first of `attributeOptions` names the list in errors. The callers
// assert that there is one, so that a failed assertion names the call.
template <typename T>
std::vector<T> intsFromInputOrAttributes(
    const NeuralNetOnnxParser& parser, const onnx::NodeProto& node,
    const std::optional<std::string>& inputName, const std::vector<std::string>& attributeOptions,
    bool allowMissing, std::vector<T> (*fromAttribute)(const onnx::AttributeProto&))
{
  const std::string& element = attributeOptions.front();
  // A given input name settles the source: the attributes are not consulted, even when the input
  // turns out not to be a weight.
  if (inputName) {
    if (!parser.isWeight(*inputName))
      throw std::runtime_error("Parsing " + element + " for node " + node.name() +
                               " failed: its input " + *inputName + " is not a constant of the model");
    return weightToInts<T>(parser.getConnectionInfo(*inputName).tensor, element, node);
  }
  // The options are tried in the order listed and the first one present wins, even if its list is
  // empty.
  for (const std::string& option : attributeOptions)
    if (auto attribute = NeuralNetOnnxParser::getNodeAttributeByNameIfExists(node, option))
      return fromAttribute(*attribute);
  // The caller cannot tell this empty result from a list that is present but empty.
  if (allowMissing)
    return {};
  throw std::runtime_error("Parsing " + element + " for node " + node.name() +
                           " failed: could not detect the desired element either as a "
                           "separate input or as an attribute of the node");
}

// The attribute `name` read into `out` as setNodeAttributeByName reads it, or
// `defaultValue` when the node has no such attribute.
template <typename T>
void setOrDefault(const NeuralNetOnnxParser& parser, T& out, const onnx::NodeProto& node,
                  const std::string& name, T defaultValue)
{
  // Presence is tested first so that only absence selects the default. An attribute that is
  // present with the wrong type still throws from setNodeAttributeByName, whose overload follows
  // from T.
  if (!NeuralNetOnnxParser::getNodeAttributeByNameIfExists(node, name)) {
    out = defaultValue;
    return;
  }
  parser.setNodeAttributeByName(out, node, name);
}

} // namespace

// Returns a copy of the first match, so the result stays valid independently of the node.
std::optional<onnx::AttributeProto> NeuralNetOnnxParser::getNodeAttributeByNameIfExists(
    const onnx::NodeProto& node, const std::string& name)
{
  for (const onnx::AttributeProto& attribute : node.attribute())
    if (attribute.name() == name)
      return attribute;
  return std::nullopt;
}

onnx::AttributeProto NeuralNetOnnxParser::getNodeAttributeByName(const onnx::NodeProto& node,
                                                                 const std::string& name)
{
  return present(getNodeAttributeByNameIfExists(node, name), node, name);
}

std::optional<std::string> NeuralNetOnnxParser::getNodeStringAttributeByNameIfExists(
    const onnx::NodeProto& node, const std::string& name)
{
  // An empty result means only that the attribute is absent; one of another type throws, so a
  // caller does not mistake it for a missing one.
  std::optional<onnx::AttributeProto> attribute = getNodeAttributeByNameIfExists(node, name);
  if (!attribute)
    return std::nullopt;
  switch (attribute->type()) {
  case onnx::AttributeProto::STRING:
    return attribute->s();
  // A list of exactly one string is read as that string; an empty list is refused like a longer
  // one.
  case onnx::AttributeProto::STRINGS:
    if (attribute->strings_size() == 1)
      return attribute->strings(0);
    throw std::runtime_error("Attribute " + name + " of node " + node.name() +
                             " contains an array of " +
                             std::to_string(attribute->strings_size()) +
                             " strings, while exactly one string is expected.");
  default:
    throw std::runtime_error("Attribute " + name + " of node " + node.name() +
                             " does not represent a string");
  }
}

std::string NeuralNetOnnxParser::getNodeStringAttributeByName(const onnx::NodeProto& node,
                                                              const std::string& name)
{
  return present(getNodeStringAttributeByNameIfExists(node, name), node, name);
}

// Each value keeps its low 32 bits, so 4294967301 (2^32 + 5) is stored as 5.
// attributeInts64ToVector keeps the full value.
std::vector<int> NeuralNetOnnxParser::attributeIntsToVector(const onnx::AttributeProto& attribute)
{
  std::vector<int> res;
  res.reserve(attribute.ints_size());
  for (int64_t v : attribute.ints())
    res.push_back(narrowedToInt(v));
  return res;
}

std::vector<int64_t> NeuralNetOnnxParser::attributeInts64ToVector(
    const onnx::AttributeProto& attribute)
{
  return std::vector<int64_t>(attribute.ints().begin(), attribute.ints().end());
}

// Accepts an INT as well as a FLOAT, so an attribute written as 1 reads as 1.0. A FLOAT has 32
// bits and is widened, so 0.1 arrives as about 0.1000000015. A missing attribute throws
// std::runtime_error, a wrong type std::invalid_argument; out is unchanged in both cases.
void NeuralNetOnnxParser::setNodeAttributeByName(double& out, const onnx::NodeProto& node,
                                                 const std::string& name) const
{
  onnx::AttributeProto attribute = getNodeAttributeByName(node, name);
  if (attribute.type() == onnx::AttributeProto::FLOAT)
    out = attribute.f();
  else if (attribute.type() == onnx::AttributeProto::INT)
    out = static_cast<double>(attribute.i());
  else
    throw std::invalid_argument("Casting attribute " + name + " to a float failed");
}

// Stricter than the double overload: a FLOAT is refused even when it holds a whole number, and out
// then keeps its value.
void NeuralNetOnnxParser::setNodeAttributeByName(int& out, const onnx::NodeProto& node,
                                                 const std::string& name) const
{
  onnx::AttributeProto attribute = getNodeAttributeByName(node, name);
  if (attribute.type() != onnx::AttributeProto::INT)
    throw std::invalid_argument("Casting attribute " + name + " of node " + node.name() +
                                " to an integer failed: its type is " +
                                onnx::AttributeProto::AttributeType_Name(attribute.type()));
  out = narrowedToInt(attribute.i());
}

void NeuralNetOnnxParser::setNodeAttributeByNameWithDefault(double& out,
                                                            const onnx::NodeProto& node,
                                                            const std::string& name,
                                                            double defaultValue) const
{
  setOrDefault(*this, out, node, name, defaultValue);
}

void NeuralNetOnnxParser::setNodeAttributeByNameWithDefault(int& out, const onnx::NodeProto& node,
                                                            const std::string& name,
                                                            int defaultValue) const
{
  setOrDefault(*this, out, node, name, defaultValue);
}

// Checks names only, and reports the first unknown one in the node's order; the values are left to
// the validateNodeAttributeIfExists overloads. An empty allowed list refuses any attribute.
void NeuralNetOnnxParser::validateNodeAttributes(const onnx::NodeProto& node,
                                                 const std::vector<std::string>& allowedNames)
{
  for (const onnx::AttributeProto& attribute : node.attribute())
    if (std::find(allowedNames.begin(), allowedNames.end(), attribute.name()) ==
        allowedNames.end())
      throw std::runtime_error("Node " + node.name() + " includes an unknown attribute: \"" +
                               attribute.name() + " \"");
}

void NeuralNetOnnxParser::validateNodeAttributeIfExists(const onnx::NodeProto& node,
                                                        const std::string& name,
                                                        const std::string& supported)
{
  std::optional<onnx::AttributeProto> attribute = getNodeAttributeByNameIfExists(node, name);
  if (attribute && attribute->s() != supported)
    throw std::runtime_error(onlySupported(node, name) + "\"" + supported +
                             "\", value given: " + attribute->s());
}

void NeuralNetOnnxParser::validateNodeAttributeIfExists(const onnx::NodeProto& node,
                                                        const std::string& name, int supported)
{
  std::optional<onnx::AttributeProto> attribute = getNodeAttributeByNameIfExists(node, name);
  // Compared at 64 bits, without narrowing: 4294967297 (2^32 + 1) would otherwise narrow to 1 and
  // pass for a supported 1.
  if (attribute && attribute->i() != static_cast<int64_t>(supported))
    throw std::runtime_error(onlySupported(node, name) + std::to_string(supported) +
                             ", value given: " + std::to_string(attribute->i()));
}

void NeuralNetOnnxParser::validateNodeAttributeIfExists(const onnx::NodeProto& node,
                                                        const std::string& name,
                                                        const std::vector<int>& supported)
{
  std::optional<onnx::AttributeProto> attribute = getNodeAttributeByNameIfExists(node, name);
  if (!attribute)
    return;
  std::vector<int> given = attributeIntsToVector(*attribute);
  // Length and order count as well as values: [1, 1, 1] does not match a supported [1, 1].
  if (given != supported)
    throw std::runtime_error(onlySupported(node, name) +
                             PrintUtils::toString(supported, false, false) +
                             ", value given: " + PrintUtils::toString(given, false, true));
}

void NeuralNetOnnxParser::validateNodeFloatAttributeIfExists(const onnx::NodeProto& node,
                                                             const std::string& name,
                                                             double supported)
{
  std::optional<onnx::AttributeProto> attribute = getNodeAttributeByNameIfExists(node, name);
  // The float is widened and compared exactly, so supported must be a value that a float can hold.
  // 0.5 and 1.0 can match; the double 0.1 cannot, since the nearest float widens to a different
  // number.
  if (!attribute || static_cast<double>(attribute->f()) == supported)
    return;
  // A stream keeps small values readable: 1e-07 prints as such, where std::to_string would give
  // 0.000000.
  std::ostringstream message;
  message << onlySupported(node, name) << supported << ", value given: " << attribute->f();
  throw std::runtime_error(message.str());
}

std::vector<int> NeuralNetOnnxParser::parseIntsFromInputOrAttributes(
    const onnx::NodeProto& node, const std::optional<std::string>& inputName,
    const std::vector<std::string>& attributeOptions, bool allowMissing) const
{
  // Has to precede the call, which takes front() of the list; on an empty vector that is
  // undefined.
  always_assert(!attributeOptions.empty());
  return intsFromInputOrAttributes<int>(*this, node, inputName, attributeOptions, allowMissing,
                                        attributeIntsToVector);
}

// For lists whose values may exceed 32 bits: an input is clamped only at the int64_t range, and an
// attribute's values are copied unchanged.
std::vector<int64_t> NeuralNetOnnxParser::parseInts64FromInputOrAttributes(
    const onnx::NodeProto& node, const std::optional<std::string>& inputName,
    const std::vector<std::string>& attributeOptions, bool allowMissing) const
{
  always_assert(!attributeOptions.empty());
  return intsFromInputOrAttributes<int64_t>(*this, node, inputName, attributeOptions, allowMissing,
                                            attributeInts64ToVector);
}

// True for an empty list, so a list left out under allowMissing counts as all zeros.
bool NeuralNetOnnxParser::isAllZeros(const std::vector<int>& values)
{
  return std::all_of(values.begin(), values.end(), [](int v) { return v == 0; });
}

// Zero fails the test, and an empty list passes it, so a caller that needs at least one entry must
// check the size itself.
bool NeuralNetOnnxParser::isAllPositives(const std::vector<int>& values)
{
  return std::all_of(values.begin(), values.end(), [](int v) { return v >= 1; });
}

} // namespace norvanta
