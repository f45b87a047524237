#pragma once

#include <functional>
#include <ostream>
#include <string>

namespace norvanta {

/// Files in which sleeping tile tensors keep their tiles.
class TTLazyFile
{
public:
  TTLazyFile() = delete;

  /// Writes the bytes that `writer` produces to `path`, owner-only (0600): they go to a
  /// new file created exclusively beside the target, which is then renamed over it, so
  /// no symbolic link at `path` is followed and a failed write leaves the old file.
  /// @throws std::runtime_error "Failed to write lazy-load file <path>: <reason>", or
  ///         what the writer throws (the temporary file is then removed).
  static void write(const std::string& path, const std::function<void(std::ostream&)>& writer);

  /// Whether the canonical form of `path` lies under the canonical temporary directory
  /// (getBaseTempDir) or cache directory (getCacheDir). False for a path that does not
  /// resolve.
  static bool isUnderTrustedDir(const std::string& path);
};

} // namespace norvanta
