// The interface library loads at the first lattigo call. Go settings that its runtime
// cannot read are refused before it starts: a GOMEMLIMIT it cannot parse ends the
// process as the runtime starts, a GOGC it cannot parse is read as 100 without a word.
#include "norvanta/hebase/lattigo/latticpp/GoLibrary.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace latticpp::detail;

TEST(GoLibrary, SettingsTheRuntimeCannotReadAreRefusedByName)
{
  struct Case
  {
    const char* gogc;
    const char* gomemlimit;
    const char* refusedName; // nullptr: accepted
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr},
      {"", "", nullptr},
      {"off", "off", nullptr},
      {"50", "8GiB", nullptr},
      {"+50", "1073741824", nullptr},
      {"-1", "512MiB", nullptr},
      {"100", "100B", nullptr},
      {"2147483647", "9223372036854775807", nullptr},
      {"abc", nullptr, "GOGC=\"abc\""},
      {"50%", nullptr, "GOGC=\"50%\""},
      {"2147483648", nullptr, "GOGC=\"2147483648\""},
      {" 50", nullptr, "GOGC=\" 50\""},
      {nullptr, "12 GB", "GOMEMLIMIT=\"12 GB\""},
      {nullptr, "8GB", "GOMEMLIMIT=\"8GB\""},
      {nullptr, "8G", "GOMEMLIMIT=\"8G\""},
      {nullptr, "-5", "GOMEMLIMIT=\"-5\""},
      {nullptr, "iB", "GOMEMLIMIT=\"iB\""},
      {nullptr, "8388607TiB", nullptr},
      {nullptr, "8388608TiB", "GOMEMLIMIT=\"8388608TiB\""}, // 2^63 bytes
      {nullptr, "9223372036854775808", "GOMEMLIMIT=\"9223372036854775808\""},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> fault = goEnvironmentFault(c.gogc, c.gomemlimit);
    const std::string label = std::string(c.gogc ? c.gogc : "(unset)") + " / " +
                              (c.gomemlimit ? c.gomemlimit : "(unset)");
    if (c.refusedName == nullptr) {
      EXPECT_EQ(fault, std::nullopt) << label;
      continue;
    }
    ASSERT_TRUE(fault.has_value()) << label;
    EXPECT_EQ(fault->rfind(std::string("The environment's ") + c.refusedName, 0), 0u) << *fault;
    EXPECT_NE(fault->find("or unset it."), std::string::npos) << *fault;
  }
}

// Each thread brings its stack and, while glibc makes new ones, an allocator arena of
// 64 MB: the runtime's threads took 958 MB of arenas where the library loaded before
// the limit was set.
TEST(GoLibrary, TheRuntimesAddressSpaceGrowsWithItsThreads)
{
  const uint64_t eight = goRuntimeAddressSpace(8, 8 << 20, 0);
  EXPECT_GT(eight, uint64_t(1) << 30);
  EXPECT_EQ(goRuntimeAddressSpace(9, 8 << 20, 0) - eight, uint64_t(8) << 20);
  EXPECT_EQ(goRuntimeAddressSpace(0, 8 << 20, 0), goRuntimeAddressSpace(1, 8 << 20, 0));
  EXPECT_EQ(goRuntimeAddressSpace(8, 8 << 20, 2) - eight, uint64_t(2) << 26);
  // No more arenas than threads.
  EXPECT_EQ(goRuntimeAddressSpace(8, 8 << 20, 1000) - goRuntimeAddressSpace(8, 8 << 20, 100), 0u);
}
