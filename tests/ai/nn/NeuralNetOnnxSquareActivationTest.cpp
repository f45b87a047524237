// A square activation (Mul(a, a)) after a convolution, a batch normalisation, an average
// pooling, a Gemm or a MatMul and Add: every network compiles, predicts encrypted in
// every mode the profile search may pick, for one input, 32 and the batch the search
// chooses, and agrees with onnxruntime's outputs stored beside it.

#include "ai/OptimizerTestUtils.h"
#include "ai/nn/EncryptedRoundTrip.h"
#include "ai/nn/MockupProfile.h"
#include "ai/nn/OnnxEncryptedPredict.h"
#include "ai/nn/SquareActivationNets.h"

#include "norvanta/ai/HeModel.h"
#include "norvanta/ai/HeProfile.h"
#include "norvanta/ai/HeRunRequirements.h"
#include "norvanta/ai/nn/NeuralNet.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/lattigo/LattigoContext.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

const HeConfigRequirement& req = convNetRequirement;

// Layouts of 512 slots with the batch last, for the modes the search offers these
// networks.
TTShape layoutFor(const std::string& mode)
{
  if (mode == "regular_3D")
    return TTShape({16, 16, 2});
  return convNetLayouts.at(mode);
}

void expectAgrees(const SquareActivationNet& n, const DoubleTensor& got, double eps = 1e-4)
{
  const int rows = got.getDimSize(0);
  const DoubleTensor expected = *squareActivationExpected(n, rows);
  ASSERT_EQ(got.getShape(), expected.getShape());
  for (int k = 0; k < got.size(); ++k)
    EXPECT_NEAR(got.at(k), expected.at(k), eps) << k;
}

// The search's profile for the batch size asked (-1: its own choice) over one lattigo
// option: priced by formula, or by lattigo's own measures when real is true.
HeProfile compileFor(const NeuralNetPlain& plain, int batchSize, bool real = false)
{
  HeRunRequirements r = optimizerRequirements(real ? std::make_shared<LattigoContext>()
                                                   : std::make_shared<FormulaOption>());
  if (batchSize > 0)
    r.optimizeForBatchSize(batchSize);
  testing::internal::CaptureStdout();
  std::optional<HeProfile> p;
  try {
    p = HeModel::compile(plain, r);
  } catch (...) {
    testing::internal::GetCapturedStdout();
    throw;
  }
  const std::string out = testing::internal::GetCapturedStdout();
  if (!p)
    throw std::runtime_error("No profile found:\n" + out);
  return *p;
}

} // namespace

class NeuralNetSquareActivationTest : public testing::TestWithParam<SquareActivationNet>
{
};

TEST_P(NeuralNetSquareActivationTest, EveryOfferedModePredictsAsOnnxruntimeForOneAndForMany)
{
  const SquareActivationNet& n = GetParam();
  auto plain = squareActivationPlain(n);
  expectAgrees(n, *plain->predict({squareActivationInputs(n, 32)}).at(0));
  const std::vector<std::string> modes = offeredModes(*plain, req);
  ASSERT_FALSE(modes.empty());
  const auto he = HeContext::create("Mockup_Mockup", req);
  for (const std::string& mode : modes) {
    SCOPED_TRACE(mode);
    NeuralNet net(*he);
    net.encodeEncrypt(*plain, mockupProfile(req, layoutFor(mode), mode));
    for (int batch : {1, 32}) {
      SCOPED_TRACE(batch);
      expectAgrees(n, predictThroughEncoder(*he, net, squareActivationInputs(n, batch)));
    }
  }
}

TEST_P(NeuralNetSquareActivationTest, TheSearchsProfileCompilesAndPredictsAsOnnxruntime)
{
  const SquareActivationNet& n = GetParam();
  auto plain = squareActivationPlain(n);
  for (int batch : {1, 32, -1}) {
    SCOPED_TRACE(batch);
    HeProfile p = compileFor(*plain, batch);
    if (batch > 0)
      EXPECT_EQ(p.getOptimalBatchSize(), batch);
    p.setNotSecureMockup();
    const auto he = HeContext::create(p.getContextName(), p.getHeConfigRequirement());
    NeuralNet net(*he);
    net.encodeEncrypt(*plain, p);
    const int rows = std::min(32, std::max(1, p.getOptimalBatchSize()));
    expectAgrees(n, predictThroughEncoder(*he, net, squareActivationInputs(n, rows)));
  }
}

// Under real encryption (below a gigabyte): the search's profile, built on lattigo.
TEST_P(NeuralNetSquareActivationTest, TheSearchsProfilePredictsAsOnnxruntimeOnLattigo)
{
  if (!HeContext::isRegisteredHeContext("Lattigo_CKKS"))
    GTEST_SKIP() << "This build has no lattigo backend";
  const SquareActivationNet& n = GetParam();
  auto plain = squareActivationPlain(n);
  for (int batch : {32, -1}) {
    SCOPED_TRACE(batch);
    const HeProfile p = compileFor(*plain, batch, true);
    ASSERT_EQ(p.getContextName(), "Lattigo_CKKS");
    const auto he = HeContext::create(p.getContextName(), p.getHeConfigRequirement());
    NeuralNet net(*he);
    net.encodeEncrypt(*plain, p);
    const int rows = std::min(32, std::max(1, p.getOptimalBatchSize()));
    expectAgrees(n, predictThroughEncoder(*he, net, squareActivationInputs(n, rows)), 1e-3);
  }
}

std::string netName(const testing::TestParamInfo<SquareActivationNet>& info)
{
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Nets, NeuralNetSquareActivationTest,
                         testing::ValuesIn(squareActivationNets), netName);
