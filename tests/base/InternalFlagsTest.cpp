/*
 * Checks that InternalFlags loads its values from default_norvanta_config.json, converts each flag
 * when it is read and shares one object across the process. Tests that need other values write a
 * changed copy of the shipped file to a scratch folder, point NORVANTA_RESOURCES_DIR there and
 * build a fresh InternalFlags, which leaves the shared object alone. Tests on the shared object
 * only read it, put it back afterwards or run in a child process, because its state outlives a
 * test.
 */
#include "norvanta/base/InternalFlags.h"
#include "ScratchDir.h"
#include "TestHelpers.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace norvanta;
using nlohmann::json;

namespace {

// An absolute location taken from the build, so the file is found even after a test has changed
// the working directory.
const std::string shippedFile = std::string(NORVANTA_SOURCE_DIR) + "/resources/default_norvanta_config.json";

// Reads the file directly and ignores NORVANTA_RESOURCES_DIR, so it still gives the shipped values
// once a test has redirected the variable.
json shippedFlags()
{
  std::ifstream in(shippedFile);
  return json::parse(in);
}

// Writes a flags file into dir: the shipped values with the given members replaced.
void writeFlags(const std::string& dir, const json& changes)
{
  json flags = shippedFlags();
  // update() replaces top-level members and adds new ones, so a change may also bring in a key the
  // shipped file lacks. Starting from the shipped values each time keeps changes from piling up.
  flags.update(changes);
  std::filesystem::create_directories(dir);
  // The temporary stream closes at the end of the statement, so the file is complete before an
  // InternalFlags reads it.
  std::ofstream(dir + "/default_norvanta_config.json") << flags.dump(4);
}

} // namespace

TEST(InternalFlagsTest, ShippedFileNamesExactlyTheSchemeWithTheFixedValues)
{
  // The tests run with the resources directory of the source tree.
  InternalFlags flags;
  std::vector<std::string> fileKeys, schemeKeys;
  for (const auto& member : flags.getJson().items())
    fileKeys.push_back(member.key());
  for (const auto& entry : InternalFlags::scheme)
    schemeKeys.push_back(entry.first);
  EXPECT_EQ(schemeKeys.size(), 23u);
  // Both lists are sorted by name, so one comparison finds a key missing from the file as well as
  // one missing from the scheme.
  EXPECT_EQ(fileKeys, schemeKeys);

  // Changing one of these values in the shipped file means changing it here too.
  EXPECT_FALSE(flags.pruneZeroPTiles());
  EXPECT_FALSE(flags.runPlainLayersOnHeInput());
  EXPECT_EQ(flags.numUnfoldIterations(), -1);
  EXPECT_EQ(flags.intermediateNodesRelErrEps(), 2.0);
  EXPECT_EQ(flags.transformerComplexPackedMode(), TransformerComplexPackedMode::NONE);

  // Every accessor reads its flag in its type.
  EXPECT_NO_THROW({
    flags.lazyGpu();
    flags.newScaleHandleAlgorithm();
    flags.useTTTileMappingRepository();
    flags.extendedBootstrapping();
    flags.transformerUseSplitDims();
    flags.useCircuitMTileNodes();
    flags.useGpuOptimizedDiagonalizedMatVecMul();
    flags.timeEachTcNodeSeparately();
    flags.cachedCircuitSave();
    flags.cachedCircuitLoad();
    flags.cachedCircuitPath();
    flags.leveledRawValuesSimpleDupCompression();
    flags.allowPolyNormalization();
    flags.multiTcNodeActivationCompression();
    flags.multiMemGpuCount();
    flags.outputNodesEps();
    flags.intermediateNodesAbsErrEps();
    flags.mockupOverflowWarning();
  });
}

TEST(InternalFlagsTest, HelpPrintsAllFlagsInNameOrder)
{
  std::ostringstream all;
  norvantaInternalFlags().help("", all);
  std::vector<std::string> lines;
  std::istringstream in(all.str());
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  // ASSERT guards front() and back() below, which must not be called on an empty vector. A new
  // flag changes this count and the one in the test above.
  ASSERT_EQ(lines.size(), 23u);
  EXPECT_EQ(lines.front().rfind("Parameter \"allowPolyNormalization\" (bool): Whether polynomial nodes", 0), 0u);
  // A flag without a description still prints the colon and the space after it.
  EXPECT_EQ(lines.back(), "Parameter \"useTTTileMappingRepository\" (bool): ");
  EXPECT_NE(all.str().find("Parameter \"transformerComplexPackedMode\" (TransformerComplexPackedMode): "
                           "Type of complex packing used.\n"),
            std::string::npos);

  std::ostringstream one;
  norvantaInternalFlags().help("lazyGpu", one);
  EXPECT_EQ(one.str(), "Parameter \"lazyGpu\" (bool): \n");
}

TEST(InternalFlagsTest, FlagsConvertByTheirTypes)
{
  testutil::ScratchDir dir;
  dir.setEnv("NORVANTA_RESOURCES_DIR", dir.path() + "/res");

  // The file is accepted with these types; conversion happens in the accessors. 2.7 is cut to 2,
  // the number 1 is refused as a bool with the JSON library's type error 302, and a key outside
  // the scheme is kept.
  writeFlags(dir.path() + "/res", {{"multiMemGpuCount", 2.7}, {"lazyGpu", 1}, {"extra", "kept"}});
  InternalFlags flags;
  EXPECT_EQ(flags.multiMemGpuCount(), 2);
  EXPECT_EQ(testutil::errorIdOf<json::exception>([&] { flags.lazyGpu(); }), 302);
  EXPECT_EQ(flags.getJson().at("extra"), "kept");

  writeFlags(dir.path() + "/res", {{"outputNodesEps", true}, {"cachedCircuitPath", 3}});
  InternalFlags wrongTypes;
  EXPECT_EQ(testutil::errorIdOf<json::exception>([&] { wrongTypes.outputNodesEps(); }), 302);
  EXPECT_EQ(testutil::errorIdOf<json::exception>([&] { wrongTypes.cachedCircuitPath(); }), 302);

  // The match is case-sensitive, and unknown text, a number or null gives NONE. This flag
  // therefore never throws for the values tried here, unlike those above.
  const std::vector<std::pair<json, TransformerComplexPackedMode>> modes = {
      {"none", TransformerComplexPackedMode::NONE},
      {"other_dim", TransformerComplexPackedMode::OTHER_DIM},
      {"common_dim", TransformerComplexPackedMode::COMMON_DIM},
      {"OTHER_DIM", TransformerComplexPackedMode::NONE},
      {1, TransformerComplexPackedMode::NONE},
      {nullptr, TransformerComplexPackedMode::NONE},
  };
  for (const auto& [text, mode] : modes) {
    // The file is rewritten and a new object built in each round because the values are read at
    // construction.
    writeFlags(dir.path() + "/res", {{"transformerComplexPackedMode", text}});
    EXPECT_EQ(InternalFlags().transformerComplexPackedMode(), mode) << text.dump();
  }
}

TEST(InternalFlagsTest, MissingOrMalformedFileIsACatchableError)
{
  testutil::ScratchDir dir;
  dir.setEnv("NORVANTA_RESOURCES_DIR", dir.path() + "/none");
  try {
    InternalFlags flags;
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to open file " + dir.path() + "/none/default_norvanta_config.json");
  }

  std::filesystem::create_directories("bad");
  // The text breaks off after the colon, so the file opens but does not parse; the JSON library's
  // own exception type is expected to reach the caller.
  std::ofstream("bad/default_norvanta_config.json") << "{\"lazyGpu\": ";
  dir.setEnv("NORVANTA_RESOURCES_DIR", "bad");
  EXPECT_THROW(InternalFlags(), json::parse_error);
}

TEST(InternalFlagsTest, WithoutTheVariableTheFileIsFoundNextToTheWorkingDirectory)
{
  testutil::ScratchDir dir;
  dir.unsetEnv("NORVANTA_RESOURCES_DIR");
  // "resources" becomes a sibling of "work", so from inside "work" the file is found one level up,
  // in the parent's resources folder.
  writeFlags("resources", {{"multiMemGpuCount", 5}});
  std::filesystem::create_directories("work");
  std::filesystem::current_path("work");
  EXPECT_EQ(InternalFlags().multiMemGpuCount(), 5);
}

TEST(InternalFlagsTest, ProcessWideFlagsAreLoadedOnFirstUseAndAFailureLetsTheProcessGoOn)
{
  // Runs in a fresh copy of this test program, where the flags were never used.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child exits with 0 only if the first use failed with the expected message, the second
  // loaded the good folder and two calls gave the same address. The value -1 is the shipped one
  // and shows that real data was loaded.
  EXPECT_EXIT(
      {
        const std::string good = std::string(NORVANTA_SOURCE_DIR) + "/resources";
        ::setenv("NORVANTA_RESOURCES_DIR", "/nonexistent-norvanta-dir", 1);
        bool caught = false;
        try {
          norvantaInternalFlags();
        } catch (const std::runtime_error& e) {
          caught = std::string(e.what()) == "Failed to open file /nonexistent-norvanta-dir/default_norvanta_config.json";
        }
        // The next use tries again and then sees the same object every time.
        ::setenv("NORVANTA_RESOURCES_DIR", good.c_str(), 1);
        InternalFlags& flags = norvantaInternalFlags();
        std::exit(caught && &flags == &norvantaInternalFlags() && flags.numUnfoldIterations() == -1 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(InternalFlagsTest, ProcessWideObjectIsSharedAndKeepsItsSchemeOnWrites)
{
  InternalFlags& flags = norvantaInternalFlags();
  EXPECT_EQ(&flags, &norvantaInternalFlags());
  // This copy serves twice: to show that the refused write changed nothing, and to restore the
  // shared object at the end, so that later tests do not see the value 4.
  const InternalFlags before = flags;
  EXPECT_THROW(flags.setBool("noSuchFlag", true), std::invalid_argument);
  EXPECT_EQ(flags, before);

  flags.setInt("multiMemGpuCount", 4);
  EXPECT_EQ(norvantaInternalFlags().multiMemGpuCount(), 4);
  flags = before;
}
