#pragma once

#include <string>

namespace norvanta {

/// The description of one parameter of a JSON parameter set: its key, its type
/// name ("bool", "int", "double", "unsigned long", "string" or an enum type's
/// name) and free help text.
class JsonParameterMetadata
{
public:
  /// Builds the record from the three texts in this order.
  JsonParameterMetadata(const std::string& name, const std::string& type, const std::string& description);

  std::string name;
  std::string type;
  std::string description;
};

} // namespace norvanta
