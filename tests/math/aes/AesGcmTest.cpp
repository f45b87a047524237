/*
 * Checks authenticated GCM decryption together with the encrypted table of hash key powers it
 * depends on. The Gcm fixture encrypts one key twice, as AES round keys and as a hash table. A
 * converter is given the key at construction and the table through setHTable, which must come
 * before decryptAesGcm. Plain AES produces the ciphertext and tag, and the converter returns the
 * numbers along with an encrypted flag telling whether the tag matched. The last two tests look at
 * the table and its bitwise field arithmetic directly.
 */
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/math/aes/AesConverter.h"
#include "norvanta/math/aes/AesHTable.h"
#include "norvanta/math/aes/AesKey.h"
#include "norvanta/math/aes/NumberConfig.h"
#include "norvanta/math/aes/impl/AesBitwiseHTable.h"
#include "norvanta/math/aes/impl/AesUtils.h"

#include "base/TestHelpers.h"
#include "math/aes/AesTestUtils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

const std::vector<uint8_t> gcmKey = hexBytes("feffe9928665731c6d6a8f9467308308");
// Twelve nonce bytes followed by the 32-bit counter 1, which is how GCM forms its pre-counter
// block from a 96-bit nonce.
const std::vector<uint8_t> preCounter = hexBytes("cafebabefacedbaddecaf88800000001");

// Byte i of block b is 31 * b + 5 * i + 1, so blocks differ from each other and no byte is 0 for
// the sizes used here. The largest value, for five blocks, is 124 + 75 + 1 = 200, which fits in a
// byte.
std::vector<std::vector<uint8_t>> someBlocks(int n)
{
  std::vector<std::vector<uint8_t>> blocks;
  for (int b = 0; b < n; ++b) {
    std::vector<uint8_t> block(16);
    for (int i = 0; i < 16; ++i)
      block[i] = static_cast<uint8_t>(31 * b + 5 * i + 1);
    blocks.push_back(block);
  }
  return blocks;
}

// Members are initialized in the order they are declared, and the key, the table and the encoder
// are each built from *he, so the context has to stay first.
struct Gcm
{
  std::shared_ptr<HeContext> he = aesSimContext(4, 10);
  AesKey key{*he};
  std::shared_ptr<AesHTable> table = std::make_shared<AesHTable>(*he);
  Encoder enc{*he};

  explicit Gcm(unsigned tableSize = 8)
  {
    key.heEncrypt(gcmKey, false);
    table->heEncrypt(gcmKey, tableSize);
  }

  // Decrypts the whole tile for a single slot, and a slot out of range throws.
  double at(const CTile& t, int slot) { return enc.decryptDecodeDouble(t).at(slot); }
};

} // namespace

TEST(AesGcmTest, AuthenticatedBlocksComeBackAndAWrongTagZeroesEverything)
{
  Gcm g;
  AesConverter conv(*g.he, g.key);
  conv.setHTable(g.table);
  // The key takes 11 round keys of 128 tiles, 1408 in all. A table for 8 blocks stores 9 powers,
  // and 9 powers in 4 slots need 3 batches of 128 tiles.
  EXPECT_EQ(conv.getNumUsedTiles(), 1408 + 3 * 128);
  NumberConfig u8 = NumberConfig::integer(SIZE_8_BIT, UNSIGNED);
  // With four slots these sizes leave one slot free, fill the batch exactly, and spill one block
  // into a second batch. The batch count (n + 3) / 4 is then 1, 1 and 2.
  for (int n : {3, 4, 5}) {
    auto plain = someBlocks(n);
    auto [cipher, tag] = AesUtils::encryptUnderPlainAes(gcmKey, plain, AES_GCM, preCounter);
    CTile auth(*g.he);
    auto res = conv.decryptAesGcm(auth, preCounter, cipher, tag, u8);
    ASSERT_EQ(res.size(), static_cast<size_t>((n + 3) / 4));
    for (int s = 0; s < 4; ++s)
      EXPECT_NEAR(g.at(auth, s), 1, 1e-6) << "n " << n;
    for (int b = 0; b < n; ++b)
      for (int p = 0; p < 16; ++p)
        ASSERT_NEAR(g.at(*res[b / 4][p], b % 4), plain[b][p], 1e-6) << "n " << n;

    std::vector<uint8_t> wrong = tag;
    // Flips one bit of the tag, in a different byte for each n. A mismatch does not throw, because
    // the comparison happens under encryption, so it shows only as a flag of 0 and as numbers
    // turned to 0.
    wrong[n] ^= 0x10;
    CTile bad(*g.he);
    auto zeroed = conv.decryptAesGcm(bad, preCounter, cipher, wrong, u8);
    EXPECT_NEAR(g.at(bad, 0), 0, 1e-6);
    for (int b = 0; b < n; ++b)
      EXPECT_NEAR(g.at(*zeroed[b / 4][0], b % 4), 0, 1e-6);
  }
}

TEST(AesGcmTest, FloatsWithThePreCounterInAFreeSlot)
{
  // Three blocks leave slot 3 for the pre-counter block; extracting floats bootstraps the
  // decrypted bits, which must not move the pre-counter bits along.
  Gcm g;
  AesConverter conv(*g.he, g.key);
  conv.setHTable(g.table);
  std::vector<float> values = {1.5f, -2.25f, 1000.0f, 0.125f, 3.0f, -7.5f, 42.0f, 0.5f,
                               -0.75f, 6.0f, 12.5f, -100.0f};
  std::vector<std::vector<uint8_t>> plain(3, std::vector<uint8_t>(16));
  // Four floats go into each block. Value 5, which is -7.5, lands in block 1 at bytes 4 to 7 and
  // is read back below from tile 1, slot 1.
  for (size_t i = 0; i < values.size(); ++i)
    std::memcpy(&plain[i / 4][4 * (i % 4)], &values[i], 4);
  auto [cipher, tag] = AesUtils::encryptUnderPlainAes(gcmKey, plain, AES_GCM, preCounter);
  CTile auth(*g.he);
  auto res = conv.decryptAesGcm(auth, preCounter, cipher, tag, NumberConfig::floatingPoint(SIZE_32_BIT));
  EXPECT_NEAR(g.at(auth, 2), 1, 1e-6);
  for (size_t i = 0; i < values.size(); ++i)
    EXPECT_NEAR(g.at(*res[0][i % 4], static_cast<int>(i / 4)), values[i], 1e-4);
}

TEST(AesGcmTest, RefusalsComeBeforeAnyWork)
{
  // A table for 4 blocks is one short of the five passed below. The checks run in a fixed order,
  // first the tag length, then whether a table is set, then its size, so the all-zero tag is never
  // compared.
  Gcm g(4);
  AesConverter conv(*g.he, g.key);
  NumberConfig u8 = NumberConfig::integer(SIZE_8_BIT, UNSIGNED);
  CTile auth(*g.he);
  auto blocks = someBlocks(5);
  EXPECT_EQ(errorOf<std::invalid_argument>(
                [&] { conv.decryptAesGcm(auth, preCounter, blocks, std::vector<uint8_t>(12), u8); }),
            "The given tag is not of valid size. Given tag size= 12. Expected tag size= 16");
  EXPECT_EQ(errorOf<std::runtime_error>(
                [&] { conv.decryptAesGcm(auth, preCounter, blocks, std::vector<uint8_t>(16), u8); }),
            "AesConverter::decryptAesGcm - H table is not set.");
  conv.setHTable(g.table);
  EXPECT_EQ(errorOf<std::runtime_error>(
                [&] { conv.decryptAesGcm(auth, preCounter, blocks, std::vector<uint8_t>(16), u8); }),
            "AesConverter::decryptAesGcm - H table too small to authenticated the given number "
            "of blocks. H table size: 4. Given number of blocks: 5");
  // The caller's output tile must still be empty after the refusals.
  EXPECT_TRUE(auth.isEmpty());
  auto other = aesSimContext(4, 10);
  auto foreign = std::make_shared<AesHTable>(*other);
  foreign->heEncrypt(gcmKey, 4);
  // A table from another context is turned away even though both contexts were made with the same
  // arguments, and the table set before stays in place.
  EXPECT_THROW(conv.setHTable(foreign), std::invalid_argument);
  EXPECT_TRUE(conv.isHTableSet());
}

TEST(AesGcmTest, HashKeyTableHoldsThePowersAndSavesWithoutThem)
{
  // A requested size of 0 lets the table choose, and here it settles on 4. It stores one power
  // more than that, so 5 powers spread over two batches, four in the first and one in the second.
  Gcm g(0);
  EXPECT_EQ(g.table->getSizeMaxAuthGroup(), 4u);
  EXPECT_EQ(g.table->getBatches().size(), 2u);
  EXPECT_EQ(g.table->getNumUsedTiles(), 256);
  std::vector<uint8_t> zero(16, 0);
  // GCM's hash key is the AES encryption of the zero block. Computing it in the clear gives the
  // powers to compare the decrypted table with.
  auto h = AesUtils::encryptUnderPlainAes(gcmKey, {zero}, AES_ECB, zero).first[0];
  auto powers = AesUtils::generateHTable(h, 5);
  auto batch0 = decryptBlocks(*g.he, g.table->getBatches()[0]->getFlattenedCTiles(), 4, false);
  auto batch1 = decryptBlocks(*g.he, g.table->getBatches()[1]->getFlattenedCTiles(), 2, false);
  for (int s = 0; s < 4; ++s)
    EXPECT_EQ(batch0[s], powers[s]);
  EXPECT_EQ(batch1[0], powers[4]);
  // Slots past the last power are filled with zero.
  EXPECT_EQ(batch1[1], zero);
  AesHTable oneBatch(*g.he);
  // Size 3 needs 4 powers, which just fit in the four slots of a single batch.
  oneBatch.heEncrypt(gcmKey, 3);
  EXPECT_EQ(oneBatch.getBatches().size(), 1u);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { oneBatch.heEncrypt(std::vector<uint8_t>(20), 3); }),
            "Unsupported AES key size: 160-bit");

  std::stringstream ss;
  g.table->save(ss);
  auto loaded = Saveable::loadAndVerifyClass<AesHTable>(*g.he, ss, "AesHTable");
  EXPECT_EQ(loaded->getSizeMaxAuthGroup(), 4u);
  EXPECT_EQ(decryptBlocks(*g.he, loaded->getBatches()[1]->getFlattenedCTiles(), 1, false)[0],
            powers[4]);

  std::ostringstream detailed;
  g.table->debugPrint("h", VERBOSITY_EXTRA_DETAILED, detailed);
  EXPECT_NE(detailed.str().find("H table batch #1, chain index:"), std::string::npos);
  // Even the most detailed print leaves out the decrypted blocks, since they would reveal the
  // secret hash key in a log.
  EXPECT_EQ(detailed.str().find("AES blocks (hex)"), std::string::npos);

  AesHTable empty(*g.he);
  EXPECT_EQ(empty.getNumUsedTiles(), 0);
  std::stringstream es;
  // A table that was never filled can still be saved and loaded, and it comes back uninitialized.
  // Asking for its chain index asserts, as it has no tiles to take one from.
  std::streamoff n = empty.save(es);
  AesHTable emptyLoaded(*g.he);
  EXPECT_EQ(emptyLoaded.load(es), n);
  EXPECT_FALSE(emptyLoaded.isInitialized());
  EXPECT_EQ(assertionOf([&] { empty.getChainIndex(); }), "initialized");
  std::ostringstream low, regular;
  empty.debugPrint("t", VERBOSITY_LOW, low);
  empty.debugPrint("t", VERBOSITY_REGULAR, regular);
  EXPECT_EQ(low.str(), "");
  EXPECT_EQ(regular.str(), "AES H table t:\nNot initialized\n");

  // A forged size (negative, or needing too many batches) is refused before allocating, and
  // the target keeps its table.
  AesHTable probe(*g.he);
  std::stringstream probeOut;
  probe.save(probeOut); // the header and the one flag byte of an empty table
  // An empty table's output ends right where a filled table stores its size, so its length serves
  // as the offset of the field to overwrite. This holds only while the size directly follows the
  // flag.
  size_t sizeAt = probeOut.str().size();
  for (int32_t forged : {-1, 2000000000}) {
    std::stringstream whole;
    g.table->save(whole);
    std::string s = whole.str();
    std::memcpy(&s[sizeAt], &forged, 4);
    std::stringstream in(s);
    EXPECT_ANY_THROW(loaded->load(in)) << forged;
    EXPECT_EQ(loaded->getSizeMaxAuthGroup(), 4u);
    EXPECT_EQ(loaded->getBatches().size(), 2u);
  }
}

TEST(AesGcmTest, BitwiseGhashOperations)
{
  Gcm g;
  std::vector<uint8_t> zero(16, 0), one(16, 0);
  // In GCM's bit order the first bit of byte 0 is the constant term, so 0x80 followed by zeros is
  // the number 1 of the field, and multiplying by it changes nothing.
  one[0] = 0x80;
  auto x = hexBytes("66e94bd4ef8a2c3b884cfa59ca342b2e");
  auto y = hexBytes("0388dace60b6a392f328c2b971b2fe78");
  AesBitwiseHTable e(*g.he);
  e.heEncrypt({x, y, x, y}, -1, false);
  AesBitwiseHTable copy(e);
  // Three factors are given for four slots. Slot 0 gives x * 1 = x, slot 1 gives y * x, and slot 2
  // is multiplied by zero. Slot 3 has no factor and also ends as zero.
  e.gfMultInplace({one, x, zero});
  auto out = decryptBlocks(*g.he, e.getFlattenedCTiles(), 4, false);
  EXPECT_EQ(out[0], x);
  EXPECT_EQ(out[1], AesUtils::gfMult(x, y));
  EXPECT_EQ(out[2], zero);
  EXPECT_EQ(out[3], zero);

  AesBitwiseHTable r(copy);
  // Each slot ends up with the XOR of all the slots, which is how GHASH terms computed side by
  // side are added together.
  r.rotateAndXorInplace();
  auto rx = decryptBlocks(*g.he, r.getFlattenedCTiles(), 4, false);
  for (int s = 0; s < 4; ++s)
    EXPECT_EQ(rx[s], zero); // x ^ y ^ x ^ y

  AesBitwiseHTable xn(*g.he);
  xn.heEncrypt({x, x, x, x}, -1, false);
  // XNOR gives 1 where two bits agree, so x against itself is all ones. A tag comparison builds on
  // this, as one differing bit leaves a 0.
  xn.xnorInplace(x);
  auto ones = decryptBlocks(*g.he, xn.getFlattenedCTiles(), 4, false);
  EXPECT_EQ(ones[0], std::vector<uint8_t>(16, 0xff));
}
