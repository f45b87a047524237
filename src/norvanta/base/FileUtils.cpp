#include "norvanta/base/FileUtils.h"

#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/Directories.h"
#include "norvanta/base/MissingFileError.h"
#include "norvanta/base/PrintUtils.h"

#include <boost/filesystem.hpp>

#include <algorithm>
#include <cstdlib>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <regex>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/types.h>
#include <tuple>

namespace fs = boost::filesystem;

namespace norvanta {

const std::string FileUtils::ONNX_EXTENSION = ".onnx";
const std::string FileUtils::H5_EXTENSION = ".h5";
const std::string FileUtils::CSV_EXTENSION = ".csv";
const std::string FileUtils::JSON_EXTENSION = ".json";

void FileUtils::checkPath(const std::string& path)
{
  const size_t nul = path.find('\0');
  if (nul != std::string::npos)
    throw std::invalid_argument("The path \"" + PrintUtils::escapeNonPrintable(path) +
                                "\" holds a NUL character at position " + std::to_string(nul) +
                                ": a path cannot hold one");
  // A name longer than a file system takes in one component is most often a file's
  // content given where its name goes; every message that names the file would then
  // quote the whole content, so the refusal shows its start only.
  const size_t maxName = 255;
  size_t start = 0;
  for (size_t slash = path.find('/'); start <= path.size();
       start = slash + 1, slash = path.find('/', start)) {
    const size_t end = slash == std::string::npos ? path.size() : slash;
    if (end - start > maxName)
      throw std::invalid_argument(
          "The file name \"" + PrintUtils::escapeNonPrintable(path.substr(start, 40)) +
          "...\" is " + std::to_string(end - start) + " bytes long, beyond the " + std::to_string(maxName) +
          " bytes of a name that a file system takes: is it the file's content? A call that "
          "reads a file takes its path; one that takes streams takes its content");
    if (slash == std::string::npos)
      break;
  }
}

void FileUtils::refuseBytesAfterObject(std::istream& in, const std::string& container)
{
  // A reader that met the end has consumed everything; a failed stream has already
  // been reported by its reader.
  if (!in.good())
    return;
  const std::streamoff used = in.tellg();
  if (used < 0)
    return;
  in.seekg(0, std::ios::end);
  const std::streamoff end = in.tellg();
  in.seekg(used);
  if (end > used)
    throw std::runtime_error("The " + container + " holds " + std::to_string(end - used) +
                             " bytes after the object loaded from its first " +
                             std::to_string(used) + " bytes");
}

std::string FileUtils::inUserWords(const std::string& cause)
{
  // "Foo::load - ", "Foo::Bar::read() failed: ", "Foo::loadImpl: ", "lattigo_readKey: "
  // where a sentence or a line starts: the name of the code that refused, which tells a
  // user nothing.
  static const std::regex leading(
      R"((^|: |\n)(?:(?:[A-Za-z_]\w*::)+~?\w+(?:\(\))?(?: failed)?(?: -|:)?|[a-z]+_\w+:) *)");
  static const std::regex qualified(R"((?:[A-Za-z_]\w*::)+(~?\w+))");
  std::string text = cause;
  for (std::string::size_type at; (at = text.find("std::bad_alloc")) != std::string::npos;)
    text.replace(at, 14, "out of memory");
  text = std::regex_replace(text, leading, "$1");
  text = std::regex_replace(text, qualified, "$1");
  return text;
}

std::string FileUtils::loadRefusal(const std::string& cause, const std::string& object,
                                   const std::string& path)
{
  return loadRefusal(cause, object, std::vector<std::string>{path});
}

std::string FileUtils::loadRefusal(const std::string& cause, const std::string& object,
                                   const std::vector<std::string>& paths)
{
  std::string text = inUserWords(cause);
  if (text.empty())
    text = "no reason given";
  const auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
  };
  // The paths may hold the object's words; only the words of the cause count.
  std::string words = text;
  bool namesFile = false;
  for (const std::string& path : paths)
    for (std::string::size_type at; !path.empty() && (at = words.find(path)) != std::string::npos;) {
      words.erase(at, path.size());
      namesFile = true;
    }
  words = lower(words);
  // As a word of its own: "SECRETKEY" and "HeModel" are names of the code.
  const auto hasWord = [&words](const std::string& w) {
    for (auto at = words.find(w); at != std::string::npos; at = words.find(w, at + 1)) {
      const bool startsWord = at == 0 || !std::isalnum(static_cast<unsigned char>(words[at - 1]));
      const std::size_t end = at + w.size();
      if (startsWord && (end == words.size() || !std::isalnum(static_cast<unsigned char>(words[end]))))
        return true;
    }
    return false;
  };
  // An object that starts with the class a user made ("XGBoostPlain model") is named
  // by that class too.
  const std::string first = object.substr(0, object.find(' '));
  const bool firstIsClass = std::any_of(first.begin(), first.end(),
                                        [](unsigned char c) { return std::isupper(c); });
  if (!object.empty() && !hasWord(lower(object)) && !(firstIsClass && hasWord(lower(first))))
    text = "Cannot load the " + object + ": " + text;
  if (!namesFile && !paths.empty())
    text += fileNote(paths);
  return text;
}

std::string FileUtils::fileNote(const std::vector<std::string>& paths)
{
  std::string list;
  for (const std::string& path : paths)
    list += (list.empty() ? "" : ", ") + path;
  return (paths.size() == 1 ? " (file " : " (files ") + list + ")";
}

namespace {

// The library's sentence for a directory that cannot be made, in place of the file
// system library's, which names its own C++ function.
void refuseDir(const std::string& path, const boost::system::error_code& ec)
{
  if (ec)
    throw std::runtime_error("Cannot create the directory " + path + ": " + ec.message());
}

} // namespace

void FileUtils::createDir(const std::string& path)
{
  checkPath(path);
  boost::system::error_code ec;
  fs::create_directory(path, ec);
  refuseDir(path, ec);
}

void FileUtils::createDirRecursive(const std::string& path)
{
  checkPath(path);
  boost::system::error_code ec;
  fs::create_directories(path, ec);
  refuseDir(path, ec);
}

void FileUtils::removeDir(const std::string& path)
{
  checkPath(path);
  // A guard against wiping "/", "." or ".." by a mistaken argument.
  if (path.size() < 3)
    throw std::runtime_error("dirName must contain at least 3 characters");
  if (fileExists(path))
    fs::remove_all(path);
}

namespace {

// True when `inner` is `outer` or lies below it; both canonical.
bool isWithin(const fs::path& inner, const fs::path& outer)
{
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i)
    if (i == inner.end() || *i != *o)
      return false;
  return true;
}

} // namespace

void FileUtils::createCleanDir(const std::string& path)
{
  checkPath(path);
  size_t slash = path.find('/');
  size_t length = slash == std::string::npos ? path.size() : path.size() - slash - 1;
  if (length <= 2)
    throw std::runtime_error("Cannot create a clean directory " + path + " with " +
                             std::to_string(length) +
                             " characters, name must contain at least 3 characters");
  // The name is judged only after "..", "." and links are resolved: "x/y/.." or
  // "/.//" would otherwise pass the length rule and name a directory the caller never
  // meant to lose.
  const fs::path given(path);
  fs::file_status linkStatus = fs::symlink_status(given);
  if (fs::is_symlink(linkStatus))
    throw std::runtime_error("Cannot create a clean directory " + path +
                             ": it is a symbolic link");
  // The folder emptied must be the one the path names, reached without a link:
  // "x/y/.." resolves to x, and a link in a parent component leads elsewhere than
  // the text says. Both are refused before anything is deleted.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/')
    trimmed.pop_back();
  const fs::path named(trimmed);
  const std::string last = named.filename().string();
  if (last == "." || last == "..")
    throw std::runtime_error("Cannot create a clean directory " + path +
                             ": its last component \"" + last +
                             "\" names another directory than itself");
  const fs::path lexical = fs::absolute(named).lexically_normal();
  const fs::path canonical = fs::weakly_canonical(fs::absolute(named));
  if (canonical != lexical)
    throw std::runtime_error("Cannot create a clean directory " + path + ": it resolves to " +
                             canonical.string() + " instead of " + lexical.string() +
                             " (a symbolic link or \"..\" on the way)");
  const fs::path cwd = fs::canonical(fs::current_path());
  if (canonical == canonical.root_path() || isWithin(cwd, canonical))
    throw std::runtime_error("Cannot create a clean directory " + path + ": it is " +
                             canonical.string() +
                             ", the root, the working directory or one of its ancestors");
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    boost::system::error_code ec;
    const fs::path homeDir = fs::canonical(home, ec);
    if (!ec && isWithin(homeDir, canonical))
      throw std::runtime_error("Cannot create a clean directory " + path + ": it is " +
                               canonical.string() +
                               ", the home directory or one of its ancestors");
  }
  if (!fs::exists(linkStatus)) {
    boost::system::error_code ec;
    fs::create_directory(canonical, ec);
    refuseDir(path, ec);
    return;
  }
  if (!fs::is_directory(linkStatus))
    throw std::runtime_error("Cannot create a clean directory " + path +
                             ": it exists and is not a directory");
  // Emptied in place: the directory itself, its permissions and anything holding it
  // open stay. remove_all does not follow links found inside.
  for (fs::directory_iterator it(canonical), end; it != end; ++it)
    fs::remove_all(it->path());
}

std::string FileUtils::createUniqueTempDir()
{
  // The name is drawn afresh until an exclusive mkdir succeeds: reusing an
  // existing directory (possibly planted by another user) is never acceptable.
  const int maxAttempts = 100;
  prepareBaseTempDir();
  for (int attempt = 0; attempt < maxAttempts; ++attempt) {
    std::string dir = getUniqueTempDir();
    if (::mkdir(dir.c_str(), 0700) == 0)
      return dir;
    int err = errno;
    if (err != EEXIST)
      throw std::runtime_error("Failed to create temporary directory " + dir + ": " +
                               std::strerror(err));
  }
  throw std::runtime_error("Failed to create a fresh temporary directory under " +
                           getBaseTempDir() + " after " + std::to_string(maxAttempts) +
                           " attempts");
}

bool FileUtils::fileExists(const std::string& path)
{
  checkPath(path);
  // status() reports a missing entry and a non-directory component as
  // "not found" and throws for other failures, such as a denied permission.
  return fs::exists(fs::path(path));
}

std::string FileUtils::extractExtension(const std::string& path)
{
  std::string name = extractFilename(path);
  if (name == "." || name == "..")
    return "";
  size_t dot = name.rfind('.');
  if (dot == std::string::npos)
    return "";
  return name.substr(dot);
}

std::string FileUtils::extractFilename(const std::string& path)
{
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string FileUtils::extractDirectory(const std::string& path)
{
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

bool FileUtils::pathHasSeparators(const std::string& s)
{
  return s.find('/') != std::string::npos || s.find('\\') != std::string::npos;
}

void FileUtils::rewindStreams(const std::vector<std::shared_ptr<std::istream>>& streams)
{
  for (const auto& s : streams) {
    // A stream read to its end cannot seek until its end-of-file state is cleared.
    s->clear();
    s->seekg(0);
  }
}

namespace {

// A folder opens as a stream on Linux and fails only at the first read, with a
// message that names neither the path nor the cause.
void refuseDirectoryToRead(const std::string& path)
{
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    throw std::runtime_error("Failed to open file " + path + ": it is a directory");
}

// The mask is set only after a successful open, so the failed open itself is
// reported by our own message rather than by the stream's failure exception.
template <typename Stream>
Stream openFileStream(const std::string& path, std::ios_base::openmode mode,
                      std::ios_base::iostate exceptionMask)
{
  FileUtils::checkPath(path);
  if (mode & std::ios_base::in)
    refuseDirectoryToRead(path);
  Stream stream(path, mode);
  if (!stream.is_open()) {
    struct stat st;
    if ((mode & std::ios_base::in) && ::stat(path.c_str(), &st) != 0 && errno == ENOENT)
      throw MissingFileError("Failed to open file " + path, path);
    throw std::runtime_error("Failed to open file " + path);
  }
  stream.exceptions(exceptionMask);
  return stream;
}

} // namespace

std::ifstream FileUtils::openInputFile(const std::string& path, std::ios_base::openmode mode)
{
  return openFileStream<std::ifstream>(path, mode | std::ios_base::in, std::ios_base::goodbit);
}

std::ifstream FileUtils::openIfstream(const std::string& path, std::ios_base::openmode mode,
                                      std::ios_base::iostate exceptionMask)
{
  return openFileStream<std::ifstream>(path, mode | std::ios_base::in, exceptionMask);
}

std::ofstream FileUtils::openOfstream(const std::string& path, std::ios_base::openmode mode,
                                      std::ios_base::iostate exceptionMask)
{
  return openFileStream<std::ofstream>(path, mode | std::ios_base::out, exceptionMask);
}

int64_t FileUtils::reportFileSize(const std::string& path, const std::string& title)
{
  std::ifstream in = openIfstream(path, std::ios_base::binary | std::ios_base::ate,
                                  std::ios_base::failbit | std::ios_base::badbit);
  int64_t size = static_cast<int64_t>(in.tellg());
  std::string unit;
  double divisor = 1;
  if (size > 1073741823) {
    unit = "GB";
    divisor = 1073741824.0;
  } else if (size > 1048575) {
    unit = "MB";
    divisor = 1048576.0;
  } else if (size > 1023) {
    unit = "KB";
    divisor = 1024.0;
  }
  float value = static_cast<float>(static_cast<double>(size) / divisor);
  std::ios_base::fmtflags flags = std::cout.flags();
  std::streamsize precision = std::cout.precision();
  std::cout << "Size of " << (title.empty() ? path : title) << ": " << std::fixed
            << std::setprecision(2) << value << " " << unit << std::endl;
  std::cout.flags(flags);
  std::cout.precision(precision);
  return size;
}

std::vector<std::string>
FileUtils::extractFileExtensions(const std::vector<std::string>& names,
                                 const std::set<std::string>& validExtensions)
{
  std::vector<std::string> res;
  res.reserve(names.size());
  for (const std::string& name : names) {
    std::string ext = extractExtension(name);
    if (validExtensions.count(ext) == 0) {
      std::string valid = "[";
      bool first = true;
      for (const std::string& v : validExtensions) {
        if (!first)
          valid += ",";
        valid += v;
        first = false;
      }
      valid += "]";
      throw std::invalid_argument("The provided file named " + name +
                                  " has a name with invalid file extension. The valid "
                                  "extensions are: " +
                                  valid + ".");
    }
    res.push_back(ext);
  }
  return res;
}

void FileUtils::sortByExtension(std::vector<std::shared_ptr<std::istream>>& streams,
                                std::vector<std::string>& files,
                                const std::set<std::string>& validExtensions)
{
  always_assert(files.size() == streams.size() || streams.empty());
  if (files.size() < 2)
    return;
  std::vector<std::string> exts = extractFileExtensions(files, validExtensions);
  std::vector<size_t> order(files.size());
  for (size_t i = 0; i < order.size(); ++i)
    order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return exts[a] < exts[b]; });
  std::vector<std::string> sortedFiles;
  std::vector<std::shared_ptr<std::istream>> sortedStreams;
  sortedFiles.reserve(files.size());
  for (size_t i : order) {
    sortedFiles.push_back(std::move(files[i]));
    if (!streams.empty())
      sortedStreams.push_back(std::move(streams[i]));
  }
  files = std::move(sortedFiles);
  if (!streams.empty())
    streams = std::move(sortedStreams);
}

} // namespace norvanta
