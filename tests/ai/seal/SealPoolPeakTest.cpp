#ifdef NORVANTA_HAVE_SEAL

// SEAL's pool keeps every item it hands out, by its size, until the process ends: what a
// prediction takes from it stays resident. The peak compile states beside the context
// (the tiles of each size at their most, and each thread's key-switching buffers at each
// level it worked at) holds what the pool took for encoding, encrypting and predicting.
// At these toy rings it holds several times what the threads take side by side, whose
// work is too short to overlap; bench/bench_cost_estimates.py compares it with the
// resident growth at real sizes.

#include "ai/conformance/SmallPlainModels.h"

#include "norvanta/ai/HeModel.h"
#include "norvanta/ai/HeRunRequirements.h"
#include "norvanta/ai/ModelIoEncoder.h"
#include "norvanta/ai/logistic_regression/LogisticRegressionPlain.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/seal/impl/SealCheckedPool.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/EncryptedData.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <functional>
#include <sstream>

using namespace norvanta;

namespace {

struct ThreadsSet
{
  const int before = omp_get_max_threads();
  explicit ThreadsSet(int n) { omp_set_num_threads(n); }
  ~ThreadsSet() { omp_set_num_threads(before); }
};

std::shared_ptr<DoubleTensor> samples()
{
  auto x = std::make_shared<DoubleTensor>(std::vector<int>{8, 4});
  for (int k = 0; k < x->size(); ++k)
    x->at(k) = 0.5 + 0.4 * std::sin(0.3 + 1.7 * k);
  return x;
}

struct Case
{
  const char* name;
  std::function<std::shared_ptr<PlainModel>()> plain;
  bool encrypted;
};

// Compiles, then encodes, encrypts and predicts at `threads` threads; says the stated
// peak beside the context against what the pool took, and returns 0 where the first
// holds the second.
int predictAgainstThePool(const Case& c, int threads)
{
  const ThreadsSet set(threads);
  const std::shared_ptr<PlainModel> plain = c.plain();
  HeRunRequirements req;
  req.setHeContextOptions({HeContext::getRegisteredHeContext("SEAL_CKKS")});
  req.setNotSecure();
  req.setModelEncrypted(c.encrypted);
  req.optimizeForBatchSize(8);
  std::ostringstream quiet;
  std::streambuf* out = std::cout.rdbuf(quiet.rdbuf());
  const std::optional<HeProfile> profile = HeModel::compile(*plain, req);
  std::cout.rdbuf(out);
  if (!profile.has_value())
    return 2;
  const std::shared_ptr<HeContext> he = HeModel::createContext(*profile);
  const size_t before = SealCheckedPool::heldBytes();
  const std::shared_ptr<HeModel> model = plain->getEmptyHeModel(*he);
  if (c.encrypted)
    model->encodeEncrypt(*plain, *profile);
  else
    model->encode(*plain, *profile);
  EncryptedData inputs(*he);
  model->createModelIoEncoder().encodeEncrypt(inputs, {samples()});
  EncryptedData outputs(*he);
  model->predict(outputs, inputs);
  const double taken = static_cast<double>(SealCheckedPool::heldBytes() - before);
  const ModelMeasures& m = profile->measures;
  const double stated = static_cast<double>(m.peakMemory - m.contextMemory);
  const double ratio = stated / taken;
  std::cerr << "stated beside the context " << stated << " bytes, the pool took " << taken
            << ": " << ratio << std::endl;
  return ratio >= 1.0 ? 0 : 1;
}

} // namespace

TEST(SealPoolPeakTest, TheStatedPeakHoldsWhatThePoolTakesAtEveryThreadCount)
{
  const Case cases[] = {{"trees", [] { return testutil::smallTreesPlain(false); }, false},
                        {"trees storing their thresholds", [] { return testutil::smallTreesPlain(true); }, false},
                        {"logistic regression", testutil::smallLogisticRegressionPlain, true}};
  // The pool serves each size it once took to the end of the process: each case runs in
  // a fresh copy of this test program.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Case& c : cases)
    for (const int threads : {1, 2, 4, 8}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads");
      EXPECT_EXIT(std::exit(predictAgainstThePool(c, threads)), testing::ExitedWithCode(0), "");
    }
}

#endif
