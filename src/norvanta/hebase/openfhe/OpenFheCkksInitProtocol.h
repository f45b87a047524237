#pragma once

#include "norvanta/hebase/impl/AbstractInitProtocol.h"

namespace norvanta {

/// Threshold key generation over OpenFHE CKKS contexts, in six rounds:
///  1. the initiator generates its key pair, relinearisation-key share and
///     rotation-key shares and sends them to the key owners;
///  2. every other key owner derives its own key pair and shares from them; every
///     key owner sends its shares to the aggregator;
///  3. the aggregator sums the public keys and rotation keys into the joint ones
///     and the relinearisation shares into a summed key, and sends them back;
///  4. every key owner installs the joint keys and sends its share of the final
///     relinearisation key;
///  5. the aggregator sums those into the joint relinearisation key and installs it;
///  6. the other key owners install it too.
/// The joint public key checks itself within these rounds: the aggregator encrypts
/// known values under it in round 3 and sends the ciphertext with the joint keys;
/// in round 4 every key owner adds its share of the decryption of that ciphertext
/// to its message; in round 5 the aggregator fuses the shares and refuses, naming
/// round 3, a key that does not give the values back. A broken key is thus
/// reported at generation, not at the first decryption, and no round is added.
/// Every key owner ends with its own secret-key share and the joint public key;
/// the key owners and the aggregator have the joint relinearisation and rotation
/// keys in OpenFHE's key stores. An aggregator that owns no key gets no share of
/// the secret key, and its own secret key is left as it was.
///
/// Each round checks every message it reads (present shares of this crypto
/// context) and computes into locals before it changes the context's keys or
/// OpenFHE's key stores: a refused round changes nothing.
///
/// A message is taken only from the participant the round expects (the initiator
/// in round 2, key owners in rounds 3 and 5, the aggregator in rounds 4 and 6),
/// once per round, but the source id is what the sender wrote: the channels that
/// carry messages must be authenticated by the application.
///
/// OpenFHE's key stores are process-wide and unlocked: two protocols must not run
/// at the same time in one process, nor alongside other OpenFHE key work.
class OpenFheCkksInitProtocol : public AbstractInitProtocol
{
public:
  /// The base construction, then six rounds.
  /// @throws as AbstractInitProtocol(he).
  explicit OpenFheCkksInitProtocol(HeContext& he);

  ~OpenFheCkksInitProtocol() override;

protected:
  /// "OpenFheCkksInitProtocol::executeRound - Invalid round number."
  std::string invalidRoundNumberText() const override;

  /// The shares of round `round` (see the class comment); each round checks every
  /// message it reads (present shares of this crypto context) and computes into
  /// locals before it changes the context's keys or OpenFHE's key stores.
  /// @throws std::invalid_argument for a message that lacks a share it must carry,
  ///         or carries shares of another crypto context.
  /// @throws std::runtime_error "Unexpected error - rotation keys share is null."
  ///         when rotations are requested but the initiator has no rotation steps.
  /// @throws std::runtime_error in round 5 when the self-check fails: the key
  ///         owners' shares do not decrypt what the joint public key encrypted.
  /// @throws std::bad_cast if the context is not an OpenFHE context.
  void fillRound(int round, const std::vector<const ProtocolMessage*>& received,
                 ProtocolMessage* outgoing) override;

private:
  void fillRoundOne(ProtocolMessage& message);
  void fillRoundTwo(const std::vector<const ProtocolMessage*>& received, ProtocolMessage& message);
  void fillRoundThree(const std::vector<const ProtocolMessage*>& received, ProtocolMessage& message);
  void fillRoundFour(const std::vector<const ProtocolMessage*>& received, ProtocolMessage& message);
  void fillRoundFive(const std::vector<const ProtocolMessage*>& received, ProtocolMessage& message);
  void fillRoundSix(const std::vector<const ProtocolMessage*>& received);
  // Fuses the key owners' shares of the self-check ciphertext and requires the
  // values it encrypts.
  void selfCheck(const std::vector<const ProtocolMessage*>& received) const;
  // Whether this participant makes the lead share of the self-check decryption.
  bool isSelfCheckLead() const;

  bool rotationsRequested() const;
  std::vector<int> rotationSteps() const;
};

} // namespace norvanta
