/*
 * Tests the settings both parties must share: field names, the name field, the band layout and the
 * MinHash coefficients derived from it. Setting the bands generates one pair of coefficients per
 * hash, always the same, so separately built configurations compare equal. Saving writes these
 * settings as binary and loading checks them against each other before accepting them. A setter or
 * load that throws leaves the object as it was, which the tests check by comparing it with a fresh
 * or rebuilt configuration.
 */
#include "er/RecordLinkageConfig.h"

#include <gtest/gtest.h>

#include <cstring>

#include <sstream>
#include <string>
#include <tuple>

using namespace norvanta;
using namespace norvanta::er;

namespace {

RecordLinkageConfig makeConfig(int bands, int size)
{
  RecordLinkageConfig config;
  config.setRecordsFields({"first", "last", "zip"}, "first");
  config.setNumBandsAndSizeBands(bands, size);
  return config;
}

} // namespace

TEST(RecordLinkageConfigTest, DefaultIsEmptyAndSavesAs25Bytes)
{
  RecordLinkageConfig config;
  EXPECT_FALSE(config.isFullyInitialized());
  EXPECT_EQ(config.getNumBands(), -1);
  EXPECT_EQ(config.getSizeBands(), -1);
  EXPECT_TRUE(config.getMinHashA().empty());
  EXPECT_TRUE(config.getNameFieldName().empty());
  std::stringstream ss;
  EXPECT_EQ(config.save(ss), 25);
  // The bytes are a field count of 0, an empty name stored as length 1 and its terminating zero,
  // two numbers of -1 for the bands, and two empty coefficient lists: 4 + 5 + 8 + 8 = 25. The
  // length is passed explicitly because the literal contains zero bytes.
  const std::string expected("\0\0\0\0\1\0\0\0\0\xff\xff\xff\xff\xff\xff\xff\xff\0\0\0\0\0\0\0\0", 25);
  EXPECT_EQ(ss.str(), expected);
}

// The coefficients must be the same in every build on every platform, since the
// other party's configuration has to compare equal.
TEST(RecordLinkageConfigTest, CoefficientsArePinned)
{
  const RecordLinkageConfig config = makeConfig(2, 3);
  const std::vector<uint64_t> a = {252649133311351ULL,     1518684989216355880ULL,
                                   248511322994428478ULL,  566483367755355821ULL,
                                   1532240035699037163ULL, 1359863541606866493ULL};
  const std::vector<uint64_t> b = {1333871403017429314ULL, 1116050028326210186ULL,
                                   2157787882252222644ULL, 1716680809376804762ULL,
                                   1372620299893604120ULL, 270349970219980806ULL};
  EXPECT_EQ(config.getMinHashA(), a);
  EXPECT_EQ(config.getMinHashB(), b);
  EXPECT_TRUE(config.isFullyInitialized());
  EXPECT_EQ(config, makeConfig(2, 3));

  const RecordLinkageConfig big = makeConfig(50, 40);
  ASSERT_EQ(big.getMinHashA().size(), 2000u);
  for (size_t i = 0; i < 2000; ++i) {
    // A multiplier of 0 would map every shingle to the same value, so a starts at 1, while b may
    // be 0.
    EXPECT_GE(big.getMinHashA()[i], 1u);
    EXPECT_LE(big.getMinHashA()[i], (uint64_t(1) << 61) - 1);
    EXPECT_LE(big.getMinHashB()[i], (uint64_t(1) << 61) - 1);
  }
  // The first multipliers don't depend on the band numbers: a larger layout extends the same
  // sequence.
  EXPECT_EQ(std::vector<uint64_t>(big.getMinHashA().begin(), big.getMinHashA().begin() + 6), a);
}

// Bands of 0 or fewer, or of no hash, block nothing: they were taken, and the
// managers refused the configuration only as "not fully initialized".
TEST(RecordLinkageConfigTest, NonPositiveBandsAreRefusedWhereTheyAreSet)
{
  RecordLinkageConfig config = makeConfig(2, 3);
  // Bands are checked before their size, so the pair -1 and -3 is reported as numBands.
  for (auto [bands, size, named] :
       {std::tuple{0, 5, "numBands is 0"}, std::tuple{-1, 3, "numBands is -1"},
        std::tuple{3, 0, "sizeBands is 0"}, std::tuple{-1, -3, "numBands is -1"}}) {
    try {
      config.setNumBandsAndSizeBands(bands, size);
      ADD_FAILURE() << bands << " x " << size;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string("RecordLinkageConfig::setNumBandsAndSizeBands - ") + named +
                    ", and it takes 1 or more",
                e.what());
    }
    EXPECT_EQ(config, makeConfig(2, 3));
  }
}

// The saved configuration loads back equal. Products beyond what a load accepts are
// refused by the setter and the loader alike (32 bits once wrapped such a product to 0
// and loaded a configuration that failed later).
TEST(RecordLinkageConfigTest, AnyBandNumbersThatCanBeSetSurviveSaveAndLoad)
{
  for (auto [bands, size] : {std::pair{1, 1}, std::pair{2, 3}, std::pair{5, 7}}) {
    const RecordLinkageConfig config = makeConfig(bands, size);
    std::stringstream ss;
    config.save(ss);
    RecordLinkageConfig loaded;
    ASSERT_NO_THROW(loaded.load(ss)) << bands << " x " << size;
    EXPECT_EQ(loaded, config) << bands << " x " << size;
  }

  RecordLinkageConfig config = makeConfig(2, 3);
  // The limit is on the product: 65536 x 65536 is 2^32, which 32 bits would turn into 0, and 4096
  // x 2048, or 2^23, is already too many.
  EXPECT_THROW(config.setNumBandsAndSizeBands(65536, 65536), std::invalid_argument);
  EXPECT_THROW(config.setNumBandsAndSizeBands(4096, 2048), std::invalid_argument);
  EXPECT_EQ(config, makeConfig(2, 3));

  // A saved form claiming 65536 bands of 65536 hashes with no coefficients.
  std::stringstream ss;
  RecordLinkageConfig unset;
  unset.setRecordsFields({"first", "last", "zip"}, "first");
  unset.save(ss);
  std::string forged = ss.str();
  // Without coefficients the form ends in four 4-byte numbers: bands, size and two list lengths of
  // 0. The band numbers therefore start 16 bytes before the end.
  const size_t bandsAt = forged.size() - 16;
  const int32_t big = 65536;
  std::memcpy(&forged[bandsAt], &big, 4);
  // A product wrapped to 0 would agree with the empty coefficient lists, so the loader must refuse
  // these numbers by their true product.
  std::memcpy(&forged[bandsAt + 4], &big, 4);
  std::istringstream in(forged);
  RecordLinkageConfig target;
  EXPECT_THROW(target.load(in), std::runtime_error);
  EXPECT_EQ(target, RecordLinkageConfig());
}

TEST(RecordLinkageConfigTest, SetRecordsFieldsErrors)
{
  RecordLinkageConfig config;
  config.setRecordsFields({"first", "middle", "last"}, "middle");
  try {
    config.setRecordsFields({}, "first");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "fieldsNames is empty.");
  }
  EXPECT_EQ(config.getFieldsNames().size(), 3u);
  try {
    config.setRecordsFields({"first", "last"}, "middle");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "titleOfNameField doesn't appear in fieldsNames.");
  }
  // Both failed calls must leave the earlier fields and name field in place, not a mixture of old
  // and new.
  EXPECT_EQ(config.getFieldsNames(), (std::vector<std::string>{"first", "middle", "last"}));
  EXPECT_EQ(config.getNameFieldName(), "middle");
}

TEST(RecordLinkageConfigTest, SaveLoadCopyAndEquality)
{
  RecordLinkageConfig config = makeConfig(3, 4);
  config.setVerbosity(VERBOSITY_DETAILED);
  std::stringstream ss;
  const auto written = config.save(ss);
  RecordLinkageConfig loaded;
  // Load returns the number of bytes it read, which must match what save reported writing.
  EXPECT_EQ(loaded.load(ss), written);
  EXPECT_EQ(loaded, config);
  // Verbosity is neither saved nor compared: the loaded object is equal to config although config
  // is set to detailed.
  EXPECT_EQ(loaded.getVerbosity(), VERBOSITY_NONE);

  RecordLinkageConfig copy(config);
  EXPECT_EQ(copy, config);
  RecordLinkageConfig assigned;
  assigned = config;
  // Self-assignment must keep the contents.
  assigned = assigned;
  EXPECT_EQ(assigned, config);
  assigned.setNumBandsAndSizeBands(3, 5);
  EXPECT_NE(assigned, config);

  std::ostringstream none;
  // The level passed in decides what is printed, not the object's own, which is detailed here and
  // still prints nothing.
  config.debugPrint("t", VERBOSITY_NONE, none);
  EXPECT_TRUE(none.str().empty());
  std::ostringstream regular;
  config.debugPrint("t", VERBOSITY_REGULAR, regular);
  EXPECT_EQ(regular.str(), "RecordLinkageConfig t:\nnumber of bands: 3\nhashes per band: 4\n");
}

TEST(RecordLinkageConfigTest, LoadOfCorruptStreamLeavesConfigUnchanged)
{
  const RecordLinkageConfig config = makeConfig(2, 2);
  std::stringstream ss;
  config.save(ss);
  const std::string full = ss.str();
  // The cuts fall inside the field count, inside the second field name and one byte before the
  // end, within the last coefficient.
  for (size_t cut : {size_t(2), size_t(20), full.size() - 1}) {
    RecordLinkageConfig target = makeConfig(1, 1);
    std::istringstream in(full.substr(0, cut));
    EXPECT_THROW(target.load(in), std::runtime_error);
    EXPECT_EQ(target, makeConfig(1, 1));
  }
  std::string huge = full;
  // Numbers are stored with the low byte first, so index 3 is the high byte of the count and turns
  // 3 into 0x7f000003.
  huge[3] = 0x7f; // a field count of about 2^31
  std::istringstream in(huge);
  RecordLinkageConfig target;
  EXPECT_THROW(target.load(in), std::runtime_error);

  // Three bands claimed, coefficients for two: the MinHash would read past them.
  std::string mismatched = full;
  // A string takes 4 bytes of length, its characters and a zero. The three names take 10, 9 and 8
  // bytes, or 27 = 3 * (4 + 5), and the name field "first" takes 10 more, which puts the band
  // count at offset 41.
  const size_t bandsAt = 4 + 3 * (4 + 5) + (4 + 6);
  ASSERT_EQ(mismatched[bandsAt], 2);
  // Three bands of 2 would need 6 pairs of coefficients, while the stream holds 4.
  mismatched[bandsAt] = 3;
  std::istringstream in2(mismatched);
  EXPECT_THROW(target.load(in2), std::runtime_error);
  EXPECT_EQ(target, RecordLinkageConfig());
}
