#pragma once

#include "norvanta/hebase/MultiPartyBackend.h"
#include "norvanta/hebase/impl/KeyCheck.h"

#include <set>
#include <string>
#include <vector>

namespace norvanta {

/// The OpenFHE CKKS backend's part of threshold key generation (the protocol,
/// AbstractInitProtocol, runs the rounds around it), in eight rounds:
///  1. the initiator generates its key pair, relinearisation-key share and
///     rotation-key shares and sends them to the key owners;
///  2. every other key owner derives its own key pair and shares from them; every
///     key owner sends its shares to the aggregator;
///  3. the aggregator sums the public keys and rotation keys into the joint ones
///     and the relinearisation shares into a summed key, and sends them back;
///  4. every key owner installs the joint keys and sends its share of the final
///     relinearisation key;
///  5. the aggregator sums those into the joint relinearisation key, installs it,
///     and sends it with the key check: known values encrypted under the joint
///     public key, their square (relinearised with the joint key) and the sum of
///     their rotations by every rotation step (with the joint rotation keys), and
///     digests of the three joint keys;
///  6. every key owner installs the joint relinearisation key, compares the digests
///     of the keys it installed with the aggregator's, and sends its decryption
///     shares of the check, and what it found wrong;
///  7. the aggregator passes every key owner's shares and findings on to all;
///  8. every key owner and the aggregator fuse the shares and require the known
///     values back, within precision, and no finding.
/// A check that fails in round 8 fails on every participant (what breaks is found
/// in round 5 or 6 and travels with the messages, so nobody waits for a message
/// that never comes): each drops the keys of this run and throws a
/// std::runtime_error naming what failed, the round it was made in and the
/// participant that found or sent it, where that can be told. The one exception is
/// an altered round-8 message, which only its receiver can notice. What the check
/// computes, finds and says is KeyCheck's; this class checks the messages and
/// OpenFheKeyCheckBackend does the arithmetic.
///
/// Every key owner ends with its own secret-key share and the joint public key;
/// the key owners and the aggregator have the joint relinearisation and rotation
/// keys in OpenFHE's key stores. An aggregator that owns no key gets no share of
/// the secret key, and its own secret key is left as it was.
///
/// Each round checks every message it reads (present shares of this crypto
/// context, rotation keys for exactly the rotation steps) and computes into locals
/// before it changes the context's keys or OpenFHE's key stores: a refused message
/// changes nothing, and the round waits for a good one.
///
/// A message is taken only from the participant the round expects (the initiator
/// in round 2, key owners in rounds 3, 5 and 7, the aggregator in rounds 4, 6 and
/// 8), once per round, but the source id is what the sender wrote: the channels
/// that carry messages must be authenticated by the application.
///
/// OpenFHE's key stores are process-wide and unlocked: two protocols must not run
/// at the same time in one process, nor alongside other OpenFHE key work.
class OpenFheCkksInitProtocol : public MultiPartyKeyGeneration
{
public:
  /// Key generation over `he` (an OpenFHE CKKS context), which must outlive it.
  explicit OpenFheCkksInitProtocol(HeContext& he);

  ~OpenFheCkksInitProtocol() override;

  /// Forgets what this run kept for its key check.
  void reset() override;

  /// "OpenFheCkksInitProtocol".
  std::string name() const override;

  /// The shares of round `round` (see the class comment); each round checks every
  /// message it reads (present shares of this crypto context) and computes into
  /// locals before it changes the context's keys or OpenFHE's key stores.
  /// @throws std::invalid_argument for a message that lacks a share it must carry,
  ///         carries shares of another crypto context, or carries key digests,
  ///         check shares or findings of the wrong number or from the wrong sender;
  ///         and for shares that OpenFHE cannot combine, with OpenFHE's error nested.
  /// @throws std::runtime_error "Unexpected error - rotation keys share is null."
  ///         when rotations are requested but the initiator has no rotation steps.
  /// @throws std::runtime_error in round 8 when the key check fails (see the class
  ///         comment and KeyCheck::fail); the participant's keys of this run are
  ///         dropped. When this participant's own part of the check failed in OpenFHE
  ///         (in round 5, 6 or 8), OpenFHE's error is nested.
  void fillRound(const KeyGenerationRound& round) override;

private:
  // The state, messages and checks of one round.
  struct Round;

  // What a run keeps between rounds: the key check's part, and the key tags under
  // which this run put keys in OpenFHE's stores.
  struct CheckState
  {
    KeyCheck::Run run;
    std::set<std::string> installedTags;
  };

  void fillRoundOne(const Round& r);
  void fillRoundTwo(const Round& r);
  void fillRoundThree(const Round& r);
  void fillRoundFour(const Round& r);
  void fillRoundFive(const Round& r);
  void fillRoundSix(const Round& r);
  void fillRoundSeven(const Round& r);
  void fillRoundEight(const Round& r);

  // The key check of this context: a product only when the chain allows one,
  // rotations only when rotation keys are made.
  KeyCheck keyCheck() const;
  // Drops the keys of this run: the context's joint keys and what the run put in
  // OpenFHE's stores.
  void dropKeys();
  // Whether this participant makes the lead share of the check's decryption.
  bool isCheckLead() const;

  bool rotationsRequested() const;
  std::vector<int> rotationSteps() const;

  const HeContext& getHeContext() const { return he; }
  const MultiPartyConfig& getMultiPartyConfig() const;
  bool isRole(MultiPartyRole role) const { return roles.count(role) > 0; }

  HeContext& he;
  // The participant's roles, as the current round gives them.
  std::set<MultiPartyRole> roles;
  CheckState check;
};

} // namespace norvanta
