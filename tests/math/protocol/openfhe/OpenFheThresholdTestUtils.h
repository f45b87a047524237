#pragma once

#ifdef NORVANTA_HAVE_OPENFHE

#include "hebase/openfhe/OpenFheTestUtils.h"
#include "hebase/Requirements.h"

#include "norvanta/math/protocol/DecryptProtocol.h"
#include "norvanta/math/protocol/InitProtocol.h"
#include "norvanta/hebase/ProtocolMessage.h"
#include "norvanta/hebase/openfhe/impl/OpenFheDcrtProtocolMessage.h"

#include <functional>
#include <map>
#include <set>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace norvanta::openfhetest {

/// An OpenFHE CKKS context of participant `id`.
inline std::shared_ptr<OpenFheCkksContext> participant(int id, const std::vector<int>& keyOwners, int initiator,
                                                       int aggregator, HeConfigRequirement r)
{
  return makeContext(testutil::participantOf(r, id, keyOwners, initiator, aggregator));
}

/// `message` as the participant of `he` receives it: through its saved bytes.
inline ProtocolMessage carried(const ProtocolMessage& message, const HeContext& he)
{
  std::stringstream bytes;
  message.save(bytes);
  ProtocolMessage res(he);
  res.load(bytes);
  return res;
}

inline const OpenFheDcrtProtocolMessage& sharesOf(const ProtocolMessage& m)
{
  return dynamic_cast<const OpenFheDcrtProtocolMessage&>(m.getImpl());
}

inline OpenFheDcrtProtocolMessage& sharesOf(ProtocolMessage& m)
{
  return dynamic_cast<OpenFheDcrtProtocolMessage&>(m.getImpl());
}

/// Runs one round of every participant, one after another, and delivers each output
/// message through its saved bytes to every other participant holding its
/// destination role. `inboxes` holds the messages for this round and receives
/// those for the next; `sent` (when given) receives every output message.
template <typename P>
bool runRound(const std::map<int, std::shared_ptr<OpenFheCkksContext>>& parties,
              std::map<int, std::shared_ptr<P>>& protocols, std::map<int, std::vector<ProtocolMessage>>& inboxes,
              std::vector<ProtocolMessage>* sent = nullptr)
{
  bool complete = true;
  std::map<int, std::vector<ProtocolMessage>> outboxes;
  for (auto& [id, p] : protocols) {
    if (!p->needsAnotherRound())
      continue;
    std::vector<ProtocolMessage> out;
    complete = p->executeNextRound(out, inboxes[id]) && complete;
    outboxes[id] = out;
    if (sent)
      sent->insert(sent->end(), out.begin(), out.end());
  }
  inboxes.clear();
  for (auto& [sender, out] : outboxes)
    for (const ProtocolMessage& m : out)
      for (auto& [id, p] : protocols)
        if (id != sender && p->isRole(m.getDestinationRole()))
          inboxes[id].push_back(carried(m, *parties.at(id)));
  return complete;
}

/// Runs the protocols to their end; false when a round lacked messages.
template <typename P>
bool runAll(const std::map<int, std::shared_ptr<OpenFheCkksContext>>& parties,
            std::map<int, std::shared_ptr<P>>& protocols, std::vector<ProtocolMessage>* sent = nullptr)
{
  std::map<int, std::vector<ProtocolMessage>> inboxes;
  int rounds = protocols.begin()->second->getTotalNumberOfRounds();
  for (int r = 0; r < rounds; ++r)
    if (!runRound(parties, protocols, inboxes, sent))
      return false;
  return true;
}

using Parties = std::map<int, std::shared_ptr<OpenFheCkksContext>>;

/// Participants with the given roles, after key generation.
inline Parties keyedParties(const std::vector<int>& ids, const std::vector<int>& keyOwners, int initiator,
                            int aggregator, const HeConfigRequirement& r, std::vector<ProtocolMessage>* sent = nullptr)
{
  Parties parties;
  std::map<int, std::shared_ptr<InitProtocol>> protocols;
  for (int id : ids) {
    parties[id] = participant(id, keyOwners, initiator, aggregator, r);
    protocols[id] = std::make_shared<InitProtocol>(*parties[id]);
  }
  if (!runAll(parties, protocols, sent))
    throw std::runtime_error("key generation did not complete");
  return parties;
}

/// How a run of key generation ended for each participant.
struct KeyGenerationOutcome
{
  /// The participants whose protocol finished.
  std::set<int> finished;
  /// Per participant that refused a message or failed a round: the round and the
  /// error text.
  std::map<int, std::pair<int, std::string>> errors;
};

/// Changes the saved bytes of the message `sender` made for `receiver` to receive
/// on `round`, before it loads.
using BytesAlteration = std::function<void(int round, int sender, int receiver, std::string& bytes)>;
/// Changes that message once loaded.
using MessageAlteration = std::function<void(int round, int sender, int receiver, ProtocolMessage& message)>;

/// Runs key generation round by round, like runRound, but goes on past a
/// participant that refuses a message (at load or in its round) or fails a round:
/// that participant stops, and the others run as far as their messages allow.
inline KeyGenerationOutcome runKeyGeneration(const Parties& parties, std::map<int, std::shared_ptr<InitProtocol>>& init,
                                             const BytesAlteration& alterBytes = nullptr,
                                             const MessageAlteration& alterMessage = nullptr)
{
  KeyGenerationOutcome res;
  std::map<int, std::vector<ProtocolMessage>> inboxes;
  const int rounds = init.begin()->second->getTotalNumberOfRounds();
  for (int round = 1; round <= rounds; ++round) {
    std::map<int, std::vector<ProtocolMessage>> outboxes;
    for (auto& [id, p] : init) {
      if (res.errors.count(id) || !p->needsAnotherRound() || p->getCurrentRound() != round)
        continue;
      std::vector<ProtocolMessage> out;
      try {
        if (p->executeNextRound(out, inboxes[id]))
          outboxes[id] = out;
      } catch (const std::exception& e) {
        res.errors[id] = {round, e.what()};
      }
    }
    inboxes.clear();
    for (auto& [sender, out] : outboxes)
      for (const ProtocolMessage& m : out)
        for (auto& [id, p] : init) {
          if (id == sender || !p->isRole(m.getDestinationRole()) || res.errors.count(id))
            continue;
          std::stringstream saved;
          m.save(saved);
          std::string bytes = saved.str();
          if (alterBytes)
            alterBytes(round + 1, sender, id, bytes);
          ProtocolMessage loaded(*parties.at(id));
          try {
            std::istringstream in(bytes);
            loaded.load(in);
          } catch (const std::exception& e) {
            res.errors[id] = {round + 1, e.what()};
            continue;
          }
          if (alterMessage)
            alterMessage(round + 1, sender, id, loaded);
          inboxes[id].push_back(loaded);
        }
  }
  for (auto& [id, p] : init)
    if (!p->needsAnotherRound())
      res.finished.insert(id);
  return res;
}

/// Contexts and key-generation protocols of participants `ids`.
inline std::pair<Parties, std::map<int, std::shared_ptr<InitProtocol>>>
keyGeneration(const std::vector<int>& ids, const std::vector<int>& keyOwners, int initiator, int aggregator,
              const HeConfigRequirement& r)
{
  Parties parties;
  std::map<int, std::shared_ptr<InitProtocol>> init;
  for (int id : ids) {
    parties[id] = participant(id, keyOwners, initiator, aggregator, r);
    init[id] = std::make_shared<InitProtocol>(*parties[id]);
  }
  return {parties, init};
}

} // namespace norvanta::openfhetest

#endif
