/*
 * Turns CSV text into two parallel lists, the raw fields and their cleaned form, and cuts cleaned
 * records into tagged shingles for comparison. Construction loads the nickname table and the map
 * from field name to column, and the later steps look things up in both. A line is split, checked
 * for its number of columns, cleaned and given its full name, in that order, before either list
 * grows. Reading a whole stream ends in a shuffle that moves both lists together, so an index
 * means the same record in each, and shingling by index refers to the shuffled order.
 */
#include "er/Preprocessor.h"

#include "norvanta/base/Directories.h"
#include "norvanta/base/FileUtils.h"
#include "norvanta/base/TextIoUtils.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <iostream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace norvanta {
namespace er {

namespace {

// Explicit ranges give the same answer in every locale and simply reject bytes above 127;
// std::isalnum depends on the locale and is undefined for negative char values.
bool isAsciiAlnum(char c)
{
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The same six characters as the trim set in cleanElements.
bool isWhiteSpace(char c)
{
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// " on line N" when the line number is known, else nothing.
std::string onLine(long lineNumber)
{
  return lineNumber > 0 ? " on line " + std::to_string(lineNumber) : std::string();
}

// An empty list prints as {''}, just like a list holding one empty string.
void printBraced(std::ostream& out, const std::vector<std::string>& items)
{
  out << "{'";
  for (size_t i = 0; i < items.size(); ++i)
    out << (i == 0 ? "" : "', '") << items[i];
  out << "'}" << std::endl << std::endl;
}

} // namespace

// Members are initialised in the order the class declares them, so resourcesDir has to stay
// declared before nickToNamePath, which is built from it.
Preprocessor::Preprocessor(const RecordLinkageConfig& config)
    : verbosity(config.getVerbosity()),
      resourcesDir(getResourcesDir()),
      nickToNamePath(resourcesDir + "/er/nick_to_name.csv"),
      config(config)
{
  if (!config.isFullyInitialized())
    throw std::runtime_error("RecordLinkageConfig is not fully initialized");
  readNamesCsv(nickToNamePath);
  const std::vector<std::string>& names = config.getFieldsNames();
  if (names.empty())
    throw std::runtime_error("RecordLinkageConfig doesn't contains field names");
  // A name listed twice ends up with its last column: for a, b, a the name a maps to 2.
  for (size_t i = 0; i < names.size(); ++i)
    fieldNameToIndex[names[i]] = static_cast<int>(i);
}

std::istream& Preprocessor::safeGetLine(std::istream& in, std::string& out, char delimiter)
{
  std::getline(in, out, delimiter);
  // A last piece without its delimiter only sets eofbit and is accepted. The read fails when not a
  // single character could be extracted, as at the end of the input.
  if (in.fail() || in.bad())
    throw std::runtime_error("getLine failed");
  return in;
}

void Preprocessor::readNamesCsv(const std::string& path)
{
  std::ifstream in = FileUtils::openIfstream(path, std::ios_base::in, std::ios_base::badbit);
  std::string line;
  // The header line is read and dropped; an empty file fails here.
  safeGetLine(in, line, '\n');
  // Filled aside and moved in at the end, so a bad line leaves the previous table in place.
  std::map<std::string, std::string> table;
  while (std::getline(in, line)) {
    std::istringstream lineStream(line);
    std::string nick, name;
    // For "bob,robert" this takes "bob" and the next read "robert". A line "bob" is used up here,
    // and "bob," leaves nothing after the comma, so the second read throws for both.
    safeGetLine(lineStream, nick, ',');
    safeGetLine(lineStream, name, '\n');
    // A repeated nickname keeps its last name. Entries are stored as written while lookups use
    // cleaned values, so a nickname matches only if the table has it in cleaned form.
    table[nick] = name;
  }
  nickToName = std::move(table);
}

void Preprocessor::initFromFile(const std::string& csvPath, int numSamples)
{
  if (config.getVerbosity() >= VERBOSITY_LOW)
    std::cout << "csvPath=" << csvPath << std::endl;
  std::ifstream in = FileUtils::openIfstream(csvPath, std::ios_base::in, std::ios_base::badbit);
  initFromStream(in, numSamples);
}

std::vector<std::string> Preprocessor::splitLine(const std::string& line, long lineNumber) const
{
  // Fields as RFC 4180 writes them: separated by commas, so a line of c commas has
  // c + 1 fields (the last one empty after a trailing comma); a quoted field may
  // hold commas, and a doubled quote inside it stands for one quote. White space
  // before a field and around a quoted field is skipped.
  std::vector<std::string> fields;
  // At the top of each pass pos is where the next field starts, or the end of the line after a
  // trailing comma. The line a, "b,c", gives three fields: a, then b,c and then an empty one.
  size_t pos = 0;
  const size_t end = line.size();
  while (true) {
    while (pos < end && isWhiteSpace(line[pos]))
      ++pos;
    std::string field;
    if (pos < end && line[pos] == '"') {
      const size_t opening = pos++;
      bool closed = false;
      while (pos < end) {
        if (line[pos] != '"') {
          field.push_back(line[pos++]);
        } else if (pos + 1 < end && line[pos + 1] == '"') {
          // Two quotes in a row add one quote and are stepped over together, so the second is not
          // taken for the closing one.
          field.push_back('"');
          pos += 2;
        } else {
          ++pos;
          closed = true;
          break;
        }
      }
      if (!closed)
        throw std::runtime_error("Unterminated quote in field " +
                                 std::to_string(fields.size() + 1) + " (opened at column " +
                                 std::to_string(opening + 1) + ")" + onLine(lineNumber) + ".");
      while (pos < end && isWhiteSpace(line[pos]))
        ++pos;
      if (pos < end && line[pos] != ',')
        throw std::runtime_error("Unexpected character '" + std::string(1, line[pos]) +
                                 "' after the closing quote of field " +
                                 std::to_string(fields.size() + 1) + onLine(lineNumber) + ".");
    } else {
      // find returns npos, the largest size_t, when no comma is left, and min turns that into the
      // end of the line. White space before the comma stays in the field, and a quote that is not
      // the first character is ordinary text.
      const size_t comma = std::min(line.find(',', pos), end);
      field = line.substr(pos, comma - pos);
      pos = comma;
    }
    fields.push_back(std::move(field));
    // No comma follows the field just stored, so it was the last. An empty line therefore yields
    // one empty field.
    if (pos >= end)
      break;
    ++pos; // the comma; a field follows it, empty when the line ends here
  }
  return fields;
}

void Preprocessor::addRecordFromLine(const std::string& line)
{
  // Line number 0 stands for unknown and keeps the number out of the error texts.
  addRecordFromLine(line, 0);
}

void Preprocessor::addRecordFromLine(const std::string& line, long lineNumber)
{
  std::vector<std::string> fields = splitLine(line, lineNumber);
  const size_t expected = config.getFieldsNames().size();
  if (fields.size() != expected)
    throw std::runtime_error(
        "Number of columns in the row doesn't match number of fields. The row" +
        onLine(lineNumber) + " has " + std::to_string(fields.size()) + " fields, expected " +
        std::to_string(expected) + ".");
  // Cleaning works on a copy because the raw fields are kept too. It comes before the nickname
  // lookup, so that " Bob" is looked up as "bob".
  std::vector<std::string> cleaned = fields;
  cleanElements(cleaned);
  changeNickToName(cleaned);
  // Both lists grow only after every check and lookup that can reject the line, which keeps their
  // indexes paired.
  rawRecords.push_back(std::move(fields));
  records.push_back(std::move(cleaned));
}

void Preprocessor::initFromStream(std::istream& in, int numSamples)
{
  // Starting from empty lists is also what lets the handler below clear them without losing
  // records of earlier calls.
  if (!records.empty())
    throw std::runtime_error("Preprocessor was already initialized");
  if (config.getVerbosity() >= VERBOSITY_LOW) {
    std::cout << "Initializing preprocessor... [Number of samples to take= ";
    if (numSamples == -1)
      std::cout << "take all";
    else
      std::cout << numSamples;
    std::cout << "]" << std::endl;
  }
  try {
    std::string line;
    for (long j = 0;; ++j) {
      // j counts the records stored so far, so a limit of 2 stops at j = 2. Only -1 lifts the
      // limit; other negative numbers take no record.
      if (!std::getline(in, line) || (numSamples != -1 && j >= numSamples))
        break;
      // In a file with CRLF line ends an empty line reads as a lone carriage return.
      if (line.empty() || line == "\r") {
        TextIoUtils::refuseRowsAfterBlankLine(in, j + 1);
        break;
      }
      addRecordFromLine(line, j + 1);
    }
  } catch (...) {
    // All or nothing: a bad line leaves no partial record set behind.
    rawRecords.clear();
    records.clear();
    throw;
  }
  randomShuffle();
  if (config.getVerbosity() >= VERBOSITY_LOW)
    std::cout << "Preprocessor initialized successfully with " << records.size() << " records."
              << std::endl
              << std::endl;
}

void Preprocessor::cleanElements(std::vector<std::string>& elements) const
{
  static const char* whiteSpace = " \t\n\v\f\r";
  for (std::string& element : elements) {
    // An element of nothing but white space, or an empty one, becomes the empty string.
    const size_t first = element.find_first_not_of(whiteSpace);
    if (first == std::string::npos) {
      element.clear();
      continue;
    }
    const size_t last = element.find_last_not_of(whiteSpace);
    std::string cleaned;
    cleaned.reserve(last - first + 1);
    for (size_t i = first; i <= last; ++i) {
      char c = element[i];
      if (c >= 'A' && c <= 'Z')
        c = static_cast<char>(c - 'A' + 'a');
      // A blank is added only after a letter or digit, so a run of other characters gives one
      // blank and a leading run none. "Mc-Donald, J." becomes "mc donald j".
      if (isAsciiAlnum(c))
        cleaned.push_back(c);
      else if (!cleaned.empty() && isAsciiAlnum(cleaned.back()))
        cleaned.push_back(' ');
    }
    // As at the front, removed characters leave no blank at the end: "Smith." and
    // "Smith" are the same value.
    if (!cleaned.empty() && cleaned.back() == ' ')
      cleaned.pop_back();
    element = std::move(cleaned);
  }
}

void Preprocessor::changeNickToName(std::vector<std::string>& elements) const
{
  // Looked up before the test for an empty table, so an unknown name field throws whether or not
  // there are nicknames.
  const int column = fieldNameToIndex.at(config.getNameFieldName());
  if (nickToName.empty())
    return;
  // The whole value has to match: "bob" is replaced, "bob lee" is not. The full name goes in as
  // the table has it, without cleaning or a second lookup.
  std::string& value = elements.at(column);
  const auto it = nickToName.find(value);
  if (it != nickToName.end())
    value = it->second;
}

void Preprocessor::randomShuffle()
{
  std::random_device device;
  std::mt19937 gen(device());
  // Fisher-Yates from the back; j may equal i, which a uniform permutation needs. The signed index
  // starts at -1 for no records, so the loop is skipped instead of wrapping around.
  for (long i = static_cast<long>(records.size()) - 1; i >= 0; --i) {
    std::uniform_int_distribution<long> dist(0, i);
    const long j = dist(gen);
    std::swap(records[i], records[j]);
    std::swap(rawRecords[i], rawRecords[j]);
  }
}

std::vector<std::string> Preprocessor::breakToShinglesByRule(int index,
                                                             const RecordLinkageRule& rule) const
{
  // A negative index converts to a huge unsigned one, so at() rejects it as well.
  const std::vector<std::string>& record = records.at(index);
  std::vector<std::string> result;
  const std::vector<FieldsConfig>& groups = rule.getFieldsConfigs();
  for (size_t k = 0; k < groups.size(); ++k) {
    // Values "ann" and "lee" join to "ann-lee". cleanElements leaves no hyphen in a value, so
    // breakToShingles can read one as a field border.
    std::string joined;
    bool first = true;
    for (const std::string& field : groups[k].fields) {
      if (!first)
        joined += "-";
      joined += record.at(fieldNameToIndex.at(field));
      first = false;
    }
    // The group tag is the group's position in the rule, so reordering groups changes the
    // shingles.
    breakToShingles(joined, static_cast<int>(k), groups[k].shinglesWeight,
                    groups[k].shinglesSize, result);
  }
  if (verbosity >= VERBOSITY_DETAILED) {
    std::cout << "Preprocessor::breakToShinglesByFieldsConfigs [record= " << index << "]"
              << std::endl
              << "output shingles:";
    printBraced(std::cout, result);
  }
  return result;
}

void Preprocessor::breakToShingles(std::string text, int group, int weight, int shingleSize,
                                   std::vector<std::string>& out) const
{
  const size_t length = text.size();
  const bool show = verbosity == VERBOSITY_EXTRA_DETAILED;
  if (show)
    std::cout << "Preprocessor::breakToShingles" << std::endl
              << "str= " << text << std::endl
              << "group= " << group << std::endl
              << "weight= " << weight << std::endl
              << "shignleSize= " << shingleSize << std::endl
              << "shingles without weights extension: " << std::endl
              << "{";
  if (shingleSize < 1) {
    // No shingle has fewer than one character; such a size yields none.
    if (show)
      std::cout << "}" << std::endl << std::endl;
    return;
  }
  const size_t size = static_cast<size_t>(shingleSize);
  // Repeating the start lets the last positions wrap, so n characters give n shingles and an empty
  // text none. With size 5, "ab" becomes "abab" and yields the shorter pieces "abab" and "bab".
  text += text.substr(0, std::min(size, length));
  int fieldCounter = 0;
  for (size_t i = 0; i < length; ++i) {
    std::string s = text.substr(i, size);
    int inner = 0;
    // Counts borders strictly inside the shingle; a hyphen at its end brings in no character of
    // the next field. For a single character the range would run backwards, hence the length test.
    if (s.size() >= 3)
      inner = static_cast<int>(std::count(s.begin() + 1, s.end() - 1, '-'));
    // A shingle that starts on a border is already tagged with the field after it. For "ab-c" with
    // size 3 and group 0 the tagged shingles are ab-_0_0, b-c_0_0_1, -ca_0_1 and cab_0_1.
    if (s[0] == '-')
      ++fieldCounter;
    s += "_" + std::to_string(group);
    for (int k = fieldCounter; k <= fieldCounter + inner; ++k)
      s += "_" + std::to_string(k);
    if (show)
      std::cout << (i == 0 ? "" : ",") << "'" << s << "'";
    // MinHash takes the first character as the weight digit, so a weight has to fit in one digit.
    out.push_back(std::to_string(weight) + "_" + s);
  }
  if (show)
    std::cout << "}" << std::endl << std::endl;
}

double Preprocessor::Jaccard(const std::vector<std::string>& a, const std::vector<std::string>& b,
                             Verbosity verbosity)
{
  // Sets drop duplicates and supply the sorted order that the two merges below require. Lists a,
  // a, b and b, c share 1 of 3 elements, giving 1/3.
  const std::set<std::string> setA(a.begin(), a.end());
  const std::set<std::string> setB(b.begin(), b.end());
  std::vector<std::string> intersection, unionSet;
  std::set_intersection(setA.begin(), setA.end(), setB.begin(), setB.end(),
                        std::back_inserter(intersection));
  std::set_union(setA.begin(), setA.end(), setB.begin(), setB.end(),
                 std::back_inserter(unionSet));
  if (verbosity >= VERBOSITY_LOW) {
    std::cout << "Preprocessor::Jaccard" << std::endl << "shingleSetA:" << std::endl;
    printBraced(std::cout, a);
    std::cout << "shingleSetB:" << std::endl;
    printBraced(std::cout, b);
    std::cout << "intersection (size= " << intersection.size() << "):" << std::endl;
    printBraced(std::cout, intersection);
    std::cout << "union: (size= " << unionSet.size() << "):" << std::endl;
    printBraced(std::cout, unionSet);
  }
  return static_cast<double>(intersection.size()) / static_cast<double>(unionSet.size());
}

} // namespace er
} // namespace norvanta
