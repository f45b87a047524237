#pragma once

#include <array>
#include <functional>
#include <istream>
#include <optional>
#include <ostream>
#include <string>

namespace norvanta {

/// Files in which sleeping tile tensors keep their tiles. Such a file holds a mark, the
/// BLAKE2b-512 digest of the body, and the body: the saved tensor. Reading checks the
/// digest, and the one the tensor kept when it wrote the file, before the tensor takes
/// anything from it: a file changed or replaced on disk is refused.
class TTLazyFile
{
public:
  TTLazyFile() = delete;

  /// The BLAKE2b-512 digest of a body.
  using Digest = std::array<unsigned char, 64>;

  /// Writes the bytes that `writer` produces to `path` as the body of a lazy-load file,
  /// owner-only (0600): they go to a new file created exclusively beside the target,
  /// which is then renamed over it, so no symbolic link at `path` is followed and a
  /// failed write leaves the old file. Returns the digest of the body.
  /// @throws std::runtime_error "Failed to write lazy-load file <path>: <reason>", or
  ///         what the writer throws (the temporary file is then removed).
  static Digest write(const std::string& path, const std::function<void(std::ostream&)>& writer);

  /// Reads the lazy-load file at `path`: `reader` consumes the body, which must end the
  /// file; its digest must match the one stored in the file and, when given,
  /// `expected` (the digest write returned).
  /// @throws std::runtime_error naming the file when it cannot be opened, is not a
  ///         lazy-load file, holds another body than `expected` or one that does not
  ///         match its digest, or holds bytes after the body; or what `reader` throws on
  ///         an intact file, with " (file <path>)" added.
  static void read(const std::string& path, const std::optional<Digest>& expected,
                   const std::function<void(std::istream&)>& reader);

  /// Whether the canonical form of `path` lies under the canonical temporary directory
  /// (getBaseTempDir) or cache directory (getCacheDir). False for a path that does not
  /// resolve.
  static bool isUnderTrustedDir(const std::string& path);
};

} // namespace norvanta
