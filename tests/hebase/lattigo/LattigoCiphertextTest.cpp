#include "LattigoTestUtils.h"

#include "base/TestHelpers.h"
#include "norvanta/hebase/lattigo/LattigoCiphertext.h"
#include "norvanta/hebase/lattigo/LattigoEncoder.h"
#include "norvanta/hebase/lattigo/LattigoPlaintext.h"
#include "norvanta/base/BinIoUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <sstream>

using namespace norvanta;
using namespace norvanta::lattigotest;
using testutil::errorOf;

namespace {

const std::string NO_CONJUGATION_KEY =
    "This LattigoContext has no conjugation key: conjugation needs rotation keys and public "
    "functions that allow conjugation";

// The largest distance between the slots of two vectors.
double maxDistance(const std::vector<std::complex<double>>& a,
                   const std::vector<std::complex<double>>& b)
{
  double worst = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst;
}

// Contexts shared by the tests of this file: key generation dominates their time.
class LattigoCiphertextTest : public testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    classic = makeContext(req(4096, 3, 30, 3, 128));
    noRotations = makeContext(req(1024, 2, 30, 10, 0, NO_ROTATIONS));
    HeConfigRequirement r = req(1024, 2, 30, 10, 0, NO_ROTATIONS);
    r.publicFunctions.setRelinearize(false);
    noRelin = makeContext(r);
  }
  static void TearDownTestSuite()
  {
    classic.reset();
    noRotations.reset();
    noRelin.reset();
  }

  static LattigoCiphertext& lattigoOf(CTile& c)
  {
    return dynamic_cast<LattigoCiphertext&>(c.getCiphertext());
  }

  // The library's bytes of a ciphertext: equal bytes, equal ciphertext.
  static inline std::shared_ptr<LattigoContext> classic;
  static inline std::shared_ptr<LattigoContext> noRotations;
  static inline std::shared_ptr<LattigoContext> noRelin;
};

// The length of the parameter set's digest in a saved ciphertext.
constexpr int DIGEST = 64;

} // namespace

TEST_F(LattigoCiphertextTest, RefusedOperationsLeaveTheCiphertextAsItWas)
{
  std::vector<double> a = values(1024);
  CTile x = encrypt(*noRotations, a, 0);
  std::string before = testutil::bytesOf(x.getCiphertext());
  struct Case
  {
    const char* what;
    std::function<void()> op;
    std::string message;
  } cases[] = {
      {"rescale at chain index 0", [&] { lattigoOf(x).rescale(); },
       "Can't reascale. The modulo chain is in level 0."},
      {"rotation without keys", [&] { lattigoOf(x).rotate(0); },
       "The used LattigoCiphertext does not support rotation"},
      {"raising the chain index", [&] { lattigoOf(x).setChainIndex(1); },
       "LattigoCiphertext::setChainIndex newChainIndex must be smaller than current chain "
       "index."},
      {"setScale", [&] { lattigoOf(x).setScale(2.0); },
       "CTile::setScale is not supported by the lattigo backend"},
      {"conjugate without keys", [&] { lattigoOf(x).conjugate(); }, NO_CONJUGATION_KEY},
      {"conjugateRaw without keys", [&] { lattigoOf(x).conjugateRaw(); }, NO_CONJUGATION_KEY},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errorOf<std::runtime_error>(c.op), c.message) << c.what;
    EXPECT_EQ(testutil::bytesOf(x.getCiphertext()), before) << c.what;
  }

  // Two raw multiplications without relinearisation between them.
  CTile y = encrypt(*noRotations, a);
  y.multiplyRaw(y);
  std::string pending = testutil::bytesOf(y.getCiphertext());
  EXPECT_EQ(errorOf<std::runtime_error>([&] { y.multiplyRaw(y); }),
            "LattigoCiphertext::multiplyRaw - a ciphertext was multiplyRaw twice without "
            "linearization in between.");
  EXPECT_EQ(testutil::bytesOf(y.getCiphertext()), pending);
  y.relinearize();
  y.multiplyRaw(y); // allowed again after relinearisation

  // Operands of another context are refused before anything changes.
  CTile fresh = encrypt(*noRotations, a);
  std::string freshBytes = testutil::bytesOf(fresh.getCiphertext());
  CTile foreign = encrypt(*noRelin, a);
  EXPECT_THROW(lattigoOf(fresh).add(foreign.getCiphertext()), std::invalid_argument);
  EXPECT_THROW(lattigoOf(fresh).multiplyRaw(foreign.getCiphertext()), std::invalid_argument);
  PTile foreignPlain(*noRelin);
  Encoder(*noRelin).encode(foreignPlain, a, 1);
  EXPECT_THROW(lattigoOf(fresh).multiplyPlain(foreignPlain.getPlaintext()), std::invalid_argument);
  EXPECT_EQ(testutil::bytesOf(fresh.getCiphertext()), freshBytes);

  // Without relinearisation keys multiply refuses before it changes anything.
  CTile z = encrypt(*noRelin, a);
  std::string zBytes = testutil::bytesOf(z.getCiphertext());
  EXPECT_EQ(errorOf<std::runtime_error>([&] { lattigoOf(z).multiply(lattigoOf(z)); }),
            "The used LattigoContext does not support relinearization. Turn on relinearization "
            "key generation during LattigoContext initialization to support multiplication and "
            "relinearization.");
  EXPECT_EQ(testutil::bytesOf(z.getCiphertext()), zBytes);
}

TEST_F(LattigoCiphertextTest, OperationsMatchPlainArithmetic)
{
  const LattigoContext& he = *classic;
  std::vector<double> a = values(4096, 1.0, 1), b = values(4096, 1.0, 2);
  auto check = [&](const char* what, const std::function<void(CTile&)>& op,
                   const std::function<double(size_t)>& expected, int chainIndex) {
    CTile x = encrypt(he, a);
    op(x);
    std::vector<double> want(4096);
    for (size_t i = 0; i < 4096; ++i)
      want[i] = expected(i);
    EXPECT_LT(maxError(decrypt(x), want), 1e-4) << what;
    EXPECT_EQ(x.getChainIndex(), chainIndex) << what;
  };
  CTile y = encrypt(he, b);
  PTile p(he);
  Encoder(he).encode(p, b, he.getTopChainIndex());
  check("square", [&](CTile& x) { x.square(); }, [&](size_t i) { return a[i] * a[i]; }, 4);
  check("sub", [&](CTile& x) { x.sub(y); }, [&](size_t i) { return a[i] - b[i]; }, 5);
  check("subPlain", [&](CTile& x) { x.getCiphertext().subPlain(p.getPlaintext()); },
        [&](size_t i) { return a[i] - b[i]; }, 5);
  check("addPlain", [&](CTile& x) { x.getCiphertext().addPlain(p.getPlaintext()); },
        [&](size_t i) { return a[i] + b[i]; }, 5);
  check("negate", [&](CTile& x) { x.negate(); }, [&](size_t i) { return -a[i]; }, 5);
  check("addScalar", [&](CTile& x) { x.getCiphertext().addScalar(2); },
        [&](size_t i) { return a[i] + 2; }, 5);
  // An integer constant costs the library no scale, so the rescale after it
  // divides by nothing; a fractional one costs a level.
  check("multiplyScalar(int)", [&](CTile& x) { x.getCiphertext().multiplyScalar(3); },
        [&](size_t i) { return 3 * a[i]; }, 5);
  check("multiplyScalar(double)", [&](CTile& x) { x.getCiphertext().multiplyScalar(3.0); },
        [&](size_t i) { return 3 * a[i]; }, 5);
  check("multiplyScalar(fraction)", [&](CTile& x) { x.getCiphertext().multiplyScalar(0.25); },
        [&](size_t i) { return 0.25 * a[i]; }, 4);
  check("raw product, relinearised and rescaled",
        [&](CTile& x) {
          x.multiplyRaw(y);
          x.relinearize();
          x.rescale();
        },
        [&](size_t i) { return a[i] * b[i]; }, 4);
  check("rotate by a composed, negative step", [&](CTile& x) { x.rotate(-3); },
        [&](size_t i) { return a[(i + 4096 - 3) % 4096]; }, 5);
  check("setChainIndex", [&](CTile& x) { x.setChainIndex(2); }, [&](size_t i) { return a[i]; },
        2);
  check("setChainIndex to the current one", [&](CTile& x) { x.setChainIndex(5); },
        [&](size_t i) { return a[i]; }, 5);

  // A plaintext reports the log2 of the default scale, a ciphertext the
  // absolute scale the library records: the one the context keeps at its
  // chain index, near 2^30.
  CTile x = encrypt(he, a);
  EXPECT_EQ(p.getPlaintext().getScale(), 30.0);
  EXPECT_EQ(x.getCiphertext().getScale(), he.getLevelScale(5));
  EXPECT_NEAR(std::log2(x.getCiphertext().getScale()), 30, 0.01);
  EXPECT_EQ(lattigoOf(x).doClone()->getChainIndex(), 5);
  // Two polynomials, three while a raw product awaits relinearisation.
  EXPECT_EQ(x.getSize(), 2u);
  EXPECT_EQ(lattigoOf(x).getEstimatedMemoryUsageBytes(), 8192 * 6 * 8 * 2);
  x.multiplyRaw(y);
  EXPECT_EQ(x.getSize(), 3u);
}

TEST_F(LattigoCiphertextTest, SavedFormRoundTripsAndRefusesDamage)
{
  const LattigoContext& he = *classic;
  std::vector<double> a = values(4096);
  CTile x = encrypt(he, a);
  x.multiplyRaw(x); // degree 2, flag set: the flag travels with the blob
  std::ostringstream out;
  std::streamoff written = x.getCiphertext().save(out);
  std::string bytes = out.str();
  ASSERT_EQ(static_cast<std::streamoff>(bytes.size()), written);
  // The flag in the form bound to the parameter set, the set's digest, the blob.
  EXPECT_EQ(bytes[0], 3);
  int32_t length;
  std::memcpy(&length, bytes.data() + 1 + DIGEST, 4);
  EXPECT_EQ(static_cast<size_t>(length), bytes.size() - 5 - DIGEST);

  auto loaded = std::dynamic_pointer_cast<LattigoCiphertext>(he.createAbstractCipher());
  EXPECT_TRUE(loaded->isEmpty());
  std::istringstream in(bytes);
  EXPECT_EQ(loaded->load(in), written);
  EXPECT_FALSE(loaded->isEmpty());
  EXPECT_TRUE(loaded->isPendingRelinearization());
  std::ostringstream again;
  loaded->save(again);
  EXPECT_EQ(again.str(), bytes);

  // Damaged forms are refused and the target keeps what it held.
  std::string negative = bytes;
  int32_t minusOne = -1;
  std::memcpy(&negative[1 + DIGEST], &minusOne, 4);
  std::string flagCleared = bytes;
  flagCleared[0] = 2;
  std::string otherDigest = bytes;
  otherDigest[10] ^= 1;
  std::string unknownForm = bytes;
  unknownForm[0] = 4;
  struct Case
  {
    const char* what;
    std::string form;
  } cases[] = {
      {"truncated blob", bytes.substr(0, bytes.size() - 10)},
      {"truncated length", bytes.substr(0, 3)},
      {"negative length", negative},
      {"degree 2 without the flag", flagCleared},
      {"digest of another parameter set", otherDigest},
      {"unknown form", unknownForm},
  };
  for (const Case& c : cases) {
    std::istringstream bad(c.form);
    EXPECT_THROW(loaded->load(bad), std::runtime_error) << c.what;
    EXPECT_TRUE(loaded->isPendingRelinearization()) << c.what;
    std::ostringstream still;
    loaded->save(still);
    EXPECT_EQ(still.str(), bytes) << c.what;
  }

  // The first form, without the digest, still loads.
  std::istringstream first(std::string(1, '\1') + bytes.substr(1 + DIGEST));
  EXPECT_EQ(loaded->load(first), written - DIGEST);
  std::ostringstream bound;
  loaded->save(bound);
  EXPECT_EQ(bound.str(), bytes);

  // A ciphertext of another parameter set with the same ring degree is refused.
  auto other = makeContext(req(4096, 3, 40, 10, 0));
  CTile foreign = encrypt(*other, a);
  std::istringstream foreignIn(testutil::bytesOf(foreign.getCiphertext()));
  EXPECT_EQ(errorOf<std::runtime_error>([&] { loaded->load(foreignIn); }),
            "A saved lattigo ciphertext was made with another parameter set than this context's");
  EXPECT_TRUE(loaded->isPendingRelinearization());

  // A ciphertext of another ring degree does not fit.
  CTile small = encrypt(*noRotations, values(1024));
  std::ostringstream smallOut;
  small.getCiphertext().save(smallOut);
  std::istringstream smallIn(smallOut.str());
  EXPECT_THROW(loaded->load(smallIn), std::runtime_error);

  // An empty ciphertext writes length 0 and loads back empty.
  auto empty = he.createAbstractCipher();
  std::ostringstream emptyOut;
  EXPECT_EQ(empty->save(emptyOut), 5);
  EXPECT_EQ(emptyOut.str(), std::string(5, '\0'));
  std::istringstream emptyIn(emptyOut.str());
  EXPECT_EQ(loaded->load(emptyIn), 5);
  EXPECT_TRUE(loaded->isEmpty());
}

TEST_F(LattigoCiphertextTest, PlaintextEncodingAndSavedForm)
{
  const LattigoContext& he = *classic;
  LattigoEncoder enc(he);
  LattigoPlaintext p(he);
  // Short inputs are padded with zeros; long ones are refused, not cut.
  enc.encode(p, std::vector<double>{1, 2, 3}, 2);
  EXPECT_EQ(p.getChainIndex(), 2);
  std::vector<double> got = enc.decodeDouble(p);
  ASSERT_EQ(got.size(), 4096u);
  std::vector<double> want(4096, 0.0);
  want[0] = 1, want[1] = 2, want[2] = 3;
  EXPECT_LT(maxError(got, want), 1e-6);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { enc.encode(p, values(5000), 3); }),
            "Cannot encode 5000 values into 4096 slots");
  EXPECT_EQ(p.getChainIndex(), 2);
  // Complex inputs keep their imaginary parts; their saved form, which holds
  // real values only, is refused rather than cut.
  std::vector<std::complex<double>> z = {{1, 5}, {-2, 7}};
  enc.encode(p, z, 3);
  std::vector<std::complex<double>> back = enc.decodeComplex(p);
  EXPECT_NEAR(back[1].real(), -2, 1e-6);
  EXPECT_NEAR(back[1].imag(), 7, 1e-6);
  std::ostringstream refused;
  EXPECT_EQ(errorOf<std::runtime_error>([&] { p.save(refused); }),
            "A lattigo plaintext of complex values cannot be saved: its saved form holds real "
            "values only");

  // A copy keeps the old values when the original is encoded again.
  enc.encode(p, values(4096, 1.0, 3), 3);
  LattigoPlaintext copy(p);
  enc.encode(p, values(4096, 1.0, 4), 3);
  EXPECT_LT(maxError(enc.decodeDouble(copy), values(4096, 1.0, 3)), 1e-6);
  copy.setChainIndex(1);
  EXPECT_EQ(copy.getChainIndex(), 1);
  EXPECT_LT(maxError(enc.decodeDouble(copy), values(4096, 1.0, 3)), 1e-6);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { p.setScale(3); }),
            "LattigoPlaintext::setScale - Not implemented");

  // Saved form: chain index, then the decoded values.
  std::ostringstream out;
  EXPECT_EQ(copy.save(out), 4 + 4 + 8 * 4096);
  LattigoPlaintext loaded(he);
  std::istringstream in(out.str());
  EXPECT_EQ(loaded.load(in), 4 + 4 + 8 * 4096);
  EXPECT_EQ(loaded.getChainIndex(), 1);
  EXPECT_LT(maxError(enc.decodeDouble(loaded), values(4096, 1.0, 3)), 1e-6);

  // Damaged forms are refused and the target keeps what it held.
  auto form = [](int32_t ci, const std::vector<double>& v) {
    std::ostringstream o;
    BinIoUtils::writeInt32(o, ci);
    BinIoUtils::writeDoubleVector(o, v);
    return o.str();
  };
  struct Case
  {
    const char* what;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"count 3", form(1, {1, 2, 3}), "Invalid input length for encodeNew"},
      {"chain index above the top", form(6, {1, 2}), ""},
      {"negative chain index", form(-1, {1, 2}), ""},
      {"more values than slots", form(1, std::vector<double>(8192, 0.5)), ""},
      {"truncated", out.str().substr(0, 100), ""},
  };
  for (const Case& c : cases) {
    std::istringstream bad(c.bytes);
    std::string message = errorOf<std::exception>([&] { loaded.load(bad); });
    EXPECT_NE(message, "<no throw>") << c.what;
    if (!c.message.empty()) {
      EXPECT_EQ(message, c.message) << c.what;
    }
    EXPECT_EQ(loaded.getChainIndex(), 1) << c.what;
    EXPECT_LT(maxError(enc.decodeDouble(loaded), values(4096, 1.0, 3)), 1e-6) << c.what;
  }
}

TEST_F(LattigoCiphertextTest, EncryptAndDecrypt)
{
  const LattigoContext& he = *classic;
  LattigoEncoder enc(he);
  LattigoPlaintext p(he);
  enc.encode(p, values(4096), 4);
  auto c = std::dynamic_pointer_cast<LattigoCiphertext>(he.createAbstractCipher());
  enc.encrypt(*c, p);
  EXPECT_FALSE(c->isEmpty());
  EXPECT_EQ(c->getChainIndex(), 4);
  // Encrypting into a ciphertext that holds data replaces it.
  enc.encode(p, values(4096, 1.0, 2), 4);
  enc.encrypt(*c, p);
  LattigoPlaintext out(he);
  enc.decrypt(out, *c);
  EXPECT_EQ(out.getChainIndex(), 4);
  EXPECT_EQ(out.getScale(), 30.0);
  EXPECT_LT(maxError(enc.decodeDouble(out), values(4096, 1.0, 2)), 1e-4);
  // Objects of another context are refused.
  CTile other = encrypt(*noRotations, values(1024));
  EXPECT_THROW(enc.encrypt(other.getCiphertext(), p), std::invalid_argument);
}

// Products reach one chain index by different paths with scales that differ
// by the ratio of a prime to the scale; the sum of two of them must be the sum
// of what each decrypts to, at the chain index they share.
TEST(LattigoExactScales, AdditionsAtOneChainIndexAreExactWhateverTheirPath)
{
  auto he = makeContext(HeConfigRequirement::insecure(4096, 4, 40, 20));
  const int top = he->getTopChainIndex();
  const double c = -9782.4;
  std::vector<double> xs(4096);
  for (size_t i = 0; i < xs.size(); ++i)
    xs[i] = 1.5 + 0.6 * std::abs(std::sin(0.37 * static_cast<double>(i)));
  Encoder enc(*he);
  auto x = [&] { return encrypt(*he, xs); };
  auto squared = [&] {
    CTile t = x();
    t.square();
    return t;
  };
  PTile plainXs(*he);
  enc.encode(plainXs, xs, top);
  PTile plainHigh(*he);
  enc.encode(plainHigh, xs, top);
  // Operands at one chain index add to the last bits of a double; one lowered
  // to the other's chain index carries the rounding of a rescale.
  const double exact = 1e-9, rescaled = 1e-8;
  struct Case
  {
    const char* what;
    std::function<CTile()> a, b;
    double tolerance;
  } cases[] = {
      {"x*c*x^2 and x^4",
       [&] {
         CTile t = x();
         t.multiplyScalar(c);
         t.multiply(squared());
         return t;
       },
       [&] {
         CTile t = squared();
         t.square();
         return t;
       },
       exact},
      {"x*c and x^2",
       [&] {
         CTile t = x();
         t.multiplyScalar(c);
         return t;
       },
       squared, exact},
      {"x times a plaintext and x^2",
       [&] {
         CTile t = x();
         t.multiplyPlain(plainXs);
         return t;
       },
       squared, exact},
      {"x lowered two chain indexes and x^2 * x",
       [&] {
         CTile t = x();
         t.setChainIndex(top - 2);
         return t;
       },
       [&] {
         CTile t = squared();
         t.multiply(x());
         return t;
       },
       exact},
      {"x at the top and x^2, matched by the addition", x, squared, rescaled},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    CTile a = k.a(), b = k.b();
    int ci = std::min(a.getChainIndex(), b.getChainIndex());
    std::vector<double> da = decrypt(a), db = decrypt(b);
    double size = 1;
    for (size_t i = 0; i < da.size(); ++i)
      size = std::max({size, std::abs(da[i]), std::abs(db[i])});
    CTile sum = a, diff = a;
    sum.add(b);
    diff.sub(b);
    EXPECT_EQ(sum.getChainIndex(), ci);
    EXPECT_EQ(diff.getChainIndex(), ci);
    std::vector<double> ds = decrypt(sum), dd = decrypt(diff);
    double worst = 0;
    for (size_t i = 0; i < da.size(); ++i)
      worst = std::max(
          {worst, std::abs(ds[i] - (da[i] + db[i])), std::abs(dd[i] - (da[i] - db[i]))});
    // A scale mismatch leaves a relative error of about 1e-5.
    EXPECT_LT(worst / size, k.tolerance);
    // The plaintext meets the ciphertext at its chain index and scale.
    CTile withPlain = b;
    withPlain.addPlain(plainHigh);
    std::vector<double> dp = decrypt(withPlain);
    worst = 0;
    for (size_t i = 0; i < db.size(); ++i)
      worst = std::max(worst, std::abs(dp[i] - (db[i] + xs[i])));
    EXPECT_LT(worst / size, rescaled);
  }
  // The recipe against the plain values.
  CTile a = cases[0].a(), b = cases[0].b();
  a.add(b);
  EXPECT_EQ(a.getChainIndex(), top - 2);
  std::vector<double> got = decrypt(a), want(xs.size());
  for (size_t i = 0; i < xs.size(); ++i)
    want[i] = c * std::pow(xs[i], 3) + std::pow(xs[i], 4);
  EXPECT_LT(maxError(got, want), 1e-3);
}

TEST(LattigoExactScales, ScalesOfEachChainIndexFollowFromTheRescale)
{
  for (const HeConfigRequirement& r :
       {HeConfigRequirement::insecure(4096, 4, 40, 20), req(4096, 3, 30, 3, 128)}) {
    auto he = makeContext(r);
    const int top = he->getTopChainIndex();
    for (int c = 1; c <= top; ++c) {
      double s = he->getLevelScale(c), below = he->getLevelScale(c - 1);
      ASSERT_GT(s, 0) << c;
      EXPECT_NEAR(s * s / static_cast<double>(he->getPrime(c)) / below, 1.0, 1e-12) << c;
      // Near the nominal scale at every chain index.
      EXPECT_NEAR(std::log2(s), he->getScaleLog2(), 0.01) << c;
    }
  }
}

TEST(LattigoComplexValues, EncodedEncryptedConjugatedAndRefusedWhenTooLarge)
{
  auto he = makeContext(HeConfigRequirement::insecure(1024, 2, 40, 20));
  ASSERT_TRUE(he->getTraits().supportsComplexNumbers());
  std::vector<std::complex<double>> z(1024);
  for (size_t i = 0; i < z.size(); ++i)
    z[i] = {std::sin(0.1 * static_cast<double>(i)), std::cos(0.3 * static_cast<double>(i))};
  Encoder enc(*he);
  CTile c(*he);
  enc.encodeEncrypt(c, z);
  EXPECT_LT(maxDistance(enc.decryptDecodeComplex(c), z), 1e-6);

  std::vector<std::complex<double>> conj(z.size()), realPart(z.size()), timesI(z.size());
  for (size_t i = 0; i < z.size(); ++i) {
    conj[i] = std::conj(z[i]);
    realPart[i] = z[i].real();
    timesI[i] = z[i] * std::complex<double>(0, 1);
  }
  CTile k = c;
  k.conjugate();
  EXPECT_LT(maxDistance(enc.decryptDecodeComplex(k), conj), 1e-6);
  CTile r = c;
  r.nullifyImaginaryPart();
  EXPECT_LT(maxDistance(enc.decryptDecodeComplex(r), realPart), 1e-6);
  CTile m = c;
  m.multiplyImaginaryUnit();
  EXPECT_LT(maxDistance(enc.decryptDecodeComplex(m), timesI), 1e-6);

  // Values whose scaled form leaves the modulus would wrap around and spoil
  // their neighbours: they are refused, named, and the tile keeps its value.
  PTile p(*he);
  enc.encode(p, std::vector<double>(1024, 0.5), 0);
  struct Case
  {
    const char* what;
    double value;
    int chainIndex;
    std::string message;
  } cases[] = {
      {"1e30 at the top", 1e30, 2,
       "The value 1e+30 is too large for chain index 2: the modulus there holds values within "
       "6.33825e+29 (20 integer bits)"},
      {"2^63 at chain index 0", std::ldexp(1.0, 63), 0,
       "The value 9.22337e+18 is too large for chain index 0: the modulus there holds values "
       "within 524288 (20 integer bits)"},
      {"2^20 at chain index 0", std::ldexp(1.0, 20), 0,
       "The value 1.04858e+06 is too large for chain index 0: the modulus there holds values "
       "within 524288 (20 integer bits)"},
  };
  for (const Case& k : cases) {
    std::vector<double> v(1024, 1.0);
    v[7] = k.value;
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { enc.encode(p, v, k.chainIndex); }), k.message)
        << k.what;
    EXPECT_NEAR(enc.decodeDouble(p)[3], 0.5, 1e-6) << k.what;
  }
  // Constants meet the same bound; the tile keeps its value.
  auto bytes = [](const CTile& t) {
    std::ostringstream out;
    t.getCiphertext().save(out);
    return out.str();
  };
  const std::string before = bytes(c);
  for (double big : {1e30, -1e35}) {
    std::string added = errorOf<std::invalid_argument>([&] { c.addScalar(big); });
    std::string multiplied = errorOf<std::invalid_argument>([&] { c.multiplyScalar(big + 0.5); });
    EXPECT_EQ(added.find("The value "), 0u) << added;
    EXPECT_EQ(multiplied.find("The value "), 0u) << multiplied;
    EXPECT_EQ(bytes(c), before);
  }
  // Just inside the bound, the neighbours stay what they were.
  std::vector<double> v(1024, 1.0);
  v[7] = std::ldexp(1.0, 18);
  enc.encode(p, v, 0);
  std::vector<double> back = enc.decodeDouble(p);
  EXPECT_NEAR(back[7], v[7], 1e-3);
  EXPECT_NEAR(back[8], 1.0, 1e-6);
}
