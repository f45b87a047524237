/*
 * Checks the JSON text form of a profile and the report that debugPrint writes. Round trips go
 * through toString and fromString, or through files, and some are also compared by bytesOf, the
 * saved binary form, which shows differences the text itself cannot. Refusal tests load edited or
 * broken texts into a configured profile and require its bytes to come out unchanged. The last
 * test covers createForTest, which derives the batch size and the base chain index from a layout
 * and a requirement.
 */
#include "norvanta/ai/HeProfile.h"

#include "ai/HeProfileTestUtils.h"
#include "base/ScratchDir.h"
#include "base/TestHelpers.h"
#include "norvanta/base/JsonWrapper.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace norvanta {
namespace {

using testutil::bytesOf;

using testutil::configuredProfile;

std::string report(const HeProfile& p)
{
  std::ostringstream out;
  p.debugPrint("", VERBOSITY_REGULAR, out);
  return out.str();
}

// The profile's text with one key replaced by an integer, or removed.
std::string edited(const HeProfile& p, const std::string& key, std::optional<int> value)
{
  nlohmann::json doc = nlohmann::json::parse(p.toString());
  // A key has at most one dot here: "tile_layout.num_dims" edits num_dims inside tile_layout,
  // while "fit_mode" edits the top level.
  const std::size_t dot = key.find('.');
  // This has to be a reference: an edit made to a copy would never reach the doc that is dumped
  // below.
  nlohmann::json& parent = dot == std::string::npos ? doc : doc[key.substr(0, dot)];
  const std::string leaf = dot == std::string::npos ? key : key.substr(dot + 1);
  if (value)
    parent[leaf] = *value;
  else
    parent.erase(leaf);
  return doc.dump();
}

TEST(HeProfileTextTest, TheTextFormKeepsEverythingButTheLayoutDetail)
{
  const HeProfile original = configuredProfile();
  HeProfile back;
  // The original holds rotations 1, 2 and 4. The text does not carry them, so the 9 put here must
  // survive the load, which shows that fromString leaves the target's own list alone.
  back.measures.usedRotations = {9};
  back.fromString(original.toString());
  EXPECT_EQ(original.toString(), back.toString());
  EXPECT_EQ(std::vector<int32_t>{9}, back.getModelMeasures().usedRotations);
  EXPECT_EQ(original.getCircuitMemoryLimit(), back.getCircuitMemoryLimit());
  ASSERT_EQ(3, back.getTileLayout().getNumDims());
  for (int d = 0; d < 3; ++d) {
    EXPECT_EQ(original.getTileLayout().getDim(d).getTileSize(),
              back.getTileLayout().getDim(d).getTileSize());
    // Only tile sizes come back. The third dimension was made as (1, 4, 4) and returns with tile
    // size 4, original size -1 and duplication 1.
    EXPECT_EQ(-1, back.getTileLayout().getDim(d).getOriginalSize());
    EXPECT_EQ(1, back.getTileLayout().getDim(d).getNumDuplicated());
  }
  // Apart from the layout, the two are the same profile.
  HeProfile sameLayout = back;
  // Put back the two things the text leaves out, the layout detail and the rotations, so the byte
  // comparison below covers the rest of the saved fields.
  sameLayout.tileLayout = original.tileLayout;
  sameLayout.measures.usedRotations = original.measures.usedRotations;
  EXPECT_EQ(bytesOf(original), bytesOf(sameLayout));
}

TEST(HeProfileTextTest, ALayoutWithoutDimensionsWritesACountOfZero)
{
  HeProfile p = configuredProfile();
  p.tileLayout = TTShape();
  JsonWrapper jw;
  jw.load(p.toString());
  EXPECT_EQ(0, jw.getDimInt("tile_layout.num_dims"));
  // With no dimensions the count is the sole key, so a reader must not expect any sizes beside it.
  EXPECT_EQ(std::vector<std::string>{"num_dims"},
            jw.getRoot().getChild("tile_layout").getAllKeys());
  // Starts from a profile with three dimensions, so a load that merely skipped the empty layout
  // would leave 3 here instead of 0.
  HeProfile back = configuredProfile();
  back.fromString(p.toString());
  EXPECT_EQ(0, back.getTileLayout().getNumDims());
}

TEST(HeProfileTextTest, OnlyTheThreeLazyModesAreRead)
{
  for (int mode : {0, 1, 2}) {
    HeProfile p;
    p.fromString(edited(HeProfile(), "lazy_mode", mode));
    EXPECT_EQ(mode, p.getLazyMode());
  }
  // The values just outside the range on either side, 3 above and -1 below.
  for (int mode : {3, -1}) {
    // The target is configured rather than fresh, so that the byte comparison after the refusal
    // would reveal a partly applied text.
    HeProfile p = configuredProfile();
    try {
      p.fromString(edited(HeProfile(), "lazy_mode", mode));
      FAIL() << "lazy mode " << mode << " accepted";
    } catch (const std::runtime_error& e) {
      // The outer message repeats the cause after a prefix, so a caller who prints only the outer
      // exception still learns the reason.
      EXPECT_EQ("Loading HE profile from string failed: Invalid lazy mode: " + std::to_string(mode),
                e.what());
      try {
        // The original error must travel nested in the outer one. If nothing is nested this call
        // returns, and the FAIL below reports it.
        std::rethrow_if_nested(e);
        FAIL() << "no nested cause";
      } catch (const std::runtime_error& cause) {
        EXPECT_EQ("Invalid lazy mode: " + std::to_string(mode), cause.what());
      }
    }
    EXPECT_EQ(bytesOf(configuredProfile()), bytesOf(p));
  }
}

TEST(HeProfileTextTest, RefusedTextsLeaveTheProfileAsItWas)
{
  // In order: a missing key, a device number that is refused, a count of two dimensions with no
  // sizes given, JSON cut off after a key, and an empty text.
  const std::vector<std::string> texts{
      edited(HeProfile(), "fit_mode", std::nullopt),
      edited(HeProfile(), "optimized_device", 2),
      edited(HeProfile(), "tile_layout.num_dims", 2),
      "{\"he_conf_req\": ",
      "",
  };
  for (const std::string& text : texts) {
    HeProfile p = configuredProfile();
    try {
      p.fromString(text);
      FAIL() << "accepted: " << text;
    } catch (const std::runtime_error& e) {
      // A search with rfind limited to position 0 matches only at the start, so the message has to
      // begin with the prefix.
      EXPECT_EQ(0, std::string(e.what()).rfind("Loading HE profile from string failed: ", 0))
          << e.what();
    }
    EXPECT_EQ(bytesOf(configuredProfile()), bytesOf(p));
  }

  // The reason in words, never the parser's own ("<unspecified file>", "No such node").
  const struct
  {
    std::string text;
    std::string reason;
  } reasons[] = {
      {"{\n\"he_conf_req\": ", "The JSON text is not valid at line 2: expected value"},
      {edited(HeProfile(), "fit_mode", std::nullopt),
       "The JSON text has no Boolean under the key fit_mode"},
      {edited(HeProfile(), "fit_mode", 7),
       "The JSON text has no Boolean under the key fit_mode"},
  };
  for (const auto& c : reasons) {
    HeProfile p;
    EXPECT_EQ(testutil::errorOf([&] { p.fromString(c.text); }),
              "Loading HE profile from string failed: " + c.reason);
  }
}

TEST(HeProfileTextTest, TheFileFormsRoundTrip)
{
  testutil::ScratchDir dir;
  const std::string path = dir.file("profile.json");
  configuredProfile().toJsonFile(path);
  HeProfile back;
  back.fromJsonFile(path);
  EXPECT_EQ(configuredProfile().toString(), back.toString());
  // A missing file must throw and leave the profile loaded above in place, as the next line
  // checks.
  EXPECT_THROW(back.fromJsonFile(dir.file("missing.json")), std::runtime_error);
  EXPECT_EQ(configuredProfile().toString(), back.toString());
}

TEST(HeProfileTextTest, TheReportOfADefaultProfile)
{
  const std::string text = report(HeProfile());
  // Finding the text at index 0 means the report opens with these two lines, the empty title
  // adding nothing before them.
  EXPECT_EQ(0u, text.find("HE profile\nHe configuration requirement:\n"));
  const std::string fields = "HE context name: \n"
                             "Mode: predict\n"
                             "Tile layout: " +
                             TTShape().tileLayoutToString() +
                             "\n"
                             "Mode name: \n"
                             "Is model encrypted: true\n"
                             "Using circuit optimization: false\n"
                             "Lazy mode: none\n"
                             "Base chain index: -1\n"
                             "Use AES inputs: false\n"
                             "Use generically-packed inputs: false\n"
                             "Optimal batch size: N/A\n"
                             "Device optimized for: CPU\n"
                             "Hybrid device utilization: false\n"
                             "Model measures\n"
                             "Required bootstrap operations: -1\n";
  EXPECT_NE(std::string::npos, text.find(fields)) << text;
  // The search is case sensitive: "Using circuit optimization" has a small c and does not match,
  // so this proves that the detail lines starting with "Circuit" are left out while the
  // optimization is off.
  EXPECT_EQ(std::string::npos, text.find("Circuit"));
  std::ostringstream none;
  HeProfile().debugPrint("", VERBOSITY_NONE, none);
  EXPECT_EQ("", none.str());
}

// A profile made insecure, as for a context of an insecure set, says so in its report.
TEST(HeProfileTextTest, AnInsecureProfileReportsItself)
{
  HeProfile p;
  p.setNotSecure();
  std::ostringstream profile;
  p.debugPrint("", VERBOSITY_REGULAR, profile);
  EXPECT_NE(profile.str().find("Security level: 0 (insecure)\n"), std::string::npos)
      << profile.str();
}

TEST(HeProfileTextTest, EstimatedFiguresAndTheMeasuresScalingAreKeptAndReported)
{
  HeProfile p = configuredProfile();
  p.estimatedFigures = {"the time of rotate at chain indexes 20 to 22 of 16384 slots, from the "
                        "measured time at chain index 19",
                        "the size of the context at depth 22 of 16384 slots, from the measured "
                        "size at depth 19"};
  p.measuresCalibration = "measures of 2026-12-16, scaled by 2.4 for this machine";
  HeProfile back;
  back.fromString(p.toString());
  EXPECT_EQ(p.estimatedFigures, back.estimatedFigures);
  EXPECT_EQ(p.measuresCalibration, back.measuresCalibration);
  // The figures are listed under one heading, indented by two spaces, while the scaling sentence
  // is completed by "Time estimates from".
  const std::string text = report(p);
  EXPECT_NE(std::string::npos,
            text.find("Estimated beyond the backend's measures:\n  the time of rotate at chain "
                      "indexes 20 to 22"))
      << text;
  EXPECT_NE(std::string::npos,
            text.find("Time estimates from measures of 2026-12-16, scaled by 2.4 for this "
                      "machine\n"))
      << text;
  // A text written before profiles named them names none.
  HeProfile none = p;
  // The target starts with both values set, so they must be cleared by the load. Unlike
  // usedRotations, they do not survive from the target when the text brings none.
  none.fromString(configuredProfile().toString());
  EXPECT_TRUE(none.estimatedFigures.empty());
  EXPECT_TRUE(none.measuresCalibration.empty());
  EXPECT_EQ(std::string::npos, report(none).find("Estimated beyond"));
  EXPECT_EQ(std::string::npos, report(none).find("Time estimates from"));
}

TEST(HeProfileTextTest, ACircuitProfileReportsDefaultsAndConfiguredValues)
{
  HeProfile p;
  // Only the switch is set. The unset strategy, CPU workers and memory limits then print as
  // "Default", but the GPU workers print as 0.
  p.circuitOptimization = true;
  EXPECT_NE(std::string::npos, report(p).find("Using circuit optimization: true\n"
                                              "Circuit scheduling strategy: Default\n"
                                              "Circuit number of CPU workers: Default\n"
                                              "Circuit RAM memory limit: Default\n"
                                              "Circuit number of GPU workers: 0\n"
                                              "Circuit GPU memory limit: Default\n"));
  const std::string text = report(configuredProfile());
  // Limits are printed as plain numbers: 1 << 30 gives 1073741824 and 1 << 20 gives 1048576. The
  // lazy load directory follows the lazy mode.
  EXPECT_NE(std::string::npos, text.find("Circuit scheduling strategy: greedy\n"
                                         "Circuit number of CPU workers: 3\n"
                                         "Circuit RAM memory limit: 1073741824\n"
                                         "Circuit number of GPU workers: 2\n"
                                         "Circuit GPU memory limit: 1048576\n"
                                         "Lazy mode: lazy encoding\n"
                                         "Lazy load dir: lazy-dir\n"))
      << text;
  EXPECT_NE(std::string::npos, text.find("Mode: fit\n"));
  EXPECT_NE(std::string::npos, text.find("Optimal batch size: 16\nDevice optimized for: GPU\n"));
}

TEST(HeProfileTextTest, TestProfilesTakeTheirBatchAndChainIndex)
{
  const TTShape layout({8, 4});
  HeConfigRequirement req = HeConfigRequirement::insecure(32, 7, 40, 10);
  // Batch dimension 0 of the 8 by 4 layout gives a batch size of 8, and the base chain index is
  // the requirement's depth, 7.
  HeProfile p = HeProfile::createForTest(req, layout, "m", 0, false, true, LAZY_ENCODING, "ctx");
  EXPECT_EQ(8, p.getOptimalBatchSize());
  EXPECT_EQ(7, p.getBaseChainIndex());
  EXPECT_EQ("m", p.getModeName());
  EXPECT_FALSE(p.getIsModelEncrypted());
  EXPECT_TRUE(p.getCircuitOptimization());
  EXPECT_EQ(LAZY_ENCODING, p.getLazyMode());
  EXPECT_EQ("ctx", p.getContextName());
  EXPECT_EQ(layout, p.getTileLayout());
  // A batch dimension of -1 means there is none, so the batch size stays at -1, the value the
  // report shows as N/A.
  EXPECT_EQ(-1, HeProfile::createForTest(req, layout, "m", -1, true, false, NONE, "c")
                    .getOptimalBatchSize());
  // The layout has dimensions 0 and 1, so 2 is the first index out of range.
  EXPECT_THROW(HeProfile::createForTest(req, layout, "m", 2, true, false, NONE, "c"),
               std::invalid_argument);

  req.bootstrappable = true;
  // A bootstrappable requirement is refused while it has no bootstrapConfig, since the base chain
  // index is then taken from there.
  EXPECT_THROW(HeProfile::createForTest(req, layout, "m", -1, true, false, NONE, "c"),
               std::invalid_argument);
  req.bootstrapConfig.emplace();
  req.bootstrapConfig->targetChainIndex = 12;
  // The target chain index 12 now takes the place of the depth 7 as base chain index.
  EXPECT_EQ(12, HeProfile::createForTest(req, layout, "m", -1, true, false, NONE, "c")
                    .getBaseChainIndex());
}

} // namespace
} // namespace norvanta
