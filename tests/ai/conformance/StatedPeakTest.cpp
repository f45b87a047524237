// The peak that compile states holds what the library's own check before a prediction
// counts (MemoryBudget::Hold in HeModel::predict) beside the context, the model and the
// inputs, on each real backend of the build, for trees and a logistic regression, at 1,
// 2, 4 and 8 threads: a user who limits memory to the stated peak is not refused.

#include "ai/conformance/SmallPlainModels.h"

#include "norvanta/ai/HeModel.h"
#include "norvanta/ai/HeRunRequirements.h"
#include "norvanta/ai/ModelIoEncoder.h"
#include "norvanta/ai/logistic_regression/LogisticRegressionPlain.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/EncryptedData.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <sstream>

using namespace norvanta;

namespace {

struct ThreadsSet
{
  const int before = omp_get_max_threads();
  explicit ThreadsSet(int n) { omp_set_num_threads(n); }
  ~ThreadsSet() { omp_set_num_threads(before); }
};

struct ModelCase
{
  const char* name;
  std::function<std::shared_ptr<PlainModel>()> plain;
  std::function<std::shared_ptr<DoubleTensor>()> samples;
  bool encrypted;
};

std::shared_ptr<DoubleTensor> samples()
{
  auto x = std::make_shared<DoubleTensor>(std::vector<int>{8, 4});
  for (int k = 0; k < x->size(); ++k)
    x->at(k) = 0.5 + 0.4 * std::sin(0.3 + 1.7 * k);
  return x;
}

} // namespace

TEST(StatedPeakTest, ThePeakHoldsWhatPredictsCheckCountsAtEveryThreadCount)
{
  const ModelCase models[] = {{"trees", [] { return testutil::smallTreesPlain(false); }, samples, false},
                              {"logistic regression", testutil::smallLogisticRegressionPlain, samples, true}};
  for (const char* backend : {"SEAL_CKKS", "OpenFHE_CKKS"}) {
    if (!HeContext::isRegisteredHeContext(backend))
      continue; // a backend this build leaves out
    for (const ModelCase& c : models)
      for (const int threads : {1, 2, 4, 8}) {
        SCOPED_TRACE(std::string(backend) + ", " + c.name + ", " + std::to_string(threads) +
                     " threads");
        const ThreadsSet set(threads);
        const std::shared_ptr<PlainModel> plain = c.plain();
        HeRunRequirements req;
        req.setHeContextOptions({HeContext::getRegisteredHeContext(backend)});
        req.setNotSecure();
        req.setModelEncrypted(c.encrypted);
        req.optimizeForBatchSize(8);
        testing::internal::CaptureStdout();
        const std::optional<HeProfile> profile = HeModel::compile(*plain, req);
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(profile.has_value());
        const std::shared_ptr<HeContext> he = HeModel::createContext(*profile);
        const std::shared_ptr<HeModel> model = plain->getEmptyHeModel(*he);
        if (c.encrypted)
          model->encodeEncrypt(*plain, *profile);
        else
          model->encode(*plain, *profile);
        EncryptedData inputs(*he);
        model->createModelIoEncoder().encodeEncrypt(inputs, {c.samples()});
        ASSERT_EQ(1u, inputs.getNumBatches());
        // What predict's check counts beside what the process holds when it starts.
        const uint64_t check = model->getEstimatedPredictBytes(inputs.getBatch(0).getItems()) +
                               he->getWorkspaceBytes();
        const ModelMeasures& m = profile->measures;
        ASSERT_GT(m.contextMemory, 0);
        ASSERT_GE(m.modelMemory, 0);
        ASSERT_GT(m.inputMemory, 0);
        ASSERT_GT(check, 0u);
        const double held = static_cast<double>(m.contextMemory + m.modelMemory + m.inputMemory) +
                            static_cast<double>(check);
        EXPECT_GE(static_cast<double>(m.peakMemory) / held, 1.0)
            << "stated " << m.peakMemory << ", context " << m.contextMemory << ", model "
            << m.modelMemory << ", inputs " << m.inputMemory << ", predict's check " << check;
      }
  }
}
