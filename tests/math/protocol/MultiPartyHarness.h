#pragma once

#include "norvanta/hebase/HeConfigRequirement.h"
#include "hebase/Requirements.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/protocol/DecryptProtocol.h"
#include "norvanta/math/protocol/Protocol.h"
#include "norvanta/hebase/ProtocolMessage.h"

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace norvanta {

/// A simulator context of participant `id` in the setup with the given key owners,
/// initiator and aggregator.
inline std::shared_ptr<HeContext> makeMockupParticipant(int id, const std::vector<int>& keyOwners,
                                                        int initiator, int aggregator)
{
  return HeContext::create("Mockup_Mockup",
                           testutil::participantOf(HeConfigRequirement::insecure(8, 3, 40, 10), id,
                                                   keyOwners, initiator, aggregator));
}

/// Participants of one multi-party setup in one process. Messages travel only as
/// their saved bytes, loaded into the receiver's own context, as they would over a
/// network.
class MultiPartyHarness
{
public:
  struct Participant
  {
    int id;
    std::shared_ptr<HeContext> he;
    std::shared_ptr<Protocol> protocol;
    std::vector<ProtocolMessage> inbox;
    std::vector<std::string> outbox; // saved bytes of the last round's output
  };

  std::vector<Participant> participants;

  Participant& get(int id)
  {
    for (Participant& p : participants)
      if (p.id == id)
        return p;
    throw std::runtime_error("no participant " + std::to_string(id));
  }

  /// A copy of a saved message, loaded into `receiver`'s context.
  static ProtocolMessage load(const Participant& receiver, const std::string& bytes)
  {
    std::istringstream in(bytes);
    auto m = Saveable::loadAndVerifyClass<ProtocolMessage>(*receiver.he, in, "ProtocolMessage");
    return *m;
  }

  static std::string save(const ProtocolMessage& m)
  {
    std::ostringstream out;
    m.save(out);
    return out.str();
  }

  /// Runs the current round on every participant with its inbox; returns whether
  /// every round got all its messages. The outputs are kept as bytes.
  bool runRound()
  {
    bool all = true;
    for (Participant& p : participants) {
      std::vector<ProtocolMessage> out;
      all = p.protocol->executeNextRound(out, p.inbox) && all;
      p.inbox.clear();
      p.outbox.clear();
      for (const ProtocolMessage& m : out)
        p.outbox.push_back(save(m));
    }
    return all;
  }

  /// Hands every saved output to every other participant holding its destination
  /// role (once all have run the round, so the receivers' contexts are current).
  void deliver()
  {
    for (Participant& sender : participants)
      for (const std::string& bytes : sender.outbox)
        for (Participant& receiver : participants) {
          if (receiver.id == sender.id)
            continue;
          ProtocolMessage m = load(receiver, bytes);
          if (receiver.protocol->isRole(m.getDestinationRole()))
            receiver.inbox.push_back(std::move(m));
        }
  }

  /// Runs and delivers `rounds` rounds; returns a copy of what `id` then holds (its
  /// inbox keeps the messages), for a test to hand it variants of them.
  std::vector<ProtocolMessage> inboxAfter(int rounds, int id)
  {
    for (int r = 0; r < rounds; ++r) {
      runRound();
      deliver();
    }
    return get(id).inbox;
  }

  /// Runs rounds until no participant needs another; returns whether every round
  /// got all its messages.
  bool runAll()
  {
    bool all = true;
    while (needsAnotherRound()) {
      all = runRound() && all;
      deliver();
    }
    return all;
  }

  bool needsAnotherRound() const
  {
    for (const Participant& p : participants)
      if (p.protocol->needsAnotherRound())
        return true;
    return false;
  }
};

/// The decryption protocol a participant of the harness runs.
inline DecryptProtocol& decryptOf(MultiPartyHarness::Participant& p)
{
  return dynamic_cast<DecryptProtocol&>(*p.protocol);
}

} // namespace norvanta
