/*
 * Starts a program as a child with one end of a Unix socket pair as its stdin and stdout, and
 * exchanges bytes and descriptors with it over the other end. The constructor either leaves `fd`
 * and `pid` both live or throws. Reads first wait in waitReadable() under the caller's deadline,
 * whereas write() has no deadline. stop(), which the destructor also runs, closes the socket,
 * reaps the child and keeps how it ended; after that, reads for data report ENDED and writes of
 * data return false.
 */
#include "norvanta/hebase/utils/ChildProcess.h"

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

// Closes a descriptor on every way out of the scope that owns it.
struct Fd
{
  int fd = -1;
  ~Fd()
  {
    if (fd >= 0)
      ::close(fd);
  }
};

// Turns a waitpid status into text: a child killed by signal 9 gives "ended by signal 9" followed
// by the system's name for that signal.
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
  // argv and the path are passed as C strings, which would end silently at an embedded NUL and
  // name another program.
  if (program.find('\0') != std::string::npos)
    throw std::invalid_argument("The program path holds a NUL character");
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    throw std::runtime_error("Cannot start " + program + ": no socket pair (" + std::strerror(errno) + ")");
  // These guards close both ends on every throw below. On success the parent's copy of `theirs` is
  // closed too, so that the child's exit shows up as end of stream on `fd`.
  Fd ours{pair[0]}, theirs{pair[1]};
  Fd devNull{::open("/dev/null", O_WRONLY | O_CLOEXEC)};

  // argv points into these strings, so argvText must stay unchanged and alive until posix_spawn
  // returns.
  std::vector<std::string> argvText(args);
  argvText.insert(argvText.begin(), program);
  std::vector<char*> argv;
  for (std::string& a : argvText)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (::posix_spawn_file_actions_init(&actions) != 0)
    throw std::runtime_error("Cannot start " + program + ": out of memory");
  // dup2 onto a descriptor clears its close-on-exec flag: only these three survive.
  ::posix_spawn_file_actions_adddup2(&actions, theirs.fd, STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, theirs.fd, STDOUT_FILENO);
  // If /dev/null could not be opened, the child keeps the caller's stderr.
  if (devNull.fd >= 0)
    ::posix_spawn_file_actions_adddup2(&actions, devNull.fd, STDERR_FILENO);
  // The child starts with default signal handling, whatever the caller installed.
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error code instead of setting errno. Resetting `pid` keeps stop() from
  // waiting on an id that was never assigned.
  if (rc != 0) {
    pid = -1;
    throw std::runtime_error("Cannot start " + program + ": " + std::strerror(rc));
  }
  // Ownership moves to the object only now that nothing more can throw; clearing the guard keeps
  // it from closing the descriptor.
  fd = ours.fd;
  ours.fd = -1;
}

ChildProcess::~ChildProcess() { stop(); }

// Sends all n bytes, looping over partial sends. On false, some leading part may already have
// reached the socket.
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
    // Recomputed on each pass, so interrupted or capped polls never extend the deadline. It
    // truncates to whole milliseconds: less than 1 ms left counts as timed out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return ReadResult::TIMED_OUT;
    pollfd pfd{fd, POLLIN, 0};
    // The wait is capped at 1,000,000 ms to fit poll's int; a longer deadline just goes round the
    // loop again.
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000 * 1000)));
    // A hang-up also makes poll return a positive count, so OK promises only that the next receive
    // will not block; that receive then reports the end.
    if (ready > 0)
      return ReadResult::OK;
    if (ready < 0 && errno != EINTR)
      return ReadResult::ENDED;
  }
}

// Fills exactly n bytes or fails. After TIMED_OUT or ENDED, bytes already received have left the
// stream and their number is not reported, so the caller cannot resume the message.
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

// Takes one data byte and the descriptor attached to it. OK with `received` still -1 means that
// the byte carried none; otherwise the caller owns the descriptor.
ChildProcess::ReadResult ChildProcess::readDescriptor(int& received, Deadline deadline)
{
  received = -1;
  for (;;) {
    const ReadResult ready = waitReadable(deadline);
    if (ready != ReadResult::OK)
      return ready;
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    const ssize_t got = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      return ReadResult::ENDED;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
        continue;
      // cmsg_len includes the header, so it is subtracted first: 4 bytes of payload make one
      // descriptor.
      const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int one = -1;
        std::memcpy(&one, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
        // Only the first descriptor is handed out; extras are closed, or they would stay open in
        // this process.
        if (received < 0)
          received = one;
        else
          ::close(one);
      }
    }
    return ReadResult::OK;
  }
}

std::string ChildProcess::stop()
{
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
  if (pid > 0) {
    int status = 0;
    // Asking without blocking first keeps the real status of a child that has already exited; only
    // one still running is killed.
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == 0) {
      ::kill(pid, SIGKILL);
      do
        done = ::waitpid(pid, &status, 0);
      while (done < 0 && errno == EINTR);
    }
    // A caller that ignores SIGCHLD leaves nothing to reap, nor a status to read.
    ending = done == pid ? describeStatus(status) : "ended";
    signal = done == pid && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    // Makes stop() repeatable: a later call skips the reaping, whose id may by then belong to
    // another process, and returns the stored text.
    pid = -1;
  }
  return ending;
}

} // namespace norvanta
