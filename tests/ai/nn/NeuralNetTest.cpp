#include "ai/nn/NetArchBuilder.h"

#include "norvanta/ai/HeProfile.h"
#include "norvanta/ai/nn/NeuralNet.h"
#include "norvanta/ai/tc/nodes/PolyNode.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/DoubleTensor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

std::string messageOf(const std::function<void()>& f)
{
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

const HeConfigRequirement req = HeConfigRequirement::insecure(64, 10, 40, 10);

std::shared_ptr<HeContext> mockup() { return HeContext::create("Mockup_Mockup", req); }

HeProfile profileFor(const std::string& mode, const TTShape& layout)
{
  return HeProfile::createForTest(req, layout, mode, layout.getNumDims() - 1, true, false, NONE,
                                  "Mockup_Mockup");
}

std::string circuitBytes(const TensorCircuit& tc)
{
  std::ostringstream out;
  tc.save(out);
  return out.str();
}

std::shared_ptr<const DoubleTensor> batchOf(const std::vector<int>& shape)
{
  auto x = std::make_shared<DoubleTensor>(shape);
  for (int k = 0; k < x->size(); ++k)
    x->at(k) = 0.4 * std::sin(0.3 + 1.1 * k);
  return x;
}

double maxDiff(const DoubleTensor& a, const DoubleTensor& b)
{
  double res = 0;
  for (int k = 0; k < a.size(); ++k)
    res = std::max(res, std::abs(a.at(k) - b.at(k)));
  return res;
}

} // namespace

TEST(NeuralNetTest, ANetworkWithoutContextRefusesWhatNeedsOne)
{
  NeuralNet net;
  EXPECT_EQ(net.getClassNameImpl(), "NeuralNet");
  EXPECT_FALSE(net.hasHeContext());
  EXPECT_FALSE(net.isInitialized());
  EXPECT_EQ(net.getPlainModel()->getClassName(), "NeuralNetPlain");
  auto plain = plainOf(smallDenseNet().tc);
  const HeProfile profile = profileFor("regular_3D", TTShape({4, 2, 8}));
  EXPECT_EQ(messageOf([&] { net.encodeEncrypt(*plain, profile); }),
            "NeuralNet is bound to no HE context");
  EXPECT_FALSE(net.isInitialized());

  const auto he = mockup();
  EXPECT_EQ(plain->getEmptyHeModel(*he)->getClassNameImpl(), "NeuralNet");
}

TEST(NeuralNetTest, ADenseNetworkBuildsSavesLoadsAndDecrypts)
{
  const auto he = mockup();
  auto plain = plainOf(smallDenseNet().tc);
  auto net = std::make_shared<NeuralNet>(*he);
  net->encodeEncrypt(*plain, profileFor("regular_3D", TTShape({4, 2, 8})));
  ASSERT_TRUE(net->isInitialized());
  const TensorCircuit& tc = net->getTensorCircuit();
  EXPECT_TRUE(
      tc.hasFlags({TensorCircuit::FLAG_PACKING, TensorCircuit::FLAG_CONFIDENTIAL_INFO_CLEARED}));
  EXPECT_FALSE(tc.hasFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS}));
  EXPECT_EQ(tc.getConfig().mode, "regular_3D");
  EXPECT_EQ(net->getInputLayout(), TensorDimensionMapping({1, std::nullopt, 0}));
  EXPECT_FALSE(net->getUsedTiles().empty());

  // Saved and loaded, the network has the same circuit and no debug state.
  std::stringstream saved;
  net->save(saved);
  const std::shared_ptr<HeModel> loaded = loadHeModel(*he, saved);
  auto& reloaded = dynamic_cast<NeuralNet&>(*loaded);
  EXPECT_TRUE(reloaded.isInitialized());
  EXPECT_EQ(circuitBytes(reloaded.getTensorCircuit()), circuitBytes(tc));
  EXPECT_EQ(&reloaded.getTensorCircuit().getNeuralNet(), &reloaded);
  EXPECT_EQ(&reloaded.getNeuralNetContext().getTensorCircuit(), &reloaded.getTensorCircuit());
  EXPECT_EQ(reloaded.getPlainModelForDebug(), nullptr);
  EXPECT_TRUE(reloaded.getExpectedForwardLayersOutputs().empty());
  EXPECT_TRUE(reloaded.getExpectedBackwardLayersInGradients().empty());

  // The decrypted network holds the plain weights and predicts on its own.
  std::shared_ptr<PlainModel> decrypted = net->decryptDecode();
  net.reset();
  EXPECT_TRUE(decrypted->isInitialized());
  decrypted->compareWeights(*plain, false, 1e-6);
  const auto x = batchOf({5, 3});
  EXPECT_LT(maxDiff(*decrypted->predict({x}).at(0), *plain->predict({x}).at(0)), 1e-9);
}

TEST(NeuralNetTest, TruncatedSavedNetworksAreRefused)
{
  const auto he = mockup();
  auto plain = plainOf(smallDenseNet().tc);
  NeuralNet net(*he);
  net.encodeEncrypt(*plain, profileFor("regular_3D", TTShape({4, 2, 8})));
  std::ostringstream out;
  net.save(out);
  const std::string bytes = out.str();
  for (size_t cut : {bytes.size() / 3, bytes.size() / 2, bytes.size() - 1}) {
    SCOPED_TRACE(cut);
    std::istringstream in(bytes.substr(0, cut));
    EXPECT_THROW(loadHeModel(*he, in), std::runtime_error);
  }
}

TEST(NeuralNetTest, TrainingOutsideTheTransformerModeFailsFirst)
{
  const auto he = mockup();
  // Without a batch dim in the mode, the model fixes its batch size to 1.
  NetArch a({1, 4, 8});
  a.square(a.input);
  PlainModelHyperParams hp = randomWeights("custom_generation");
  hp.setTrainable(true);
  hp.setModelSpecifiedFixedBatchSize(true);
  auto plain = plainOf(a.tc, hp);
  NeuralNet net(*he);
  EXPECT_EQ(messageOf([&] {
              net.encodeEncrypt(*plain, profileFor("custom_generation_3d", TTShape({4, 2, 8})));
            }),
            "Neural network training currently supported only in transformer mode. Set "
            "hyper-param modelSubclass to 'bert'");
  EXPECT_FALSE(net.isInitialized());
}
