#pragma once

// Helpers shared by the circuit tests.

#include "base/FlagSetting.h"
#include "base/ScratchDir.h"
#include "base/TestHelpers.h"
#include "norvanta/base/FileUtils.h"
#include "norvanta/base/Saveable.h"

#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace norvanta::circuittest {

// Every test process works under temporary and output directories of its own; the
// first call makes them and points NORVANTA_TEMP_DIR and NORVANTA_OUTPUT_DIR there.
// The output directory is left for the code under test to create. Removed when the
// test program ends (forked children end without it).
inline const std::string& processRunDir()
{
  static testutil::ScratchDir dir(false);
  static const bool pointed = [] {
    dir.setEnv("NORVANTA_TEMP_DIR", dir.makeDir("tmp"));
    dir.setEnv("NORVANTA_OUTPUT_DIR", dir.file("out"));
    return true;
  }();
  (void)pointed;
  return dir.path();
}

using testutil::FlagSetting;

// Bytes of the saved-object header of a class: magic, version, name, context id.
inline size_t headerSize(const std::string& className) { return 4 + 4 + 4 + className.size() + 1 + 4; }

// The body of a saved object, without its header.
inline std::string savedBody(const Saveable& s)
{
  return testutil::bytesOf(s).substr(headerSize(s.getClassNameImpl()));
}

} // namespace norvanta::circuittest
