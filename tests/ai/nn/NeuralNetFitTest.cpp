#include "ai/nn/NetArchBuilder.h"
#include "hebase/utils/TestHelpers.h"

#include "norvanta/ai/HeProfile.h"
#include "norvanta/ai/ModelIoEncoder.h"
#include "norvanta/ai/TensorCircuitUtils.h"
#include "norvanta/ai/nn/NeuralNet.h"
#include "norvanta/ai/tc/nodes/MatMulUnaryNode.h"
#include "norvanta/hebase/BootstrapConfig.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/EncryptedData.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

constexpr int batch = 8, hidden = 4;

// The weight update brings the weights back to their chain index by bootstrapping.
std::shared_ptr<HeContext> mockup(int slots = 128)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(slots, 24, 40, 10);
  req.bootstrappable = true;
  req.bootstrapConfig = BootstrapConfig();
  req.bootstrapConfig->targetChainIndex = 16;
  return HeContext::create("Mockup_Mockup", req);
}

std::shared_ptr<const DoubleTensor> patterned(const std::vector<int>& shape, double seed)
{
  auto x = std::make_shared<DoubleTensor>(shape);
  for (int k = 0; k < x->size(); ++k)
    x->at(k) = 0.4 * std::sin(seed + 1.1 * k);
  return x;
}

PlainModelHyperParams trainingParams()
{
  PlainModelHyperParams hp = randomWeights("bert");
  hp.setTrainable(true);
  hp.setModelSpecifiedFixedBatchSize(true);
  hp.fitHyperParams.setLearningRate(0.5);
  hp.fitHyperParams.setFitBatchSize(batch);
  hp.fitHyperParams.setNumberOfEpochs(1);
  return hp;
}

// samples [8, 1, 16] -> a product by a weight [16, 1] -> [8, 1, 1].
NetArch productNet()
{
  NetArch a({batch, 1, hidden});
  auto p = a.add(MATMUL_UNARY_NODE, {a.input});
  auto& m = dynamic_cast<MatMulUnaryNode&>(*p);
  m.setWeightIsLeft(false);
  m.setPlainWeightShape(0, {hidden, 1});
  return a;
}

struct Trained
{
  std::shared_ptr<HeContext> he = mockup();
  std::shared_ptr<NeuralNetPlain> plain;
  NeuralNet net{*he};
  std::shared_ptr<const DoubleTensor> x = patterned({batch, 1, hidden}, 0.3);
  std::shared_ptr<const DoubleTensor> y = patterned({batch, 1}, 1.7);

  explicit Trained(const NetArch& arch) : plain(plainOf(arch.tc, trainingParams()))
  {
    net.encodeEncrypt(*plain, HeProfile::createForTest(he->getHeConfigRequirement(),
                                                      TTShape({hidden, hidden, batch}),
                                                      ModelMode::TRANSFORMER_MODE, 2, true, false,
                                                      NONE, "Mockup_Mockup"));
  }
  EncryptedData encrypted() const
  {
    EncryptedData data(*he);
    net.createModelIoEncoder().encodeEncrypt(data, {x, y});
    return data;
  }
};

} // namespace

TEST(NeuralNetFitTest, OneEncryptedEpochEqualsOnePlainEpoch)
{
  Trained t(productNet());
  ASSERT_TRUE(t.net.isInitialized());
  const std::shared_ptr<PlainModel> before = t.net.decryptDecode();
  const EncryptedData data = t.encrypted();
  t.net.fit(data, nullptr);
  const std::shared_ptr<PlainModel> decrypted = t.net.decryptDecode();
  // The plain loss takes the labels in the output's own order.
  auto labels = std::make_shared<DoubleTensor>(*t.y);
  labels->reshape({batch, 1, 1});
  t.plain->fit({t.x, labels});
  EXPECT_NO_THROW(decrypted->compareWeights(*t.plain, false, 1e-4));
  // The step moved the weights.
  EXPECT_ANY_THROW(decrypted->compareWeights(*before, false, 1e-4));
}
