#ifdef NORVANTA_HAVE_OPENFHE

#include "hebase/openfhe/OpenFheTestUtils.h"
#include "base/TestHelpers.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/openfhe/OpenFheDcrtCiphertext.h"
#include "norvanta/hebase/bootstrap/BootstrapEvaluator.h"
#include "norvanta/hebase/openfhe/OpenFheBootstrapEvaluator.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <thread>

using namespace norvanta;
using namespace norvanta::openfhetest;
using testutil::errorOf;

namespace {

// One bootstrappable context of 2048 slots (ring 4096) for the whole program.
class OpenFheBootstrapTest : public testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    he = makeContext(req(2048, 22, 50, 10, 0, NO_ROTATIONS, {}, true));
  }
  static void TearDownTestSuite()
  {
    he->clearKeys();
    he.reset();
  }

  static CTile encryptAt(const HeContext& c, const std::vector<double>& v, int ci)
  {
    CTile t(c);
    Encoder(c).encodeEncrypt(t, v, ci);
    return t;
  }

  static const std::vector<lbcrypto::DCRTPoly>& elementsOf(CTile& c)
  {
    return dynamic_cast<OpenFheDcrtCiphertext&>(c.getCiphertext()).getHandle().c->GetElements();
  }

  static inline std::shared_ptr<OpenFheCkksContext> he;
};

} // namespace

TEST_F(OpenFheBootstrapTest, ContextAndConfiguration)
{
  EXPECT_EQ(he->getChainIndexAfterBootstrapping(), 5);  // 22 - 18 + 1
  EXPECT_EQ(he->getBootstrapConfig().targetChainIndex, 5);
  EXPECT_EQ(he->getBootstrapConfig().minChainIndexForBootstrapping, 2);
  auto p = std::dynamic_pointer_cast<lbcrypto::CryptoParametersRNS>(he->getFields().cryptoContext->GetCryptoParameters());
  EXPECT_EQ(p->GetSecretKeyDist(), lbcrypto::SPARSE_TERNARY);

  BootstrapConfig unset;
  OpenFheBootstrapEvaluator ev(*he, unset);
  EXPECT_EQ(ev.getConfig().targetChainIndex, 5);
  EXPECT_EQ(unset.targetChainIndex, -1);
  BootstrapConfig wrong;
  wrong.targetChainIndex = 6;
  EXPECT_EQ(errorOf([&] { OpenFheBootstrapEvaluator(*he, wrong); }),
            "The given BootstrapConfig specifies a target chain index of 6, while the target chain index "
            "of the given OpenFheContext is 5");
  CTile empty(*he);
  EXPECT_EQ(errorOf([&] { ev.bootstrap(empty, std::nullopt); }),
            "OpenFheBootstrapEvaluator::bootstrap - ciphertext is empty.");
  EXPECT_TRUE(empty.isEmpty());
  CTile a(*he), b(*he);
  EXPECT_EQ(errorOf([&] { ev.bootstrapReal(a, b); }), "bootstrapReal not implemented");
}

TEST_F(OpenFheBootstrapTest, BootstrapRefreshesTilesFromSeveralThreads)
{
  std::vector<double> v1 = values(2048, 0.9, 1), v2 = values(2048, 0.9, 2);
  const AbstractBootstrapEvaluator& ev = he->getBootstrapEvaluator().getAbstractBootstrapEvaluator();
  CTile s1 = encryptAt(*he, v1, 2), s2 = encryptAt(*he, v2, 2);
  CTile p1(s1), p2(s2);
  ev.bootstrap(s1, std::nullopt);
  ev.bootstrap(s2, std::nullopt);
  EXPECT_EQ(s1.getChainIndex(), 5);
  EXPECT_LT(maxError(Encoder(*he).decryptDecodeDouble(s1), v1), 1e-3);
  EXPECT_LT(maxError(Encoder(*he).decryptDecodeDouble(s2), v2), 1e-3);

  std::thread t1([&] { ev.bootstrap(p1, std::nullopt); });
  std::thread t2([&] { ev.bootstrap(p2, std::nullopt); });
  t1.join();
  t2.join();
  // Bootstrapping draws no randomness: the threads give the sequential result,
  // polynomial for polynomial.
  EXPECT_EQ(p1.getChainIndex(), 5);
  EXPECT_TRUE(elementsOf(p1) == elementsOf(s1));
  EXPECT_TRUE(elementsOf(p2) == elementsOf(s2));
  EXPECT_FALSE(elementsOf(p1) == elementsOf(s2));
}

TEST_F(OpenFheBootstrapTest, LoadedCopyBootstrapsWithoutRotationKeys)
{
  // Saved with "rotate" "no": the bootstrapping keys travel all the same.
  std::stringstream s;
  he->save(s);
  std::stringstream key;
  he->saveSecretKey(key);
  auto copy = loadHeContext(s);
  EXPECT_EQ(copy->getChainIndexAfterBootstrapping(), 5);
  copy->loadSecretKey(key);
  std::vector<double> v = values(2048, 0.9, 3);
  CTile c = encryptAt(*copy, v, 2);
  copy->getBootstrapEvaluator().getAbstractBootstrapEvaluator().bootstrap(c, std::nullopt);
  EXPECT_EQ(c.getChainIndex(), 5);
  EXPECT_LT(maxError(Encoder(*copy).decryptDecodeDouble(c), v), 1e-3);

  // A saved chain index after bootstrapping that does not follow from the depth
  // is refused.
  std::string bytes = s.str();
  bytes[bytes.size() - 4] = 6;
  std::stringstream bad(bytes);
  EXPECT_THROW(loadHeContext(bad), std::runtime_error);
}

TEST(OpenFheBootstrapInit, RefusedInitRemovesTheKeysItGenerated)
{
  using Impl = lbcrypto::CryptoContextImpl<lbcrypto::DCRTPoly>;
  auto tags = [] {
    std::set<std::string> res;
    for (const auto& [tag, keys] : Impl::GetAllEvalAutomorphismKeys())
      res.insert(tag);
    for (const auto& [tag, keys] : Impl::GetAllEvalMultKeys())
      res.insert(tag);
    return res;
  };
  std::set<std::string> before = tags();
  // The configured target (5) is not the one the depth gives (4): the evaluator
  // refuses it at the very end of init, after every key was generated.
  HeConfigRequirement r = req(512, 21, 50, 10, 0, CUSTOM_ROTATIONS, {1}, true);
  BootstrapConfig bc;
  bc.targetChainIndex = 5;
  bc.minChainIndexForBootstrapping = 2;
  r.bootstrapConfig = bc;
  OpenFheCkksContext he;
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { he.init(r); }),
            "The given BootstrapConfig specifies a target chain index of 5, while the target chain index "
            "of the given OpenFheContext is 4");
  EXPECT_FALSE(he.isInitialized());
  EXPECT_FALSE(he.hasSecretKey());
  EXPECT_EQ(he.getChainIndexAfterBootstrapping(), -1);
  EXPECT_EQ(tags(), before);
}

#endif
