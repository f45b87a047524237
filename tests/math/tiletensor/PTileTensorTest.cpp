/*
 * Exercises a plaintext tile tensor while it is packed, asleep, saved and reloaded, in a small
 * mockup context. A TTEncoder fills the tensor at once or in a lazy mode, slotsOf reads the packed
 * tiles back for tile-by-tile comparison, and maxDiff compares decoded values with the input. A
 * sleeping tensor has to go through wakeup before its packed tiles can be read. Refusals are
 * matched by the text of the failed assertion or exception, so rewording a message in the library
 * breaks these tests.
 */
#include "norvanta/hebase/Encoder.h"
#include "norvanta/base/PrintOptions.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/ComplexTensor.h"
#include "norvanta/math/tiletensor/PTileTensor.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

#include "base/TestHelpers.h"
#include "math/tiletensor/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <sstream>
#include <sys/stat.h>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// Entry i of the result is the tile with flat index i, so two tensors of the same shape can be
// compared with ==. It reads packed tiles, so a sleeping tensor must be woken first.
std::vector<std::vector<double>> slotsOf(const PTileTensor& p)
{
  Encoder enc(p.getHeContext());
  std::vector<std::vector<double>> res;
  for (int i = 0; i < p.getNumUsedTiles(); ++i)
    res.push_back(enc.decodeDouble(p.getTileByFlatIndex(i)));
  return res;
}

TTDim complexPacked(int n, int t) { return TTDim(n, t, 1, false, false, true); }

} // namespace

// LAZY_ENCODING keeps the raw values: one tile on demand, all tiles on wakeup, and the
// same tiles after every sleep.
TEST(PTileTensorTest, LazyEncodingEncodesTilesOnDemand)
{
  // Neither shape is complete: {2, 4} gives only tile sizes and the -1 leaves a size open, so the
  // encoder completes them from the sizes of the values. In the real case 3x5 values in 2x4 tiles
  // take 2 * 2 = 4 tiles.
  const struct
  {
    const char* name;
    TTShape shape;
    std::vector<int> sizes;
  } cases[] = {
      {"real", TTShape({2, 4}), {3, 5}},
      {"complex", shapeOf({complexPacked(6, 2), TTDim(-1, 4)}), {6, 5}},
  };
  auto he = mockup(8);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DoubleTensor vals = counting(c.sizes);
    PTileTensor eager(*he);
    TTEncoder(*he).encode(eager, c.shape, vals, 3);
    // The tiles of the eager encoding are the reference for the on-demand tiles and for the tiles
    // after each wakeup.
    const auto expected = slotsOf(eager);

    PTileTensor lazy(*he);
    TTEncoder(*he, LAZY_ENCODING).encode(lazy, c.shape, vals, 3);
    EXPECT_TRUE(lazy.isSleeping());
    EXPECT_EQ(lazy.getChainIndex(), 3);
    EXPECT_LT(maxDiff(TTEncoder(*he).decodeDouble(lazy), vals), 1e-9);
    Encoder enc(*he);
    const int n = lazy.getNumUsedTiles();
    for (int i = 0; i < n; ++i) {
      auto tile = lazy.getTileByFlatIndexLazy(i, {});
      EXPECT_EQ(enc.decodeDouble(dynamic_cast<const PTile&>(*tile)), expected[i]);
      // The second argument multiplies the slots: {2, 0, 1} doubles slot 0, clears slot 1 and
      // keeps slot 2. Only the slots it names are checked.
      auto masked = lazy.getTileByFlatIndexLazy(i, {2, 0, 1});
      const auto m = enc.decodeDouble(dynamic_cast<const PTile&>(*masked));
      EXPECT_EQ(m[0], 2 * expected[i][0]);
      EXPECT_EQ(m[1], 0);
      EXPECT_EQ(m[2], expected[i][2]);
    }
    // Legal indices run from 0 to n - 1, so n is the first one refused.
    EXPECT_THROW(lazy.getTileByFlatIndexLazy(n, {}), std::invalid_argument);
    EXPECT_TRUE(lazy.isSleeping());

    // The wakeup rounds run on a copy, which leaves the original asleep for the save below.
    PTileTensor copy(lazy);
    // The second round would fail if sleep(false) dropped the raw values, as wakeup could not
    // encode the tiles again.
    for (int round = 0; round < 2; ++round) {
      copy.wakeup();
      ASSERT_TRUE(copy.isPackedTensor());
      EXPECT_EQ(slotsOf(copy), expected);
      EXPECT_EQ(copy.getTileByFlatIndex(0).getChainIndex(), 3);
      copy.sleep(false);
      EXPECT_TRUE(copy.isSleeping());
    }
    // A saved sleeping tensor keeps its raw values and wakes up after loading.
    std::stringstream buf;
    lazy.save(buf);
    PTileTensor loaded(*he);
    loaded.load(buf);
    // No tile exists yet, so the index can still change from 3 to 2 and wakeup encodes at the new
    // one.
    loaded.setChainIndex(2);
    loaded.wakeup();
    EXPECT_EQ(loaded.getTileByFlatIndex(0).getChainIndex(), 2);
    EXPECT_LT(maxDiff(TTEncoder(*he).decodeDouble(loaded), vals), 1e-9);
    // The last round left the copy asleep, and here sleep(true) raises no assertion. On the awake
    // tensor below the same call fails, because it demands LAZY_LOADING.
    EXPECT_EQ(assertionOf([&] { copy.sleep(true); }), "<no assertion>");
    copy.wakeup();
    EXPECT_EQ(assertionOf([&] { copy.sleep(true); }), "lazyMode == LAZY_LOADING");
  }
}

// In LAZY_LOADING the tiles themselves go to a file and wakeup reads them back. The file name must
// therefore be set before encoding, and the tiles keep the chain index they were written with.
TEST(PTileTensorTest, LazyLoadingThroughTheEncoder)
{
  TempDirs dirs;
  auto he = mockup(8);
  const DoubleTensor vals = counting({3, 5});
  PTileTensor p(*he);
  EXPECT_EQ(assertionOf([&] { TTEncoder(*he, LAZY_LOADING).encode(p, TTShape({2, 4}), vals); }),
            "!lazyLoadFile.empty()");
  EXPECT_FALSE(p.isPackedTensor());
  p.setLazyLoadFile(dirs.temp("p.bin"));
  TTEncoder(*he, LAZY_LOADING).encode(p, TTShape({2, 4}), vals, 4);
  EXPECT_TRUE(p.isSleeping());
  EXPECT_EQ(p.getChainIndex(), 4);
  // Masking the mode with 0777 leaves the permission bits, and 0600 means that only the owner may
  // read and write the file.
  struct stat st;
  ASSERT_EQ(::stat(dirs.temp("p.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THROW(p.getTileByFlatIndex(0), std::invalid_argument);
  p.wakeup();
  EXPECT_LT(maxDiff(TTEncoder(*he).decodeDouble(p), vals), 1e-9);
  p.sleep(false);
  // The file still holds tiles of chain index 4. Unlike LAZY_ENCODING, which encodes afresh,
  // wakeup compares the loaded index with the one set here, and 4 against 3 fails.
  p.setChainIndex(3);
  EXPECT_EQ(assertionOf([&] { p.wakeup(); }), "tmp.getChainIndex() == getChainIndex()");

  // Encrypting lazily puts the ciphertext to sleep; lazy encoding cannot encrypt.
  CTileTensor c(*he);
  c.setLazyLoadFile(dirs.temp("c.bin"));
  TTEncoder(*he, LAZY_LOADING).encodeEncrypt(c, TTShape({2, 4}), vals, 5);
  EXPECT_TRUE(c.isSleeping());
  EXPECT_EQ(c.getChainIndex(), 5);
  c.wakeup();
  EXPECT_LT(maxDiff(TTEncoder(*he).decryptDecodeDouble(c), vals), 1e-6);
  CTileTensor d(*he);
  EXPECT_EQ(assertionOf(
                [&] { TTEncoder(*he, LAZY_ENCODING).encodeEncrypt(d, TTShape({2, 4}), vals); }),
            "lazyMode == NONE || lazyMode == LAZY_LOADING");
  PTileTensor lazyEnc(*he);
  // The encryption below works from packed tiles, and this sleeping tensor has only raw values, so
  // it is refused as not packed.
  TTEncoder(*he, LAZY_ENCODING).encode(lazyEnc, TTShape({2, 4}), vals);
  EXPECT_EQ(errorOf([&] { TTEncoder(*he).encrypt(d, lazyEnc); }),
            "This tile tensor has not been packed");
}

// A tensor holds either real or complex raw values. The setter of the other kind refuses until
// clearRawData has been called, whichever kind came first.
TEST(PTileTensorTest, RawDataOfOneKindAtATime)
{
  auto he = mockup(8);
  PTileTensor p(*he);
  p.setRawData(counting({2, 2}));
  EXPECT_EQ(errorOf([&] { p.setRawDataComplex(ComplexTensor({2, 2})); }),
            "Can not set complex raw data when non-complex raw data is set");
  p.clearRawData();
  p.setRawDataComplex(ComplexTensor({2, 2}));
  EXPECT_EQ(errorOf([&] { p.setRawData(counting({2, 2})); }),
            "Can not set non-complex raw data when complex raw data is set");
}

// 10x3 values in 4x2 tiles give external sizes 3 and 2, that is six tiles, with the first
// dimension running fastest in the flat index. A slice picks from these tiles without moving
// elements between slots.
TEST(PTileTensorTest, SlicesTakeWholeTiles)
{
  auto he = mockup(8);
  TTEncoder enc(*he);
  const DoubleTensor vals = counting({10, 3});
  PTileTensor p(*he);
  enc.encode(p, TTShape({4, 2}), vals);
  const auto tiles = slotsOf(p);
  ASSERT_EQ(p.getShape().getExternalSizes(), (std::vector<int>{3, 2}));

  // Rows 4 to 7 fill the second tile along dimension 0, so the slice holds flat tiles 1 and 1 + 3
  // = 4.
  const PTileTensor s = p.getSlice(0, 4, 4);
  EXPECT_EQ(s.getShape().getDim(0).getOriginalSize(), 4);
  EXPECT_EQ(s.getShape().getExternalSizes(), (std::vector<int>{1, 2}));
  EXPECT_EQ(slotsOf(s), (std::vector<std::vector<double>>{tiles[1], tiles[4]}));
  EXPECT_FALSE(s.getShape().containsUnknownUnusedSlots());
  // Rows 4 to 8 need two tiles along dimension 0. The second one also holds row 9, which now lies
  // outside the slice, so the unused slots must be marked unknown.
  const PTileTensor u = p.getSlice(0, 4, 5);
  EXPECT_EQ(u.getShape().getExternalSizes(), (std::vector<int>{2, 2}));
  EXPECT_TRUE(u.getShape().getDim(0).getAreUnusedSlotsUnknown());
  // A negative dimension counts from the end: -1 is dimension 1 here.
  EXPECT_EQ(p.getSlice(-1, 0, 1).getShape().getDim(1).getOriginalSize(), 1);
  // One broken rule per entry: 2 is no multiple of the tile size 4, 8 + 4 runs past the 10 rows,
  // 10 is past the last row, and there is no dimension 2. Start 10 is no multiple of 4 either, so
  // the expected message also fixes that the range is checked first.
  const struct
  {
    int dim, start, depth;
    std::string error;
  } refused[] = {
      {0, 2, 4, "StartIndex must be a multiple of dim tile size"},
      {0, 8, 4, "Invalid sliceDepth"},
      {0, 10, 1, "Invalid startIndex"},
      {2, 0, 1, "Invalid dim"},
  };
  for (const auto& r : refused)
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { p.getSlice(r.dim, r.start, r.depth); }),
              r.error);

  // An interleaved slice keeps tiles holding elements beyond it: their slots are unknown.
  TTDim inter(10, 4);
  // Interleaving spreads neighbouring elements over different tiles, so the tiles that hold
  // elements 0 to 5 also hold later ones.
  inter.setInterleaved(true);
  PTileTensor q(*he);
  enc.encode(q, shapeOf({inter, TTDim(3, 2)}), vals);
  const PTileTensor qs = q.getSlice(0, 0, 6);
  EXPECT_TRUE(qs.getShape().getDim(0).getAreUnusedSlotsUnknown());
  // The integrity check must accept the leftover elements, since the shape declares those slots
  // unknown.
  EXPECT_LT(qs.assertIntegrity(1e-9), 1e-9);
  // A complete shape alone does not make a tensor packed: there are no tiles to slice yet.
  PTileTensor unpacked(*he, p.getShape());
  EXPECT_EQ(errorOf([&] { unpacked.getSlice(0, 0, 4); }), "This tile tensor has not been packed");
}

TEST(PTileTensorTest, RotationsChainIndicesAndTileVectors)
{
  auto he = mockup(8);
  TTEncoder enc(*he);
  PTileTensor p(*he);
  enc.encode(p, TTShape({4, 2}), counting({4, 2}), 4);
  const auto before = slotsOf(p);
  // The tile size along dimension 0 is 4, so rotating by 4 is a full turn and leaves the slots as
  // they were.
  p.rotateTilesAlongDim(0, 4);
  EXPECT_EQ(slotsOf(p), before);
  p.reduceChainIndex();
  EXPECT_EQ(p.getTileByFlatIndex(0).getChainIndex(), 3);
  EXPECT_EQ(p.getSetChainIndex(1).getChainIndex(), 1);

  // 4x2 values in a 4x2 tile make one tile, so 0 is the only legal index and both neighbours are
  // refused.
  for (int bad : {-1, 1})
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { p.getTileByFlatIndex(bad); }),
              "Accessing tensor by an illegal flat index " + std::to_string(bad));
  // 4 / 2 = 2 by 8 / 4 = 2 makes four tiles, one more than the vector below supplies.
  TTShape four({2, 4});
  four.setOriginalSizes({4, 8});
  EXPECT_NE(errorOf<std::invalid_argument>(
                [&] {
                  PTileTensor::internalCreateFromPTileVector(
                      *he, four, {PTile(*he), PTile(*he), PTile(*he)});
                })
                .find(" tiles. While the given vector is of size 3"),
            std::string::npos);
  // With tile sizes but no original sizes the number of tiles cannot be worked out, so the shape
  // is refused whatever the vector holds.
  EXPECT_EQ(errorOf<std::invalid_argument>(
                [&] {
                  PTileTensor::internalCreateFromPTileVector(*he, TTShape({2, 4}), {PTile(*he)});
                }),
            "Object must have a complete shape");
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { PTileTensor(*he, TTShape({2, 4})); }),
            "Object must have a complete shape");

  // A lazily encoded tensor takes a chain index while asleep and encodes at it.
  PTileTensor lazy(*he);
  TTEncoder(*he, LAZY_ENCODING).encode(lazy, TTShape({4, 2}), counting({4, 2}), 4);
  lazy.setChainIndex(5);
  EXPECT_EQ(lazy.getChainIndex(), 5);
  lazy.wakeup();
  EXPECT_EQ(lazy.getTileByFlatIndex(0).getChainIndex(), 5);
}

TEST(PTileTensorTest, IntegrityCheckFindsAChangedTile)
{
  auto he = mockup(8);
  TTEncoder enc(*he);
  PTileTensor p(*he);
  enc.encode(p, TTShape({4, 2}), counting({3, 2}));
  EXPECT_LT(p.assertIntegrity(1e-3), 1e-3);
  // The 3x2 values leave two of the eight slots unused. Writing 1 to 8 straight into the tile
  // fills these as well, while the shape still describes 3 rows in a tile of 4.
  enc.getEncoder().encode(p.getTileByFlatIndexImpl(0), std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(errorOf([&] { p.assertIntegrity(1e-3); }), "Tile tensor integrity check failed.");
  std::ostringstream out;
  p.debugPrint("p", VERBOSITY_LOW, out);
  // Each dimension prints as original size / tile size.
  EXPECT_EQ(out.str(), "PTileTensor p: [3/4, 2/2] packed=1\n");
}

TEST(PTileTensorTest, DemoTilesPrintBoxesOrValueLists)
{
  auto he = mockup(8);
  TTEncoder enc(*he);
  PTileTensor p(*he);
  enc.encode(p, TTShape({2, 4}), counting({3, 5}));
  getPrintOptions().ttDemoTiles = true;
  std::ostringstream boxed;
  p.debugPrint("p", VERBOSITY_REGULAR, boxed);
  // A tile of 128 slots is printed as a shortened list of values, where the 2x4 tiles are drawn as
  // an array.
  auto he128 = mockup(128);
  PTileTensor wide(*he128);
  TTEncoder(*he128).encode(wide, TTShape({1, 128}), counting({2, 3}));
  std::ostringstream listed;
  wide.debugPrint("w", VERBOSITY_REGULAR, listed);
  // The print options are shared by the whole process, so the flag is put back before the checks
  // and before the plain print below.
  getPrintOptions().ttDemoTiles = false;
  EXPECT_NE(boxed.str().find("Tile array:"), std::string::npos) << boxed.str();
  EXPECT_NE(boxed.str().find("Tile[1,1]"), std::string::npos) << boxed.str();
  EXPECT_NE(listed.str().find("Tiles:"), std::string::npos) << listed.str();
  EXPECT_NE(listed.str().find(" ... "), std::string::npos) << listed.str();
  std::ostringstream plain;
  p.debugPrint("p", VERBOSITY_REGULAR, plain);
  EXPECT_EQ(plain.str().find("Tile array:"), std::string::npos);
}

// A sleeping LAZY_ENCODING operand hands each tile to the arithmetic on demand and
// stays asleep.
TEST(PTileTensorTest, ALazilyEncodedOperandTakesPartInArithmetic)
{
  auto he = mockup(8);
  TTEncoder enc(*he);
  const DoubleTensor x = counting({5, 3});
  const DoubleTensor y = counting({5, 3}, 0.5);
  CTileTensor c(*he);
  enc.encodeEncrypt(c, TTShape({4, 2}), x);
  PTileTensor lazy(*he);
  // The operand takes the chain index of the ciphertext, so that its tiles are encoded to match
  // it.
  TTEncoder(*he, LAZY_ENCODING).encode(lazy, TTShape({4, 2}), y, c.getChainIndex());
  c.multiplyPlain(lazy);
  c.addPlain(lazy);
  EXPECT_TRUE(lazy.isSleeping());
  // Same order as above: the product first, then the sum, giving x * y + y.
  DoubleTensor expected = x;
  expected.elementMultiply(y);
  expected.elementAdd(y);
  EXPECT_LT(maxDiff(enc.decryptDecodeDouble(c), expected), 1e-6);
}

// Assignments of a tensor to itself keep everything: the tiles, the raw values of a lazy
// encoding and its shape.
TEST(PTileTensorTest, AssigningATensorToItselfKeepsIt)
{
  auto he = mockup(8);
  PTileTensor packed(*he);
  TTEncoder(*he).encode(packed, TTShape({4, 2}), counting({8, 6}));
  PTileTensor lazy(*he);
  TTEncoder(*he, LAZY_ENCODING).encode(lazy, TTShape({4, 2}), counting({8, 6}), 3);
  const auto tiles = slotsOf(packed);
  // The lazy tensor is encoded at chain index 3 and the packed one at the default, yet their
  // decoded slots must agree, so one reference serves both.
  for (PTileTensor* t : {&packed, &lazy}) {
    PTileTensor& alias = *t;
    // A copy made before the assignments, so that it cannot change along with the tensor.
    const TTShape shape = t->getShape();
    *t = alias;
    *t = std::move(alias);
    EXPECT_EQ(t->getShape(), shape);
    t->wakeup();
    EXPECT_EQ(slotsOf(*t), tiles);
  }
}
