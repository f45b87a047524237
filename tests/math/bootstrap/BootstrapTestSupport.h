#pragma once

// Shared set-up of the bootstrapping tests: simulator contexts and a fresh cache
// directory per test, so no test writes cache files anywhere else.

#include "norvanta/hebase/HeConfigRequirement.h"
#include "norvanta/hebase/HeContext.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace norvanta::testutil {

// Points NORVANTA_CACHE_DIR at a new empty directory for its lifetime.
class TempCacheDir
{
public:
  TempCacheDir()
  {
    char tmpl[] = "/tmp/norvanta_bs_test_XXXXXX";
    if (!mkdtemp(tmpl))
      throw std::runtime_error("mkdtemp failed");
    root = tmpl;
    const char* old = std::getenv("NORVANTA_CACHE_DIR");
    if (old)
      previous = old;
    hadPrevious = old != nullptr;
    setenv("NORVANTA_CACHE_DIR", (root + "/cache").c_str(), 1);
  }
  ~TempCacheDir()
  {
    if (hadPrevious)
      setenv("NORVANTA_CACHE_DIR", previous.c_str(), 1);
    else
      unsetenv("NORVANTA_CACHE_DIR");
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::string cacheDir() const { return root + "/cache"; }

private:
  std::string root;
  std::string previous;
  bool hadPrevious = false;
};

// A clear-value simulator with n slots and the given top chain index.
inline std::shared_ptr<HeContext> simulator(int slots, int depth)
{
  return HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(slots, depth, 40, 10));
}

} // namespace norvanta::testutil
