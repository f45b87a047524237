#pragma once

// Helpers shared by the circuit tests.

#include "hebase/utils/FlagSetting.h"
#include "hebase/utils/TestHelpers.h"
#include "norvanta/hebase/utils/FileUtils.h"
#include "norvanta/hebase/utils/Saveable.h"

#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace norvanta::circuittest {

// Every test process works under temporary and output directories of its own; the
// first call makes them and points NORVANTA_TEMP_DIR and NORVANTA_OUTPUT_DIR there.
// The output directory is left for the code under test to create.
inline const std::string& processRunDir()
{
  static const std::string dir = [] {
    char tmpl[] = "/tmp/norvanta_circuit_test_XXXXXX";
    const char* d = mkdtemp(tmpl);
    if (d == nullptr)
      throw std::runtime_error("mkdtemp failed");
    const std::string base = d;
    setenv("NORVANTA_TEMP_DIR", (base + "/tmp").c_str(), 1);
    setenv("NORVANTA_OUTPUT_DIR", (base + "/out").c_str(), 1);
    mkdir((base + "/tmp").c_str(), 0700);
    return base;
  }();
  // Removed when the test program ends (forked children end without it).
  static const struct Cleanup
  {
    ~Cleanup() { FileUtils::removeDir(dir); }
  } cleanup;
  return dir;
}

using testutil::FlagSetting;

inline std::string savedBytes(const Saveable& s)
{
  std::ostringstream out;
  s.save(out);
  return out.str();
}

// Bytes of the saved-object header of a class: magic, version, name, context id.
inline size_t headerSize(const std::string& className) { return 4 + 4 + 4 + className.size() + 1 + 4; }

// The body of a saved object, without its header.
inline std::string savedBody(const Saveable& s)
{
  return savedBytes(s).substr(headerSize(s.getClassNameImpl()));
}

} // namespace norvanta::circuittest
