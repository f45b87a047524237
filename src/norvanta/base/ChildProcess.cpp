#include "norvanta/base/ChildProcess.h"
#include "norvanta/base/FdPassing.h"
#include "norvanta/base/UniqueFd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace norvanta {

namespace {

// Destroys the spawn attributes and file actions on every way out.
struct SpawnSetup
{
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool haveActions = false;
  bool haveAttr = false;
  ~SpawnSetup()
  {
    if (haveAttr)
      ::posix_spawnattr_destroy(&attr);
    if (haveActions)
      ::posix_spawn_file_actions_destroy(&actions);
  }
};

// Throws naming the program and the set-up call when rc reports a failure.
void checkSpawnCall(int rc, const std::string& program, const char* call)
{
  if (rc != 0)
    throw std::runtime_error("Cannot start " + program + ": " + call + " failed: " + std::strerror(rc));
}

std::string describeStatus(int status)
{
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* name = ::strsignal(sig);
    return "ended by signal " + std::to_string(sig) + (name ? std::string(" (") + name + ")" : "");
  }
  if (WIFEXITED(status))
    return "exited with status " + std::to_string(WEXITSTATUS(status));
  return "ended";
}

} // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args)
{
  if (program.find('\0') != std::string::npos)
    throw std::invalid_argument("The program path holds a NUL character");
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    throw std::runtime_error("Cannot start " + program + ": no socket pair (" + std::strerror(errno) + ")");
  UniqueFd ours(pair[0]), theirs(pair[1]);
  UniqueFd devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!devNull.valid())
    throw std::runtime_error("Cannot start " + program + ": /dev/null does not open (" + std::strerror(errno) + ")");

  std::vector<std::string> argvText(args);
  argvText.insert(argvText.begin(), program);
  std::vector<char*> argv;
  for (std::string& a : argvText)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  SpawnSetup setup;
  checkSpawnCall(::posix_spawn_file_actions_init(&setup.actions), program, "posix_spawn_file_actions_init");
  setup.haveActions = true;
  // dup2 onto a descriptor clears its close-on-exec flag: only these three survive.
  checkSpawnCall(::posix_spawn_file_actions_adddup2(&setup.actions, theirs.get(), STDIN_FILENO), program,
                 "posix_spawn_file_actions_adddup2");
  checkSpawnCall(::posix_spawn_file_actions_adddup2(&setup.actions, theirs.get(), STDOUT_FILENO), program,
                 "posix_spawn_file_actions_adddup2");
  checkSpawnCall(::posix_spawn_file_actions_adddup2(&setup.actions, devNull.get(), STDERR_FILENO), program,
                 "posix_spawn_file_actions_adddup2");
  checkSpawnCall(::posix_spawnattr_init(&setup.attr), program, "posix_spawnattr_init");
  setup.haveAttr = true;
  // The child starts with default signal handling, whatever the caller installed, in a
  // process group of its own: a program started through a wrapper leaves no process
  // of its own behind when the group is ended.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  checkSpawnCall(::posix_spawnattr_setsigdefault(&setup.attr, &all), program, "posix_spawnattr_setsigdefault");
  checkSpawnCall(::posix_spawnattr_setsigmask(&setup.attr, &none), program, "posix_spawnattr_setsigmask");
  checkSpawnCall(::posix_spawnattr_setpgroup(&setup.attr, 0), program, "posix_spawnattr_setpgroup");
  checkSpawnCall(::posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                                             POSIX_SPAWN_SETPGROUP),
                 program, "posix_spawnattr_setflags");
  const int rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (rc != 0) {
    pid = -1;
    throw std::runtime_error("Cannot start " + program + ": " + std::strerror(rc));
  }
  fd = ours.release();
}

ChildProcess::~ChildProcess() { stop(); }

bool ChildProcess::write(const void* data, size_t n)
{
  const char* p = static_cast<const char*>(data);
  while (n > 0 && fd >= 0) {
    // MSG_NOSIGNAL: a child that is gone must not raise SIGPIPE in the caller.
    const ssize_t done = ::send(fd, p, n, MSG_NOSIGNAL);
    if (done < 0 && errno == EINTR)
      continue;
    if (done <= 0)
      return false;
    p += done;
    n -= static_cast<size_t>(done);
  }
  return n == 0;
}

ChildProcess::ReadResult ChildProcess::waitReadable(Deadline deadline)
{
  for (;;) {
    if (fd < 0)
      return ReadResult::ENDED;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return ReadResult::TIMED_OUT;
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000 * 1000)));
    if (ready > 0)
      return ReadResult::OK;
    if (ready < 0 && errno != EINTR)
      return ReadResult::ENDED;
  }
}

ChildProcess::ReadResult ChildProcess::read(void* data, size_t n, Deadline deadline)
{
  char* p = static_cast<char*>(data);
  while (n > 0) {
    const ReadResult ready = waitReadable(deadline);
    if (ready != ReadResult::OK)
      return ready;
    // Exactly what is missing: a byte that carries a descriptor is never read here.
    const ssize_t got = ::recv(fd, p, n, 0);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      return ReadResult::ENDED;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return ReadResult::OK;
}

ChildProcess::ReadResult ChildProcess::readDescriptor(int& received, Deadline deadline)
{
  received = -1;
  const ReadResult ready = waitReadable(deadline);
  if (ready != ReadResult::OK)
    return ready;
  UniqueFd one;
  if (receiveDescriptor(fd, one) <= 0)
    return ReadResult::ENDED;
  received = one.release();
  return ReadResult::OK;
}

std::string ChildProcess::stop()
{
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
  if (pid > 0) {
    // Whether it ended on its own is seen without reaping it: until it is reaped, its
    // id cannot be reused, so the group it leads is still its own to end.
    siginfo_t info{};
    const bool ended = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                       info.si_pid == pid;
    ::kill(-pid, SIGKILL);
    if (!ended)
      ::kill(pid, SIGKILL);
    int waitStatus = 0;
    pid_t done;
    do
      done = ::waitpid(pid, &waitStatus, 0);
    while (done < 0 && errno == EINTR);
    // A caller that ignores SIGCHLD leaves nothing to reap, nor a status to read.
    const bool reaped = done == pid;
    ending = reaped ? describeStatus(waitStatus) : "ended";
    signal = reaped && WIFSIGNALED(waitStatus) ? WTERMSIG(waitStatus) : 0;
    status = reaped && WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
    pid = -1;
  }
  return ending;
}

} // namespace norvanta
