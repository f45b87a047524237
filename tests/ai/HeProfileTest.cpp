#include "norvanta/ai/HeProfile.h"

#include "ai/HeProfileTestUtils.h"
#include "norvanta/hebase/MultiPartyConfig.h"
#include "norvanta/hebase/utils/BinIoUtils.h"

#include <gtest/gtest.h>

#include <sstream>

namespace norvanta {
namespace {

using testutil::configuredProfile;
using testutil::savedForm;

HeProfile loadedFrom(const std::string& bytes)
{
  std::istringstream in(bytes);
  auto p = std::dynamic_pointer_cast<HeProfile>(Saveable::loadWithoutContext(in));
  EXPECT_NE(nullptr, p);
  return p ? *p : HeProfile();
}

std::string messageOf(const HeProfile& p, OPTIMIZATION_TARGET target)
{
  try {
    p.getOptimizationTargetValue(target);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(nothing thrown)";
}

TEST(HeProfileTest, ProfilesRoundTripThroughTheSavedForm)
{
  const HeProfile fresh;
  EXPECT_TRUE(fresh.getIsModelEncrypted());
  EXPECT_EQ(-1, fresh.getModelMeasures().predictCpuTime);
  EXPECT_EQ(-1, fresh.getContextId());
  for (const HeProfile& original : {HeProfile(), configuredProfile()}) {
    const std::string bytes = savedForm(original);
    const HeProfile back = loadedFrom(bytes);
    EXPECT_EQ(bytes, savedForm(back));
    EXPECT_EQ(original.getCircuitMemoryLimit(), back.getCircuitMemoryLimit());
    EXPECT_EQ(original.getTileLayout(), back.getTileLayout());
  }
}

TEST(HeProfileTest, TheServerSideTargetIsPerSampleWhenBatched)
{
  HeProfile p;
  p.measures.predictCpuTime = 8000000;
  p.optimalBatchSize = 16;
  EXPECT_DOUBLE_EQ(500000.0, p.getOptimizationTargetValue(SERVER_SIDE_CPU_PER_SAMPLE));
  p.optimalBatchSize = -1;
  EXPECT_DOUBLE_EQ(8000000.0, p.getOptimizationTargetValue(SERVER_SIDE_CPU_PER_SAMPLE));

  p.measures.encryptInputCpuTime = 300;
  p.measures.decryptOutputCpuTime = 200;
  p.measures.latency = 4000;
  EXPECT_DOUBLE_EQ(500.0, p.getOptimizationTargetValue(CLIENT_SIDE_CPU_PER_SAMPLE));
  EXPECT_DOUBLE_EQ(4000.0, p.getOptimizationTargetValue(END_TO_END_LATENCY_PER_SAMPLE));
  EXPECT_EQ("Unknown optimization target: 7", messageOf(p, static_cast<OPTIMIZATION_TARGET>(7)));

  // Unestimated measures count as they are stored.
  p.useAesInputs = true;
  p.useGenericPackingInputs = true;
  p.measures.decryptAesInputCpuTime = 1000;
  EXPECT_DOUBLE_EQ(8000000.0 + 1000 - 1 - 1,
                   p.getOptimizationTargetValue(SERVER_SIDE_CPU_PER_SAMPLE));
}

TEST(HeProfileTest, OtherTargetsAreRefusedInFitModeFirstThenWithAes)
{
  HeProfile p;
  p.useAesInputs = true;
  const std::string aes =
      "When using AES inputs, SERVER_SIDE_CPU_PER_SAMPLE is the only supported optimization target";
  EXPECT_EQ(aes, messageOf(p, CLIENT_SIDE_CPU_PER_SAMPLE));
  EXPECT_EQ(aes, messageOf(p, END_TO_END_LATENCY_PER_SAMPLE));
  p.fitMode = true;
  p.measures.fitCpuTime = 50;
  EXPECT_EQ("In fit mode, SERVER_SIDE_CPU_PER_SAMPLE is the only supported optimization target",
            messageOf(p, CLIENT_SIDE_CPU_PER_SAMPLE));
  EXPECT_DOUBLE_EQ(48.0, p.getOptimizationTargetValue(SERVER_SIDE_CPU_PER_SAMPLE));
}

TEST(HeProfileTest, NotSecureMockupChangesOnlyTheSecurityAndTheName)
{
  HeProfile p = configuredProfile();
  p.heConfReq = HeConfigRequirement(256, 6, 35, 9);
  const HeProfile before = p;
  p.setNotSecureMockup();
  EXPECT_EQ(0, p.getHeConfigRequirement().securityLevel);
  EXPECT_EQ("Mockup_Mockup", p.getContextName());
  p.heConfReq.securityLevel = before.heConfReq.securityLevel;
  p.contextName = before.contextName;
  EXPECT_EQ(savedForm(before), savedForm(p));

  p.setNoCircuitOptimization();
  EXPECT_FALSE(p.getCircuitOptimization());
  EXPECT_EQ("greedy", p.getCircuitSchedulingStrategy());
}

TEST(HeProfileTest, AMultiPartyConfigReplacesTheEarlierOne)
{
  HeProfile p;
  MultiPartyConfig first;
  first.participantId = 1;
  MultiPartyConfig second;
  second.participantId = 2;
  p.setMultiPartyConfig(first);
  p.setMultiPartyConfig(second);
  ASSERT_TRUE(p.getHeConfigRequirement().multiPartyConfig.has_value());
  EXPECT_EQ(2, p.getHeConfigRequirement().multiPartyConfig->participantId);
}

TEST(HeProfileTest, MemoryLimitsBeyondInt32AreRefusedBeforeAnythingIsWritten)
{
  HeProfile p;
  EXPECT_EQ(-1, loadedFrom(savedForm(p)).getCircuitGpuMemoryLimit());
  for (int64_t HeProfile::*field :
       {&HeProfile::circuitMemoryLimit, &HeProfile::circuitGpuMemoryLimit}) {
    HeProfile big;
    big.*field = int64_t(1) << 33;
    std::ostringstream out;
    try {
      big.save(out);
      FAIL() << "saved";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string::npos, std::string(e.what()).find("8589934592")) << e.what();
    }
    EXPECT_EQ("", out.str());
  }
}

// Overwrites the int32 that ends just before `marker` (a string's length field, or the
// value saved right before it) in a saved form.
std::string forged(std::string bytes, const std::string& marker, int back, int32_t value)
{
  const std::size_t at = bytes.find(marker);
  EXPECT_NE(std::string::npos, at);
  std::ostringstream v;
  BinIoUtils::writeInt32(v, value);
  bytes.replace(at - back, 4, v.str());
  return bytes;
}

TEST(HeProfileTest, TruncatedOrForgedFormsAreRefusedAndTheTargetKept)
{
  const std::string good = savedForm(configuredProfile());
  std::vector<std::string> bad;
  for (std::size_t n = 0; n < good.size(); n += 3)
    bad.push_back(good.substr(0, n));
  // The lazy mode is the int32 before the lazy-load directory's length field.
  bad.push_back(forged(good, "lazy-dir", 8, 7));
  bad.push_back(forged(good, "lazy-dir", 8, -1));
  // A string length of 2^31 (negative as int32) and one above the bound.
  bad.push_back(forged(good, "mode-a", 4, INT32_MIN));
  bad.push_back(forged(good, "mode-a", 4, 10241));
  for (const std::string& bytes : bad) {
    HeProfile target;
    target.modeName = "kept";
    std::istringstream in(bytes);
    EXPECT_THROW(target.load(in), std::runtime_error) << bytes.size() << " bytes";
    EXPECT_EQ("kept", target.getModeName());
    EXPECT_EQ(-1, target.getBaseChainIndex());
  }
}

} // namespace
} // namespace norvanta
