#pragma once

#include "norvanta/base/Storage.h"

#include <string>

namespace norvanta {

/// A storage whose buffers are the files of one directory: the buffer N is the file
/// <path>/N. Buffers are never overwritten.
class FileStorage : public Storage
{
public:
  /// Opens the storage in the directory `path`. With `create` set, the directory is
  /// emptied if it exists and created empty otherwise (its parent must exist), as
  /// FileUtils::createCleanDir.
  /// @throws std::invalid_argument if the path holds a NUL, or if `create` is not set
  ///         and the path does not exist; std::runtime_error if `create` is set and the
  ///         directory's name has fewer than 3 characters, the path reaches its folder
  ///         through "..", "." or a symbolic link, or the directory cannot be made;
  ///         nothing is deleted then.
  FileStorage(const std::string& path, bool create);

  ~FileStorage() override;

  /// @throws std::invalid_argument if `name` contains "/" or "\".
  void validateBufferName(const std::string& name) const;

  /// Opens the file of buffer `name` for reading; the stream throws on any later read
  /// error or read past the end.
  /// @throws std::invalid_argument for an illegal name; std::runtime_error
  ///         "FileStorage at path <file> failed to open file <name> for reading."
  Buffer openForRead(const std::string& name) override;

  /// Creates the file of buffer `name` for writing. The creation is exclusive and does
  /// not follow a symbolic link, so an existing file is never overwritten.
  /// @throws std::invalid_argument for an illegal name, or "FileStorage at path <file>
  ///         trying to write to file <name> but file already exists."; std::runtime_error
  ///         "FileStorage at path <file> failed to open file <name> for writing."
  Buffer openForWrite(const std::string& name) override;

  /// Closes the file behind the buffer.
  /// @throws std::ios_base::failure if the written data cannot be flushed or closed.
  void onBufferClose(Buffer& buffer) override;

  /// Returns the directory of this storage.
  const std::string& getPath() const { return path; }

private:
  std::string path;
};

} // namespace norvanta
