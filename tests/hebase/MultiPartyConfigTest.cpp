/*
 * Checks that a multi-party configuration answers role questions from its ids and survives storage
 * in binary and JSON form. A shared sample gives the ids distinct values where it can, so that
 * swapped fields show up in the comparisons. The round trips write the sample, read it into
 * another object and compare the two with the equality operator, whose own test covers the list
 * order and the initiator id. The failure tests read damaged input and require the target to keep
 * the value it had before.
 */
#include "norvanta/hebase/MultiPartyConfig.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/JsonWrapper.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace norvanta;

namespace {

MultiPartyConfig sample()
{
  MultiPartyConfig c;
  c.participantId = 1;
  c.keyOwnersIds = {1, 2};
  c.aggregatorId = 3;
  c.initiatorId = 4;
  return c;
}

} // namespace

TEST(MultiPartyConfigTest, RolesFollowTheIds)
{
  MultiPartyConfig d;
  EXPECT_EQ(d.participantId, -1);
  EXPECT_EQ(d.numKeyOwners(), 0);
  EXPECT_FALSE(d.isKeyOwner());
  EXPECT_FALSE(d.isInitiator());
  EXPECT_FALSE(d.isAggregator());

  MultiPartyConfig c;
  c.participantId = 0;
  c.keyOwnersIds = {0, 1, 2};
  c.initiatorId = 0;
  c.aggregatorId = 2;
  EXPECT_TRUE(c.isKeyOwner());
  EXPECT_TRUE(c.isInitiator());
  EXPECT_FALSE(c.isAggregator());
  EXPECT_TRUE(c.isIdKeyOwner(2));
  EXPECT_FALSE(c.isIdKeyOwner(3));
  EXPECT_EQ(c.numKeyOwners(), 3);
}

TEST(MultiPartyConfigTest, EqualityKeepsKeyOwnerOrder)
{
  MultiPartyConfig a = sample();
  MultiPartyConfig b = sample();
  EXPECT_EQ(a, b);
  // The same owners in another order make a different configuration, so code that compares
  // configurations must not sort or reorder the list.
  b.keyOwnersIds = {2, 1};
  EXPECT_NE(a, b);
  b = sample();
  b.initiatorId = 5;
  EXPECT_NE(a, b);
}

TEST(MultiPartyConfigTest, BinaryFormAndRoundTrip)
{
  std::ostringstream out;
  EXPECT_EQ(sample().save(out), 24);
  // Six little-endian 32-bit integers: participant 1, owner count 2, owners 1 and 2, aggregator 3,
  // initiator 4. The aggregator precedes the initiator, and swapping them would break streams
  // already written.
  const unsigned char expected[24] = {1, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0,
                                      2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0};
  EXPECT_EQ(out.str(), std::string(reinterpret_cast<const char*>(expected), 24));

  std::stringstream in(out.str());
  MultiPartyConfig loaded;
  // Three stale owners make sure that loading replaces the list instead of appending to it or
  // overwriting only its first two entries.
  loaded.keyOwnersIds = {9, 9, 9};
  EXPECT_EQ(loaded.load(in), 24);
  EXPECT_EQ(loaded, sample());
}

TEST(MultiPartyConfigTest, CorruptStreamsAreRefusedAndLeaveTheObject)
{
  std::ostringstream good;
  sample().save(good);

  std::ostringstream tooMany;
  BinIoUtils::writeInt32(tooMany, 7);
  // One above the limit must be refused on the count alone, since no owner ids follow it in the
  // stream.
  BinIoUtils::writeInt32(tooMany, MultiPartyConfig::MAX_KEY_OWNERS + 1);

  std::ostringstream negative;
  BinIoUtils::writeInt32(negative, 7);
  BinIoUtils::writeInt32(negative, -1);

  // The first case is one byte short, so the failure comes only at the last field, after the
  // others could be read. The target must still equal a default object.
  const std::string cases[] = {good.str().substr(0, 23), tooMany.str(), negative.str(), ""};
  for (const std::string& bytes : cases) {
    MultiPartyConfig target;
    std::stringstream in(bytes);
    EXPECT_THROW(target.load(in), std::runtime_error);
    EXPECT_EQ(target, MultiPartyConfig());
  }
}

TEST(MultiPartyConfigTest, JsonFormAndRoundTrip)
{
  JsonWrapper jw;
  jw.init();
  sample().toJson(jw, "mp.");
  EXPECT_EQ(jw.getInt("mp.key_owners_ids.0"), 1);
  EXPECT_EQ(jw.getInt("mp.key_owners_ids.1"), 2);
  EXPECT_EQ(jw.getInt("mp.participant_id"), 1);
  EXPECT_EQ(jw.getInt("mp.aggregator_id"), 3);
  EXPECT_EQ(jw.getInt("mp.initiator_id"), 4);

  MultiPartyConfig loaded;
  loaded.fromJson(jw, "mp.");
  EXPECT_EQ(loaded, sample());

  // No key is written for an empty list; reading it back must still work.
  MultiPartyConfig noOwners;
  noOwners.participantId = 6;
  JsonWrapper jw2;
  jw2.init();
  noOwners.toJson(jw2, "");
  EXPECT_FALSE(jw2.doesKeyExist("key_owners_ids"));
  // Starting from a filled object shows that a missing list key empties the owners 1 and 2 rather
  // than leaving them.
  MultiPartyConfig back = sample();
  back.fromJson(jw2, "");
  EXPECT_EQ(back, noOwners);
}

TEST(MultiPartyConfigTest, JsonFailuresLeaveTheObject)
{
  MultiPartyConfig c = sample();
  JsonWrapper empty;
  EXPECT_THROW(c.toJson(empty, ""), assert_error);
  EXPECT_THROW(c.fromJson(empty, ""), assert_error);

  JsonWrapper partial;
  partial.init();
  // The aggregator and initiator are absent. The values present differ from the sample's, so a
  // load that assigned fields as it read them would be caught below.
  partial.setIntArray("key_owners_ids", {7, 8});
  partial.setInt("participant_id", 7);
  EXPECT_ANY_THROW(c.fromJson(partial, ""));
  EXPECT_EQ(c, sample());
}

TEST(MultiPartyConfigTest, DebugPrint)
{
  std::ostringstream none;
  sample().debugPrint("t", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");

  std::ostringstream out;
  sample().debugPrint("", VERBOSITY_REGULAR, out);
  EXPECT_EQ(out.str(), "Participant Id: 1\n"
                       "Is key-owner: true\n"
                       "Is initiator: false\n"
                       "Is aggregator: false\n"
                       "Number of key-owners: 2\n"
                       "Key-owners IDs: [1,2]\n"
                       "Initiator ID: 4\n"
                       "Aggregator ID: 3\n");
}
