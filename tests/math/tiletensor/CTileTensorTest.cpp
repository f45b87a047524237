/*
 * Exercises the encrypted tile tensor as a whole: element-wise arithmetic with broadcasting, chain
 * index handling, re-encryption, bootstrapping, sleeping in a file, building from tiles, moving
 * and printing. Arithmetic tests encrypt known values, apply an operation, decrypt, and compare
 * with the plain result. Tests of refusals compare messages, and several also compare the tensor's
 * bytes, because an operation has to check its operands before it changes anything. Two settings
 * outlive a test unless restored: the internal flags and the OpenMP thread count.
 */
#include "norvanta/hebase/Encoder.h"
#include "norvanta/base/InternalFlags.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/PTileTensor.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

#include "base/TestHelpers.h"
#include "math/tiletensor/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <omp.h>
#include <sstream>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// a(i, j) op b(i, j or 0).
DoubleTensor broadcast(const DoubleTensor& a, const DoubleTensor& b,
                       const std::function<double(double, double)>& op)
{
  // The modulo sends the index into an operand of size 1 to 0, on either side. Sizes have to be
  // equal or 1: 4 against 2 would silently repeat the smaller one.
  const int rows = std::max(a.getDimSize(0), b.getDimSize(0));
  const int cols = std::max(a.getDimSize(1), b.getDimSize(1));
  DoubleTensor res(std::vector<int>{rows, cols});
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j)
      res.at(i, j) = op(a.at(i % a.getDimSize(0), j % a.getDimSize(1)),
                        b.at(i % b.getDimSize(0), j % b.getDimSize(1)));
  return res;
}

} // namespace

// (2, 3) tiles against (2, 1) tiles with a fully duplicated second dimension, both ways.
TEST(CTileTensorTest, AddBroadcastsOverOneTileDimensions)
{
  auto he = mockup(8);
  TTEncoder enc(*he);
  const DoubleTensor big = counting({8, 6});
  const DoubleTensor col = counting({8, 1}, 100);
  const TTShape bigShape({4, 2});
  const TTShape colShape = shapeOf({TTDim(-1, 4), duplicatedDim(2)});
  const DoubleTensor expected = broadcast(big, col, std::plus<double>());

  CTileTensor a = encrypted(*he, bigShape, big);
  const CTileTensor b = encrypted(*he, colShape, col);
  // The checks below prove broadcasting only if the operand really has one tile where the other
  // has three, hence the ASSERT.
  ASSERT_EQ(b.getShape().getExternalSizes(), (std::vector<int>{2, 1}));
  a.add(b);
  EXPECT_EQ(a.getShape().getExternalSizes(), (std::vector<int>{2, 3}));
  EXPECT_LT(maxDiff(enc.decryptDecodeDouble(a), expected), 1e-6);

  CTileTensor c = encrypted(*he, colShape, col);
  // Now the receiver is the smaller side: it has to grow from 2 tiles to 6 and take over the
  // larger external sizes.
  c.add(encrypted(*he, bigShape, big));
  EXPECT_EQ(c.getNumUsedTiles(), 6);
  EXPECT_EQ(c.getShape().getExternalSizes(), (std::vector<int>{2, 3}));
  EXPECT_LT(maxDiff(enc.decryptDecodeDouble(c), expected), 1e-6);
}

TEST(CTileTensorTest, ElementWiseOperationsMatchThePlainComputation)
{
  auto he = mockup(8);
  TTEncoder enc(*he);
  const TTShape shape({4, 2});
  // 5 x 3 over tiles of 4 x 2 leaves padding in both dimensions, three rows and one column, so an
  // operation that dirties unused slots without flagging them can be caught by assertIntegrity.
  const DoubleTensor x = counting({5, 3});
  const DoubleTensor y = counting({5, 3}, 0.5);
  const CTileTensor cx = encrypted(*he, shape, x);
  const CTileTensor cy = encrypted(*he, shape, y);
  PTileTensor py(*he);
  enc.encode(py, shape, y);
  auto each = [](const DoubleTensor& t, const std::function<double(double)>& f) {
    DoubleTensor r = t;
    for (int k = 0; k < r.size(); ++k)
      r.at(k) = f(t.at(k));
    return r;
  };
  // The entries differ in how the operand arrives: encrypted, encoded, through the general
  // dispatch, as a scalar, or as the receiver itself. In the last kind the operand changes while
  // it is being read, so a tile must not be overwritten before its old value has been used.
  const struct
  {
    const char* name;
    std::function<void(CTileTensor&)> op;
    DoubleTensor expected;
  } cases[] = {
      {"add", [&](CTileTensor& c) { c.add(cy); }, broadcast(x, y, std::plus<double>())},
      {"sub", [&](CTileTensor& c) { c.sub(cy); }, broadcast(x, y, std::minus<double>())},
      {"multiply", [&](CTileTensor& c) { c.multiply(cy); },
       broadcast(x, y, std::multiplies<double>())},
      {"addPlain", [&](CTileTensor& c) { c.addPlain(py); }, broadcast(x, y, std::plus<double>())},
      {"subPlain", [&](CTileTensor& c) { c.subPlain(py); }, broadcast(x, y, std::minus<double>())},
      {"multiplyPlain", [&](CTileTensor& c) { c.multiplyPlain(py); },
       broadcast(x, y, std::multiplies<double>())},
      {"plain operand dispatch", [&](CTileTensor& c) { c.multiplyTileTensor(py); },
       broadcast(x, y, std::multiplies<double>())},
      {"cipher operand dispatch", [&](CTileTensor& c) { c.subTileTensor(cy); },
       broadcast(x, y, std::minus<double>())},
      {"plain getAdd", [&](CTileTensor& c) { c = py.getAdd(c); },
       broadcast(x, y, std::plus<double>())},
      {"square", [&](CTileTensor& c) { c.square(); }, each(x, [](double v) { return v * v; })},
      {"add itself", [&](CTileTensor& c) { c.add(c); }, each(x, [](double v) { return 2 * v; })},
      {"multiply itself", [&](CTileTensor& c) { c.multiply(c); },
       each(x, [](double v) { return v * v; })},
      {"negate", [&](CTileTensor& c) { c.negate(); }, each(x, [](double v) { return -v; })},
      {"multiplyScalar(double)", [&](CTileTensor& c) { c.multiplyScalar(2.5); },
       each(x, [](double v) { return 2.5 * v; })},
      {"multiplyScalar(int)", [&](CTileTensor& c) { c.multiplyScalar(3); },
       each(x, [](double v) { return 3 * v; })},
      {"addScalar", [&](CTileTensor& c) { c.addScalar(1.5, true); },
       each(x, [](double v) { return v + 1.5; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new copy for each case keeps values and spent levels from piling up across the table.
    CTileTensor t(cx);
    c.op(t);
    EXPECT_LT(maxDiff(enc.decryptDecodeDouble(t), c.expected), 1e-6);
    EXPECT_LT(t.assertIntegrity(1e-6), 1e-6);
  }
  const CTileTensor sum = cx.getAdd(cy);
  EXPECT_LT(maxDiff(enc.decryptDecodeDouble(cx), x), 1e-9);
  EXPECT_LT(maxDiff(enc.decryptDecodeDouble(sum), broadcast(x, y, std::plus<double>())), 1e-6);
}

// Check before change: every refused operation leaves both tensors as they were.
TEST(CTileTensorTest, ARefusedOperationLeavesBothTensorsAsTheyWere)
{
  auto he = mockup(8);
  auto other = mockup(8);
  const DoubleTensor x = counting({5, 3});
  CTileTensor a = encrypted(*he, TTShape({4, 2}), x);
  // Both layouts fill 8 slots, but 4 x 2 and 2 x 4 put the same element in different slots, so
  // combining them slot by slot would be meaningless. The foreign tensor matches in layout and
  // values and differs just in its context.
  const CTileTensor wrongTiles = encrypted(*he, TTShape({2, 4}), x);
  const CTileTensor foreign = encrypted(*other, TTShape({4, 2}), x);
  // The shape fits, so the missing content is the one reason left to refuse this operand.
  const PTileTensor unencoded(*he, a.getShape());
  const std::string before = bytesOf(a);
  const std::string foreignBefore = bytesOf(foreign);
  const struct
  {
    const char* name;
    std::function<void()> op;
    std::string error;
  } cases[] = {
      {"tile sizes", [&] { a.add(wrongTiles); }, "Attempting action with an incompatible shape: "},
      {"tile sizes, multiply", [&] { a.multiply(wrongTiles); },
       "Attempting action with an incompatible shape: "},
      {"unencoded", [&] { a.addPlain(unencoded); }, "Other has not been encoded yet"},
      {"unencoded, multiply", [&] { a.multiplyPlain(unencoded); },
       "Other has not been encoded yet"},
      {"other context", [&] { a.add(foreign); }, "different HE contexts"},
      {"other context, multiply", [&] { a.multiply(foreign); }, "different HE contexts"},
      {"chain index", [&] { a.setChainIndex(99); }, "Illegal chain index value 99"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string err = errorOf<std::invalid_argument>(c.op);
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
    EXPECT_EQ(bytesOf(a), before);
    EXPECT_EQ(bytesOf(foreign), foreignBefore);
  }
  CTileTensor unpacked(*he, a.getShape());
  EXPECT_EQ(errorOf([&] { unpacked.add(a); }), "This tile tensor has not been packed");
  EXPECT_EQ(errorOf([&] { unpacked.negate(); }), "This tile tensor has not been packed");
  EXPECT_EQ(errorOf([&] { unpacked.getScale(); }), "This tile tensor has not been packed");
  EXPECT_THROW(a.getMultiplyAndSum(foreign, 0), std::invalid_argument);
}

TEST(CTileTensorTest, ScalarOperationsKeepUnknownSlotFlagsSound)
{
  auto he = mockup(8);
  TTEncoder enc(*he);
  const DoubleTensor x = counting({3, 2});
  CTileTensor c = encrypted(*he, TTShape({4, 2}), x);
  // Three rows in a tile of four leave row 3 unused. A plain scalar addition reaches its slots
  // too, turning 0 into 1, so dim 0 has to be flagged unknown. Dim 1 has two elements in two
  // slots, no padding, and stays unflagged.
  CTileTensor dirty = c.getAddScalar(1.0);
  EXPECT_TRUE(dirty.getShape().getDim(0).getAreUnusedSlotsUnknown());
  EXPECT_FALSE(dirty.getShape().getDim(1).getAreUnusedSlotsUnknown());
  // The unused slot (row 3) now holds 1; a real scalar product goes through a mask.
  EXPECT_EQ(enc.getEncoder().decryptDecodeDouble(dirty.getTileByFlatIndex(0))[6], 1.0);
  // The mask can carry the scalar itself, 2 in used slots and 0 in the rest, so the product also
  // cleans the padding. Slot 6 is row 3, column 0: 3 * 2 + 0.
  dirty.multiplyScalar(2.0);
  EXPECT_FALSE(dirty.getShape().getDim(0).getAreUnusedSlotsUnknown());
  EXPECT_EQ(enc.getEncoder().decryptDecodeDouble(dirty.getTileByFlatIndex(0))[6], 0.0);
  CTileTensor clean(c);
  // With true the scalar goes to the used slots alone, so the padding stays zero and no flag is
  // needed.
  clean.addScalar(1.0, true);
  EXPECT_FALSE(clean.getShape().containsUnknownUnusedSlots());
  EXPECT_LT(clean.assertIntegrity(1e-9), 1e-9);
  EXPECT_EQ(errorOf([&] { dirty.getAddScalar(1).assertIntegrity(1e-9); }), "<no throw>");
}

TEST(CTileTensorTest, ChainIndicesAlignSetAndRaise)
{
  auto he = mockup(8, 8);
  Encoder enc(*he);
  std::vector<CTile> tiles;
  for (int ci : {3, 5, 4}) {
    tiles.emplace_back(*he);
    enc.encodeEncrypt(tiles.back(), std::vector<double>{1.0 * ci}, ci);
  }
  TTShape shape({1, 8});
  shape.setOriginalSizes({3, 8});
  CTileTensor c = CTileTensor::internalCreateFromCTileVector(*he, shape, tiles);
  // Aligning goes down to the lowest index, 3 of {3, 5, 4}, because levels can simply be dropped
  // while raising one takes a costlier step.
  c.internalAlignChainIndexes();
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(c.getTileByFlatIndex(i).getChainIndex(), 3);
  c.adjustChainIndex(7);
  EXPECT_EQ(c.getChainIndex(), 7);
  c.adjustChainIndex(2);
  EXPECT_EQ(c.getChainIndex(), 2);
  EXPECT_EQ(c.getReduceChainIndex().getChainIndex(), 1);
  // In lazy mode the index is reported as set: it reads 5 here although the tiles were last
  // brought to 2.
  c.setLazyMode(LAZY_LOADING);
  c.setLazyChainIndex(5);
  EXPECT_EQ(c.getChainIndex(), 5);

  EXPECT_EQ(errorOf<std::invalid_argument>(
                [&] { CTileTensor::internalCreateFromCTileVector(*he, shape, {tiles[0]}); }),
            "Number of tiles in the given shape doesn't match the vector size. The given shape "
            "has 3 "
            "tiles. While the given vector is of size 1.");
}

TEST(CTileTensorTest, ReEncryptKeepsComplexPackedValues)
{
  auto he = mockup(8);
  TTEncoder enc(*he);
  const DoubleTensor x = counting({8, 2});
  CTileTensor c = encrypted(*he, shapeOf({TTDim(8, 4, 1, false, false, true), TTDim(2, 2)}), x, 2);
  // The tensor starts at chain index 2 and has to come back at the top. Going through real parts
  // alone would lose what is packed in the imaginary ones.
  c.reEncrypt();
  EXPECT_EQ(c.getChainIndex(), he->getTopChainIndex());
  EXPECT_LT(maxDiff(enc.decryptDecodeDouble(c), x), 1e-6);
}

TEST(CTileTensorTest, AutomaticBootstrappingTriggersAtTheMinimum)
{
  auto he = mockup(8, 8, true, 2, true);
  const DoubleTensor x = counting({4, 2});
  // The minimum for bootstrapping is 2 here. At 3 nothing is due, at 2 it is. Squaring at 2 would
  // end at 1, so an index above 2 afterwards shows that a bootstrap took place. An index already
  // below the minimum breaks an assertion instead.
  CTileTensor c = encrypted(*he, TTShape({4, 2}), x, 3);
  EXPECT_FALSE(c.shouldBootstrap());
  c.setChainIndex(2);
  EXPECT_TRUE(c.shouldBootstrap());
  c.square();
  EXPECT_GT(c.getChainIndex(), 2);
  c.setChainIndex(1);
  EXPECT_EQ(assertionOf([&] { c.shouldBootstrap(); }),
            "getChainIndex() == he->getMinChainIndexForBootstrapping()");
}

TEST(CTileTensorTest, BootstrapPairsTilesWhenTheContextAllows)
{
  auto he = std::make_unique<EmptyContext>();
  HeConfigRequirement req = HeConfigRequirement::insecure(8, 8, 40, 10);
  req.bootstrappable = true;
  req.bootstrapConfig = BootstrapConfig();
  he->init(req);
  HeTraits t = he->getTraits();
  t.setSupportsBootstrapRealOptimization(true);
  he->imitateTraits(t);
  he->startOperationCountTrack();
  TTShape shape({1, 8});
  CTileTensor c(*he);
  // Five rows with tile size 1 make five tiles. Two real tiles can share one complex bootstrap, so
  // they are handled as two pairs and one left over, which goes through the ordinary bootstrap.
  TTEncoder(*he).encodeEncrypt(c, shape, counting({5, 8}), 1);
  ASSERT_EQ(c.getNumUsedTiles(), 5);
  c.bootstrap();
  EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::BOOTSTRAP_REAL), 2);
  EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::BOOTSTRAP), 1);
}

TEST(CTileTensorTest, LazyLoadingSleepsInAFileAndWakesUp)
{
  TempDirs dirs;
  auto he = mockup(8);
  TTEncoder enc(*he);
  const DoubleTensor x = counting({8, 6});
  CTileTensor c = encrypted(*he, TTShape({4, 2}), x, 4);
  c.sleep(true); // lazy mode NONE: nothing
  EXPECT_TRUE(c.isPackedTensor());
  c.setLazyMode(LAZY_LOADING);
  // The lazy index has to equal that of the stored tiles, 4, because waking up compares the two.
  c.setLazyChainIndex(4);
  EXPECT_EQ(assertionOf([&] { c.sleep(true); }), "!lazyLoadFile.empty()");
  c.setLazyLoadFile(dirs.temp("c.bin"));
  c.sleep(true);
  EXPECT_TRUE(c.isSleeping());
  EXPECT_EQ(errorOf([&] { c.negate(); }), "This tile tensor has not been packed");
  c.wakeup();
  EXPECT_LT(maxDiff(enc.decryptDecodeDouble(c), x), 1e-6);
  c.sleep(false);
  // While asleep, just the recorded index moves to 3; the tiles in the file are still at 4. Waking
  // has to stop on the mismatch and leave the tensor asleep.
  c.setChainIndex(3);
  EXPECT_EQ(assertionOf([&] { c.wakeup(); }), "tmp.getChainIndex() == getChainIndex()");
  EXPECT_TRUE(c.isSleeping());

  // This flag is global, so it is switched back at the end of the test.
  norvantaInternalFlags().setBool("lazyGpu", true);
  const CTileTensor d = encrypted(*he, TTShape({4, 2}), x);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { d.getTileByFlatIndexLazy(0, {1}); }),
            "Masks not supported");
  EXPECT_NE(d.getTileByFlatIndexLazy(0, {}), nullptr);
  norvantaInternalFlags().setBool("lazyGpu", false);
}

TEST(CTileTensorTest, SingleTilesAndMoves)
{
  auto he = mockup(16);
  CTile tile(*he);
  Encoder(*he).encodeEncrypt(tile, std::vector<double>{1, 2});
  // A ready tile may hold anything outside the first 4 of 8 positions, so the shape must admit
  // this by flagging those slots as unknown. A shape with no original sizes, as below, takes the
  // whole tile: 16.
  TTShape known({8, 2});
  known.getDim(0).setOriginalSize(4);
  EXPECT_EQ(errorOf<std::invalid_argument>(
                [&] { CTileTensor::createSingleTile(*he, known, tile); }),
            "Unused slots must be unknown");
  known.getDim(0).setAreUnusedSlotsUnknown(true);
  EXPECT_TRUE(CTileTensor::createSingleTile(*he, known, tile).isPackedTensor());
  TTShape incomplete({16, 1});
  EXPECT_EQ(
      CTileTensor::createSingleTile(*he, incomplete, tile).getShape().getDim(0).getOriginalSize(),
      16);
  EXPECT_EQ(errorOf<std::invalid_argument>(
                [&] {
                  CTileTensor::createSingleTile(*he, shapeOf({TTDim(20, 16), TTDim(1, 1)}),
                                                tile);
                }),
            "The original size of the given shape must not be greater than its tile size");
  EXPECT_EQ(errorOf<std::invalid_argument>([&] {
              CTileTensor::createSingleTile(*he, shapeOf({duplicatedDim(8), TTDim(2, 2)}), tile);
            }),
            "A shape without any duplicated slots is expected");

  CTileTensor a = encrypted(*he, TTShape({4, 4}), counting({8, 6}));
  // Moving takes the tiles and leaves the shape behind, so the source still describes [8/4, 6/4]
  // but has no content. Reading a tile from it has to throw, and the integrity check has to report
  // the mismatch.
  const TTShape shape = a.getShape();
  CTileTensor b(std::move(a));
  EXPECT_EQ(a.getShape(), shape);
  EXPECT_THROW(a.getTileByFlatIndex(0), std::invalid_argument);
  const std::string err = errorOf([&] { a.assertIntegrity(1e-6); });
  EXPECT_EQ(err.rfind("External tensor extents [] mismatch shape [8/4, 6/4]", 0), 0u) << err;
  EXPECT_EQ(b.getNumUsedTiles(), 4);
  EXPECT_NO_THROW(b.getTileByFlatIndex(3));
}

TEST(CTileTensorTest, DebugPrintShowsTheSummaryAndTheKeyHoldersContent)
{
  auto he = mockup(8);
  const CTileTensor c = encrypted(*he, TTShape({4, 2}), counting({8, 6}));
  std::ostringstream low;
  c.debugPrint("x", VERBOSITY_LOW, low);
  // The text is matched by prefix and fragment because the memory figure between them and the line
  // end is not fixed by the test.
  EXPECT_EQ(low.str().rfind("CTileTensor x: [8/4, 6/2] packed=1", 0), 0u) << low.str();
  EXPECT_NE(low.str().find(" tiles=6 memory="), std::string::npos) << low.str();
  std::ostringstream regular;
  c.debugPrint("x", VERBOSITY_REGULAR, regular);
  EXPECT_NE(regular.str().find("(MOCKUP)\n"), std::string::npos);
  EXPECT_NE(regular.str().find("Tile tensor logical content:"), std::string::npos);
  std::ostringstream none;
  c.debugPrint("x", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");
}

TEST(CTileTensorTest, AFailureInsideTheTileLoopReachesTheCaller)
{
  auto he = mockup(8);
  CTileTensor a = encrypted(*he, TTShape({4, 2}), counting({8, 6}));
  const CTileTensor b(a);
  // In OpenMP an exception that leaves a parallel region ends the program, so the tile loop has to
  // catch it and rethrow it afterwards. Several threads may run the lambda, hence the atomic
  // counter: of six tiles, exactly one sees the value 3 and throws.
  omp_set_num_threads(4);
  std::atomic<int> calls{0};
  const std::string err = errorOf<std::runtime_error>([&] {
    a.binaryOperation(b, ADDITIVE_ACTION_TYPE, nullptr, [&](CTile& t, const Tile& o) {
      if (calls++ == 3)
        throw std::runtime_error("tile failure");
      t.addTile(o);
    });
  });
  EXPECT_EQ(err, "tile failure");
  EXPECT_EQ(errorOf<std::invalid_argument>([&] {
              a.binaryOperation(b, ADDITIVE_ACTION_TYPE, &CTile::addTile,
                                [](CTile&, const Tile&) {});
            }),
            "Internal error: Both method pointer and function pointer were supplied.");
}

TEST(CTileTensorTest, DimensionFlagsChangeOnlyOnExistingDimensions)
{
  auto he = mockup(8);
  CTileTensor c = encrypted(*he, TTShape({4, 2}), counting({3, 2}));
  c.setDimUnknown(0);
  EXPECT_TRUE(c.getShape().getDim(0).getAreUnusedSlotsUnknown());
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { c.setDimUnknown(2); }),
            "Dimension 2 does not exist for this shape");
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { c.reinterpretOriginalSize(5, 1); }),
            "Given dim 5 doesn't exists");
  // Dimension 0 exists in this shape, so the refusal can come just from the missing content.
  CTileTensor unpacked(*he, c.getShape());
  EXPECT_EQ(errorOf([&] { unpacked.reinterpretOriginalSize(0, 1); }),
            "This tile tensor has not been packed");
}
