#pragma once

#include <iosfwd>
#include <set>
#include <string>

namespace norvanta {
namespace er {

/// A group of similar-rule fields: their values are joined into one text and cut
/// into shingles of `shinglesSize` characters, each carrying `shinglesWeight`.
struct FieldsConfig
{
  int shinglesWeight = 0;
  int shinglesSize = 0;
  std::set<std::string> fields;

  /// Sets the weight of every shingle of the group.
  /// @throws std::runtime_error "weight must be between 1 and 9" if the weight is
  ///         outside 1..9; the group is then unchanged.
  void setWeight(int weight);

  /// Writes the weight, the size, the number of field names and the names.
  void save(std::ostream& out) const;

  /// Reads what save writes, replacing all three members.
  /// @throws std::runtime_error if the stream is short or corrupt (a name count out of
  ///         range, a name longer than 10240 characters); the group is then
  ///         unchanged.
  void load(std::istream& in);
};

} // namespace er
} // namespace norvanta
