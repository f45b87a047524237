/*
 * Runs homomorphic operations on real OpenFHE contexts, through the CTile wrapper and directly on
 * the OpenFheDcrtCiphertext it holds. A typical test encrypts known values, applies operations and
 * compares the decryption with the same arithmetic on plain doubles, within an error bound. The
 * refusal tests compare the exception text or type, and often the handle address as well, to show
 * that a refused call replaced nothing. The larger contexts are built once for the suite and
 * shared, so each test works on tiles of its own.
 */
#ifdef NORVANTA_HAVE_OPENFHE

#include "OpenFheTestUtils.h"

#include "base/TestHelpers.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/hebase/openfhe/OpenFheDcrtCiphertext.h"
#include "norvanta/hebase/openfhe/OpenFheDcrtPlaintext.h"
#include "norvanta/hebase/openfhe/impl/OpenFheErrors.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

using namespace norvanta;
using namespace norvanta::openfhetest;
using testutil::errorOf;

namespace {

// Compared character for character with what the ciphertext class throws at chain index 0; the
// tile refuses the same operations in different words.
const std::string CI_ZERO =
    "OpenFheDcrtCiphertext - Ciphertext is at chain index 0. Cannot perform the homomorphic operation.";

// Contexts shared by the tests of this file: key generation dominates their time.
class OpenFheDcrtCiphertextTest : public testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    big = makeContext(req(8192, 10, 40, 10, 0, DEFAULT_ROTATIONS));
    // Holds rotation keys for steps 1 and 4 only, so that a rotation by 5 has to be put together
    // from two steps.
    small = makeContext(req(1024, 2, 40, 10, 0, CUSTOM_ROTATIONS, {1, 4}));
    // Same request as small but a separate context: when its operands are refused, differing
    // parameters cannot be the reason.
    other = makeContext(req(1024, 2, 40, 10, 0, CUSTOM_ROTATIONS, {1, 4}));
  }
  static void TearDownTestSuite()
  {
    // The statics would otherwise keep the contexts and their keys alive until the program exits.
    big.reset();
    small.reset();
    other.reset();
  }

  // With ci left at -1 the tile is encrypted at the top chain index, which is 10 for big and 2 for
  // small.
  static CTile encrypt(const OpenFheContext& he, const std::vector<double>& v, int ci = -1)
  {
    CTile c(he);
    Encoder(he).encodeEncrypt(c, v, ci);
    return c;
  }
  // The cast is to a reference, so a tile of another backend throws std::bad_cast here instead of
  // yielding a null pointer.
  static OpenFheDcrtCiphertext& of(CTile& c) { return dynamic_cast<OpenFheDcrtCiphertext&>(c.getCiphertext()); }
  // An unchanged address means that the handle was not replaced. It says nothing of a change made
  // inside the same object, so some tests decrypt as well.
  static const void* handleOf(CTile& c) { return of(c).getHandle().c.get(); }
  static std::vector<double> decrypt(const CTile& c) { return Encoder(c.getHeContext()).decryptDecodeDouble(c); }

  static inline std::shared_ptr<OpenFheCkksContext> big, small, other;
};

} // namespace

TEST(OpenFheErrors, TheSourcePrefixOfEitherFormIsDropped)
{
  // The first two rows have a source path, with and without a function name, that must go. The
  // last two contain colons and numbers but no such path, and must come back whole.
  const struct
  {
    std::string what, text;
  } cases[] = {
      {"/b/openfhe/src/pke/lib/scheme.cpp:l.41:EvalMult(): no key for ID x", "no key for ID x"},
      {"/b/openfhe/src/core/lib/poly.cpp:120 ring too small: 8", "ring too small: 8"},
      {"plain text: 3 (of 4)", "plain text: 3 (of 4)"},
      {"a:12 b", "a:12 b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(withoutOpenFheSourcePrefix(c.what), c.text) << c.what;
  // An exception thrown inside openFheCall has to arrive as a std::runtime_error that carries only
  // the message.
  EXPECT_EQ(errorOf<std::runtime_error>(
                [] { openFheCall([] { throw lbcrypto::OpenFHEException("bad level 7"); }); }),
            "bad level 7");
}

TEST_F(OpenFheDcrtCiphertextTest, ArithmeticMatchesThePlainResult)
{
  const int n = 8192;
  std::vector<double> a = values(n, 2.0, 1), b = values(n, 2.0, 2);
  CTile x = encrypt(*big, a), y = encrypt(*big, b);
  EXPECT_EQ(x.getChainIndex(), 10);
  // x * y, rotated by 3, plus y.
  x.multiply(y);
  x.rotate(3);
  x.add(y);
  std::vector<double> ref(n);
  // Rotation by 3 moves slot i + 3 into slot i, and the slots wrap around: slot 8190 takes the
  // product from slot 8193 % 8192 = 1.
  for (int i = 0; i < n; ++i)
    ref[i] = a[(i + 3) % n] * b[(i + 3) % n] + b[i];
  EXPECT_LT(maxError(decrypt(x), ref), 1e-5);

  // OpenFHE rescales before the next product: the chain index drops then.
  CTile z = encrypt(*big, a);
  // The tile is its own operand, so multiply has to cope with a right-hand side that aliases the
  // target.
  z.multiply(z);
  // The first product leaves its rescale pending, so the index stays at 10; the second product
  // carries that rescale out and brings it to 9.
  EXPECT_EQ(z.getChainIndex(), 10);
  z.multiply(z);
  EXPECT_EQ(z.getChainIndex(), 9);
  for (int i = 0; i < n; ++i)
    ref[i] = std::pow(a[i], 4);
  EXPECT_LT(maxError(decrypt(z), ref), 1e-4);
}

TEST_F(OpenFheDcrtCiphertextTest, ScalarsAndSizes)
{
  std::vector<double> a = values(1024, 1.0, 3);
  CTile x = encrypt(*small, a);
  double scale = x.getScale();
  of(x).multiplyScalar(-3L);
  EXPECT_EQ(x.getChainIndex(), 2);
  // Exact equality is intended: an integer factor is applied without a scaled constant, so neither
  // the scale nor the chain index may move.
  EXPECT_EQ(x.getScale(), scale);
  CTile y = encrypt(*small, a);
  of(y).addScalar(2);
  CTile w = encrypt(*small, a);
  of(w).addScalar(2.0);
  of(w).multiplyScalar(0.5);
  std::vector<double> r3(a), r2(a), rh(a);
  for (size_t i = 0; i < a.size(); ++i) {
    r3[i] = -3 * a[i];
    r2[i] = a[i] + 2;
    rh[i] = (a[i] + 2) * 0.5;
  }
  EXPECT_LT(maxError(decrypt(x), r3), 1e-6);
  EXPECT_LT(maxError(decrypt(y), r2), 1e-6);
  EXPECT_LT(maxError(decrypt(w), rh), 1e-6);

  CTile s = encrypt(*small, a);
  // The raw product skips relinearization and therefore keeps a third polynomial, which
  // relinearize then folds back into two.
  s.multiplyRaw(s);
  EXPECT_EQ(s.getSize(), 3u);
  s.relinearize();
  EXPECT_EQ(s.getSize(), 2u);
  const void* before = handleOf(s);
  s.relinearize();
  // With two polynomials there is nothing left to fold, so the second call must keep the handle.
  EXPECT_EQ(handleOf(s), before);
  EXPECT_EQ(errorOf([&] { s.conjugate(); }), "OpenFheDcrtCiphertext::conjugate - not implemented");
  EXPECT_EQ(errorOf([&] { s.conjugateRaw(); }), "OpenFheDcrtCiphertext::conjugateRaw - not implemented");
}

TEST_F(OpenFheDcrtCiphertextTest, RotationsComposeFromTheKeysThatExist)
{
  std::vector<double> a = values(1024, 1.0, 4);
  CTile x = encrypt(*small, a);
  const void* before = handleOf(x);
  // Steps 0 and 1024 are both whole turns of the 1024 slots.
  x.rotate(0);
  x.rotate(1024);
  EXPECT_EQ(handleOf(x), before);  // no OpenFHE call
  // Negative steps are reduced modulo the slot count: -1019 + 1024 = 5.
  x.rotate(-1019);                   // 5 = 4 + 1
  std::vector<double> ref(1024);
  for (int i = 0; i < 1024; ++i)
    ref[i] = a[(i + 5) % 1024];
  EXPECT_LT(maxError(decrypt(x), ref), 1e-6);
  before = handleOf(x);
  // This request names no rotations, and a rotation by 2 is then refused with advice to the
  // caller.
  auto none = makeContext(req(1024, 2, 40, 10, 0));
  CTile y = encrypt(*none, a);
  EXPECT_EQ(errorOf([&] { y.rotate(2); }),
            "The used OpenFhe configuration does not support the required rotate. Try adding the "
            "required rotate prior to the OpenFheHeContext initialization.");
}

TEST_F(OpenFheDcrtCiphertextTest, ChainIndexZeroAndLevels)
{
  std::vector<double> a = values(1024, 1.0, 5);
  CTile x = encrypt(*small, a);
  x.setChainIndex(2);
  x.setChainIndex(0);
  EXPECT_EQ(x.getChainIndex(), 0);
  // The tile refuses first, in the words of every backend; the ciphertext itself
  // says it in its own.
  EXPECT_EQ(errorOf([&] { x.setChainIndex(1); }),
            "Given chain index is larger than the current chain index. Given chain index: 1, "
            "current chain index: 0");
  // Going through of() bypasses the tile's own check and reaches the one in the ciphertext.
  EXPECT_EQ(errorOf([&] { of(x).setChainIndex(1); }), "Can't increase chain index");
  EXPECT_THROW(x.setChainIndex(-1), std::invalid_argument);
  // The plaintext and y are made at chain index 0 like x, so the refusals below come from the
  // missing level and not from operands at different indices.
  PTile p(*small);
  Encoder(*small).encode(p, a, 0);
  CTile y = encrypt(*small, a, 0);
  const std::string tileMultiply =
      "This tile is at chain index 0: a multiplication needs a chain index left to rescale into";
  const std::string tileRescale =
      "This tile is at chain index 0: a rescale needs a chain index left to rescale into";
  struct Refused
  {
    const char* name;
    std::function<void(CTile&)> op;
    std::string error;
  };
  // Rows that go through the tile expect the tile's message, rows that go through of() expect
  // CI_ZERO. Both layers are covered because each checks for itself.
  std::vector<Refused> refused = {
      {"multiply", [&](CTile& c) { c.multiply(y); }, tileMultiply},
      {"square", [](CTile& c) { of(c).square(); }, CI_ZERO},
      {"multiplyScalar", [](CTile& c) { of(c).multiplyScalar(2.5); }, CI_ZERO},
      {"rescale", [](CTile& c) { c.rescale(); }, tileRescale},
      {"rescaleRaw", [](CTile& c) { c.rescaleRaw(); }, tileRescale},
      {"multiplyPlain", [&](CTile& c) { c.multiplyPlain(p); }, tileMultiply},
      {"ciphertext rescale", [](CTile& c) { of(c).rescale(); }, CI_ZERO},
      {"ciphertext multiplyPlain", [&](CTile& c) { of(c).multiplyPlain(p.getPlaintext()); },
       CI_ZERO},
  };
  // The rows share x, so each one relies on the refusals before it having left x as it was.
  for (auto& [name, op, error] : refused) {
    const void* before = handleOf(x);
    EXPECT_EQ(errorOf([&] { op(x); }), error) << name;
    EXPECT_EQ(handleOf(x), before) << name;
  }
  // Operations that need no rescale still run.
  CTile z(x);
  // The raw products only have to run without throwing; each result is thrown away by the
  // assignment from x that follows.
  z.multiplyRaw(y);
  z = x;
  z.multiplyPlainRaw(p);
  z = x;
  z.add(y);
  z.negate();
  // Both x and y encrypt a, so the negated sum is -(a + a) = -2a.
  std::vector<double> ref(a);
  for (double& v : ref)
    v = -2 * v;
  EXPECT_LT(maxError(decrypt(z), ref), 1e-6);
}

// Each level of OpenFHE's chain has a scale of its own, and OpenFHE adds the tiles of one
// level, and a constant to one, as if each carried its level's scale. A tile brought down
// to a chain index, a fresh one or a product whose rescale is pending, takes the scale of
// the tiles encrypted there, meets them and a constant as one of them does, and
// multiplies again where a chain index is left (a product brought to chain index 1 that
// kept its rescale pending took chain index 0 with it).
TEST_F(OpenFheDcrtCiphertextTest, ATileBroughtToALowerChainIndexMeetsTilesEncryptedThere)
{
  const auto he = makeContext(req(1024, 6, 30, 10, 0));
  const int top = he->getTopChainIndex();
  // The tile and the constant it meets reach 100 and 50: at another scale they would
  // come back off by that times the ratio of the scales, where the noise stays some
  // 3e-5 of the magnitudes of the factors.
  const std::vector<double> a = values(1024, 1.0, 11), b = values(1024, 1.0, 12),
                            c = values(1024, 100.0, 13);
  // Starting below the top as well covers tiles that were encrypted at a lower level. With a top
  // of 6, the targets are 5 to 0 and then 3 to 0, each for a fresh tile and for a product.
  for (const int from : {top, top - 2})
    for (const bool product : {false, true})
      for (int to = from - 1; to >= 0; --to) {
        SCOPED_TRACE(std::string(product ? "a product" : "a fresh tile") + " from chain index " +
                     std::to_string(from) + " to " + std::to_string(to));
        CTile x = encrypt(*he, a, from);
        std::vector<double> want = a;
        if (product) {
          // The product still has its rescale pending when setChainIndex is called, which is the
          // harder of the two cases.
          x.multiply(encrypt(*he, b, from));
          for (size_t i = 0; i < want.size(); ++i)
            want[i] *= b[i];
        }
        x.setChainIndex(to);
        EXPECT_EQ(x.getChainIndex(), to);
        const CTile there = encrypt(*he, c, to);
        // Checked before the addition, so that a wrong scale shows up as such and not only as a
        // decryption error.
        EXPECT_NEAR(x.getScale() / there.getScale(), 1, 1e-12);
        x.add(there);
        x.addScalar(50.0);
        for (size_t i = 0; i < want.size(); ++i)
          want[i] += c[i] + 50;
        EXPECT_LT(maxError(decrypt(x), want), 1e-3);
        // At chain index 0 no level is left for the product below.
        if (to == 0)
          continue;
        x.multiply(encrypt(*he, b, to));
        for (size_t i = 0; i < want.size(); ++i)
          want[i] *= b[i];
        // The bound is ten times wider than for the sum because noise grows with the factors: x
        // now reaches about 1 + 100 + 50 = 151, and 151 times 3e-5 is about 5e-3.
        EXPECT_LT(maxError(decrypt(x), want), 1e-2);
      }
}

TEST_F(OpenFheDcrtCiphertextTest, OperandsOfAnotherContextAreRefusedFirst)
{
  std::vector<double> a = values(1024, 1.0, 6);
  CTile x = encrypt(*small, a), y = encrypt(*other, a);
  PTile p(*other);
  Encoder(*other).encode(p, a);
  const void* hx = handleOf(x);
  const void* hy = handleOf(y);
  for (auto op : std::vector<std::function<void()>>{[&] { x.multiply(y); }, [&] { x.add(y); },
                                                    [&] { x.subRaw(y); }, [&] { x.multiplyRaw(y); },
                                                    [&] { x.addPlain(p); }, [&] { x.multiplyPlain(p); }})
    EXPECT_THROW(op(), std::invalid_argument);
  EXPECT_EQ(handleOf(x), hx);
  EXPECT_EQ(handleOf(y), hy);
  // Decrypting both tiles also rules out a change made in place, which the handle addresses would
  // not show.
  EXPECT_LT(maxError(decrypt(x), a), 1e-6);
  EXPECT_LT(maxError(decrypt(y), a), 1e-6);

  // A tile that was never encrypted is an invalid argument both as operand and as target, while
  // asking for its chain index is a std::runtime_error.
  CTile empty(*small);
  EXPECT_THROW(x.add(empty), std::invalid_argument);
  EXPECT_THROW(empty.negate(), std::invalid_argument);
  EXPECT_THROW(empty.getChainIndex(), std::runtime_error);
}

TEST_F(OpenFheDcrtCiphertextTest, CopiesAndSavedFormsAreIndependent)
{
  std::vector<double> a = values(1024, 1.0, 7);
  CTile x = encrypt(*small, a);
  CTile copy(x);
  copy.negate();
  EXPECT_LT(maxError(decrypt(x), a), 1e-6);

  // Two products give a ciphertext that is no longer fresh, with a lowered chain index and a
  // pending rescale, so the saved form has to carry that state too.
  x.multiply(x);
  x.multiply(x);
  std::stringstream s;
  std::streamoff written = of(x).save(s);
  CTile loaded(*small);
  EXPECT_EQ(of(loaded).load(s), written);
  EXPECT_EQ(loaded.getChainIndex(), x.getChainIndex());
  EXPECT_EQ(loaded.getScale(), x.getScale());
  // The reference is the decryption of x, not the fourth power of a, so only what saving and
  // loading change is measured.
  EXPECT_LT(maxError(decrypt(loaded), decrypt(x)), 1e-6);

  // A ciphertext of another context, and truncated data, are refused; the old
  // handle stays.
  CTile foreign = encrypt(*other, a);
  std::stringstream f;
  of(foreign).save(f);
  const void* before = handleOf(loaded);
  EXPECT_THROW(of(loaded).load(f), std::runtime_error);
  // str() returns the whole buffer even though load has already read through it.
  std::string bytes = s.str();
  std::stringstream cut(bytes.substr(0, bytes.size() / 2));
  EXPECT_THROW(of(loaded).load(cut), std::runtime_error);
  EXPECT_EQ(handleOf(loaded), before);
}

#endif
