// Tile tensors on SEAL: the layout is the simulator's, the values carry CKKS noise.
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/PTileTensor.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

#include "hebase/seal/SealTestUtils.h"
#include "math/tiletensor/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace norvanta;
using namespace norvanta::testutil;

#ifdef NORVANTA_HAVE_SEAL

// Computes x^2 + x^4 under encryption and compares it with the same steps on plain doubles.
TEST(TileTensorSealTest, ComputesLaidOutTensorsAndSavesThem)
{
  auto he = sealtest::makeContext(sealtest::req(4096, 2, 40, 20, 0));
  TTEncoder enc(*he);
  const DoubleTensor x = counting({40, 70}, -1400);
  DoubleTensor scaled = x;
  scaled.multiplyScalar(1.0 / 1400);
  const TTShape shape({32, 128});
  CTileTensor c(*he);
  enc.encodeEncrypt(c, shape, scaled);
  // The layout has 32 x 128 = 4096 slots per tile: 40 rows need two tiles and 70 columns fit in
  // one.
  ASSERT_EQ(c.getNumUsedTiles(), 2);
  PTileTensor p(*he);
  // The plaintext is encoded at the chain index of the ciphertext it will multiply.
  enc.encode(p, shape, scaled, c.getChainIndex());
  c.multiplyPlain(p);
  c.add(c.getSquare());
  DoubleTensor expected = scaled;
  expected.elementMultiply(scaled);
  DoubleTensor sq = expected;
  sq.elementMultiply(expected);
  expected.elementAdd(sq);
  // CKKS results are approximate, so the comparison needs a tolerance instead of equality.
  EXPECT_LT(maxDiff(enc.decryptDecodeDouble(c), expected), 1e-4);

  std::stringstream buf;
  c.save(buf);
  CTileTensor back(*he);
  back.load(buf);
  EXPECT_LT(maxDiff(enc.decryptDecodeDouble(back), expected), 1e-4);
  EXPECT_LT(back.assertIntegrity(1e-4), 1e-4);
}

#else

// Without the backend a test is still registered, so the run reports a skip instead of silently
// having nothing.
TEST(TileTensorSealTest, Skipped) { GTEST_SKIP() << "the SEAL backend is not in this build"; }

#endif
