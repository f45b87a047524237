#pragma once

#include <functional>
#include <iosfwd>
#include <string>

namespace norvanta {
namespace bootstrap_impl {

/// name with every character outside [A-Za-z0-9._-] replaced by '_', so that a
/// context signature becomes one safe path component.
std::string sanitizeDirName(const std::string& name);

/// Creates one directory level with mode 0700 when it does not exist.
/// @throws std::runtime_error naming the path when it cannot be created or exists
///         as something other than a directory (a symbolic link included).
void createOwnerOnlyDir(const std::string& path);

/// Creates every missing level of path with mode 0700; existing levels (symbolic
/// links to directories included) are kept as they are.
/// @throws std::runtime_error naming the path when a level cannot be created.
void createOwnerOnlyDirs(const std::string& path);

/// Writes a file under a fresh temporary name beside path and renames it into
/// place, so a reader never sees a partly written file.
/// @throws std::runtime_error naming path when it cannot be written.
void writeFileAtomically(const std::string& path,
                         const std::function<void(std::ostream&)>& writer);

/// Opens path for binary reading and runs reader on it.
/// @throws std::runtime_error "Failed to open file <path>", or naming path when
///         the reader fails.
void readFile(const std::string& path, const std::function<void(std::istream&)>& reader);

} // namespace bootstrap_impl
} // namespace norvanta
