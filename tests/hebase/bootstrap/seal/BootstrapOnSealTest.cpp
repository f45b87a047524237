// The transforms on the SEAL backend, when it is in the build: the scale plan of
// the encoded layers, a transform round trip, and cached plaintexts loaded into a
// second context of the same parameters.
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/bootstrap/seal/FFTUtils.h"
#include "norvanta/hebase/bootstrap/seal/SealBootstrapUtils.h"

#include "hebase/bootstrap/seal/BootstrapTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

using namespace norvanta;

namespace {

std::shared_ptr<HeContext> sealContext()
{
  // Insecure parameters: 1024 slots with a chain long enough for the default plan.
  return HeContext::create("SEAL_CKKS", HeConfigRequirement::insecure(1024, 22, 40, 20));
}

} // namespace

TEST(BootstrapOnSealTest, TransformsKeepTheScalePlanAndReloadIntoAnotherContext)
{
  if (!HeContext::isRegisteredHeContext("SEAL_CKKS"))
    GTEST_SKIP() << "the SEAL backend is not in this build";
  testutil::TempCacheDir cache;
  auto he = sealContext();
  BootstrapConfig cfg;
  cfg.useScaleCorrectionFactors = false;
  SealBootstrapUtils u(*he, cfg, 0);
  EXPECT_EQ(u.q0, he->getModulusChain()->front());

  const int n = he->slotCount();
  std::vector<double> x(n);
  for (int i = 0; i < n; ++i)
    x[i] = std::sin(0.37 * i);
  // After the modulus raise a ciphertext sits at the encoding chain index with the
  // scale of chain index 0.
  Encoder enc(*he);
  enc.setDefaultScale(he->getAccurateScale(0));
  CTile c(*he);
  enc.encodeEncrypt(c, x, u.encodingChainIndex);
  auto [a, b] = u.coef2slot(c);
  EXPECT_EQ(a.getChainIndex(), u.encodingChainIndex - 3);
  EXPECT_NEAR(a.getScale() / he->getAccurateScale(a.getChainIndex()), 1, 1e-10);

  // Carried to the decoding chain index at its accurate scale, slot-to-coefficient
  // gives the input back.
  Encoder plain(*he);
  std::vector<std::complex<double>> mid = plain.decryptDecodeComplex(a);
  plain.setDefaultScale(he->getAccurateScale(u.decodingChainIndex));
  CTile d(*he);
  plain.encodeEncrypt(d, mid, u.decodingChainIndex);
  CTile out = u.slot2coef(d, CTile(*he));
  EXPECT_EQ(out.getChainIndex(), u.targetChainIndex);
  std::vector<double> back = plain.decryptDecodeDouble(out);
  for (int i = 0; i < n; ++i)
    ASSERT_NEAR(back[i], x[i], 1e-4) << i;

  // A second context of the same parameters (another id) loads the cached layers.
  auto again = sealContext();
  ASSERT_NE(again->getContextId(), he->getContextId());
  cfg.verbose = VERBOSITY_REGULAR;
  testing::internal::CaptureStdout();
  SealBootstrapUtils v(*again, cfg, 0);
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(log.find("computing"), std::string::npos) << log;
  Encoder enc2(*again);
  for (size_t l = 0; l < 2; ++l)
    for (const auto& [r, p] : u.fftUtils->coef2slotLayers[l].encodedPerRot) {
      const PTile& q = v.fftUtils->coef2slotLayers[l].encodedPerRot.at(r);
      EXPECT_EQ(q.getContextId(), again->getContextId());
      EXPECT_EQ(q.getScale(), p.getScale());
    }

  // The layers multiply by their plaintexts shifted in place; stored again they
  // write the plain form word for word, as the same file loaded without a plan.
  std::stringstream stored, unshifted;
  bool steps = false;
  for (const FFTLayer& l : v.fftUtils->coef2slotLayers) {
    l.storeEncodedLayerToFile(stored);
    steps = steps || l.shifted;
  }
  EXPECT_TRUE(steps);
  std::vector<FFTLayer> unplanned;
  ASSERT_TRUE(v.fftUtils->loadEncodedLayersFromFile(unplanned, v.getEncFftFileName()));
  for (const FFTLayer& l : unplanned) {
    EXPECT_FALSE(l.shifted);
    l.storeEncodedLayerToFile(unshifted);
  }
  EXPECT_TRUE(stored.str() == unshifted.str());

  // A loaded context reports no signature; its cache directory is named by the
  // same text computed from its parameters, so it finds the same files.
  std::stringstream saved;
  he->save(saved);
  std::shared_ptr<HeContext> loaded = HeContext::getRegisteredHeContext("SEAL_CKKS")->clone();
  loaded->load(saved);
  ASSERT_EQ(loaded->getSignature(), "");
  testing::internal::CaptureStdout();
  SealBootstrapUtils w(*loaded, cfg, 0);
  log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(log.find("computing"), std::string::npos) << log;
  EXPECT_EQ(w.getCacheSubDir(false), u.getCacheSubDir(false));
}
