#include "norvanta/base/Directories.h"

#include "norvanta/base/FileUtils.h"
#include "norvanta/base/PseudoRandomGenerator.h"

#include <dlfcn.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <cstring>
#include <sys/stat.h>

namespace norvanta {

namespace {

// An unset variable gives the default; a variable set to "" gives "".
std::string fromEnv(const char* name, const char* fallback)
{
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string(fallback);
}

// The output-like directories: from the variable or the default, created when asked.
std::string outputDirFromEnv(const char* name, const char* fallback, bool create)
{
  std::string dir = fromEnv(name, fallback);
  if (create)
    createSafeDir(dir);
  return dir;
}

std::mutex& safeDirMutex()
{
  static std::mutex m;
  return m;
}

// Temporary directory names must not be predictable by another user of the
// machine, so the number comes from the system's cryptographic source.
uint32_t cryptoRandomUint32()
{
  uint8_t bytes[4];
  PseudoRandomGenerator::systemRandomBytes(bytes, sizeof(bytes));
  return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
         uint32_t(bytes[3]) << 24;
}

// Uniform in [min, max] by rejection, so no value is favoured.
int cryptoRandInt(int min, int max)
{
  uint32_t range = static_cast<uint32_t>(max - min) + 1;
  uint32_t limit = UINT32_MAX - UINT32_MAX % range;
  uint32_t r;
  do {
    r = cryptoRandomUint32();
  } while (r >= limit);
  return min + static_cast<int>(r % range);
}

// The folder of the object that holds this very function: the library. An installed
// library keeps its reader program and resources beside it.
std::string libraryDir()
{
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&libraryDir), &info) != 0 && info.dli_fname != nullptr) {
    const std::string self = info.dli_fname;
    const size_t slash = self.rfind('/');
    if (slash != std::string::npos)
      return self.substr(0, slash);
  }
  return ".";
}

// A plain stat: an unreadable folder is simply not ours, not an error.
bool holdsDeveloperFlags(const std::string& dir)
{
  struct stat st;
  return ::stat((dir + "/default_norvanta_config.json").c_str(), &st) == 0;
}

} // namespace

std::string getBaseTempDir() { return fromEnv("NORVANTA_TEMP_DIR", "./norvanta_tmp"); }

std::string prepareBaseTempDir(const std::string& whenUnset)
{
  const char* configured = std::getenv("NORVANTA_TEMP_DIR");
  if (configured == nullptr) {
    const std::string dir = getBaseTempDir();
    FileUtils::createDirRecursive(dir);
    return dir;
  }
  // A directory the user names is never made: a mistyped path would be left behind.
  const std::string dir = configured;
  const std::string prefix = "NORVANTA_TEMP_DIR names \"" + dir + "\", ";
  if (dir.empty())
    throw std::runtime_error("NORVANTA_TEMP_DIR is set to the empty string, which names no "
                             "directory: set it to a directory that exists, or unset it for " +
                             whenUnset);
  FileUtils::checkPath(dir);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR)
      throw std::runtime_error(prefix + "which does not exist: temporary directories are made "
                                        "in a directory that exists, which the library does not "
                                        "create; create it, or unset the variable for " +
                                        whenUnset);
    throw std::runtime_error(prefix + "which cannot be reached: " + std::strerror(err));
  }
  if (!S_ISDIR(st.st_mode))
    throw std::runtime_error(prefix + "which is not a directory: set it to a directory that "
                                      "exists, or unset it for " +
                                      whenUnset);
  return dir;
}

std::string getExamplesDir() { return fromEnv("NORVANTA_EXAMPLES_DIR", "../examples"); }

std::string getDataSetsDir() { return fromEnv("NORVANTA_DATA_SETS_DIR", "../examples/data"); }

std::string getResourcesDir()
{
  const char* value = std::getenv("NORVANTA_RESOURCES_DIR");
  if (value != nullptr)
    return value;
  const std::string relative = "../resources";
  if (holdsDeveloperFlags(relative))
    return relative;
  const std::string besideLibrary = libraryDir() + "/resources";
  if (holdsDeveloperFlags(besideLibrary))
    return besideLibrary;
#ifdef NORVANTA_INSTALLED_RESOURCES_DIR
  return NORVANTA_INSTALLED_RESOURCES_DIR;
#else
  return relative;
#endif
}

std::string getExamplesOutputDir(bool create)
{
  return outputDirFromEnv("NORVANTA_EXAMPLES_OUTPUT_DIR", "./output", create);
}

std::string getTestsOutputDir(bool create)
{
  return outputDirFromEnv("NORVANTA_TESTS_OUTPUT_DIR", "./output", create);
}

std::string getOutputDir(bool create)
{
  return outputDirFromEnv("NORVANTA_OUTPUT_DIR", "./output", create);
}

std::string getCacheDir(bool create)
{
  std::string dir = fromEnv("NORVANTA_CACHE_DIR", "./output/cache");
  if (create) {
    createSafeDir("./output");
    createSafeDir(dir);
  }
  return dir;
}

std::string getTestDataDir() { return fromEnv("NORVANTA_TEST_DATA_DIR", "../test/data"); }

std::string getH5ReaderProgram()
{
  const char* value = std::getenv("NORVANTA_H5_READER");
  if (value != nullptr)
    return value;
  return libraryDir() + "/norvanta_h5_reader";
}

std::string getUniqueTempDir()
{
  int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return getBaseTempDir() + "/norvanta_" + std::to_string(micros) + "_" +
         std::to_string(cryptoRandInt(100000, 999999));
}

void createSafeDir(std::string path)
{
  std::lock_guard<std::mutex> lock(safeDirMutex());
  if (!FileUtils::fileExists(path))
    FileUtils::createDir(path);
}

} // namespace norvanta
