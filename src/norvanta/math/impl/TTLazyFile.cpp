/*
 * Streams bytes to disk so that a target path is replaced only after the whole content has been
 * written, and tests whether a path lies inside one of two directories. For writing, a caller's
 * function fills a std::ostream whose 64 KiB buffer drains into a freshly created temporary file;
 * that file is then synced, closed and renamed over the target. The directory test compares
 * canonical paths from realpath at a component boundary.
 */
#include "norvanta/math/impl/TTLazyFile.h"

#include "norvanta/hebase/utils/Directories.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <sys/stat.h>
#include <unistd.h>

namespace norvanta {

namespace {

// A write-only stream buffer over a file descriptor.
class FdOutBuf : public std::streambuf
{
public:
  explicit FdOutBuf(int fd) : fd(fd) { setp(buf, buf + sizeof(buf)); }
  ~FdOutBuf() override = default;
  bool flushAll() { return sync() == 0; }
  int error = 0;

protected:
  int_type overflow(int_type ch) override
  {
    // The buffer is full here, so draining it makes room for `ch`, which still has to be stored.
    if (sync() != 0)
      return traits_type::eof();
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(ch);
      pbump(1);
    }
    return traits_type::not_eof(ch);
  }
  int sync() override
  {
    const char* p = pbase();
    while (p < pptr()) {
      ssize_t n = ::write(fd, p, static_cast<size_t>(pptr() - p));
      if (n < 0) {
        if (errno == EINTR)
          continue;
        error = errno;
        return -1;
      }
      // write may take fewer bytes than offered, so the loop goes on from the first unwritten one.
      p += n;
    }
    setp(buf, buf + sizeof(buf));
    return 0;
  }

private:
  int fd;
  char buf[1 << 16];
};

std::string canonical(const std::string& path)
{
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr)
    return "";
  std::string res(resolved);
  std::free(resolved);
  return res;
}

bool isUnder(const std::string& file, const std::string& dir)
{
  if (dir.empty() || file.size() <= dir.size())
    return false;
  if (dir == "/")
    return true;
  // The separator test keeps siblings out: for file /tmp/ab/x and dir /tmp/a the first 6
  // characters match, but file[6] is 'b'.
  return file.compare(0, dir.size(), dir) == 0 && file[dir.size()] == '/';
}

} // namespace

void TTLazyFile::write(const std::string& path, const std::function<void(std::ostream&)>& writer)
{
  const std::string fail = "Failed to write lazy-load file " + path + ": ";
  std::random_device rd;
  int fd = -1;
  std::string tmp;
  // An exclusive create never reuses or follows an existing name; draw again on a clash.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    std::ostringstream name;
    name << path << ".tmp" << std::hex << rd() << rd();
    tmp = name.str();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                S_IRUSR | S_IWUSR);
    if (fd < 0 && errno != EEXIST)
      break;
  }
  if (fd < 0)
    throw std::runtime_error(fail + std::strerror(errno));
  std::string error;
  try {
    FdOutBuf sb(fd);
    std::ostream out(&sb);
    out.exceptions(std::ios::badbit | std::ios::failbit);
    writer(out);
    out.flush();
    if (!sb.flushAll())
      error = std::strerror(sb.error);
  } catch (const std::ios_base::failure&) {
    error = "write error";
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  // Syncing before the rename keeps the target's name from pointing at content that has not
  // reached the disk.
  if (error.empty() && ::fsync(fd) != 0)
    error = std::strerror(errno);
  // close is the left operand so that the descriptor is released even after an earlier error,
  // whose text is kept.
  if (::close(fd) != 0 && error.empty())
    error = std::strerror(errno);
  if (error.empty() && ::rename(tmp.c_str(), path.c_str()) != 0)
    error = std::strerror(errno);
  if (!error.empty()) {
    ::unlink(tmp.c_str());
    throw std::runtime_error(fail + error);
  }
}

bool TTLazyFile::isUnderTrustedDir(const std::string& path)
{
  const std::string file = canonical(path);
  if (file.empty())
    return false;
  return isUnder(file, canonical(getBaseTempDir())) || isUnder(file, canonical(getCacheDir()));
}

} // namespace norvanta
