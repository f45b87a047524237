#include "norvanta/base/SafeFileWriter.h"
#include "norvanta/base/FileUtils.h"

#include <ext/stdio_filebuf.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace norvanta {

namespace {

// Hex digits of a temporary file's name after the target's name and ".tmp-".
constexpr size_t SUFFIX_LENGTH = 16;

std::string randomSuffix()
{
  unsigned char bytes[SUFFIX_LENGTH / 2];
  size_t got = 0;
  while (got < sizeof(bytes)) {
    const ssize_t r = ::getrandom(bytes + got, sizeof(bytes) - got, 0);
    if (r < 0) {
      if (errno == EINTR)
        continue;
      throw std::runtime_error(std::string("getrandom failed: ") + std::strerror(errno));
    }
    got += static_cast<size_t>(r);
  }
  static const char hex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char b : bytes) {
    s += hex[b >> 4];
    s += hex[b & 15];
  }
  return s;
}

// Refuses a target that a rename would not simply replace as a regular file.
void checkTarget(const std::string& path)
{
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT)
      return;
    throw std::runtime_error("Failed to write file " + path + ": " + std::strerror(errno));
  }
  if (S_ISLNK(st.st_mode))
    throw std::runtime_error("Refusing to write file " + path + ": it is a symbolic link");
  if (S_ISDIR(st.st_mode))
    throw std::runtime_error("Failed to write file " + path + ": it is a directory");
  if (!S_ISREG(st.st_mode))
    throw std::runtime_error("Refusing to write file " + path + ": it is not a regular file");
}

// Removes what killed saves to path left: its temporary files that no writer holds.
// Each writer locks its temporary file for as long as it lives, and the lock dies
// with the process, so a file whose lock is free is no one's. A save killed by the
// kernel or the Go runtime for memory leaves files of the target's size.
void removeStaleTemps(const std::string& path)
{
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string prefix =
      (slash == std::string::npos ? path : path.substr(slash + 1)) + ".tmp-";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr)
    return;
  const int dirFd = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() != prefix.size() + SUFFIX_LENGTH || name.compare(0, prefix.size(), prefix) != 0 ||
        name.find_first_not_of("0123456789abcdef", prefix.size()) != std::string::npos)
      continue;
    const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
      continue;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0)
      ::unlinkat(dirFd, name.c_str(), 0);
    ::close(fd);
  }
  ::closedir(d);
}

} // namespace

struct SafeFileWriter::Impl
{
  Impl(int fd) : buf(fd, std::ios::out | std::ios::binary, 1 << 16), stream(&buf) {}

  std::string target;
  std::string temp;
  __gnu_cxx::stdio_filebuf<char> buf;
  std::ostream stream;
  bool committed = false;
  bool removed = false;
  bool sync = true;
};

SafeFileWriter::SafeFileWriter(const std::string& path, bool secret, bool sync)
{
  FileUtils::checkPath(path);
  checkTarget(path);
  removeStaleTemps(path);
  const mode_t mode = secret ? (S_IRUSR | S_IWUSR) : (S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH);
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = path + ".tmp-" + randomSuffix();
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST)
      throw std::runtime_error("Failed to open file " + path + " for writing: " +
                               std::strerror(errno));
  }
  if (fd < 0)
    throw std::runtime_error("Failed to open file " + path + " for writing: no fresh name");
  // Held until the writer is gone: the next save to path removes the file only then.
  ::flock(fd, LOCK_EX | LOCK_NB);
  if (secret && ::fchmod(fd, mode) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    throw std::runtime_error("Failed to open file " + path + " for writing: " +
                             std::strerror(err));
  }
  try {
    impl = std::make_unique<Impl>(fd);
  } catch (...) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  impl->target = path;
  impl->temp = temp;
  impl->sync = sync;
  impl->stream.exceptions(std::ios::failbit | std::ios::badbit);
}

SafeFileWriter::~SafeFileWriter() { removeTemporary(); }

void SafeFileWriter::removeTemporary() noexcept
{
  if (!impl || impl->committed || impl->removed)
    return;
  impl->removed = true;
  try {
    impl->buf.close();
  } catch (...) {
  }
  ::unlink(impl->temp.c_str());
}

void SafeFileWriter::throwInterrupted()
{
  if (impl->committed)
    throw CallInterrupted("The save to " + impl->target + " was interrupted once it had ended: " +
                          impl->target + " holds what was saved.");
  removeTemporary();
  throw CallInterrupted("The save to " + impl->target + " was interrupted: " + impl->target +
                        " was left as it was, and the temporary file removed.");
}

void SafeFileWriter::checkInterruptAfterCommit() { checkInterruptNow(); }

std::ostream& SafeFileWriter::out() { return impl->stream; }

void SafeFileWriter::commit()
{
  if (impl->committed)
    return;
  const std::string failure = "Failed to write file " + impl->target;
  checkInterruptNow();
  impl->stream.flush();
  if (impl->sync && ::fsync(impl->buf.fd()) != 0)
    throw std::runtime_error(failure + ": " + std::strerror(errno));
  if (impl->buf.close() == nullptr)
    throw std::runtime_error(failure + ": closing it failed");
  // Checked again: a link or directory planted since the start is not replaced.
  checkTarget(impl->target);
  if (::rename(impl->temp.c_str(), impl->target.c_str()) != 0)
    throw std::runtime_error(failure + ": " + std::strerror(errno));
  impl->committed = true;
}

} // namespace norvanta
