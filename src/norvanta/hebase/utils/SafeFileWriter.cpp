/*
 * Writes a file through a temporary one beside it, so that the target changes only when commit()
 * renames the finished temporary over it. The constructor checks the target, creates the temporary
 * under a random name and hands its descriptor to Impl, whose stream out() exposes. commit()
 * flushes, syncs if asked, closes and renames, in that order. A writer destroyed without a commit
 * deletes its temporary and leaves the target alone.
 */
#include "norvanta/hebase/utils/SafeFileWriter.h"
#include "norvanta/hebase/utils/FileUtils.h"

#include <ext/stdio_filebuf.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace norvanta {

namespace {

std::string randomSuffix()
{
  unsigned char bytes[8];
  size_t got = 0;
  // getrandom may be interrupted by a signal or return fewer bytes than asked, so the loop resumes
  // after those already held.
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
  // lstat examines a link itself; stat would follow it and hide it from the check below.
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

} // namespace

struct SafeFileWriter::Impl
{
  Impl(int fd) : buf(fd, std::ios::out | std::ios::binary, 1 << 16), stream(&buf) {}

  std::string target;
  std::string temp;
  // Declared before stream, which is built on its address and has to be destroyed first.
  __gnu_cxx::stdio_filebuf<char> buf;
  std::ostream stream;
  bool committed = false;
  bool sync = true;
};

SafeFileWriter::SafeFileWriter(const std::string& path, bool secret, bool sync)
{
  FileUtils::checkPath(path);
  checkTarget(path);
  const mode_t mode = secret ? (S_IRUSR | S_IWUSR) : (S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH);
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = path + ".tmp-" + randomSuffix();
    // O_EXCL makes the open fail when the name exists, so no existing file is written to; only
    // EEXIST leads to another random name.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST)
      throw std::runtime_error("Failed to open file " + path + " for writing: " +
                               std::strerror(errno));
  }
  if (fd < 0)
    throw std::runtime_error("Failed to open file " + path + " for writing: no fresh name");
  if (secret && ::fchmod(fd, mode) != 0) {
    // Saved first, because close and unlink may overwrite errno.
    const int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    throw std::runtime_error("Failed to open file " + path + " for writing: " +
                             std::strerror(err));
  }
  try {
    // Until Impl exists nothing owns the descriptor or the temporary, so a failure here has to
    // release both by hand.
    impl = std::make_unique<Impl>(fd);
  } catch (...) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  impl->target = path;
  impl->temp = temp;
  impl->sync = sync;
  // From here on a failed write through out(), or the flush in commit(), throws
  // std::ios_base::failure.
  impl->stream.exceptions(std::ios::failbit | std::ios::badbit);
}

SafeFileWriter::~SafeFileWriter()
{
  if (!impl || impl->committed)
    return;
  impl->buf.close();
  ::unlink(impl->temp.c_str());
}

std::ostream& SafeFileWriter::out() { return impl->stream; }

void SafeFileWriter::commit()
{
  if (impl->committed)
    return;
  const std::string failure = "Failed to write file " + impl->target;
  impl->stream.flush();
  // The flush only hands the bytes to the kernel; fsync before the rename keeps a crash from
  // leaving the target's name on incomplete data.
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
