/*
 * Checks how TTEncoder turns tensors of doubles into tiles of slots and back, with and without
 * encryption. Round trips cover the kinds of layout, while other tests decode single tiles with
 * the underlying encoder to pin down the exact slot of each element. The tests create their own
 * contexts, and each encoder works on tensors bound to its context. The rest cover refusals, where
 * the target must keep its earlier content, along with masks, comparison helpers and dry runs.
 */
#include "norvanta/hebase/Encoder.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/PTileTensor.h"
#include "norvanta/math/tiletensor/TTComplexPackUtils.h"
#include "norvanta/math/tiletensor/TTEncoder.h"
#include "norvanta/base/InternalFlags.h"

#include "base/TestHelpers.h"
#include "math/tiletensor/TileTensorTestUtils.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// The shape is a function rather than a value, so that each encoding starts from a newly built
// shape. The sizes are those of the tensor to encode, and the tile sizes multiply to the slot
// count.
struct LayoutCase
{
  const char* name;
  int slots;
  std::function<TTShape()> shape;
  std::vector<int> sizes;
};

// An ext of 0 leaves the number of tiles as setInterleaved works it out. A larger one spreads the
// elements more thinly, as with 5/4 over 3 tiles where 2 would do.
TTDim interleaved(int n, int t, int ext = 0)
{
  TTDim d(n, t);
  d.setInterleaved(true);
  if (ext > 0)
    d.setInterleavedExternalSize(ext);
  return d;
}

TTDim duplicated(int t)
{
  TTDim d(1, t);
  d.duplicate(-1);
  return d;
}

TTDim complexPacked(int n, int t) { return TTDim(n, t, 1, false, false, true); }

} // namespace

// Encoder, decoder, integrity check and tile mapping must agree with the iterator on
// every kind of layout, eager and through the shared slot map.
TEST(TTEncoderTest, EncodeEncryptDecryptDecodeReturnsTheInput)
{
  const std::vector<LayoutCase> cases = {
      {"one tile", 32, [] { return TTShape({4, 8}); }, {3, 5}},
      {"several tiles", 8, [] { return TTShape({2, 4}); }, {3, 5}},
      {"three dims", 16, [] { return TTShape({2, 2, 4}); }, {3, 1, 6}},
      {"interleaved", 32, [] { return shapeOf({interleaved(5, 4), TTDim(3, 8)}); }, {5, 3}},
      {"interleaved wide", 32, [] { return shapeOf({interleaved(5, 4, 3), TTDim(3, 8)}); }, {5, 3}},
      {"duplicated", 32, [] { return shapeOf({duplicated(4), TTDim(5, 8)}); }, {1, 5}},
      {"complex", 32, [] { return shapeOf({complexPacked(10, 4), TTDim(3, 8)}); }, {10, 3}},
      {"complex last", 32, [] { return shapeOf({TTDim(3, 4), complexPacked(12, 8)}); }, {3, 12}},
      {"diagonalised", 16, [] { return shapeOf({TTDim(8, 4), TTDim(8, 4)}, true); }, {8, 8}},
  };
  // One context per slot count is created on first use and kept for both rounds, so the second
  // round repeats the layouts in the same contexts with the slot map switched on.
  std::map<int, std::unique_ptr<MockupContext>> contexts;
  for (bool repository : {false, true}) {
    norvantaInternalFlags().setBool("useTTTileMappingRepository", repository);
    for (const LayoutCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (repository ? " (slot map)" : ""));
      auto& he = contexts[c.slots];
      if (!he)
        he = mockup(c.slots);
      TTEncoder enc(*he);
      const DoubleTensor vals = counting(c.sizes);
      PTileTensor p(*he);
      enc.encode(p, c.shape(), vals);
      // The plain round trip is held to 1e-9, while the encrypted one below is allowed 1e-6.
      EXPECT_LT(p.assertIntegrity(1e-9), 1e-9);
      EXPECT_LT(maxDiff(enc.decodeDouble(p), vals), 1e-9);
      CTileTensor ct(*he);
      enc.encrypt(ct, p);
      EXPECT_LT(maxDiff(enc.decryptDecodeDouble(ct), vals), 1e-6);
      EXPECT_LT(ct.assertIntegrity(1e-6), 1e-6);
    }
  }
  norvantaInternalFlags().setBool("useTTTileMappingRepository", false);
}

TEST(TTEncoderTest, PlacesElementsByTheSlotRule)
{
  const DoubleTensor vals = counting({3, 5});
  {
    auto he = mockup(32);
    TTEncoder enc(*he);
    PTileTensor p(*he);
    enc.encode(p, TTShape({4, 8}), vals);
    ASSERT_EQ(p.getNumUsedTiles(), 1);
    const std::vector<double> slots = enc.getEncoder().decodeDouble(p.getTileByFlatIndex(0));
    for (int s = 0; s < 32; ++s) {
      // In a 4 x 8 tile the last dimension runs fastest, so element (i, j) sits in slot 8 * i + j,
      // and slots beyond the 3 x 5 values hold zero.
      const int i = s / 8, j = s % 8;
      EXPECT_DOUBLE_EQ(slots[s], i < 3 && j < 5 ? vals.at(i, j) : 0.0) << s;
    }
  }
  auto he = mockup(8);
  TTEncoder enc(*he);
  PTileTensor p(*he);
  enc.encode(p, TTShape({2, 4}), vals);
  ASSERT_EQ(p.getNumUsedTiles(), 4);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 5; ++j) {
      // Tiles are numbered the other way round from slots, with the first dimension running
      // fastest. Element (2, 4) is therefore in tile 1 + 2 * 1 = 3, at slot 0.
      const auto slots =
          enc.getEncoder().decodeDouble(p.getTileByFlatIndex(i / 2 + 2 * (j / 4)));
      EXPECT_DOUBLE_EQ(slots[4 * (i % 2) + j % 4], vals.at(i, j));
    }
  // The last tile covers rows 2 to 3 and columns 4 to 7, of which only element (2, 4) exists.
  const auto tile3 = enc.getEncoder().decodeDouble(p.getTileByFlatIndex(3));
  EXPECT_EQ(tile3, (std::vector<double>{vals.at(2, 4), 0, 0, 0, 0, 0, 0, 0}));

  // Interleaved 5/4 over two tiles: element j in tile j mod 2, internal index j div 2.
  PTileTensor q(*he);
  const DoubleTensor col = counting({5, 1});
  enc.encode(q, shapeOf({interleaved(5, 4), TTDim(1, 2)}), col);
  ASSERT_EQ(q.getNumUsedTiles(), 2);
  // The factor 2 is the tile size of the second dimension. Element 3, for example, is in tile 1 at
  // slot 2 * 1 = 2.
  for (int j = 0; j < 5; ++j)
    EXPECT_EQ(enc.getEncoder().decodeDouble(q.getTileByFlatIndex(j % 2))[2 * (j / 2)], col.at(j));
}

TEST(TTEncoderTest, ComplexPackingPairsBlocksOfTheTileSize)
{
  auto he = mockup(4);
  TTEncoder enc(*he);
  PTileTensor p(*he);
  const DoubleTensor vals = counting({8});
  enc.encode(p, shapeOf({complexPacked(8, 4)}), vals);
  ASSERT_EQ(p.getNumUsedTiles(), 1);
  const auto slots = enc.getEncoder().decodeComplex(p.getTileByFlatIndex(0));
  // Slot q carries element q as its real part and element 4 + q as its imaginary part, so slot 1
  // holds elements 1 and 5.
  for (int q = 0; q < 4; ++q)
    EXPECT_EQ(slots[q], std::complex<double>(vals.at(q), vals.at(4 + q)));

  // Duplicated D = 2 times: D/2 is odd, and the dimension still encodes.
  auto he8 = mockup(8);
  TTEncoder enc8(*he8);
  TTDim dup(1, 4, 2, false, false, true);
  PTileTensor d(*he8);
  const DoubleTensor one = counting({1, 3});
  enc8.encode(d, shapeOf({dup, TTDim(3, 2)}), one);
  EXPECT_EQ(enc8.decodeDouble(d).getShape(), (std::vector<int>{1, 3}));
}

TEST(TTEncoderTest, AdjacentPairingRoundTrips)
{
  auto he = mockup(16);
  TTEncoder enc(*he);
  PTileTensor p(*he, shapeOf({complexPacked(8, 4), TTDim(3, 4)}));
  const DoubleTensor vals = counting({8, 3});
  // The last argument selects the adjacent pairing. The decode call below is not told about it, so
  // the values must come back without the caller naming the pairing again.
  TTComplexPackUtils::encode(p, vals, enc.getEncoder(), -1, true);
  DoubleTensor back(std::vector<int>{8, 3});
  TTComplexPackUtils::decode(back, p, enc.getEncoder());
  EXPECT_LT(maxDiff(back, vals), 1e-9);
}

TEST(TTEncoderTest, ARefusedEncodingLeavesTheTargetAsItWas)
{
  auto he = mockup(32);
  TTEncoder enc(*he);
  PTileTensor p(*he);
  const DoubleTensor vals = counting({3, 5});
  // Chain index 3 and sizes 3 x 5 are the state that every refused call below must leave in place.
  enc.encode(p, TTShape({4, 8}), vals, 3);
  TTShape unknown({4, 8});
  // A size has to be set before the unused slots can be marked unknown, because an incomplete
  // dimension may not have them.
  unknown.getDim(0).setOriginalSize(3);
  unknown.getDim(0).setAreUnusedSlotsUnknown(true);
  // Asks for 4 rows where the values have 3.
  TTShape fixed({4, 8});
  fixed.getDim(0).setOriginalSize(4);
  const struct
  {
    TTShape shape;
    DoubleTensor vals;
    int chainIndex;
    std::string error;
  } cases[] = {
      {TTShape(), vals, -1, "Tile Tensor shape must be populated with at least one dimension"},
      {TTShape({4, 4}), vals, -1,
       "Tile Tensor shape defines tiles with incompatible number of slots (16 slots, while 32 "
       "were expected)"},
      {unknown, vals, -1, "Tile Tensor shape defines unknown unused slots"},
      {TTShape({4, 8}), counting({15}), -1,
       "Values are of mismatched shape: received 1 dimensions, expecting 2 dimensions"},
      {fixed, vals, -1, "Attempting to encode a tensor with shape "},
      {TTShape({4, 8}), vals, 99, "Illegal chain index value 99 where max="},
  };
  // OpenMP requires an exception raised in a parallel region to be caught inside that region. With
  // four threads, a refusal has to reach the caller as an ordinary exception all the same.
  omp_set_num_threads(4);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const std::string err =
        errorOf<std::invalid_argument>([&] { enc.encode(p, c.shape, c.vals, c.chainIndex); });
    // Only the beginning is compared, since some messages go on with details such as the largest
    // chain index.
    EXPECT_EQ(err.substr(0, c.error.size()), c.error);
    EXPECT_EQ(p.getChainIndex(), 3);
    EXPECT_EQ(p.getShape().getOriginalSizes(), (std::vector<int>{3, 5}));
    EXPECT_LT(maxDiff(enc.decodeDouble(p), vals), 1e-9);
  }
  // A scalar fits only dimensions of size 1.
  EXPECT_NE(errorOf<std::invalid_argument>([&] { enc.encode(p, fixed, 2.0); }), "<no throw>");
  // Sizes left open in the shape become 1 when a scalar is encoded.
  enc.encode(p, TTShape({4, 8}), 2.5);
  EXPECT_EQ(enc.decodeDouble(p).getShape(), (std::vector<int>{1, 1}));
  EXPECT_EQ(enc.decodeDouble(p).at(0), 2.5);
}

TEST(TTEncoderTest, DuplicatedAndSparseInterleavedTilesDecode)
{
  auto he = mockup(8);
  TTEncoder enc(*he);
  // Four copies changed to 1, 2, 3, 4: the last slot's copy is the one decoded.
  PTileTensor p = PTileTensor::internalCreateFromPTileVector(
      *he, shapeOf({duplicated(4), TTDim(1, 2)}), {PTile(*he)});
  // In a 4 x 2 tile the first column lies in slots 0, 2, 4 and 6, so these are the four copies of
  // the single element.
  enc.getEncoder().encode(p.getTileByFlatIndexImpl(0), std::vector<double>{1, 0, 2, 0, 3, 0, 4, 0});
  EXPECT_EQ(enc.decodeDouble(p).at(0), 4);
  // An interleaved dimension with more tiles than elements: the empty tile adds nothing.
  PTileTensor q(*he);
  const DoubleTensor vals = counting({3, 1});
  // Three elements over 4 tiles put one element in each of the first three and leave the last
  // without any.
  enc.encode(q, shapeOf({interleaved(3, 4, 4), TTDim(1, 2)}), vals);
  EXPECT_EQ(q.getNumUsedTiles(), 4);
  EXPECT_LT(maxDiff(enc.decodeDouble(q), vals), 1e-9);
}

TEST(TTEncoderTest, EncodeOneTileAppliesTheMask)
{
  auto he = mockup(8);
  TTEncoder enc(*he);
  const DoubleTensor vals = counting({3, 5});
  // encodeOneTile gets a shape with its sizes already set: 3 x 5 over tiles of 2 x 4 gives 2 x 2
  // tiles, numbered 0 to 3.
  const TTShape shape = [&] {
    TTShape s({2, 4});
    s.setOriginalSizes({3, 5});
    return s;
  }();
  PTileTensor full(*he);
  enc.encode(full, shape, vals);
  PTile t(*he);
  enc.encodeOneTile(t, shape, vals, -1, 1, {}, -1, nullptr);
  EXPECT_EQ(enc.getEncoder().decodeDouble(t),
            enc.getEncoder().decodeDouble(full.getTileByFlatIndex(1)));
  // The mask multiplies slot by slot: slot 0 is cleared, slot 1 doubled and slot 2 kept. Slots
  // past the end of the mask keep their value, as slot 4 shows.
  enc.encodeOneTile(t, shape, vals, -1, 0, {0, 2, 1}, -1, nullptr);
  const auto masked = enc.getEncoder().decodeDouble(t);
  EXPECT_EQ(masked[0], 0);
  EXPECT_EQ(masked[1], 2 * vals.at(0, 1));
  EXPECT_EQ(masked[2], vals.at(0, 2));
  EXPECT_EQ(masked[4], vals.at(1, 0));
  // A mask may be shorter than the tile but not longer, so 9 entries for 8 slots are refused. So
  // is tile 4, one past the last.
  EXPECT_NE(errorOf<std::invalid_argument>(
                [&] {
                  enc.encodeOneTile(t, shape, vals, -1, 0, std::vector<int>(9, 1), -1, nullptr);
                }),
            "<no throw>");
  EXPECT_NE(errorOf<std::invalid_argument>(
                [&] { enc.encodeOneTile(t, shape, vals, -1, 4, {}, -1, nullptr); }),
            "<no throw>");
}

TEST(TTEncoderTest, AssertEqualsComparesDecryptedElements)
{
  auto he = mockup(8);
  TTEncoder enc(*he);
  const DoubleTensor vals = counting({2, 3});
  CTileTensor c(*he);
  enc.encodeEncrypt(c, TTShape({2, 4}), vals);
  DoubleTensor off = vals;
  off.at(1) += 0.5;
  off.at(4) -= 0.25;
  // The result is the largest absolute difference, 0.5 rather than 0.25, and the call throws once
  // that exceeds the tolerance.
  EXPECT_DOUBLE_EQ(enc.assertEquals(c, "x", off, 1.0), 0.5);
  EXPECT_EQ(errorOf([&] { enc.assertEquals(c, "x", off, 0.3); }), "Assert Equals Failed");
  DoubleTensor nan = vals;
  // Comparisons with NaN are false, so a plain test for exceeding the tolerance would let it pass.
  // It must fail even with a tolerance of 1e9.
  nan.at(0) = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(errorOf([&] { enc.assertEquals(c, "x", nan, 1e9); }), "Assert Equals Failed");
  // The number of elements is the same, 6, but 3 x 2 is not 2 x 3, and the shapes are compared
  // whatever the tolerance.
  const std::string err = errorOf([&] { enc.assertEquals(c, "x", counting({3, 2}), 1e9); });
  EXPECT_EQ(err.rfind("Mismatching original shapes: tile tensor=", 0), 0u) << err;
  EXPECT_NEAR(enc.testMse(c, vals, "", 1e-6), 0, 1e-9);
}

TEST(TTEncoderTest, EncryptAndDecryptRefuseUnpackedOrForeignTensors)
{
  auto he = mockup(8);
  auto other = mockup(8);
  TTEncoder enc(*he);
  PTileTensor p(*he);
  CTileTensor c(*he);
  EXPECT_EQ(errorOf([&] { enc.encrypt(c, p); }), "This tile tensor has not been packed");
  EXPECT_EQ(errorOf([&] { enc.decrypt(p, c); }), "This tile tensor has not been packed");
  EXPECT_EQ(errorOf([&] { enc.decodeDouble(p); }), "Tile Tensor has not been encoded yet");
  // The other context has the same slot count, so what is refused is the tensor's tie to a
  // different context, not its size.
  PTileTensor foreign(*other);
  TTEncoder(*other).encode(foreign, TTShape({2, 4}), counting({2, 4}));
  EXPECT_NE(errorOf<std::invalid_argument>([&] { enc.encrypt(c, foreign); }), "<no throw>");
  // None of the refused calls may leave the target looking packed.
  EXPECT_FALSE(c.isPackedTensor());
}

TEST(TTEncoderTest, DryRunEncodesEmptyTiles)
{
  auto he = dryRun(8);
  TTEncoder enc(*he);
  CTileTensor c(*he);
  enc.encodeEncrypt(c, TTShape({2, 4}), counting({3, 5}));
  // A dry run still works out the layout: 3 x 5 values in tiles of 2 x 4 need 2 x 2 = 4 tiles.
  EXPECT_EQ(c.getNumUsedTiles(), 4);
  EXPECT_TRUE(c.isPackedTensor());
}
