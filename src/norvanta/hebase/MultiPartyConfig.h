#pragma once

#include "norvanta/base/Printable.h"
#include "norvanta/base/SaveableBasic.h"

#include <iosfwd>
#include <string>
#include <vector>

namespace norvanta {

class JsonWrapper;

/// The roles of participants in the multi-party protocols.
enum MultiPartyRole : int32_t
{
  MP_KEY_OWNER = 0,
  MP_INITIATOR = 1,
  MP_AGGREGATOR = 2,
  MP_CIPHERTEXT_HOLDER = 3,
  MP_PLAINTEXT_AGGREGATOR = 4
};

/// One participant's view of a multi-party setup: its own id, the ids of the key
/// owners, and the ids of the initiator and the aggregator. Ids are arbitrary
/// integers; nothing here checks that the initiator or aggregator is a key owner
/// (the protocols that need it do).
class MultiPartyConfig : public SaveableBasic
{
public:
  /// Id of this participant.
  int participantId = -1;

  /// Ids of the participants that hold key shares, in the configured order.
  std::vector<int> keyOwnersIds;

  /// Id of the participant that starts key generation.
  int initiatorId = 0;

  /// Id of the participant that combines the parties' contributions.
  int aggregatorId = 0;

  /// Largest number of key owners that load accepts from a stream.
  static constexpr int MAX_KEY_OWNERS = 100000;

  /// Builds a configuration with participant id -1, no key owners, and initiator
  /// and aggregator 0.
  MultiPartyConfig() = default;

  ~MultiPartyConfig() override;

  /// Returns the number of key owners.
  int numKeyOwners() const;

  /// Returns whether id is one of the key owners.
  bool isIdKeyOwner(int id) const;

  /// Returns whether this participant is a key owner.
  bool isKeyOwner() const;

  /// Returns whether this participant is the initiator.
  bool isInitiator() const;

  /// Returns whether this participant is the aggregator.
  bool isAggregator() const;

  /// The context id every participant of this group holds before key generation
  /// agrees on one: a BLAKE2b digest of the key owners (in order), the initiator and
  /// the aggregator, cut to 31 bits. Groups that differ in any of these get different
  /// ids (but for digest collisions), so a message of another group is refused.
  int32_t groupContextId() const;

  /// Writes the binary form (participant id, key-owner ids, aggregator id,
  /// initiator id) and returns the number of bytes written.
  /// @throws std::runtime_error if the stream fails.
  std::streamoff save(std::ostream& out) const override;

  /// Reads the binary form written by save and returns the number of bytes read.
  /// @throws std::runtime_error on a short read or a key-owner count outside
  ///         [0, MAX_KEY_OWNERS]; the object is then left as it was.
  std::streamoff load(std::istream& in) override;

  /// Writes the key-owner ids under prefix + "key_owners_ids" (element i under
  /// ".i"), then prefix + "participant_id", "aggregator_id" and "initiator_id".
  /// An empty key-owner list writes no key.
  /// @throws assert_error if jw holds no document.
  void toJson(JsonWrapper& jw, const std::string& prefix) const;

  /// Reads the keys written by toJson. A document without key-owner ids gives an
  /// empty list, as toJson writes none for it.
  /// @throws assert_error if jw holds no document.
  /// @throws the JsonWrapper getter errors on a missing or non-integer id; the
  ///         object is then left as it was.
  void fromJson(const JsonWrapper& jw, const std::string& prefix);

  /// Prints the ids and the roles of this participant, one per line; prints
  /// nothing at VERBOSITY_NONE.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;
};

/// True when the key-owner lists (in order) and the three ids are equal.
bool operator==(const MultiPartyConfig& a, const MultiPartyConfig& b);

/// True when the two configurations differ.
bool operator!=(const MultiPartyConfig& a, const MultiPartyConfig& b);

} // namespace norvanta
