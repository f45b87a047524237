// libFuzzer entry points of a fuzz target (built with clang, see run_fuzz.sh).
// With NORVANTA_FUZZ_SEED_DIR set, the target's seeds are written there first,
// for use as the starting corpus.

#include "fuzz/FuzzTarget.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>

using namespace norvanta_fuzz;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  // libFuzzer reports on stderr through its own channel.
  static NullBuffer sink;
  std::cerr.rdbuf(&sink);
  if (const char* dir = std::getenv("NORVANTA_FUZZ_SEED_DIR")) {
    int i = 0;
    for (const std::string& s : theTarget().seeds()) {
      std::ofstream out(std::string(dir) + "/seed-" + std::to_string(i++), std::ios::binary);
      out.write(s.data(), static_cast<std::streamsize>(s.size()));
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  try {
    theTarget().loadOne(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception&) {
  }
  // Anything else escapes and is reported as a crash.
  return 0;
}
