/*
 * Runs homomorphic AES in both directions and compares the decrypted results with known
 * ciphertexts and with plain AES from AesUtils. Each test builds a simulated context, encrypts a
 * key in it and hands both to an AesConverter, which works on one block per slot and splits longer
 * input into batches. The tests vary the gap, the key size and the key's chain index, since these
 * decide whether enough levels remain for each step. Refusals are matched by their full message,
 * so rewording an error breaks a test here.
 */
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/base/MathUtils.h"
#include "norvanta/math/aes/AesConverter.h"
#include "norvanta/math/aes/AesKey.h"
#include "norvanta/math/aes/NumberConfig.h"
#include "norvanta/math/aes/impl/AesBitwiseKey.h"
#include "norvanta/math/aes/impl/AesUtils.h"

#include "base/TestHelpers.h"
#include "math/aes/AesTestUtils.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// Gives the bytes 0, 1, 2 and so on, so counting(16) is the key 00 01 .. 0f that belongs to the
// expected ciphertexts below. Beyond 256 bytes the values would wrap to 0.
std::vector<uint8_t> counting(size_t n)
{
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = static_cast<uint8_t>(i);
  return v;
}

const std::vector<uint8_t> plainC = hexBytes("00112233445566778899aabbccddeeff");

} // namespace

// The second argument, 3, is the lowest chain index that bootstrapping needs, and the result is
// counted up from it. Gap 8 gives 3 + 8 = 11 and gap 12 gives 3 + 10 = 13, while gaps 9 and 10
// fall back to 3 + 4 = 7. The index therefore does not grow steadily with the gap, and each gap
// needs its own entry.
TEST(AesConverterTest, RoundKeyChainIndexByGap)
{
  for (auto [g, expected] : std::vector<std::pair<int, int>>{
           {8, 11}, {12, 13}, {6, 7}, {4, 7}, {14, 17}, {5, 7}, {9, 7}, {13, 13}, {10, 7}})
    EXPECT_EQ(AesConverter::getChainIndexAtAddRoundKey(g, 3), expected) << "gap " << g;
}

// The chain-index plan must carry the forward cipher through every round with no level
// missing. With minimum 0 and no automatic bootstrapping, an operation the plan forgot to
// prepare fails at chain index 0; gaps outside 5..13 rely on automatic bootstrapping.
TEST(AesConverterTest, ForwardCipherReproducesTheStandardForEveryGap)
{
  for (int g = 4; g <= 14; ++g) {
    bool manual = g >= 5 && g <= 13;
    auto he = aesSimContext(2, g, manual ? 0 : 3, !manual);
    AesKey key(*he);
    key.heEncrypt(counting(16), false);
    AesConverter conv(*he, key);
    std::vector<std::shared_ptr<CTile>> bits;
    // Running out of levels shows up as an exception. Catching it records which gap failed and
    // lets the remaining gaps still run.
    try {
      bits = conv.encryptAesBatchEcb({plainC, std::vector<uint8_t>(16, 0)});
    } catch (const std::exception& e) {
      ADD_FAILURE() << "gap " << g << ": " << e.what();
      continue;
    }
    // The two slots carry different blocks, so a mix-up between slots would show. Slot 0 is held
    // against a fixed ciphertext and slot 1 against plain AES under the same key.
    auto blocks = decryptBlocks(*he, bits, 2);
    auto ref = AesUtils::encryptUnderPlainAes(counting(16), {plainC, std::vector<uint8_t>(16, 0)},
                                              AES_ECB, {})
                   .first;
    EXPECT_EQ(toHex(blocks[0]), "69c4e0d86a7b0430d8cdb78070b4c55a") << "gap " << g;
    EXPECT_EQ(blocks[1], ref[1]) << "gap " << g;
  }
}

TEST(AesConverterTest, AllKeySizesForwardAndBackInEverySlot)
{
  auto he = aesSimContext(4, 10);
  for (auto [keyLen, expected] : std::vector<std::pair<size_t, std::string>>{
           {16, "69c4e0d86a7b0430d8cdb78070b4c55a"},
           {24, "dda97ca4864cdfe06eaf70a0ec0d7191"},
           {32, "8ea2b7ca516745bfeafc49904b496089"}}) {
    AesKey key(*he);
    key.heEncrypt(counting(keyLen), false);
    AesConverter conv(*he, key);
    // The same block fills the four slots, so a single expected string serves them all.
    std::vector<std::vector<uint8_t>> in(4, plainC);
    auto blocks = decryptBlocks(*he, conv.encryptAesBatchEcb(in), 4);
    for (const auto& b : blocks)
      EXPECT_EQ(toHex(b), expected);

    // The result is indexed by batch, then by number within the block, then by slot. Four blocks
    // fill one batch, and 8-bit numbers give 16 tiles, with tile p holding byte p of each block.
    auto res = conv.decryptAesEcb(std::vector<std::vector<uint8_t>>(4, hexBytes(expected)),
                                  NumberConfig::integer(SIZE_8_BIT, UNSIGNED));
    ASSERT_EQ(res.size(), 1u);
    ASSERT_EQ(res[0].size(), 16u);
    Encoder enc(*he);
    for (size_t p = 0; p < 16; ++p) {
      auto v = enc.decryptDecodeDouble(*res[0][p]);
      for (int s = 0; s < 4; ++s)
        EXPECT_NEAR(v[s], plainC[p], 1e-6) << "key " << keyLen << " byte " << p;
    }
  }
}

TEST(AesConverterTest, CtrMatchesTheReferenceOverSeveralBatches)
{
  auto he = aesSimContext(4, 10);
  AesKey key(*he);
  std::vector<uint8_t> k = hexBytes("2b7e151628aed2a6abf7158809cf4f3c");
  key.heEncrypt(k, false);
  AesConverter conv(*he, key);
  std::vector<std::vector<uint8_t>> plain;
  for (int b = 0; b < 5; ++b) {
    std::vector<uint8_t> block(16);
    for (int i = 0; i < 16; ++i)
      block[i] = static_cast<uint8_t>(b * 16 + i * 7);
    plain.push_back(block);
  }
  // The reference and the converter must start from the same IV, or their key streams would
  // differ.
  std::vector<uint8_t> iv = AesUtils::getEmptyIv();
  auto cipher = AesUtils::encryptUnderPlainAes(k, plain, AES_CTR, iv).first;
  // Unsigned 16-bit numbers take two bytes each, so a block yields 8 tiles, and the low byte comes
  // first. Block 1, number 1 is made of bytes 30 and 37, which gives 30 + 256 * 37 = 9502.
  auto res = conv.decryptAesCtr(iv, cipher, NumberConfig::integer(SIZE_16_BIT, UNSIGNED));
  ASSERT_EQ(res.size(), 2u); // 4 + 1 blocks
  Encoder enc(*he);
  for (int blockIdx = 0; blockIdx < 5; ++blockIdx)
    for (int p = 0; p < 8; ++p) {
      // Block 4 is the fifth block, so it lands in batch 4 / 4 = 1 at slot 4 % 4 = 0.
      double v = enc.decryptDecodeDouble(*res[blockIdx / 4][p])[blockIdx % 4];
      EXPECT_NEAR(v, plain[blockIdx][2 * p] + 256 * plain[blockIdx][2 * p + 1], 1e-4);
    }
  // Exactly one batch for exactly S blocks.
  auto four = std::vector<std::vector<uint8_t>>(cipher.begin(), cipher.begin() + 4);
  EXPECT_EQ(conv.decryptAesCtr(iv, four, NumberConfig::bit()).size(), 1u);
}

TEST(AesConverterTest, RefusalsComeBeforeAnyWork)
{
  auto he = aesSimContext(4, 10);
  AesKey key(*he);
  key.heEncrypt(counting(16), false);
  AesConverter conv(*he, key);
  NumberConfig c = NumberConfig::integer(SIZE_8_BIT, SIGNED);
  // The block passed here has the right size, so only the 12-byte IV can cause the refusal. The
  // next check turns this round, with a good IV and a 15-byte block.
  EXPECT_EQ(errorOf<std::invalid_argument>(
                [&] { conv.decryptAesCtr(std::vector<uint8_t>(12), {plainC}, c); }),
            "The given IV is not of valid size. Given IV size= 12. Expected IV size= 16");
  EXPECT_EQ(errorOf<std::invalid_argument>(
                [&] { conv.decryptAesCtr(AesUtils::getEmptyIv(), {std::vector<uint8_t>(15)}, c); }),
            "AES block of size 15 bytes was given. Expecting each block to have16 bytes");

  auto plainHe = HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(4, 20, 40, 10));
  EXPECT_EQ(errorOf<std::runtime_error>([&] { AesConverter(*plainHe, key); }),
            "AES converter requires bootstrappable HE context");
  // A key of another context is refused at construction.
  auto other = aesSimContext(4, 10);
  EXPECT_THROW(AesConverter(*other, key), std::invalid_argument);

  // A compressed 128-bit key needs 11 * 128 = 1408 slots, hence the wide context. The converter
  // adds round keys one by one and so accepts only a key that is already unpacked.
  auto wide = aesSimContext(2048, 10);
  AesKey compressed(*wide);
  compressed.heEncrypt(counting(16), true);
  EXPECT_EQ(assertionOf([&] { AesConverter(*wide, compressed); }), "!compressed");

  // Without automatic bootstrapping: gaps outside 5..13 cannot run the forward cipher, and
  // ECB never can.
  for (int g : {4, 14, 10}) {
    auto noAuto = aesSimContext(4, g, 3, false);
    AesKey k2(*noAuto);
    k2.heEncrypt(counting(16), false);
    AesConverter c2(*noAuto, k2);
    EXPECT_EQ(errorOf<std::runtime_error>([&] { c2.decryptAesEcb({plainC}, c); }),
              "AES decryption in ECB mode requires HE context with automatic bootstrapping");
    // CTR decryption runs only the forward cipher, which gap 10 can do without automatic
    // bootstrapping. That is why this second refusal is expected for gaps 4 and 14 alone.
    if (g != 10) {
      EXPECT_EQ(errorOf<std::runtime_error>(
                    [&] { c2.decryptAesCtr(AesUtils::getEmptyIv(), {plainC}, c); }),
                "AES converter requires HE context with automatic bootstrapping for the given HE "
                "context");
    }
  }
}

TEST(AesConverterTest, EncryptionChainIndexFollowsThePlan)
{
  // Both levels are counted from the minimum chain index 3. The case {13, 9, 7} puts the key at 12
  // and expects encryption at 10, while {8, 7, 7} has a key below its planned level, and the
  // result follows it down.
  struct Case
  {
    int gap, keyAbove, expectedAbove;
  };
  // Round keys can only be lowered from where the key puts them.
  for (const Case& c : std::vector<Case>{{8, 8, 8}, {8, 7, 7}, {12, 10, 10}, {13, 9, 7},
                                         {6, 4, 4}, {9, 4, 4}, {4, 4, 4}, {14, 12, 12}}) {
    auto he = aesSimContext(4, c.gap);
    AesKey key(*he);
    key.heEncrypt(counting(16), false);
    AesConverter conv(*he, key);
    // The key is lowered after the converter was built, so the plan has to be worked out from the
    // key's level at the time of the call.
    key.setChainIndex(3 + c.keyAbove);
    EXPECT_EQ(conv.getCiToEncrypt(), 3 + c.expectedAbove) << "gap " << c.gap;
  }
  // One level below the lowest key that still works. Gap 8 accepts a key 7 above the minimum in
  // the cases before, so the bound includes 7, and 6 trips the assertion.
  for (auto [g, above, text] : std::vector<std::tuple<int, int, std::string>>{
           {8, 6, "isAboveMinBsCi(keyCi, 7)"}, {5, 3, "isAboveMinBsCi(keyCi, 4)"}}) {
    auto he = aesSimContext(4, g);
    AesKey key(*he);
    key.heEncrypt(counting(16), false);
    AesConverter conv(*he, key);
    key.setChainIndex(3 + above);
    EXPECT_EQ(assertionOf([&] { conv.getCiToEncrypt(); }), text);
  }
}

TEST(AesConverterTest, StepTitlesAndBatches)
{
  auto he = aesSimContext(4, 10);
  AesKey key(*he);
  key.heEncrypt(counting(16), false);
  for (auto [v, expected] : std::vector<std::pair<Verbosity, std::string>>{
           {VERBOSITY_NONE, ""},
           {VERBOSITY_LOW, "*** Starting AES round 1 ***\n"},
           {VERBOSITY_REGULAR, "\n*** Starting AES round 1 ***\n"}}) {
    // A fresh stream for each verbosity keeps the compared text to a single title. The regular
    // level differs from the low one only by the leading blank line.
    std::ostringstream out;
    AesConverter conv(*he, key, v, out);
    conv.printStepTitle("round 1");
    EXPECT_EQ(out.str(), expected);
  }
  std::vector<int> items = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  // Batch 2 of size 4 would cover items 8 to 11 and is cut short at the end of the vector. Batch 3
  // would start at item 12, past the 10 items, and is refused instead of coming back empty.
  EXPECT_EQ(MathUtils::getBatch(items, 2, 4), (std::vector<int>{8, 9}));
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { MathUtils::getBatch(items, 3, 4); }),
            "Cannot get batch number 3 with batch size 4, vector contains only 10elements");
}
