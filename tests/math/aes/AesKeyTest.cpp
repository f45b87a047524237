/*
 * Checks the encrypted AES key in its two forms. The uncompressed form holds each round key as 128
 * bit tiles repeated over the slots, and the compressed form puts the bits of all the round keys
 * into the slots of one tile. Loading a compressed key unpacks it, and the result has to match a
 * key that was encrypted uncompressed. The tests also cover refused keys and streams, which must
 * leave the object as it was, and printing, which must not show the key.
 */
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/math/aes/AesConverter.h"
#include "norvanta/math/aes/AesKey.h"
#include "norvanta/math/aes/impl/AesBitwiseKey.h"
#include "norvanta/math/aes/impl/AesUtils.h"

#include "base/TestHelpers.h"
#include "math/aes/AesTestUtils.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

const std::vector<uint8_t> fipsKey = hexBytes("2b7e151628aed2a6abf7158809cf4f3c");

// Decrypts the blocks up to the wanted slot and returns the last one, so a high slot such as 2047
// decrypts 2048 blocks.
std::vector<uint8_t> roundKeyIn(const HeContext& he, const AesBitwiseKey& k, int slot)
{
  return decryptBlocks(he, k.getFlattenedCTiles(), slot + 1)[slot];
}

} // namespace

TEST(AesKeyTest, UncompressedKeyHoldsTheRoundKeysInEverySlot)
{
  auto he = aesSimContext(4, 8);
  AesKey key(*he);
  key.heEncrypt(fipsKey, false);
  // A 128-bit key has 10 rounds and one extra key added at the start, so 11 round keys of 128 bits
  // make 1408 tiles. At gap 8 they sit at chain index 3 + 8 = 11, where the cipher adds them.
  EXPECT_EQ(key.getNumRoundKeys(), 11);
  EXPECT_EQ(key.getNumUsedTiles(), 1408);
  EXPECT_EQ(key.getChainIndex(), 11);
  EXPECT_EQ(key.getChainIndexAtAddRoundKey(), 11);
  ASSERT_EQ(key.getRoundKeys().size(), 11u);
  for (int s = 0; s < 4; ++s) {
    // Round key 0 is the AES key itself, and round key 10 is the end of the key schedule, so a
    // mistake in any expansion step would carry through to it.
    EXPECT_EQ(roundKeyIn(*he, *key.getRoundKeys()[0], s), fipsKey);
    EXPECT_EQ(toHex(roundKeyIn(*he, *key.getRoundKeys()[10], s)),
              "d014f9a8c9ee2589e13f0cc8b6630ca6");
  }
  // 24 and 32 bytes mean 12 and 14 rounds, and again one round key more than that.
  for (auto [bytes, rounds] : std::vector<std::pair<size_t, int>>{{24, 13}, {32, 15}}) {
    AesKey k(*he);
    k.heEncrypt(std::vector<uint8_t>(bytes, 7), false);
    EXPECT_EQ(k.getNumRoundKeys(), rounds);
  }
  EXPECT_EQ(errorOf<std::runtime_error>([&] { key.uncompress(); }),
            "AesKey::uncompress - this AES key is not compressed");
}

TEST(AesKeyTest, RefusedKeysChangeNothing)
{
  // 1024 slots are too few for the 1408 bits of a compressed 128-bit key, while the uncompressed
  // form needs only one slot per block and works in the same context at the end of the test.
  auto he = aesSimContext(1024, 10);
  AesKey key(*he);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { key.heEncrypt(std::vector<uint8_t>(20), false); }),
            "Unsupported AES key size: 160-bit");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { key.heEncrypt({}, false); }),
            "Unsupported AES key size: 0-bit");
  EXPECT_FALSE(key.isInitialized());
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { key.heEncrypt(fipsKey, true); }),
            "AesKey::heEncrypt compressed puts the 1408 bits of the 11 round keys of a 128-bit "
            "key in the slots of one ciphertext, and this context has 1024 slots: use a context "
            "of 1408 slots or more, or encrypt the key uncompressed");
  EXPECT_FALSE(key.isInitialized());
  auto plain = HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(4096, 5, 30, 10));
  AesKey onPlain(*plain);
  // Only part of the message is compared, so the test does not depend on the rest of its wording.
  EXPECT_NE(errorOf<std::invalid_argument>([&] { onPlain.heEncrypt(fipsKey, false); })
                .find("AesKey::heEncrypt uncompressed encrypts the round keys at the chain index "
                      "where the AES decryption, which bootstraps, adds them, and this context is "
                      "not bootstrappable"),
            std::string::npos);
  EXPECT_FALSE(onPlain.isInitialized());
  // The compressed form is allowed without bootstrapping, because it does not have to sit at the
  // level where the cipher adds round keys. The 4096 slots here leave plenty of room for 1408
  // bits.
  onPlain.heEncrypt(fipsKey, true);
  EXPECT_TRUE(onPlain.isInitialized());
  key.heEncrypt(fipsKey, false);
  EXPECT_EQ(key.getNumUsedTiles(), 1408);
}

TEST(AesKeyTest, CompressedKeySavedAndLoadedEqualsTheUncompressedOne)
{
  for (int gap : {10, 14}) {
    // Gap 14 holds the round keys at the top, so unpacking bootstraps them.
    auto he = aesSimContext(2048, gap, 3, true, gap == 14 ? 17 : 30);
    AesKey compressed(*he);
    compressed.heEncrypt(fipsKey, true);
    // The list of round keys stays empty until the key is unpacked, so validatePrepared asserts on
    // a compressed key.
    EXPECT_TRUE(compressed.getRoundKeys().empty());
    EXPECT_EQ(compressed.getNumUsedTiles(), 1);
    EXPECT_EQ(assertionOf([&] { compressed.validatePrepared(); }), "!compressed");
    Encoder enc(*he);
    // The last bit of round key 10 is the top bit of its byte 15 (0xa6).
    auto bits = enc.decryptDecodeDouble(*compressed.getCompressedBits());
    // The slot is 1280 + 120 + 7 = 1407, the last of the 1408 used. With the low bit first, 0xa6 =
    // 10100110 has a 1 at bit 7 and a 0 at bit 6.
    EXPECT_NEAR(bits[128 * 10 + 8 * 15 + 7], 1, 1e-9);
    EXPECT_NEAR(bits[128 * 10 + 8 * 15 + 6], 0, 1e-9);

    std::stringstream ss;
    compressed.save(ss);
    auto loaded = Saveable::loadAndVerifyClass<AesKey>(*he, ss, "AesKey");
    AesKey plain(*he);
    plain.heEncrypt(fipsKey, false);
    ASSERT_FALSE(loaded->isCompressed());
    loaded->validatePrepared();
    ASSERT_EQ(loaded->getRoundKeys().size(), 11u);
    for (int r = 0; r < 11; ++r) {
      // The unpacked round keys must sit at the level where the cipher adds them, just like those
      // encrypted directly.
      EXPECT_EQ(loaded->getRoundKeys()[r]->getChainIndex(), plain.getChainIndexAtAddRoundKey());
      // The first and the last slot are compared, which shows that unpacking spread the round key
      // over the whole tile and not just its beginning.
      for (int s : {0, 2047})
        EXPECT_EQ(roundKeyIn(*he, *loaded->getRoundKeys()[r], s),
                  roundKeyIn(*he, *plain.getRoundKeys()[r], 0))
            << "gap " << gap << " round key " << r;
    }
  }
}

TEST(AesKeyTest, RefusedLoadsLeaveTheKeyAsItWas)
{
  auto he = aesSimContext(4, 10);
  AesKey key(*he);
  key.heEncrypt(fipsKey, false);
  std::stringstream ss;
  key.save(ss);
  std::string good = ss.str();
  AesKey target(*he);
  target.heEncrypt(std::vector<uint8_t>(16, 0), false);
  // One body is cut just before its end and the other after a third, so loading fails both late
  // and early. The late cut matters most, as nearly the whole key has been read by then and still
  // must not replace the target's own.
  for (const std::string& bad : {good.substr(0, good.size() - 10), good.substr(0, good.size() / 3)}) {
    std::stringstream in(bad);
    EXPECT_ANY_THROW(target.load(in));
    EXPECT_EQ(roundKeyIn(*he, *target.getRoundKeys()[0], 0), std::vector<uint8_t>(16, 0));
  }
  // A key of another context is refused by the header.
  auto other = aesSimContext(4, 10);
  std::stringstream in(good);
  AesKey foreign(*other);
  // Both contexts were made with the same arguments, so the header has to identify the context
  // itself and not just its settings.
  EXPECT_THROW(foreign.load(in), std::runtime_error);
  EXPECT_FALSE(foreign.isInitialized());
}

TEST(AesKeyTest, PrintsNoKeyMaterial)
{
  auto he = aesSimContext(4, 10);
  AesKey key(*he);
  key.heEncrypt(fipsKey, false);
  std::ostringstream regular, extra;
  key.debugPrint("k", VERBOSITY_REGULAR, regular);
  std::string expected = "AES key k:\n";
  // Eleven lines are expected, for round keys 0 to 10, at chain index 3 + 4 = 7 for gap 10.
  for (int i = 0; i <= 10; ++i)
    expected += "AES round key #" + std::to_string(i) + ", chain index: 7\n";
  EXPECT_EQ(regular.str(), expected);
  key.debugPrint("k", VERBOSITY_EXTRA_DETAILED, extra);
  EXPECT_NE(extra.str().find("Max noise"), std::string::npos);
  EXPECT_EQ(extra.str().find("AES blocks (hex)"), std::string::npos);
  // 2b7e is how the key begins in hex, so finding it in the output would mean that key bytes were
  // printed.
  EXPECT_EQ(extra.str().find("2b7e"), std::string::npos);
}
