#include "ai/OptimizerTestUtils.h"

#include "norvanta/ai/HeModel.h"
#include "norvanta/ai/compile/HeProfileOptimizer.h"
#include "norvanta/ai/ModelIoEncoder.h"
#include "norvanta/hebase/counting/EmptyContext.h"
#include "norvanta/base/OmpThreadCountGuard.h"
#include "norvanta/math/aes/NumberConfig.h"
#include "norvanta/math/tiletensor/GenericPackingUtils.h"
#include "norvanta/math/tiletensor/EncryptedData.h"

#include <gtest/gtest.h>

using namespace norvanta;
using namespace norvanta::testutil;

TEST(HeProfileOptimizerInputsTest, OneDecryptedAesBatchStandsForEveryBatch)
{
  auto plain = modesLinearPlain();
  HeRunRequirements req = optimizerRequirements(std::make_shared<FormulaOption>());
  req.setUseAesInputs(true);
  req.setAesNumberConfig(NumberConfig::floatingPoint(SIZE_32_BIT));
  const HeProfileOptimizer opt(*plain, req);

  // A bootstrappable dry-run context with lattigo's traits and bootstrap chain
  // indexes, kept to 512 slots so that a few samples need several AES batches.
  const LattigoContext lattigo;
  HeConfigRequirement bs(32768, -1, 36, 10, 128);
  bs.bootstrappable = true;
  bs.automaticBootstrapping = true;
  bs.multiplicationDepth = lattigo.getBestFeasibleMulDepth(bs);
  bs.bootstrapConfig = lattigo.getBootstrapChainIndexes(bs);
  auto context = std::make_shared<EmptyContext>();
  context->imitateTraits(lattigo.getTraits());
  bs.numSlots = 512;
  context->init(bs);
  const HeProfile profile = HeProfile::createForTest(bs, TTShape({512, 1}), "linear", 0, false,
                                                     false, NONE, "Lattigo_CKKS");
  const std::shared_ptr<HeModel> model = plain->getEmptyHeModel(*context);
  model->encode(*plain, profile, {});
  const ModelIoEncoder ioEncoder(*model);

  // 1400 samples of 3 four-byte numbers fill 1050 blocks: three batches of 512.
  EncryptedData inputs(*context);
  HeProfileOptimizer::DryRunRecord record;
  HeProfileOptimizer::ChainIndexRange range;
  // Single-threaded, as inside the search.
  const OmpThreadCountGuard threads(1);
  opt.prepareAesInputs(context, ioEncoder, 1400, inputs, record, range);
  const std::vector<HeProfileOptimizer::StatsPtr>& decryptStats = record.decryptAes;
  const HeProfileOptimizer::StatsPtr& packStats = record.packAes;
  ASSERT_EQ(decryptStats.size(), 3u);
  EXPECT_EQ(decryptStats[0], decryptStats[1]);
  EXPECT_EQ(decryptStats[0], decryptStats[2]);
  ASSERT_TRUE(packStats);
  EXPECT_NE(packStats, decryptStats[0]);
  EXPECT_GT(decryptStats[0]->getOperationCount(RunStats::MULTIPLY_RAW), 0);
  EXPECT_GE(range.min, 0);
  // Preparing the inputs bounds only the lowest chain index of the run.
  EXPECT_EQ(range.max, -1);
  // The packed samples fill three tile batches of 512.
  EXPECT_EQ(inputs.getNumBatches(), 3u);
}

TEST(HeProfileOptimizerInputsTest, GenericInputsAddTheirAdjustmentToTheConsumedDepth)
{
  auto plain = modesLinearPlain();
  HeRunRequirements req = optimizerRequirements(std::make_shared<FormulaOption>());
  GenericPackingConfig config;
  config.option = BATCH_PACKING;
  config.batchDim = 0;
  req.setExplicitHeConfigRequirementForGenericPacking(HeConfigRequirement::insecure(16384, 10, 40, 10),
                                                      config);
  testing::internal::CaptureStdout();
  std::optional<HeProfile> p;
  try {
    p = HeProfileOptimizer(*plain, req).getOptimizedProfile();
  } catch (...) {
    testing::internal::GetCapturedStdout();
    throw;
  }
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(p.has_value()) << out;
  const ModelMeasures& m = p->measures;
  EXPECT_TRUE(p->useGenericPackingInputs);
  EXPECT_NE(m.adjustGenericInputCpuTime, -1);
  // The packed inputs arrive at the generic packing's chain index, not at the
  // model's base: adjusting them costs one level on top of the model's own two.
  EXPECT_EQ(m.chainIndexConsumedByModel, 2);
  EXPECT_EQ(m.chainIndexConsumedTotal, 3);
  EXPECT_EQ(p->heConfReq.multiplicationDepth, 10);
}
