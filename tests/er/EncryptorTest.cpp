/*
 * Exercises the hashing and elliptic-curve steps that two parties use to compare values without
 * showing them. A string is hashed, the hash becomes a curve point multiplied by one object's
 * secret, and that point travels as 130 hex characters to the other object, which multiplies it by
 * its own secret. The tests pin the digests, check that the two multiplications commute, feed in
 * malformed point texts and run one object from several threads. Raw points obtained from an
 * Encryptor are released through freePoint of the same object.
 */
#include "er/Encryptor.h"

#include <gtest/gtest.h>

#include <omp.h>

using namespace norvanta;
using namespace norvanta::er;

namespace {

RecordLinkageConfig makeConfig()
{
  RecordLinkageConfig config;
  config.setRecordsFields({"name"}, "name");
  config.setNumBandsAndSizeBands(2, 2);
  return config;
}

// Turns a string into the fixed-size point text without checking its content, so malformed points
// can be built. The string must be exactly 130 characters long, because everything in it is copied
// into p.data.
SerializedPoint textOf(const std::string& s)
{
  SerializedPoint p;
  EXPECT_EQ(s.size(), 130u);
  std::copy(s.begin(), s.end(), p.data);
  return p;
}

} // namespace

TEST(EncryptorTest, Sha256MatchesKnownDigests)
{
  const RecordLinkageConfig config = makeConfig();
  const Encryptor enc(config);
  EXPECT_EQ(enc.sha256("").toHex(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(enc.sha256("abc").toHex(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(EncryptorTest, RefusesIncompleteConfig)
{
  RecordLinkageConfig config;
  // The fields are set but the bands are not, which leaves the configuration incomplete, so the
  // constructor has to throw.
  config.setRecordsFields({"name"}, "name");
  try {
    Encryptor enc(config);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "RecordLinkageConfig is not fully initialized");
  }
}

TEST(EncryptorTest, EncryptionCommutes)
{
  const RecordLinkageConfig config = makeConfig();
  const Encryptor alice(config), bob(config);
  for (const std::string value : {"", "john", "smith 12345"}) {
    const Hash256 h = alice.sha256(value);
    const SerializedPoint a = alice.encryptHashToPoint(h);
    const SerializedPoint b = bob.encryptHashToPoint(h);
    EXPECT_NE(a, b); // different secrets
    // Equal values can be matched because the order of the secrets doesn't matter: multiplying H
    // by a and then b gives the same point as b and then a, hence the same text.
    EXPECT_EQ(bob.applyKeyToPoint(a), alice.applyKeyToPoint(b));
    for (char c : a.toString())
      EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
    // These prefixes mark the hybrid encoding, which holds both coordinates and the parity of y:
    // 06 for even, 07 for odd. One prefix byte and two 32-byte coordinates make 65 bytes, or 130
    // hex digits.
    EXPECT_TRUE(a.toString().substr(0, 2) == "06" || a.toString().substr(0, 2) == "07");
  }
}

TEST(EncryptorTest, SerializeDeserializeRoundTrip)
{
  const RecordLinkageConfig config = makeConfig();
  const Encryptor enc(config);
  EC_POINT* p = enc.encryptHashSideA(enc.sha256("x"));
  SerializedPoint text;
  enc.serializePoint(text, p);
  EC_POINT* q = enc.newPoint();
  enc.deserializePoint(q, text);
  SerializedPoint again;
  enc.serializePoint(again, q);
  EXPECT_EQ(again, text);
  enc.freePoint(p);
  enc.freePoint(q);
}

// A point text comes from the other party: anything but a finite point of the curve
// must be refused before our secret touches it.
TEST(EncryptorTest, RefusesBadPointTexts)
{
  const RecordLinkageConfig config = makeConfig();
  const Encryptor enc(config);
  std::string good = enc.encryptHashToPoint(enc.sha256("y")).toString();
  std::string offCurve = good;
  // For a given x at most two values of y lie on the curve, so changing the last digit of y breaks
  // the equation or contradicts the parity in the prefix.
  offCurve[129] = offCurve[129] == '0' ? '1' : '0';
  std::string wrongParity = good;
  wrongParity[1] = wrongParity[1] == '6' ? '7' : '6';
  std::string garbled = good;
  garbled[40] = 'G';
  const std::vector<std::string> bad = {
      std::string(130, '0'),           // the point at infinity, padded
      "00" + std::string(128, 'F'),    // infinity marker with data
      offCurve, wrongParity, garbled,
      "05" + good.substr(2),           // unknown encoding
      std::string(130, ' '),
  };
  // A finite point serves as the target, so that a refused text can be shown to leave the caller's
  // point as it was and not half overwritten.
  EC_POINT* target = enc.encryptHashSideA(enc.sha256("z"));
  SerializedPoint original;
  enc.serializePoint(original, target);
  for (const std::string& text : bad) {
    EXPECT_THROW(enc.deserializePoint(target, textOf(text)), std::invalid_argument) << text;
    EXPECT_THROW(enc.applyKeyToPoint(textOf(text)), std::invalid_argument) << text;
    SerializedPoint now;
    enc.serializePoint(now, target);
    EXPECT_EQ(now, original);
  }
  // A new point is the point at infinity: never multiplied, never written.
  EC_POINT* infinity = enc.newPoint();
  EXPECT_THROW(enc.encryptPointSideB(infinity), std::invalid_argument);
  SerializedPoint out;
  EXPECT_THROW(enc.serializePoint(out, infinity), std::invalid_argument);
  enc.freePoint(infinity);
  // The lower-case spelling of a valid text is a valid text.
  std::string lower = good;
  for (char& c : lower)
    c = static_cast<char>(std::tolower(c));
  EXPECT_NO_THROW(enc.applyKeyToPoint(textOf(lower)));
  enc.freePoint(target);
}

// The per-thread contexts are counted at construction; more threads later must not
// index past them.
TEST(EncryptorTest, MoreThreadsThanAtConstruction)
{
  const RecordLinkageConfig config = makeConfig();
  const int saved = omp_get_max_threads();
  // With one thread at construction and four in the loop below, an index taken from the thread
  // number alone would run from 0 to 3 over contexts counted for one.
  omp_set_num_threads(1);
  const Encryptor enc(config);
  omp_set_num_threads(4);
  const Hash256 h = enc.sha256("threads");
  const SerializedPoint expected = enc.encryptHashToPoint(h);
  std::vector<SerializedPoint> got(64);
#pragma omp parallel for num_threads(4)
  // Each iteration writes its own element of got, so the threads need no lock here; what they
  // share is enc and h.
  for (int i = 0; i < 64; ++i)
    got[i] = enc.encryptHashToPoint(h);
  // The thread setting outlives this test, so it is put back before the results are checked.
  omp_set_num_threads(saved);
  for (const SerializedPoint& p : got)
    EXPECT_EQ(p, expected);
}
