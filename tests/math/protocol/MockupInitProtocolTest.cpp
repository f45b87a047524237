/*
 * Runs multi-party key generation between simulated participants in one process and checks roles,
 * message counts per round and which messages are refused. keyGeneration gives each participant
 * its own context and protocol; runRound then feeds the inboxes to executeNextRound and keeps the
 * output as bytes, and deliver loads those into the receivers' inboxes. Tests that need a bad
 * message stop at a chosen round and call executeNextRound directly. A refused batch must leave
 * the round and the shares kept so far as they were, which several tests prove by carrying on
 * afterwards.
 */
#include "math/protocol/MultiPartyHarness.h"
#include "base/TestHelpers.h"
#include "norvanta/math/protocol/InitProtocol.h"
#include "norvanta/math/protocol/impl/AbstractInitProtocol.h"
#include "norvanta/hebase/impl/AbstractProtocolMessage.h"

#include <gtest/gtest.h>

#include <functional>

using namespace norvanta;
using testutil::errorOf;
using testutil::startsWith;

namespace {

// Participants `ids` of the setup with key owners `owners`, each running key
// generation over its own context.
MultiPartyHarness keyGeneration(const std::vector<int>& ids, const std::vector<int>& owners,
                                int initiator, int aggregator)
{
  MultiPartyHarness h;
  for (int id : ids) {
    auto he = makeMockupParticipant(id, owners, initiator, aggregator);
    auto protocol = std::make_shared<InitProtocol>(*he);
    // The protocol works on the context by reference, so the entry holds both; he is declared
    // before protocol in Participant and is therefore released after it.
    h.participants.push_back({id, he, protocol, {}, {}});
  }
  return h;
}

} // namespace

TEST(MockupInitProtocolTest, AllParticipantsAgreeOnOneContextId)
{
  MultiPartyHarness h = keyGeneration({1, 2, 3}, {1, 2, 3}, 1, 3);
  const int initialId = h.get(1).he->getContextId();
  EXPECT_EQ(initialId, h.get(3).he->getContextId());
  EXPECT_EQ(h.get(1).protocol->getTotalNumberOfRounds(), AbstractInitProtocol::NUM_ROUNDS);
  EXPECT_EQ(h.get(1).protocol->getProtocolType(), PROTOCOL_INIT);
  EXPECT_EQ(h.get(3).protocol->getRoles(), (std::set<MultiPartyRole>{MP_KEY_OWNER, MP_AGGREGATOR}));

  // Round by round: the aggregator, itself a key owner, waits for the two others.
  EXPECT_TRUE(h.runRound());
  // One message is enough: it is addressed to the key owner role, which participants 2 and 3 both
  // hold, so deliver loads it into each of them.
  EXPECT_EQ(h.get(1).outbox.size(), 1u);
  h.deliver();
  EXPECT_TRUE(h.runRound());
  EXPECT_TRUE(h.get(3).outbox.empty()); // keeps its own share
  h.deliver();
  EXPECT_EQ(h.get(3).inbox.size(), 2u);
  EXPECT_TRUE(h.runAll());

  const int agreed = h.get(1).he->getContextId();
  for (int id : {1, 2, 3}) {
    EXPECT_EQ(h.get(id).he->getContextId(), agreed);
    EXPECT_FALSE(h.get(id).protocol->needsAnotherRound());
    // The counter stops one past the last round: with 8 rounds it reads 9 once no further round is
    // needed.
    EXPECT_EQ(h.get(id).protocol->getCurrentRound(), AbstractInitProtocol::NUM_ROUNDS + 1);
  }
  EXPECT_GE(agreed, 0);
}

TEST(MockupInitProtocolTest, EveryRoundSendsTheMessagesOfTheRealProtocol)
{
  // Per round, the number of messages each participant outputs: after the six
  // rounds that make the keys, the key owners send their check to the aggregator
  // (round 6), which passes it on to them (round 7), and everyone ends in round 8.
  struct Case
  {
    std::string name;
    std::vector<int> ids, owners;
    int initiator, aggregator;
    // Entry r belongs to round r + 1 and maps a participant id to its message count; an id left
    // out sends nothing.
    std::vector<std::map<int, size_t>> outputs;
  };
  for (const Case& c : std::vector<Case>{
           {"aggregator among the key owners",
            {1, 2, 3},
            {1, 2, 3},
            1,
            3,
            {{{1, 1}},
             {{1, 1}, {2, 1}},
             {{3, 1}},
             {{1, 1}, {2, 1}, {3, 1}},
             {{3, 1}},
             {{1, 1}, {2, 1}, {3, 1}},
             {{3, 1}},
             {}}},
           {"aggregator outside the key owners",
            {1, 2, 3, 4},
            {1, 2, 3},
            2,
            4,
            {{{2, 2}},
             {{1, 1}, {2, 1}, {3, 1}},
             {{4, 1}},
             {{1, 1}, {2, 1}, {3, 1}},
             {{4, 1}},
             {{1, 1}, {2, 1}, {3, 1}},
             {{4, 1}},
             {}}},
       }) {
    MultiPartyHarness h = keyGeneration(c.ids, c.owners, c.initiator, c.aggregator);
    ASSERT_EQ(c.outputs.size(), static_cast<size_t>(AbstractInitProtocol::NUM_ROUNDS)) << c.name;
    for (size_t r = 0; r < c.outputs.size(); ++r) {
      EXPECT_TRUE(h.runRound()) << c.name << ", round " << r + 1;
      for (int id : c.ids) {
        const auto it = c.outputs[r].find(id);
        // c is const, so the count is looked up with find instead of operator[]. In round 1 of the
        // second case, participant 2 is found with 2, while participants 1, 3 and 4 fall back to
        // 0.
        EXPECT_EQ(h.get(id).outbox.size(), it == c.outputs[r].end() ? 0u : it->second)
            << c.name << ", round " << r + 1 << ", participant " << id;
      }
      h.deliver();
    }
    for (int id : c.ids)
      EXPECT_FALSE(h.get(id).protocol->needsAnotherRound()) << c.name << ", participant " << id;
  }
}

TEST(MockupInitProtocolTest, AnAggregatorOutsideTheKeyOwnersGetsTheIdFromItsOwnMessage)
{
  MultiPartyHarness h = keyGeneration({1, 2, 3, 4}, {1, 2, 3}, 2, 4);
  EXPECT_EQ(h.get(4).protocol->getRoles(), std::set<MultiPartyRole>{MP_AGGREGATOR});
  h.runRound();
  EXPECT_EQ(h.get(2).outbox.size(), 2u); // to the key owners, and to the aggregator
  h.deliver();
  // Two messages went out but only one arrives: deliver passes over the one for the key owners,
  // because participant 4 does not hold that role.
  EXPECT_EQ(h.get(4).inbox.size(), 1u);
  EXPECT_EQ(h.get(4).inbox[0].getDestinationRole(), MP_AGGREGATOR);
  EXPECT_TRUE(h.runAll());
  for (int id : {1, 3, 4})
    EXPECT_EQ(h.get(id).he->getContextId(), h.get(2).he->getContextId());
}

TEST(MockupInitProtocolTest, TheInitiatorMustBeAKeyOwner)
{
  for (int id : {1, 2, 3}) {
    // Creating the context succeeds with initiator 3 outside owners 1 and 2; it is the protocol
    // constructor that throws, and on all three participants, not just on the initiator.
    auto he = makeMockupParticipant(id, {1, 2}, 3, 1);
    EXPECT_THROW(InitProtocol p(*he), std::invalid_argument) << id;
  }
  auto he = makeMockupParticipant(1, {1, 2}, 2, 1);
  EXPECT_NO_THROW(InitProtocol p(*he));
  auto notInitiating = makeMockupParticipant(2, {1, 3}, 5, 1);
  EXPECT_EQ(errorOf([&] { InitProtocol p(*notInitiating); }),
            "AbstractInitProtocol::AbstractInitProtocol - Initiator must be a key-owner.");
}

TEST(MockupInitProtocolTest, RefusesMessagesFromParticipantsNotExpected)
{
  MultiPartyHarness h = keyGeneration({1, 2, 3}, {1, 2, 3}, 1, 3);
  // Round 1 is run but not delivered: participant 2 stands at round 2 with an empty inbox, and the
  // initiator's message stays in its outbox for use further down.
  h.runRound();
  MultiPartyHarness::Participant& p2 = h.get(2);
  const int before = p2.he->getContextId();

  // Round 2 carries the context id: only the initiator may send it.
  ProtocolMessage forged(*h.get(3).he, PROTOCOL_INIT, MP_KEY_OWNER, 2);
  forged.getImpl().setContextId(12345);
  std::vector<ProtocolMessage> out;
  const std::string error = errorOf([&] {
    // The forged message passes through save and load so that it belongs to participant 2's own
    // context. Its role and round fit, so only its source can be the reason for the refusal.
    p2.protocol->executeNextRound(out, {MultiPartyHarness::load(p2, MultiPartyHarness::save(forged))});
  });
  EXPECT_TRUE(startsWith(error, "The given message is invalid: AbstractProtocol::"
                                "validateMessageSource - On round 2 a message to the KEY-OWNER "
                                "must come from the INITIATOR, and participant 3 is not the "
                                "INITIATOR"))
      << error;
  EXPECT_EQ(p2.he->getContextId(), before);
  EXPECT_EQ(p2.protocol->getCurrentRound(), 2);

  // A message sent to oneself, or one of the wrong round or role, is refused.
  const ProtocolMessage fromInitiator = MultiPartyHarness::load(p2, h.get(1).outbox[0]);
  MultiPartyHarness::Participant& p1 = h.get(1);
  const ProtocolMessage ownMessage = MultiPartyHarness::load(p1, p1.outbox[0]);
  EXPECT_TRUE(startsWith(errorOf([&] { p1.protocol->executeNextRound(out, {ownMessage}); }),
                         "The given message is invalid: AbstractProtocol::"
                         "validateMessageMetadata - The message was created by the participant"));
  ProtocolMessage wrongRound = fromInitiator;
  wrongRound.getImpl().setToBeReceivedOnRound(3);
  ProtocolMessage wrongRole = fromInitiator;
  wrongRole.getImpl().setDestinationRole(MP_AGGREGATOR);
  for (const ProtocolMessage* m : {&wrongRound, &wrongRole})
    EXPECT_FALSE(p2.protocol->isInputMessageValidForCurrentRound(*m));
  EXPECT_THROW(p2.protocol->executeNextRound(out, {wrongRole}), std::invalid_argument);
  EXPECT_TRUE(p2.protocol->isInputMessageValidForCurrentRound(fromInitiator));
  EXPECT_EQ(p2.protocol->getCurrentRound(), 2);
}

TEST(MockupInitProtocolTest, TheAggregatorTakesOneShareFromEachKeyOwner)
{
  // Participant 4 is configured, but is not a key owner.
  MultiPartyHarness h = keyGeneration({1, 2, 3}, {1, 2, 3}, 1, 3);
  // Two delivered rounds leave the aggregator at round 3 with the shares of participants 1 and 2.
  // Its own share was not sent, hence two and not three.
  const std::vector<ProtocolMessage> shares = h.inboxAfter(2, 3);
  ASSERT_EQ(shares.size(), 2u);
  MultiPartyHarness::Participant& aggregator = h.get(3);
  std::vector<ProtocolMessage> out;

  auto outsider = makeMockupParticipant(4, {1, 2, 3}, 1, 3);
  ProtocolMessage fromOutsider(*outsider, PROTOCOL_INIT, MP_AGGREGATOR, 3);
  std::string error = errorOf([&] {
    // A valid share goes in with the bad one on purpose. The batch is refused whole: had shares[0]
    // been retained, handing it over alone further down would fail as a duplicate.
    aggregator.protocol->executeNextRound(out, {shares[0], fromOutsider});
  });
  EXPECT_TRUE(startsWith(error, "The given message is invalid: AbstractProtocol::"
                                "validateMessageSource - On round 3 a message to the AGGREGATOR "
                                "must come from the KEY-OWNER, and participant 4 is not the "
                                "KEY-OWNER"))
      << error;

  error = errorOf([&] { aggregator.protocol->executeNextRound(out, {shares[0], shares[0]}); });
  EXPECT_TRUE(startsWith(error, "The given message is invalid: AbstractProtocol::"
                                "validateInputMessages - A second message from participant " +
                                    std::to_string(shares[0].getSourceParticipantId()) +
                                    " was received on round 3."))
      << error;
  EXPECT_EQ(aggregator.protocol->getCurrentRound(), 3);

  // Too few shares: the round waits, keeping the share, and the rest completes it.
  EXPECT_FALSE(aggregator.protocol->executeNextRound(out, {shares[0]}));
  EXPECT_EQ(aggregator.protocol->getCurrentRound(), 3);
  // The waiting round has kept shares[0] by now, so a duplicate is also caught across calls, not
  // just within one batch.
  EXPECT_THROW(aggregator.protocol->executeNextRound(out, {shares[0]}), std::invalid_argument);
  EXPECT_TRUE(aggregator.protocol->executeNextRound(out, {shares[1]}));
  EXPECT_EQ(aggregator.protocol->getCurrentRound(), 4);
}

TEST(MockupInitProtocolTest, MessagesHandedOverInTwoBatchesCompleteKeyGeneration)
{
  MultiPartyHarness h = keyGeneration({1, 2, 3}, {1, 2, 3}, 1, 3);
  // Each round, every participant first gets half of its messages, then the rest.
  while (h.needsAnotherRound()) {
    for (MultiPartyHarness::Participant& p : h.participants) {
      // Cleared before the skip below, because deliver would otherwise send a finished
      // participant's last output again.
      p.outbox.clear();
      if (!p.protocol->needsAnotherRound())
        continue;
      const std::vector<ProtocolMessage> inbox = std::move(p.inbox);
      p.inbox.clear();
      // Two messages split into 1 and 1. A single message gives 0 and 1 and an empty inbox 0 and
      // 0; then there is nothing to split, and one call below gets the whole inbox.
      const size_t half = inbox.size() / 2;
      std::vector<ProtocolMessage> first(inbox.begin(), inbox.begin() + half);
      std::vector<ProtocolMessage> rest(inbox.begin() + half, inbox.end());
      std::vector<ProtocolMessage> out;
      if (!first.empty() && !rest.empty()) {
        ASSERT_FALSE(p.protocol->executeNextRound(out, first));
      }
      ASSERT_TRUE(p.protocol->executeNextRound(out, first.empty() || rest.empty() ? inbox : rest));
      for (const ProtocolMessage& m : out)
        p.outbox.push_back(MultiPartyHarness::save(m));
    }
    h.deliver();
  }
  const int id = h.get(1).he->getContextId();
  for (MultiPartyHarness::Participant& p : h.participants) {
    EXPECT_FALSE(p.protocol->needsAnotherRound());
    EXPECT_EQ(p.he->getContextId(), id);
  }
}

TEST(MockupInitProtocolTest, AMessageOfAnotherGroupDoesNotLoad)
{
  MultiPartyHarness mine = keyGeneration({1, 2, 3}, {1, 2, 3}, 1, 3);
  MultiPartyHarness other = keyGeneration({1, 4, 5}, {1, 4, 5}, 1, 5);
  other.runRound();
  ASSERT_FALSE(other.get(1).outbox.empty());
  // Both groups are started by a participant 1, but their key owners differ. Loading itself
  // refuses the bytes, before a protocol sees the message.
  EXPECT_THROW(MultiPartyHarness::load(mine.get(2), other.get(1).outbox[0]), std::runtime_error);
}

TEST(MockupInitProtocolTest, AKeyOwnerWaitsForTheAggregatorInRoundFour)
{
  MultiPartyHarness h = keyGeneration({1, 2, 3}, {1, 2, 3}, 1, 3);
  // After three delivered rounds participant 2 stands at round 4, and its inbox holds the
  // aggregator's single message.
  const std::vector<ProtocolMessage> held = h.inboxAfter(3, 2);
  ASSERT_EQ(held.size(), 1u);
  const ProtocolMessage fromAggregator = held[0];
  MultiPartyHarness::Participant& p2 = h.get(2);
  std::vector<ProtocolMessage> out;
  EXPECT_THROW(p2.protocol->executeNextRound(out, {fromAggregator, fromAggregator}),
               std::invalid_argument);
  // The refused pair left nothing behind: with an empty batch the round is still waiting, which
  // gives false and no output rather than an error.
  EXPECT_FALSE(p2.protocol->executeNextRound(out, {}));
  EXPECT_TRUE(out.empty());
}

TEST(MockupInitProtocolTest, OnlyKeyOwnersAndTheAggregatorTakePart)
{
  // Participant 4 is neither: it would never learn the agreed id, so it is told at once.
  MultiPartyHarness h = keyGeneration({1, 2, 3, 4}, {1, 2, 3}, 1, 3);
  // Construction succeeds without a role; the refusal comes from the first executeNextRound. It is
  // called directly here, since the exception would leave runRound halfway through the
  // participants.
  EXPECT_TRUE(h.get(4).protocol->getRoles().empty());
  const int before = h.get(4).he->getContextId();
  std::vector<ProtocolMessage> out;
  EXPECT_EQ(errorOf([&] { h.get(4).protocol->executeNextRound(out, {}); }),
            "AbstractInitProtocol - participant 4 is neither a key owner nor the aggregator, "
            "so it takes no part in key generation");
  EXPECT_EQ(h.get(4).he->getContextId(), before);
  EXPECT_EQ(h.get(4).protocol->getCurrentRound(), 1);
}

TEST(MockupInitProtocolTest, EveryMessageIsBoundToTheRunTheInitiatorStarted)
{
  MultiPartyHarness h = keyGeneration({1, 2, 3}, {1, 2, 3}, 1, 3);
  h.runRound();
  h.deliver();
  // The run id travels with the context id: every participant takes it in round 2.
  h.runRound();
  const uint64_t run = h.get(1).protocol->getRunId();
  EXPECT_NE(run, 0u);
  for (int id : {2, 3})
    EXPECT_EQ(h.get(id).protocol->getRunId(), run) << id;
  h.deliver();
  MultiPartyHarness::Participant& aggregator = h.get(3);
  // A copy, because the inbox must still hold the untouched shares when runAll continues the run
  // at the end.
  const std::vector<ProtocolMessage> shares = aggregator.inbox;
  ASSERT_EQ(shares.size(), 2u);

  const std::string head = "The given message is invalid: AbstractProtocol::validateRunBinding - ";
  const std::vector<std::function<void(ProtocolMessage&)>> rewrites = {
      [](ProtocolMessage& m) {
        // Participants 1 and 2 are both key owners, so the new source still has the right role.
        // The binding keeps naming the real maker, and that mismatch is what gets reported.
        m.getImpl().setSourceParticipantId(m.getSourceParticipantId() == 1 ? 2 : 1);
      },
      [](ProtocolMessage& m) {
        RunBinding b = m.getImpl().getRunBinding();
        // Flipping the lowest bit gives a run id that differs from the real one, whatever its
        // value.
        b.runId ^= 1;
        m.getImpl().setRunBinding(b);
      },
  };
  const std::vector<std::string> errors = {"The message was made by participant ",
                                           "The message belongs to another run of the protocol"};
  std::vector<ProtocolMessage> out;
  for (size_t i = 0; i < rewrites.size(); ++i) {
    ProtocolMessage bad = shares[1];
    rewrites[i](bad);
    const std::string error =
        errorOf([&] { aggregator.protocol->executeNextRound(out, {shares[0], bad}); });
    EXPECT_TRUE(startsWith(error, head + errors[i]))
        << i;
    EXPECT_EQ(aggregator.protocol->getCurrentRound(), 3) << i;
  }
  // This succeeds only if the refused batches kept nothing: shares[0] was in both of them, and a
  // retained one would now make the inbox's share a duplicate.
  EXPECT_TRUE(h.runAll());
  for (int id : {1, 2, 3})
    EXPECT_EQ(h.get(id).he->getContextId(), h.get(1).he->getContextId()) << id;
}
