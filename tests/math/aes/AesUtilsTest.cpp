/*
 * Checks the plain AES helpers: bit access, S-boxes, key expansion, reference encryption, GHASH
 * products, counters, validation and printing. Expected values are standard vectors, small
 * hand-worked cases or identities such as one table inverting the other. Only the last test needs
 * a homomorphic context, for the XOR of encrypted bits. Some helpers overwrite their first
 * argument, so the order of calls matters where a test feeds one result into the next, as in the
 * GHASH chain.
 */
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/math/aes/impl/AesUtils.h"

#include "base/TestHelpers.h"
#include "math/HeTestContext.h"
#include "math/aes/AesTestUtils.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

const std::string plainC = "00112233445566778899aabbccddeeff";

// With 16, 24 or 32 bytes this gives the keys 00 01 02 and so on that the standard's example
// vectors use. Values would wrap after 255.
std::vector<uint8_t> counting(size_t n)
{
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = static_cast<uint8_t>(i);
  return v;
}

} // namespace

TEST(AesUtilsTest, BitsAndBytes)
{
  // The last argument picks the end from which bits are numbered: true counts from the lowest bit,
  // false from the highest. So bit 0 of 0x01 is set in the first order and clear in the second.
  EXPECT_TRUE(AesUtils::getBitAt(uint8_t(0x01), 0, true));
  EXPECT_FALSE(AesUtils::getBitAt(uint8_t(0x01), 0, false));
  EXPECT_TRUE(AesUtils::getBitAt(uint8_t(0x80), 0, false));
  std::vector<uint8_t> block(16, 0);
  block[0] = 0x80;
  block[15] = 0x01;
  EXPECT_TRUE(AesUtils::getBitAt(block, 0, false));
  // Counting from the top runs through the bytes in order, so the lowest bit of byte 15 is number
  // 15 * 8 + 7 = 127.
  EXPECT_TRUE(AesUtils::getBitAt(block, 127, false));
  EXPECT_FALSE(AesUtils::getBitAt(block, 1, false));
  EXPECT_EQ(assertionOf([] { AesUtils::getBitAt(uint8_t(1), 8, true); }), "i < numBitsInByte");
  EXPECT_EQ(assertionOf([&] { AesUtils::getBitAt(block, 128, true); }), "i < numBitsInAesBlock");

  // The shift goes right by one bit over the whole vector: the low bit of a byte becomes the high
  // bit of the next, so 01 00 turns into 00 80. The low bit of the last byte drops out.
  std::vector<uint8_t> v = {0x01, 0x00};
  AesUtils::shiftInplace(v);
  EXPECT_EQ(v, (std::vector<uint8_t>{0x00, 0x80}));
  v = {0x00, 0x01};
  AesUtils::shiftInplace(v);
  EXPECT_EQ(v, (std::vector<uint8_t>{0x00, 0x00}));

  // Each constant is twice the one before in the AES field. Doubling 0x80 overflows the byte and
  // reduces to 0x1b, which doubles to 0x36.
  const std::vector<uint8_t> rcs = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};
  for (int i = 1; i <= 10; ++i)
    EXPECT_EQ(AesUtils::rcon(i), (std::vector<uint8_t>{rcs[i - 1], 0, 0, 0}));
  EXPECT_EQ(assertionOf([] { AesUtils::rcon(11); }), "i > 0 && i < 11");

  std::vector<uint8_t> shortOne(15, 0), full(16, 0);
  EXPECT_THROW(AesUtils::xorInplace(full, shortOne), std::out_of_range);
  EXPECT_EQ(full, std::vector<uint8_t>(16, 0));
}

TEST(AesUtilsTest, SboxesAreInverseAndMatchKnownValues)
{
  EXPECT_EQ(AesUtils::sbox[0x00], 0x63);
  EXPECT_EQ(AesUtils::sbox[0x53], 0xed);
  EXPECT_EQ(AesUtils::sbox[0x52], 0x00);
  EXPECT_EQ(AesUtils::sboxInv[0x63], 0x00);
  // Going through all 256 values also proves that sbox is a permutation, since two equal entries
  // could not both be inverted.
  for (int x = 0; x < 256; ++x)
    EXPECT_EQ(AesUtils::sboxInv[AesUtils::sbox[x]], x);
}

TEST(AesUtilsTest, KeyExpansionReproducesTheStandardsAppendix)
{
  struct Case
  {
    std::string key, lastRoundKey;
    size_t numRoundKeys;
  };
  for (const Case& c : std::vector<Case>{
           {"2b7e151628aed2a6abf7158809cf4f3c", "d014f9a8c9ee2589e13f0cc8b6630ca6", 11},
           {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
            "e98ba06f448c773c8ecc720401002202", 13},
           {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
            "fe4890d1e6188d0b046df344706c631e", 15}}) {
    auto keys = AesUtils::expandPlain(hexBytes(c.key));
    ASSERT_EQ(keys.size(), c.numRoundKeys);
    // Round key 0 is the first 16 bytes of the cipher key, 32 hex digits, whatever the key length.
    EXPECT_EQ(toHex(keys[0]), c.key.substr(0, 32));
    EXPECT_EQ(toHex(keys.back()), c.lastRoundKey);
  }
  EXPECT_EQ(errorOf<std::invalid_argument>([] { AesUtils::expandPlain(std::vector<uint8_t>(20)); }),
            "This plain key size is not supported. Plain key size: 20");
}

TEST(AesUtilsTest, ReferenceEncryptionMatchesTheStandardsVectors)
{
  for (auto [keyLen, expected] : std::vector<std::pair<size_t, std::string>>{
           {16, "69c4e0d86a7b0430d8cdb78070b4c55a"},
           {24, "dda97ca4864cdfe06eaf70a0ec0d7191"},
           {32, "8ea2b7ca516745bfeafc49904b496089"}}) {
    auto [blocks, tag] =
        AesUtils::encryptUnderPlainAes(counting(keyLen), {hexBytes(plainC)}, AES_ECB, {});
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(toHex(blocks[0]), expected);
  }
  // No blocks in gives no blocks out, without an error.
  EXPECT_TRUE(AesUtils::encryptUnderPlainAes(counting(16), {}, AES_ECB, {}).first.empty());
  EXPECT_EQ(assertionOf([] {
              AesUtils::encryptUnderPlainAes(counting(16), {std::vector<uint8_t>(15)}, AES_ECB, {});
            }),
            "block.size() == numBytesInAesBlock");
}

TEST(AesUtilsTest, GhashProductsAndTheGcmTagAgree)
{
  // All-zero key, IV and one zero block: H, the ciphertext, GHASH and the tag of the
  // standard GCM test case.
  std::vector<uint8_t> zero(16, 0);
  // The GHASH key H is the encryption of the zero block under the cipher key.
  std::vector<uint8_t> h = AesUtils::encryptUnderPlainAes(zero, {zero}, AES_ECB, zero).first[0];
  EXPECT_EQ(toHex(h), "66e94bd4ef8a2c3b884cfa59ca342b2e");
  std::vector<uint8_t> iv = zero;
  iv[15] = 1;
  auto [c, tag] = AesUtils::encryptUnderPlainAes(zero, {zero}, AES_GCM, iv);
  EXPECT_EQ(toHex(c[0]), "0388dace60b6a392f328c2b971b2fe78");
  EXPECT_EQ(toHex(tag), "ab6e47d42cec13bdf53a67b21257bddf");
  std::vector<uint8_t> x = AesUtils::gfMult(c[0], h);
  // This redoes GHASH by hand: multiply the ciphertext block by H, XOR in the length block,
  // multiply again. The length block is 128 because one block of ciphertext has 128 bits and there
  // is no additional data. The result differs from the tag, since GCM also XORs in the encrypted
  // initial counter.
  AesUtils::xorInplace(x, AesUtils::bigIntToAesBlock(128));
  x = AesUtils::gfMult(x, h);
  EXPECT_EQ(toHex(x), "f38cbb1ad69223dcc3457ae5b6b0f885");

  std::vector<uint8_t> one(16, 0);
  // GCM keeps the constant term in the top bit of the first byte, so the field's one is 0x80
  // followed by zeros.
  one[0] = 0x80;
  EXPECT_EQ(AesUtils::gfMult(h, one), h);
  EXPECT_EQ(AesUtils::gfMult(h, zero), zero);
  EXPECT_EQ(AesUtils::gfMult(h, c[0]), AesUtils::gfMult(c[0], h));
  // Entry i holds H to the power i + 1, and at least one entry must be asked for.
  auto table = AesUtils::generateHTable(h, 3);
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[1], AesUtils::gfMult(h, h));
  EXPECT_EQ(table[2], AesUtils::gfMult(h, table[1]));
  EXPECT_EQ(AesUtils::generateHTable(h, 1), std::vector<std::vector<uint8_t>>{h});
  EXPECT_THROW(AesUtils::generateHTable(h, 0), std::out_of_range);
}

TEST(AesUtilsTest, CountersRunOverTheWholeBlock)
{
  EXPECT_EQ(AesUtils::aesBlockToBigInt(hexBytes("00000000000000000000000000000001")), 1);
  EXPECT_EQ(AesUtils::bigIntToAesBlock(0), std::vector<uint8_t>(16, 0));
  AesUint128 max = ~AesUint128(0);
  EXPECT_EQ(AesUtils::bigIntToAesBlock(max), std::vector<uint8_t>(16, 0xff));
  // All bytes differ, so a mistake in byte order would show in the round trip.
  auto b = hexBytes("0123456789abcdeffedcba9876543210");
  EXPECT_EQ(AesUtils::bigIntToAesBlock(AesUtils::aesBlockToBigInt(b)), b);

  std::vector<uint8_t> iv = AesUtils::getEmptyIv();
  AesUtils::validateIv(iv);
  std::vector<std::vector<uint8_t>> counters;
  // Without the flag the IV itself is the first counter. It ends in 1, so the third counter ends
  // in 3.
  AesUtils::generateCounters(counters, iv, 3, false);
  ASSERT_EQ(counters.size(), 3u);
  EXPECT_EQ(counters[0], iv);
  EXPECT_EQ(counters[2][15], 3);
  // With the flag the counters start one later, at 2, and the IV is appended after them, giving 3
  // + 1 entries. The vector's old contents are replaced.
  AesUtils::generateCounters(counters, iv, 3, true);
  ASSERT_EQ(counters.size(), 4u);
  EXPECT_EQ(counters[0][15], 2);
  EXPECT_EQ(counters[2][15], 4);
  EXPECT_EQ(counters[3], iv);
  AesUtils::generateCounters(counters, iv, 0, false);
  EXPECT_TRUE(counters.empty());
  AesUtils::generateCounters(counters, iv, 0, true);
  EXPECT_EQ(counters, std::vector<std::vector<uint8_t>>{iv});
  // Incrementing the all-ones block wraps to zero.
  AesUtils::generateCounters(counters, std::vector<uint8_t>(16, 0xff), 2, false);
  EXPECT_EQ(counters[1], std::vector<uint8_t>(16, 0));
  // The carry passes beyond the last four bytes, because the addition covers all 128 bits.
  auto carry = hexBytes("000000000000000000000000ffffffff");
  AesUtils::generateCounters(counters, carry, 2, false);
  EXPECT_EQ(toHex(counters[1]), "00000000000000000000000100000000");
}

TEST(AesUtilsTest, InputValidationNamesTheFault)
{
  EXPECT_EQ(errorOf<std::invalid_argument>([] { AesUtils::validateIv(std::vector<uint8_t>(12)); }),
            "The given IV is not of valid size. Given IV size= 12. Expected IV size= 16");
  std::vector<uint8_t> iv = AesUtils::getEmptyIv();
  iv[15] = 2;
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { AesUtils::validateIv(iv); }),
            "The given IV is not valid. The 4 last bytes, which represent the counter, must "
            "equal 0x00000001");
  EXPECT_EQ(errorOf<std::invalid_argument>([] { AesUtils::validateAesBlocks({}); }),
            "No AES blocks were given");
  // The first block is valid, so the check must go through the list to find the short one.
  EXPECT_EQ(errorOf<std::invalid_argument>([] {
              AesUtils::validateAesBlocks({std::vector<uint8_t>(16), std::vector<uint8_t>(15)});
            }),
            "AES block of size 15 bytes was given. Expecting each block to have16 bytes");
}

TEST(AesUtilsTest, PrintAesBlock)
{
  auto block = counting(16);
  std::ostringstream m, flat, bin;
  // The matrix form prints the state by rows while bytes are stored by columns, so the first row
  // shows bytes 0, 4, 8 and 12.
  AesUtils::printAesBlock(block, 3, m, true, false);
  EXPECT_EQ(m.str(), "3: \n00 04 08 0c \n01 05 09 0d \n02 06 0a 0e \n03 07 0b 0f \n");
  AesUtils::printAesBlock(block, 3, flat, false, false);
  EXPECT_EQ(flat.str(), "3: 000102030405060708090a0b0c0d0e0f\n");
  AesUtils::printAesBlock({0x05}, 0, bin, false, true);
  EXPECT_EQ(bin.str(), "0: 00000101\n");
}

TEST(AesUtilsTest, BitwiseXorOfEncryptedBits)
{
  SimContext sim(4);
  // The four slots cover the whole truth table of XOR in one run. The result replaces a at the
  // cost of one level, and b keeps its value.
  CTile a = sim.encrypt({0, 0, 1, 1});
  CTile b = sim.encrypt({0, 1, 0, 1});
  int ci = a.getChainIndex();
  AesUtils::bitwiseXor(a, b);
  expectNear({0, 1, 1, 0}, sim.decrypt(a), 1e-9);
  expectNear({0, 1, 0, 1}, sim.decrypt(b), 1e-9);
  EXPECT_EQ(a.getChainIndex(), ci - 1);
  std::shared_ptr<CTile> none;
  // Each overload checks just the operands passed as pointers, so the three messages differ.
  EXPECT_EQ(assertionOf([&] { AesUtils::bitwiseXor(none, std::make_shared<CTile>(b)); }),
            "a != nullptr && b != nullptr");
  EXPECT_EQ(assertionOf([&] { AesUtils::bitwiseXor(a, none); }), "b != nullptr");
  EXPECT_EQ(assertionOf([&] { AesUtils::bitwiseXor(none, b); }), "a != nullptr");
}
