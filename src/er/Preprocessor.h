#pragma once

#include "er/RecordLinkageConfig.h"
#include "er/RecordLinkageRule.h"

#include <iosfwd>
#include <map>
#include <string>
#include <vector>

namespace norvanta {
namespace er {

/// One party's records: read from CSV, normalised (trimmed, lower case, letters and
/// digits only), with a nickname in the name field replaced by the full name, and
/// shuffled into a random order. Cuts a record's similar-rule fields into weighted,
/// tagged shingles. Both parties must produce byte-identical shingles for equal
/// values, so the cleaning and the shingle format are exact.
class Preprocessor
{
public:
  /// Keeps a reference to `config` (which must outlive this object) and reads the
  /// nickname table "er/nick_to_name.csv" of the resources directory.
  /// @throws std::runtime_error "RecordLinkageConfig is not fully initialized";
  ///         "Failed to open file <path>" or "getLine failed" for the nickname file.
  explicit Preprocessor(const RecordLinkageConfig& config);

  /// Fills the nickname table from a CSV file: a header line, then lines of a
  /// nickname, a comma and the full name.
  /// @throws std::runtime_error "Failed to open file <path>"; "getLine failed" for an
  ///         empty file or a line without a comma or a name.
  void readNamesCsv(const std::string& path);

  /// Reads the records of a CSV file (no header), as initFromStream.
  /// @throws std::runtime_error "Failed to open file <path>", or as initFromStream.
  void initFromFile(const std::string& csvPath, int numSamples = -1);

  /// Reads up to `numSamples` records (-1: all) until the end of the input or the
  /// first empty line (a lone carriage return counts as empty), cleans them,
  /// replaces nicknames and shuffles them. Only blank lines may follow that empty
  /// line, so that no record is dropped unread. A line is one record, its fields as
  /// RFC 4180 writes them (see addRecordFromLine); a quoted field cannot span lines.
  /// @throws std::runtime_error "Preprocessor was already initialized" if records
  ///         were read before; for a line that cannot be split or has another
  ///         number of fields, the error of addRecordFromLine naming the line number
  ///         (counted from 1); as TextIoUtils::refuseRowsAfterBlankLine, naming the
  ///         empty line, for records after it. On any exception no record is stored.
  void initFromStream(std::istream& in, int numSamples = -1);

  /// Splits one line into fields, checks their number and stores the raw and the
  /// cleaned record. Fields are separated by commas, so a line ending in a comma
  /// ends in an empty field; a field in double quotes may hold commas, and a doubled
  /// double quote inside it is one double quote. White space before a field and
  /// after a closing quote is skipped; a backslash is an ordinary character.
  /// @throws std::runtime_error "Number of columns in the row doesn't match number
  ///         of fields." followed by the counts; "Unterminated quote in field <k>
  ///         ..." for a quote that the line does not close; "Unexpected character
  ///         ..." for text between a closing quote and the next comma. Nothing is
  ///         stored then.
  void addRecordFromLine(const std::string& line);

  /// Trims white space, lowers A to Z, and turns every run of characters other
  /// than ASCII letters and digits into one blank (dropped at the start and at the
  /// end).
  void cleanElements(std::vector<std::string>& elements) const;

  /// Replaces the value of the name field by the full name when the whole value is
  /// a nickname of the table.
  /// @throws std::out_of_range if the name field is not a field of the
  ///         configuration.
  void changeNickToName(std::vector<std::string>& elements) const;

  /// The shingles of record `index` under the rule's groups of similar fields,
  /// group after group.
  /// @throws std::out_of_range for an index outside the records or a rule field
  ///         that is not a field of the configuration.
  std::vector<std::string> breakToShinglesByRule(int index, const RecordLinkageRule& rule) const;

  /// Appends to `out` the shingles of `text`: every substring of `shingleSize`
  /// characters (wrapping around cyclically) tagged with the group number and the
  /// numbers of the fields it covers, prefixed by the weight.
  void breakToShingles(std::string text, int group, int weight, int shingleSize,
                       std::vector<std::string>& out) const;

  /// Shuffles the raw and the cleaned records by one random permutation.
  void randomShuffle();

  /// The Jaccard similarity of the two lists taken as sets (not-a-number for two
  /// empty lists). From VERBOSITY_LOW on it prints the sets to standard output.
  static double Jaccard(const std::vector<std::string>& a, const std::vector<std::string>& b,
                        Verbosity verbosity);

  /// Reads up to `delimiter` (consumed, not stored).
  /// @throws std::runtime_error "getLine failed" if the read fails.
  static std::istream& safeGetLine(std::istream& in, std::string& out, char delimiter);

  /// The column of a field name.
  /// @throws std::out_of_range if the name is not a field of the configuration.
  int getFieldIndex(const std::string& fieldName) const { return fieldNameToIndex.at(fieldName); }

  /// True when the name is a field of the configuration.
  bool hasField(const std::string& fieldName) const
  {
    return fieldNameToIndex.count(fieldName) > 0;
  }

  const std::vector<std::vector<std::string>>& getRecords() const { return records; }
  const std::vector<std::vector<std::string>>& getRawRecords() const { return rawRecords; }
  const std::map<std::string, std::string>& getNickToName() const { return nickToName; }

private:
  /// The fields of one line; `lineNumber` (0: unknown) goes into the errors.
  std::vector<std::string> splitLine(const std::string& line, long lineNumber) const;
  void addRecordFromLine(const std::string& line, long lineNumber);

  int verbosity;
  std::string resourcesDir;
  std::string nickToNamePath;
  const RecordLinkageConfig& config;
  std::vector<std::vector<std::string>> rawRecords;
  std::vector<std::vector<std::string>> records;
  std::map<std::string, std::string> nickToName;
  std::map<std::string, int> fieldNameToIndex;
};

} // namespace er
} // namespace norvanta
