#include "norvanta/base/CacheFiles.h"

#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/Blake2b.h"
#include "norvanta/base/FileUtils.h"
#include "norvanta/base/SafeFileWriter.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <sstream>
#include <streambuf>
#include <sys/stat.h>
#include <vector>

namespace norvanta {

std::string sanitizeDirName(const std::string& name)
{
  std::string r = name;
  for (char& ch : r) {
    bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
              ch == '.' || ch == '_' || ch == '-';
    if (!ok)
      ch = '_';
  }
  // "." and ".." would name the parent levels.
  if (r.empty() || r == "." || r == "..")
    r = "_" + r;
  return r;
}

void createOwnerOnlyDir(const std::string& path)
{
  if (::mkdir(path.c_str(), 0700) == 0)
    return;
  int err = errno;
  struct stat st;
  if (err == EEXIST && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return;
  throw std::runtime_error("Failed to create directory " + path + ": " +
                           (err == EEXIST ? std::string("exists and is not a directory")
                                          : std::string(std::strerror(err))));
}

void createOwnerOnlyDirs(const std::string& path)
{
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return;
  std::string::size_type slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0)
    createOwnerOnlyDirs(path.substr(0, slash));
  if (::mkdir(path.c_str(), 0700) != 0) {
    int err = errno;
    if (!(err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
      throw std::runtime_error("Failed to create directory " + path + ": " + std::strerror(err));
  }
}

namespace {

// Header of a cache file: magic, content size (8 bytes, little-endian), digest. The
// magic names the content's layout too: files of an earlier layout (the bootstrap's FFT
// layers once held their plaintexts back to back, without lengths) are refused and
// built again.
const std::string MAGIC = "NVTCACH2";
constexpr std::streamoff HEADER_SIZE = 8 + 8 + Blake2b::DIGEST_SIZE;

// The digest covers the entry's name (its folder, which names the context, and the
// file) before the content, so that a valid file of another entry swapped in is
// refused like a changed one; moving the whole cache elsewhere keeps it valid.
void digestEntryName(Blake2b& digest, const std::string& path)
{
  const size_t slash = path.rfind('/');
  const size_t folder = slash == std::string::npos || slash == 0
                            ? std::string::npos
                            : path.rfind('/', slash - 1);
  const std::string name = folder == std::string::npos ? path : path.substr(folder + 1);
  std::ostringstream length;
  BinIoUtils::writeUint64(length, name.size());
  digest.update(length.str().data(), length.str().size());
  digest.update(name.data(), name.size());
}

// Passes every byte on to `target` and digests it on the way.
class DigestingBuf : public std::streambuf
{
public:
  DigestingBuf(std::streambuf& target, const std::string& path) : target(target)
  {
    digestEntryName(digest, path);
  }

  std::string finish() { return digest.finish(); }
  uint64_t count() const { return written; }

protected:
  int_type overflow(int_type ch) override
  {
    if (traits_type::eq_int_type(ch, traits_type::eof()))
      return traits_type::not_eof(ch);
    const char c = traits_type::to_char_type(ch);
    return xsputn(&c, 1) == 1 ? ch : traits_type::eof();
  }

  std::streamsize xsputn(const char* s, std::streamsize n) override
  {
    const std::streamsize done = target.sputn(s, n);
    if (done > 0) {
      digest.update(s, static_cast<size_t>(done));
      written += static_cast<uint64_t>(done);
    }
    return done;
  }

private:
  std::streambuf& target;
  Blake2b digest;
  uint64_t written = 0;
};

} // namespace

void writeFileAtomically(const std::string& path,
                         const std::function<void(std::ostream&)>& writer)
{
  try {
    // Owner-only, as the folder the cache lives in.
    SafeFileWriter file(path, true);
    std::ostream& out = file.out();
    out.write(std::string(HEADER_SIZE, '\0').data(), HEADER_SIZE);
    DigestingBuf buf(*out.rdbuf(), path);
    std::ostream content(&buf);
    content.exceptions(std::ios::badbit | std::ios::failbit);
    writer(content);
    content.flush();
    const std::string digest = buf.finish();
    out.seekp(0);
    out.write(MAGIC.data(), static_cast<std::streamsize>(MAGIC.size()));
    BinIoUtils::writeUint64(out, buf.count());
    out.write(digest.data(), static_cast<std::streamsize>(digest.size()));
    file.commit();
  } catch (const std::exception& e) {
    std::throw_with_nested(std::runtime_error("Failed to write file " + path + ": " + e.what()));
  }
}

void readFile(const std::string& path, const std::function<void(std::istream&)>& reader)
{
  std::ifstream in = FileUtils::openInputFile(path);
  try {
    in.seekg(0, std::ios::end);
    const std::streamoff total = in.tellg();
    in.seekg(0);
    std::string magic(MAGIC.size(), '\0');
    if (total < HEADER_SIZE || !in.read(&magic[0], static_cast<std::streamsize>(magic.size())) ||
        magic != MAGIC)
      throw CacheFileMismatch("The cache file " + path +
                              " carries no digest of its content (it was not written by "
                              "this version)");
    const uint64_t size = BinIoUtils::readUint64(in);
    std::string stored(Blake2b::DIGEST_SIZE, '\0');
    if (!in.read(&stored[0], static_cast<std::streamsize>(stored.size())))
      throw std::runtime_error("its header ends early");
    // A file cut short or grown is reported as such, not taken for a changed one.
    const uint64_t held = static_cast<uint64_t>(total - HEADER_SIZE);
    if (held > size)
      throw std::runtime_error("it holds " + std::to_string(held - size) +
                               " bytes after its content of " + std::to_string(size) +
                               " bytes");
    if (held < size)
      throw std::runtime_error("it ends " + std::to_string(size - held) +
                               " bytes before the end of its content of " +
                               std::to_string(size) + " bytes");
    Blake2b digest;
    digestEntryName(digest, path);
    std::vector<char> piece(1 << 20);
    for (uint64_t left = size; left > 0;) {
      const std::streamsize n = static_cast<std::streamsize>(std::min<uint64_t>(left, piece.size()));
      if (!in.read(piece.data(), n))
        throw std::runtime_error("its content could not be read");
      digest.update(piece.data(), static_cast<size_t>(n));
      left -= static_cast<uint64_t>(n);
    }
    if (digest.finish() != stored)
      throw CacheFileMismatch("The cache file " + path +
                              " does not match the digest stored in it: it was changed "
                              "since it was written");
    // No exception mask: the readers check every read and say what was short.
    in.seekg(HEADER_SIZE);
    reader(in);
    FileUtils::refuseBytesAfterObject(in, "file");
  } catch (const CacheFileMismatch&) {
    throw;
  } catch (const std::exception& e) {
    std::throw_with_nested(std::runtime_error("Failed to read file " + path + ": " + e.what()));
  }
}

} // namespace norvanta
