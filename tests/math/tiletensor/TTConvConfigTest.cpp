/*
 * Checks the settings of a tile tensor convolution, from the choice of dimensions through to the
 * output shape. Setters and public fields collect the settings, and finalize checks them and
 * derives output sizes, rotation offsets and the filter and bias shapes. It has to run again after
 * a change before the derived values are read. Input validation, output dimensions, masks and the
 * splitting of dimensions are then checked on a finalized configuration, whereas physical padding
 * is a static check on a shape alone.
 */
#include "norvanta/math/tiletensor/TTConvConfig.h"

#include "math/tiletensor/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// [channels, rows~, cols~, *filters] as setDefaultDims(true) expects.
TTShape imageShape(int channels, int tc, int rows, int tr, int cols, int tcols, int tf)
{
  // The filters dimension has size 1 duplicated over its whole tile, so that each filter can work
  // on its own copy of the image.
  return shapeOf({TTDim(channels, tc), interleavedDim(rows, tr), interleavedDim(cols, tcols),
                  TTDim(1, tf, tf)});
}

// Returns a configuration that is not finalized, so tests can still change strides or padding
// before they call finalize.
TTConvConfig convConfig(const HeContext& he, const TTShape& in, int filters, bool biases,
                        int window = 3)
{
  TTConvConfig c(he, in, filters, biases);
  c.imageDims[0].filterSize = window;
  c.imageDims[1].filterSize = window;
  c.setDefaultDims(true);
  return c;
}

} // namespace

TEST(TTConvConfigTest, SettersChainAndStridesMustBePositive)
{
  auto he = mockup(16);
  TTConvConfig c(*he);
  EXPECT_TRUE(c.sumOverChannels);
  EXPECT_EQ(c.numFilters, -1);
  // The flag moves channels and filters between the two ends: channels at 0 and filters at 3 when
  // true, the reverse when false. Rows and columns stay at 1 and 2.
  c.setDefaultDims(true);
  EXPECT_EQ(c.imageDims[0].dim, 1);
  EXPECT_EQ(c.imageDims[1].dim, 2);
  EXPECT_EQ(c.filtersDim, 3);
  EXPECT_EQ(c.channelDims, std::vector<int>{0});
  c.setDefaultDims(false);
  EXPECT_EQ(c.filtersDim, 0);
  EXPECT_EQ(c.channelDims, std::vector<int>{3});
  EXPECT_TRUE(c.isImageDim(1));
  EXPECT_TRUE(c.isChannelDim(3));
  EXPECT_FALSE(c.isBatchDim(0));
  // A dimension with no other role counts as a batch dimension, even an index beyond the four
  // default ones.
  EXPECT_TRUE(c.isBatchDim(4));

  EXPECT_EQ(&c.setStrides(2, 3).setInternalStrides(1, 2), &c);
  // One bad value refuses the pair. Had the valid 2 been stored on the way, the column stride
  // below would no longer be 3.
  EXPECT_EQ(errorOf([&] { c.setStrides(0, 2); }), "Invalid strides 0,2");
  EXPECT_EQ(errorOf([&] { c.setInternalStrides(-1, 1); }), "Invalid strides -1,1");
  // Nothing stored by the refused calls.
  EXPECT_EQ(c.imageDims[0].stride, 2);
  EXPECT_EQ(c.imageDims[1].stride, 3);
  EXPECT_EQ(c.imageDims[0].internalStride, 1);
  EXPECT_EQ(c.imageDims[1].internalStride, 2);
  // With 0 filters the constructor turns off summing over channels, which is on by default.
  EXPECT_FALSE(TTConvConfig(*he, TTShape(), 0, false).sumOverChannels);
}

TEST(TTConvConfigTest, FinalizeDerivesOutputSizesAndShapes)
{
  auto he = mockup(16);
  TTConvConfig c = convConfig(*he, imageShape(2, 2, 28, 32, 4, 4, 16), 16, true);
  c.setStrides(2, 1).setInternalStrides(2, 1);
  c.finalize();
  // (28 - 3) / 2 + 1 = 13 rows, rounding the division down. The internal stride of 2 then keeps
  // every second one, ceil(13 / 2) = 7.
  EXPECT_EQ(c.imageDims[0].outputSize, 13);
  EXPECT_EQ(c.imageDims[0].internalStridedOutputSize, 7);
  // The offset is the product of the tile sizes after the dimension: 4 * 16 for rows and 16 for
  // columns.
  EXPECT_EQ(c.imageDims[0].rotateOffset, 4 * 16);
  EXPECT_EQ(c.imageDims[1].rotateOffset, 16);
  // The last two amounts pad the rows, so 28 + 2 gives (30 - 3) / 2 + 1 = 14 rows, and half of
  // them is still 7.
  c.setPadding(Padding2d(0, 0, 1, 1));
  c.finalize();
  EXPECT_EQ(c.imageDims[0].outputSize, 14);
  EXPECT_EQ(c.imageDims[0].internalStridedOutputSize, 7);

  ASSERT_TRUE(c.filterShape.has_value());
  // The order is window rows, window columns, channels, image rows, image columns, filters. Tile
  // size 1 in the first two gives each window position tiles of its own, and the duplicated image
  // dimensions repeat a weight across the image.
  const TTShape& f = *c.filterShape;
  ASSERT_EQ(f.getNumDims(), 6);
  EXPECT_EQ(f.getDim(0), TTDim(3, 1));
  EXPECT_EQ(f.getDim(1), TTDim(3, 1));
  EXPECT_EQ(f.getDim(2), TTDim(2, 2));
  for (int d : {3, 4}) {
    EXPECT_EQ(f.getDim(d).getOriginalSize(), 1);
    EXPECT_TRUE(f.getDim(d).isFullyDuplicated());
    EXPECT_TRUE(f.getDim(d).isInterleaved());
  }
  EXPECT_EQ(f.getDim(5), TTDim(16, 16));

  ASSERT_TRUE(c.biasShape.has_value());
  // The bias keeps the four dimensions of the input, with one value per filter in the last.
  const TTShape& b = *c.biasShape;
  ASSERT_EQ(b.getNumDims(), 4);
  EXPECT_EQ(b.getDim(3), TTDim(16, 16));
  EXPECT_TRUE(b.getDim(0).isFullyDuplicated());
  EXPECT_TRUE(b.getDim(1).isInterleaved());
}

TEST(TTConvConfigTest, FinalizeRefusesInconsistentSettingsAndKeepsTheConfiguration)
{
  auto he = mockup(16);
  const TTShape in = imageShape(2, 2, 8, 4, 8, 4, 2);
  struct Case
  {
    std::string name;
    std::function<void(TTConvConfig&)> set;
    std::string message;
  };
  const std::vector<Case> cases{
      {"rows unset", [](TTConvConfig& c) { c.setDims(-1, 2, 3, {0}); },
       "Input image dimensions not set"},
      {"filters dim outside", [](TTConvConfig& c) { c.setDims(1, 2, 7, {0}); },
       "Filters dimension 7 is out of range for this shape"},
      {"no channels", [](TTConvConfig& c) { c.setDims(1, 2, 3, {}); },
       "sumOverChannels is true, but no channel dimensions specified"},
      {"repeated", [](TTConvConfig& c) { c.setDims(1, 2, 0, {0}); },
       "In the configured dimensions this dimension appears more than once: 0"},
      {"internal stride above tile", [](TTConvConfig& c) { c.setInternalStrides(8, 1); },
       "Internal stride 8 must divide tile size, or be larger than the tile size"},
      // Padding2d refuses a negative amount where it is given; its public fields do not.
      {"negative padding",
       [](TTConvConfig& c) {
         Padding2d negative;
         negative.left = -1;
         c.setPadding(negative);
       },
       "Illegal negative padding sizes"},
      {"padding as large as window", [](TTConvConfig& c) { c.setPadding(Padding2d(0, 0, 3, 0)); },
       "Padding is larger or equal the filter size. Padding="},
      {"window never set",
       [](TTConvConfig& c) {
         // An unset window is caught by the padding check, because even a padding of 0 is not
         // below -1.
         c.imageDims[0].filterSize = -1;
         c.imageDims[1].filterSize = -1;
       },
       "Padding is larger or equal the filter size. Padding="},
      {"on the fly without lazy mode",
       [](TTConvConfig& c) { c.setEncodeOnTheFly(true).setEncrypted(false); },
       "Cannot encode-on-the fly when lazy-mode is off"},
      {"on the fly with encrypted filters",
       [](TTConvConfig& c) { c.setEncodeOnTheFly(true).setLazyMode(LAZY_ENCODING, "", ""); },
       "Cannot encode on the fly with encrypted filters"},
  };
  for (const Case& tc : cases) {
    // Each case starts from a configuration that finalize accepts, so the one edit is what causes
    // the refusal.
    TTConvConfig c = convConfig(*he, in, 2, false);
    c.finalize();
    const TTConvConfig before = c;
    tc.set(c);
    // Copied after the edit, so the comparison shows only what the refused finalize itself
    // changed.
    TTConvConfig changed = c;
    const std::string msg = errorOf([&] { c.finalize(); });
    // Compares the start of the message, since some texts go on with the offending values.
    EXPECT_EQ(msg.substr(0, tc.message.size()), tc.message) << tc.name;
    EXPECT_TRUE(c == changed) << tc.name << ": a refused finalize changed the configuration";
  }
  TTConvConfig noFilters = convConfig(*he, in, 0, true);
  noFilters.setSumOverChannels(false);
  EXPECT_EQ(errorOf([&] { noFilters.finalize(); }), "Can't supply bias without filters");
  // The accepted counterpart to the internal stride case: 2 divides the tile size 4.
  TTConvConfig ok = convConfig(*he, in, 2, false);
  ok.setInternalStrides(2, 1);
  EXPECT_NO_THROW(ok.finalize());
}

TEST(TTConvConfigTest, SavedAndLoadedConfigurationCompareEqual)
{
  auto he = mockup(16);
  TTConvConfig c = convConfig(*he, imageShape(2, 2, 8, 4, 8, 4, 2), 2, true);
  // The file name of 10240 characters is the longest the loader accepts.
  c.setPadding(Padding2d(1, 0, 1, 2))
      .setChainIndices(3, 2)
      .setAllInterleaved(true)
      .setEncrypted(false)
      .setLazyMode(LAZY_ENCODING, std::string(10240, 'f'), "b")
      .setEncodeOnTheFly(true);
  c.finalize();
  std::stringstream ss;
  const std::streamoff written = c.save(ss);
  TTConvConfig loaded(*he);
  EXPECT_EQ(loaded.load(ss), written);
  EXPECT_TRUE(loaded == c);
  // The flag differs between the two objects although they compare equal, so equality does not
  // take it into account.
  EXPECT_TRUE(loaded.lazyFilesFromSavedData());
  EXPECT_FALSE(c.lazyFilesFromSavedData());

  // One character more than the loader admits: refused, the target unchanged.
  c.setLazyMode(LAZY_ENCODING, std::string(10241, 'f'), "b");
  std::stringstream longName;
  // Saving does not check the length of the name; the limit applies on loading.
  c.save(longName);
  // The same target goes through all the refused loads below and must equal the untouched copy
  // after each.
  TTConvConfig target(*he);
  const TTConvConfig fresh = target;
  EXPECT_THROW(target.load(longName), std::runtime_error);
  EXPECT_TRUE(target == fresh);
  // A saved stride of 0 (which the convolution would divide by) is refused.
  TTConvConfig zero = loaded;
  // Written to the field directly, because setInternalStrides refuses 0.
  zero.imageDims[1].internalStride = 0;
  std::stringstream zeroStride;
  zero.save(zeroStride);
  EXPECT_THROW(target.load(zeroStride), std::runtime_error);
  EXPECT_TRUE(target == fresh);
  // A short form is refused as well.
  std::stringstream full;
  loaded.save(full);
  std::stringstream cut(full.str().substr(0, full.str().size() - 3));
  EXPECT_THROW(target.load(cut), std::runtime_error);
  EXPECT_TRUE(target == fresh);
}

TEST(TTConvConfigTest, InputShapeValidation)
{
  auto he = mockup(16);
  const TTShape in = imageShape(2, 2, 8, 4, 8, 4, 2);
  TTConvConfig c = convConfig(*he, in, 2, false);
  c.finalize();
  EXPECT_NO_THROW(c.validateInputShape(in));
  EXPECT_EQ(errorOf([&] { c.validateInputShape(shapeOf({TTDim(2, 2), interleavedDim(8, 4)})); }),
            "Expecting convolution input shape with 4 dimensions");
  // From here each variant changes one property of a valid input, so that a single rule is broken
  // at a time.
  TTShape plainRows = in;
  plainRows.getDim(1).setInterleaved(false);
  EXPECT_EQ(errorOf([&] { c.validateInputShape(plainRows); }),
            "Row and col dimensions must be interleaved");
  TTShape otherTile = in;
  // A result of 0 from rfind with position 0 means that the message starts with this text.
  otherTile.getDim(0).setTileSize(4);
  EXPECT_EQ(errorOf([&] { c.validateInputShape(otherTile); })
                .rfind("Tile sizes of input shape mismatches", 0),
            0u);
  TTShape filterNotDup = in;
  // The tile size is still 2, so the tile size check passes and only the missing duplication is
  // reported.
  filterNotDup.getDim(3) = TTDim(1, 2);
  EXPECT_EQ(errorOf([&] { c.validateInputShape(filterNotDup); }),
            "Filter dimension must be fully duplicated to handle multiple filters");
  TTShape otherChannels = in;
  otherChannels.getDim(0) = TTDim(1, 2);
  EXPECT_EQ(errorOf([&] { c.validateInputShape(otherChannels); }),
            "Channel dimensions must be equal to those supplied in configuration.");

  // Rows of external size 3 (10 rows in tiles of 4) with stride 2.
  TTConvConfig s = convConfig(*he, imageShape(2, 2, 10, 4, 8, 4, 2), 2, false);
  // Finalize accepts this stride. The external size is checked only against an input shape, where
  // 2 does not divide 3.
  s.setStrides(2, 1);
  s.finalize();
  EXPECT_EQ(errorOf([&] { s.validateInputShape(s.inputShape); })
                .rfind("Interleaved convolution: stride 2 must divide the external size", 0),
            0u);
  EXPECT_TRUE(TTConvConfig::dimMatchesStride(TTDim(10, 4), 3));
  EXPECT_FALSE(TTConvConfig::dimMatchesStride(TTDim(10, 4), 2));
  // Here stride 3 is accepted although it does not divide the external size 16. Each tile holds a
  // single element along this dimension.
  TTDim wide(10, 1);
  wide.setInterleaved(true, 16);
  EXPECT_TRUE(TTConvConfig::dimMatchesStride(wide, 3));

  // 8 rows in tiles of 4 have external size 2, and 2 / 1 = 2. Internal strides require that
  // quotient to be 1.
  TTConvConfig is = convConfig(*he, in, 2, false);
  is.setInternalStrides(2, 1);
  is.finalize();
  EXPECT_EQ(errorOf([&] { is.validateInputShape(in); }),
            "The external size 2 divided by the stride 1 must be 1 because there are internal "
            "strides 2");
}

TEST(TTConvConfigTest, OutputDimensionsAndMasks)
{
  auto he = mockup(16);
  const TTShape in = imageShape(1, 1, 28, 32, 4, 4, 1);
  TTConvConfig c = convConfig(*he, in, 1, false);
  c.finalize();
  // A window of 3 turns 28 rows into 26. Without masks the slots after them keep leftovers, which
  // is why the output marks them unknown.
  EXPECT_FALSE(c.needMasks(in));
  TTShape out = c.computeOutputDimensions(in);
  EXPECT_EQ(out.getDim(1).getOriginalSize(), 26);
  EXPECT_EQ(out.getDim(1).getExternalSize(), 1);
  EXPECT_TRUE(out.getDim(1).getAreUnusedSlotsUnknown());

  c.setInternalStrides(2, 1);
  c.finalize();
  // Internal strides need masks, and the unused slots are then known. The original size stays 26,
  // not the 13 that remain after the internal stride.
  EXPECT_TRUE(c.needMasks(in));
  out = c.computeOutputDimensions(in);
  EXPECT_EQ(out.getDim(1).getOriginalSize(), 26);
  EXPECT_FALSE(out.getDim(1).getAreUnusedSlotsUnknown());

  // A padding that would grow the image.
  TTConvConfig grow = convConfig(*he, imageShape(1, 1, 2, 2, 2, 2, 1), 1, false, 2);
  grow.setPadding(Padding2d(1, 1, 1, 1));
  grow.finalize();
  // The position found must equal the length of the text expected before it, which fixes the whole
  // start of the message, including the printed padding and the dimension.
  EXPECT_EQ(errorOf([&] { grow.computeOutputDimensions(grow.inputShape); })
                .find("is causing image size to increase from 2 to 3"),
            std::string("Padding ").size() +
                Padding2d(1, 1, 1, 1).toString(VERBOSITY_REGULAR).size() +
                std::string(" for convolution on dim 1 ").size());
}

TEST(TTConvConfigTest, PhysicalPadding)
{
  auto he = mockup(16);
  std::string reason;
  // The row padding is 2 and 1. The shape must offer the larger amount, 2, not the sum 3: 30 rows
  // in a tile of 32 leave exactly 2 free slots, while 31 leave only 1.
  const Padding2d pad(0, 0, 2, 1);
  TTShape rows30 = shapeOf({interleavedDim(30, 32), interleavedDim(4, 4)});
  TTShape rows31 = shapeOf({interleavedDim(31, 32), interleavedDim(4, 4)});
  EXPECT_TRUE(TTConvConfig::supportsPhysicalPadding(rows30, pad, 0, 1, true, reason));
  EXPECT_FALSE(TTConvConfig::supportsPhysicalPadding(rows31, pad, 0, 1, true, reason));
  EXPECT_EQ(reason.rfind("In dimension X : Filter requires padding of 2 while input supports "
                         "only padding of 1. inputShape=",
                         0),
            0u);
  TTShape unknown = rows30;
  // Physical padding relies on the free slots holding zeros, so unknown slots rule it out. A
  // padding of zero reads none of them and is still accepted.
  unknown.getDim(0).setAreUnusedSlotsUnknown(true);
  EXPECT_TRUE(TTConvConfig::supportsPhysicalPadding(unknown, Padding2d(), 0, 1));
  EXPECT_FALSE(TTConvConfig::supportsPhysicalPadding(unknown, pad, 0, 1, true, reason));
  EXPECT_EQ(reason.rfind("Cannot rely on padding if input has unknowns.", 0), 0u);
}

TEST(TTConvConfigTest, SplitForInternalStrides)
{
  auto he = mockup(16);
  const TTShape in = imageShape(2, 2, 8, 8, 4, 4, 2);
  TTConvConfig c = convConfig(*he, in, 2, false);
  c.finalize();
  TTShape same = in;
  // The map leads from old to new dimension indices. Without internal strides nothing is split, so
  // each index maps to itself.
  const std::map<int, int> identity = c.splitShapeDueToInternalStrides(same);
  EXPECT_EQ(same, in);
  EXPECT_EQ(identity, (std::map<int, int>{{0, 0}, {1, 1}, {2, 2}, {3, 3}}));

  // Finalize must run again, as the split reads the internal strided output size derived there: 8
  // - 3 + 1 = 6 rows, and 6 / 2 = 3.
  c.setInternalStrides(2, 1);
  c.finalize();
  TTShape split = in;
  const std::map<int, int> map = c.splitShapeDueToInternalStrides(split);
  // Rows and columns each gain an extra dimension right after them, which moves columns from 2 to
  // 3 and filters from 3 to 5.
  EXPECT_EQ(map, (std::map<int, int>{{0, 0}, {1, 1}, {2, 3}, {3, 5}}));
  ASSERT_EQ(split.getNumDims(), 6);
  // The row tile of 8 splits into 4 * 2, with the internal stride as the tile size of the added
  // dimension.
  EXPECT_EQ(split.getDim(1).getTileSize(), 4);
  EXPECT_EQ(split.getDim(1).getOriginalSize(), c.imageDims[0].internalStridedOutputSize);
  EXPECT_EQ(split.getDim(2).getTileSize(), 2);
  EXPECT_EQ(split.getDim(3), in.getDim(2));
  // Columns have internal stride 1, so their added dimension has tile size 1 and the column
  // dimension itself is unchanged.
  EXPECT_EQ(split.getDim(4).getTileSize(), 1);
  EXPECT_EQ(split.getDim(5), in.getDim(3));
}
