#pragma once

// A CIFAR-shaped network with automatic bootstrapping under lattigo's bootstrappable chain
// of 15 levels: on its insecure set for tests in the test command
// (NeuralNetLattigoBootstrapTest.cpp), on the secure set of 16384 slots with the long
// tests (heavy/, NORVANTA_TEST_LONG=1: gigabytes of keys, so that program runs alone
// under the ctest resource lock heavy_memory). Prints its time per image and its peak
// memory.

#include "ai/OptimizerTestUtils.h"
#include "ai/nn/CifarShapedNet.h"
#include "ai/nn/EncryptedRoundTrip.h"
#include "base/TestHelpers.h"
#include "hebase/lattigo/LattigoTestSets.h"

#include "norvanta/ai/HeModel.h"
#include "norvanta/ai/HeProfile.h"
#include "norvanta/ai/nn/NeuralNet.h"
#include "norvanta/hebase/HeContext.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

namespace norvanta::testutil {

using lattigotest::LattigoTestSet;
using lattigotest::SetName;

/// The insecure set: 2048 slots, a batch of one image, 18 bootstraps planned; measured
/// 12 s and 0.9 GB.
inline LattigoTestSet toyNetworkSet() { return lattigotest::toyBootstrappingSet(1.5); }

/// The statistics on the secure set peaked at 11.5 GB; the network's rotation keys come
/// on top of the bootstrapping keys: the network's benchmark peaked at 15.5 GB.
inline LattigoTestSet secureNetworkSet()
{
  return lattigotest::secureBootstrappingSet(16, "about five minutes and 16 GB at 16384 slots");
}

class NeuralNetLattigoBootstrapTest : public testing::TestWithParam<LattigoTestSet>
{
};

TEST_P(NeuralNetLattigoBootstrapTest, ACifarShapedNetworkBootstrapsAndAgreesWithPlain)
{
  const LattigoTestSet& set = GetParam();
  NORVANTA_LONG_SET(set);
  NORVANTA_NEED_GB(set.neededGb);
  auto plain = plainOf(cifarShapedArch().tc);
  // Its random weights (new ones every run) take the values of some runs beyond the range
  // a bootstrap keeps, which then come out wrong: a sample batch's ranges let compile
  // scale every bootstrapped layer into it. The images of each batch size up to 4 (each
  // size lays out its own images), so that the batch predicted below is among those
  // recorded: an image past the recorded ranges may leave a bootstrap's range.
  constexpr int recorded = 4;
  for (int n = 1; n <= recorded; ++n)
    plain->recordValueRanges({cifarShapedImages(n)});
  // Priced by formula: the search's choice of layout and mode does not depend on the
  // prices here.
  testing::internal::CaptureStdout();
  const std::optional<HeProfile> p = HeModel::compile(
      *plain, cifarShapedRequirements(std::make_shared<FormulaOption>(), set.requirement));
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(p.has_value()) << out;
  ASSERT_TRUE(p->getHeConfigRequirement().automaticBootstrapping);
  ASSERT_EQ(p->getModelMeasures().bootstrapRange, ModelMeasures::BOOTSTRAP_RANGE_CHECKED);
  ASSERT_EQ(p->getContextName(), "Lattigo_CKKS");
  ASSERT_EQ(p->getHeConfigRequirement().numSlots, set.requirement.numSlots);

  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  const auto he = HeContext::create(p->getContextName(), p->getHeConfigRequirement());
  NeuralNet net(*he);
  net.encodeEncrypt(*plain, *p);
  const auto t1 = Clock::now();
  const int images = std::max(1, p->getOptimalBatchSize());
  ASSERT_LE(images, recorded);
  const auto x = cifarShapedImages(images);
  const DoubleTensor got = predictThroughEncoder(*he, net, x);
  const auto t2 = Clock::now();
  const DoubleTensor expected = *plain->predict({x}).at(0);
  const auto t3 = Clock::now();

  ASSERT_EQ(got.getShape(), expected.getShape());
  double scale = 0;
  for (int k = 0; k < expected.size(); ++k)
    scale = std::max(scale, std::abs(expected.at(k)));
  for (int k = 0; k < got.size(); ++k)
    EXPECT_NEAR(got.at(k), expected.at(k), 1e-2 * scale) << k;
  EXPECT_EQ(got.argmax(), expected.argmax());

  const auto seconds = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
  };
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%s %s, batch %d: context and model %.1f s, encrypted %.2f s per image "
              "(encrypt, predict, decrypt), plain %.4f s per image, %d bootstraps planned, "
              "peak memory %.1f GB\n",
              p->getModeName().c_str(), p->getTileLayout().tileLayoutToString().c_str(), images,
              seconds(t0, t1), seconds(t1, t2) / images, seconds(t2, t3) / images,
              p->getModelMeasures().bootstraps, static_cast<double>(usage.ru_maxrss) / (1 << 20));
}


} // namespace norvanta::testutil
