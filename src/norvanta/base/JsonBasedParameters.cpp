/*
 * Keeps a set of named values in one JSON value and checks the names against the scheme of the
 * concrete class. Text comes in through load, loadSaved or parse and must get through the depth
 * limit in parseLimited before it is stored; streams and files then go on to schemeMerge, while
 * the typed setters use setJsonValue. The getters fetch a member with getJsonValue and then
 * convert it, with range checks for integers. A null json_ stands for JSON null: getJson reads it
 * without allocating, and mutableJson creates the value on the first write.
 */
#include "norvanta/base/JsonBasedParameters.h"
#include "norvanta/base/FileUtils.h"
#include "norvanta/base/PrintUtils.h"
#include "norvanta/base/SafeFileWriter.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>

using nlohmann::json;

namespace norvanta {

namespace {

const json& nullJson()
{
  static const json value;
  return value;
}

[[noreturn]] void throwOutOfRange(const std::string& what, const std::string& key, const json& value)
{
  throw std::runtime_error("JsonBasedParameters::" + what + " - the value of " + key + " (" + value.dump() +
                           ") is outside the range of the requested type");
}

// The library's own type error, for the conversions that the library would
// otherwise accept (a boolean read as a number).
[[noreturn]] void throwNotNumber(const json& value)
{
  throw json::type_error::create(302, std::string("type must be number, but is ") + value.type_name(), &value);
}

// Converting a float out of range to an integer is undefined behaviour, and
// a wide integer would wrap silently: both are refused.
int toInt(const json& value, const std::string& key)
{
  // Both bounds are exclusive and exact in a double. With a 32-bit int, 2147483647.9 passes and
  // truncates to 2147483647, while 2147483648.0 is refused.
  constexpr double lowest = static_cast<double>(std::numeric_limits<int>::min()) - 1.0;
  constexpr double highest = static_cast<double>(std::numeric_limits<int>::max()) + 1.0;
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // Written as a negation so that NaN, for which both comparisons are false, is refused too.
    if (!(d > lowest && d < highest))
      throwOutOfRange("getInt", key, value);
    return static_cast<int>(d);
  }
  // Unsigned values come first because is_number_integer is true for them as well:
  // 18446744073709551615 read as int64_t would turn into -1 and pass the signed test.
  if (value.is_number_unsigned()) {
    if (value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int>::max()))
      throwOutOfRange("getInt", key, value);
  } else if (value.is_number_integer()) {
    const int64_t i = value.get<int64_t>();
    if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max())
      throwOutOfRange("getInt", key, value);
  }
  // A boolean reads as 0 or 1; any other type raises the library's type error.
  return value.get<int>();
}

// Copying, comparing and writing a JSON value recurse once per nesting level,
// so a deeply nested text would overflow the stack later; real parameter sets
// are a few levels deep.
constexpr int MAX_PARAMETER_NESTING_DEPTH = 1000;

template <typename Input>
json parseLimited(Input&& input)
{
  return json::parse(std::forward<Input>(input), [](int depth, json::parse_event_t, json&) {
    if (depth > MAX_PARAMETER_NESTING_DEPTH)
      throw std::runtime_error("JsonBasedParameters - the JSON text is nested deeper than " +
                               std::to_string(MAX_PARAMETER_NESTING_DEPTH) + " levels");
    // Returning false would drop the element from the result.
    return true;
  });
}

} // namespace

// A scheme type missing from this set has its text stored as a string, so getInt or getDouble on
// that parameter would then raise type error 302.
const std::set<std::string> JsonBasedParameters::jsonParsableTypes = {"bool", "int", "double", "unsigned long"};

// The special members are defined here because unique_ptr needs the complete json type to destroy
// it, and the header has only the forward declaration.
JsonBasedParameters::JsonBasedParameters() = default;

JsonBasedParameters::JsonBasedParameters(const JsonBasedParameters& other)
    : Printable(other), json_(other.json_ ? std::make_unique<json>(*other.json_) : nullptr)
{
}

JsonBasedParameters::JsonBasedParameters(JsonBasedParameters&& other) noexcept = default;

JsonBasedParameters& JsonBasedParameters::operator=(const JsonBasedParameters& other)
{
  if (this != &other)
    json_ = other.json_ ? std::make_unique<json>(*other.json_) : nullptr;
  return *this;
}

JsonBasedParameters& JsonBasedParameters::operator=(JsonBasedParameters&& other) noexcept = default;

JsonBasedParameters::~JsonBasedParameters() = default;

const json& JsonBasedParameters::getJson() const { return json_ ? *json_ : nullJson(); }

json& JsonBasedParameters::mutableJson()
{
  if (!json_)
    json_ = std::make_unique<json>();
  return *json_;
}

void JsonBasedParameters::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  out << getJson().dump(4);
}

bool JsonBasedParameters::validateKeyInScheme(const std::string& key, bool strict) const
{
  if (getScheme().contains(key))
    return true;
  if (strict)
    throw std::invalid_argument("JsonBasedParameters::validateKeyInScheme - the given key (" + key +
                                ") is not part of the scheme of this JsonBasedParameters object.");
  return false;
}

void JsonBasedParameters::help(const std::string& key, std::ostream& out) const
{
  auto line = [&out](const JsonParameterMetadata& m) {
    out << "Parameter \"" << m.name << "\" (" << m.type << "): " << m.description << std::endl;
  };
  if (key.empty()) {
    for (const auto& entry : getScheme())
      line(entry.second);
    return;
  }
  validateKeyInScheme(key, true);
  line(getScheme().at(key));
}

// dump() escapes line breaks inside strings, so the text stays on one line and load(in) gets all
// of it with a single getline.
void JsonBasedParameters::save(std::ostream& out) const { out << getJson().dump() << '\n' << std::flush; }

void JsonBasedParameters::save(const std::string& fileName) const
{
  // Serialise first: a value that cannot be written leaves the file untouched.
  const std::string text = getJson().dump(4);
  SafeFileWriter file(fileName);
  file.out() << text << '\n';
  file.commit();
}

// Not strict: members the scheme does not name are kept and go out again with the next save.
void JsonBasedParameters::load(const std::string& fileName)
{
  std::ifstream in = FileUtils::openInputFile(fileName);
  FileUtils::withFileName(fileName, [&] { schemeParse(in, false); });
}

// Takes just one line, so whatever follows in the stream is left for the next reader.
void JsonBasedParameters::load(std::istream& in)
{
  std::string line;
  std::getline(in, line);
  if (line.empty())
    return;
  std::istringstream lineStream(line);
  schemeParse(lineStream, true);
}

namespace {

// The saved text as a message shows it: printable, and cut after 80 characters.
std::string shownText(const std::string& text)
{
  const size_t limit = 80;
  const std::string cut = text.size() > limit ? text.substr(0, limit) + "..." : text;
  return PrintUtils::escapeNonPrintable(cut);
}

// The parser's own account of what it met and expected, without its prefix
// ("[json.exception.parse_error.101] parse error at line 1, column 7: ").
std::string parserReason(const json::parse_error& e)
{
  const std::string msg = e.what();
  const size_t column = msg.find("column ");
  const size_t colon = column == std::string::npos ? std::string::npos : msg.find(": ", column);
  return colon == std::string::npos ? msg : msg.substr(colon + 2);
}

} // namespace

void JsonBasedParameters::loadSaved(std::istream& in, const std::string& what)
{
  std::string line;
  std::getline(in, line);
  // save(out) never writes an empty line: the stream was cut before the text.
  if (line.empty())
    throw std::runtime_error("The saved " + what + " end after 0 bytes, before their JSON text");
  std::istringstream lineStream(line);
  try {
    schemeParse(lineStream, true);
  } catch (const json::parse_error& e) {
    // The parser counts the end of input as one more byte. For {"a":1, which has 6 bytes, it
    // reports byte 7, so a position past the line means cut text and not a wrong character.
    if (e.byte > line.size())
      throw std::runtime_error("The saved " + what + " end after " +
                               std::to_string(line.size()) +
                               " bytes, before the end of their JSON text: " + shownText(line));
    throw std::runtime_error("The saved " + what + " " + shownText(line) +
                             " are not valid JSON at byte " + std::to_string(e.byte) + ": " +
                             parserReason(e));
  }
}

json JsonBasedParameters::parseText(std::istream& in) { return parseLimited(in); }

void JsonBasedParameters::schemeParse(std::istream& in, bool strict)
{
  schemeMerge(parseLimited(in), strict);
}

void JsonBasedParameters::schemeMerge(const json& value, bool strict)
{
  // Every name is checked before anything is stored, so a refused input
  // leaves the values as they were.
  if (strict)
    for (const auto& member : value.items())
      validateKeyInScheme(member.key(), true);
  // Members are replaced whole, not merged inside: {"a":{"x":1}} with {"a":{"y":2}} gives
  // {"a":{"y":2}}.
  for (const auto& member : value.items())
    mutableJson()[member.key()] = member.value();
}

void JsonBasedParameters::parse(const std::string& key, const std::string& text)
{
  validateKeyInScheme(key, true);
  const std::string& type = getScheme().at(key).type;
  if (jsonParsableTypes.count(type) != 0)
    mutableJson()[key] = parseLimited(text);
  else
    mutableJson()[key] = text;
}

// A set never written holds null and differs from one whose last key was erased, which holds an
// empty object.
bool JsonBasedParameters::operator==(const JsonBasedParameters& other) const { return getJson() == other.getJson(); }

bool JsonBasedParameters::operator!=(const JsonBasedParameters& other) const { return !(*this == other); }

const json& JsonBasedParameters::getJsonValue(const std::string& key) const
{
  const json& j = getJson();
  // On a value that is not an object, at() would raise error 304 instead. A missing key in an
  // object must not reach this operator, whose const form requires the key to exist.
  if (!j.is_object())
    (void)j[key]; // raises the library's type error 305 for a value that is not an object
  return j.at(key);
}

void JsonBasedParameters::setJsonValue(const std::string& key, const json& value)
{
  // Runs before mutableJson, so a refused key does not create the value.
  validateKeyInScheme(key, true);
  mutableJson()[key] = value;
}

void JsonBasedParameters::eraseKey(const std::string& key)
{
  validateKeyInScheme(key, true);
  // Looks at json_ directly so that erasing from an unwritten set does not create a value; erase
  // on a JSON null would raise a type error.
  if (json_ && json_->is_object())
    json_->erase(key);
}

void JsonBasedParameters::setBool(const std::string& key, bool value) { setJsonValue(key, json(value)); }

bool JsonBasedParameters::getBool(const std::string& key) const { return getJsonValue(key).get<bool>(); }

void JsonBasedParameters::setInt(const std::string& key, int value) { setJsonValue(key, json(value)); }

int JsonBasedParameters::getInt(const std::string& key) const { return toInt(getJsonValue(key), key); }

void JsonBasedParameters::setString(const std::string& key, const std::string& value)
{
  setJsonValue(key, json(value));
}

std::string JsonBasedParameters::getString(const std::string& key) const
{
  return getJsonValue(key).get<std::string>();
}

void JsonBasedParameters::setDouble(const std::string& key, double value) { setJsonValue(key, json(value)); }

double JsonBasedParameters::getDouble(const std::string& key) const
{
  const json& value = getJsonValue(key);
  // get<double>() would turn true into 1.0; getInt, in contrast, accepts booleans.
  if (value.is_boolean())
    throwNotNumber(value);
  return value.get<double>();
}

void JsonBasedParameters::setUnsignedLong(const std::string& key, uint64_t value)
{
  setJsonValue(key, json(value));
}

uint64_t JsonBasedParameters::getUnsignedLong(const std::string& key) const
{
  const json& value = getJsonValue(key);
  if (value.is_boolean())
    throwNotNumber(value);
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // The upper bound is 2^64, which a double holds exactly, and is itself refused. NaN fails the
    // test, and so does -0.5, though it would truncate to 0.
    if (!(d >= 0.0 && d < 18446744073709551616.0))
      throwOutOfRange("getUnsignedLong", key, value);
    return static_cast<uint64_t>(d);
  }
  // Unsigned values are left out because one of 2^63 or more would look negative as int64_t.
  if (value.is_number_integer() && !value.is_number_unsigned() && value.get<int64_t>() < 0)
    throwOutOfRange("getUnsignedLong", key, value);
  return value.get<uint64_t>();
}

void JsonBasedParameters::setIntVector(const std::string& key, const std::vector<int>& values)
{
  setJsonValue(key, json(values));
}

std::vector<int> JsonBasedParameters::getIntVector(const std::string& key) const
{
  const json& value = getJsonValue(key);
  // Needed because the loop below would also accept an object, walking its values, or a single
  // scalar.
  if (!value.is_array())
    throw json::type_error::create(302, std::string("type must be array, but is ") + value.type_name(), &value);
  std::vector<int> result;
  result.reserve(value.size());
  for (const json& element : value)
    result.push_back(toInt(element, key));
  return result;
}

} // namespace norvanta
