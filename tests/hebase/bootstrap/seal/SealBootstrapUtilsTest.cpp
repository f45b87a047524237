/*
 * Exercises the bootstrap helpers on a simulated backend, from level planning and rotation tables
 * to polynomial evaluation and modular reduction. Encrypted results are decrypted and compared
 * with plain arithmetic on the same inputs, while refusals are matched by exception type or exact
 * message. The Chebyshev coefficient tables are checked first against literal values and then
 * against sine and cosine, and the Paterson-Stockmeyer evaluator is run on those same tables. Sine
 * reduction, the error sweep and the precision estimate then cover the modular step as a whole.
 */
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/RunStats.h"
#include "norvanta/hebase/bootstrap/seal/Chebyshev.h"
#include "norvanta/hebase/bootstrap/seal/SealBootstrapUtils.h"

#include "base/TestHelpers.h"
#include "hebase/bootstrap/seal/BootstrapTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

using namespace norvanta;
using norvanta::testutil::errorOf;
using norvanta::testutil::noFiles;

namespace {

// sum a_k T_k(x) by the three-term recurrence, in extended precision.
long double chebyshevSum(const std::vector<long double>& a, long double x)
{
  // Needs at least one coefficient, since a[0] is read unconditionally. On entry to step k, t1
  // holds T_k(x) and t0 holds T_(k-1)(x).
  long double t0 = 1, t1 = x, s = a[0];
  for (size_t k = 1; k < a.size(); ++k) {
    s += a[k] * t1;
    long double t2 = 2 * x * t1 - t0;
    t0 = t1;
    t1 = t2;
  }
  return s;
}

} // namespace

TEST(SealBootstrapUtilsTest, CostFollowsTheFftFlagsAndTheChebyshevDepth)
{
  struct Case
  {
    // Each FFT flag adds one level: at nT = 14 the cost goes from 14 with neither flag to 15 with
    // one and 16 with both. The rest grows with the series length, and slot counts 1024 and 8 must
    // give the same cost.
    bool c2s, s2c;
    int nT, cost;
  } cases[] = {{true, true, 14, 16}, {true, false, 14, 15}, {false, true, 14, 15},
               {false, false, 14, 14}, {true, true, 13, 16}, {true, true, 15, 17},
               {true, true, 26, 18}, {true, true, 50, 19}, {false, false, 50, 17}};
  for (const Case& c : cases) {
    BootstrapConfig cfg;
    cfg.useCoef2SlotFft = c.c2s;
    cfg.useSlot2CoefFft = c.s2c;
    cfg.nT = c.nT;
    EXPECT_EQ(SealBootstrapUtils::getExpectedBSCost(cfg, 1024), c.cost) << c.c2s << c.s2c << c.nT;
    EXPECT_EQ(SealBootstrapUtils::getExpectedBSCost(cfg, 8), c.cost);
  }
  EXPECT_EQ(SealBootstrapUtils::getDefaultExpectedBSCost(), 17);
  EXPECT_EQ(SealBootstrapUtils::computeR(16384), 72);
}

TEST(SealBootstrapUtilsTest, ChainPlanAndRefusals)
{
  testutil::TempCacheDir cache;
  auto he = testutil::simulator(16, 19);
  // Index 19 is too short for this plan. The longer chain below shows the arithmetic: target 4
  // plus 17 levels puts encoding at 21, and decoding starts two levels above the target, at 6.
  EXPECT_EQ(errorOf([&] { SealBootstrapUtils(*he, noFiles(), 1 << 20); }),
            "Can't bootstrap. Need chain with at least 21 primes, but max chain depth was set to 19");
  auto big = testutil::simulator(16, 30);
  SealBootstrapUtils u(*big, noFiles(), 1 << 20);
  EXPECT_EQ(u.targetChainIndex, 4);
  EXPECT_EQ(u.encodingChainIndex, 21);
  EXPECT_EQ(u.decodingChainIndex, 6);
  EXPECT_TRUE(u.fftUtils);

  BootstrapConfig cfg = noFiles();
  // With both FFT flags off there is no FFT helper to build, and decoding needs one level instead
  // of two, so target 3 gives decoding index 4. Without scale correction both factors stay at the
  // neutral 1.0.
  cfg.useSlot2CoefFft = false;
  cfg.useCoef2SlotFft = false;
  cfg.useScaleCorrectionFactors = false;
  cfg.targetChainIndex = 3;
  SealBootstrapUtils m(*big, cfg, 1 << 20);
  EXPECT_EQ(m.decodingChainIndex, 4);
  EXPECT_EQ(m.encFactor, 1.0);
  EXPECT_EQ(m.decFactor, 1.0);
  // A 60-bit first prime: R q0 does not fit 64 bits.
  SealBootstrapUtils wide(*big, cfg, 1ul << 60);
  // 72 * 2^60 needs 67 bits. Wrapped to 64 bits it would become 2^63, nine times too small, so the
  // product has to be formed in floating point.
  EXPECT_DOUBLE_EQ(wide.r1, 2.0 / (72.0 * std::ldexp(1.0, 60)));
  EXPECT_FALSE(m.fftUtils);

  // The FFT slot-to-coefficient layers need the FFT coefficient-to-slot order.
  cfg = noFiles();
  cfg.useCoef2SlotFft = false;
  EXPECT_THROW(SealBootstrapUtils(*big, cfg, 1 << 20), std::invalid_argument);

  // Complex data takes the coefficient-to-slot matrix whatever the flag says.
  cfg = noFiles();
  cfg.supportComplexData = true;
  SealBootstrapUtils c(*big, cfg, 1 << 20);
  EXPECT_FALSE(c.config.useCoef2SlotFft);
  // Dropping the FFT for coefficient-to-slot saves one level, hence 16 rather than 17.
  EXPECT_EQ(c.cost, 16);

  cfg = noFiles();
  // These lengths sit just outside the accepted range 13 to 50, one on each side.
  for (int nT : {12, 51}) {
    cfg.nT = nT;
    EXPECT_EQ(errorOf([&] { SealBootstrapUtils(*big, cfg, 1 << 20); }),
              nT == 12 ? "i too small" : "i too big");
  }
  // The simulator has no modulus chain to take q0 from.
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { SealBootstrapUtils(*big, noFiles(), 0); }),
            "q0 is 0 and the context has no modulus chain to take it from");
}

TEST(SealBootstrapUtilsTest, RotationMapPowModAndRoots)
{
  testutil::TempCacheDir cache;
  auto he = testutil::simulator(8, 30);
  SealBootstrapUtils u(*he, noFiles(), 1 << 20);
  // Rotation i is reached by applying rotationStep[i] to the ciphertext already rotated by
  // rotationParent[i], so parent + step equals i modulo the slot count. For 8 slots, 5 comes from
  // 1 + 4 and 6 from 0 - 2. The level is the distance from rotation 0, so walking rotationsByLevel
  // in order finds each parent before its children.
  EXPECT_EQ(u.rotationParent, (std::vector<int>{0, 0, 0, 1, 0, 1, 0, 0}));
  EXPECT_EQ(u.rotationStep, (std::vector<int>{0, 1, 2, 2, 4, 4, -2, -1}));
  EXPECT_EQ(u.rotationLevel, (std::vector<int>{0, 1, 1, 2, 1, 2, 1, 1}));
  EXPECT_EQ(u.rotationsByLevel, (std::vector<std::vector<int>>{{0}, {1, 2, 4, 6, 7}, {3, 5}}));

  auto he4 = testutil::simulator(4, 30);
  SealBootstrapUtils u4(*he4, noFiles(), 1 << 20);
  EXPECT_EQ(u4.rotationParent, (std::vector<int>{0, 0, 0, 0}));
  // With 4 slots, rotation 3 is a single step of -1, which keeps it at one rotation instead of the
  // two that 1 + 2 would take.
  EXPECT_EQ(u4.rotationStep, (std::vector<int>{0, 1, 2, -1}));

  struct Case
  {
    // The edge cases fix conventions: a zero base gives 0 even for exponent 0, and a negative
    // exponent gives 1 rather than an inverse. For the ordinary case, 5^3 = 125 and 125 - 64 = 61.
    int b, e, m, r;
  } cases[] = {{5, 3, 64, 61}, {5, 0, 64, 1}, {64, 3, 64, 0}, {0, 0, 7, 0}, {3, -2, 7, 1}, {7, 100, 1000003, 0}};
  // The last expected value is built by a hundred plain multiplications, independent of powMod.
  // Residues below 1000003 can have squares near 10^12, so squaring in int would overflow on this
  // case.
  cases[5].r = 1;
  for (int i = 0; i < 100; ++i)
    cases[5].r = (int)((int64_t)cases[5].r * 7 % 1000003);
  for (const Case& c : cases)
    EXPECT_EQ(SealBootstrapUtils::powMod(c.b, c.e, c.m), c.r) << c.b << "^" << c.e << " mod " << c.m;

  const double twoPi = 6.283185307179586;
  // Exponents are taken modulo 32, four times the slot count, including negative ones: -3 means 29
  // and 100 means 4.
  for (int e : {0, 1, 5, -3, 31, 100}) {
    std::complex<double> want = std::exp(std::complex<double>(0, twoPi * e / 32));
    EXPECT_NEAR(std::abs(u.zeta(0, e) - want), 0, 1e-14) << e;
  }
  EXPECT_EQ(u.zeta(3, 0), std::complex<double>(1, 0));
  // The slots follow the powers of 3, as SEAL's encoder has them: 3^3 = 27, so
  // zeta(3, 1) is the 27th root; X^(N/2) alternates between i and -i.
  EXPECT_NEAR(std::abs(u.zeta(3, 1) - std::exp(std::complex<double>(0, twoPi * 27 / 32))), 0, 1e-14);
  // Here N/2 = 8 and slot k evaluates at exponent 8 * 3^k mod 32. That is 8 for k = 0, a quarter
  // turn or i, then 24 for k = 1, which is -i, then 72 mod 32 = 8 again.
  for (int k = 0; k < 8; ++k)
    EXPECT_EQ(u.imaginaryUnitSign(k), k % 2 == 0 ? 1 : -1) << k;
  // Coefficients run from the constant term upwards: 1 + 2*2 + 3*4 = 17.
  EXPECT_EQ(SealBootstrapUtils::polyEvalPlainHorner({1, 2, 3}, 2), 17);
  EXPECT_THROW(SealBootstrapUtils::polyEvalPlainHorner({}, 2), std::invalid_argument);
}

TEST(SealBootstrapUtilsTest, ChebyshevRows)
{
  // About half a unit in the last place near 1, so the rows must match the literals to double
  // rounding.
  const double tol = 1.2e-16;
  struct Row
  {
    int n;
    std::vector<double> sin, cos;
  } rows[] = {
      {4, {0, 2.0 / 3, 0, -2.0 / 3}, {-1.0 / 3, 0, -2.0 / 3, 0}},
      {5,
       {0, 0.5626400585724002, 0, -0.5626400585724002, 0},
       {-0.3028499335394067, 0, -1, 0, 0.3028499335394067}},
      {14,
       {0, 0.5692306863595055, 0, -0.6669166724059791, 0, 0.10428236873423741, 0,
        -0.0068406335370689315, 0, 0.00025000689552465887, 0, -5.851393947080853e-06, 0,
        9.534772750299402e-08},
       {-0.3042421776440939, 0, -0.9708678652630183, 0, 0.3028491552626994, 0,
        -0.02909193396500501, 0, 0.0013922439902467022, 0, -4.018983099983715e-05, 0,
        7.674501708396723e-07, 0}},
  };
  // Sine is odd and cosine even, so every other coefficient is zero. Row 4 meets both functions at
  // x = 1/2: there T1 = 1/2, T2 = -1/2 and T3 = -1, giving 1/3 + 2/3 = 1 for the sine and -1/3 +
  // 1/3 = 0 for the cosine.
  for (const Row& r : rows) {
    ASSERT_EQ(manyCsins[r.n].size(), (size_t)r.n);
    for (int j = 0; j < r.n; ++j) {
      EXPECT_NEAR((double)manyCsins[r.n][j], r.sin[j], tol) << r.n << " " << j;
      EXPECT_NEAR((double)manyCcoss[r.n][j], r.cos[j], tol) << r.n << " " << j;
    }
  }
  // Unsupported lengths hold a single zero in the raw tables, so indexing them directly raises no
  // error. The Chebyshev accessors below are what refuse a length out of range.
  for (int n : {0, 1, 2, 3, 51})
    EXPECT_EQ(manyCsins[n], std::vector<long double>{0.0L});
  Chebyshev ch(13, 50);
  EXPECT_EQ(ch.getCsin(13).size(), 13u);
  EXPECT_EQ(ch.getCcos(50).size(), 50u);
  EXPECT_EQ(errorOf([&] { ch.getCsin(12); }), "i too small");
  EXPECT_EQ(errorOf([&] { ch.getCcos(51); }), "i too big");
  // The rows interpolate: every row from 14 on is within 1e-7 of sin and cos on [-1, 1].
  for (int n : {14, 30, 50})
    for (long double x = -1; x <= 1; x += 0.125L) {
      EXPECT_NEAR((double)chebyshevSum(manyCsins[n], x), std::sin(M_PI * (double)x), 1e-7);
      EXPECT_NEAR((double)chebyshevSum(manyCcoss[n], x), std::cos(M_PI * (double)x), 1e-7);
    }
}

TEST(SealBootstrapUtilsTest, PatersonStockmeyerStepsAndValues)
{
  struct Steps
  {
    // Every pair satisfies b * (2^m - 1) >= d: degree 13 is covered by 2 * 7 = 14 and degree 49 by
    // 5 * 15 = 75.
    int d, b, m;
  } steps[] = {{13, 2, 3}, {26, 4, 3}, {49, 5, 4}, {1, 1, 1}, {2, 1, 2}, {4, 1, 3}};
  for (const Steps& s : steps)
    EXPECT_EQ(PatersonStockmeyerChHe::stepSizes(s.d), std::make_pair(s.b, s.m)) << s.d;

  // Long division: p = q d + r in the Chebyshev basis, checked at sample points.
  std::vector<long double> p{0.5L, -1, 2, 0.25L, 3, -0.75L}, d{1, 0.5L, 2};
  auto [q, r] = PatersonStockmeyerChHe::t_div(p, d);
  // Dividing by a degree 2 polynomial leaves a remainder of degree at most 1, hence two
  // coefficients.
  EXPECT_EQ(r.size(), 2u);
  for (long double x : {-0.9L, -0.2L, 0.3L, 1.0L})
    EXPECT_NEAR((double)(chebyshevSum(q, x) * chebyshevSum(d, x) + chebyshevSum(r, x)),
                (double)chebyshevSum(p, x), 1e-15);
  // The coefficient list is padded with zeros up to index 4 before 3 is added there.
  EXPECT_EQ(PatersonStockmeyerChHe::add_coef({1, 2}, 4, 3), (std::vector<long double>{1, 2, 0, 0, 3}));

  testutil::TempCacheDir cache;
  auto he = testutil::simulator(8, 40);
  SealBootstrapUtils u(*he, noFiles(), 1 << 20);
  Encoder enc(*he);
  std::vector<double> xs{-0.9, -0.5, -0.1, 0, 0.2, 0.45, 0.7, 1};
  CTile x(*he);
  const int top = he->getTopChainIndex();
  enc.encodeEncrypt(x, xs, top);
  for (int nT : {13, 14, 15, 27, 50}) {
    PatersonStockmeyerChHe ps(*he, u);
    // One precompute serves several eval calls, so sine and cosine share the work done on x. It
    // also fixes the number of coefficients that eval will accept, which is why the call with
    // three coefficients after precompute(5, x) fails below.
    ps.precompute(nT, x);
    for (const auto* table : {&manyCsins, &manyCcoss}) {
      CTile r = ps.eval((*table)[nT]);
      std::vector<double> got = enc.decryptDecodeDouble(r);
      for (size_t i = 0; i < xs.size(); ++i)
        EXPECT_NEAR(got[i], (double)chebyshevSum((*table)[nT], xs[i]), 1e-12) << nT << " " << i;
      // The result may use fewer levels than the advertised depth but never more, because callers
      // plan their chain from that figure.
      EXPECT_GE(r.getChainIndex(), top - chebyshevEvaluationDepth(nT));
    }
  }
  PatersonStockmeyerChHe ps(*he, u);
  // Degree one: a0 + a1 x.
  std::vector<double> lin = enc.decryptDecodeDouble(ps.eval({0.25L, -2}, x));
  for (size_t i = 0; i < xs.size(); ++i)
    EXPECT_NEAR(lin[i], 0.25 - 2 * xs[i], 1e-14);
  ps.precompute(5, x);
  EXPECT_EQ(errorOf([&] { ps.eval({1, 2, 3}); }),
            "number of coefficients is different from the value declared in precompute method.");
  // Constants and non-constants have separate entry points, and each refuses the other's input
  // instead of guessing.
  EXPECT_EQ(errorOf([&] { ps.eval({1}, x); }),
            "unexpected call to sp1 with a constant polynomial. Need to call sp1_deg0 instead in "
            "this case.");
  EXPECT_EQ(errorOf([&] { ps.sp1_deg0({1, 2}, top, 1); }),
            "sp1_deg0 can only be called with a polynomial of degree 0, and got degree = 1");
}

TEST(SealBootstrapUtilsTest, SineReductionRemovesMultiplesOfQ)
{
  testutil::TempCacheDir cache;
  auto he = testutil::simulator(16, 40);
  Encoder enc(*he);
  const double q = 1 << 20;
  BootstrapConfig cfg = noFiles();
  cfg.adjustScaleInMod = true;
  SealBootstrapUtils u(*he, cfg, (unsigned long)q);
  std::vector<double> t(16), m(16);
  // Multiples up to 32 keep t / (72 q) near 32/72 = 0.44, inside the half-unit range that the sine
  // accepts.
  const int ks[] = {0, 1, -1, 5, -7, 13, 32, -32, 20, -20, 31, 2, -2, 0, 17, -30};
  for (int i = 0; i < 16; ++i) {
    // Messages stay within q/1000 because the sine matches its argument only near zero. The cubic
    // error there is about 6.6e-9 q, well below the 1e-6 q allowed.
    m[i] = (i % 2 ? 1 : -1) * q / 1000 * (i % 5) / 4;
    t[i] = m[i] + ks[i] * q;
  }
  // A negative R leaves the choice to the helper, and must reduce as accurately as the explicit
  // 72.
  for (int R : {-1, 72}) {
    CTile c(*he);
    enc.encodeEncrypt(c, t, he->getTopChainIndex());
    u.modInPlace(c, q, false, R);
    std::vector<double> got = enc.decryptDecodeDouble(c);
    for (int i = 0; i < 16; ++i)
      EXPECT_NEAR(got[i], m[i], 1e-6 * q) << "R " << R << " slot " << i;
  }

  // Verbose mode checks the range entering the sine.
  SealBootstrapUtils plain(*he, noFiles(), (unsigned long)q);
  // This configuration does not rescale inside the reduction, so the encrypted value reaches the
  // range check as it is. The limit is inclusive: 0.5 passes and 0.6 throws.
  for (double v : {0.6, 0.5}) {
    CTile c(*he);
    enc.encodeEncrypt(c, std::vector<double>(16, v), he->getTopChainIndex());
    testing::internal::CaptureStdout();
    std::string err = errorOf([&] { plain.modInPlace(c, q, true, -1); });
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(err, v == 0.6 ? "mod1 abs(cis input)>0.5: 0.600000" : "<no throw>");
  }
}

TEST(SealBootstrapUtilsTest, MonomialPolynomialEvaluators)
{
  testutil::TempCacheDir cache;
  auto he = testutil::simulator(8, 30);
  // Significance is judged against the default scale, which is 1 on the simulator
  // unless set.
  he->setDefaultScale(std::ldexp(1.0, 40));
  SealBootstrapUtils u(*he, noFiles(), 1 << 20);
  Encoder enc(*he);
  std::vector<double> xs{-0.9, -0.5, -0.1, 0, 0.2, 0.45, 0.7, 1};
  CTile x(*he);
  enc.encodeEncrypt(x, xs, 20);
  const double tiny = 1 / he->getDefaultScale();

  struct Case
  {
    // The cases cover a gap in the powers, a constant too small to count, a lone constant and a
    // full degree 15 polynomial. Dropping the tiny constant changes the result by about 1e-12,
    // within the tolerance.
    std::vector<double> coefs;
  } cases[] = {{{0.5, -1, 0.25, 0, 2}}, {{tiny, 0, 0, 3}}, {{0.25}}, {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}}};
  for (Case& c : cases) {
    std::vector<double> want(xs.size());
    for (size_t i = 0; i < xs.size(); ++i)
      want[i] = SealBootstrapUtils::polyEvalPlainHorner(c.coefs, xs[i]);
    std::vector<CTile> results;
    results.push_back(u.polyEval(c.coefs, x));
    // This evaluator overwrites its argument, so it works on a copy and x stays usable for the
    // next ones.
    CTile y = x;
    u.polyEvalInPlace2(c.coefs, y);
    results.push_back(y);
    results.push_back(u.polyEvalHorner(c.coefs, x));
    results.push_back(u.polyEvalCoefFirst(c.coefs, x));
    for (size_t r = 0; r < results.size(); ++r) {
      std::vector<double> got = enc.decryptDecodeDouble(results[r]);
      for (size_t i = 0; i < xs.size(); ++i)
        EXPECT_NEAR(got[i], want[i], 1e-9 * std::max(1.0, std::fabs(want[i])))
            << "evaluator " << r << " degree " << c.coefs.size() - 1 << " slot " << i;
    }
  }
  // A lone constant replaces x by its encryption at the top chain index.
  CTile y = x;
  u.polyEvalInPlace({0.25}, y);
  EXPECT_EQ(y.getChainIndex(), he->getTopChainIndex());

  // No significant coefficient (1/scale itself included).
  std::vector<double> none{tiny, -tiny / 2, 0};
  y = x;
  EXPECT_EQ(errorOf([&] { u.polyEvalInPlace(none, y); }), "Can't evaluate zero polynomial to Ctxt");
  EXPECT_EQ(errorOf([&] { u.polyEvalInPlace2(none, y); }), "Can't evaluate zero polynomial to Ctxt");
  EXPECT_EQ(errorOf([&] { u.polyEval({}, y); }), "Can't evaluate zero polynomial to Ctxt");
  // A refused evaluation must leave the ciphertext as it was, in both value and chain index.
  EXPECT_EQ(enc.decryptDecodeDouble(y), xs);
  EXPECT_EQ(y.getChainIndex(), 20);
  // This evaluator does not refuse such input. It returns the constant alone: keeping the -tiny/2
  // coefficient at x = -0.9 would shift the result by about 4e-13, far more than the tolerance.
  EXPECT_NEAR(enc.decryptDecodeDouble(u.polyEvalCoefFirst(none, x))[0], tiny, 1e-20);

  // x^5 from an empty cache fills entries 1, 2, 3 and 5.
  std::vector<std::shared_ptr<CTile>> memo(6);
  CTile out(*he);
  u.recursiveExp(out, x, 5, memo);
  EXPECT_NEAR(enc.decryptDecodeDouble(out)[0], std::pow(-0.9, 5), 1e-12);
  std::vector<bool> filled;
  for (auto& e : memo)
    filled.push_back((bool)e);
  // 5 splits into 2 + 3 and 3 into 1 + 2, so x^4 is never needed and its entry stays empty.
  EXPECT_EQ(filled, (std::vector<bool>{false, true, true, true, false, true}));
}

TEST(SealBootstrapUtilsTest, ErrorSweepWritesOneRowPerTry)
{
  testutil::TempCacheDir cache;
  auto he = testutil::simulator(8, 40);
  BootstrapConfig cfg = noFiles();
  cfg.adjustScaleInMod = true;
  const double q = 1 << 20;
  SealBootstrapUtils u(*he, cfg, (unsigned long)q);
  // Opening an output file does not create its directory, so it has to exist before the sweep.
  std::filesystem::create_directories(cache.cacheDir());
  const std::string path = cache.cacheDir() + "/sweep.csv";
  struct Refused
  {
    double Z;
    int steps;
  } refused[] = {{0, 2}, {1, 0}, {1, -3}, {0, -1}};
  // A zero range or a step count below one must be refused before the file is opened, so that no
  // empty output is left behind.
  for (const Refused& r : refused) {
    EXPECT_THROW(u.searchMods(q, r.Z, 0, -1, r.steps, path), std::invalid_argument) << r.Z << " " << r.steps;
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  testing::internal::CaptureStdout();
  double maxDiff = u.searchMods(q, 1, 0, -1, 2, path);
  testing::internal::GetCapturedStdout();
  EXPECT_GE(maxDiff, 0);
  EXPECT_LT(maxDiff, 1e-6 * q);
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "x, m, logq, y, diff, mean, std");
  // Searching backwards from position 0 makes this a prefix test, leaving the measured error
  // columns open. The value 2^20 appears with the six significant digits of default stream
  // formatting.
  EXPECT_EQ(lines[2].rfind("1, 0, 1.04858e+06, 1, ", 0), 0u) << lines[2];
}

TEST(SealBootstrapUtilsTest, PolynomialEstimateKeepsSmallValues)
{
  testutil::TempCacheDir cache;
  auto he = testutil::simulator(8, 40);
  he->setDefaultScale(std::ldexp(1.0, 40));
  SealBootstrapUtils u(*he, noFiles(), 1 << 20);
  Encoder enc(*he);
  // These values are tiny against q = 2^20, so reducing modulo q should return them unchanged.
  std::vector<double> xs{5, -3, 0, 1, 2, -7, 10, 0.5};
  CTile c(*he);
  enc.encodeEncrypt(c, xs, he->getTopChainIndex());
  testing::internal::CaptureStdout();
  u.modInPlaceViaPolyEstimate(c, 1 << 20);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("computing  5", 0), 0u) << out;
  std::vector<double> got = enc.decryptDecodeDouble(c);
  for (size_t i = 0; i < xs.size(); ++i)
    EXPECT_NEAR(got[i], xs[i], 1e-3) << i;
}

// The estimate behind SEAL's feasibility rule against the figures measured with
// bench/bench_bootstrap_precision (bits of the largest error of two bootstraps of
// reals in [-1, 1]); it may be lower, never higher, by more than a few tenths.
TEST(SealBootstrapUtilsTest, ExpectedPrecisionFollowsTheMeasuredFigures)
{
  struct Measured
  {
    int slots, frac, integer, nT;
    double bits;
  } measured[] = {{2048, 40, 8, 20, 22.7}, {2048, 40, 12, 20, 19.7}, {2048, 40, 4, 14, 12.2},
                  {2048, 40, 8, 14, 8.4},  {2048, 40, 8, 16, 14.7},  {2048, 40, 10, 16, 12.6},
                  {2048, 40, 12, 16, 10.7}, {2048, 40, 14, 16, 8.9}, {2048, 45, 8, 16, 14.8},
                  {2048, 50, 8, 16, 14.9}, {1024, 40, 8, 16, 15.0},  {1024, 40, 12, 16, 11.6},
                  {4096, 40, 8, 16, 14.0}, {4096, 40, 12, 16, 10.0}};
  for (const Measured& m : measured) {
    BootstrapConfig cfg;
    cfg.nT = m.nT;
    // Measured where SEAL computes the bootstrap at a 55-bit scale, whatever frac.
    const double est = SealBootstrapUtils::getExpectedPrecisionBits(cfg, m.slots, 55, m.integer);
    // The margins are uneven on purpose: an estimate that is too high could admit a configuration
    // that fails to deliver. A measured 14.7 bits accepts estimates from 13.7 to 15.0.
    EXPECT_LE(est, m.bits + 0.3) << m.slots << " " << m.frac << " " << m.integer << " " << m.nT;
    EXPECT_GE(est, m.bits - 1.0) << m.slots << " " << m.frac << " " << m.integer << " " << m.nT;
  }
  BootstrapConfig bad;
  for (int nT : {12, 51}) {
    bad.nT = nT;
    EXPECT_THROW(SealBootstrapUtils::getExpectedPrecisionBits(bad, 2048, 40, 8), std::invalid_argument);
  }
  EXPECT_THROW(SealBootstrapUtils::getExpectedPrecisionBits(BootstrapConfig(), 0, 40, 8),
               std::invalid_argument);

  // The series' own error falls with its length: what the estimate credits a longer one.
  EXPECT_NEAR(sineCosineSeriesError(14), 2.2e-8, 0.1e-8);
  // Starting from 1 also requires the shortest series, n = 4, to have an error below 1. Strict
  // decrease is asked up to 20; by 22 the error is already under 1e-14, close to double rounding.
  double last = 1;
  for (int n = 4; n <= 20; ++n) {
    const double e = sineCosineSeriesError(n);
    EXPECT_LT(e, last) << n;
    last = e;
  }
  EXPECT_LT(sineCosineSeriesError(22), 1e-14);
  EXPECT_THROW(sineCosineSeriesError(3), std::invalid_argument);
  EXPECT_THROW(sineCosineSeriesError(51), std::invalid_argument);
}
