/*
 * Holds the ids that describe one participant's place in a group, answers role questions by
 * comparing them, and stores them in binary and JSON form. Roles are computed from the public id
 * fields on each call, so a changed field takes effect at once. Both readers collect their values
 * in locals and assign the fields last, so a failed read leaves the object as it was. The group id
 * hashes the shared fields only, whereas equality also compares the participant.
 */
#include "norvanta/hebase/MultiPartyConfig.h"

#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/JsonWrapper.h"
#include "norvanta/base/PrintUtils.h"

#include <blake2.h>

#include <algorithm>
#include <istream>
#include <ostream>
#include <stdexcept>

namespace norvanta {

// `participantId` is left out on purpose of the hash input, since members of one group must all
// arrive at the same id. The byte layout and the order of the fields define the result, so
// changing either gives existing groups other ids.
int32_t MultiPartyConfig::groupContextId() const
{
  std::vector<uint8_t> bytes;
  // Writes eight bytes, lowest first, whatever the byte order of the machine. A negative id is
  // sign-extended: -1 becomes eight bytes of 0xff.
  auto put = [&](int64_t v) {
    for (int i = 0; i < 8; ++i)
      bytes.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)));
  };
  // Counted, so that no two different groups serialise alike.
  put(static_cast<int64_t>(keyOwnersIds.size()));
  // The order counts: owners 1, 2 and owners 2, 1 hash differently, so participants must list them
  // alike.
  for (int id : keyOwnersIds)
    put(id);
  put(initiatorId);
  put(aggregatorId);
  // The digest length is a parameter of BLAKE2b, so a shorter digest would not simply be a prefix
  // of this one.
  uint8_t digest[8];
  blake2b_state state;
  if (blake2b_init(&state, sizeof(digest)) != 0 ||
      blake2b_update(&state, bytes.data(), bytes.size()) != 0 ||
      blake2b_final(&state, digest, sizeof(digest)) != 0)
    throw std::runtime_error("MultiPartyConfig::groupContextId - hashing failed");
  // Only the first four digest bytes are used, again assembled lowest first so that machines
  // agree.
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i)
    v |= static_cast<uint32_t>(digest[i]) << (8 * i);
  // Clearing the top bit keeps the id from being negative: 0xffffffff would become 0x7fffffff.
  return static_cast<int32_t>(v & 0x7fffffffu);
}

MultiPartyConfig::~MultiPartyConfig() = default;

int MultiPartyConfig::numKeyOwners() const
{
  return static_cast<int>(keyOwnersIds.size());
}

bool MultiPartyConfig::isIdKeyOwner(int id) const
{
  return std::find(keyOwnersIds.begin(), keyOwnersIds.end(), id) != keyOwnersIds.end();
}

bool MultiPartyConfig::isKeyOwner() const
{
  return isIdKeyOwner(participantId);
}

// Roles are independent comparisons, so one participant can hold several. A default configuration,
// with participant -1 and initiator 0, holds none.
bool MultiPartyConfig::isInitiator() const
{
  return participantId == initiatorId;
}

bool MultiPartyConfig::isAggregator() const
{
  return participantId == aggregatorId;
}

// The order of the writes is the format, and `load` must read in the same order. The byte count
// comes from stream positions, so the stream has to support `tellp`.
std::streamoff MultiPartyConfig::save(std::ostream& out) const
{
  std::streampos start = out.tellp();
  BinIoUtils::writeInt32(out, participantId);
  BinIoUtils::writeInt32Vector(out, keyOwnersIds);
  // The aggregator precedes the initiator in the stored form.
  BinIoUtils::writeInt32(out, aggregatorId);
  BinIoUtils::writeInt32(out, initiatorId);
  BinIoUtils::checkStream(out, "MultiPartyConfig::save");
  return out.tellp() - start;
}

std::streamoff MultiPartyConfig::load(std::istream& in)
{
  std::streampos start = in.tellg();
  int32_t participant = BinIoUtils::readInt32(in);
  BinIoUtils::checkStream(in, "MultiPartyConfig::load");
  // The count is checked against the limit before the list is allocated.
  std::vector<int32_t> owners = BinIoUtils::readInt32Vector(in, MAX_KEY_OWNERS);
  int32_t aggregator = BinIoUtils::readInt32(in);
  int32_t initiator = BinIoUtils::readInt32(in);
  BinIoUtils::checkStream(in, "MultiPartyConfig::load");
  // The fields change only from here on, after the last stream check has passed.
  participantId = participant;
  keyOwnersIds.assign(owners.begin(), owners.end());
  aggregatorId = aggregator;
  initiatorId = initiator;
  return in.tellg() - start;
}

void MultiPartyConfig::toJson(JsonWrapper& jw, const std::string& prefix) const
{
  always_assert(jw.isInitialized());
  jw.setIntArray(prefix + "key_owners_ids", keyOwnersIds);
  jw.setInt(prefix + "participant_id", participantId);
  jw.setInt(prefix + "aggregator_id", aggregatorId);
  jw.setInt(prefix + "initiator_id", initiatorId);
}

void MultiPartyConfig::fromJson(const JsonWrapper& jw, const std::string& prefix)
{
  always_assert(jw.isInitialized());
  // toJson writes no key for an empty list; reading it back as empty keeps such
  // a configuration readable instead of failing on its own output.
  std::vector<int> owners;
  if (jw.doesKeyExist(prefix + "key_owners_ids"))
    owners = jw.getIntArray(prefix + "key_owners_ids");
  // These reads can fail on a missing id, so they come before the first assignment to a field.
  int participant = jw.getInt(prefix + "participant_id");
  int aggregator = jw.getInt(prefix + "aggregator_id");
  int initiator = jw.getInt(prefix + "initiator_id");
  keyOwnersIds = std::move(owners);
  participantId = participant;
  aggregatorId = aggregator;
  initiatorId = initiator;
}

void MultiPartyConfig::debugPrint(const std::string& title, Verbosity verbosity,
                                  std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty())
    out << title << std::endl;
  out << "Participant Id: " << participantId << std::endl;
  out << "Is key-owner: " << PrintUtils::boolToString(isKeyOwner()) << std::endl;
  out << "Is initiator: " << PrintUtils::boolToString(isInitiator()) << std::endl;
  out << "Is aggregator: " << PrintUtils::boolToString(isAggregator()) << std::endl;
  out << "Number of key-owners: " << numKeyOwners() << std::endl;
  out << "Key-owners IDs: [";
  for (size_t i = 0; i < keyOwnersIds.size(); ++i)
    out << (i > 0 ? "," : "") << keyOwnersIds[i];
  out << "]" << std::endl;
  out << "Initiator ID: " << initiatorId << std::endl;
  out << "Aggregator ID: " << aggregatorId << std::endl;
}

// Two participants of one group compare unequal here although their `groupContextId` is the same.
// Key owners must also match in order.
bool operator==(const MultiPartyConfig& a, const MultiPartyConfig& b)
{
  return a.keyOwnersIds == b.keyOwnersIds && a.initiatorId == b.initiatorId &&
         a.aggregatorId == b.aggregatorId && a.participantId == b.participantId;
}

bool operator!=(const MultiPartyConfig& a, const MultiPartyConfig& b)
{
  return !(a == b);
}

} // namespace norvanta
