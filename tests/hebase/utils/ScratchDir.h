/*
 * Moves the whole process into a new temporary directory and undoes that on destruction. Working
 * directory and environment are shared by all threads, so nested instances must end in reverse
 * order of creation.
 */
#pragma once

#include <filesystem>
#include <system_error>

#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace norvanta::testutil {

// Runs a test inside a fresh empty working directory and restores the working
// directory and any environment variable the test changed afterwards.
class ScratchDir
{
public:
  ScratchDir()
  {
    oldCwd_ = std::filesystem::current_path().string();
    std::string templ = (std::filesystem::temp_directory_path() / "nvtest_XXXXXX").string();
    // mkdtemp replaces the X characters in templ itself, so the real path is known only after this
    // call.
    if (::mkdtemp(templ.data()) == nullptr)
      throw std::runtime_error("mkdtemp failed");
    dir_ = templ;
    std::filesystem::current_path(dir_);
  }

  ~ScratchDir()
  {
    for (const auto& [name, value] : savedEnv_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    // The error code overloads report failure without throwing from the destructor. The old
    // directory is restored first, so the process isn't left inside a deleted one.
    std::error_code ec;
    std::filesystem::current_path(oldCwd_, ec);
    std::filesystem::remove_all(dir_, ec);
  }

  const std::string& path() const { return dir_; }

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
    // Only the value before the first change counts: setting a variable twice still restores the
    // original.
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
