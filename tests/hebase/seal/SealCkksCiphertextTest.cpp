/*
 * The tests check the SEAL-backed ciphertext against a plain computation on the same numbers.
 * Values are encrypted into a tile under one of three contexts built once for the suite. The
 * operation runs either on the tile, which first matches the operands' chain indices, or on the
 * ciphertext inside it, which does not. The result is decrypted and compared within a tolerance,
 * while chain index and scale are mostly compared exactly. Serialization, transparency, refused
 * operands and debug output are covered in the same way.
 */
#ifdef NORVANTA_HAVE_SEAL

#include "SealTestUtils.h"

#include "base/TestHelpers.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/AbstractEncoder.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/hebase/seal/SealCkksCiphertext.h"
#include "norvanta/hebase/seal/SealCkksPlaintext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/PrintOptions.h"

#include <gtest/gtest.h>
#include <seal/seal.h>

#include <sstream>

using namespace norvanta;
using namespace norvanta::sealtest;
using testutil::errorOf;

namespace {

// Contexts shared by the tests of this file: key generation dominates their time.
class SealCkksCiphertextTest : public testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    // Depth 3 puts fresh ciphertexts at chain index 3. Security level 0 lets so small a ring carry
    // this chain.
    accurate = makeContext(req(1024, 3, 40, 20, 0, DEFAULT_ROTATIONS, CONJUGATION_SUPPORT_DEFAULT));
    // The trailing false turns accurate scaling off, so scales here stay at powers of two. This
    // context also has no rotation or conjugation keys, which the refusals below rely on.
    nominal = makeContext(req(1024, 3, 40, 20, 0), false);
    // Keys are requested for steps 1 and 4 alone, so a rotation by any other step has to be
    // composed from them.
    custom = makeContext(
        req(1024, 2, 40, 20, 0, CUSTOM_ROTATIONS, CONJUGATION_SUPPORT_FALSE, {1, 4}));
  }
  static void TearDownTestSuite()
  {
    accurate.reset();
    nominal.reset();
    custom.reset();
  }

  // With ci left at -1 the tile is encrypted at the top of the chain; a value from 0 up picks the
  // chain index.
  static CTile encrypt(const SealCkksContext& he, const std::vector<double>& v, int ci = -1)
  {
    CTile c(he);
    Encoder(he).encodeEncrypt(c, v, ci);
    return c;
  }
  // The reference points into the tile, so changes made through it show in the tile's own chain
  // index and scale. The cast throws std::bad_cast if the tile holds another kind of ciphertext.
  static SealCkksCiphertext& sealOf(CTile& c)
  {
    return dynamic_cast<SealCkksCiphertext&>(c.getCiphertext());
  }
  static std::vector<double> decrypt(const CTile& c)
  {
    return Encoder(c.getHeContext()).decryptDecodeDouble(c);
  }

  static inline std::shared_ptr<SealCkksContext> accurate;
  static inline std::shared_ptr<SealCkksContext> nominal;
  static inline std::shared_ptr<SealCkksContext> custom;
};

std::vector<double> times(const std::vector<double>& a, double f)
{
  std::vector<double> r(a);
  for (double& x : r)
    x *= f;
  return r;
}

} // namespace

TEST_F(SealCkksCiphertextTest, ArithmeticMatchesPlainReference)
{
  for (auto* he : {accurate.get(), nominal.get()}) {
    std::vector<double> a = values(1024, 2.0, 1), b = values(1024, 2.0, 2);
    CTile x = encrypt(*he, a), y = encrypt(*he, b);
    std::vector<double> ref(1024);
    // The same steps in the same order as the encrypted ones below: multiply, add, multiply,
    // subtract.
    for (int i = 0; i < 1024; ++i)
      ref[i] = (a[i] * b[i] + a[i]) * a[i] - b[i];
    CTile r = x;
    r.multiply(y);
    EXPECT_EQ(r.getChainIndex(), 2);
    r.add(x); // the tile brings x down to chain index 2
    r.multiply(x);
    // y is still at chain index 3 and r at 1, so the tile has to lower y before subtracting.
    r.sub(y);
    EXPECT_EQ(r.getChainIndex(), 1);
    EXPECT_LT(maxError(decrypt(r), ref), 1e-4);
    // Both scales are compared exactly: two multiplications must land on the table entry for index
    // 1, or on 2^40 itself without accurate scaling.
    if (he->getUseAccurateScaling())
      EXPECT_EQ(r.getScale(), he->getAccurateScale(1));
    else
      EXPECT_EQ(r.getScale(), std::ldexp(1.0, 40));

    // Raw forms keep the chain index.
    CTile raw = x;
    // Neither relinearized nor rescaled: two ciphertexts of 2 polynomials give one of 2 + 2 - 1 =
    // 3, still at chain index 3.
    raw.multiplyRaw(y);
    EXPECT_EQ(raw.getChainIndex(), 3);
    EXPECT_EQ(raw.getSize(), 3u);
    raw.relinearize();
    raw.rescale();
    EXPECT_EQ(raw.getChainIndex(), 2);
    CTile sq = x;
    sq.square();
    EXPECT_EQ(sq.getChainIndex(), 2);
    std::vector<double> a2(1024);
    for (int i = 0; i < 1024; ++i)
      a2[i] = a[i] * a[i];
    EXPECT_LT(maxError(decrypt(sq), a2), 1e-4);
  }
}

TEST_F(SealCkksCiphertextTest, IntegerScalarsKeepChainIndexAndScale)
{
  std::vector<double> a = values(1024, 1.0);
  // Signs, one, even and odd factors, and zero, the only one that leaves a transparent ciphertext.
  for (long n : {3L, 5L, 6L, -4L, 1L, 7L, -5L, 0L}) {
    CTile c = encrypt(*accurate, a);
    double scale = c.getScale();
    sealOf(c).multiplyScalar(n);
    EXPECT_EQ(c.getChainIndex(), 3) << n;
    EXPECT_EQ(c.getScale(), scale) << n;
    EXPECT_LT(maxError(decrypt(c), times(a, double(n))), 1e-4) << n;
    EXPECT_EQ(sealOf(c).isTransparent(), n == 0) << n;
  }
  CTile c = encrypt(*accurate, a);
  // A fraction has to be encoded at a scale and rescaled away, so unlike an integer factor it
  // costs one chain index, 3 to 2.
  sealOf(c).multiplyScalar(0.5);
  EXPECT_EQ(c.getChainIndex(), 2);
  EXPECT_EQ(c.getScale(), accurate->getAccurateScale(2));
  EXPECT_LT(maxError(decrypt(c), times(a, 0.5)), 1e-5);
}

TEST_F(SealCkksCiphertextTest, MultiplyAtChainIndexZeroNamesTheOperand)
{
  std::vector<double> a = values(1024, 1.0);
  CTile top = encrypt(*accurate, a);
  CTile zero = encrypt(*accurate, a, 0);
  CTile zero2 = encrypt(*accurate, a, 0);
  // The ciphertexts' own operation: the tile would match chain indices first.
  EXPECT_EQ(errorOf([&] { sealOf(zero).multiplyRaw(sealOf(zero2)); }),
            "SealCkksCiphertext::multiplyRaw - 'this' ciphertext is at chain index 0. Can't "
            "multiply ciphertexts once they reach chain index 0.");
  // The operand on the right is checked too, even when the left one still has levels to spend.
  EXPECT_THROW(sealOf(top).multiplyRaw(sealOf(zero)), std::invalid_argument);
}

TEST_F(SealCkksCiphertextTest, RescaleRulesAndAccurateScaleTolerance)
{
  std::vector<double> a = values(1024, 1.0);
  // Without accurate scaling the scale follows the nominal powers of two.
  CTile c = encrypt(*nominal, a);
  // 2^80 is the scale a product of two ciphertexts at 2^40 has. Rescaling must give exactly 2^40,
  // the nominal quotient, not 2^80 divided by the actual prime, which is only near 2^40.
  c.setScale(std::ldexp(1.0, 80));
  sealOf(c).rescale();
  EXPECT_EQ(c.getScale(), std::ldexp(1.0, 40));

  CTile d = encrypt(*accurate, a);
  SealCkksCiphertext& s = sealOf(d);
  double acc = accurate->getAccurateScale(3);
  EXPECT_TRUE(s.followsAccurateScaling());
  // One representable double above the table value is still accepted as rounding noise.
  s.setScale(std::nextafter(acc, 1e300));
  EXPECT_TRUE(s.followsAccurateScaling());
  // 1 + 4e-16 rounds to 1 + 2 * 2^-52, which puts the scale at least two doubles above the table
  // value, and that is already too far.
  s.setScale(acc * (1 + 4e-16));
  EXPECT_FALSE(s.followsAccurateScaling());
  s.setScale(acc);
  // The scale grows fourfold while value and chain index stay. The table value is put back first
  // so that the product can be compared exactly.
  s.multiplyByOneWithScale(4.0);
  EXPECT_EQ(s.getScale(), acc * 4.0);
  EXPECT_EQ(d.getChainIndex(), 3);
  EXPECT_LT(maxError(decrypt(d), a), 1e-5);
  // Without accurate scaling there is no table to compare with, so even asking is an error.
  EXPECT_THROW(sealOf(c).followsAccurateScaling(), assert_error);
}

TEST_F(SealCkksCiphertextTest, LoweringChainIndex)
{
  std::vector<double> a = values(1024, 1.0);
  CTile c = encrypt(*accurate, a);
  SealCkksCiphertext& s = sealOf(c);
  // Both refusals leave the ciphertext at chain index 3, where the lowering below starts.
  EXPECT_EQ(errorOf([&] { s.setChainIndex(5); }),
            "can only set the chain index down the prime chain, and asked to go from 3 to 5");
  EXPECT_EQ(errorOf([&] { s.setChainIndex(-1); }),
            "cannot set the chain index below zero, and asked to set to -1");
  s.setChainIndex(1);
  EXPECT_EQ(c.getChainIndex(), 1);
  EXPECT_TRUE(s.followsAccurateScaling());
  EXPECT_EQ(c.getScale(), accurate->getAccurateScale(1));
  EXPECT_LT(maxError(decrypt(c), a), 1e-5);

  // Off the table: a plain switch that keeps the scale.
  CTile off = encrypt(*accurate, a);
  off.setScale(std::ldexp(1.0, 40));
  sealOf(off).setChainIndex(0);
  EXPECT_EQ(off.getScale(), std::ldexp(1.0, 40));

  // One level by the next-level switch, two by the target switch: the same data.
  CTile n1 = encrypt(*nominal, a);
  // A copy, not a second encryption: encryption is randomized, so only a copy starts from the same
  // words and can be compared word for word at the end.
  CTile n2 = n1;
  sealOf(n1).setChainIndex(2);
  sealOf(n1).setChainIndex(1);
  sealOf(n2).setChainIndex(1);
  EXPECT_EQ(n1.getScale(), n2.getScale());
  const auto& c1 = sealOf(n1).getCiphertext();
  const auto& c2 = sealOf(n2).getCiphertext();
  EXPECT_TRUE(std::equal(c1.data(), c1.data() + c1.dyn_array().size(), c2.data()));
}

TEST_F(SealCkksCiphertextTest, RotationAndConjugation)
{
  std::vector<double> a = values(1024, 1.0);
  for (auto* he : {accurate.get(), custom.get()}) {
    for (int n : {1, 5, -3, 1000}) {
      CTile c = encrypt(*he, a);
      c.rotate(n);
      std::vector<double> out = decrypt(c);
      double err = 0;
      // Rotating by n moves slot i + n into slot i. The second modulo keeps the index from going
      // negative: for i = 0 and n = -3, -3 + 1024 gives 1021.
      for (int i = 0; i < 1024; ++i)
        err = std::max(err, std::abs(out[i] - a[((i + n) % 1024 + 1024) % 1024]));
      EXPECT_LT(err, 1e-5) << n;
      c.rotate(-n);
      EXPECT_LT(maxError(decrypt(c), a), 1e-5);
    }
  }
  // The ciphertext is called directly, and even a step of 0 is refused when the context has no
  // rotation keys.
  CTile c = encrypt(*nominal, a);
  EXPECT_EQ(errorOf([&] { sealOf(c).rotate(0); }), "This SealCkksContext does not support rotations");
  EXPECT_EQ(errorOf([&] { sealOf(c).conjugate(); }), "This SealCkksContext doesn't have galois keys");

  std::vector<std::complex<double>> z(1024);
  for (int i = 0; i < 1024; ++i)
    z[i] = {a[i], -a[i] / 2};
  CTile w(*accurate);
  Encoder(*accurate).encodeEncrypt(w, z);
  // Slot 3 starts with imaginary part -a[3] / 2; one conjugation makes it a[3] / 2 and the second
  // restores it.
  w.conjugate();
  auto out = Encoder(*accurate).decryptDecodeComplex(w);
  EXPECT_NEAR(out[3].imag(), a[3] / 2, 1e-5);
  w.conjugate();
  out = Encoder(*accurate).decryptDecodeComplex(w);
  EXPECT_NEAR(out[3].imag(), -a[3] / 2, 1e-5);
}

TEST_F(SealCkksCiphertextTest, OperandsOfAnotherContextAreRefused)
{
  // Same slots, depth and precisions as the accurate context, but with keys of its own, so
  // matching parameters must not be enough to mix operands.
  auto other = makeContext(req(1024, 3, 40, 20, 0));
  std::vector<double> a = values(1024, 1.0);
  CTile x = encrypt(*accurate, a);
  CTile y = encrypt(*other, a);
  EXPECT_THROW(x.add(y), std::invalid_argument);
  EXPECT_THROW(x.multiply(y), std::invalid_argument);
  EXPECT_THROW(Encoder(*accurate).decryptDecodeDouble(y), std::invalid_argument);
  std::ostringstream out;
  y.save(out);
  std::istringstream in(out.str());
  EXPECT_THROW(loadCTile(*accurate, in), std::runtime_error);

  // Never filled, so its parms id belongs to no chain index, and asking for one must throw rather
  // than return a number.
  SealCkksCiphertext empty(*accurate);
  EXPECT_NE(errorOf([&] { empty.getChainIndex(); }).find("Unknown parms id"), std::string::npos);
}

TEST_F(SealCkksCiphertextTest, SavedFormAndTransparency)
{
  std::vector<double> a = values(1024, 1.0);
  CTile c = encrypt(*accurate, a);
  // Both operands are the same object; the product ends at chain index 2, which the loaded copies
  // must show.
  c.multiply(c);
  SealCkksCiphertext& s = sealOf(c);
  std::ostringstream out;
  std::streamoff written = s.save(out);
  // SEAL's own record, uncompressed, and nothing else.
  ASSERT_GE(out.str().size(), 16u);
  // SEAL's 16-byte header starts with the magic number 0xA15E, low byte first, and holds the
  // compression mode in byte 5, where 0 means none. The casts keep bytes above 0x7F from comparing
  // as negative.
  EXPECT_EQ(uint8_t(out.str()[0]), 0x5E);
  EXPECT_EQ(uint8_t(out.str()[1]), 0xA1);
  EXPECT_EQ(uint8_t(out.str()[5]), 0);
  EXPECT_EQ(std::streamoff(out.str().size()), written);
  SealCkksCiphertext loaded(*accurate);
  std::istringstream in(out.str());
  EXPECT_EQ(loaded.load(in), written);
  EXPECT_EQ(loaded.getChainIndex(), 2);
  EXPECT_EQ(loaded.getScale(), s.getScale());
  EXPECT_EQ(loaded.getSize(), 2u);
  EXPECT_EQ(Encoder(*accurate).getAbstractEncoder().decryptDecodeDouble(loaded), decrypt(c));

  // SEAL's compressed forms load as well.
  std::ostringstream z;
  // Written by SEAL itself, since the class's own save writes the uncompressed form.
  s.getCiphertext().save(z, seal::compr_mode_type::zlib);
  std::istringstream zin(z.str());
  SealCkksCiphertext fromZlib(*accurate);
  fromZlib.load(zin);
  EXPECT_EQ(fromZlib.getChainIndex(), 2);

  // A corrupt stream leaves the target as it was.
  std::string bytes = out.str();
  std::istringstream shortIn(bytes.substr(0, bytes.size() / 2));
  EXPECT_ANY_THROW(loaded.load(shortIn));
  EXPECT_EQ(loaded.getChainIndex(), 2);

  // A transparent ciphertext never leaves the process as it is.
  CTile t = encrypt(*accurate, a);
  // Multiplying by zero clears the polynomials, so anyone could read the value without the key.
  // The loaded copy must still decrypt to zeros but no longer be transparent.
  sealOf(t).multiplyScalar(0L);
  ASSERT_TRUE(sealOf(t).isTransparent());
  std::ostringstream tout;
  sealOf(t).save(tout);
  SealCkksCiphertext tl(*accurate);
  std::istringstream tin(tout.str());
  tl.load(tin);
  EXPECT_FALSE(tl.isTransparent());
  EXPECT_LT(maxError(Encoder(*accurate).getAbstractEncoder().decryptDecodeDouble(tl),
                     std::vector<double>(1024, 0.0)),
            1e-5);
  EXPECT_TRUE(SealCkksCiphertext(*accurate).isTransparent());

  // 1024 slots, chain index 2, size 2 and then 3.
  EXPECT_EQ(s.getEstimatedMemoryUsageBytes(), 1024 * 3 * 16 * 2);
  // Encrypted straight at chain index 2, where 3 primes remain: 1024 * 3 * 16 * 3 = 147456 bytes.
  // The 16 is two 8-byte words per slot, the ring degree being 2048.
  CTile r = encrypt(*accurate, a, 2);
  r.multiplyRaw(r);
  EXPECT_EQ(r.getEstimatedMemoryUsageBytes(), 1024 * 3 * 16 * 3);
}

TEST_F(SealCkksCiphertextTest, DebugPrint)
{
  // The print options are shared by the whole process, so they are put back after each change,
  // before the checks that follow can fail.
  PrintOptions saved = getPrintOptions();
  CTile c = encrypt(*accurate, values(1024, 1.0));
  const SealCkksCiphertext& s = sealOf(c);
  const uint64_t* w = s.getCiphertext().data();
  size_t n = s.getCiphertext().dyn_array().size();
  getPrintOptions().printEncryptedContent = true;
  getPrintOptions().numPrintedElements = 3;
  getPrintOptions().numPrintedLastElements = 2;
  std::ostringstream raw;
  s.debugPrint("", VERBOSITY_REGULAR, raw);
  std::ostringstream expected;
  expected << "CIPHERTEXT [[" << w[0] << "," << w[1] << "," << w[2] << " ... "
           << " " << w[n - 2] << " " << w[n - 1] << "] ]";
  EXPECT_EQ(raw.str(), expected.str());
  getPrintOptions() = saved;

  // Only the first two elements are asked for here; the other options are back at their saved
  // values.
  getPrintOptions().numPrintedElements = 2;
  std::ostringstream detailed, extra;
  s.debugPrint("T", VERBOSITY_DETAILED, detailed);
  s.debugPrint("T", VERBOSITY_EXTRA_DETAILED, extra);
  getPrintOptions() = saved;
  EXPECT_NE(detailed.str().find("chain index         : 3"), std::string::npos);
  EXPECT_NE(detailed.str().find("SEAL-CKKS Plaintext"), std::string::npos);
  EXPECT_EQ(detailed.str().find("ciphertext polynomials: "), std::string::npos);
  EXPECT_NE(extra.str().find("ciphertext polynomials: "), std::string::npos);
  // The last coefficient of degree 2048 is printed, while coef[2] falls in the part left out after
  // coef[0] and coef[1].
  EXPECT_NE(extra.str().find("coef[2047]="), std::string::npos);
  EXPECT_EQ(extra.str().find("coef[2]="), std::string::npos);
}

#endif
