/*
 * Checks the metadata that describes a tensor before it is encrypted: a plain shape, a tile shape
 * and the mapping between their dimensions, which must agree with one another. Most tests start
 * from one valid example, whose batch size is unknown, and change a part of it to see it refused
 * or to see sizes carried across the mapping. Saving and loading are held to the same validation,
 * and a failed load must leave its target as it was. The last test covers two-dimensional padding,
 * which is independent of the rest.
 */
#include "norvanta/math/tiletensor/HeTensorMetadata.h"
#include "norvanta/math/Padding2d.h"

#include "base/TestHelpers.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

using namespace norvanta;
using norvanta::testutil::bytesOf;
using norvanta::testutil::errorOf;

namespace {

using Mapping = TensorDimensionMapping;

// The pairs are original size and tile size, so {5, 8} is a dimension of 5 values in tiles of 8.
TTShape complete(const std::vector<std::pair<int, int>>& sizes)
{
  TTShape s;
  for (const auto& p : sizes)
    s.addDim(TTDim(p.first, p.second));
  return s;
}

// (batch, features) as (unmapped, features, batch), 16 samples per tile.
HeTensorMetadata xbMetadata()
{
  HeTensorMetadata m;
  m.plainShape = PlainShape({-1, 10}, 0);
  m.tensorDimensionMapping = Mapping::TENSOR_DIM_MAPPING_XB;
  m.ttShape = TTShape({2, 16, 16});
  m.populateSimpleTtShape();
  return m;
}

} // namespace

TEST(HeTensorMetadataTest, ValidationOfTheParts)
{
  const std::string prefix = "Illegal HE tensor metadata: ";
  // Missing parts are legal as long as completeness is not asked for.
  EXPECT_NO_THROW(HeTensorMetadata().validate(false));
  EXPECT_EQ(errorOf<std::runtime_error>([] { HeTensorMetadata().validate(true); }),
            prefix + "plain tensor metadata is missing");

  const HeTensorMetadata xb = xbMetadata();
  EXPECT_EQ(xb.ttShape.toString(VERBOSITY_REGULAR), "[*/2, 10/16, -1/16]");
  EXPECT_NO_THROW(xb.validate(true));

  struct Case
  {
    std::function<void(HeTensorMetadata&)> edit;
    bool requireComplete;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[](HeTensorMetadata& m) { m.tensorDimensionMapping = Mapping(); }, true,
       prefix + "tensor dimension mapping is missing"},
      {[](HeTensorMetadata& m) { m.ttShape = TTShape(); }, true, prefix + "TT shape is missing"},
      {[](HeTensorMetadata& m) { m.ttShape = TTShape({2, 16, 16}); }, true,
       prefix + "TT shape [-1/2, -1/16, -1/16] contains more than one incomplete dimension"},
      {[](HeTensorMetadata& m) { m.plainShape = PlainShape({3}); }, false,
       prefix + "plain tensor metadata: [3] has order that mismatches the original order of tensor "
                "dimension mapping: " + Mapping::TENSOR_DIM_MAPPING_XB.toString(VERBOSITY_REGULAR)},
      {[](HeTensorMetadata& m) { m.ttShape = TTShape({2, 16}); }, false,
       prefix + "TT shape: [-1/2, -1/16] has number of dims that mismatches the order of tensor "
                "dimension mapping: " + Mapping::TENSOR_DIM_MAPPING_XB.toString(VERBOSITY_REGULAR)},
      {[](HeTensorMetadata& m) { m.ttShape.getDim(1).setOriginalSize(9); }, false,
       "the size of plain dimension 1 mismatches the size of the dimension(s) it is mapped to"},
      {[](HeTensorMetadata& m) {
         // Dimension 0 has no plain counterpart, so an original size of 2 without duplication
         // would be data that the plain shape cannot account for.
         m.ttShape.getDim(0).setNumDuplicated(1);
         m.ttShape.getDim(0).setOriginalSize(2);
       },
       false, "no original dimension is mapped into dimension 0 of the TT shape and it should "
              "therefore have original size of 1"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    HeTensorMetadata m = xb;
    cases[i].edit(m);
    // Looks for the message as a substring because some cases give only the part that follows the
    // prefix.
    const std::string msg = errorOf<std::runtime_error>([&] { m.validate(cases[i].requireComplete); });
    EXPECT_NE(msg.find(cases[i].message), std::string::npos) << msg;
  }

  // Without a mapping the plain sizes must appear among the tile shape's sizes; one
  // unmatched 1 is tolerated.
  HeTensorMetadata noMap;
  noMap.ttShape = complete({{5, 8}});
  noMap.plainShape = PlainShape({5, 1});
  EXPECT_NO_THROW(noMap.validate(false));
  noMap.plainShape = PlainShape({5, 1, 1});
  EXPECT_NE(errorOf<std::runtime_error>([&] { noMap.validate(false); })
                .find("some dimension sizes of the plain tensor do not appear in the TT shape"),
            std::string::npos);
}

TEST(HeTensorMetadataTest, BatchAndSizes)
{
  HeTensorMetadata xb = xbMetadata();
  // The batch is plain dimension 0, mapped to tile dimension 2, whose tile size 16 is the number
  // of samples a tile can hold.
  EXPECT_EQ(xb.getSystemBatchSize(), 16);
  EXPECT_EQ(xb.getPackedBatchDim(), 2);
  EXPECT_EQ(xb.getUnmappedPackedDimWithLargestTile(), 0);
  // An unknown plain size stays -1 in the tile shape; once it is set to 5 below, the same call
  // yields 5/16.
  xb.fillOrigSizesFromPlain();
  EXPECT_EQ(xb.ttShape.toString(VERBOSITY_REGULAR), "[*/2, 10/16, -1/16]");
  HeTensorMetadata five = xb;
  five.plainShape.setDimSize(0, 5);
  five.fillOrigSizesFromPlain();
  EXPECT_EQ(five.ttShape.toString(VERBOSITY_REGULAR), "[*/2, 10/16, 5/16]");
  five.plainShape = PlainShape({1, 1});
  // The reverse direction: the 1s are replaced through the mapping, 5 from tile dimension 2 into
  // plain dimension 0 and 10 from tile dimension 1 into plain dimension 1.
  five.fillPlainFromOrigSizes();
  EXPECT_EQ(five.plainShape.getShape(), (std::vector<int>{5, 10}));
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { five.setBatchDimByPackedDim(0); }),
            "The given packedDim (0) is not mapped to any original dimension");
  five.setBatchDimByPackedDim(1);
  EXPECT_EQ(five.plainShape.getBatchDim(), 1);

  HeTensorMetadata noBatch;
  EXPECT_EQ(noBatch.getSystemBatchSize(), 1);
  noBatch.plainShape = PlainShape({4, 6});
  noBatch.ttShape = TTShape({8});
  // Two plain dimensions cannot be laid onto one tile dimension without a mapping, and the tile
  // shape must survive the refusal.
  EXPECT_THROW(noBatch.fillOrigSizesFromPlain(), std::invalid_argument);
  EXPECT_EQ(noBatch.ttShape, TTShape({8}));
}

TEST(HeTensorMetadataTest, SavedFormAndHostileForms)
{
  HeTensorMetadata m = xbMetadata();
  m.chainIndex = 3;
  m.scaleFactor = 0.5;
  const std::string bytes = bytesOf(m);
  HeTensorMetadata back;
  std::istringstream in(bytes);
  EXPECT_EQ(back.load(in), static_cast<std::streamoff>(bytes.size()));
  EXPECT_EQ(bytesOf(back), bytes);
  EXPECT_EQ(back.toString(VERBOSITY_REGULAR), m.toString(VERBOSITY_REGULAR));

  HeTensorMetadata broken = m;
  broken.ttShape.getDim(1).setOriginalSize(9);
  std::ostringstream refused;
  // Validation precedes the first write, so an inconsistent object leaves no partial output in the
  // stream.
  EXPECT_THROW(broken.save(refused), std::runtime_error);
  EXPECT_TRUE(refused.str().empty());

  // Truncations and a plain shape that disagrees with the tile shape are refused whole.
  std::vector<std::string> hostile;
  for (std::size_t n = 0; n < bytes.size(); n += 3)
    hostile.push_back(bytes.substr(0, n));
  std::string mismatched = bytes;
  // The tile shape still holds 10 for this dimension, so the bytes can be read but the parts
  // disagree.
  mismatched[8] = 9; // plain size 10 becomes 9
  hostile.push_back(mismatched);
  const HeTensorMetadata orig = xbMetadata();
  for (std::size_t i = 0; i < hostile.size(); ++i) {
    SCOPED_TRACE(i);
    // Starting from valid metadata, not an empty object, lets the byte comparison show that a
    // failed load changed nothing.
    HeTensorMetadata target = orig;
    std::istringstream hin(hostile[i]);
    EXPECT_THROW(target.load(hin), std::runtime_error);
    EXPECT_EQ(bytesOf(target), bytesOf(orig));
  }
}

TEST(Padding2dTest, SamePaddingSavedFormAndSides)
{
  struct Case
  {
    int input;
    int window;
    int stride;
    std::pair<int, int> padding;
  };
  // The output size is input / stride rounded up, and the padding is what the windows then lack.
  // For 7, 3, 2 that is 4 outputs spanning 3 * 2 + 3 = 9, so 2 are missing, one on each side. For
  // 6, 3, 2 only 1 is missing, and an odd remainder goes to the end.
  for (const Case& c : std::vector<Case>{{7, 3, 2, {1, 1}}, {6, 3, 2, {0, 1}}, {5, 1, 2, {0, 0}}, {4, 4, 1, {1, 2}}})
    EXPECT_EQ(Padding2d::sameForDim(c.input, c.window, c.stride), c.padding);
  // The height 6 gives up 0 and down 1, the width 7 gives left 1 and right 1; the constructor
  // takes left and right first.
  EXPECT_EQ(Padding2d::same(6, 7, 3, 3, 2, 2), Padding2d(1, 1, 0, 1));

  const Padding2d p(1, 2, 3, 4);
  // The saved order is right, left, up, down, which differs from the constructor's. The length 16
  // is given because the literal contains zero bytes.
  EXPECT_EQ(bytesOf(p), std::string("\x02\0\0\0\x01\0\0\0\x03\0\0\0\x04\0\0\0", 16));
  Padding2d back;
  std::istringstream in(bytesOf(p));
  back.load(in);
  EXPECT_EQ(back, p);
  EXPECT_EQ(p.toString(VERBOSITY_REGULAR), "Padding-2d(left=1, right=2, up=3, down=4)");
  // The first index picks the dimension, 0 for up and down and 1 for left and right; the second
  // picks the side before or after.
  EXPECT_EQ((std::vector<int>{p.getPadding(0, 0), p.getPadding(0, 1), p.getPadding(1, 0), p.getPadding(1, 1)}),
            (std::vector<int>{3, 4, 1, 2}));
  // Ten bytes hold two whole values and half of the third, so an unchanged target shows that
  // values are not stored as they are read.
  std::istringstream shortIn(bytesOf(p).substr(0, 10));
  Padding2d target(5, 6, 7, 8);
  EXPECT_THROW(target.load(shortIn), std::runtime_error);
  EXPECT_EQ(target, Padding2d(5, 6, 7, 8));
}
