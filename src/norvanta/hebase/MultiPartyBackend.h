#pragma once

#include "norvanta/hebase/MultiPartyConfig.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace norvanta {

class AbstractProtocolMessage;
class CTile;
class HeContext;
class PTile;
class ProtocolMessage;

/// What a backend does in one round of key generation, as MultiPartyKeyGeneration
/// sees it. The protocol (math/protocol) decides who acts in a round, gathers and
/// checks the messages, and sends or keeps what the round fills.
struct KeyGenerationRound
{
  /// The round, from 1 to MultiPartyKeyGeneration::NUM_ROUNDS.
  int round;
  /// The participant's own copy first, when the round's table gives it one, then the
  /// messages it received; each was checked as a message of this run.
  const std::vector<const ProtocolMessage*>& received;
  /// The message the round sends, to be filled; null in the last round.
  ProtocolMessage* outgoing;
  /// The participant's roles in the protocol.
  const std::set<MultiPartyRole>& roles;

  bool isRole(MultiPartyRole role) const { return roles.count(role) > 0; }
};

/// A backend's part of one participant's key generation: the shares each round's
/// message carries and what the participant keeps between rounds. Every backend runs
/// the same NUM_ROUNDS rounds: six that make the joint keys, then two in which the
/// participants check them together before anyone keeps them.
class MultiPartyKeyGeneration
{
public:
  static constexpr int NUM_ROUNDS = 8;

  virtual ~MultiPartyKeyGeneration() = default;

  /// The name the protocol's own refusals of a round begin with.
  virtual std::string name() const = 0;

  /// Fills the round's message from what the participant received; a refused round
  /// changes nothing. A message that the backend refuses is refused with
  /// refuseProtocolMessage.
  /// @throws std::invalid_argument for a refused message; std::runtime_error for a
  ///         round that fails.
  virtual void fillRound(const KeyGenerationRound& round) = 0;

  /// Forgets what the run kept, for another run.
  virtual void reset() {}
};

/// A backend's part of one participant's joint decryption: a key owner's share of the
/// decryption of some ciphertext tiles, and the plaintext aggregator's combination of
/// the shares.
class MultiPartyDecryption
{
public:
  virtual ~MultiPartyDecryption() = default;

  /// The name the protocol's own refusals of a round begin with.
  virtual std::string name() const = 0;

  /// Writes this key owner's share of the decryption of `tiles` into `share` (a
  /// message to the plaintext aggregator). `lead` says whether this key owner makes
  /// the one share that the combination starts from (the plaintext aggregator's, or
  /// the initiator's when the plaintext aggregator owns no key).
  /// @throws std::bad_cast for a message or tile of another backend.
  virtual void makeShare(const std::vector<CTile>& tiles, bool lead, ProtocolMessage& share) const = 0;

  /// Whether a plaintext aggregator sends its own share besides keeping it.
  virtual bool sendsOwnShare() const { return false; }

  /// The plaintexts, one per decrypted tile, that the shares combine into; `shares`
  /// starts with the plaintext aggregator's own, then the others in arrival order,
  /// each already checked as a message of this run. Every share is checked before any
  /// is combined; a share the backend refuses is refused with refuseProtocolMessage.
  virtual std::vector<PTile> combineShares(const std::vector<const ProtocolMessage*>& shares) const = 0;
};

/// A backend's multi-party capability (HeContext::getMultiParty): the messages it
/// exchanges and its part of key generation and decryption. The protocols
/// (math/protocol/) run the rounds around it: who sends what to whom, the checks of
/// every message and the binding of messages to their run.
class MultiPartyBackend
{
public:
  virtual ~MultiPartyBackend() = default;

  /// A new, empty message of this backend over `he`.
  virtual std::shared_ptr<AbstractProtocolMessage> createMessage(const HeContext& he) const = 0;

  /// The backend's part of a new key generation over `he`, which it changes: it
  /// installs the joint keys.
  /// @throws std::bad_cast if `he` is not a context of this backend.
  virtual std::unique_ptr<MultiPartyKeyGeneration> createKeyGeneration(HeContext& he) const = 0;

  /// The backend's part of a new decryption over `he`.
  /// @throws std::bad_cast if `he` is not a context of this backend.
  virtual std::unique_ptr<MultiPartyDecryption> createDecryption(const HeContext& he) const = 0;
};

} // namespace norvanta
