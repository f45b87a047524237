/*
 * Checks the binary form of ModelMode, its queries on batch and degenerate dimensions, and the
 * invariant that an outputs batch dimension requires an inputs one. fullMode gives a mode with its
 * optional parts set, bytesOf turns a mode into bytes, and expectSameMode compares field by field
 * after a load. Refused loads start from fullMode too, so that a partial overwrite would be seen.
 */
#include "norvanta/ai/ModelMode.h"
#include "base/TestHelpers.h"

#include "ai/HyperParamsTestUtils.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/BinIoUtils.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

namespace norvanta {
namespace {

using testutil::bytesOf;

using testutil::hexOf;

std::string bytesOf(const ModelMode& mode)
{
  std::ostringstream out;
  const std::streamoff written = mode.save(out);
  // save must return the number of bytes it wrote; checking that here covers every test that takes
  // its bytes from this helper.
  EXPECT_EQ(static_cast<std::streamoff>(out.str().size()), written);
  return out.str();
}

ModelMode fullMode()
{
  ModelMode mode;
  mode.name = ModelMode::TRANSFORMER_MODE;
  mode.tileDims = ModelMode::TRANSFORMER_ORDER;
  // Both batch dimensions are set together, because an outputs batch dimension without an inputs
  // one breaks the invariant that the queries assert.
  mode.inputsBatchDim = 1;
  mode.outputsBatchDim = 2;
  mode.minNumSlots = 512;
  mode.degenerateDims = {0, 2};
  return mode;
}

void expectSameMode(const ModelMode& expected, const ModelMode& actual)
{
  EXPECT_EQ(expected.name, actual.name);
  EXPECT_EQ(expected.tileDims, actual.tileDims);
  EXPECT_EQ(expected.inputsBatchDim, actual.inputsBatchDim);
  EXPECT_EQ(expected.outputsBatchDim, actual.outputsBatchDim);
  EXPECT_EQ(expected.minNumSlots, actual.minNumSlots);
  EXPECT_EQ(expected.degenerateDims, actual.degenerateDims);
}

TEST(ModelModeTest, ClassConstantsNameTheThreeDimensionalModes)
{
  EXPECT_EQ("transformer_3d", ModelMode::TRANSFORMER_MODE);
  EXPECT_EQ("custom_generation_3d", ModelMode::CUSTOM_GENERATION_MODE);
  EXPECT_EQ(3, ModelMode::TRANSFORMER_ORDER);
  EXPECT_EQ(3, ModelMode::CUSTOM_GENERATION_ORDER);
}

TEST(ModelModeTest, AnUnnamedModeOfThreeDimsSavesAsNineteenBytes)
{
  ModelMode mode;
  mode.tileDims = 3;
  // The name takes the first five bytes, then come three little-endian four-byte integers:
  // tileDims 3, minNumSlots -1 and a count of 0 degenerate dimensions. The last two bytes mark the
  // absent batch dimensions, giving 5 + 3 * 4 + 2 = 19. A change in this layout makes stored modes
  // unreadable.
  EXPECT_EQ("01 00 00 00 00 03 00 00 00 ff ff ff ff 00 00 00 00 00 00", hexOf(bytesOf(mode)));
}

TEST(ModelModeTest, SaveAndLoadReproduceEveryField)
{
  // The two modes cover both shapes of the stream, with the batch dimensions present and absent.
  for (const ModelMode& original : {fullMode(), ModelMode()}) {
    const std::string bytes = bytesOf(original);
    ModelMode loaded;
    std::istringstream in(bytes);
    EXPECT_EQ(static_cast<std::streamoff>(bytes.size()), loaded.load(in));
    expectSameMode(original, loaded);
  }
}

TEST(ModelModeTest, ALoadReplacesBatchDimsTheStreamDoesNotHave)
{
  ModelMode plain;
  plain.tileDims = 2;
  // The target already holds batch dimensions 1 and 2, so load has to clear them when the stream
  // marks them absent, not merely skip them.
  ModelMode target = fullMode();
  std::istringstream in(bytesOf(plain));
  target.load(in);
  expectSameMode(plain, target);
}

TEST(ModelModeTest, OnlyAnOutputsBatchDimTripsTheInvariantInEveryQuery)
{
  ModelMode mode;
  mode.tileDims = 3;
  mode.outputsBatchDim = 0;
  // Each query is wrapped on its own because the first assertion would otherwise end the test
  // before the remaining queries ran.
  const std::vector<std::function<void()>> queries{
      [&] { mode.hasInputsBatchDim(); },
      [&] { mode.hasOutputsBatchDim(); },
      [&] { mode.isInputsBatchDim(0); },
      [&] { mode.hasNonDegenerateInputsBatchDim(); },
  };
  for (const auto& query : queries) {
    try {
      query();
      ADD_FAILURE() << "the invariant was not checked";
    } catch (const assert_error& e) {
      // The message has to quote the asserted condition, which tells this invariant apart from any
      // other assertion a query might raise.
      EXPECT_NE(std::string(e.what()).find(
                    "!(outputsBatchDim.has_value() && !inputsBatchDim.has_value())"),
                std::string::npos)
          << e.what();
    }
  }
}

TEST(ModelModeTest, BatchAndDegenerateDimsAnswerTheirQueries)
{
  ModelMode mode;
  mode.tileDims = 3;
  // -1 is asked as well, so an unset batch dimension must not be taken for dimension -1.
  for (int d = -1; d < 3; ++d)
    EXPECT_FALSE(mode.isInputsBatchDim(d));
  EXPECT_FALSE(mode.hasInputsBatchDim());
  EXPECT_FALSE(mode.hasNonDegenerateInputsBatchDim());

  mode.inputsBatchDim = 1;
  // Dimension 1 is listed twice: duplicates are accepted and do not change the answers.
  mode.degenerateDims = {1, 1};
  EXPECT_TRUE(mode.hasInputsBatchDim());
  EXPECT_FALSE(mode.hasOutputsBatchDim());
  EXPECT_TRUE(mode.isInputsBatchDim(1));
  EXPECT_FALSE(mode.isInputsBatchDim(0));
  EXPECT_TRUE(mode.isDimDegenerate(1));
  EXPECT_FALSE(mode.isDimDegenerate(2));
  EXPECT_FALSE(mode.hasNonDegenerateInputsBatchDim());
  // The batch dimension is still 1, but only dimension 0 is degenerate now, so the answer turns to
  // true.
  mode.degenerateDims = {0};
  EXPECT_TRUE(mode.hasNonDegenerateInputsBatchDim());
}

TEST(ModelModeTest, ADimensionBeyondTheTileOrderIsAnAssertion)
{
  ModelMode mode;
  mode.tileDims = 3;
  try {
    // With three tile dimensions the valid indices are 0 to 2, which makes 3 the first one
    // refused.
    mode.isDimDegenerate(3);
    FAIL() << "not refused";
  } catch (const assert_error& e) {
    EXPECT_NE(std::string(e.what()).find("dim < tileDims"), std::string::npos) << e.what();
  }
}

TEST(ModelModeTest, RefusedLoadsLeaveTheModeAsItWas)
{
  const std::string good = bytesOf(fullMode());
  std::vector<std::string> bad;
  // Every proper prefix is tried, down to the one lacking just the last byte, so no trailing field
  // may be treated as optional.
  for (std::size_t n = 0; n < good.size(); ++n)
    bad.push_back(good.substr(0, n));
  {
    // A name length field beyond 10240.
    std::ostringstream out;
    BinIoUtils::writeInt32(out, 10241);
    bad.push_back(out.str() + std::string(10241, 'a'));
  }
  {
    // 100001 degenerate dimensions.
    std::ostringstream out;
    // The fields follow the order that save uses: name, tileDims, minNumSlots and then the count
    // of degenerate dimensions, where this stream ends.
    BinIoUtils::writeString(out, "m");
    BinIoUtils::writeInt32(out, 3);
    BinIoUtils::writeInt32(out, -1);
    BinIoUtils::writeInt32(out, 100001);
    bad.push_back(out.str());
  }
  for (const std::string& bytes : bad) {
    ModelMode target = fullMode();
    std::istringstream in(bytes);
    EXPECT_THROW(target.load(in), std::runtime_error) << bytes.size() << " bytes";
    // Name and tile dimensions can be read from several of these streams before the failure, so
    // load must not store them in the mode until the rest has been read.
    expectSameMode(fullMode(), target);
  }
}

} // namespace
} // namespace norvanta
