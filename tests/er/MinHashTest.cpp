/*
 * Checks how weighted shingles become MinHash values and how those become band hashes. A shingle
 * is hashed to a 64-bit number, a pair of coefficients from the configuration maps it to a 32-bit
 * value for each hash function, and the smallest values are grouped by band and hashed with
 * SHA-256. Since records are matched on equal band hashes, the tests pin exact numbers: a change
 * in widening, modulus or byte order would show here.
 */
#include "er/MinHash.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace norvanta;
using namespace norvanta::er;

namespace {

// The defaults give 3 bands of 2 hashes, hence the 6 values and 3 band hashes expected below.
RecordLinkageConfig makeConfig(int bands = 3, int size = 2)
{
  RecordLinkageConfig config;
  config.setRecordsFields({"name"}, "name");
  config.setNumBandsAndSizeBands(bands, size);
  return config;
}

} // namespace

TEST(MinHashTest, Sha256Hash32WidensTheSign)
{
  RecordLinkageConfig config = makeConfig();
  config.setVerbosity(VERBOSITY_EXTRA_DETAILED);
  const MinHash mh(config);
  testing::internal::CaptureStdout();
  // The digest of "abc" starts with ba 78 16 bf. Read as a signed 32-bit number, 0xba7816bf is
  // negative, so widening fills the upper half with ones: 0xffffffffba7816bf, which is the number
  // expected here.
  EXPECT_EQ(mh.Sha256Hash32("abc"), 18446744072543016639ULL);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "MinHash::Sha1Hash32\nabc -> 18446744072543016639\n");
}

TEST(MinHashTest, SingleWeightOneShingleFollowsTheFormula)
{
  const RecordLinkageConfig config = makeConfig();
  const MinHash mh(config);
  const std::string shingle = "1_abc_0_0";
  const uint64_t h = mh.Sha256Hash32(shingle);
  const auto values = mh.genMinHashes({shingle});
  ASSERT_EQ(values.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    // The product and sum wrap modulo 2^64 before the remainder by 2^61 - 1 is taken, and the low
    // 32 bits are kept. Wider arithmetic would give other values.
    const uint64_t expected =
        ((h * config.getMinHashA()[i] + config.getMinHashB()[i]) % 0x1fffffffffffffffULL) &
        0xffffffffULL;
    EXPECT_EQ(values[i], expected);
  }
}

TEST(MinHashTest, EmptyListGivesMaximaAndFixedBandHashes)
{
  const RecordLinkageConfig config = makeConfig();
  const MinHash mh(config);
  // With no shingle to lower it, every minimum stays at its 32-bit starting value. Such records
  // therefore share their band hashes.
  for (uint64_t v : mh.genMinHashes({}))
    EXPECT_EQ(v, 0xffffffffULL);
  const auto bands = mh.genBandHashes({});
  ASSERT_EQ(bands.size(), 3u);
  // SHA-256 of two little-endian words ff ff ff ff 00 00 00 00.
  for (const Hash256& b : bands)
    EXPECT_EQ(b.toHex(), "3b11da84f00f0bd394c3f0bb8f50e0f6b173fd88e048d0894fe181366059c4ae");
}

// Both parties must get the same band hashes to the bit: pin them.
TEST(MinHashTest, BandHashesArePinnedAndIgnoreOrderAndDuplicates)
{
  const RecordLinkageConfig config = makeConfig();
  const MinHash mh(config);
  const std::vector<std::string> shingles = {"2_jon_0_0", "2_ons_0_0", "1_smi_1_1", "5_ith_1_1",
                                             "9_th-_1_1_2"};
  const auto bands = mh.genBandHashes(shingles);
  // The same shingles in another order, with "1_smi_1_1" twice. A minimum depends on neither, so
  // the bands must not change.
  std::vector<std::string> shuffled = {"9_th-_1_1_2", "1_smi_1_1", "2_jon_0_0",
                                       "5_ith_1_1",   "2_ons_0_0", "1_smi_1_1"};
  EXPECT_EQ(mh.genBandHashes(shuffled), bands);
  const std::vector<uint64_t> values = mh.genMinHashes(shingles);
  // If these values hold and the digest below fails, the change lies in the band hashing and not
  // in the minima.
  const std::vector<uint64_t> pinnedValues = {23931446, 169800256, 517731040,
                                              1323528,  337862135, 15516509};
  EXPECT_EQ(values, pinnedValues);
  EXPECT_EQ(bands[0].toHex(), "182e051a39fd633fe6c9205f72037e947c6ea4518366ae8d7d73a126f9f72312");

  // A configuration built separately draws the same coefficients, as the two parties'
  // configurations must.
  const RecordLinkageConfig other = makeConfig();
  const MinHash mh2(other);
  EXPECT_EQ(mh2.genBandHashes(shingles), bands);
}
