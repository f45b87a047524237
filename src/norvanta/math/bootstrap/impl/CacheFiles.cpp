/*
 * Creates private directories and reads or writes whole files through caller-supplied stream
 * callbacks, turning failures into exceptions that name a path. Writing goes to a temporary file
 * that takes the final name only when complete. Stream errors are raised as exceptions, so
 * callbacks need not test the stream. The functions share no state, but a writer needs the parent
 * directory to exist already.
 */
#include "norvanta/math/bootstrap/impl/CacheFiles.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace norvanta {
namespace bootstrap_impl {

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
  // errno is saved before lstat can overwrite it.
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
  // Parents come first; the recursion ends at an existing level or when no slash is left beyond a
  // leading one.
  std::string::size_type slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0)
    createOwnerOnlyDirs(path.substr(0, slash));
  if (::mkdir(path.c_str(), 0700) != 0) {
    int err = errno;
    // Another process may have made the level since the check above, and for a/b/ the recursion
    // itself has already created it.
    if (!(err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
      throw std::runtime_error("Failed to create directory " + path + ": " + std::strerror(err));
  }
}

void writeFileAtomically(const std::string& path,
                         const std::function<void(std::ostream&)>& writer)
{
  std::random_device rd;
  std::string tmp;
  for (int attempt = 0;; ++attempt) {
    tmp = path + ".tmp" + std::to_string(rd()) + std::to_string(rd());
    // O_EXCL guarantees a new file, created with mode 0600; the stream below reopens it and keeps
    // that mode. Only a name clash is retried.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    if (errno != EEXIST || attempt > 100)
      throw std::runtime_error("Failed to open file " + tmp + ": " + std::strerror(errno));
  }
  try {
    std::ofstream out(tmp, std::ios::out | std::ios::binary | std::ios::trunc);
    if (!out)
      throw std::runtime_error("Failed to open file " + tmp);
    out.exceptions(std::ios::badbit | std::ios::failbit);
    writer(out);
    out.flush();
    // Closing with exceptions on brings out late write errors before the rename can put an
    // incomplete file in place.
    out.close();
    if (std::rename(tmp.c_str(), path.c_str()) != 0)
      throw std::runtime_error(std::string("rename failed: ") + std::strerror(errno));
  } catch (const std::exception& e) {
    std::remove(tmp.c_str());
    throw std::runtime_error("Failed to write file " + path + ": " + e.what());
  }
}

void readFile(const std::string& path, const std::function<void(std::istream&)>& reader)
{
  std::ifstream in(path, std::ios::in | std::ios::binary);
  if (!in)
    throw std::runtime_error("Failed to open file " + path);
  try {
    in.exceptions(std::ios::badbit | std::ios::failbit);
    reader(in);
  } catch (const std::exception& e) {
    throw std::runtime_error("Failed to read file " + path + ": " + e.what());
  }
}

} // namespace bootstrap_impl
} // namespace norvanta
