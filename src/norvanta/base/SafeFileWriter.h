#pragma once

#include "norvanta/base/Progress.h"

#include <memory>
#include <ostream>
#include <string>

namespace norvanta {

/// Writes a file so that readers and the previous content are never harmed.
///
/// The content goes to a fresh temporary file beside the target, created exclusively
/// and never through a symbolic link; commit() flushes it to the disk and renames it
/// over the target in one step. A save that fails, or that is abandoned, removes the
/// temporary file and leaves the old file whole; the temporary files of saves to the
/// same target that were killed are removed by the next save. A target that is a symbolic link, a
/// directory or anything but a regular file is refused before anything is written.
///
///   SafeFileWriter file(path);
///   obj.save(file.out());
///   file.commit();
class SafeFileWriter
{
public:
  /// Opens the temporary file for the target `path`, mode 0644, or 0600 for `secret`
  /// content (both further limited by the process's umask, except that secret files are
  /// always owner-only). With `sync` cleared, commit() does not wait for the disk: for
  /// scratch files of one run, which a crash makes worthless anyway.
  /// @throws std::invalid_argument when the path holds a NUL (FileUtils::checkPath).
  /// @throws std::runtime_error when the target is a link, a directory or not a regular
  ///         file, or when the temporary file cannot be created; nothing is created then.
  explicit SafeFileWriter(const std::string& path, bool secret = false, bool sync = true);

  /// Removes the temporary file unless commit() succeeded. Never throws.
  ~SafeFileWriter();

  SafeFileWriter(const SafeFileWriter&) = delete;
  SafeFileWriter& operator=(const SafeFileWriter&) = delete;

  /// The stream to write the content to; its failures throw (failbit, badbit).
  std::ostream& out();

  /// Flushes, syncs (unless cleared at construction) and closes the temporary file and renames it over the target.
  /// @throws std::runtime_error naming the target when any step fails; the old file,
  ///         if any, is then unchanged.
  /// @throws CallInterrupted when the caller asked to stop the call before the rename
  ///         (checkInterruptNow()); the old file is then unchanged.
  void commit();

  /// Writes path through write(out), which returns what the save returns, and commits.
  /// A Ctrl-C that stops write or comes before the rename leaves path as it was, with
  /// the temporary file removed; one that comes once the file is renamed finds it
  /// written. Either way the interruption says which, naming path, so that the caller
  /// can tell a written file from one left as it was.
  /// @throws CallInterrupted with that sentence as its outcome; otherwise as the
  ///         constructor, write and commit().
  template <typename F>
  static auto save(const std::string& path, F&& write, bool secret = false)
  {
    SafeFileWriter file(path, secret);
    try {
      auto res = write(file.out());
      file.commit();
      file.checkInterruptAfterCommit();
      return res;
    } catch (const CallInterrupted&) {
      file.throwInterrupted();
    }
  }

private:
  // Throws the interruption of this save, saying whether the target was written, once
  // the temporary file of a save that was not committed is removed.
  [[noreturn]] void throwInterrupted();
  void checkInterruptAfterCommit();
  void removeTemporary() noexcept;

  struct Impl;
  std::unique_ptr<Impl> impl;
};

} // namespace norvanta
