#include <gtest/gtest.h>

#include <cmath>

#include "norvanta/hebase/lattigo/latticpp/Latticpp.h"

#include "base/TestHelpers.h"

using namespace latticpp;

namespace {

// Slow: bootstrapping keys and one bootstrap at ring degree 2^15. LattigoBootstrapTest
// bootstraps through these calls on the same set with the test command; this one checks
// the calls alone, for work on the interface library.
TEST(LatticppSlow, BootstrapReturnsToTheLevelAfterBootstrapping)
{
  NORVANTA_LONG_TEST("two minutes, its keys made again beside LattigoBootstrapTest's");
  NORVANTA_NEED_GB(11); // the bootstrapping key and one bootstrap
  BootstrappingParameters btp = getBootstrappingParams(3); // "N15QP880H16384H32"
  Parameters p = params(3);
  KeyGenerator kg = newKeyGenerator(p);
  auto keys = genKeyPairSparse(kg, static_cast<uint64_t>(ephemeralSecretWeight(btp)));
  BootstrappingKey bk = genBootstrappingKey(kg, p, btp, keys.first);
  // The optimiser's measures price the keys by this size: 2.36 GB on this set.
  EXPECT_GT(bootstrappingKeyBinarySize(bk), int64_t(2) << 30);
  Bootstrapper bs = newBootstrapper(p, btp, bk);

  size_t n = static_cast<size_t>(numSlots(p));
  std::vector<double> x(n);
  for (size_t i = 0; i < n; ++i)
    x[i] = std::sin(0.001 * static_cast<double>(i)) * 0.5;
  Encoder enc = newEncoder(p);
  Plaintext pt = newPlaintext(p, maxLevel(p));
  encode(enc, x, pt);
  Ciphertext c = encryptNew(newEncryptorFromPk(p, keys.second), pt);
  Evaluator eval = newEvaluator(p, makeEmptyEvaluationKey());
  dropLevel(eval, c, level(c)); // spent: chain index 0
  ASSERT_EQ(level(c), 0);

  Ciphertext fresh = bootstrap(bs, c);
  EXPECT_EQ(level(fresh), 4);
  EXPECT_EQ(level(c), 0); // the input is left as it was
  std::vector<double> got =
      decode(enc, decryptNew(newDecryptor(p, keys.first), fresh), static_cast<uint64_t>(logSlots(p)));
  double worst = 0;
  for (size_t i = 0; i < n; ++i)
    worst = std::max(worst, std::abs(got[i] - x[i]));
  EXPECT_LT(worst, 1e-3);

  // A bootstrapper refuses parameters that are not its chain.
  EXPECT_THROW(newBootstrapper(getDefaultClassicalParams(3), btp, bk), std::runtime_error);
}

} // namespace
