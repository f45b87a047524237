/*
 * Checks how CKKS plaintexts behave on the SEAL backend: the scale an encoder picks, what a change
 * of level does to scale and values, the saved form, slot rotation and the debug printout. Two
 * contexts built from the same requirement, one with accurate scaling and one without, are shared
 * by the fixture's tests, which make their own encoders and plaintexts on them. The printing tests
 * change the shared print options and put them back.
 */
#ifdef NORVANTA_HAVE_SEAL

#include "SealTestUtils.h"

#include "base/TestHelpers.h"
#include "norvanta/hebase/AbstractEncoder.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/seal/SealCkksCiphertext.h"
#include "norvanta/hebase/seal/SealCkksEncoder.h"
#include "norvanta/hebase/seal/SealCkksPlaintext.h"
#include "norvanta/hebase/seal/impl/SealCkksDiagnostics.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/PrintOptions.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace norvanta;
using namespace norvanta::sealtest;
using testutil::errorOf;

namespace {

// Tests share these contexts, so settings such as a default scale go on a local encoder; changed
// on a context, they would carry over into later tests.
class SealCkksPlaintextTest : public testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    // Depth 2 gives chain indices 0 to 2, and 40 fractional bits the nominal scale 2^40. The 4096
    // slots need polynomials of 8192 coefficients, which the sizes and printed ranges below rest
    // on.
    accurate = makeContext(req(4096, 2, 40, 20, 0));
    nominal = makeContext(req(4096, 2, 40, 20, 0), false);
  }
  static void TearDownTestSuite()
  {
    accurate.reset();
    nominal.reset();
  }
  static inline std::shared_ptr<SealCkksContext> accurate;
  static inline std::shared_ptr<SealCkksContext> nominal;
};

} // namespace

TEST_F(SealCkksPlaintextTest, EncoderScales)
{
  SealCkksEncoder enc(*accurate);
  SealCkksPlaintext p(*accurate);
  enc.encode(p, 0.5, 1);
  EXPECT_EQ(p.getChainIndex(), 1);
  EXPECT_EQ(p.getScale(), accurate->getAccurateScale(1));
  SealCkksEncoder nomEnc(*nominal);
  SealCkksPlaintext q(*nominal);
  nomEnc.encode(q, 0.5, 1);
  EXPECT_EQ(q.getScale(), std::ldexp(1.0, 40));

  // The override replaces the table's scale for this encoder only; the context's own encoder still
  // answers with the table. At scale 1 the constant 5 is encoded as the integer 5.
  enc.setDefaultScale(1.0);
  enc.encode(p, 5L, 2);
  EXPECT_EQ(p.getScale(), 1.0);
  EXPECT_NEAR(enc.decodeDouble(p)[7], 5.0, 1e-9);
  EXPECT_EQ(std::dynamic_pointer_cast<SealCkksEncoder>(accurate->getEncoder())->getDefaultScale(2),
            accurate->getAccurateScale(2));
  // A negative default scale drops the override, so the table applies again.
  enc.setDefaultScale(-1.0);
  EXPECT_EQ(enc.getDefaultScale(2), accurate->getAccurateScale(2));

  enc.encode(p, std::vector<double>{1, 2, 3}, 2);
  std::vector<double> d = enc.decodeDouble(p);
  ASSERT_EQ(d.size(), 4096u);
  EXPECT_LT(maxError(d, std::vector<double>{1, 2, 3, 0, 0}), 1e-6);
  EXPECT_NEAR(d[4095], 0, 1e-6);
  enc.encode(p, std::vector<std::complex<double>>{{1, 2}, {-3, 4}}, 2);
  EXPECT_NEAR(enc.decodeDouble(p)[1], -3, 1e-6);
  EXPECT_THROW(enc.encode(p, std::vector<double>(4097, 1.0), 2), std::invalid_argument);
  EXPECT_THROW(enc.setDecryptAddedNoiseEnabled(true), std::runtime_error);

  // Encrypting at chain index c gives a ciphertext at c with the plaintext's scale.
  SealCkksCiphertext c(*accurate);
  enc.encode(p, 0.25, 1);
  enc.encrypt(c, p);
  EXPECT_EQ(c.getChainIndex(), 1);
  EXPECT_EQ(c.getScale(), p.getScale());

  // Wrong types fail first, then the missing secret key.
  CTile tile(*nominal);
  EXPECT_THROW(enc.decrypt(p, tile.getCiphertext()), std::invalid_argument);
  SealCkksContext loaded;
  // The saved context leaves the secret key out: the loaded one can encode and encrypt, but not
  // decrypt.
  std::stringstream s;
  accurate->save(s);
  loaded.load(s);
  SealCkksEncoder noKey(loaded);
  SealCkksPlaintext lp(loaded);
  SealCkksCiphertext lc(loaded);
  noKey.encode(lp, 1.0, 2);
  noKey.encrypt(lc, lp);
  EXPECT_EQ(errorOf([&] { noKey.decrypt(lp, lc); }), "This context has no secret key");
}

TEST_F(SealCkksPlaintextTest, LevelsScalesAndSavedForm)
{
  // Before anything is encoded the parms id is all zeros and belongs to no level, so asking for
  // the chain index throws, while the scale and the zero check still answer.
  SealCkksPlaintext empty(*nominal);
  EXPECT_TRUE(empty.isAllZeroes());
  EXPECT_EQ(empty.getScale(), 1.0);
  EXPECT_NE(errorOf([&] { empty.getChainIndex(); }).find("Unknown parms id [0,0,0,0]"),
            std::string::npos);

  SealCkksEncoder enc(*nominal);
  SealCkksPlaintext p(*nominal);
  enc.encode(p, std::vector<double>(10, 0.0), 2);
  EXPECT_TRUE(p.isAllZeroes());
  std::vector<double> v = values(4096, 3.0);
  enc.encode(p, v, 2);
  EXPECT_FALSE(p.isAllZeroes());
  EXPECT_EQ(errorOf([&] { p.setChainIndex(-1); }),
            "cannot set the chain index below zero, and asked to set to -1");
  // 8192 coefficients of 8 bytes for each of the 3 primes at chain index 2: 8192 * 3 * 8 = 196608.
  // At chain index 0 one prime is left, hence 65536 below.
  EXPECT_EQ(p.getEstimatedMemoryUsageBytes(), 196608);

  auto clone = std::dynamic_pointer_cast<SealCkksPlaintext>(p.doClone());
  // Setting the scale leaves the encoded words alone, so values encoded at 2^40 now read as half
  // as large. Lowering the level keeps the 2^41, and p stays at level 2 because the clone has its
  // own data.
  clone->setScale(std::ldexp(1.0, 41));
  clone->setChainIndex(0);
  EXPECT_EQ(clone->getChainIndex(), 0);
  EXPECT_EQ(clone->getScale(), std::ldexp(1.0, 41));
  EXPECT_EQ(clone->getEstimatedMemoryUsageBytes(), 65536);
  EXPECT_EQ(p.getChainIndex(), 2);
  // Raising re-encodes at the encoder's scale of the new level.
  clone->setChainIndex(1);
  EXPECT_EQ(clone->getScale(), std::ldexp(1.0, 40));
  // (the scale set above halved the values)
  std::vector<double> half(v);
  for (double& x : half)
    x /= 2;
  EXPECT_LT(maxError(enc.decodeDouble(*clone), half), 1e-5);

  // With accurate scaling a plaintext on the table is re-encoded, one off it
  // mod-switched.
  SealCkksEncoder accEnc(*accurate);
  SealCkksPlaintext a(*accurate);
  accEnc.encode(a, v, 2);
  EXPECT_TRUE(a.followsAccurateScaling());
  a.setChainIndex(0);
  EXPECT_EQ(a.getScale(), accurate->getAccurateScale(0));
  EXPECT_LT(maxError(accEnc.decodeDouble(a), v), 1e-5);
  accEnc.encode(a, v, 2);
  // 2^40 differs from the table's scale at this level, so the plaintext is now off the table and
  // keeps 2^40 when lowered.
  a.setScale(std::ldexp(1.0, 40));
  EXPECT_FALSE(a.followsAccurateScaling());
  a.setChainIndex(1);
  EXPECT_EQ(a.getScale(), std::ldexp(1.0, 40));
  EXPECT_THROW(p.followsAccurateScaling(), assert_error);

  std::ostringstream out;
  std::streamoff written = p.save(out);
  std::string bytes = out.str();
  ASSERT_GE(bytes.size(), 16u);
  EXPECT_EQ(uint8_t(bytes[0]), 0x5E);
  EXPECT_EQ(uint8_t(bytes[1]), 0xA1);
  EXPECT_NE(uint8_t(bytes[5]), 0); // compressed (zstd where SEAL has it)
  SealCkksPlaintext back(*nominal);
  std::istringstream in(bytes);
  EXPECT_EQ(back.load(in), written);
  EXPECT_EQ(back.getChainIndex(), 2);
  EXPECT_EQ(back.getScale(), p.getScale());
  EXPECT_TRUE(std::equal(p.getPlaintext().data(),
                         p.getPlaintext().data() + p.getPlaintext().coeff_count(),
                         back.getPlaintext().data()));
  auto other = makeContext(req(1024, 1, 30, 10, 0));
  SealCkksPlaintext foreign(*other);
  std::istringstream foreignIn(bytes);
  EXPECT_THROW(foreign.load(foreignIn), std::logic_error);
  // A load that fails on short data must leave the target at the level it had.
  std::istringstream bad(bytes.substr(0, bytes.size() - 10));
  EXPECT_ANY_THROW(back.load(bad));
  EXPECT_EQ(back.getChainIndex(), 2);
}

TEST_F(SealCkksPlaintextTest, RotationMovesTheSlotsExactly)
{
  SealCkksEncoder enc(*accurate);
  std::vector<double> v = values(4096, 1.0);
  SealCkksPlaintext p(*accurate);
  enc.encode(p, v, 1);
  // Left by k, a negative k to the right; a whole turn changes nothing. Rotated
  // back, the words are those encoded: the rotation permutes them and rounds nothing.
  for (int k : {1, 5, -3, 4095, 4096, -8192}) {
    SealCkksPlaintext r(p);
    r.rotate(k);
    std::vector<double> want(4096);
    // Slot i receives the value of slot i + k. The second modulo handles negative sums, as % keeps
    // the sign: i = 0 and k = -3 give -3, then 4093.
    for (int i = 0; i < 4096; ++i)
      want[i] = v[((i + k) % 4096 + 4096) % 4096];
    EXPECT_LT(maxError(enc.decodeDouble(r), want), 1e-6) << k;
    EXPECT_EQ(r.getChainIndex(), 1);
    EXPECT_EQ(r.getScale(), p.getScale());
    r.rotate(-k);
    EXPECT_TRUE(std::equal(p.getPlaintext().data(),
                           p.getPlaintext().data() + p.getPlaintext().coeff_count(),
                           r.getPlaintext().data()))
        << k;
  }
  SealCkksPlaintext empty(*accurate);
  EXPECT_EQ(errorOf([&] { empty.rotate(1); }), "cannot rotate an empty plaintext");
}

TEST(SealCkksDiagnostics, CrtAndArrayPrint)
{
  // 2 mod 3 and 3 mod 5 meet in 8 mod 15. The result is centred around zero, and 8 lies above 15 /
  // 2, so it becomes 8 - 15 = -7.
  EXPECT_EQ(SealCkksDiagnostics::crt({2, 3}, {3, 5}), -7);
  EXPECT_EQ(SealCkksDiagnostics::crt({1, 1}, {3, 5}), 1);

  PrintOptions saved = getPrintOptions();
  getPrintOptions().numPrintedElements = 4;
  std::shared_ptr<uint64_t[]> a(new uint64_t[16 * 4]);
  // Three equal rows and a fourth that is 2 higher: coefficient 0 holds 5, 5, 5, 7, which prints
  // as 5*3, 7. The limit of 4 shows the first four coefficients, a colon for the gap, and the last
  // one.
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 16; ++i)
      a[j * 16 + i] = j == 3 ? 7 + i : 5 + i;
  std::ostringstream out;
  SealCkksDiagnostics::debugPrintArray(a, 16, 4, out);
  EXPECT_EQ(out.str(), "  coef[0]=5*3, 7\n  coef[1]=6*3, 8\n  coef[2]=7*3, 9\n"
                       "  coef[3]=8*3, 10\n:\n  coef[15]=20*3, 22\n");
  getPrintOptions().numPrintedElements = -1;
  std::ostringstream all;
  SealCkksDiagnostics::debugPrintArray(a, 16, 4, all);
  EXPECT_NE(all.str().find("coef[9]="), std::string::npos);
  getPrintOptions() = saved;
}

TEST_F(SealCkksPlaintextTest, DetailedPrint)
{
  PrintOptions saved = getPrintOptions();
  getPrintOptions().numPrintedElements = 2;
  SealCkksEncoder enc(*nominal);
  SealCkksPlaintext p(*nominal);
  // A constant fills coefficient 0 alone, so 1 to 8191 fold into one range of zeros. After the NTT
  // a constant polynomial has the same value at every point, hence the single range 0-8191 in the
  // extra detailed text.
  enc.encode(p, 3.0, 2);
  std::ostringstream reg, det, extra;
  p.debugPrint("p", VERBOSITY_REGULAR, reg);
  p.debugPrint("p", VERBOSITY_DETAILED, det);
  p.debugPrint("p", VERBOSITY_EXTRA_DETAILED, extra);
  getPrintOptions() = saved;
  EXPECT_EQ(reg.str().find("coefs (pre-NTT):"), std::string::npos);
  const std::string d = det.str();
  for (const char* s : {"SEAL-CKKS Plaintext", "chain index        : 2", "max  coef", "mean coef",
                        "coefs (pre-NTT):", "coefsCRT:", "  coef[1-8191]=0"})
    EXPECT_NE(d.find(s), std::string::npos) << s;
  for (const char* s : {"is_ntt_form", "coefs (post-NTT):", "post remod coefs:"})
    EXPECT_EQ(d.find(s), std::string::npos) << s;
  const std::string e = extra.str();
  EXPECT_NE(e.find("  coef[0-8191]="), std::string::npos);
  EXPECT_NE(e.find("post remod coefs:"), std::string::npos);
  EXPECT_EQ(e.find("ERROR:"), std::string::npos);
  // The constant polynomial is 3 times the scale in coefficient 0.
  EXPECT_NE(e.find("  coefCRT[0]=3298534883328"), std::string::npos);
}

#endif
