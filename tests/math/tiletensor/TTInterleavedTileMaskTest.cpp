#include "norvanta/math/tiletensor/TTConvConfig.h"
#include "norvanta/math/tiletensor/TTInterleavedTileMask.h"

#include "math/tiletensor/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <numeric>
#include <sstream>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// Six rows over two interleaved tiles of 4 slots, four columns in one tile, a 3 x 3 window:
// an output of 4 x 2 over 16-slot tiles.
struct Fixture
{
  std::unique_ptr<MockupContext> he = mockup(16);
  TTShape in = shapeOf({TTDim(1, 1), interleavedDim(6, 4), interleavedDim(4, 4), TTDim(1, 1)});
  TTConvConfig config{*he, in, 1, false};
  TTShape out;

  Fixture()
  {
    config.imageDims[0].filterSize = 3;
    config.imageDims[1].filterSize = 3;
    config.setDefaultDims(true);
    config.finalize();
    out = config.computeOutputDimensions(in);
  }

  // Ones over all tiles of the output for one filter offset.
  int validSlots(const TTInterleavedTileMask& mask, int rowOffset, int colOffset, bool& anyZero)
  {
    int total = 0;
    anyZero = false;
    for (int t = 0; t < out.getNumUsedTiles(); ++t) {
      std::vector<int> m;
      anyZero = mask.genMask(m, rowOffset, colOffset, t) || anyZero;
      EXPECT_EQ(m.size(), 16u);
      total += std::accumulate(m.begin(), m.end(), 0);
    }
    return total;
  }
};

} // namespace

TEST(TTInterleavedTileMaskTest, ValidSlotsFollowOutputPaddingAndInternalStrides)
{
  Fixture f;
  ASSERT_EQ(f.out.getDim(1).getOriginalSize(), 4);
  ASSERT_EQ(f.out.getDim(1).getExternalSize(), 2);
  TTInterleavedTileMask mask(f.config);
  mask.init(f.out);
  bool anyZero = false;
  // Inside the window every existing output position is valid, the unused slots not.
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      EXPECT_EQ(f.validSlots(mask, r, c, anyZero), 4 * 2) << r << "," << c;
      EXPECT_TRUE(anyZero);
    }
  // A filter row inside the top padding loses output row 0; the bottom one the last row.
  EXPECT_EQ(f.validSlots(mask, -1, 0, anyZero), 3 * 2);
  EXPECT_EQ(f.validSlots(mask, 3, 0, anyZero), 3 * 2);
  EXPECT_EQ(f.validSlots(mask, 0, -2, anyZero), 0);

  // Row 0 is held by slot 0 of tile 0: zeroed by the negative offset.
  std::vector<int> m;
  mask.genMask(m, -1, 0, 0);
  EXPECT_EQ(m[0], 0);
  mask.genMask(m, 0, 0, 0);
  EXPECT_EQ(m[0], 1);

  // Internal stride 2 on the rows keeps the even output rows only.
  f.config.imageDims[0].internalStride = 2;
  TTInterleavedTileMask strided(f.config);
  strided.init(f.out);
  EXPECT_EQ(f.validSlots(strided, 0, 0, anyZero), 2 * 2);
  EXPECT_THROW(strided.genMask(m, 0, 0, f.out.getNumUsedTiles()), std::out_of_range);
}

TEST(TTInterleavedTileMaskTest, PrintsBothTables)
{
  auto he = mockup(1);
  TTShape in = shapeOf({TTDim(2, 1), TTDim(3, 1)});
  TTConvConfig config(*he, in, 0, false);
  config.setDims(0, 1, -1, {});
  TTInterleavedTileMask mask(config);
  mask.init(in);
  std::ostringstream os;
  mask.debugPrint("m", VERBOSITY_REGULAR, os);
  EXPECT_EQ(os.str(), "InterleavedTileMask m:First tile: \n\t0,0\nOffsets: \n\t0,0\n\t1,0\n\t0,1\n"
                      "\t1,1\n\t0,2\n\t1,2\n");
  std::ostringstream none;
  mask.debugPrint("m", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");
}
