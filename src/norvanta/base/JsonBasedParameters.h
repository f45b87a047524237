#pragma once

#include "norvanta/base/JsonScheme.h"
#include "norvanta/base/Printable.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace norvanta {

/// A set of named, typed and documented parameters whose values live in one
/// JSON value, with every written key checked against the scheme that the
/// concrete class supplies through getScheme().
///
/// The JSON value is null until the first parameter is stored and a JSON
/// object (members in name order) afterwards. Keys are checked against the
/// scheme on writes, never on reads; value types are never checked against
/// the scheme's type names.
///
/// Getters require the value to be a JSON object holding the key. They throw
/// nlohmann::json::type_error 305 when the value is not an object (a set never
/// written holds null), nlohmann::json::out_of_range 403 when the key is
/// missing, and nlohmann::json::type_error 302 when the member has another
/// JSON type.
class JsonBasedParameters : public Printable
{
public:
  /// The type names whose text parse() reads as JSON; every other type's text
  /// is stored as a JSON string.
  static const std::set<std::string> jsonParsableTypes;

  /// Creates a set whose JSON value is null.
  JsonBasedParameters();
  JsonBasedParameters(const JsonBasedParameters& other);
  JsonBasedParameters(JsonBasedParameters&& other) noexcept;
  JsonBasedParameters& operator=(const JsonBasedParameters& other);
  JsonBasedParameters& operator=(JsonBasedParameters&& other) noexcept;
  ~JsonBasedParameters() override;

  /// Writes the JSON value pretty, indented by four spaces, with no closing
  /// line break. title and verbosity are not used.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// Returns the scheme of the concrete class.
  virtual const JsonScheme& getScheme() const = 0;

  /// Returns true when the scheme names the key; otherwise false, or, when
  /// strict, throws.
  /// @throws std::invalid_argument "JsonBasedParameters::validateKeyInScheme -
  ///         the given key (<key>) is not part of the scheme of this
  ///         JsonBasedParameters object." when strict and the key is unknown.
  bool validateKeyInScheme(const std::string& key, bool strict) const;

  /// With an empty key writes the help line of every parameter in name order,
  /// otherwise that of the key alone; a help line is
  /// Parameter "<name>" (<type>): <description>, followed by a line break.
  /// @throws std::invalid_argument as validateKeyInScheme when the key is not
  ///         empty and not in the scheme.
  void help(const std::string& key = "", std::ostream& out = std::cout) const;

  /// Writes the JSON value as compact text on one line, then a line break,
  /// and flushes.
  /// @throws nlohmann::json::type_error 316 when a string is not valid UTF-8.
  void save(std::ostream& out) const;

  /// Writes the JSON value pretty (four-space indentation) and a line break
  /// into the file, replacing it.
  /// @throws std::runtime_error "Failed to open file <fileName>" when the file
  ///         cannot be created; std::ios_base::failure when writing fails.
  void save(const std::string& fileName) const;

  /// Reads the file's JSON object and merges every member into the values,
  /// names outside the scheme included (schemeParse with strict = false).
  /// @throws std::runtime_error "Failed to open file <fileName>" when the file
  ///         cannot be opened; nlohmann::json::parse_error when it is not JSON.
  void load(const std::string& fileName);

  /// Reads one line; unless it is empty, merges its JSON object into the
  /// values with strict key checking (schemeParse with strict = true). An
  /// empty line changes nothing.
  /// @throws nlohmann::json::parse_error when the line is not JSON;
  ///         std::invalid_argument as validateKeyInScheme when it names a key
  ///         outside the scheme.
  void load(std::istream& in);

  /// As load(in), for the line written by save(out) inside a saved object: the line
  /// must be there and be complete, valid JSON; `what` names it in the messages
  /// ("public functions").
  /// @throws std::runtime_error "The saved <what> end after <n> bytes, before their
  ///         JSON text" or "... before the end of their JSON text: <text>", or "The
  ///         saved <what> <text> are not valid JSON at byte <k>: <what was expected>";
  ///         nothing is stored then.
  /// @throws std::invalid_argument as load(in) for a key outside the scheme.
  void loadSaved(std::istream& in, const std::string& what);

  /// Parses the whole stream as one JSON value and stores each of its members
  /// under its name, replacing the current value; members it does not name
  /// keep their values. An array is taken as members "0", "1", ..., a scalar
  /// as one member with the empty name, null as no members. When strict, every
  /// name is checked before anything is stored, so a refused input changes
  /// nothing; otherwise names outside the scheme are stored too.
  /// @throws nlohmann::json::parse_error on malformed text (nothing stored);
  ///         std::runtime_error when arrays and objects nest deeper than 1000
  ///         levels (nothing stored); std::invalid_argument as
  ///         validateKeyInScheme when strict.
  void schemeParse(std::istream& in, bool strict);

  /// As schemeParse, for a value already parsed (or built): its members are stored
  /// under their names, checked first when strict.
  /// @throws std::invalid_argument as validateKeyInScheme when strict.
  void schemeMerge(const nlohmann::json& value, bool strict);

  /// Parses the whole stream as one JSON value, as schemeParse does, storing nothing.
  /// @throws nlohmann::json::parse_error on malformed text; std::runtime_error when
  ///         arrays and objects nest deeper than 1000 levels.
  static nlohmann::json parseText(std::istream& in);

  /// Sets the key from text: for a parameter whose type is in
  /// jsonParsableTypes the text is parsed as JSON and stored whatever its JSON
  /// type; for any other type it is stored unchanged as a JSON string.
  /// @throws std::invalid_argument as validateKeyInScheme when the key is not
  ///         in the scheme; nlohmann::json::parse_error when the text is not
  ///         JSON; std::runtime_error when it nests deeper than 1000 levels.
  ///         Nothing changes when it throws.
  void parse(const std::string& key, const std::string& text);

  /// Returns whether the two JSON values are equal (numbers compare by value);
  /// the concrete classes are not compared.
  bool operator==(const JsonBasedParameters& other) const;

  /// The negation of operator==.
  bool operator!=(const JsonBasedParameters& other) const;

  /// Stores a JSON boolean under the key.
  /// @throws std::invalid_argument as validateKeyInScheme when the key is not in the scheme.
  void setBool(const std::string& key, bool value);

  /// Returns the key's value, which must be a JSON boolean.
  /// @throws the JSON errors listed in the class comment.
  bool getBool(const std::string& key) const;

  /// Stores a JSON integer under the key.
  /// @throws std::invalid_argument as validateKeyInScheme when the key is not in the scheme.
  void setInt(const std::string& key, int value);

  /// Returns the key's value, a JSON number (a float truncated toward zero)
  /// or a boolean (0 or 1), as int.
  /// @throws the JSON errors listed in the class comment; std::runtime_error
  ///         when the number lies outside the range of int.
  int getInt(const std::string& key) const;

  /// Stores a JSON string under the key.
  /// @throws std::invalid_argument as validateKeyInScheme when the key is not in the scheme.
  void setString(const std::string& key, const std::string& value);

  /// Returns the key's value, which must be a JSON string.
  /// @throws the JSON errors listed in the class comment.
  std::string getString(const std::string& key) const;

  /// Stores a JSON float under the key.
  /// @throws std::invalid_argument as validateKeyInScheme when the key is not in the scheme.
  void setDouble(const std::string& key, double value);

  /// Returns the key's value, any JSON number (integer or float); a boolean
  /// is refused.
  /// @throws the JSON errors listed in the class comment.
  double getDouble(const std::string& key) const;

  /// Returns the whole JSON value (null, or an object of the parameters).
  const nlohmann::json& getJson() const;

protected:
  /// Stores a JSON unsigned integer under the key.
  /// @throws std::invalid_argument as validateKeyInScheme when the key is not in the scheme.
  void setUnsignedLong(const std::string& key, uint64_t value);

  /// Returns the key's value, a non-negative JSON number (a float truncated
  /// toward zero); a boolean is refused.
  /// @throws the JSON errors listed in the class comment; std::runtime_error
  ///         when the number is negative or too large.
  uint64_t getUnsignedLong(const std::string& key) const;

  /// Stores a JSON array of integers under the key.
  /// @throws std::invalid_argument as validateKeyInScheme when the key is not in the scheme.
  void setIntVector(const std::string& key, const std::vector<int>& values);

  /// Returns the key's value, a JSON array of numbers, each converted as by getInt.
  /// @throws the JSON errors listed in the class comment ("type must be array,
  ///         but is ..." for another type); std::runtime_error as getInt.
  std::vector<int> getIntVector(const std::string& key) const;

  /// Stores any JSON value under the key.
  /// @throws std::invalid_argument as validateKeyInScheme when the key is not in the scheme.
  void setJsonValue(const std::string& key, const nlohmann::json& value);

  /// Returns the member of the key.
  /// @throws the JSON errors 305 and 403 listed in the class comment.
  const nlohmann::json& getJsonValue(const std::string& key) const;

  /// Removes the key's member, if there is one, so that the key reads as absent.
  /// @throws std::invalid_argument as validateKeyInScheme when the key is not in the scheme.
  void eraseKey(const std::string& key);

private:
  nlohmann::json& mutableJson();

  // Held through a pointer so that this widely included header needs only the
  // forward declarations of the JSON library; a null pointer is the JSON null.
  std::unique_ptr<nlohmann::json> json_;
};

} // namespace norvanta
