/*
 * Copies the three texts into the public members as given, without checking them or their order.
 */
#include "norvanta/base/JsonParameterMetadata.h"

namespace norvanta {

JsonParameterMetadata::JsonParameterMetadata(const std::string& name, const std::string& type,
                                             const std::string& description)
    : name(name), type(type), description(description)
{
}

} // namespace norvanta
