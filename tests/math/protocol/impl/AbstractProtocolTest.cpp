/*
 * Exercises the round counter, message checks, role rules and run binding that AbstractProtocol
 * provides, through a small subclass whose rounds do nothing but count themselves. The fixture
 * holds participant 2's context and a protocol built on it, and messageFrom builds the incoming
 * messages as another participant would send them. Most checks hand such a message to the
 * protocol, compare the complete error text, and then look at the round number and the count of
 * executed rounds. Order matters: a message is accepted only in the round it names, so tests first
 * run rounds with empty input to reach the one they need.
 */
#include "math/protocol/impl/FakeMultiPartyContext.h"
#include "base/TestHelpers.h"
#include "norvanta/hebase/ProtocolMessage.h"
#include "norvanta/math/protocol/impl/AbstractProtocol.h"
#include "norvanta/hebase/impl/AbstractProtocolMessage.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

using namespace norvanta;
using testutil::errorOf;

namespace {

// Three rounds; round 2 is for key owners from the initiator, round 3 for the
// aggregator from the key owners.
class TestProtocol : public AbstractProtocol
{
public:
  // The base constructor reads the roles from the context and throws for one that is not
  // multi-party. The total of 3 set here makes rounds 1 to 3 valid, and a current round of 4 means
  // finished.
  explicit TestProtocol(const HeContext& he) : AbstractProtocol(he)
  {
    setProtocolType(PROTOCOL_INIT);
    setTotalNumberOfRounds(3);
  }

  using AbstractProtocol::addRole;
  using AbstractProtocol::removeAllTempRoles;
  using AbstractProtocol::removeRole;
  using AbstractProtocol::sendMessageToMyself;
  using AbstractProtocol::setRunId;

  // Lets a test tell an executed round from a refused one: it grows only when the base class has
  // accepted the input and called executeRound.
  int roundsRun = 0;

protected:
  // Ignores its messages, so whatever the tests see refused was refused by the base class. The
  // true returned here is what executeNextRound hands back to its caller.
  bool executeRound(int, std::vector<ProtocolMessage>&, const std::vector<ProtocolMessage>&) override
  {
    ++roundsRun;
    return true;
  }

  // The base class asks this who may send to a role in a round. An empty result means that no
  // message to that role is expected then: for round 2 and MP_AGGREGATOR it is empty, and such a
  // message is refused.
  std::optional<MultiPartyRole> expectedSourceRole(int round, MultiPartyRole dest) const override
  {
    if (round == 2 && dest == MP_KEY_OWNER)
      return MP_INITIATOR;
    if (round == 3 && dest == MP_AGGREGATOR)
      return MP_KEY_OWNER;
    return std::nullopt;
  }
};

// Must not be 0, because a binding with run id 0 counts as carrying none.
const uint64_t RUN = 0x5eed;

// A message as participant `source` of the same setup would send it in run RUN.
ProtocolMessage messageFrom(int source, ProtocolType type, MultiPartyRole dest, int round)
{
  // Built once and kept until the program ends, so the messages do not outlive the context they
  // were made from. It belongs to participant 0, but has the fixture's key owners, initiator and
  // aggregator, which gives it the same context id as the fixture's context; the group check
  // depends on that.
  static auto other = makeFakeParticipant(0, {1, 2, 3, 5}, 1, 3);
  ProtocolMessage m(*other, type, dest, round);
  // The constructor takes the source from the context, here 0, so it is overwritten. The binding
  // must then name the same participant, or the message is refused as made by one and sent by
  // another.
  m.getImpl().setSourceParticipantId(source);
  RunBinding binding;
  binding.runId = RUN;
  binding.groupContextId = other->getContextId();
  binding.madeBy = source;
  binding.madeForRound = round;
  m.getImpl().setRunBinding(binding);
  return m;
}

class AbstractProtocolTest : public ::testing::Test
{
protected:
  // Participant 2: a key owner; 1 initiates, 3 aggregates; 9 is outside.
  std::shared_ptr<FakeMultiPartyContext> he = makeFakeParticipant(2, {1, 2, 3, 5}, 1, 3);
  // Declared after he because members are initialised in declaration order and this one is built
  // from *he.
  TestProtocol p{*he};
};

} // namespace

TEST_F(AbstractProtocolTest, RunsItsRoundsAndThenRefusesAnother)
{
  EXPECT_EQ(p.getRoles(), std::set<MultiPartyRole>{MP_KEY_OWNER});
  std::vector<ProtocolMessage> out;
  for (int round = 1; round <= 3; ++round) {
    EXPECT_TRUE(p.needsAnotherRound());
    EXPECT_EQ(p.getCurrentRound(), round);
    // Empty input is accepted even in round 2, where a key owner expects the initiator's message:
    // the base class checks the messages it gets, not whether some are absent.
    EXPECT_TRUE(p.executeNextRound(out, {}));
  }
  EXPECT_FALSE(p.needsAnotherRound());
  // The counter stops one past the total, 3 + 1 = 4, and that value appears in the error below.
  EXPECT_EQ(p.getCurrentRound(), 4);
  EXPECT_EQ(errorOf([&] { p.executeNextRound(out, {}); }),
            "The current round number is out of range. The protocol has already finished or an "
            "unexpected error occurred. Current round number: 4, total number of rounds in the "
            "protocol: 3");
  EXPECT_EQ(p.roundsRun, 3);
  p.resetProtocol();
  EXPECT_EQ(p.getCurrentRound(), 1);
}

TEST_F(AbstractProtocolTest, ConstructionNeedsAMultiPartyContext)
{
  // This type does offer a multi-party backend; what it lacks is a multi-party configuration in
  // its requirement, and that is what the constructor refuses.
  FakeMultiPartyContext single;
  single.init(HeConfigRequirement());
  EXPECT_EQ(errorOf([&] { TestProtocol t(single); }), "This HE context is not multi-party");

  auto initiator = makeFakeParticipant(1, {1, 2}, 1, 7);
  EXPECT_EQ(TestProtocol(*initiator).getRoles(),
            (std::set<MultiPartyRole>{MP_KEY_OWNER, MP_INITIATOR}));
  // Participant 7 is the configured aggregator and still starts with no role. Construction grants
  // only the key owner and initiator roles; the aggregator role has to be added.
  auto outsider = makeFakeParticipant(7, {1, 2}, 1, 7);
  EXPECT_TRUE(TestProtocol(*outsider).getRoles().empty());
}

TEST_F(AbstractProtocolTest, RefusesInvalidMessagesInOrderWithTheirTexts)
{
  std::vector<ProtocolMessage> out;
  p.executeNextRound(out, {}); // now round 2
  // Needed for the message to the aggregator below: without this role it would be refused for its
  // destination role and never reach the source check.
  p.addRole(MP_AGGREGATOR);
  const std::string head = "The given message is invalid: ";
  const auto meta = [](const ProtocolMessage& m) { return m.getMetadataAsString(false); };

  // Its own message is refused first, whatever else is wrong with it.
  ProtocolMessage own = messageFrom(2, PROTOCOL_DECRYPT, MP_CIPHERTEXT_HOLDER, 9);
  EXPECT_EQ(errorOf([&] { p.validateInputMessage(own); }),
            head +
                "AbstractProtocol::validateMessageMetadata - The message was created by the "
                "participant of this protocol. It should not receive it." +
                meta(own));

  // Only the type is wrong; with PROTOCOL_INIT this would be the message accepted further down.
  ProtocolMessage type = messageFrom(1, PROTOCOL_DECRYPT, MP_KEY_OWNER, 2);
  EXPECT_EQ(errorOf([&] { p.validateInputMessage(type); }),
            head +
                "AbstractProtocol::validateMessageMetadata - The protocol type of the message does "
                "not match the protocol type of the protocol. Protocol type of message: DECRYPT, "
                "protocol type of the protocol: INIT" +
                meta(type));

  // No sender is expected for this role on round 2 either, so getting the role text shows that
  // roles are checked before sources.
  ProtocolMessage role = messageFrom(1, PROTOCOL_INIT, MP_CIPHERTEXT_HOLDER, 2);
  EXPECT_EQ(errorOf([&] { p.validateInputMessage(role); }),
            head +
                "The destination role of the message does not match the roles of the current "
                "participant. Message destination role: CIPHERTEXT-HOLDER, roles of the current "
                "participant: KEY-OWNER; AGGREGATOR" +
                meta(role));

  ProtocolMessage round = messageFrom(1, PROTOCOL_INIT, MP_KEY_OWNER, -3);
  EXPECT_EQ(errorOf([&] { p.validateInputMessage(round); }),
            head +
                "The round number in which this message is to be received by the destination "
                "does not match the current round number. The message should be received on "
                "round: -3, the current round number:2" +
                meta(round));

  // A role the participant holds, but to which nothing is sent on this round.
  ProtocolMessage unexpected = messageFrom(1, PROTOCOL_INIT, MP_AGGREGATOR, 2);
  EXPECT_EQ(errorOf([&] { p.validateInputMessage(unexpected); }),
            head + "AbstractProtocol::validateMessageSource - No message to the AGGREGATOR is "
                   "expected on round 2." +
                meta(unexpected));

  // Participant 5 is a key owner of the group, but the configuration names 1 as initiator, so
  // membership alone is not enough.
  ProtocolMessage notInitiator = messageFrom(5, PROTOCOL_INIT, MP_KEY_OWNER, 2);
  EXPECT_EQ(errorOf([&] { p.validateInputMessage(notInitiator); }),
            head + "AbstractProtocol::validateMessageSource - On round 2 a message to the "
                   "KEY-OWNER must come from the INITIATOR, and participant 5 is not the "
                   "INITIATOR in the multi-party configuration." +
                meta(notInitiator));

  // The same refusals through both entry points: one throws, the other turns the failure into
  // false.
  for (const ProtocolMessage* m : {&own, &type, &role, &round, &unexpected, &notInitiator}) {
    EXPECT_THROW(p.validateInputMessage(*m), std::invalid_argument);
    EXPECT_FALSE(p.isInputMessageValidForCurrentRound(*m));
  }
  ProtocolMessage good = messageFrom(1, PROTOCOL_INIT, MP_KEY_OWNER, 2);
  EXPECT_TRUE(p.isInputMessageValidForCurrentRound(good));

  // A refused input leaves the round where it was.
  EXPECT_THROW(p.executeNextRound(out, {good, notInitiator}), std::invalid_argument);
  EXPECT_EQ(p.getCurrentRound(), 2);
  // Still 1, from the round run at the start: the whole list is checked before executeRound is
  // called, so the valid first message has no effect.
  EXPECT_EQ(p.roundsRun, 1);
}

TEST_F(AbstractProtocolTest, AcceptsOneMessagePerParticipantAndRound)
{
  std::vector<ProtocolMessage> out;
  p.executeNextRound(out, {});
  p.executeNextRound(out, {messageFrom(1, PROTOCOL_INIT, MP_KEY_OWNER, 2)});
  // The configuration names participant 3 as aggregator, but destination roles are checked against
  // the protocol's own role set, so participant 2 can take the part here.
  p.addRole(MP_AGGREGATOR);
  // Round 3: shares from key owners only, once each.
  ProtocolMessage from1 = messageFrom(1, PROTOCOL_INIT, MP_AGGREGATOR, 3);
  ProtocolMessage from9 = messageFrom(9, PROTOCOL_INIT, MP_AGGREGATOR, 3);
  EXPECT_EQ(errorOf([&] { p.validateInputMessage(from9); }),
            "The given message is invalid: AbstractProtocol::"
            "validateMessageSource - On round 3 a message to the AGGREGATOR must come from the "
            "KEY-OWNER, and participant 9 is not the KEY-OWNER in the multi-party "
            "configuration." +
                from9.getMetadataAsString(false));
  // Each copy is valid alone; the duplicate shows only when the list is checked as a whole.
  EXPECT_EQ(errorOf([&] { p.validateInputMessages({from1, from1}); }),
            "The given message is invalid: AbstractProtocol::"
            "validateInputMessages - A second message from participant 1 was received on round "
            "3. Only one message per participant and round is accepted." +
                from1.getMetadataAsString(false));
  // Key owner 3 is absent and the list still passes. Completeness is checked separately, by
  // validateMessagesFromAllKeyOwners.
  EXPECT_NO_THROW(p.validateInputMessages({from1, messageFrom(5, PROTOCOL_INIT, MP_AGGREGATOR, 3)}));
}

TEST_F(AbstractProtocolTest, RefusesAMessageBoundToAnotherSenderRoundGroupOrRun)
{
  std::vector<ProtocolMessage> out;
  p.executeNextRound(out, {}); // now round 2, expecting the initiator
  const ProtocolMessage good = messageFrom(1, PROTOCOL_INIT, MP_KEY_OWNER, 2);
  const std::string head = "The given message is invalid: AbstractProtocol::validateRunBinding - ";
  // One field of a valid binding is changed per case, so the error can come only from that field.
  struct Case
  {
    std::function<void(RunBinding&)> rewrite;
    std::string error;
  };
  // The fixture's own id, although the messages are bound with the id of the helper's context; the
  // two are equal.
  const int group = he->getContextId();
  const std::vector<Case> cases = {
      {[](RunBinding& b) { b.madeBy = 5; },
       "The message was made by participant 5 and is sent under the id of participant 1."},
      {[](RunBinding& b) { b.madeForRound = 4; },
       "The message was made for round 4 and is resent for round 2."},
      {[](RunBinding& b) { b.groupContextId ^= 1; },
       "The message belongs to another group: it was made under context id " +
           std::to_string(group ^ 1) + ", and this participant's context id is " +
           std::to_string(group) + "."},
      {[](RunBinding& b) { b.runId = 0; }, "The message carries no run id."},
  };
  for (const Case& c : cases) {
    // Works on a copy, so that good stays valid for the later cases and for the run id checks
    // after the loop.
    ProtocolMessage bad = good;
    RunBinding binding = bad.getImpl().getRunBinding();
    c.rewrite(binding);
    bad.getImpl().setRunBinding(binding);
    EXPECT_EQ(errorOf([&] { p.executeNextRound(out, {bad}); }),
              head + c.error + bad.getMetadataAsString(false));
    EXPECT_EQ(p.getCurrentRound(), 2);
  }

  // Any run is taken while the participant has none; once it has one, only that.
  EXPECT_TRUE(p.isInputMessageValidForCurrentRound(good));
  // RUN is 24301 in decimal, so the error names 24301 for the message and 24302 for this run.
  p.setRunId(RUN + 1);
  EXPECT_EQ(errorOf([&] { p.executeNextRound(out, {good}); }),
            head + "The message belongs to another run of the protocol: its run id is " +
                std::to_string(RUN) + ", and this run's is " + std::to_string(RUN + 1) + "." +
                good.getMetadataAsString(false));
  // Five calls were refused by now, four in the loop and one above, and none of them executed a
  // round.
  EXPECT_EQ(p.roundsRun, 1);
  p.setRunId(RUN);
  EXPECT_TRUE(p.executeNextRound(out, {good}));
  p.resetProtocol();
  // Reset drops the run id too, so the next run is not tied to the old one.
  EXPECT_EQ(p.getRunId(), 0u);
}

TEST_F(AbstractProtocolTest, CountsMessagesAndMissingKeyOwners)
{
  const ProtocolMessage m3 = messageFrom(3, PROTOCOL_INIT, MP_AGGREGATOR, 3);
  // Only the number counts here: fewer than expected gives false, the exact number true, more
  // throws. The same message repeated three times is enough.
  EXPECT_FALSE(p.validateNumMessages(3, {m3, m3}));
  EXPECT_TRUE(p.validateNumMessages(3, {m3, m3, m3}));
  EXPECT_EQ(errorOf([&] { p.validateNumMessages(3, {m3, m3, m3, m3}); }),
            "AbstractProtocol::validateNumMessages - too many input messages received. "
            "Expected: 3, received: 4");

  // The participant does not wait for itself: of key owners 1, 2, 3 and 5, it leaves out 2, has 3,
  // and reports 1 and 5.
  EXPECT_EQ(errorOf([&] { p.validateMessagesFromAllKeyOwners({m3}); }),
            "AbstractProtocol::validateMessagesFromAllKeyOwners - The input messages does not "
            "contain messages from all other key-owners. Missing key-owners: 1, 5");
  EXPECT_NO_THROW(p.validateMessagesFromAllKeyOwners(
      {m3, messageFrom(1, PROTOCOL_INIT, MP_AGGREGATOR, 3),
       messageFrom(5, PROTOCOL_INIT, MP_AGGREGATOR, 3)}));

  auto outsider = makeFakeParticipant(9, {1, 2}, 1, 9);
  TestProtocol q(*outsider);
  // For a participant that owns no key there is no own share to leave out, so both key owners are
  // missing and the text says all instead of all other.
  EXPECT_EQ(errorOf([&] { q.validateMessagesFromAllKeyOwners({}); }),
            "AbstractProtocol::validateMessagesFromAllKeyOwners - The input messages does not "
            "contain messages from all key-owners. Missing key-owners: 1, 2");
}

TEST_F(AbstractProtocolTest, RoleRules)
{
  EXPECT_EQ(errorOf([&] { p.removeRole(MP_KEY_OWNER); }),
            "AbstractProtocol::removeRole - cannot remove key-owner role.");
  p.addRole(MP_CIPHERTEXT_HOLDER);
  p.addRole(MP_PLAINTEXT_AGGREGATOR);
  p.addRole(MP_INITIATOR);
  // Drops the ciphertext holder and plaintext aggregator roles. The initiator role stays, even
  // though it was added by hand and the configuration names participant 1.
  p.removeAllTempRoles();
  EXPECT_EQ(p.getRoles(), (std::set<MultiPartyRole>{MP_KEY_OWNER, MP_INITIATOR}));

  auto outsider = makeFakeParticipant(9, {1, 2}, 1, 9);
  TestProtocol q(*outsider);
  // Removing a role that is not held does nothing; the refusal above applies to participants that
  // do own a key.
  EXPECT_NO_THROW(q.removeRole(MP_KEY_OWNER));
  EXPECT_EQ(errorOf([&] { q.addRole(MP_INITIATOR); }),
            "AbstractProtocol::addRole - the participant is not a key-owner and therefore cannot "
            "be the initiator.");
  EXPECT_EQ(errorOf([&] { q.addRole(MP_PLAINTEXT_AGGREGATOR); }),
            "AbstractProtocol::addRole - plaintext-aggregator which is a non-key-owner is not "
            "supported.");
  EXPECT_TRUE(q.getRoles().empty());
}

TEST_F(AbstractProtocolTest, MessagesToMyselfUntilReset)
{
  // Built from the fixture's own context, so the source is 2 without being overwritten.
  ProtocolMessage m(*he, PROTOCOL_INIT, MP_AGGREGATOR, 3);
  EXPECT_EQ(m.getSourceParticipantId(), 2);
  // Without a round argument the message is stored under the round it names, 3, although the
  // protocol is still in round 1.
  p.sendMessageToMyself(m);
  EXPECT_TRUE(p.existsMessageFromMyself(3));
  EXPECT_EQ(p.receiveMessageFromMyself(3).getToBeReceivedOnRound(), 3);
  // The message was just received, yet its place is still taken: receiving does not remove it.
  EXPECT_EQ(errorOf([&] { p.sendMessageToMyself(m); }),
            "AbstractProtocol::sendMessageToMyself - there is already exist a message from the "
            "participant to itself for the given round.");
  // The values just outside the valid rounds 1 to 3. The round passed in is the one checked, not
  // the message's own.
  for (int bad : {0, 4})
    EXPECT_EQ(errorOf([&] { p.sendMessageToMyself(m, bad); }),
              "AbstractProtocol::sendMessageToMyself - round number is invalid.");
  const std::string missing = "AbstractProtocol::receiveMessageFromMyself - there doesn't exist a "
                              "message from the participant to itself for the current round.";
  // Without an argument the current round is used, which is 1, while the stored message waits for
  // round 3.
  EXPECT_EQ(errorOf([&] { p.receiveMessageFromMyself(); }), missing);
  EXPECT_EQ(errorOf([&] { p.receiveMessageFromMyself(2); }), missing);

  // A second run stores its messages again.
  p.resetProtocol();
  EXPECT_FALSE(p.existsMessageFromMyself(3));
  EXPECT_NO_THROW(p.sendMessageToMyself(m, 3));
}

TEST_F(AbstractProtocolTest, ReportsItsState)
{
  EXPECT_EQ(p.toString(VERBOSITY_NONE), "");
  EXPECT_EQ(p.toString(VERBOSITY_LOW), "Protocol:\nCurrent round: 1 out of 3\n\n");
  p.addRole(MP_AGGREGATOR);
  std::ostringstream out;
  p.debugPrint("Mine", VERBOSITY_REGULAR, out);
  // Roles are joined by a comma here, but by a semicolon in the error for a wrong destination
  // role.
  EXPECT_EQ(out.str(), "Mine\nCurrent round: 1 out of 3\nProtocol type: INIT\nParticipant roles: "
                       "KEY-OWNER, AGGREGATOR\nParticipant ID: 2\n\n");
  std::vector<ProtocolMessage> msgs;
  for (int i = 0; i < 3; ++i)
    p.executeNextRound(msgs, {});
  EXPECT_EQ(p.toString(VERBOSITY_LOW), "Protocol:\nCurrent round: the protocol already finished\n\n");

  EXPECT_EQ(protocolTypeToString(PROTOCOL_DECRYPT), "DECRYPT");
  // A value outside the enum gets a fallback name instead of an exception, so it can still be
  // printed; roles behave the same way below.
  EXPECT_EQ(protocolTypeToString(static_cast<ProtocolType>(7)),
            "INVALID-PROTOCOL-TYPE");
  EXPECT_EQ(protocolRoleToString(MP_PLAINTEXT_AGGREGATOR), "PLAINTEXT-AGGREGATOR");
  EXPECT_EQ(protocolRoleToString(static_cast<MultiPartyRole>(-1)),
            "INVALID-ROLE-TYPE");
}
