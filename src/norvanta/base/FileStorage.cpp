#include "norvanta/base/FileStorage.h"
#include "norvanta/base/FileUtils.h"

#include <ext/stdio_filebuf.h>

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace norvanta {

namespace {

// An output stream over a file descriptor that we created ourselves: std::ofstream can
// only open by name, which cannot express "create, but never replace or follow a link".
class ExclusiveFileOstream : public std::ostream
{
public:
  explicit ExclusiveFileOstream(int fd)
      : std::ostream(nullptr), buf(fd, std::ios::out | std::ios::binary, 1 << 16)
  {
    rdbuf(&buf);
  }

  /// Flushes and closes the file; returns false if either failed.
  bool close() { return buf.close() != nullptr; }

private:
  __gnu_cxx::stdio_filebuf<char> buf;
};

std::string printableName(const std::string& name)
{
  std::string res;
  for (char ch : name)
    res += ch == '\0' ? std::string("\\0") : std::string(1, ch);
  return res;
}

} // namespace

FileStorage::FileStorage(const std::string& path, bool create) : path(path)
{
  FileUtils::checkPath(path);
  if (create)
    FileUtils::createCleanDir(path);
  else if (!FileUtils::fileExists(path))
    throw std::invalid_argument("Cannot open FileStorage with path " + path +
                                ": path doesn't exist. Create it or turn on the 'create' flag.");
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw std::invalid_argument("Cannot open FileStorage with path " + path +
                                ": it is not a directory");
}

FileStorage::~FileStorage() = default;

void FileStorage::validateBufferName(const std::string& name) const
{
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos)
    throw std::invalid_argument("Illegal buffer name: " + name +
                                ": FileStorage currently doesn't support buffer names with path "
                                "seperators, slashes or backslashes.");
  // The file system ends a name at a NUL, so "a\0b" would be the buffer "a"; and
  // "", "." and ".." name the storage's folder or its parent, not a file in it.
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos)
    throw std::invalid_argument("Illegal buffer name \"" + printableName(name) +
                                "\": a buffer name must be a file name other than \".\" and "
                                "\"..\", and hold no NUL character.");
}

Buffer FileStorage::openForRead(const std::string& name)
{
  validateBufferName(name);
  const std::string file = path + "/" + name;
  // A folder would open and fail only at the first read, saying nothing useful.
  struct stat st;
  if (::stat(file.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    throw std::runtime_error("FileStorage at path " + file + " failed to open file " + name +
                             " for reading: it is a directory.");
  auto in = std::make_shared<std::ifstream>(file, std::ios::in | std::ios::binary);
  if (!in->is_open())
    throw std::runtime_error("FileStorage at path " + file + " failed to open file " + name +
                             " for reading.");
  // No exception mask: the readers check every read and say what was short.
  return Buffer(*this, name, std::shared_ptr<std::istream>(std::move(in)));
}

Buffer FileStorage::openForWrite(const std::string& name)
{
  validateBufferName(name);
  const std::string file = path + "/" + name;
  // One exclusive create: no window between an existence check and the open, and a
  // symbolic link planted under the name is refused rather than followed.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST)
      throw std::invalid_argument("FileStorage at path " + file + " trying to write to file " +
                                  name + " but file already exists.");
    throw std::runtime_error("FileStorage at path " + file + " failed to open file " + name +
                             " for writing.");
  }
  auto out = std::make_shared<ExclusiveFileOstream>(fd);
  out->exceptions(std::ios::failbit | std::ios::badbit);
  return Buffer(*this, name, std::shared_ptr<std::ostream>(std::move(out)));
}

void FileStorage::onBufferClose(Buffer& buffer)
{
  if (buffer.getMode() == Buffer::OPEN_IN) {
    auto& in = dynamic_cast<std::ifstream&>(buffer.in());
    in.close();
    return;
  }
  auto& out = dynamic_cast<ExclusiveFileOstream&>(buffer.out());
  if (!out.close())
    throw std::ios_base::failure("FileStorage at path " + path + "/" + buffer.getName() +
                                 " failed to write file " + buffer.getName() + ".");
}

} // namespace norvanta
