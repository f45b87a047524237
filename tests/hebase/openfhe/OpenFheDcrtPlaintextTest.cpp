/*
 * Checks OpenFHE plaintexts alone and on their way through encoding, encryption and saving. Values
 * are encoded, possibly encrypted or saved, then decoded and compared with the input within a
 * bound. Refusal tests check in addition that the target keeps its state: still empty, or still
 * holding the same handle. Two contexts built from the same request serve the whole suite; one
 * does the work and the other stands for a foreign context.
 */
#ifdef NORVANTA_HAVE_OPENFHE

#include "OpenFheTestUtils.h"

#include "base/TestHelpers.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/hebase/openfhe/OpenFheDcrtCiphertext.h"
#include "norvanta/hebase/openfhe/OpenFheDcrtEncoder.h"
#include "norvanta/hebase/openfhe/OpenFheDcrtPlaintext.h"
#include "norvanta/base/BinIoUtils.h"

#include <gtest/gtest.h>

#include <complex>
#include <limits>
#include <sstream>

using namespace norvanta;
using namespace norvanta::openfhetest;
using testutil::errorOf;

namespace {

class OpenFheDcrtPlaintextTest : public testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    // The top chain index is 3, so index 3 is accepted below and 4 is the first one refused.
    he = makeContext(req(1024, 3, 40, 10, 0));
    other = makeContext(req(1024, 3, 40, 10, 0));
  }
  static void TearDownTestSuite()
  {
    he.reset();
    other.reset();
  }

  static const void* handleOf(const OpenFheDcrtPlaintext& p) { return p.getHandle().p.get(); }

  static inline std::shared_ptr<OpenFheCkksContext> he, other;
};

// Writes the saved layout by hand, a 4-byte chain index followed by a 4-byte count and the 8-byte
// values, so that tests can build contents that encode would refuse.
std::string savedPlaintext(int32_t chainIndex, const std::vector<double>& v)
{
  std::stringstream s;
  BinIoUtils::writeInt32(s, chainIndex);
  BinIoUtils::writeDoubleVector(s, v);
  return s.str();
}

} // namespace

TEST_F(OpenFheDcrtPlaintextTest, ChainIndexScaleAndSharing)
{
  OpenFheDcrtEncoder enc(*he);
  OpenFheDcrtPlaintext p(*he);
  std::vector<double> a = values(16, 1.0, 1);
  enc.encode(p, a, 1);
  EXPECT_EQ(p.getChainIndex(), 1);
  const void* before = handleOf(p);
  // Setting the index it already has must not encode again, hence the same handle.
  p.setChainIndex(1);
  EXPECT_EQ(handleOf(p), before);
  p.setChainIndex(3);  // up, unlike a ciphertext
  EXPECT_EQ(p.getChainIndex(), 3);
  EXPECT_LT(maxError(enc.decodeDouble(p), a), 1e-9);

  OpenFheDcrtPlaintext c(*he);
  // Only the real part survives: 1 + 2i decodes to 1 with an imaginary part of exactly 0. The
  // result also has the one value that was encoded, not one per slot.
  enc.encode(c, std::vector<std::complex<double>>{{1, 2}}, 2);
  c.setChainIndex(0);
  auto back = enc.decodeComplex(c);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_NEAR(back[0].real(), 1, 1e-9);
  EXPECT_EQ(back[0].imag(), 0);

  auto clone = std::dynamic_pointer_cast<OpenFheDcrtPlaintext>(p.doClone());
  double scale = p.getScale();
  // A clone shares the encoded object, so a scale set through it is visible in p.
  clone->setScale(scale * 2);
  EXPECT_EQ(p.getScale(), scale * 2);
  // The shared scale is put back because p is decoded again at the end.
  clone->setScale(scale);
  // Encoding into the clone gives it a new object and ends the sharing; p keeps its index and
  // values.
  enc.encode(*clone, values(16, 1.0, 2), 0);
  EXPECT_EQ(p.getChainIndex(), 3);
  EXPECT_LT(maxError(enc.decodeDouble(p), a), 1e-9);
}

TEST_F(OpenFheDcrtPlaintextTest, EncryptDecryptAndRefusals)
{
  OpenFheDcrtEncoder enc(*he);
  std::vector<double> a = values(100, 3.0, 3);
  PTile p(*he);
  Encoder(*he).encode(p, a, 2);
  CTile c(*he);
  Encoder(*he).encrypt(c, p);
  // Encryption takes the chain index from the plaintext, here 2.
  EXPECT_EQ(c.getChainIndex(), 2);
  EXPECT_LT(maxError(Encoder(*he).decryptDecodeDouble(c), a), 1e-6);

  OpenFheDcrtPlaintext q(*he);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The limits are probed one step outside: 1025 values for 1024 slots, and index 4 above a top of
  // 3.
  std::vector<std::pair<const char*, std::function<void()>>> refused = {
      {"empty", [&] { enc.encode(q, std::vector<double>{}, 0); }},
      {"too many", [&] { enc.encode(q, std::vector<double>(1025, 1.0), 0); }},
      {"NaN", [&] { enc.encode(q, std::vector<double>{1.0, nan}, 0); }},
      {"chain index", [&] { enc.encode(q, a, 4); }},
      {"negative chain index", [&] { enc.encode(q, a, -1); }},
      {"other context", [&] { OpenFheDcrtEncoder(*other).encode(q, a, 0); }},
  };
  for (auto& [name, op] : refused)
    EXPECT_THROW(op(), std::invalid_argument) << name;
  // All rows encode into the same q, so one check after the loop shows that none of them left
  // anything behind.
  EXPECT_TRUE(q.isEmpty());
  EXPECT_THROW(q.getChainIndex(), std::runtime_error);
  OpenFheDcrtCiphertext empty(*he);
  EXPECT_THROW(enc.encrypt(empty, q), std::runtime_error);
  EXPECT_THROW(enc.decrypt(q, empty), std::runtime_error);
  // The ciphertext is valid here and only its context is foreign, so the exception is
  // std::invalid_argument and not the std::runtime_error of the empty objects above.
  EXPECT_THROW(OpenFheDcrtEncoder(*other).decrypt(q, dynamic_cast<OpenFheDcrtCiphertext&>(c.getCiphertext())),
               std::invalid_argument);
  EXPECT_TRUE(q.isEmpty());
}

// Products far past the fractional bits but within what the modulus holds decrypt to
// their values within the context's precision of them: the error of a value of 1e18 is
// in the thousands, which OpenFHE's own decoding refused as lost precision.
TEST_F(OpenFheDcrtPlaintextTest, LargeProductsWithinTheModulusDecryptToTheirValues)
{
  for (const double v : {1e9, 1e12}) {
    SCOPED_TRACE(v);
    CTile c(*he);
    Encoder(*he).encodeEncrypt(c, std::vector<double>{v, -v / 2});
    c.multiply(c);
    const std::vector<double> got = Encoder(*he).decryptDecodeDouble(c);
    EXPECT_NEAR(got.at(0), v * v, 1e-6 * v * v);
    // The slot holds (-v / 2) squared = v * v / 4, yet the tolerance follows v * v, because the
    // error depends on the largest value in the ciphertext. For v = 1e9 that allows 1e12.
    EXPECT_NEAR(got.at(1), v * v / 4, 1e-6 * v * v);
  }
}

TEST_F(OpenFheDcrtPlaintextTest, SavedForm)
{
  OpenFheDcrtEncoder enc(*he);
  OpenFheDcrtPlaintext p(*he);
  std::vector<double> a = values(10, 1.0, 4);
  enc.encode(p, a, 2);
  std::stringstream s;
  EXPECT_EQ(p.save(s), 4 + 4 + 8 * 10);
  // The expected bytes use the values the OpenFHE object holds, which need not be bit for bit
  // those of a.
  EXPECT_EQ(s.str(), savedPlaintext(2, p.getHandle().p->GetRealPackedValue()));
  OpenFheDcrtPlaintext q(*he);
  EXPECT_EQ(q.load(s), 4 + 4 + 8 * 10);
  EXPECT_EQ(q.getChainIndex(), 2);
  EXPECT_LT(maxError(enc.decodeDouble(q), a), 1e-9);

  // Saved data is untrusted: each refusal leaves the plaintext as it was.
  const std::pair<const char*, std::string> bad[] = {
      {"chain index above top", savedPlaintext(4, a)},
      {"negative chain index", savedPlaintext(-1, a)},
      {"no values", savedPlaintext(0, {})},
      {"more values than slots", savedPlaintext(0, std::vector<double>(1025, 0.5))},
      {"infinite value", savedPlaintext(0, {std::numeric_limits<double>::infinity()})},
      {"truncated", savedPlaintext(0, a).substr(0, 20)},
      {"count beyond the limit", savedPlaintext(0, {}).substr(0, 4) + std::string("\xff\xff\xff\x7f", 4)},
  };
  // The truncated row keeps 20 bytes: 8 of header, one whole double and half of the next. The last
  // row keeps the chain index and claims 2147483647 values, with none following.
  const void* before = handleOf(q);
  for (const auto& [name, bytes] : bad) {
    // Each row gets a stream of its own, so a failed read cannot affect the next one.
    std::stringstream in(bytes);
    EXPECT_THROW(q.load(in), std::runtime_error) << name;
    EXPECT_EQ(handleOf(q), before) << name;
  }
}

#endif
