#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace norvanta {

/// A program of ours run in a process of its own, so that whatever happens in it (a
/// crash inside a dependency, a limit reached) cannot end the caller's process. Its
/// standard input and output are one end of a socket pair held here, its standard
/// error goes nowhere. It is started by posix_spawn, never by fork: a forked copy of a
/// process that runs other threads (OpenMP, the Go runtime) cannot be trusted. It leads
/// a process group of its own, which is ended with it: what it started (a wrapper
/// script's program, say) does not outlive it.
///
/// Not thread-safe: one caller at a time.
class ChildProcess
{
public:
  using Deadline = std::chrono::steady_clock::time_point;

  enum class ReadResult
  {
    OK,
    ENDED,
    TIMED_OUT
  };

  /// Starts program with the arguments (argv[0] is the program).
  /// @throws std::runtime_error naming the program and the reason (the failed set-up
  ///         call among them) when it cannot start.
  ChildProcess(const std::string& program, const std::vector<std::string>& args);

  /// Kills the process group, and reaps the process.
  ~ChildProcess();

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  /// Writes all n bytes; false when the process no longer reads them.
  bool write(const void* data, size_t n);

  /// Reads exactly n bytes, waiting until the deadline at most.
  ReadResult read(void* data, size_t n, Deadline deadline);

  /// Reads one byte that carries a descriptor (SCM_RIGHTS), waiting until the deadline
  /// at most. The descriptor, close-on-exec, goes to received; -1 when the byte
  /// carried none (any others it carried are closed).
  ReadResult readDescriptor(int& received, Deadline deadline);

  /// Kills the process group, reaps the process, and says how it ended ("ended by
  /// signal 11 (Segmentation fault)", "exited with status 2"). Later calls repeat the
  /// first answer.
  std::string stop();

  /// The signal that ended the process, once stop() has reaped it; 0 otherwise.
  int endingSignal() const { return signal; }

  /// The status the process exited with, once stop() has reaped it; -1 otherwise (and
  /// when a signal ended it).
  int exitStatus() const { return status; }

private:
  // Waits until the socket can be read or the deadline passes.
  ReadResult waitReadable(Deadline deadline);

  pid_t pid = -1;
  int fd = -1;
  std::string ending;
  int signal = 0;
  int status = -1;
};

} // namespace norvanta
