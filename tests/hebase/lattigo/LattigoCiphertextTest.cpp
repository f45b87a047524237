#include "LattigoTestUtils.h"

#include "hebase/utils/TestHelpers.h"
#include "norvanta/hebase/lattigo/LattigoCiphertext.h"
#include "norvanta/hebase/lattigo/LattigoEncoder.h"
#include "norvanta/hebase/lattigo/LattigoPlaintext.h"
#include "norvanta/hebase/utils/BinIoUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <sstream>

using namespace norvanta;
using namespace norvanta::lattigotest;
using testutil::errorOf;

namespace {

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
  static std::string bytesOf(const CTile& c)
  {
    std::ostringstream out;
    c.getCiphertext().save(out);
    return out.str();
  }

  static inline std::shared_ptr<LattigoContext> classic;
  static inline std::shared_ptr<LattigoContext> noRotations;
  static inline std::shared_ptr<LattigoContext> noRelin;
};

} // namespace

TEST_F(LattigoCiphertextTest, RefusedOperationsLeaveTheCiphertextAsItWas)
{
  std::vector<double> a = values(1024);
  CTile x = encrypt(*noRotations, a, 0);
  std::string before = bytesOf(x);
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
      {"setScale", [&] { lattigoOf(x).setScale(2.0); }, "LattigoCiphertext::setScale not implemented"},
      {"conjugate", [&] { lattigoOf(x).conjugate(); }, "LattigoCiphertext::conjugate not implemented"},
      {"conjugateRaw", [&] { lattigoOf(x).conjugateRaw(); },
       "LattigoCiphertext::conjugateRaw not implemented"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errorOf<std::runtime_error>(c.op), c.message) << c.what;
    EXPECT_EQ(bytesOf(x), before) << c.what;
  }

  // Two raw multiplications without relinearisation between them.
  CTile y = encrypt(*noRotations, a);
  y.multiplyRaw(y);
  std::string pending = bytesOf(y);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { y.multiplyRaw(y); }),
            "LattigoCiphertext::multiplyRaw - a ciphertext was multiplyRaw twice without "
            "linearization in between.");
  EXPECT_EQ(bytesOf(y), pending);
  y.relinearize();
  y.multiplyRaw(y); // allowed again after relinearisation

  // Operands of another context are refused before anything changes.
  CTile fresh = encrypt(*noRotations, a);
  std::string freshBytes = bytesOf(fresh);
  CTile foreign = encrypt(*noRelin, a);
  EXPECT_THROW(lattigoOf(fresh).add(foreign.getCiphertext()), std::invalid_argument);
  EXPECT_THROW(lattigoOf(fresh).multiplyRaw(foreign.getCiphertext()), std::invalid_argument);
  PTile foreignPlain(*noRelin);
  Encoder(*noRelin).encode(foreignPlain, a, 1);
  EXPECT_THROW(lattigoOf(fresh).multiplyPlain(foreignPlain.getPlaintext()), std::invalid_argument);
  EXPECT_EQ(bytesOf(fresh), freshBytes);

  // Without relinearisation keys multiply refuses before it changes anything.
  CTile z = encrypt(*noRelin, a);
  std::string zBytes = bytesOf(z);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { lattigoOf(z).multiply(lattigoOf(z)); }),
            "The used LattigoContext does not support relinearization. Turn on relinearization "
            "key generation during LattigoContext initialization to support multiplication and "
            "relinearization.");
  EXPECT_EQ(bytesOf(z), zBytes);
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
  // absolute scale the library records.
  CTile x = encrypt(he, a);
  EXPECT_EQ(p.getPlaintext().getScale(), 30.0);
  EXPECT_EQ(x.getCiphertext().getScale(), std::ldexp(1.0, 30));
  EXPECT_EQ(lattigoOf(x).doClone()->getChainIndex(), 5);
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
  EXPECT_EQ(bytes[0], 1);
  int32_t length;
  std::memcpy(&length, bytes.data() + 1, 4);
  EXPECT_EQ(static_cast<size_t>(length), bytes.size() - 5);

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
  std::memcpy(&negative[1], &minusOne, 4);
  std::string flagCleared = bytes;
  flagCleared[0] = 0;
  struct Case
  {
    const char* what;
    std::string form;
  } cases[] = {
      {"truncated blob", bytes.substr(0, bytes.size() - 10)},
      {"truncated length", bytes.substr(0, 3)},
      {"negative length", negative},
      {"degree 2 without the flag", flagCleared},
  };
  for (const Case& c : cases) {
    std::istringstream bad(c.form);
    EXPECT_THROW(loaded->load(bad), std::runtime_error) << c.what;
    EXPECT_TRUE(loaded->isPendingRelinearization()) << c.what;
    std::ostringstream still;
    loaded->save(still);
    EXPECT_EQ(still.str(), bytes) << c.what;
  }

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
  // Complex inputs keep their real parts.
  std::vector<std::complex<double>> z = {{1, 5}, {-2, 7}};
  enc.encode(p, z, 3);
  std::vector<std::complex<double>> back = enc.decodeComplex(p);
  EXPECT_NEAR(back[1].real(), -2, 1e-6);
  EXPECT_EQ(back[1].imag(), 0.0);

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
