#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/aes/impl/AesBitwiseKey.h"
#include "norvanta/math/aes/impl/AesState.h"
#include "norvanta/math/aes/impl/AesUtils.h"

#include "math/aes/AesTestUtils.h"

#include <gtest/gtest.h>

using namespace norvanta;
using namespace norvanta::testutil;

// One full round on real CKKS ciphertexts (N = 2^12, no bootstrapping): the bits keep
// close enough to 0 and 1 through the S-box products and XOR squarings to decrypt to the
// plain round, and reducing the noise pulls them closer still.
TEST(AesSealRoundTest, OneRoundDecryptsToThePlainRound)
{
  const int slots = 2048, depth = 9;
  auto he = HeContext::create("SEAL_CKKS", HeConfigRequirement::insecure(slots, depth, 40, 10));
  std::vector<uint8_t> roundKey = AesUtils::expandPlain(hexBytes("2b7e151628aed2a6abf7158809cf4f3c"))[1];
  AesBitwiseKey key(*he, VERBOSITY_NONE);
  key.heEncrypt(roundKey, depth);
  std::vector<std::vector<uint8_t>> blocks;
  for (int s = 0; s < 3; ++s) {
    std::vector<uint8_t> b(16);
    for (int i = 0; i < 16; ++i)
      b[i] = static_cast<uint8_t>(37 * s + 11 * i + 5);
    blocks.push_back(b);
  }
  AesState state(*he, true);
  state.heEncrypt(blocks, -1);
  state.subBytes();
  state.shiftRows();
  state.mixColumns();
  state.addRoundKey(key);
  state.reduceNoise();
  EXPECT_EQ(state.getChainIndex(), depth - 9);

  // The same round in plain.
  auto mulX = [](uint8_t v) { return static_cast<uint8_t>((v << 1) ^ ((v & 0x80) ? 0x1b : 0)); };
  auto decrypted = decryptBlocks(*he, state.getFlattenedCTiles(), 3);
  for (int s = 0; s < 3; ++s) {
    std::vector<uint8_t> st(16), sh(16), out(16);
    for (int i = 0; i < 16; ++i)
      st[i] = AesUtils::sbox[blocks[s][i]];
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c)
        sh[r + 4 * c] = st[r + 4 * ((c + r) % 4)];
    for (int c = 0; c < 4; ++c)
      for (int r = 0; r < 4; ++r) {
        uint8_t a0 = sh[r + 4 * c], a1 = sh[(r + 1) % 4 + 4 * c];
        out[r + 4 * c] = mulX(a0) ^ mulX(a1) ^ a1 ^ sh[(r + 2) % 4 + 4 * c] ^
                         sh[(r + 3) % 4 + 4 * c] ^ roundKey[r + 4 * c];
      }
    EXPECT_EQ(toHex(decrypted[s]), toHex(out)) << "block " << s;
  }
  Encoder enc(*he);
  double maxNoise = 0;
  for (const auto& t : state.getFlattenedCTiles())
    for (double v : enc.decryptDecodeDouble(*t))
      maxNoise = std::max(maxNoise, std::fabs(v - std::round(v)));
  EXPECT_LT(maxNoise, 1e-3);
}
