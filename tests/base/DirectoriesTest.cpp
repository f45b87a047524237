/*
 * Checks which directory each getter names from its environment variable or its default, and when
 * it creates that directory. The getters read the environment at each call, so a test sets or
 * unsets variables through its ScratchDir and then asks. Relative results depend on the current
 * directory, which one test changes on purpose. Creation is tested for missing parents and for
 * several threads at once.
 */
#include "norvanta/base/Directories.h"
#include "ScratchDir.h"

#include <filesystem>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>
#include <vector>

using namespace norvanta;
namespace fs = std::filesystem;

namespace {

const char* const allVars[] = {"NORVANTA_TEMP_DIR",          "NORVANTA_EXAMPLES_DIR",
                               "NORVANTA_DATA_SETS_DIR",     "NORVANTA_RESOURCES_DIR",
                               "NORVANTA_EXAMPLES_OUTPUT_DIR", "NORVANTA_TESTS_OUTPUT_DIR",
                               "NORVANTA_OUTPUT_DIR",        "NORVANTA_CACHE_DIR",
                               "NORVANTA_TEST_DATA_DIR"};

// Clears variables that the shell running the tests may have set, which would otherwise hide the
// defaults.
void unsetAll(testutil::ScratchDir& s)
{
  for (const char* v : allVars)
    s.unsetEnv(v);
}

} // namespace

TEST(DirectoriesTest, DefaultsWhenUnset)
{
  testutil::ScratchDir scratch;
  unsetAll(scratch);
  EXPECT_EQ(getBaseTempDir(), "./norvanta_tmp");
  EXPECT_EQ(getExamplesDir(), "../examples");
  EXPECT_EQ(getDataSetsDir(), "../examples/data");
  EXPECT_EQ(getExamplesOutputDir(), "./output");
  EXPECT_EQ(getTestsOutputDir(), "./output");
  EXPECT_EQ(getOutputDir(), "./output");
  EXPECT_EQ(getCacheDir(), "./output/cache");
  EXPECT_EQ(getTestDataDir(), "../test/data");
  // Asking for a name without the create flag leaves the disk untouched.
  EXPECT_FALSE(fs::exists("output"));
}

TEST(DirectoriesTest, VariablesAreReadOnEveryCallAndEmptyStaysEmpty)
{
  testutil::ScratchDir scratch;
  // A variable set to nothing is not the same as an unset one: the result is empty, not the
  // default.
  scratch.setEnv("NORVANTA_RESOURCES_DIR", "");
  EXPECT_EQ(getResourcesDir(), "");
  scratch.setEnv("NORVANTA_RESOURCES_DIR", "/r1/");
  // The value comes back as it was given, with its trailing slash.
  EXPECT_EQ(getResourcesDir(), "/r1/");
  scratch.setEnv("NORVANTA_RESOURCES_DIR", "/r2");
  EXPECT_EQ(getResourcesDir(), "/r2");
  scratch.setEnv("NORVANTA_TEST_DATA_DIR", "td");
  EXPECT_EQ(getTestDataDir(), "td");
}

TEST(DirectoriesTest, ResourcesFallBackToInstalledDirectoryWithoutFlagsFile)
{
  testutil::ScratchDir scratch;
  scratch.unsetEnv("NORVANTA_RESOURCES_DIR");
  fs::create_directories("work");
  fs::create_directories("resources");
  fs::current_path("work");
  // "../resources" exists but holds no flags file: it is not the resources directory.
  EXPECT_EQ(getResourcesDir(), NORVANTA_SOURCE_DIR "/resources");
  // The temporary stream closes at the end of the statement, so the file is there when the next
  // line looks for it.
  std::ofstream("../resources/default_norvanta_config.json") << "{}";
  EXPECT_EQ(getResourcesDir(), "../resources");
}

TEST(DirectoriesTest, CacheDirCreatesOutputFirst)
{
  testutil::ScratchDir scratch;
  unsetAll(scratch);
  // The cache lies inside the output directory, and a missing parent makes creation fail, so
  // "output" has to be made first.
  EXPECT_EQ(getCacheDir(true), "./output/cache");
  EXPECT_TRUE(fs::is_directory("output/cache"));
}

TEST(DirectoriesTest, CreateFailsOnlyWhenAskedAndParentIsMissing)
{
  testutil::ScratchDir scratch;
  scratch.setEnv("NORVANTA_OUTPUT_DIR", "no/parent/out");
  // Without the flag the path is returned even though its parent does not exist.
  EXPECT_EQ(getOutputDir(false), "no/parent/out");
  EXPECT_THROW(getOutputDir(true), std::runtime_error);
  scratch.setEnv("NORVANTA_TESTS_OUTPUT_DIR", "tout");
  EXPECT_EQ(getTestsOutputDir(true), "tout");
  EXPECT_TRUE(fs::is_directory("tout"));
}

TEST(DirectoriesTest, UniqueTempDirNamesHaveTheirFormAndDiffer)
{
  testutil::ScratchDir scratch;
  scratch.setEnv("NORVANTA_TEMP_DIR", "/base");
  std::string a = getUniqueTempDir();
  std::string b = getUniqueTempDir();
  EXPECT_NE(a, b);
  // The last number has six digits and no leading zero, so it runs from 100000 to 999999.
  std::regex form("/base/norvanta_[0-9]+_[1-9][0-9]{5}");
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_TRUE(std::regex_match(b, form)) << b;
  // The call only makes up a name; creating the directory is left to the caller.
  EXPECT_FALSE(fs::exists("/base"));
}

TEST(DirectoriesTest, ConcurrentCreateSafeDirCreatesOnceWithoutFailure)
{
  testutil::ScratchDir scratch;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      // An exception that leaves a thread's function ends the whole program, so each thread
      // catches its own and counts it. The counter is atomic because several threads may add to it
      // at once.
      try {
        createSafeDir("shared_dir");
      } catch (...) {
        ++failures;
      }
    });
  // Joining first makes the count final before it is read.
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(fs::is_directory("shared_dir"));
}
