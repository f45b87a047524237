/*
 * Runs the bootstrap's building blocks on simulating contexts, where operations are cheap and can
 * be counted. The power and angle tests use a simulator that carries values, so they check results
 * as well as costs. The set-up and reduction tests use EmptyContext, which carries none, so they
 * look only at files and chain indexes.
 */
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/RunStats.h"
#include "norvanta/hebase/bootstrap/seal/SealBootstrapUtils.h"
#include "norvanta/hebase/counting/EmptyContext.h"
#include "norvanta/hebase/counting/TrackingContext.h"

#include "base/TestHelpers.h"
#include "hebase/bootstrap/seal/BootstrapTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <vector>

using namespace norvanta;
using norvanta::testutil::errorOf;
using norvanta::testutil::noFiles;

// The bootstrap's building blocks counted and dry-run on the counting base: what they
// cost, where they leave the chain index, and that a dry run writes no cache file.

TEST(SealBootstrapDryRunTest, ASetUpTouchesNoFile)
{
  testutil::TempCacheDir cache;
  EmptyContext dry;
  dry.init(HeConfigRequirement::insecure(16, 30, 40, 10));
  BootstrapConfig cfg;
  cfg.verbose = VERBOSITY_REGULAR;
  // The set-up may print at this verbosity, so its output is captured and dropped to keep the test
  // log short.
  testing::internal::CaptureStdout();
  SealBootstrapUtils u(dry, cfg, 1ul << 50);
  testing::internal::GetCapturedStdout();
  // The directory itself must be missing, which is stricter than finding it empty.
  EXPECT_FALSE(std::filesystem::exists(cache.cacheDir()));
}

TEST(SealBootstrapDryRunTest, PowerAndAngleDoublingCountTheirProducts)
{
  testutil::TempCacheDir cache;
  auto he = testutil::simulator(8, 40);
  // A cast to a reference throws std::bad_cast if the simulator does not track operations, so the
  // test cannot go on with a null pointer.
  auto& tracking = dynamic_cast<TrackingContext&>(*he);
  SealBootstrapUtils u(*he, noFiles(), 1 << 20);
  Encoder enc(*he);
  std::vector<double> v{1.01, -0.99, 0.5, 1, -1, 0.9, 1.02, 0};
  const int top = he->getTopChainIndex();
  struct Case
  {
    int d, squares, products;
  } cases[] = {{72, 6, 1}, {8, 3, 0}, {5, 2, 1}, {1, 0, 0}};
  // The squarings follow the highest set bit of d and the products the number of further set bits.
  // For 72 = 64 + 8 that is 6 squarings and 1 product, for 5 = 4 + 1 it is 2 and 1, and for d = 1
  // nothing.
  for (const Case& c : cases) {
    CTile t(*he);
    enc.encodeEncrypt(t, v, top);
    // Started after the encryption and again for each case, so the counts belong to this power
    // alone.
    tracking.startOperationCountTrack();
    u.powInPlace(t, c.d);
    auto stats = tracking.getRunStats();
    EXPECT_EQ(stats->getOperationCount(RunStats::SQUARE_RAW), c.squares) << c.d;
    EXPECT_EQ(stats->getOperationCount(RunStats::MULTIPLY_RAW), c.products) << c.d;
    std::vector<double> got = enc.decryptDecodeDouble(t);
    // The tolerance grows with results above 1, such as 1.02 to the power 72, about 4.2, and stays
    // at 1e-12 for smaller ones.
    for (size_t i = 0; i < v.size(); ++i)
      EXPECT_NEAR(got[i], std::pow(v[i], c.d), 1e-12 * std::max(1.0, std::pow(std::fabs(v[i]), c.d)));
  }
  CTile t(*he);
  enc.encodeEncrypt(t, v, 10);
  // A negative power is refused before the tile is touched: value and chain index are unchanged
  // below.
  EXPECT_EQ(errorOf([&] { u.powInPlace(t, -1); }), "d must be >= 0");
  EXPECT_EQ(enc.decryptDecodeDouble(t)[0], 1.01);
  EXPECT_EQ(t.getChainIndex(), 10);
  // The power 0 gives ones at the top chain index, although the tile came in at 10.
  u.powInPlace(t, 0);
  EXPECT_EQ(t.getChainIndex(), top);
  EXPECT_EQ(enc.decryptDecodeDouble(t)[1], 1.0);

  const double a = 0.3;
  for (int n : {1, 4, 6, 0}) {
    CTile ca(*he), sa(*he);
    enc.encodeEncrypt(ca, std::vector<double>(8, std::cos(a)), top);
    enc.encodeEncrypt(sa, std::vector<double>(8, std::sin(a)), top);
    if (n == 0) {
      EXPECT_EQ(errorOf([&] { u.multiplyAngleInPlace(ca, sa, n); }), "n must be >= 1");
      EXPECT_EQ(ca.getChainIndex(), top);
      continue;
    }
    // The refusal comes only after two doublings, so ca already holds cos(4 * 0.3) = cos(1.2). A
    // caller cannot count on unchanged operands after this error, unlike for n = 0.
    if (n == 6) {
      EXPECT_EQ(errorOf([&] { u.multiplyAngleInPlace(ca, sa, n); }), "n must be power of 2");
      EXPECT_NEAR(enc.decryptDecodeDouble(ca)[0], std::cos(4 * a), 1e-12);
      continue;
    }
    u.multiplyAngleInPlace(ca, sa, n);
    EXPECT_NEAR(enc.decryptDecodeDouble(ca)[0], std::cos(n * a), 1e-12);
    EXPECT_NEAR(enc.decryptDecodeDouble(sa)[0], std::sin(n * a), 1e-12);
  }
}


TEST(SealBootstrapDryRunTest, ReductionEndsAtTheDecodingChainIndex)
{
  for (int nT : {13, 14, 15, 26, 50}) {
    EmptyContext he;
    he.init(HeConfigRequirement::insecure(16, 30, 40, 10));
    BootstrapConfig cfg = noFiles();
    cfg.nT = nT;
    SealBootstrapUtils u(he, cfg, 1 << 20);
    Encoder enc(he);
    CTile c(he);
    // The input has to start at the encoding chain index, since the later indexes are planned from
    // there.
    enc.encodeEncrypt(c, std::vector<double>(16, 0.1), u.encodingChainIndex);
    auto [a, b] = u.coef2slot(c);
    // One tile holds all the coefficients here, so b stays empty, and slot2coef has to accept it
    // like that.
    EXPECT_TRUE(b.isEmpty());
    u.modInPlace(a, 1 << 20, false, -1);
    // Whatever nT costs, the reduction must end exactly where decoding starts, or slot2coef would
    // miss the target index.
    EXPECT_EQ(a.getChainIndex(), u.decodingChainIndex) << nT;
    CTile out = u.slot2coef(a, b);
    EXPECT_EQ(out.getChainIndex(), u.targetChainIndex) << nT;
  }
}

