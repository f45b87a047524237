/*
 * Checks how numbers are laid out in AES blocks and carried from there into tile tensors. A number
 * configuration fixes the bytes a number takes, and a location table gives it a position and a
 * block. The client side fills plain blocks by such a table, and the packer later uses locations
 * to move numbers into tile tensor slots. The first tests work in the clear; the end-to-end test
 * encrypts with plain AES, decrypts under homomorphic encryption and compares the decoded tensors.
 * Both sides must agree on configuration, IV and placement, or numbers end up wrong or in the
 * wrong slots.
 */
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/DataPacking.h"
#include "norvanta/math/tiletensor/EncryptedData.h"
#include "norvanta/math/tiletensor/TTEncoder.h"
#include "norvanta/math/aes/AesKey.h"
#include "norvanta/math/aes/impl/AesUtils.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/aes/AesTtPacker.h"
#include "norvanta/math/aes/NumberConfig.h"

#include "base/TestHelpers.h"
#include "math/aes/AesTestUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// The position inside the block comes first and the block index second, so loc(3, 0) is the fourth
// number of the first block. It returns an optional because table entries may be empty.
std::optional<NumberLocation> loc(size_t p, size_t b) { return NumberLocation{p, b}; }

} // namespace

TEST(AesTtPackerTest, DefaultPlacementFillsBlocksInOrder)
{
  NumberConfig i16 = NumberConfig::integer(SIZE_16_BIT, SIGNED);
  // A block holds 16 / 2 = 8 such numbers. The second tensor goes on at position 3, right after
  // the first, without opening a new block, so 3 + 5 numbers fill one block exactly.
  auto l = AesTtPacker::getDefaultLocationsForEncryption({3, 5}, i16);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0][2], loc(2, 0));
  EXPECT_EQ(l[1][0], loc(3, 0));
  EXPECT_EQ(l[1][4], loc(7, 0));
  EXPECT_EQ(AesTtPacker::getNumRequiredBlocks(l), 1u);
  // Now there are nine numbers, and the last wraps to position 0 of block 1.
  l = AesTtPacker::getDefaultLocationsForEncryption({3, 6}, i16);
  EXPECT_EQ(l[1][5], loc(0, 1));
  EXPECT_EQ(AesTtPacker::getNumRequiredBlocks(l), 2u);
  // Four 32-bit numbers fit a block, so the fifth opens block 1; with 8-bit numbers it is the
  // seventeenth.
  auto f32 = AesTtPacker::getDefaultLocationsForEncryption({5}, NumberConfig::floatingPoint(SIZE_32_BIT));
  EXPECT_EQ(f32[0][4], loc(0, 1));
  auto u8 = AesTtPacker::getDefaultLocationsForEncryption({17}, NumberConfig::integer(SIZE_8_BIT, UNSIGNED));
  EXPECT_EQ(u8[0][16], loc(0, 1));

  // A table without a single location still counts as one block.
  NumberLocations none = {{std::nullopt, std::nullopt}};
  EXPECT_EQ(AesTtPacker::getNumRequiredBlocks(none), 1u);
  // Block index 4 implies five blocks, and at four blocks a batch that rounds up to two batches.
  NumberLocations five = {{loc(0, 4)}};
  EXPECT_EQ(AesTtPacker::getNumRequiredBatches(five, 4), 2u);
}

TEST(AesTtPackerTest, PlacementByDataPackingUsesEachElementOnce)
{
  // Item 0: a [2,3] tensor packed transposed; item 1: a [4] tensor whose second batch
  // reuses the elements of the first.
  DataPacking d(2, 2);
  for (size_t b = 0; b < 2; ++b) {
    TensorPacking& p = d.at(0, b);
    p.shape.addDim(TTDim(3, 4));
    p.shape.addDim(TTDim(2, 2));
    p.origShape = {2, 3};
    // Entry i names the original element at packed place i, so positions are handed out to
    // elements 0, 2, 4, 1, 3, 5 in that order.
    p.packedToOrigTensorMapping = {0, 2, 4, 1, 3, 5};
    TensorPacking& q = d.at(1, b);
    q.shape.addDim(TTDim(4, 8));
    q.origShape = {4};
  }
  d.setNumSlotsInOrigTensor(6, 0);
  d.setNumSlotsInOrigTensor(4, 1);
  // With four numbers to a block, item 0 fills block 0 and positions 0 and 1 of block 1. Item 1
  // goes on at position 2 there and ends at position 1 of block 2. The second batch names the same
  // elements and adds nothing, so ten numbers take three blocks.
  auto l = AesTtPacker::getLocationsForEncryption(d, NumberConfig::floatingPoint(SIZE_32_BIT));
  EXPECT_EQ(l[0][0], loc(0, 0));
  EXPECT_EQ(l[0][2], loc(1, 0));
  EXPECT_EQ(l[0][1], loc(3, 0));
  EXPECT_EQ(l[1][0], loc(2, 1));
  EXPECT_EQ(l[1][3], loc(1, 2));
  EXPECT_EQ(AesTtPacker::getNumRequiredBlocks(l), 3u);

  // Only the last batch of the last item becomes complex-packed, so the refusal shows that the
  // check looks past the first packing.
  d.at(1, 1).shape.getDim(0).setIsComplexPacked(true);
  EXPECT_EQ(errorOf<std::runtime_error>(
                [&] { AesTtPacker::getLocationsForEncryption(d, NumberConfig::bit()); }),
            "Packing AES into tile-tensors is not supported for complex-packed shapes");
}

TEST(AesTtPackerTest, BytesOfOneNumber)
{
  NumberConfig i8 = NumberConfig::integer(SIZE_8_BIT, SIGNED);
  struct Case
  {
    double value;
    NumberConfig config;
    std::string hex;
  };
  // Bytes come out lowest first: -2 in 16 bits is 0xfffe, hence feff. Fractions are cut toward
  // zero, so -1.9 becomes -1, and 300 = 0x12c leaves 2c in one byte. Fixed point first scales by
  // two to the number of fractional bits: 0.75 * 4 = 3, and 0.5 * 2^15 = 0x4000 gives 0040.
  for (const Case& c : std::vector<Case>{
           {-2, NumberConfig::integer(SIZE_16_BIT, SIGNED), "feff"},
           {-2, NumberConfig::integer(SIZE_16_BIT, UNSIGNED), "feff"},
           {1.9, i8, "01"},
           {-1.9, i8, "ff"},
           {300, i8, "2c"},
           {4294967295.0, NumberConfig::integer(SIZE_32_BIT, UNSIGNED), "ffffffff"},
           {0.75, NumberConfig::fixedPoint(SIZE_8_BIT, UNSIGNED, 2), "03"},
           {0.5, NumberConfig::fixedPoint(SIZE_8_BIT, SIGNED, 7), "40"},
           {0.5, NumberConfig::fixedPoint(SIZE_8_BIT, UNSIGNED, 8), "80"},
           {0.5, NumberConfig::fixedPoint(SIZE_16_BIT, SIGNED, 15), "0040"},
           {0.5, NumberConfig::fixedPoint(SIZE_32_BIT, UNSIGNED, 32), "00000080"},
           {1.0, NumberConfig::floatingPoint(SIZE_32_BIT), "0000803f"}})
    EXPECT_EQ(toHex(AesTtPacker::getBytes(c.value, c.config)), c.hex) << c.value;

  for (const NumberConfig& c : {NumberConfig::bit(), NumberConfig::floatingPoint(SIZE_16_BIT)})
    EXPECT_EQ(errorOf<std::runtime_error>([&] { AesTtPacker::getBytes(1, c); }),
              "Number config not supported for bytes extraction");
  double nan = std::numeric_limits<double>::quiet_NaN();
  double inf = std::numeric_limits<double>::infinity();
  // NaN and infinities have no bytes to give. Size matters too, although 300 wraps into a byte
  // above: 3e9 is past 2^31 - 1, 1e40 is past the largest 32-bit float of about 3.4e38, and 2e19
  // is past even 2^64, about 1.8e19.
  for (auto [v, c] : std::vector<std::pair<double, NumberConfig>>{
           {nan, i8}, {inf, NumberConfig::floatingPoint(SIZE_32_BIT)}, {-inf, i8},
           {3e9, NumberConfig::integer(SIZE_32_BIT, SIGNED)}, {1e40, NumberConfig::floatingPoint(SIZE_32_BIT)},
           {2e19, NumberConfig::integer(SIZE_32_BIT, UNSIGNED)}})
    EXPECT_THROW(AesTtPacker::getBytes(v, c), std::invalid_argument) << v;
}

TEST(AesTtPackerTest, ClientBlocks)
{
  auto a = std::make_shared<DoubleTensor>(std::vector<int>{3});
  a->at(0) = 1;
  a->at(1) = -2;
  a->at(2) = 258;
  auto b = std::make_shared<DoubleTensor>(std::vector<int>{2});
  b->at(0) = 7;
  b->at(1) = -1;
  auto blocks = prepareDefaultPlainBlocksForAesEncryption(
      {a, b}, NumberConfig::integer(SIZE_16_BIT, SIGNED));
  ASSERT_EQ(blocks.size(), 1u);
  // 258 is 0x0102 and gives 0201. The five numbers use ten bytes, and the other six stay zero.
  EXPECT_EQ(toHex(blocks[0]), "0100feff02010700ffff000000000000");
  // No number has a location, so none is converted and the bit configuration, which getBytes
  // refuses, causes no error.
  NumberLocations none = {{std::nullopt, std::nullopt, std::nullopt}};
  auto zero = AesTtPacker::getBlocksForEncryption({a}, none, NumberConfig::bit());
  EXPECT_EQ(zero, std::vector<std::vector<uint8_t>>(1, std::vector<uint8_t>(16, 0)));
  a->at(1) = std::nan("");
  EXPECT_THROW(prepareDefaultPlainBlocksForAesEncryption({a}, NumberConfig::integer(SIZE_8_BIT, SIGNED)),
               std::invalid_argument);
}

TEST(AesTtPackerTest, EndToEndThroughACompressedKey)
{
  // 2048 slots: the compressed form of a 128-bit key needs 1408.
  auto he = aesSimContext(2048, 10);
  std::vector<uint8_t> plainKey = hexBytes("000102030405060708090a0b0c0d0e0f");
  // The key passes through a stream and its owner goes out of scope, so the decryption below rests
  // on the saved form alone.
  std::stringstream saved;
  {
    AesKey owner(*he);
    owner.heEncrypt(plainKey, true);
    owner.save(saved);
  }
  auto key = Saveable::loadAndVerifyClass<AesKey>(*he, saved, "AesKey");
  std::vector<uint8_t> iv = AesUtils::getEmptyIv();

  DataPacking d(2, 1);
  // The tile sizes of a shape must multiply to the slot count: 64 * 32 = 2048 here, and 2048 in
  // one dimension for the second item.
  d.at(0, 0).shape.addDim(TTDim(3, 64));
  d.at(0, 0).shape.addDim(TTDim(5, 32));
  d.at(0, 0).origShape = {3, 5};
  d.at(1, 0).shape.addDim(TTDim(7, 2048));
  d.at(1, 0).origShape = {7};
  d.setNumSlotsInOrigTensor(15, 0);
  d.setNumSlotsInOrigTensor(7, 1);
  auto a = std::make_shared<DoubleTensor>(std::vector<int>{3, 5});
  auto b = std::make_shared<DoubleTensor>(std::vector<int>{7});
  // The values are whole and lie between -3000 and 1662, so both configurations below hold them
  // exactly and no rounding hides in the comparison.
  for (int i = 0; i < 15; ++i)
    a->data()[i] = (i % 2 ? -1 : 1) * (100.0 * i + 3);
  for (int i = 0; i < 7; ++i)
    b->data()[i] = -3000 + 777.0 * i;

  TTEncoder enc(*he);
  // The 22 numbers take three blocks at 16 bits and six at 32 bits, so the passes also differ in
  // block count.
  for (const NumberConfig& config :
       {NumberConfig::integer(SIZE_16_BIT, SIGNED), NumberConfig::floatingPoint(SIZE_32_BIT)}) {
    auto plain = prepareDefaultPlainBlocksForAesEncryption({a, b}, config);
    auto cipher = AesUtils::encryptUnderPlainAes(plainKey, plain, AES_CTR, iv).first;
    EncryptedData res(*he);
    decryptDefaultAesEncryptedBlocksUnderFhe(res, cipher, *key, iv, config, d);
    ASSERT_EQ(res.getNumBatches(), 1u);
    EncryptedBatch batch = res.getBatch(0);
    ASSERT_EQ(batch.getNumItems(), 2u);
    DoubleTensor ra = enc.decryptDecodeDouble(*batch.getItem(0));
    DoubleTensor rb = enc.decryptDecodeDouble(*batch.getItem(1));
    for (int i = 0; i < 15; ++i)
      EXPECT_NEAR(ra.data()[i], a->data()[i], 1e-3) << i;
    for (int i = 0; i < 7; ++i)
      EXPECT_NEAR(rb.data()[i], b->data()[i], 1e-3) << i;
  }

  // The result of another context is refused and keeps nothing of the work.
  auto other = aesSimContext(2048, 10);
  EncryptedData foreign(*other);
  auto plain = prepareDefaultPlainBlocksForAesEncryption({a, b}, NumberConfig::integer(SIZE_8_BIT, SIGNED));
  auto cipher = AesUtils::encryptUnderPlainAes(plainKey, plain, AES_CTR, iv).first;
  EXPECT_THROW(decryptDefaultAesEncryptedBlocksUnderFhe(foreign, cipher, *key, iv,
                                                        NumberConfig::integer(SIZE_8_BIT, SIGNED), d),
               std::invalid_argument);
  EXPECT_EQ(foreign.getNumBatches(), 0u);
}

TEST(AesTtPackerTest, PackRefusesUnevenBatches)
{
  auto he = aesSimContext(4, 10);
  Encoder enc(*he);
  auto tile = std::make_shared<CTile>(*he);
  enc.encodeEncrypt(*tile, 1, -1);
  TensorPacking p;
  p.shape.addDim(TTDim(2, 4));
  p.origShape = {2};
  CTileTensor res(*he);
  EXPECT_EQ(assertionOf([&] {
              // Each inner list is one batch with one tile for each position in a block, so its
              // length must match across batches.
              AesTtPacker::pack(res, p, {{tile, tile}, {tile}}, {loc(0, 0), loc(1, 0)});
            }),
            "batch.size() == numValsPerBlock");
  EXPECT_EQ(assertionOf([&] { AesTtPacker::pack(res, p, {{tile, tile}}, {loc(0, 0), std::nullopt}); }),
            "locations.at(indexInOrigTensor).has_value()");
  // Two numbers at positions 1 and 0 of block 2 land in their tile tensor slots.
  auto t0 = std::make_shared<CTile>(*he), t1 = std::make_shared<CTile>(*he);
  enc.encodeEncrypt(*t0, std::vector<double>{0, 0, 10, 0}, -1);
  enc.encodeEncrypt(*t1, std::vector<double>{0, 0, 20, 0}, -1);
  // A tile stands for a position and a slot for a block. Element 0 at (1, 2) therefore reads slot
  // 2 of t1, which is 20, and element 1 at (0, 2) reads slot 2 of t0, which is 10.
  AesTtPacker::pack(res, p, {{t0, t1}}, {loc(1, 2), loc(0, 2)});
  TTEncoder ttEnc(*he);
  DoubleTensor out = ttEnc.decryptDecodeDouble(res);
  EXPECT_NEAR(out.data()[0], 20, 1e-9);
  EXPECT_NEAR(out.data()[1], 10, 1e-9);
}
