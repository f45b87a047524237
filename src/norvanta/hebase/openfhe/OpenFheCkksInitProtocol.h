#pragma once

#include "norvanta/hebase/impl/AbstractInitProtocol.h"
#include "norvanta/hebase/impl/RunBinding.h"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace norvanta {

/// Threshold key generation over OpenFHE CKKS contexts, in eight rounds:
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
/// an altered round-8 message, which only its receiver can notice.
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
class OpenFheCkksInitProtocol : public AbstractInitProtocol
{
public:
  /// The base construction, then NUM_ROUNDS rounds.
  /// @throws as AbstractInitProtocol(he).
  explicit OpenFheCkksInitProtocol(HeContext& he);

  ~OpenFheCkksInitProtocol() override;

  /// The base's reset, and forgets what this run kept for its key check.
  void resetProtocol() override;

protected:
  /// "OpenFheCkksInitProtocol::executeRound - Invalid round number."
  std::string invalidRoundNumberText() const override;

  /// The shares of round `round` (see the class comment); each round checks every
  /// message it reads (present shares of this crypto context) and computes into
  /// locals before it changes the context's keys or OpenFHE's key stores.
  /// @throws std::invalid_argument for a message that lacks a share it must carry,
  ///         carries shares of another crypto context, or carries key digests,
  ///         check shares or findings of the wrong number or from the wrong sender;
  ///         and for shares that OpenFHE cannot combine.
  /// @throws std::runtime_error "Unexpected error - rotation keys share is null."
  ///         when rotations are requested but the initiator has no rotation steps.
  /// @throws std::runtime_error in round 8 when the key check fails (see the class
  ///         comment); the participant's keys of this run are dropped.
  /// @throws std::bad_cast if the context is not an OpenFHE context.
  void fillRound(int round, const std::vector<const ProtocolMessage*>& received,
                 ProtocolMessage* outgoing) override;

private:
  // What one participant found wrong in the key check, as flags.
  enum CheckFinding : int32_t
  {
    PUBLIC_KEY_DIFFERS = 1,
    RELINEARISATION_KEY_DIFFERS = 2,
    ROTATION_KEYS_DIFFER = 4,
    CHECK_NOT_COMPUTED = 8,
    ALL_FINDINGS = 15
  };

  // The values the key check compares, in the order of its ciphertexts.
  enum class CheckKind
  {
    ENCRYPTION,
    PRODUCT,
    ROTATIONS
  };

  // What a run keeps between rounds for its key check.
  struct CheckState
  {
    // Of the joint public key and rotation keys this participant installed.
    RunBinding::Digest publicKey{};
    RunBinding::Digest rotationKeys{};
    // The aggregator's findings about itself.
    std::map<int32_t, int32_t> findings;
    // The key tags under which this run put keys in OpenFHE's stores.
    std::set<std::string> installedTags;
  };

  void fillRoundOne(ProtocolMessage& message);
  void fillRoundTwo(const std::vector<const ProtocolMessage*>& received, ProtocolMessage& message);
  void fillRoundThree(const std::vector<const ProtocolMessage*>& received, ProtocolMessage& message);
  void fillRoundFour(const std::vector<const ProtocolMessage*>& received, ProtocolMessage& message);
  void fillRoundFive(const std::vector<const ProtocolMessage*>& received, ProtocolMessage& message);
  void fillRoundSix(const std::vector<const ProtocolMessage*>& received, ProtocolMessage& message);
  void fillRoundSeven(const std::vector<const ProtocolMessage*>& received, ProtocolMessage& message);
  void fillRoundEight(const std::vector<const ProtocolMessage*>& received);

  // The kinds of value the key check covers: a product only when the chain allows
  // one, rotations only when rotation keys are made.
  std::vector<CheckKind> checkKinds() const;
  // What the key check's ciphertexts decrypt to, over every slot.
  std::vector<double> expectedValues(CheckKind kind) const;
  // What a failed check of `kind` says about the keys.
  std::string checkFailureText(CheckKind kind, const std::string& found) const;
  // The sentences for a participant's findings.
  std::string findingsText(int participant, int32_t flags) const;
  // Drops the keys of this run: the context's joint keys and what the run put in
  // OpenFHE's stores.
  void dropKeys();
  // Whether this participant makes the lead share of the check's decryption.
  bool isCheckLead() const;

  bool rotationsRequested() const;
  std::vector<int> rotationSteps() const;

  CheckState check;
};

} // namespace norvanta
