#ifdef NORVANTA_HAVE_OPENFHE

#include "OpenFheTestUtils.h"

#include "hebase/utils/TestHelpers.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeUtils.h"
#include "norvanta/hebase/PTile.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace norvanta;
using namespace norvanta::openfhetest;
using testutil::errorOf;

namespace {

std::string saved(const HeContext& he)
{
  std::stringstream s;
  he.save(s);
  return s.str();
}

std::string savedSecretKey(HeContext& he)
{
  std::stringstream s;
  he.saveSecretKey(s);
  return s.str();
}

std::shared_ptr<OpenFheCkksContext> loaded(const std::string& bytes)
{
  std::stringstream s(bytes);
  auto res = std::dynamic_pointer_cast<OpenFheCkksContext>(loadHeContext(s));
  EXPECT_TRUE(res);
  return res;
}

CTile encrypt(const HeContext& he, const std::vector<double>& v)
{
  CTile c(he);
  Encoder(he).encodeEncrypt(c, v);
  return c;
}

std::vector<double> rotated(const std::vector<double>& v, int n)
{
  std::vector<double> r(v.size());
  for (size_t i = 0; i < v.size(); ++i)
    r[i] = v[(i + n) % v.size()];
  return r;
}

} // namespace

TEST(OpenFheSavedForm, WhichPublicFunctionsMayBeSaved)
{
  auto he = makeContext(req(1024, 2, 40, 10, 0, DEFAULT_ROTATIONS));
  PublicFunctions noRelin = he->getPublicFunctions();
  noRelin.setRelinearize(false);
  PublicFunctions noRot = he->getPublicFunctions();
  noRot.setRotate(NO_ROTATIONS);
  PublicFunctions someRot = he->getPublicFunctions();
  someRot.setRotate(CUSTOM_ROTATIONS);
  someRot.setRotationSteps(HeUtils::getPowerOf2Rotations(1024));
  std::stringstream s;
  EXPECT_EQ(errorOf([&] { he->save(s, noRelin); }),
            "OpenFheContext requires saving the relinearization key if it exists");
  EXPECT_EQ(errorOf([&] { he->save(s, noRot); }), "OpenFheContext requires saving all existing rotation keys");
  std::string err = errorOf([&] { he->save(s, someRot); });
  EXPECT_TRUE(err == "OpenFheContext requires saving all existing rotation keys" ||
              err.find("must be a subset") != std::string::npos)
      << err;
  EXPECT_TRUE(s.str().empty());
  auto plain = makeContext(req(1024, 2, 40, 10, 0));
  PublicFunctions pf = plain->getPublicFunctions();
  EXPECT_GT(plain->save(s, pf), 0);
  he->clearKeys();
}

TEST(OpenFheSavedForm, LoadBesideTheLivingSaver)
{
  auto he = makeContext(req(1024, 3, 40, 10, 0, DEFAULT_ROTATIONS));
  auto copy = loaded(saved(*he));
  EXPECT_EQ(copy->slotCount(), he->slotCount());
  EXPECT_EQ(copy->getTopChainIndex(), 3);
  EXPECT_EQ(copy->getSecurityLevel(), 0);
  EXPECT_EQ(*copy->getModulusChain(), *he->getModulusChain());
  EXPECT_EQ(copy->getChainIndexAfterBootstrapping(), -1);
  EXPECT_EQ(copy->getContextId(), he->getContextId());
  EXPECT_FALSE(copy->hasSecretKey());
  EXPECT_TRUE(copy->canComposeRotate(3));  // the default rotation map is rebuilt

  std::vector<double> a = values(1024, 1.0, 1);
  CTile x = encrypt(*copy, a);
  x.multiply(x);
  x.rotate(5);
  EXPECT_THROW(Encoder(*copy).decryptDecodeDouble(x), std::runtime_error);
  EXPECT_EQ(errorOf([&] { savedSecretKey(*copy); }), "this OpenFheContext does not have a secret key");
  std::stringstream key(savedSecretKey(*he));
  EXPECT_EQ(errorOf([&] { copy->loadSecretKey(key, true); }),
            "OpenFheContext does not support secret key I/O using seeds");
  copy->loadSecretKey(key);
  EXPECT_EQ(errorOf([&] { copy->loadSecretKey(key); }), "this OpenFheContext already has a secret key");
  std::vector<double> sq(a);
  for (double& v : sq)
    v *= v;
  EXPECT_LT(maxError(Encoder(*copy).decryptDecodeDouble(x), rotated(sq, 5)), 1e-5);

  // A secret key of another context is refused.
  auto stranger = makeContext(req(1024, 3, 40, 10, 0));
  auto copy2 = loaded(saved(*he));
  std::stringstream wrong(savedSecretKey(*stranger));
  EXPECT_THROW(copy2->loadSecretKey(wrong), std::runtime_error);
  EXPECT_FALSE(copy2->hasSecretKey());
  he->clearKeys();
}

TEST(OpenFheSavedForm, LoadAfterOpenFheForgotEverything)
{
  // Clearing OpenFHE's key maps and list of contexts leaves the process as fresh as
  // a new one: nothing of the saver can hide missing state.
  auto he = makeContext(req(1024, 3, 40, 10, 0, CUSTOM_ROTATIONS, {2}));
  std::vector<double> a = values(1024, 1.0, 2);
  CTile x = encrypt(*he, a);
  std::stringstream tile;
  x.save(tile);
  std::string ctx = saved(*he), key = savedSecretKey(*he);
  he->clearKeys();
  OpenFheContext::clearAllContexts();
  he.reset();

  auto copy = loaded(ctx);
  std::stringstream k(key);
  copy->loadSecretKey(k);
  auto y = loadCTile(*copy, tile);
  y->multiply(*y);
  y->rotate(2);
  std::vector<double> sq(a);
  for (double& v : sq)
    v *= v;
  EXPECT_LT(maxError(Encoder(*copy).decryptDecodeDouble(*y), rotated(sq, 2)), 1e-5);
  EXPECT_EQ(errorOf([&] { y->rotate(1); }),
            "The used OpenFhe configuration does not support the required rotate. Try adding the "
            "required rotate prior to the OpenFheHeContext initialization.");
  copy->clearKeys();
}

TEST(OpenFheSavedForm, MutatedSavedDataThrowsOrLoadsWhole)
{
  auto he = makeContext(req(512, 1, 40, 10, 0, CUSTOM_ROTATIONS, {1}));
  std::vector<double> a = values(512, 1.0, 3);
  CTile x = encrypt(*he, a);
  std::stringstream t;
  x.save(t);
  const std::string ctx = saved(*he), tile = t.str();
  const void* handle = &x.getCiphertext();

  int refused = 0, accepted = 0;
  for (const std::string* orig : {&ctx, &tile}) {
    size_t n = orig->size();
    for (size_t pos = 0; pos < n; pos += 1 + n / 97) {
      for (unsigned char flip : {0x01, 0x80, 0xff}) {
        std::string bytes = *orig;
        bytes[pos] = static_cast<char>(bytes[pos] ^ flip);
        std::stringstream in(bytes);
        try {
          if (orig == &ctx)
            loaded(bytes);
          else
            loadCTile(*he, in);
          ++accepted;
        } catch (const std::exception&) {
          ++refused;
        }
      }
    }
    for (size_t len : {size_t(0), size_t(7), n / 3, n - 1}) {
      std::stringstream in(orig->substr(0, len));
      if (orig == &ctx)
        EXPECT_ANY_THROW(loadHeContext(in)) << len;
      else
        EXPECT_ANY_THROW(loadCTile(*he, in)) << len;
    }
  }
  EXPECT_GT(refused, 0);
  EXPECT_EQ(&x.getCiphertext(), handle);
  EXPECT_LT(maxError(Encoder(*he).decryptDecodeDouble(x), a), 1e-6);
  std::cout << "mutated loads: " << refused << " refused, " << accepted << " loaded" << std::endl;
  he->clearKeys();
}

#endif
