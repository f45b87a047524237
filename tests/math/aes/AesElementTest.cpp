/*
 * Checks how AES blocks are stored as encrypted bits, with one tile for each bit position and one
 * slot for each block. An element starts out unpacked, is filled once by heEncrypt or load, and
 * then has its tiles read, lowered, bootstrapped, copied or saved. Most checks decrypt the tiles
 * back into blocks and compare them with the input. Several tests also make a call fail and then
 * confirm that the element kept its earlier state.
 */
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/math/aes/impl/AesElement.h"
#include "norvanta/math/aes/impl/AesUtils.h"

#include "base/TestHelpers.h"
#include "math/aes/AesTestUtils.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// The first bytes 01, 80 and ff tell the two bit orders apart, as 01 has only its lowest bit set
// and 80 only its highest. Three blocks also leave one of the four slots unused.
std::vector<std::vector<uint8_t>> threeBlocks()
{
  return {hexBytes("01000000000000000000000000000000"), hexBytes("80000000000000000000000000000000"),
          hexBytes("ff0102030405060708090a0b0c0d0e0f")};
}

} // namespace

TEST(AesElementTest, PacksBlocksIntoBitTilesInBothOrders)
{
  auto he = aesSimContext(4, 10);
  Encoder enc(*he);
  for (bool lsb : {true, false}) {
    AesElement e(*he);
    e.heEncrypt(threeBlocks(), -1, lsb);
    // Tile 0 of byte 0 holds the lowest bit of 01, 80 and ff when the low bit comes first, giving
    // 1, 0, 1, and the highest bit otherwise, giving 0, 1, 1. The unused slot 3 reads as 0.
    auto v = enc.decryptDecodeDouble(*e.getBitByByte(0, 0));
    std::vector<double> expected = lsb ? std::vector<double>{1, 0, 1, 0}
                                       : std::vector<double>{0, 1, 1, 0};
    for (int s = 0; s < 4; ++s)
      EXPECT_NEAR(v[s], expected[s], 1e-9) << "lsbFirst " << lsb << " slot " << s;
    EXPECT_EQ(decryptBlocks(*he, e.getFlattenedCTiles(), 3, lsb), threeBlocks());
    // 16 bytes of 8 bits take 128 tiles however many blocks are packed. The chain index -1 given
    // above means the top of the chain.
    EXPECT_EQ(e.getNumUsedTiles(), 128);
    EXPECT_EQ(e.getChainIndex(), he->getTopChainIndex());
  }
  AesElement e(*he);
  e.heEncrypt(threeBlocks(), 5, true);
  // Bytes are laid out by columns as in the AES state, so row 1, column 2 is byte 2 * 4 + 1 = 9.
  // Flat bit 13 is byte 1, bit 5. The comparison is between pointers, so both accessors must hand
  // out the same tile and not a copy.
  EXPECT_EQ(e.getByte(1, 2)[0], e.getBitByByte(9, 0));
  EXPECT_EQ(e.getBitFlattened(13), e.getBitByByte(1, 5));
}

TEST(AesElementTest, RefusedPackingChangesNothing)
{
  auto he = aesSimContext(4, 10);
  AesElement e(*he);
  std::vector<std::vector<uint8_t>> five(5, std::vector<uint8_t>(16));
  EXPECT_EQ(errorOf<std::runtime_error>([&] { e.heEncrypt(five, -1, true); }),
            "Number of AES blocks exceeds the maximal number (determined by the number of slots "
            "of the HeContext). Number of given AES blocks= 5. Maximal possible number of AES "
            "blocks= 4");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { e.heEncrypt({}, -1, true); }),
            "No data was given to encrypt in AES element");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { e.heEncrypt({{}}, -1, true); }),
            "An empty AES block was given");
  EXPECT_EQ(errorOf<std::runtime_error>([&] {
              e.heEncrypt({std::vector<uint8_t>(16), std::vector<uint8_t>(15)}, -1, true);
            }),
            "All AES blocks should be of the same size. Received first block of size 16 bytes "
            "and another block exists with size 15 bytes");
  EXPECT_THROW(e.heEncrypt({std::vector<uint8_t>(33)}, -1, true), std::runtime_error);
  EXPECT_FALSE(e.isPacked());
  EXPECT_EQ(errorOf<std::runtime_error>([&] { e.getChainIndex(); }),
            "This AES element has not been packed yet");
  // Packing works after all the refusals above, which shows that none of them left the element
  // half filled. Four blocks are exactly what four slots can hold.
  e.heEncrypt(std::vector<std::vector<uint8_t>>(4, std::vector<uint8_t>(16)), -1, true);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { e.heEncrypt({{1}}, -1, true); }),
            "This AES element has already been packed");
}

TEST(AesElementTest, ChainIndexesNoiseAndBootstrap)
{
  auto he = aesSimContext(4, 10);
  Encoder enc(*he);
  AesElement e(*he);
  e.heEncrypt(threeBlocks(), 8, true);
  // Lowering one tile to 5 while the others stay at 8 makes a single chain index meaningless, so
  // getChainIndex asserts until alignChainIndexes brings the rest down to the lowest tile.
  e.getBitByByte(2, 3)->setChainIndex(5);
  EXPECT_EQ(assertionOf([&] { e.getChainIndex(); }),
            "!validateSameChainIndex || ptr->getChainIndex() == chainIndex");
  e.alignChainIndexes();
  EXPECT_EQ(e.getChainIndex(), 5);
  e.setChainIndex(4);
  EXPECT_EQ(e.getChainIndex(), 4);
  // A chain index can only be lowered this way. Going from 4 up to 6 throws before a tile changes,
  // and bootstrapping is what raises it, here to 3 + 10 = 13 for a gap of 10.
  EXPECT_THROW(e.setChainIndex(6), std::invalid_argument);
  EXPECT_EQ(e.getChainIndex(), 4);
  e.bootstrap();
  EXPECT_EQ(e.getChainIndex(), 13);

  AesElement noisy(*he);
  noisy.heEncrypt(threeBlocks(), -1, true);
  CTile vals(*he);
  enc.encodeEncrypt(vals, std::vector<double>{0.05, 0.95, 0, 1}, -1);
  *noisy.getBitByByte(0, 0) = vals;
  // The expected values follow 3x^2 - 2x^3, which pulls values near 0 or 1 closer to them. For
  // 0.05 this is 0.0075 - 0.00025 = 0.00725, for 0.95 it is 0.99275, and an exact 1 stays 1.
  noisy.reduceNoise();
  auto v = enc.decryptDecodeDouble(*noisy.getBitByByte(0, 0));
  EXPECT_NEAR(v[0], 0.00725, 1e-9);
  EXPECT_NEAR(v[1], 0.99275, 1e-9);
  EXPECT_NEAR(v[3], 1, 1e-9);
}

TEST(AesElementTest, CopiesAreDeepAndMovesTakeTheTiles)
{
  auto he = aesSimContext(4, 10);
  AesElement e(*he);
  e.heEncrypt(threeBlocks(), -1, true);
  AesElement copy(e);
  // Different pointers with equal contents show that the tiles themselves were copied, so changing
  // one element leaves the other alone.
  EXPECT_NE(copy.getBitByByte(0, 0), e.getBitByByte(0, 0));
  EXPECT_EQ(decryptBlocks(*he, copy.getFlattenedCTiles(), 3), threeBlocks());
  AesElement moved(std::move(copy));
  EXPECT_EQ(moved.getNumUsedTiles(), 128);
  // The move empties the source, and validate is what notices it. A moved-from element must not be
  // used as if it were still packed.
  EXPECT_EQ(assertionOf([&] { copy.validate(false); }), "!tiles.empty()");
}

TEST(AesElementTest, SaveLoadAndRefusedLoads)
{
  auto he = aesSimContext(4, 10);
  AesElement e(*he);
  e.heEncrypt(threeBlocks(), 6, false);
  std::stringstream ss;
  std::streamoff written = e.save(ss);
  AesElement loaded(*he);
  // Load must consume exactly as many bytes as save wrote, or anything stored after the element in
  // the same stream would be read from the wrong place.
  EXPECT_EQ(loaded.load(ss), written);
  EXPECT_TRUE(loaded.isPacked());
  EXPECT_EQ(loaded.getNumBlocks(), 3u);
  EXPECT_FALSE(loaded.isLsbFirst());
  EXPECT_EQ(loaded.getChainIndex(), 6);
  EXPECT_EQ(decryptBlocks(*he, loaded.getFlattenedCTiles(), 3, false), threeBlocks());

  // Forged headers: byte positions 0 and 33, 7 bits a byte, more blocks than slots, and a
  // truncated body. Each is refused and the target keeps its tiles.
  const std::string good = ss.str();
  // Overwrites three header fields in place, the block count at offset 1, the byte count at 6 and
  // the bits per byte at 10. The offsets mirror the saved layout, so a change to what save writes
  // first must be followed here.
  auto forged = [&](uint32_t blocks, int32_t bytes, int32_t bits) {
    std::string s = good;
    std::memcpy(&s[1], &blocks, 4);
    std::memcpy(&s[6], &bytes, 4);
    std::memcpy(&s[10], &bits, 4);
    return s;
  };
  for (auto [body, what] : std::vector<std::pair<std::string, std::string>>{
           {forged(3, 0, 8), "bytesSize > 0"},
           {forged(3, 33, 8), "bytesSize <= AesUtils::maxNumBytesInElement"},
           {forged(3, 16, 7), "bitsSize == AesUtils::numBitsInByte"},
           {forged(5, 16, 8), ""},
           {good.substr(0, good.size() / 2), ""}}) {
    std::stringstream in(body);
    // An empty text means that only the throwing of a runtime_error is checked and not its
    // wording. The other cases must stop at the named assertion.
    std::string err = what.empty() ? errorOf<std::runtime_error>([&] { loaded.load(in); })
                                   : assertionOf([&] { loaded.load(in); });
    if (!what.empty())
      EXPECT_EQ(err, what);
    else
      EXPECT_NE(err, "<no throw>");
    // The same element goes through all the bad bodies, so it has to keep its tiles after each one
    // for the next round to start from a known state.
    EXPECT_EQ(decryptBlocks(*he, loaded.getFlattenedCTiles(), 3, false), threeBlocks());
  }
}

TEST(AesElementTest, DebugPrintLevels)
{
  auto he = aesSimContext(4, 10);
  std::ostringstream quiet;
  AesElement e(*he, VERBOSITY_NONE, quiet);
  e.heEncrypt(threeBlocks(), -1, true);
  EXPECT_EQ(quiet.str(), "");
  std::ostringstream regular;
  e.debugPrint("x", VERBOSITY_REGULAR, regular);
  EXPECT_EQ(regular.str(), "AES x, chain index: " + std::to_string(he->getTopChainIndex()) + "\n");
  std::ostringstream first, second, extra;
  // The first detailed print has no earlier one to measure from, and the regular print before it
  // does not start the clock. Only the second detailed print can report the time passed.
  e.debugPrint("x", VERBOSITY_DETAILED, first);
  e.debugPrint("x", VERBOSITY_DETAILED, second);
  EXPECT_EQ(first.str().find("Time since last print (s): "), std::string::npos);
  EXPECT_NE(second.str().find("Time since last print (s): "), std::string::npos);
  EXPECT_NE(second.str().find("Max noise: 0"), std::string::npos);
  e.debugPrint("x", VERBOSITY_EXTRA_DETAILED, extra);
  // The highest level decrypts the tiles and shows the blocks themselves, starting with the first
  // bytes of block 0.
  EXPECT_NE(extra.str().find("AES blocks (hex):\n0: 01000000"), std::string::npos);
}
