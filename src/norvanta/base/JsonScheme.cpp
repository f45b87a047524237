/*
 * Collects parameter descriptions into a map keyed by name and can print the keys.
 */
#include "norvanta/base/JsonScheme.h"

#include <iostream>

namespace norvanta {

JsonScheme::JsonScheme(const std::initializer_list<JsonParameterMetadata>& entries)
{
  for (const JsonParameterMetadata& entry : entries) {
    // emplace alone would keep the first of two equal names; here the last one wins.
    auto it = entries_.find(entry.name);
    if (it == entries_.end())
      entries_.emplace(entry.name, entry);
    else
      it->second = entry;
  }
}

void JsonScheme::debugPrintScheme() const
{
  std::cout << "Json Scheme" << std::endl;
  for (const auto& entry : entries_)
    std::cout << "key: " << entry.first << std::endl;
}

} // namespace norvanta
