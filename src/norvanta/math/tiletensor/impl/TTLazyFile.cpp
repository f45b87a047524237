#include "norvanta/math/tiletensor/impl/TTLazyFile.h"

#include "norvanta/base/Directories.h"
#include "norvanta/base/FileUtils.h"

#include <blake2.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <sys/stat.h>
#include <unistd.h>

namespace norvanta {

namespace {

// What opens every lazy-load file, before the digest of its body.
constexpr char MARK[8] = {'N', 'V', 'L', 'A', 'Z', 'Y', '0', '1'};
constexpr std::streamoff HEADER_SIZE = sizeof(MARK) + std::tuple_size<TTLazyFile::Digest>::value;

class Blake2b
{
public:
  Blake2b()
  {
    if (blake2b_init(&state, std::tuple_size<TTLazyFile::Digest>::value) != 0)
      throw std::runtime_error("BLAKE2b could not be initialised");
  }
  void update(const char* data, size_t n)
  {
    if (n > 0 && blake2b_update(&state, reinterpret_cast<const uint8_t*>(data), n) != 0)
      throw std::runtime_error("BLAKE2b failed");
  }
  TTLazyFile::Digest final()
  {
    TTLazyFile::Digest d;
    if (blake2b_final(&state, d.data(), d.size()) != 0)
      throw std::runtime_error("BLAKE2b failed");
    return d;
  }

private:
  blake2b_state state;
};

// A write-only stream buffer over a file descriptor; once hashing is on, every byte
// written from then on also goes into the digest.
class FdOutBuf : public std::streambuf
{
public:
  explicit FdOutBuf(int fd) : fd(fd) { setp(buf, buf + sizeof(buf)); }
  ~FdOutBuf() override = default;
  bool flushAll() { return sync() == 0; }
  void hashFromHere(Blake2b* h) { hash = h; }
  int error = 0;

protected:
  int_type overflow(int_type ch) override
  {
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
    if (hash != nullptr)
      hash->update(p, static_cast<size_t>(pptr() - p));
    while (p < pptr()) {
      ssize_t n = ::write(fd, p, static_cast<size_t>(pptr() - p));
      if (n < 0) {
        if (errno == EINTR)
          continue;
        error = errno;
        return -1;
      }
      p += n;
    }
    setp(buf, buf + sizeof(buf));
    return 0;
  }

private:
  int fd;
  Blake2b* hash = nullptr;
  char buf[1 << 16];
};

// A read-only stream buffer over the body of a lazy-load file: every byte taken from
// the file goes into the digest, so the body is checked in the same pass that reads
// it. It reports its position and the end of the body (loaders measure what is left),
// but moves only forward.
class DigestInBuf : public std::streambuf
{
public:
  DigestInBuf(std::streambuf& src, std::streamoff bodySize) : src(src), bodySize(bodySize)
  {
    setg(buf, buf, buf);
  }

  // Reads the rest of the body into the digest; returns how many bytes the reader left.
  std::streamoff drain()
  {
    std::streamoff left = egptr() - gptr();
    setg(buf, buf, buf);
    atEnd = false;
    while (underflow() != traits_type::eof()) {
      left += egptr() - gptr();
      setg(buf, buf, buf);
    }
    return left;
  }

  TTLazyFile::Digest digest() { return hash.final(); }

protected:
  int_type underflow() override
  {
    if (atEnd)
      return traits_type::eof();
    if (gptr() < egptr())
      return traits_type::to_int_type(*gptr());
    const std::streamsize n = src.sgetn(buf, sizeof(buf));
    if (n <= 0)
      return traits_type::eof();
    hash.update(buf, static_cast<size_t>(n));
    consumed += n;
    setg(buf, buf, buf + n);
    return traits_type::to_int_type(*gptr());
  }

  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override
  {
    if (off != 0 || dir == std::ios_base::beg)
      return pos_type(off_type(-1));
    if (dir == std::ios_base::end)
      atEnd = true;
    return position();
  }

  pos_type seekpos(pos_type pos, std::ios_base::openmode) override
  {
    // Back from a look at the end to where reading stood: the one move a loader makes.
    if (off_type(pos) != readPosition())
      return pos_type(off_type(-1));
    atEnd = false;
    return pos;
  }

private:
  off_type readPosition() const { return consumed - (egptr() - gptr()); }
  pos_type position() const { return pos_type(atEnd ? bodySize : readPosition()); }

  std::streambuf& src;
  const std::streamoff bodySize;
  Blake2b hash;
  std::streamoff consumed = 0;
  bool atEnd = false;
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
  return file.compare(0, dir.size(), dir) == 0 && file[dir.size()] == '/';
}

} // namespace

TTLazyFile::Digest TTLazyFile::write(const std::string& path,
                                     const std::function<void(std::ostream&)>& writer)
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
  Digest digest{};
  try {
    FdOutBuf sb(fd);
    std::ostream out(&sb);
    out.exceptions(std::ios::badbit | std::ios::failbit);
    // The digest is not known until the body is written: its place is filled last.
    out.write(MARK, sizeof(MARK));
    out.write(reinterpret_cast<const char*>(digest.data()), digest.size());
    out.flush();
    Blake2b hash;
    sb.hashFromHere(&hash);
    writer(out);
    out.flush();
    if (!sb.flushAll()) {
      error = std::strerror(sb.error);
    } else {
      digest = hash.final();
      if (::pwrite(fd, digest.data(), digest.size(), sizeof(MARK)) !=
          static_cast<ssize_t>(digest.size()))
        error = std::strerror(errno);
    }
  } catch (const std::ios_base::failure&) {
    error = "write error";
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  if (error.empty() && ::fsync(fd) != 0)
    error = std::strerror(errno);
  if (::close(fd) != 0 && error.empty())
    error = std::strerror(errno);
  if (error.empty() && ::rename(tmp.c_str(), path.c_str()) != 0)
    error = std::strerror(errno);
  if (!error.empty()) {
    ::unlink(tmp.c_str());
    throw std::runtime_error(fail + error);
  }
  return digest;
}

void TTLazyFile::read(const std::string& path, const std::optional<Digest>& expected,
                      const std::function<void(std::istream&)>& reader)
{
  const std::string file = "The lazy-load file " + path;
  std::ifstream in = FileUtils::openInputFile(path, std::ios::binary);
  const std::streamoff size = in.rdbuf()->pubseekoff(0, std::ios_base::end, std::ios_base::in);
  in.rdbuf()->pubseekpos(0, std::ios_base::in);
  char mark[sizeof(MARK)];
  Digest stored;
  in.read(mark, sizeof(mark));
  in.read(reinterpret_cast<char*>(stored.data()), stored.size());
  if (!in || size < HEADER_SIZE || !std::equal(mark, mark + sizeof(mark), MARK))
    throw std::runtime_error(file + " is not a lazy-load file of a tile tensor");
  // A file of another tensor carries a digest of its own body: only the digest this
  // tensor kept tells it apart.
  if (expected && *expected != stored)
    throw std::runtime_error(file + " does not hold the tiles this tile tensor wrote to it");
  DigestInBuf body(*in.rdbuf(), size - HEADER_SIZE);
  std::istream bodyIn(&body);
  std::exception_ptr failure;
  try {
    reader(bodyIn);
  } catch (...) {
    failure = std::current_exception();
  }
  const std::streamoff trailing = body.drain();
  // A changed body is reported as such, whatever the reader made of it.
  if (body.digest() != stored)
    throw std::runtime_error(file + " is corrupt: its body does not match its digest");
  if (failure)
    FileUtils::withFileName(path, [&] { std::rethrow_exception(failure); });
  if (trailing != 0)
    throw std::runtime_error(file + " holds " + std::to_string(trailing) +
                             " bytes after the tile tensor");
}

bool TTLazyFile::isUnderTrustedDir(const std::string& path)
{
  const std::string file = canonical(path);
  if (file.empty())
    return false;
  return isUnder(file, canonical(getBaseTempDir())) || isUnder(file, canonical(getCacheDir()));
}

} // namespace norvanta
