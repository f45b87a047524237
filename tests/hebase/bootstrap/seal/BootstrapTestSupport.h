#pragma once

// Shared set-up of the bootstrapping tests: simulator contexts and a fresh cache
// directory per test, so no test writes cache files anywhere else.

#include "norvanta/hebase/BootstrapConfig.h"
#include "norvanta/hebase/HeConfigRequirement.h"
#include "norvanta/hebase/HeContext.h"

#include "base/ScratchDir.h"

#include <memory>
#include <string>

namespace norvanta::testutil {

// Points NORVANTA_CACHE_DIR at a new empty directory for its lifetime.
class TempCacheDir
{
public:
  TempCacheDir() { dir.setEnv("NORVANTA_CACHE_DIR", cacheDir()); }
  std::string cacheDir() const { return dir.file("cache"); }

private:
  ScratchDir dir{false};
};

// A clear-value simulator with n slots and the given top chain index.
inline std::shared_ptr<HeContext> simulator(int slots, int depth)
{
  return HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(slots, depth, 40, 10));
}

// A set-up that touches no file.
inline BootstrapConfig noFiles()
{
  BootstrapConfig c;
  c.loadEncMatrices = false;
  c.storeEncMatrices = false;
  return c;
}

} // namespace norvanta::testutil
