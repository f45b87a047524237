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
  /// Runs round `round` (1 to 6); returns false, changing nothing, when messages
  /// are still missing.
  /// @throws std::runtime_error "OpenFheCkksInitProtocol::executeRound - Invalid
  ///         round number." for any other round.
  /// @throws std::invalid_argument for a message that lacks a share it must carry,
  ///         carries shares of another crypto context, or for too many messages.
  /// @throws std::runtime_error "Unexpected error - rotation keys share is null."
  ///         when rotations are requested but the initiator has no rotation steps.
  /// @throws std::bad_cast if the context is not an OpenFHE context.
  bool executeRound(int round, std::vector<ProtocolMessage>& outputMessages,
                    const std::vector<ProtocolMessage>& inputMessages) override;


private:
  bool executeRoundOne(std::vector<ProtocolMessage>& out, const std::vector<ProtocolMessage>& in);
  bool executeRoundTwo(std::vector<ProtocolMessage>& out, const std::vector<ProtocolMessage>& in);
  bool executeRoundThree(std::vector<ProtocolMessage>& out, const std::vector<ProtocolMessage>& in);
  bool executeRoundFour(std::vector<ProtocolMessage>& out, const std::vector<ProtocolMessage>& in);
  bool executeRoundFive(std::vector<ProtocolMessage>& out, const std::vector<ProtocolMessage>& in);
  bool executeRoundSix(std::vector<ProtocolMessage>& out, const std::vector<ProtocolMessage>& in);

  bool rotationsRequested() const;
  std::vector<int> rotationSteps() const;
  ProtocolMessage newMessage(MultiPartyRole destinationRole) const;
};

} // namespace norvanta
