#pragma once

#include <string>

namespace norvanta {
namespace circuit {

/// Forking of worker processes and the names of the hand-over files of a run with
/// several GPU workers, all in the output directory.
class MultiGpuUtils
{
public:
  /// Forks: true in the child; in the parent waits for the child and returns false
  /// once it ended with status 0.
  /// @throws std::runtime_error "Failed to fork", "Internal error after fork", or
  ///         "Error in child process" (non-zero status or a signal).
  static bool forkAndWaitForChild();
  /// Runs body in a forked child that uses one OpenMP thread and ends with _exit: 0
  /// after body returns, 1 after anything it throws. The parent waits as
  /// forkAndWaitForChild does.
  /// @throws as forkAndWaitForChild, in the parent.
  template <typename F>
  static void runInChild(F&& body)
  {
    if (forkAndWaitForChild())
      endChild(runChildBody(body));
  }

  static std::string getContextFileName(int i);
  static std::string getConstantsFileName(int i);
  static std::string getInputFileName(int i);
  static std::string getSecretKeyFileName(int i);

private:
  template <typename F>
  static int runChildBody(F& body) noexcept
  {
    try {
      prepareChild();
      body();
      return 0;
    } catch (...) {
      return 1;
    }
  }
  static void prepareChild();
  [[noreturn]] static void endChild(int status) noexcept;
};

} // namespace circuit
} // namespace norvanta
