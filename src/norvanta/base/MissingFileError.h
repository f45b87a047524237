#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace norvanta {

/// A file to read that does not exist: a failed open like any other (FileUtils' readers
/// throw it with their usual text, "Failed to open file <path>"), told apart so that a
/// caller can say so; Python raises it as a FileNotFoundError that is also the
/// RuntimeError of every other failed open.
class MissingFileError : public std::runtime_error
{
public:
  MissingFileError(const std::string& message, std::string path)
      : std::runtime_error(message), path(std::move(path))
  {
  }
  /// The path that names no file.
  const std::string& getPath() const { return path; }

private:
  std::string path;
};

} // namespace norvanta
