/*
 * Runs the homomorphic AES state through its steps on simulator contexts and compares the
 * decrypted bytes with plain AES or with known single-step values. Blocks are encrypted into a
 * state, steps change that state in place, and stateBytes reads one slot back, since each slot
 * carries its own block. Besides the bytes, the tests pin the levels a step uses, its raw
 * multiplications and the errors for bad input. A state must be filled by heEncrypt before its
 * first step, and a round key must come from the same context.
 */
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/RunStats.h"
#include "norvanta/hebase/counting/TrackingContext.h"
#include "norvanta/math/aes/AesKey.h"
#include "norvanta/math/aes/impl/AesBitwiseKey.h"
#include "norvanta/math/aes/impl/AesState.h"
#include "norvanta/math/aes/impl/AesUtils.h"

#include "base/TestHelpers.h"
#include "math/aes/AesTestUtils.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// A context deep enough to run a few steps without bootstrapping.
std::shared_ptr<HeContext> deep() { return aesSimContext(4, 10, 3, false, 40); }

// Copies one block into n slots, by default the four these contexts have, so a result can be
// checked in whichever slot a test picks.
std::vector<std::vector<uint8_t>> blocksOf(const std::vector<uint8_t>& b, int n = 4)
{
  return std::vector<std::vector<uint8_t>>(n, b);
}

// Asks for slot + 1 blocks, the fewest that include the wanted one. The slot must be below the
// context's slot count, because decryptBlocks indexes the decoded values without a bounds check.
std::vector<uint8_t> stateBytes(const HeContext& he, const AesState& s, int slot = 0)
{
  return decryptBlocks(he, s.getFlattenedCTiles(), slot + 1)[slot];
}

} // namespace

TEST(AesStateTest, RoundsReproduceTheStandardAndItsInverse)
{
  // Automatic bootstrapping stays on here, unlike in deep(): a full round costs 3 + 3 + 1 = 7
  // levels, so ten rounds need far more than the depth of 30.
  auto he = aesSimContext(4, 10);
  for (size_t keyLen : {16u, 24u, 32u}) {
    std::vector<uint8_t> k(keyLen);
    for (size_t i = 0; i < keyLen; ++i)
      k[i] = static_cast<uint8_t>(i);
    AesKey key(*he);
    key.heEncrypt(k, false);
    const auto& rk = key.getRoundKeys();
    // One round key is added before the first round, so 11, 13 and 15 keys mean 10, 12 and 14
    // rounds.
    int nr = static_cast<int>(rk.size()) - 1;
    std::vector<uint8_t> plain = hexBytes("00112233445566778899aabbccddeeff");
    AesState fwd(*he, true);
    fwd.heEncrypt(blocksOf(plain), -1);
    fwd.addRoundKey(*rk[0]);
    for (int r = 1; r <= nr; ++r) {
      fwd.subBytes();
      fwd.shiftRows();
      // The last AES round has no mixColumns; adding it would break the match with the reference.
      if (r < nr)
        fwd.mixColumns();
      fwd.addRoundKey(*rk[r]);
    }
    std::vector<uint8_t> expected =
        AesUtils::encryptUnderPlainAes(k, {plain}, AES_ECB, {}).first[0];
    for (int s = 0; s < 4; ++s)
      EXPECT_EQ(stateBytes(*he, fwd, s), expected) << "key " << keyLen;

    AesState inv(*he, false);
    inv.heEncrypt(blocksOf(expected), -1);
    inv.addRoundKey(*rk[nr]);
    for (int r = nr - 1; r >= 0; --r) {
      // Row shifts move whole bytes and subBytes works on each byte alone, so these two could
      // swap. The key must be added before the inverse mixColumns, because the round keys are used
      // untransformed.
      inv.shiftRows();
      inv.subBytes();
      inv.addRoundKey(*rk[r]);
      if (r > 0)
        inv.mixColumns();
    }
    for (int s = 0; s < 4; ++s)
      EXPECT_EQ(stateBytes(*he, inv, s), plain) << "key " << keyLen;
  }
}

TEST(AesStateTest, SingleStepsAndTheirLevels)
{
  auto he = deep();
  // SubBytes: 0x00 -> 0x63 and 0x53 -> 0xed forward, 0x63 -> 0x00 inverse; three levels.
  std::vector<uint8_t> b(16, 0);
  b[1] = 0x53;
  AesState s(*he, true);
  s.heEncrypt(blocksOf(b), 30);
  s.subBytes();
  EXPECT_EQ(s.getChainIndex(), 27);
  auto out = stateBytes(*he, s, 3);
  EXPECT_EQ(out[0], 0x63);
  EXPECT_EQ(out[1], 0xed);
  AesState si(*he, false);
  si.heEncrypt(blocksOf(std::vector<uint8_t>(16, 0x63)), 30);
  si.subBytes();
  EXPECT_EQ(stateBytes(*he, si), std::vector<uint8_t>(16, 0));

  // MixColumns on (db, 13, 53, 45) and (01, 01, 01, 01); forward three levels, inverse six.
  std::vector<uint8_t> col = hexBytes("db135345010101010000000000000000");
  AesState m(*he, true);
  m.heEncrypt(blocksOf(col), 30);
  m.mixColumns();
  EXPECT_EQ(m.getChainIndex(), 27);
  // Sixteen hex digits cover two columns. The column of ones maps to itself, since 2 ^ 3 ^ 1 ^ 1 =
  // 1.
  EXPECT_EQ(toHex(stateBytes(*he, m)).substr(0, 16), "8e4da1bc01010101");
  AesState mi(*he, false);
  mi.heEncrypt(blocksOf(hexBytes("8e4da1bc000000000000000000000000")), 30);
  mi.mixColumns();
  EXPECT_EQ(mi.getChainIndex(), 24);
  EXPECT_EQ(toHex(stateBytes(*he, mi)).substr(0, 8), "db135345");

  // multByX: 0x57 -> 0xae, 0x80 -> 0x1b, 0xff -> 0xe5; one level.
  AesState x(*he, true);
  x.heEncrypt(blocksOf(hexBytes("5780ff00000000000000000000000000")), 30);
  // 0x57 has a clear top bit and is just doubled. 0xff doubles to 0x1fe, loses the ninth bit and
  // becomes 0xfe ^ 0x1b = 0xe5.
  x.multByX();
  EXPECT_EQ(x.getChainIndex(), 29);
  EXPECT_EQ(toHex(stateBytes(*he, x)).substr(0, 6), "ae1be5");

  // ShiftRows moves pointers only: forward (1,1) -> (1,0) and (3,0) -> (3,1); inverse
  // (1,0) -> (1,1).
  std::vector<uint8_t> rows(16, 0);
  // Bytes lie column by column, so (row, column) is byte row + 4 * column: (1,1) is byte 5.
  rows[1 + 4 * 1] = 0xaa;
  rows[3] = 0xbb;
  rows[1] = 0xcc;
  AesState f(*he, true), r(*he, false);
  f.heEncrypt(blocksOf(rows), 30);
  r.heEncrypt(blocksOf(rows), 30);
  f.shiftRows();
  r.shiftRows();
  EXPECT_EQ(f.getChainIndex(), 30);
  auto fb = stateBytes(*he, f), rb = stateBytes(*he, r);
  EXPECT_EQ(fb[1], 0xaa);
  EXPECT_EQ(fb[3 + 4], 0xbb);
  EXPECT_EQ(rb[1 + 4], 0xcc);

  // AddRoundKey with a key at the state's chain index: one level.
  AesBitwiseKey key(*he, VERBOSITY_NONE);
  key.heEncrypt(std::vector<uint8_t>(16, 0xff), 30);
  AesState a(*he, true);
  a.heEncrypt(blocksOf(rows), 30);
  a.addRoundKey(key);
  EXPECT_EQ(a.getChainIndex(), 29);
  // Byte 3 was 0xbb, and 0xbb ^ 0xff = 0x44.
  EXPECT_EQ(stateBytes(*he, a)[3], 0x44);
  EXPECT_EQ(a.getNumUsedTiles(), 130);
}

TEST(AesStateTest, SubBytesCostsThePlannedMultiplications)
{
  auto he = deep();
  AesState s(*he, true);
  s.heEncrypt(blocksOf(std::vector<uint8_t>(16, 0x11)), 30);
  auto& tracking = dynamic_cast<TrackingContext&>(*he);
  // Counting starts after the encryption, so the total belongs to subBytes alone: 4432 is 277 for
  // each of the 16 bytes.
  tracking.startOperationCountTrack();
  s.subBytes();
  EXPECT_EQ(tracking.getRunStats()->getOperationCount(RunStats::MULTIPLY_RAW), 4432);
}

TEST(AesStateTest, HelpersAndRefusals)
{
  // The indicator of a value multiplies x for each set bit and 1 - x for each clear one. A product
  // of bits appears in its expansion only if it covers the value's set bits, and each extra bit
  // flips the sign: 3 over 1 has one extra and gives -1, 15 over 5 has two and gives 1, 0 misses
  // the bit of 1 and gives 0.
  for (auto [lit, ind, bits, coeff] : std::vector<std::tuple<int, int, int, int>>{
           {0, 0, 4, 1}, {1, 0, 4, -1}, {0, 1, 4, 0}, {15, 5, 4, 1}, {3, 1, 4, -1}, {7, 9, 0, 1}})
    EXPECT_EQ(AesState::getLiteralCoeffInIndicator(lit, ind, bits), coeff)
        << lit << " " << ind << " " << bits;
  EXPECT_EQ(AesState::getBits0to3(0xa7), 0x07);
  EXPECT_EQ(AesState::getBits4to7(0xa7), 0x0a);

  auto he = deep();
  AesState s(*he, true);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { s.heEncrypt({}, -1); }),
            "No data was given to encrypt in AES state");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { s.heEncrypt({std::vector<uint8_t>(15)}, -1); }),
            "AES state should have blocks of size 16 bytes each. Received a block of size 15 "
            "bytes");
  // Both refused encryptions above left the state unfilled, so a step still reports it as not
  // packed.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { s.subBytes(); }),
            "This AES element has not been packed yet");
  std::stringstream ss;
  EXPECT_EQ(errorOf<std::runtime_error>([&] { s.save(ss); }), "Saving AesState is not supported");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { s.load(ss); }), "Loading AesState is not supported");
  s.heEncrypt(blocksOf(std::vector<uint8_t>(16, 1)), 30);
  EXPECT_EQ(assertionOf([&] { s.shift(true, true, 4); }),
            "index >= 0 && index < AesUtils::numBytesInAesRow");
  EXPECT_EQ(assertionOf([&] { s.xorAllBitsByOffsets(s, {1}); }), "offsets.size() == 2");

  // A key of another context is refused before any bit changes.
  auto other = deep();
  AesBitwiseKey foreign(*other, VERBOSITY_NONE);
  foreign.heEncrypt(std::vector<uint8_t>(16, 0xff), 30);
  EXPECT_THROW(s.addRoundKey(foreign), std::invalid_argument);
  EXPECT_EQ(stateBytes(*he, s), std::vector<uint8_t>(16, 1));
  EXPECT_EQ(s.getChainIndex(), 30);
  // Bits at different chain indexes are refused.
  s.getBitByByte(3, 3)->setChainIndex(20);
  EXPECT_THROW(s.mixColumns(), assert_error);
}
