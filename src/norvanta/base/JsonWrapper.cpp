/*
 * Holds a JSON document as a Boost property tree and reads or writes typed values by dotted path.
 * The other load overloads and loadFromBinary end in load(std::istream&), which checks the
 * nesting, parses into a separate tree and swaps it in. JsonWrapper's accessors go through tree(),
 * which throws while there is no tree; init and load create one. The array and key queries run on
 * JsonSubtree, which only points into the tree and owns nothing. The tree keeps scalars as text,
 * so a typed read is a conversion that can fail.
 */
#include "norvanta/base/JsonWrapper.h"
#include "norvanta/base/BinIoUtils.h"

#define BOOST_BIND_GLOBAL_PLACEHOLDERS
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <istream>
#include <iterator>
#include <ostream>
#include <sstream>
#include <stdexcept>

namespace pt = boost::property_tree;

namespace norvanta {

namespace {

const char* const NOT_INITIALIZED = "This JsonWrapper object is not initialized";

// The reader and writer recurse once per nesting level, so a deeply nested
// text would overflow the stack; real documents are a few levels deep.
constexpr int MAX_NESTING_DEPTH = 1000;

// Scans the text alone, so the limit applies before the recursive parser runs. Brackets inside
// strings do not count; unbalanced ones are left for the parser to report.
void checkNestingDepth(const std::string& text)
{
  int depth = 0;
  unsigned long line = 1;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (c == '\n')
      ++line;
    if (inString) {
      // The character after a backslash is skipped, so in "a\"[" the escaped quote does not end
      // the string and the bracket is not counted.
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > MAX_NESTING_DEPTH)
        throw pt::json_parser::json_parser_error(
            "nesting deeper than " + std::to_string(MAX_NESTING_DEPTH) + " levels", "", line);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
}

} // namespace

// ---------------------------------------------------------------- JsonSubtree

JsonSubtree::JsonSubtree(const pt::ptree& node) : node_(&node) {}

std::vector<std::string> JsonSubtree::getAllKeys() const
{
  std::vector<std::string> keys;
  keys.reserve(node_->size());
  for (const auto& child : *node_)
    keys.push_back(child.first);
  return keys;
}

// The key is a path with dots, so "a.b" looks for b inside a, and an empty key names this node
// itself.
bool JsonSubtree::doesChildExist(const std::string& key) const
{
  try {
    return static_cast<bool>(node_->get_child_optional(key));
  } catch (...) {
    return false;
  }
}

JsonSubtree JsonSubtree::getChild(const std::string& key) const
{
  if (!doesChildExist(key))
    throw std::runtime_error("No subtree exists under the specified key: " + key);
  return JsonSubtree(node_->get_child(key));
}

// Child names are ignored, so an object works like an array of its values, and a scalar gives an
// empty list. The elements point into the tree.
std::vector<JsonSubtree> JsonSubtree::getArrayChild(const std::string& key) const
{
  if (!doesChildExist(key))
    throw std::runtime_error("No subtree exists under the specified key: " + key);
  const pt::ptree& array = node_->get_child(key);
  std::vector<JsonSubtree> elements;
  elements.reserve(array.size());
  for (const auto& child : array)
    elements.emplace_back(child.second);
  return elements;
}

// Any node counts as a string because scalars are kept as text: 5 reads as "5", and an object
// loaded from JSON as an empty string.
bool JsonSubtree::doesStringExist(const std::string& key) const { return doesChildExist(key); }

std::string JsonSubtree::getString(const std::string& key) const
{
  if (!doesStringExist(key))
    throw std::runtime_error("No string exists under the specified key: " + key);
  return node_->get<std::string>(key);
}

namespace {

// Whether the node under the path exists and its whole text converts to T.
template <typename T>
bool converts(const pt::ptree& node, const std::string& key)
{
  try {
    node.get<T>(key);
    return true;
  } catch (...) {
    return false;
  }
}

// Converts twice, once to test and once for the result, so that a missing path and unsuitable text
// both end in the same runtime_error.
template <typename T>
T getConverted(const pt::ptree& node, const std::string& key, const char* missingMessage)
{
  if (!converts<T>(node, key))
    throw std::runtime_error(missingMessage + key);
  return node.get<T>(key);
}

} // namespace

// The whole text must convert: 12 and "12" pass, 1.5 does not because ".5" is left over.
bool JsonSubtree::doesIntExist(const std::string& key) const { return converts<int>(*node_, key); }

int JsonSubtree::getInt(const std::string& key) const
{
  return getConverted<int>(*node_, key, "No integer exists under the specified key: ");
}

bool JsonSubtree::doesDoubleExist(const std::string& key) const { return converts<double>(*node_, key); }

double JsonSubtree::getDouble(const std::string& key) const
{
  return getConverted<double>(*node_, key, "No double exists under the specified key: ");
}

// The property tree's conversion takes 0 and 1 as well as true and false.
bool JsonSubtree::doesBoolExist(const std::string& key) const { return converts<bool>(*node_, key); }

bool JsonSubtree::getBool(const std::string& key) const
{
  return getConverted<bool>(*node_, key, "No Boolean exists under the specified key: ");
}

std::vector<int> JsonSubtree::getIntArray(const std::string& key) const
{
  std::vector<int> values;
  // The empty key reads the element itself. Elements that do not convert are skipped, so [1, "x",
  // 2.5, 4] gives 1, 4 and positions can shift.
  for (const JsonSubtree& element : getArrayChild(key))
    if (element.doesIntExist(""))
      values.push_back(element.getInt(""));
  return values;
}

std::vector<double> JsonSubtree::getDoubleArray(const std::string& key) const
{
  std::vector<double> values;
  for (const JsonSubtree& element : getArrayChild(key))
    if (element.doesDoubleExist(""))
      values.push_back(element.getDouble(""));
  return values;
}

// ---------------------------------------------------------------- JsonWrapper

JsonWrapper::JsonWrapper() = default;

JsonWrapper::~JsonWrapper() = default;

void JsonWrapper::init() { tree_ = std::make_unique<pt::ptree>(); }

void JsonWrapper::clear() { tree_.reset(); }

bool JsonWrapper::isInitialized() const { return tree_ != nullptr; }

void JsonWrapper::assertInitialized() const
{
  if (!tree_)
    throw std::runtime_error(NOT_INITIALIZED);
}

const pt::ptree& JsonWrapper::tree() const
{
  assertInitialized();
  return *tree_;
}

pt::ptree& JsonWrapper::tree()
{
  assertInitialized();
  return *tree_;
}

void JsonWrapper::load(std::istream& in)
{
  // The old content goes first: a failed parse leaves an empty, initialised document.
  init();
  // Read in full first, because the nesting check has to see the text before the parser does.
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::istringstream textStream(text);
  pt::ptree parsed;
  try {
    checkNestingDepth(text);
    pt::read_json(textStream, parsed);
  } catch (const pt::json_parser_error& e) {
    // The parser names no file ("<unspecified file>") for a stream: the line and the
    // reason are what a reader can use.
    throw std::runtime_error("The JSON text is not valid at line " + std::to_string(e.line()) +
                             ": " + e.message());
  }
  tree_->swap(parsed);
}

void JsonWrapper::load(const std::string& text)
{
  std::istringstream in(text);
  load(in);
}

void JsonWrapper::load(const char* data, int len)
{
  if (len < 0)
    throw std::invalid_argument("JsonWrapper::load - negative text length: " + std::to_string(len));
  // A null pointer with length 0 is taken as empty text. Otherwise the length alone sets the end,
  // so data needs no terminator.
  if (data == nullptr && len > 0)
    throw std::invalid_argument("JsonWrapper::load - null text pointer with length " + std::to_string(len));
  load(std::string(data == nullptr ? "" : data, static_cast<size_t>(len)));
}

void JsonWrapper::loadFromBinary(std::istream& in)
{
  const std::string text = BinIoUtils::readString(in, MAX_BINARY_TEXT_LENGTH);
  load(text);
}

void JsonWrapper::writeToBinary(std::ostream& out) const
{
  const std::string text = toString();
  // The stored length counts the terminator; refuse what loadFromBinary would reject.
  if (static_cast<int64_t>(text.size()) + 1 > MAX_BINARY_TEXT_LENGTH)
    throw std::runtime_error("JsonWrapper::writeToBinary - the document's text is " + std::to_string(text.size()) +
                             " bytes long, more than the " + std::to_string(MAX_BINARY_TEXT_LENGTH - 1) +
                             " bytes that can be loaded back");
  BinIoUtils::writeString(out, text);
}

// The property tree writes scalars as quoted strings: after setInt("a", 5) the output holds "5"
// under "a", which getInt reads back as 5.
void JsonWrapper::print(std::ostream& out, bool pretty) const { pt::write_json(out, tree(), pretty); }

std::string JsonWrapper::toString() const
{
  std::ostringstream out;
  print(out, false);
  return out.str();
}

std::string JsonWrapper::getString(const std::string& key) const
{
  return getConverted<std::string>(tree(), key, "The JSON text has no string under the key ");
}

int JsonWrapper::getInt(const std::string& key) const
{
  return getConverted<int>(tree(), key, "The JSON text has no integer under the key ");
}

int JsonWrapper::getDimInt(const std::string& key) const { return getInt(key); }

int64_t JsonWrapper::getInt64(const std::string& key) const
{
  return getConverted<int64_t>(tree(), key, "The JSON text has no integer under the key ");
}

double JsonWrapper::getDouble(const std::string& key) const
{
  return getConverted<double>(tree(), key, "The JSON text has no number under the key ");
}

bool JsonWrapper::getBool(const std::string& key) const
{
  return getConverted<bool>(tree(), key, "The JSON text has no Boolean under the key ");
}

void JsonWrapper::setString(const std::string& key, const std::string& value) { tree().put(key, value); }

void JsonWrapper::setInt(const std::string& key, int value) { tree().put(key, value); }

void JsonWrapper::setDimImt(const std::string& key, int value) { setInt(key, value); }

void JsonWrapper::setInt64(const std::string& key, int64_t value) { tree().put(key, value); }

void JsonWrapper::setDouble(const std::string& key, double value) { tree().put(key, value); }

void JsonWrapper::setBool(const std::string& key, bool value) { tree().put(key, value); }

std::vector<int> JsonWrapper::getIntArray(const std::string& key) const { return getRoot().getIntArray(key); }

std::vector<double> JsonWrapper::getDoubleArray(const std::string& key) const
{
  return getRoot().getDoubleArray(key);
}

void JsonWrapper::setIntArray(const std::string& key, const std::vector<int>& values)
{
  // Without this an empty list would pass silently on an uninitialised wrapper, as setInt is never
  // called.
  assertInitialized();
  // The elements become children named "0", "1" and so on: 7, 8 under "v" are stored as v.0 and
  // v.1. getIntArray reads them back because it ignores the names.
  for (size_t i = 0; i < values.size(); ++i)
    setInt(key + "." + std::to_string(i), values[i]);
}

std::vector<std::string> JsonWrapper::getAllKeys() const { return getRoot().getAllKeys(); }

// Takes a dotted path too. On an uninitialised wrapper it throws instead of returning false,
// because getRoot runs before the lookup.
bool JsonWrapper::doesKeyExist(const std::string& key) const { return getRoot().doesChildExist(key); }

namespace {

// Joins the names on the way down: {"a":{"b":1},"d":3} gives a.b = 1 and d = 3.
std::map<std::string, int64_t> flatten(const pt::ptree& node, const std::string& prefix)
{
  std::map<std::string, int64_t> result;
  for (const auto& child : node) {
    const std::string fullKey = prefix.empty() ? child.first : prefix + "." + child.first;
    if (child.second.empty()) {
      // Text that is not an integer makes get_value throw, which ends the whole conversion.
      result[fullKey] = child.second.get_value<int64_t>();
    } else {
      // insert keeps an entry that is already there.
      auto nested = flatten(child.second, fullKey);
      result.insert(nested.begin(), nested.end());
    }
  }
  return result;
}

} // namespace

std::map<std::string, int64_t> JsonWrapper::getAsIntMap() const { return flatten(tree(), ""); }

// The result points into tree_, so it must not be used after init, clear, a load or the end of
// this object.
JsonSubtree JsonWrapper::getRoot() const { return JsonSubtree(tree()); }

std::ostream& operator<<(std::ostream& out, const JsonWrapper& jw)
{
  jw.print(out, true);
  return out;
}

} // namespace norvanta
