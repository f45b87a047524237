#pragma once

// The files the library writes to its cache folder and reads back: written whole or not at
// all, behind a digest that a read checks before it trusts a byte.

#include <functional>
#include <iosfwd>
#include <stdexcept>
#include <string>

namespace norvanta {

/// name with every character outside [A-Za-z0-9._-] replaced by '_', so that a
/// context signature or a backend's name becomes one safe path component.
std::string sanitizeDirName(const std::string& name);

/// Creates one directory level with mode 0700 when it does not exist.
/// @throws std::runtime_error naming the path when it cannot be created or exists
///         as something other than a directory (a symbolic link included).
void createOwnerOnlyDir(const std::string& path);

/// Creates every missing level of path with mode 0700; existing levels (symbolic
/// links to directories included) are kept as they are.
/// @throws std::runtime_error naming the path when a level cannot be created.
void createOwnerOnlyDirs(const std::string& path);

/// A cache file whose content does not match the digest stored in it, or that carries
/// none: it was changed, swapped or written by another version. Its message names the
/// file; the caller builds the entry again.
class CacheFileMismatch : public std::runtime_error
{
public:
  using std::runtime_error::runtime_error;
};

/// Writes what writer produces to path, behind a header (a magic, the content's size
/// and its BLAKE2b digest), through SafeFileWriter with mode 0600: a reader never sees
/// a partly written file, and a link at path is refused.
/// @throws std::runtime_error naming path when it cannot be written.
void writeFileAtomically(const std::string& path,
                         const std::function<void(std::ostream&)>& writer);

/// Checks the file written by writeFileAtomically at path against its digest, then
/// runs reader on its content, which must read all of it.
/// @throws std::invalid_argument when path holds a NUL.
/// @throws CacheFileMismatch naming path when the file carries no header or its
///         content does not match its digest.
/// @throws std::runtime_error "Failed to open file <path>"; or naming path when the
///         content is shorter or longer than its header says, when the reader fails or
///         when it leaves bytes unread.
void readFile(const std::string& path, const std::function<void(std::istream&)>& reader);

} // namespace norvanta
