// The training contract of the model families whose training step bootstraps, on the
// real backends' secure sets, with the long tests (NORVANTA_TEST_LONG=1): their
// bootstrapping keys take gigabytes, so this program runs alone (the ctest resource lock
// heavy_memory) and prints each step's time and peak memory. The contract suite runs
// the same step on the insecure sets for tests in the test command.

#include "ai/conformance/ModelContracts.h"
#include "ai/conformance/ModelFamilies.h"
#include "base/TestHelpers.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

using namespace norvanta;
using namespace norvanta::conformance;

namespace {

using Param = std::tuple<Family, std::string>;

std::vector<Family> bootstrappingFamilies()
{
  std::vector<Family> res;
  for (const Family& f : allFamilies())
    if (f.fitBootstraps)
      res.push_back(f);
  return res;
}

std::vector<std::string> realBackends()
{
  std::vector<std::string> res;
  for (const std::string& b : allBackends())
    if (b != "Mockup_Mockup")
      res.push_back(b);
  return res;
}

std::string nameOf(const testing::TestParamInfo<Param>& info)
{
  return std::get<0>(info.param).name + "_" + std::get<1>(info.param);
}

class BootstrappedTraining : public testing::TestWithParam<Param>
{
};

} // namespace

TEST_P(BootstrappedTraining, EncryptedTrainingMeetsThePlainTraining)
{
  NORVANTA_LONG_TEST("tens of minutes and most of a 24 GB machine's memory on lattigo");
  // Lattigo's bootstrappable set of 2^14 slots peaked at 10.8 GB in one bootstrap.
  NORVANTA_NEED_GB(12);
  Family secure = std::get<0>(GetParam());
  ASSERT_TRUE(secure.fit && secure.fit->secureProfile) << "a family whose training bootstraps "
                                                          "names its profile on the secure set";
  secure.fit->profile = secure.fit->secureProfile;
  const auto t0 = std::chrono::steady_clock::now();
  expectTrainingMeetsThePlainOne(secure, std::get<1>(GetParam()));
  const double s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  std::printf("context, model and training step %.1f s, peak memory %.1f GB\n", s,
              static_cast<double>(usage.ru_maxrss) / (1 << 20));
}

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(BootstrappedTraining);
INSTANTIATE_TEST_SUITE_P(Families, BootstrappedTraining,
                         testing::Combine(testing::ValuesIn(bootstrappingFamilies()),
                                          testing::ValuesIn(realBackends())),
                         nameOf);
