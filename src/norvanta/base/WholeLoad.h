#pragma once

#include <iosfwd>
#include <string>

namespace norvanta {

class HeContext;
class SaveableBasic;

/// Loads `target` from a stream that must hold its saved form and nothing after it;
/// returns the number of bytes read. Bytes left after the object are refused and leave
/// the target as it was: its saved form is kept aside first and restored then. A target
/// that cannot be saved (an empty model or encoder) is restored from nothing, so with
/// `newObjectsContext` the object is first loaded into a new object in that context,
/// through the class registry, and the stream rewound.
/// @throws std::runtime_error "The <container> holds <n> bytes after the object loaded
///         from its first <m> bytes", or as the load.
std::streamoff loadWhole(SaveableBasic& target, std::istream& in, const std::string& container,
                         const HeContext* newObjectsContext = nullptr);

} // namespace norvanta
