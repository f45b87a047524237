#pragma once

#include <boost/property_tree/ptree_fwd.hpp>

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace norvanta {

/// A read-only view of one node of a JsonWrapper's document.
///
/// Keys are dotted paths relative to the viewed node; each step selects the
/// first child with that key and the empty key selects the node itself. A view
/// does not own its node: it becomes invalid when the wrapper it came from is
/// cleared, reloaded or destroyed.
class JsonSubtree
{
public:
  /// Views the given node, which must outlive the view.
  explicit JsonSubtree(const boost::property_tree::ptree& node);

  /// Returns the keys of the node's children in document order, repeats included.
  std::vector<std::string> getAllKeys() const;

  /// Returns whether the path leads to a node.
  bool doesChildExist(const std::string& key) const;

  /// Returns a view of the node under the path.
  /// @throws std::runtime_error "No subtree exists under the specified key: <key>"
  ///         when the path leads to no node.
  JsonSubtree getChild(const std::string& key) const;

  /// Returns one view per child of the node under the path, in order, whatever
  /// the children's keys (so both JSON arrays and "0", "1", ... objects work).
  /// @throws std::runtime_error "No subtree exists under the specified key: <key>"
  ///         when the path leads to no node.
  std::vector<JsonSubtree> getArrayChild(const std::string& key) const;

  /// Returns whether the path leads to a node (every node has a text).
  bool doesStringExist(const std::string& key) const;

  /// Returns the text of the node under the path.
  /// @throws std::runtime_error "No string exists under the specified key: <key>"
  ///         when the path leads to no node.
  std::string getString(const std::string& key) const;

  /// Returns whether the path leads to a node whose whole text converts to int.
  bool doesIntExist(const std::string& key) const;

  /// Returns the node's text converted to int.
  /// @throws std::runtime_error "No integer exists under the specified key: <key>"
  ///         when the node is missing or its text is not an int.
  int getInt(const std::string& key) const;

  /// Returns whether the path leads to a node whose whole text converts to double.
  bool doesDoubleExist(const std::string& key) const;

  /// Returns the node's text converted to double.
  /// @throws std::runtime_error "No double exists under the specified key: <key>"
  ///         when the node is missing or its text is not a number.
  double getDouble(const std::string& key) const;

  /// Returns whether the path leads to a node whose text is true, false, 1 or 0.
  bool doesBoolExist(const std::string& key) const;

  /// Returns the node's text converted to bool (true, false, 1 or 0).
  /// @throws std::runtime_error "No Boolean exists under the specified key: <key>"
  ///         when the node is missing or its text is not a Boolean.
  bool getBool(const std::string& key) const;

  /// Returns the children of the node under the path whose text converts to
  /// int, in order; other children are skipped.
  /// @throws std::runtime_error "No subtree exists under the specified key: <key>"
  ///         when the path leads to no node.
  std::vector<int> getIntArray(const std::string& key) const;

  /// Returns the children of the node under the path whose text converts to
  /// double, in order; other children are skipped.
  /// @throws std::runtime_error "No subtree exists under the specified key: <key>"
  ///         when the path leads to no node.
  std::vector<double> getDoubleArray(const std::string& key) const;

private:
  const boost::property_tree::ptree* node_;
};

/// A JSON document with typed access by dotted key path.
///
/// Every value is kept as text and members keep their insertion order. A
/// wrapper owns its document exclusively and is not copied. Unless stated
/// otherwise an operation requires an initialised wrapper and throws
/// std::runtime_error "This JsonWrapper object is not initialized" otherwise.
/// Typed getters throw std::runtime_error "The JSON text has no <type> under
/// the key <key>" for a path that leads to no node or to a text that does not
/// convert whole to the asked type.
class JsonWrapper
{
public:
  /// The largest binary form loadFromBinary accepts: text, closing line break
  /// and terminator together.
  static constexpr int64_t MAX_BINARY_TEXT_LENGTH = 10240;

  /// Creates a wrapper that holds no document (not initialised).
  JsonWrapper();
  ~JsonWrapper();
  JsonWrapper(const JsonWrapper&) = delete;
  JsonWrapper& operator=(const JsonWrapper&) = delete;

  /// Drops any document and starts an empty one.
  void init();

  /// Drops the document; the wrapper is no longer initialised.
  void clear();

  /// Returns whether a document is held.
  bool isInitialized() const;

  /// @throws std::runtime_error "This JsonWrapper object is not initialized"
  ///         when no document is held.
  void assertInitialized() const;

  /// Replaces the content with the JSON text read from the stream. Needs no
  /// init. The previous content is dropped first, so after a parse error the
  /// wrapper holds an empty document.
  /// @throws std::runtime_error "The JSON text is not valid at line <n>:
  ///         <reason>" on malformed text, including "garbage after data" for
  ///         trailing non-blank text, and for arrays and objects nested deeper
  ///         than 1000 levels.
  void load(std::istream& in);

  /// As load(std::istream&), from the text in the string.
  void load(const std::string& text);

  /// As load(std::istream&), from the first len bytes at data.
  /// @throws std::invalid_argument when data is null with a positive len or len is negative.
  void load(const char* data, int len);

  /// Reads the binary form written by writeToBinary and loads its text. When
  /// the string cannot be read the wrapper is left as it was.
  /// @throws std::runtime_error from the string reader for a stored length
  ///         above MAX_BINARY_TEXT_LENGTH ("Input stream is corrupt. ...") or
  ///         a missing terminator ("A saved text does not end with the NUL that its length counts ..."), and when the stream ends
  ///         early; the parse errors of load.
  void loadFromBinary(std::istream& in);

  /// Writes the document as one length-prefixed string holding toString().
  /// Nothing is written when it fails.
  /// @throws std::runtime_error when the text is too long for loadFromBinary
  ///         to read back, or when not initialised; the writer's
  ///         json_parser_error when the document cannot be written as JSON.
  void writeToBinary(std::ostream& out) const;

  /// Writes the JSON text, pretty (four-space indentation) or compact,
  /// followed by a line break.
  /// @throws boost::property_tree::json_parser_error when a node holds both a
  ///         text and children, or the root holds a text.
  void print(std::ostream& out, bool pretty) const;

  /// Returns the compact JSON text with its closing line break.
  /// @throws boost::property_tree::json_parser_error as print.
  std::string toString() const;

  /// Returns the text of the node under the path.
  std::string getString(const std::string& key) const;

  /// Returns the node's text converted to int.
  int getInt(const std::string& key) const;

  /// getInt under the name used for tensor dimension sizes.
  int getDimInt(const std::string& key) const;

  /// Returns the node's text converted to a 64-bit signed integer.
  int64_t getInt64(const std::string& key) const;

  /// Returns the node's text converted to double.
  double getDouble(const std::string& key) const;

  /// Returns the node's text converted to bool ("true"/"false" or "1"/"0").
  bool getBool(const std::string& key) const;

  /// Stores the text under the path, creating missing nodes as last children;
  /// an existing node keeps its children.
  void setString(const std::string& key, const std::string& value);

  /// Stores the int in decimal under the path (as setString).
  void setInt(const std::string& key, int value);

  /// setInt under the name used for tensor dimension sizes.
  void setDimImt(const std::string& key, int value);

  /// Stores the 64-bit int in decimal under the path (as setString).
  void setInt64(const std::string& key, int64_t value);

  /// Stores the double with 17 significant digits under the path (as setString).
  void setDouble(const std::string& key, double value);

  /// Stores "true" or "false" under the path (as setString).
  void setBool(const std::string& key, bool value);

  /// Returns getRoot().getIntArray(key).
  /// @throws std::runtime_error as JsonSubtree::getIntArray.
  std::vector<int> getIntArray(const std::string& key) const;

  /// Returns getRoot().getDoubleArray(key).
  /// @throws std::runtime_error as JsonSubtree::getDoubleArray.
  std::vector<double> getDoubleArray(const std::string& key) const;

  /// Stores element i under key + "." + i, which makes key an object with the
  /// members "0", "1", ... An empty vector does nothing at all.
  void setIntArray(const std::string& key, const std::vector<int>& values);

  /// Returns the keys of the root's children in document order, repeats included.
  std::vector<std::string> getAllKeys() const;

  /// Returns whether the path leads to a node.
  bool doesKeyExist(const std::string& key) const;

  /// Returns the whole document flattened to dotted keys with integer leaves.
  /// A repeated leaf key takes the later value; a key already set by a leaf
  /// is not replaced by an entry of a nested object.
  /// @throws boost::property_tree::ptree_bad_data when a leaf is not an integer.
  std::map<std::string, int64_t> getAsIntMap() const;

  /// Returns a view of the root node, valid while this wrapper keeps its document.
  JsonSubtree getRoot() const;

private:
  const boost::property_tree::ptree& tree() const;
  boost::property_tree::ptree& tree();

  std::unique_ptr<boost::property_tree::ptree> tree_;
};

/// Writes the document pretty (JsonWrapper::print with pretty = true).
/// @throws as JsonWrapper::print.
std::ostream& operator<<(std::ostream& out, const JsonWrapper& jw);

} // namespace norvanta
