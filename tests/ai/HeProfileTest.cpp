#include "norvanta/ai/HeProfile.h"
#include "base/TestHelpers.h"

#include "ai/HeProfileTestUtils.h"
#include "norvanta/hebase/MultiPartyConfig.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/CheckedBody.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <iterator>
#include <sstream>

namespace norvanta {
namespace {

using testutil::bytesOf;

using testutil::configuredProfile;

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
    const std::string bytes = bytesOf(original);
    const HeProfile back = loadedFrom(bytes);
    EXPECT_EQ(bytes, bytesOf(back));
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
  EXPECT_EQ(bytesOf(before), bytesOf(p));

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
  EXPECT_EQ(-1, loadedFrom(bytesOf(p)).getCircuitGpuMemoryLimit());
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
  const std::string good = bytesOf(configuredProfile());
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

// Magic, library version, the class name as a string, the context id.
constexpr std::size_t HEADER_BYTES = 4 + 4 + 4 + sizeof("HeProfile") + 4;

// Loads `bytes` into a fresh profile: "" when it loaded, else the refusal.
std::string refusalOf(const std::string& bytes)
{
  HeProfile target;
  std::istringstream in(bytes);
  try {
    target.load(in);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

// The form's opening int32 and version, then the checked body's marker and length.
constexpr std::size_t FIELDS_AT = HEADER_BYTES + 4 + 4 + 4 + 8;

TEST(HeProfileTest, EveryOneBitFlipOfTheBodyIsRefusedNamingTheFieldOrTheBytes)
{
  HeProfile original = configuredProfile();
  original.modelKind = "LogisticRegressionPlain";
  original.inputShapes = {{-1, 4}, {3, -1, 2}};
  const std::string good = bytesOf(original);
  const std::size_t bodyStart = HEADER_BYTES;
  std::istringstream lengthIn(good.substr(FIELDS_AT - 8, 8));
  const std::size_t fieldsEnd = FIELDS_AT + static_cast<std::size_t>(BinIoUtils::readInt64(lengthIn));
  std::map<std::string, int> refusedAt;
  for (std::size_t byte = bodyStart; byte < good.size(); ++byte)
    for (int bit = 0; bit < 8; ++bit) {
      std::string bytes = good;
      bytes[byte] = static_cast<char>(bytes[byte] ^ (1 << bit));
      const std::string refusal = refusalOf(bytes);
      if (refusal.empty()) {
        ADD_FAILURE() << "byte " << byte << " bit " << bit << " loaded without a word";
        continue;
      }
      const std::string prefix = "Loading HE profile failed at field \"";
      ASSERT_EQ(0u, refusal.rfind(prefix, 0)) << refusal;
      ++refusedAt[refusal.substr(prefix.size(), refusal.find('"', prefix.size()) - prefix.size())];
      // A changed field is never read: the digest names the bytes it lies in.
      const std::size_t bytesAt = refusal.find("bytes ");
      if (byte >= FIELDS_AT && byte < fieldsEnd) {
        ASSERT_NE(std::string::npos, bytesAt) << byte << ": " << refusal;
        std::istringstream range(refusal.substr(bytesAt + 6));
        std::size_t from = 0, to = 0;
        std::string word;
        range >> from >> word >> to;
        EXPECT_TRUE(from <= byte && byte <= to) << byte << ": " << refusal;
      }
    }
  // The form's version is named by its own field, the checked body by the checksum; a
  // changed opening int32 reads as the form without a version, whose fields refuse.
  EXPECT_GT(refusedAt["form_version"], 0);
  EXPECT_GT(refusedAt["checksum"], 0);
}

TEST(HeProfileTest, LoadedValuesAreCheckedByField)
{
  struct Case
  {
    const char* field;
    void (*spoil)(HeProfile&);
  };
  const Case cases[] = {
      {"he_conf_req.security_level", [](HeProfile& p) { p.heConfReq.securityLevel = 131072; }},
      {"he_conf_req.num_slots", [](HeProfile& p) { p.heConfReq.numSlots = 100; }},
      {"optimal_batch_size", [](HeProfile& p) { p.optimalBatchSize = 134217744; }},
      {"context_name", [](HeProfile& p) { p.contextName = "SEAL_CKKR"; }},
      {"model_kind", [](HeProfile& p) { p.modelKind = "LogisticRegressionPlaim"; }},
  };
  for (const Case& c : cases) {
    HeProfile p = configuredProfile();
    c.spoil(p);
    const std::string refusal = refusalOf(bytesOf(p));
    const std::string start = std::string("Loading HE profile failed at field \"") + c.field;
    EXPECT_EQ(0u, refusal.rfind(start + "\"", 0)) << refusal;
  }
}

TEST(HeProfileTest, AFormOfAnotherVersionIsRefusedNamingIt)
{
  std::string bytes = bytesOf(configuredProfile());
  // The version follows the header and the form's opening int32.
  const std::size_t at = HEADER_BYTES + 4;
  std::ostringstream v;
  BinIoUtils::writeInt32(v, 7);
  bytes.replace(at, 4, v.str());
  EXPECT_EQ("Loading HE profile failed at field \"form_version\": the profile was saved in form "
            "version 7, and this build reads forms 0 to 6: load it with the build that saved it, "
            "or compile the model again",
            refusalOf(bytes));
}

// CRC-32 of zip and PNG, as forms 1 and 2 check their fields.
uint32_t crc32Of(const std::string& bytes)
{
  uint32_t crc = 0xFFFFFFFFu;
  for (const char c : bytes) {
    crc ^= static_cast<unsigned char>(c);
    for (int k = 0; k < 8; ++k)
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Forms 1 to 5, as earlier builds saved them: forms 1 and 2 the fields between an int32
// length and their CRC-32, forms 3 to 5 in a checked body. Form 5 is form 6 without the
// range of inputs the integer bits hold (an empty one, 13 bytes, closes the fields), form
// 4 is form 5 without the peak address space (its 8 bytes), form 3 is form 4 without the
// sentence on the measures' scaling (an empty one, 5 bytes), form 2 is form 3, form 1
// that without the estimated figures (their count, 4 bytes). All load, naming no scaling
// (and form 1 no figures), and each is saved again in the current form.
TEST(HeProfileTest, ProfilesOfEarlierFormsLoad)
{
  HeProfile p = configuredProfile();
  const std::string six = bytesOf(p);
  const std::size_t at = HEADER_BYTES + 4;
  std::istringstream lengthIn(six.substr(at + 8, 8));
  const int64_t length = BinIoUtils::readInt64(lengthIn);
  const std::string fields = six.substr(FIELDS_AT, static_cast<std::size_t>(length));
  const std::string five = fields.substr(0, fields.size() - 13);
  const std::string four = five.substr(0, five.size() - 8);
  const std::string three = four.substr(0, four.size() - 5);
  for (const int version : {1, 2, 3, 4, 5}) {
    const std::string body = version == 1   ? three.substr(0, three.size() - 4)
                             : version == 5 ? five
                             : version == 4 ? four
                                            : three;
    std::ostringstream old;
    BinIoUtils::writeInt32(old, version);
    if (version >= 3) {
      CheckedBody::write(old, [&](std::ostream& out) { out << body; });
    } else {
      BinIoUtils::writeInt32(old, static_cast<int32_t>(body.size()));
      old << body;
      BinIoUtils::writeUint32(old, crc32Of(body));
    }
    const HeProfile loaded = loadedFrom(six.substr(0, at) + old.str());
    EXPECT_TRUE(loaded.estimatedFigures.empty());
    EXPECT_TRUE(loaded.measuresCalibration.empty());
    EXPECT_EQ(version == 5 ? p.measures.peakAddressSpace : -1, loaded.measures.peakAddressSpace);
    EXPECT_TRUE(loaded.heldInputs.empty());
    EXPECT_EQ(six, bytesOf(loaded)) << "form " << version;
  }

  // The current form keeps the figures, the scaling, the peak address space and the
  // inputs the integer bits hold, in the saved and in the text form.
  p.estimatedFigures = {"the time of rotate at chain index 3 of 1024 slots, from the measured "
                        "time at chain index 2"};
  p.measuresCalibration = "measures of 2026-12-16, scaled by 2.4 for this machine";
  p.measures.peakAddressSpace = 987654321;
  p.heldInputs.low = {{-1.5, 1e-300}};
  p.heldInputs.high = {{2.0, 0.1}};
  p.heldInputs.integerBits = 17;
  p.heldInputs.source = "the range recorded";
  const HeProfile back = loadedFrom(bytesOf(p));
  EXPECT_EQ(p.estimatedFigures, back.estimatedFigures);
  EXPECT_EQ(p.measuresCalibration, back.measuresCalibration);
  EXPECT_EQ(987654321, back.measures.peakAddressSpace);
  EXPECT_TRUE(p.heldInputs == back.heldInputs);
  HeProfile fromText;
  fromText.fromString(p.toString());
  EXPECT_TRUE(p.heldInputs == fromText.heldInputs);
}

// Written by the build before profiles carried a form version, from a profile made as
// below; its bytes must go on loading as they did.
TEST(HeProfileTest, AProfileSavedWithoutAFormVersionStillLoads)
{
  std::ifstream file(std::string(NORVANTA_SOURCE_DIR) +
                         "/tests/ai/data/profile-saved-without-form-version.bin",
                     std::ios::binary);
  const std::string old((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(old.empty());
  const HeProfile loaded = loadedFrom(old);
  HeProfile expected;
  expected.heConfReq = HeConfigRequirement::insecure(8192, 5, 30, 10);
  expected.measures.predictCpuTime = 8000000;
  expected.measures.latency = 120;
  expected.contextName = "SEAL_CKKS";
  TTShape layout;
  layout.addDim(TTDim(-1, 4));
  layout.addDim(TTDim(-1, 1));
  layout.addDim(TTDim(-1, 2048));
  expected.tileLayout = layout;
  expected.modeName = "DEFAULT";
  expected.optimalBatchSize = 16;
  expected.baseChainIndex = 5;
  EXPECT_EQ(bytesOf(expected), bytesOf(loaded));
  EXPECT_TRUE(loaded.modelKind.empty());
  EXPECT_TRUE(loaded.inputShapes.empty());
}

} // namespace
} // namespace norvanta
