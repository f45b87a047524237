#pragma once

#include "norvanta/base/JsonParameterMetadata.h"

#include <initializer_list>
#include <map>
#include <string>

namespace norvanta {

/// The scheme of a JSON parameter set: its parameters by name, in byte-wise
/// name order. Every listing of a scheme runs in that order, not in the order
/// the entries were given. A scheme is a copyable value.
class JsonScheme
{
public:
  using Entries = std::map<std::string, JsonParameterMetadata>;

  /// Builds an empty scheme.
  JsonScheme() = default;

  /// Builds one entry per element, keyed by its name; a later element with
  /// the same name replaces the earlier one.
  JsonScheme(const std::initializer_list<JsonParameterMetadata>& entries);

  /// Returns whether the scheme names the key.
  bool contains(const std::string& key) const { return entries_.count(key) != 0; }

  /// Returns the entry of the key.
  /// @throws std::out_of_range when the scheme does not name the key.
  const JsonParameterMetadata& at(const std::string& key) const { return entries_.at(key); }

  /// Returns the number of entries.
  size_t size() const { return entries_.size(); }

  /// Iterate over (name, metadata) pairs in name order.
  Entries::const_iterator begin() const { return entries_.begin(); }
  Entries::const_iterator end() const { return entries_.end(); }

  /// Writes to standard output the line "Json Scheme", then one line
  /// "key: <name>" per entry, in name order.
  void debugPrintScheme() const;

private:
  Entries entries_;
};

} // namespace norvanta
