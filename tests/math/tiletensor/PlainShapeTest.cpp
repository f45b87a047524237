/*
 * Checks the metadata of a plain tensor: its dimension sizes and an optional batch dimension,
 * whose size may be -1 for not yet known. Construction, edits and loading all enforce the same
 * size rule. An edit or load that is refused must leave the object as it was, which the tests
 * confirm by comparing it with a copy or an equal shape. The exact error texts and the saved byte
 * layout are fixed here too.
 */
#include "norvanta/math/tiletensor/PlainShape.h"

#include "base/TestHelpers.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

using namespace norvanta;
using norvanta::testutil::bytesOf;
using norvanta::testutil::assertionOf;
using norvanta::testutil::errorOf;

namespace {

// Common start of the size errors. The printed shape follows it, so the expected texts are this
// string plus a shape.
const std::string sizeRule = "Plain tensor metadata : dimension sizes must be positive, except "
                             "the batch dimension which may have a size of -1. Current values: ";

} // namespace

TEST(PlainShapeTest, ValidationPrintingAndSizes)
{
  // A batch dimension beyond the last dimension is accepted. The printout names it for an empty
  // shape but leaves it out for [3, 4] with batch dimension 7. An unknown batch size does not
  // count towards the elements, so {-1, 10} has 10, and an empty shape has 1, the empty product.
  const PlainShape dyn({-1, 28, 28}, 0);
  EXPECT_EQ(dyn.toString(VERBOSITY_REGULAR), "[-1 (batch), 28, 28]");
  EXPECT_EQ(PlainShape({}, 0).toString(VERBOSITY_REGULAR), "[] batchDim=0");
  EXPECT_EQ(PlainShape({3, 4}, 7).toString(VERBOSITY_REGULAR), "[3, 4]");
  EXPECT_EQ(PlainShape({-1, 10}, 0).getNumElements(), 10);
  EXPECT_EQ(PlainShape().getNumElements(), 1);
  // Only an unknown batch size is replaced, by 2. A known 5 stays, with or without a batch
  // dimension.
  EXPECT_EQ(PlainShape({-1, 10}, 0).getShapeWithNonDegenerateBatchSize(), (std::vector<int>{2, 10}));
  EXPECT_EQ(PlainShape({5, 10}, 0).getShapeWithNonDegenerateBatchSize(), (std::vector<int>{5, 10}));
  EXPECT_EQ(PlainShape({5, 10}).getShapeWithNonDegenerateBatchSize(), (std::vector<int>{5, 10}));
  EXPECT_EQ(assertionOf([] { PlainShape({5, 10}, 0).getShapeWithBatchSize(3); }),
            "shape.at(*batchDim) == -1");
  // The -1 is legal at any position, provided that it is the batch dimension. The same sizes
  // without one are refused.
  EXPECT_NO_THROW(PlainShape({3, -1}, 1));
  EXPECT_EQ(errorOf<std::runtime_error>([] { PlainShape({3, -1}); }), sizeRule + "[3, -1]");
  EXPECT_EQ(errorOf<std::runtime_error>([] { PlainShape({3}, -2); }),
            "Plain tensor metadata: The specified batch dimension (-2) is negative");
  EXPECT_NE(PlainShape({3, 4}, 0), PlainShape({3, 4}));
  EXPECT_EQ(PlainShape({3, 4}, 0), PlainShape({3, 4}, 0));
}

TEST(PlainShapeTest, ARefusedChangeLeavesTheShapeAsItWas)
{
  const PlainShape orig({-1, 5, 6}, 0);
  struct Case
  {
    std::function<void(PlainShape&)> edit;
    std::string message;
  };
  // The texts differ in which shape they show: setDimSize and setHeight print the sizes from
  // before the edit, while setShape and setBatchDim print the refused state.
  const std::vector<Case> cases = {
      {[](PlainShape& s) { s.setDimSize(1, 0); }, sizeRule + "[-1 (batch), 5, 6]"},
      {[](PlainShape& s) { s.setShape({-1, 0}); }, sizeRule + "[-1 (batch), 0]"},
      {[](PlainShape& s) { s.setBatchDim(1); }, sizeRule + "[-1, 5 (batch), 6]"},
      {[](PlainShape& s) { s.setBatchDim(-3); },
       "Plain tensor metadata: The specified batch dimension (-3) is negative"},
      {[](PlainShape& s) { s.setHeight(0, false); }, sizeRule + "[-1 (batch), 5, 6]"},
  };
  for (const Case& c : cases) {
    PlainShape s = orig;
    EXPECT_EQ(errorOf<std::runtime_error>([&] { c.edit(s); }), c.message);
    EXPECT_EQ(s, orig);
  }
  PlainShape s = orig;
  EXPECT_THROW(s.setDimSize(3, 1), std::out_of_range);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { s.padToDimNum(-1); }),
            "Can not pad to a number of dimensions smaller than the current order. The required "
            "number of dimensions is -1, while the current order is 3");
  EXPECT_EQ(s, orig);
  // Padding to the current number of dimensions changes nothing; a larger number appends
  // dimensions of size 1 at the end.
  s.padToDimNum(3);
  EXPECT_EQ(s, orig);
  s.padToDimNum(5);
  EXPECT_EQ(s.getShape(), (std::vector<int>{-1, 5, 6, 1, 1}));
  s.setDimSize(0, -1);
  // The batch dimension is 0, so the -1 at position 1 breaks the rule. The new list may be shorter
  // than the five current sizes, as the next check shows.
  EXPECT_EQ(assertionOf([&] { s.copyWithNewDimSizes({2, -1}); }),
            "batchDim.has_value() && (*batchDim == i)");
  EXPECT_EQ(s.copyWithNewDimSizes({-1, 2}), PlainShape({-1, 2}, 0));
}

TEST(PlainShapeTest, ImageDimensions)
{
  struct Case
  {
    PlainShape shape;
    bool channelsLast;
    int height;
    int width;
    int channels;
  };
  // The last three columns are dimension indices, with -1 where the getter throws. Channels are
  // found only with four dimensions: index 1 when they come first, index 3 when last.
  const std::vector<Case> cases = {
      {PlainShape({1, 2}), false, 1, -1, -1},
      {PlainShape({1, 2, 3}), true, 1, 2, -1},
      {PlainShape({1, 2, 3, 4}), false, 2, 3, 1},
      {PlainShape({1, 2, 3, 4}), true, 1, 2, 3},
      {PlainShape({1, 2, 3, 4, 5}), true, -1, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shape.toString(VERBOSITY_REGULAR));
    // Turns the exception for a missing dimension into -1, so that a single table covers both
    // outcomes.
    auto dimOrMissing = [](const std::function<int()>& f) {
      try {
        return f();
      } catch (const std::runtime_error&) {
        return -1;
      }
    };
    EXPECT_EQ(dimOrMissing([&] { return c.shape.getHeightDim(c.channelsLast); }), c.height);
    EXPECT_EQ(dimOrMissing([&] { return c.shape.getWidthDim(c.channelsLast); }), c.width);
    EXPECT_EQ(dimOrMissing([&] { return c.shape.getChannelsDim(c.channelsLast); }), c.channels);
  }
  EXPECT_EQ(errorOf<std::runtime_error>([] { PlainShape({1, 2}).getWidthDim(true); }),
            "No width dimension in plain tensor metadata [1, 2]");
  EXPECT_EQ(PlainShape({1, 2, 3, 4}).getNumChannels(false), 2);
}

TEST(PlainShapeTest, SavedFormAndHostileForms)
{
  const PlainShape s({-1, 28, 28}, 0);
  const std::string bytes = bytesOf(s);
  // Number of dimensions (4 bytes), three sizes of 4 bytes, a flag for the batch dimension (1) and
  // its index (4).
  EXPECT_EQ(bytes.size(), 4u + 12u + 1u + 4u);
  PlainShape back;
  std::istringstream in(bytes);
  EXPECT_EQ(back.load(in), static_cast<std::streamoff>(bytes.size()));
  EXPECT_EQ(back, s);

  std::vector<std::string> hostile;
  // Takes each proper prefix, from the empty string to one byte short.
  for (std::size_t n = 0; n < bytes.size(); ++n)
    hostile.push_back(bytes.substr(0, n));
  // The four bytes are 100001 in little-endian order. They overwrite the number of dimensions, so
  // the header announces 100001 sizes while the stream holds one.
  hostile.push_back(bytesOf(PlainShape({100001})).replace(0, 4, std::string("\xa1\x86\x01\x00", 4)));
  std::string invalid = bytes;
  // Offset 16 = 4 + 12 is the batch flag. Once it is cleared no index follows, so the form ends
  // after 17 bytes.
  invalid[16] = 0; // no batch dimension for the -1
  hostile.push_back(invalid.substr(0, 17));
  for (std::size_t i = 0; i < hostile.size(); ++i) {
    SCOPED_TRACE(i);
    // The target has sizes and a batch dimension of its own, so a partly applied load would show
    // in the comparison.
    PlainShape target({3, 4}, 1);
    std::istringstream hin(hostile[i]);
    EXPECT_THROW(target.load(hin), std::runtime_error);
    EXPECT_EQ(target, PlainShape({3, 4}, 1));
  }
}
