#ifdef NORVANTA_HAVE_SEAL

#include "SealTestUtils.h"

#include "base/TestHelpers.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/base/AlwaysAssert.h"

#include <gtest/gtest.h>
#include <seal/seal.h>

#include <array>
#include <cstring>
#include <sstream>

using namespace norvanta;
using namespace norvanta::sealtest;
using testutil::errorOf;

namespace {

std::shared_ptr<SealCkksContext> loadContext(const std::string& bytes)
{
  auto he = std::make_shared<SealCkksContext>();
  std::istringstream in(bytes);
  he->load(in);
  return he;
}

template <typename T>
T readAt(const std::string& b, size_t pos)
{
  T v;
  EXPECT_LE(pos + sizeof(T), b.size());
  std::memcpy(&v, b.data() + pos, sizeof(T));
  return v;
}

// One SEAL object inside a saved stream, as its own header describes it.
struct SealObject
{
  size_t begin;
  size_t end;
  uint8_t compression;
};

SealObject sealObjectAt(const std::string& b, size_t pos)
{
  EXPECT_EQ(readAt<uint16_t>(b, pos), 0xA15E) << "no SEAL object at " << pos;
  EXPECT_EQ(uint8_t(b[pos + 2]), 16);
  EXPECT_EQ(uint8_t(b[pos + 3]), 3);
  EXPECT_EQ(uint8_t(b[pos + 4]), 6);
  return {pos, pos + size_t(readAt<uint64_t>(b, pos + 8)), uint8_t(b[pos + 5])};
}

// The SEAL parameters are the first SEAL object: everything before them is the
// common part that every context writes.
size_t firstSealObject(const std::string& b)
{
  size_t pos = b.find(std::string("\x5E\xA1\x10\x03\x06", 5));
  EXPECT_NE(pos, std::string::npos);
  return pos;
}

} // namespace

// The whole round trip that users rely on: a feasible requirement, arithmetic and
// rotation within its precision, then context, keys and ciphertexts saved and
// loaded into fresh context objects that decrypt the same values.
TEST(SealCkksSavedForm, EncryptComputeSaveLoadDecrypt)
{
  auto he = makeContext(req(16384, 8, 40, 19, 128, CUSTOM_ROTATIONS, CONJUGATION_SUPPORT_FALSE,
                            {1, 2}));
  ASSERT_EQ(he->slotCount(), 16384);
  Encoder enc(*he);
  std::vector<double> a = values(16384, 1.0, 1), b = values(16384, 1.0, 2);
  CTile x(*he), y(*he);
  enc.encodeEncrypt(x, a);
  enc.encodeEncrypt(y, b);
  CTile r = x;
  r.multiply(y);
  r.rotate(3);
  r.add(x);
  std::vector<double> ref(16384);
  for (int i = 0; i < 16384; ++i)
    ref[i] = a[(i + 3) % 16384] * b[(i + 3) % 16384] + a[i];
  std::vector<double> got = enc.decryptDecodeDouble(r);
  // CKKS noise at 2^15 slots after a product and a key switch stays near 2^-19.
  EXPECT_LT(maxError(got, ref), std::ldexp(1.0, -16));

  std::ostringstream ctxOut, keyOut, seedOut, ctOut;
  he->save(ctxOut);
  he->saveSecretKey(keyOut, false);
  he->saveSecretKey(seedOut, true);
  r.save(ctOut);

  for (bool seedOnly : {false, true}) {
    auto loaded = loadContext(ctxOut.str());
    EXPECT_FALSE(loaded->hasSecretKey());
    EXPECT_EQ(loaded->getSignature(), "");
    EXPECT_EQ(loaded->getDefaultScale(), he->getDefaultScale());
    for (int c = 0; c <= 8; ++c)
      EXPECT_EQ(loaded->getAccurateScale(c), he->getAccurateScale(c));
    std::istringstream keyIn(seedOnly ? seedOut.str() : keyOut.str());
    loaded->loadSecretKey(keyIn, seedOnly);
    std::istringstream ctIn(ctOut.str());
    std::shared_ptr<CTile> back = loadCTile(*loaded, ctIn);
    EXPECT_EQ(back->getChainIndex(), r.getChainIndex());
    EXPECT_EQ(Encoder(*loaded).decryptDecodeDouble(*back), got);
    // And it computes on: the loaded keys rotate and relinearise.
    back->multiply(*back);
    back->rotate(1);
    EXPECT_EQ(back->getChainIndex(), 6);
  }
  // The seed is 64 bytes after the base part.
  EXPECT_EQ(keyOut.str().size() > seedOut.str().size(), true);
}

TEST(SealCkksSavedForm, PublicKeySubsets)
{
  auto he = makeContext(req(1024, 2, 40, 20, 0, DEFAULT_ROTATIONS, CONJUGATION_SUPPORT_DEFAULT));
  PublicFunctions noRot = he->getPublicFunctions();
  noRot.setRotate(NO_ROTATIONS);
  noRot.setConjugate(CONJUGATION_SUPPORT_FALSE);
  std::ostringstream small, full;
  he->save(small, noRot);
  he->save(full);
  EXPECT_LT(small.str().size(), full.str().size());
  auto loaded = loadContext(small.str());
  EXPECT_EQ(errorOf([&] { loaded->getGalKeys(); }), "This SealCkksContext doesn't have galois keys");
  loaded->getRelinKeys();
  loaded->getEncryptor();

  PublicFunctions partial = he->getPublicFunctions();
  partial.setConjugate(CONJUGATION_SUPPORT_FALSE);
  std::ostringstream rejected;
  EXPECT_EQ(errorOf([&] { he->save(rejected, partial); }),
            "SealCkksContext does not support saving a non-trivial subset of the conjugation "
            "and rotation keys");
}

TEST(SealCkksSavedForm, SecretKeysAndRefusals)
{
  auto he = makeContext(req(1024, 1, 30, 10, 0), false);
  std::ostringstream ctx, seed;
  he->save(ctx);
  he->saveSecretKey(seed, true);

  auto loaded = loadContext(ctx.str());
  EXPECT_FALSE(loaded->getUseAccurateScaling());
  EXPECT_EQ(errorOf([&] { loaded->saveSecretKey(seed, false); }),
            "this HeContext does not have a secret key");
  std::istringstream wrongMode(seed.str());
  EXPECT_EQ(errorOf([&] { loaded->loadSecretKey(wrongMode, false); }),
            "expecting seedOnly=false, but the given stream has seedOnly=true");
  EXPECT_FALSE(loaded->hasSecretKey());
  std::istringstream ok(seed.str());
  loaded->loadSecretKey(ok, true);
  std::istringstream again(seed.str());
  EXPECT_EQ(errorOf([&] { loaded->loadSecretKey(again, true); }),
            "this HeContext already has a secret key");
  std::istringstream intoInit(ctx.str());
  EXPECT_ANY_THROW(he->load(intoInit));

  // SEAL's key of another parameter set behind this context's own header is
  // refused in SEAL's words.
  auto other = makeContext(req(1024, 2, 30, 10, 0));
  std::ostringstream ownKey, otherKey;
  he->saveSecretKey(ownKey, false);
  other->saveSecretKey(otherKey, false);
  const std::string own = ownKey.str(), foreign = otherKey.str();
  auto target = loadContext(ctx.str());
  std::istringstream foreignKey(own.substr(0, firstSealObject(own)) +
                                foreign.substr(firstSealObject(foreign)));
  try {
    target->loadSecretKey(foreignKey, false);
    ADD_FAILURE() << "a foreign secret key was accepted";
  } catch (const std::logic_error& e) {
    EXPECT_NE(std::string(e.what()).find("data is invalid"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(target->hasSecretKey());

  // A truncated context leaves the target uninitialised and usable for a new load.
  SealCkksContext fresh;
  std::string bytes = ctx.str();
  std::istringstream cut(bytes.substr(0, bytes.size() - 100));
  EXPECT_ANY_THROW(fresh.load(cut));
  EXPECT_FALSE(fresh.isInitialized());
  std::istringstream whole(bytes);
  fresh.load(whole);
  EXPECT_TRUE(fresh.isInitialized());

  // A loaded security-level-0 context reports it.
  EXPECT_EQ(fresh.getSecurityLevel(), 0);
}

// Field by field, as a receiver written against the saved form would read it.
TEST(SealCkksSavedForm, ContextStreamLayout)
{
  auto he = makeContext(req(1024, 2, 40, 20, 0, DEFAULT_ROTATIONS, CONJUGATION_SUPPORT_DEFAULT));
  PublicFunctions noRot = he->getPublicFunctions();
  noRot.setRotate(NO_ROTATIONS);
  noRot.setConjugate(CONJUGATION_SUPPORT_FALSE);
  auto off = makeContext(req(1024, 2, 40, 20, 0), false);

  struct Case
  {
    SealCkksContext* he;
    PublicFunctions pf;
    int keys; // public, relinearisation and Galois keys present, in that order
  };
  for (const Case& c : {Case{he.get(), he->getPublicFunctions(), 3}, Case{he.get(), noRot, 2},
                        Case{off.get(), off->getPublicFunctions(), 2}}) {
    std::ostringstream out;
    c.he->save(out, c.pf);
    const std::string b = out.str();
    SealObject parms = sealObjectAt(b, firstSealObject(b));
    EXPECT_EQ(parms.compression, 0);
    seal::EncryptionParameters p;
    std::istringstream pin(b.substr(parms.begin, parms.end - parms.begin));
    p.load(pin);
    EXPECT_EQ(p, c.he->getEncryptionParameters());

    size_t pos = parms.end;
    EXPECT_EQ(readAt<double>(b, pos), c.he->getDefaultScale());
    EXPECT_EQ(readAt<int32_t>(b, pos + 8), c.he->getSecurityLevel());
    pos += 12;
    for (int k = 0; k < c.keys; ++k) {
      SealObject key = sealObjectAt(b, pos);
      EXPECT_EQ(key.compression, 0) << k;
      pos = key.end;
    }
    EXPECT_EQ(uint8_t(b[pos]), c.he->getUseAccurateScaling() ? 1 : 0);
    pos += 1;
    if (c.he->getUseAccurateScaling()) {
      for (int ci = 0; ci <= 2; ++ci, pos += 8)
        EXPECT_EQ(readAt<double>(b, pos), c.he->getAccurateScale(ci)) << ci;
    }
    EXPECT_EQ(pos, b.size());
  }
}

// The seed form is the seedOnly flag and eight little-endian words; the full form
// the flag and SEAL's compressed key. Both name the same key.
TEST(SealCkksSavedForm, SecretKeyStreamLayout)
{
  auto he = makeContext(req(1024, 1, 30, 10, 0));
  std::ostringstream seedOut, fullOut;
  he->saveSecretKey(seedOut, true);
  he->saveSecretKey(fullOut, false);
  const std::string seed = seedOut.str(), full = fullOut.str();

  ASSERT_GT(seed.size(), 65u);
  size_t words = seed.size() - 64;
  EXPECT_EQ(uint8_t(seed[words - 1]), 1);
  std::array<uint64_t, 8> s;
  for (int i = 0; i < 8; ++i)
    s[i] = readAt<uint64_t>(seed, words + 8 * i);

  size_t keyPos = firstSealObject(full);
  EXPECT_EQ(full.substr(0, keyPos - 1), seed.substr(0, words - 1));
  EXPECT_EQ(uint8_t(full[keyPos - 1]), 0);
  SealObject key = sealObjectAt(full, keyPos);
  EXPECT_NE(key.compression, 0);
  EXPECT_EQ(key.end, full.size());

  seal::SecretKey stored;
  std::istringstream kin(full.substr(keyPos));
  stored.load(he->getSealContext(), kin);
  auto derived = SealCkksContext::createSecretKey(he->getEncryptionParameters(), 0, s);
  const seal::Plaintext& a = stored.data();
  const seal::Plaintext& d = derived->data();
  ASSERT_EQ(a.coeff_count(), d.coeff_count());
  EXPECT_TRUE(std::equal(a.data(), a.data() + a.coeff_count(), d.data()));
}

#endif
