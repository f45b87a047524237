#pragma once

#include <filesystem>
#include <system_error>

#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace norvanta::testutil {

// The one scratch directory of the tests: a fresh empty directory (mode 0700, a
// unique name under the system's temporary directory), removed with everything in
// it when the object ends. By default the test runs inside it: the working
// directory is restored at the end, as is every environment variable the test
// changed through it.
class ScratchDir
{
public:
  // `enter`: make the directory the working directory for the object's lifetime.
  explicit ScratchDir(bool enter = true)
  {
    std::string templ = (std::filesystem::temp_directory_path() / "nvtest_XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr)
      throw std::runtime_error("mkdtemp failed");
    dir_ = templ;
    if (enter) {
      oldCwd_ = std::filesystem::current_path().string();
      std::filesystem::current_path(dir_);
    }
  }

  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  ~ScratchDir()
  {
    for (const auto& [name, value] : savedEnv_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    std::error_code ec;
    if (!oldCwd_.empty())
      std::filesystem::current_path(oldCwd_, ec);
    std::filesystem::remove_all(dir_, ec);
  }

  const std::string& path() const { return dir_; }

  // The path of `name` inside the directory.
  std::string file(const std::string& name) const { return dir_ + "/" + name; }

  // Makes the subdirectory `name` (mode 0700) and returns its path.
  std::string makeDir(const std::string& name) const
  {
    const std::string sub = file(name);
    if (::mkdir(sub.c_str(), 0700) != 0)
      throw std::runtime_error("Cannot make the scratch directory " + sub);
    return sub;
  }

  void setEnv(const std::string& name, const std::string& value)
  {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  void unsetEnv(const std::string& name)
  {
    remember(name);
    ::unsetenv(name.c_str());
  }

private:
  void remember(const std::string& name)
  {
    if (savedEnv_.count(name))
      return;
    const char* v = std::getenv(name.c_str());
    savedEnv_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }

  std::string oldCwd_;
  std::string dir_;
  std::map<std::string, std::optional<std::string>> savedEnv_;
};

} // namespace norvanta::testutil
