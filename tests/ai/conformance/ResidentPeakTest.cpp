// The peak that compile states bounds what the run takes on OpenFHE: the
// resident growth of the process from the context's creation (before its keys are made)
// to the end of the prediction, keys included, for trees, a network and a logistic
// regression at 1, 2, 4 and 8 threads. The test compiles each case and hands the profile
// over by file to a fresh copy of this test program, which predicts: what compile freed
// (glibc's arena, the Go heap) would serve the run unseen, as it does not where a model
// compiled once predicts in other processes.
// bench/bench_cost_estimates.py compares the two at real sizes.

#include "ai/conformance/SmallPlainModels.h"
#include "ai/nn/NetArchBuilder.h"

#include "norvanta/ai/HeModel.h"
#include "norvanta/ai/HeRunRequirements.h"
#include "norvanta/ai/ModelIoEncoder.h"
#include "norvanta/ai/logistic_regression/LogisticRegressionPlain.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/EncryptedData.h"

#include <gtest/gtest.h>
#include <omp.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>

using namespace norvanta;

namespace {

struct ThreadsSet
{
  const int before = omp_get_max_threads();
  explicit ThreadsSet(int n) { omp_set_num_threads(n); }
  ~ThreadsSet() { omp_set_num_threads(before); }
};

// A figure of /proc/self/status ("VmRSS:", "VmHWM:") in bytes.
double statusBytes(const std::string& key)
{
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0)
      return std::stod(line.substr(key.size())) * 1024;
  return -1;
}

// Starts the resident high-water mark anew from what the process holds now.
void restartResidentPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::shared_ptr<PlainModel> networkPlain() { return testutil::plainOf(testutil::smallDenseNet().tc); }

std::shared_ptr<DoubleTensor> samples(int features)
{
  auto x = std::make_shared<DoubleTensor>(std::vector<int>{8, features});
  for (int k = 0; k < x->size(); ++k)
    x->at(k) = 0.5 + 0.4 * std::sin(0.3 + 1.7 * k);
  return x;
}

struct Case
{
  const char* name;
  std::function<std::shared_ptr<PlainModel>()> plain;
  int features;
  bool encrypted;
};

// Exit codes of a case.
enum Outcome
{
  HOLDS = 0,
  BELOW = 1,
};

// The folder the profiles are handed over in: the test's own, which the copies that
// predict inherit by the environment.
const char* const FOLDER_VARIABLE = "NORVANTA_RESIDENT_PEAK_TEST_FOLDER";

std::string profilesFolder()
{
  if (const char* set = std::getenv(FOLDER_VARIABLE))
    return set;
  const std::string folder = (std::filesystem::temp_directory_path() /
                              ("resident_peak_" + std::to_string(::getpid())))
                                 .string();
  std::filesystem::create_directories(folder);
  ::setenv(FOLDER_VARIABLE, folder.c_str(), 1);
  return folder;
}

HeRunRequirements requirements(const char* backend, const Case& c)
{
  HeRunRequirements req;
  req.setHeContextOptions({HeContext::getRegisteredHeContext(backend)});
  req.setNotSecure();
  req.setModelEncrypted(c.encrypted);
  req.optimizeForBatchSize(8);
  return req;
}

// In the test's process: the profile compile states at `threads` threads, written to
// `path`.
void compileTo(const std::string& path, const char* backend, const Case& c, int threads)
{
  const ThreadsSet set(threads);
  testing::internal::CaptureStdout();
  const std::optional<HeProfile> profile = HeModel::compile(*c.plain(), requirements(backend, c));
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(profile.has_value());
  profile->toJsonFile(path);
}

// In a fresh copy: makes the context of the profile at `path`, encodes, encrypts and
// predicts at `threads` threads; says the stated peak against the resident growth from
// the context's creation.
int predictAgainstTheGrowth(const std::string& path, const char* backend, const Case& c,
                            int threads)
{
  const ThreadsSet set(threads);
  const std::shared_ptr<PlainModel> plain = c.plain();
  HeProfile profile;
  profile.fromJsonFile(path);
  const std::shared_ptr<DoubleTensor> x = samples(c.features);
  const double held = statusBytes("VmRSS:");
  restartResidentPeak();
  const std::shared_ptr<HeContext> he = HeModel::createContext(profile);
  const std::shared_ptr<HeModel> model = plain->getEmptyHeModel(*he);
  if (c.encrypted)
    model->encodeEncrypt(*plain, profile);
  else
    model->encode(*plain, profile);
  EncryptedData inputs(*he);
  model->createModelIoEncoder().encodeEncrypt(inputs, {x});
  EncryptedData outputs(*he);
  model->predict(outputs, inputs);
  const double growth = statusBytes("VmHWM:") - held;
  const ModelMeasures& m = profile.measures;
  const double ratio = static_cast<double>(m.peakMemory) / growth;
  std::cerr << backend << ", " << c.name << ", " << threads << " threads: stated "
            << m.peakMemory << " bytes (context " << m.contextMemory << "), resident growth "
            << growth << ": " << ratio << std::endl;
  return ratio >= 1.0 ? HOLDS : BELOW;
}

} // namespace

TEST(ResidentPeakTest, TheStatedPeakHoldsTheResidentGrowthAtEveryThreadCount)
{
  const Case cases[] = {{"trees storing their thresholds", [] { return testutil::smallTreesPlain(true); }, 4, false},
                        {"network", networkPlain, 3, false},
                        {"logistic regression", testutil::smallLogisticRegressionPlain, 4, true}};
  // Each copy starts anew from the program's start, and runs this test up to its case.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string folder = profilesFolder();
  for (const char* backend : {"OpenFHE_CKKS"}) {
    if (!HeContext::isRegisteredHeContext(backend))
      continue; // a backend this build leaves out
    for (const Case& c : cases)
      for (const int threads : {1, 2, 4, 8}) {
        SCOPED_TRACE(std::string(backend) + ", " + c.name + ", " + std::to_string(threads) +
                     " threads");
        const std::string path = folder + "/" + backend + "_" + std::to_string(&c - cases) +
                                 "_" + std::to_string(threads) + ".json";
        // A copy finds the profile that the test wrote before it started the copy.
        if (!std::filesystem::exists(path))
          compileTo(path, backend, c, threads);
        EXPECT_EXIT(std::exit(predictAgainstTheGrowth(path, backend, c, threads)),
                    testing::ExitedWithCode(HOLDS), "");
      }
  }
  // Only the test's own process comes this far.
  std::filesystem::remove_all(folder);
  ::unsetenv(FOLDER_VARIABLE);
}
