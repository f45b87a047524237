/*
 * Runs the multi-party decryption protocol among mockup participants, each with its own context.
 * In round 1 the ciphertext holder sends its input to the key owners, in round 2 they turn it into
 * shares, and in round 3 the plaintext aggregator combines the shares into the output. The tests
 * drive whole runs through a harness, or stop between rounds to hand a participant missing,
 * altered, repeated or replayed messages. A refused message must leave the participant in its
 * round, so that the genuine messages still complete the run.
 */
#include "math/protocol/MultiPartyHarness.h"
#include "base/TestHelpers.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/math/protocol/DecryptProtocol.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/math/protocol/InitProtocol.h"
#include "norvanta/hebase/impl/AbstractProtocolMessage.h"
#include "norvanta/hebase/mockup/MockupProtocolMessage.h"

#include <gtest/gtest.h>

#include <functional>

using namespace norvanta;
using testutil::errorOf;
using testutil::startsWith;

namespace {

void expectNear(const std::vector<double>& actual, const std::vector<double>& expected)
{
  // The size check ends this helper on a mismatch, which keeps the loop from reading past the end
  // of actual; the calling test goes on.
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_NEAR(actual[i], expected[i], 1e-6) << i;
}

// Key owners 1, 2, 3; initiator 1; aggregator 3; participant 4 is in the setup but
// holds no key share. Every participant has a decryption protocol with plaintext
// aggregator 3.
class MockupDecryptProtocolTest : public ::testing::Test
{
protected:
  MultiPartyHarness h;
  const std::vector<double> values = {1.5, -2, 3.25, 0, 7, 8, -9, 10};

  void SetUp() override
  {
    for (int id : {1, 2, 3, 4})
      h.participants.push_back({id, makeMockupParticipant(id, {1, 2, 3}, 1, 3), nullptr, {}, {}});
    startDecryption();
  }

  // Gives each participant a new protocol object on its existing context, so keys and context ids
  // agreed on earlier stay in place.
  void startDecryption()
  {
    for (auto& p : h.participants) {
      p.protocol = std::make_shared<DecryptProtocol>(*p.he);
      decryptOf(p).setPlaintextAggregatorId(3);
    }
  }

  // Encrypts in the holder's own context, because setInput refuses a tile that belongs to another
  // one.
  CTile encrypt(int holder, const std::vector<double>& v)
  {
    CTile c(*h.get(holder).he);
    Encoder(*h.get(holder).he).encodeEncrypt(c, v);
    return c;
  }
};

} // namespace

TEST_F(MockupDecryptProtocolTest, TheKeyOwnersDecryptForThePlaintextAggregatorAndRunAgain)
{
  // The key owners first agree on their keys and context id.
  h.participants.pop_back();
  // Participant 4 was dropped as it is not a key owner, and the others get the key protocol in
  // place of the decryption protocol from SetUp.
  for (auto& p : h.participants)
    p.protocol = std::make_shared<InitProtocol>(*p.he);
  ASSERT_TRUE(h.runAll());
  const int agreed = h.get(1).he->getContextId();
  for (int id : {2, 3})
    EXPECT_EQ(h.get(id).he->getContextId(), agreed);
  // The key agreement is finished; the decryption objects are created again on the contexts that
  // now share an id.
  startDecryption();

  decryptOf(h.get(2)).setInput(encrypt(2, values));
  // No role was assigned by hand: setting the input is what makes participant 2 the ciphertext
  // holder.
  EXPECT_TRUE(h.get(2).protocol->isRole(MP_CIPHERTEXT_HOLDER));
  EXPECT_TRUE(h.runAll());
  expectNear(decryptOf(h.get(3)).getOutputVectorDouble(), values);
  // The other key owners finish the run too, but their output is empty.
  for (int id : {1, 2})
    EXPECT_TRUE(decryptOf(h.get(id)).getOutputVectorDouble().empty()) << id;

  // A second run on the same objects, with another holder.
  const std::vector<double> second = {4, 3, 2, 1, 0, -1, -2, -3};
  // A reset takes away the holder role, and the aggregator is named again before the next run.
  for (auto& p : h.participants) {
    p.protocol->resetProtocol();
    EXPECT_FALSE(p.protocol->isRole(MP_CIPHERTEXT_HOLDER));
    decryptOf(p).setPlaintextAggregatorId(3);
  }
  // After the reset, asking for the output throws instead of returning the values of the first
  // run.
  EXPECT_THROW(decryptOf(h.get(3)).getOutputVectorDouble(), std::runtime_error);
  decryptOf(h.get(1)).setInput(encrypt(1, second));
  EXPECT_TRUE(h.runAll());
  expectNear(decryptOf(h.get(3)).getOutputVectorDouble(), second);
}

TEST_F(MockupDecryptProtocolTest, AHolderOutsideTheKeyOwnersGetsItsCiphertextDecrypted)
{
  // Participant 4 owns no key share, yet its ciphertext can be decrypted, since the holder only
  // has to supply the input.
  decryptOf(h.get(4)).setInput(encrypt(4, values));
  EXPECT_TRUE(h.runAll());
  expectNear(decryptOf(h.get(3)).getOutputVectorDouble(), values);
}

TEST_F(MockupDecryptProtocolTest, ThePlaintextAggregatorTakesOneShareFromEachKeyOwner)
{
  decryptOf(h.get(2)).setInput(encrypt(2, values));
  // Two rounds bring the shares of participants 1 and 2 into the inbox of participant 3. It is a
  // key owner itself, but its own share does not arrive as a message.
  const std::vector<ProtocolMessage> shares = h.inboxAfter(2, 3);
  ASSERT_EQ(shares.size(), 2u);
  MultiPartyHarness::Participant& aggregator = h.get(3);
  std::vector<ProtocolMessage> out;

  ProtocolMessage fromOutsider(*h.get(4).he, PROTOCOL_DECRYPT, MP_PLAINTEXT_AGGREGATOR, 3);
  const ProtocolMessage loaded =
      MultiPartyHarness::load(aggregator, MultiPartyHarness::save(fromOutsider));
  // One genuine share comes along, so the outsider's message is the only reason for the refusal.
  std::string error = errorOf([&] { aggregator.protocol->executeNextRound(out, {shares[0], loaded}); });
  EXPECT_TRUE(startsWith(error, "The given message is invalid: AbstractProtocol::"
                                "validateMessageSource - On round 3 a message to the "
                                "PLAINTEXT-AGGREGATOR must come from the KEY-OWNER, and "
                                "participant 4 is not the KEY-OWNER"))
      << error;

  // The number of messages is right here, but both come from the same participant.
  error = errorOf([&] { aggregator.protocol->executeNextRound(out, {shares[1], shares[1]}); });
  EXPECT_TRUE(startsWith(error, "The given message is invalid: AbstractProtocol::"
                                "validateInputMessages - A second message from participant"))
      << error;
  // Both refusals left the aggregator in round 3 without output, so the correct pair of shares is
  // still accepted below.
  EXPECT_EQ(aggregator.protocol->getCurrentRound(), 3);
  EXPECT_TRUE(decryptOf(aggregator).getOutputVectorDouble().empty());

  EXPECT_TRUE(aggregator.protocol->executeNextRound(out, shares));
  expectNear(decryptOf(aggregator).getOutputVectorDouble(), values);
}

TEST_F(MockupDecryptProtocolTest, RoundTwoNeedsTheInputFromAMessageOfItsRound)
{
  decryptOf(h.get(2)).setInput(encrypt(2, values));
  // One round and a delivery bring the hand-over of participant 2 to participant 1, which now
  // stands before round 2.
  h.runRound();
  h.deliver();
  MultiPartyHarness::Participant& p1 = h.get(1);
  ASSERT_EQ(p1.inbox.size(), 1u);
  std::vector<ProtocolMessage> out;

  // The genuine hand-over with one field changed each time: the destination role, or the round it
  // is meant for. Either one is enough for a refusal.
  ProtocolMessage wrongRole = p1.inbox[0];
  wrongRole.getImpl().setDestinationRole(MP_PLAINTEXT_AGGREGATOR);
  ProtocolMessage wrongRound = p1.inbox[0];
  wrongRound.getImpl().setToBeReceivedOnRound(3);
  for (const ProtocolMessage* m : {&wrongRole, &wrongRound})
    EXPECT_THROW(p1.protocol->executeNextRound(out, {*m}), std::invalid_argument);

  // Bound to this run, as its holder would send it, but without the ciphertext.
  ProtocolMessage empty(*h.get(4).he, PROTOCOL_DECRYPT, MP_KEY_OWNER, 2);
  // The binding is borrowed from the genuine hand-over, with the maker set to participant 4 to
  // match the real sender. The message then gets past the binding checks, and the missing
  // ciphertext is what is reported.
  RunBinding binding = p1.inbox[0].getImpl().getRunBinding();
  binding.madeBy = 4;
  empty.getImpl().setRunBinding(binding);
  const ProtocolMessage loaded = MultiPartyHarness::load(p1, MultiPartyHarness::save(empty));
  EXPECT_EQ(errorOf([&] { p1.protocol->executeNextRound(out, {loaded}); }),
            "The given message is invalid: The message does not contain "
            "encrypted input." +
                loaded.getMetadataAsString(false));

  // Having no messages is not an error: the call returns false instead of throwing.
  EXPECT_FALSE(p1.protocol->executeNextRound(out, {}));
}

TEST_F(MockupDecryptProtocolTest, AnInputHandedOverInMemoryIsTakenIntoTheOwnContext)
{
  decryptOf(h.get(2)).setInput(encrypt(2, values));
  std::vector<ProtocolMessage> fromHolder, out;
  // The holder's first round is run directly, without the harness, so its messages can be handed
  // over as objects.
  h.get(2).protocol->executeNextRound(fromHolder, {});
  ASSERT_EQ(fromHolder.size(), 1u);
  MultiPartyHarness::Participant& p1 = h.get(1);
  // Participant 1 has nothing to send, but must still pass through round 1 before it can take the
  // hand-over in round 2.
  p1.protocol->executeNextRound(out, {});

  // Not through bytes: the message and its tile belong to participant 2's context,
  // while participant 1's input and shares outlive the round.
  ASSERT_TRUE(p1.protocol->executeNextRound(out, fromHolder));
  ASSERT_EQ(out.size(), 1u);
  // The shares are only reachable through the mockup type; the cast of a reference throws if the
  // message is of another type.
  const std::vector<CTile>& shares =
      dynamic_cast<const MockupProtocolMessage&>(out[0].getImpl()).getCiphertextsShares();
  ASSERT_EQ(shares.size(), 1u);
  // Compares addresses: the share must live in participant 1's own context object, not merely in
  // an equal one.
  EXPECT_EQ(&shares[0].getHeContext(), p1.he.get());
  // A single mockup share already decrypts to the full values, so the content can be checked
  // without the aggregator.
  expectNear(std::vector<double>(Encoder(*p1.he).decryptDecodeDouble(shares[0])), values);
}

TEST_F(MockupDecryptProtocolTest, InputRules)
{
  DecryptProtocol& holder = decryptOf(h.get(2));
  // Refused inputs: the participant does not become the ciphertext holder.
  const std::vector<std::pair<CTile, std::string>> refused = {
      {CTile(*h.get(2).he), "AbstractDecryptProtocol::setInput - input is empty"},
      {encrypt(1, values), "AbstractDecryptProtocol::setInput - the input belongs to another HE "
                           "context than the protocol"},
  };
  // An empty tile and a tile from participant 1's context are refused, and neither attempt may
  // leave the role behind.
  for (const auto& [input, error] : refused) {
    EXPECT_EQ(errorOf([&] { holder.setInput(input); }), error);
    EXPECT_FALSE(holder.isRole(MP_CIPHERTEXT_HOLDER));
  }

  const CTile c = encrypt(2, values);
  holder.setInput(c);
  // Even the same ciphertext cannot be set twice; a reset is needed in between.
  EXPECT_EQ(errorOf([&] { holder.setInput(c); }),
            "AbstractDecryptProtocol::validateNotInit - input is already set.");
  holder.resetProtocol();
  EXPECT_NO_THROW(holder.setInput(c));

  // Round 1 takes no input messages.
  std::vector<ProtocolMessage> out;
  const ProtocolMessage any(*h.get(1).he, PROTOCOL_DECRYPT, MP_KEY_OWNER, 1);
  // The refused call does not use up round 1, which then runs normally with no messages.
  EXPECT_THROW(holder.executeNextRound(out, {any}), std::invalid_argument);
  EXPECT_TRUE(holder.executeNextRound(out, {}));
  // A single message addressed to the key owner role serves the whole group; there is not one for
  // each owner.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].getDestinationRole(), MP_KEY_OWNER);
  EXPECT_EQ(out[0].getToBeReceivedOnRound(), 2);
}

TEST_F(MockupDecryptProtocolTest, EveryMessageIsBoundToItsDecryptionRunAndCiphertext)
{
  // A first decryption, whose messages are replayed below.
  decryptOf(h.get(2)).setInput(encrypt(2, values));
  // Rounds add up over these calls: after one round participant 1 holds the hand-over, and after
  // one more participant 3 holds the shares.
  const ProtocolMessage oldHandOver = h.inboxAfter(1, 1).at(0);
  const std::vector<ProtocolMessage> oldShares = h.inboxAfter(1, 3);
  ASSERT_EQ(oldShares.size(), 2u);
  h.runAll();
  expectNear(decryptOf(h.get(3)).getOutputVectorDouble(), values);

  // A second decryption, of another ciphertext.
  const std::vector<double> second = {4, 3, 2, 1, 0, -1, -2, -3};
  // The reset does not erase which runs a participant took part in; the replay below is recognised
  // by the id of the first run.
  for (auto& p : h.participants) {
    p.protocol->resetProtocol();
    decryptOf(p).setPlaintextAggregatorId(3);
  }
  decryptOf(h.get(2)).setInput(encrypt(2, second));
  const ProtocolMessage handOver = h.inboxAfter(1, 1).at(0);
  MultiPartyHarness::Participant& p1 = h.get(1);

  // The binding stays that of the genuine hand-over while the tile is replaced, so the digest in
  // the binding no longer fits the ciphertext.
  ProtocolMessage rewritten = handOver;
  rewritten.getImpl().setCTile(std::make_shared<const CTile>(encrypt(1, values)));
  // A holder of another group (other key owners) asks participant 1 to decrypt.
  auto otherGroup = makeMockupParticipant(2, {1, 2, 5}, 1, 5);
  // The stranger uses id 2, and its group also lists participants 1 and 2 as key owners, so the
  // ids of sender and receiver look right. Only the group as a whole differs: 1, 2, 5 instead of
  // 1, 2, 3.
  DecryptProtocol stranger(*otherGroup);
  stranger.setPlaintextAggregatorId(5);
  CTile foreign(*otherGroup);
  Encoder(*otherGroup).encodeEncrypt(foreign, values);
  stranger.setInput(foreign);
  std::vector<ProtocolMessage> fromStranger;
  stranger.executeNextRound(fromStranger, {});
  ASSERT_EQ(fromStranger.size(), 1u);

  struct Case
  {
    std::string name;
    ProtocolMessage message;
    std::string error;
  };
  // Two checks with the same name report errors: this one covers replay and ciphertext digest, the
  // one below covers group, run, maker and round.
  const std::string head =
      "The given message is invalid: AbstractDecryptProtocol::validateRunBinding - ";
  const std::string base = "The given message is invalid: AbstractProtocol::validateRunBinding - ";
  const uint64_t oldRun = oldHandOver.getImpl().getRunBinding().runId;
  const std::vector<Case> toKeyOwner = {
      {"replayed hand-over", oldHandOver,
       head + "The message replays decryption run " + std::to_string(oldRun) +
           ", in which this participant took part already."},
      {"rewritten ciphertext", rewritten,
       head + "The ciphertext of the message does not match the digest"},
      {"another group", fromStranger[0], base + "The message belongs to another group"},
  };
  std::vector<ProtocolMessage> out;
  for (const Case& c : toKeyOwner) {
    EXPECT_TRUE(startsWith(errorOf([&] { p1.protocol->executeNextRound(out, {c.message}); }),
                           c.error))
        << c.name;
    // Round 2 is still open and the run id still 0, so participant 1 has not joined the run of a
    // refused message. Joining it would tie participant 1 to the wrong run and shut out the
    // genuine hand-over.
    EXPECT_EQ(p1.protocol->getCurrentRound(), 2) << c.name;
    EXPECT_EQ(p1.protocol->getRunId(), 0u) << c.name;
  }
  // The next round now runs with the genuine hand-over and must succeed despite the three
  // refusals.
  const std::vector<ProtocolMessage> shares = h.inboxAfter(1, 3);
  MultiPartyHarness::Participant& aggregator = h.get(3);
  ASSERT_EQ(shares.size(), 2u);
  // The inbox order is not relied on; the shares are told apart by their source.
  const ProtocolMessage& from1 = shares[0].getSourceParticipantId() == 1 ? shares[0] : shares[1];
  const ProtocolMessage& from2 = shares[0].getSourceParticipantId() == 1 ? shares[1] : shares[0];
  // Only the outer source id changes to 2, while the binding still names participant 1 as the
  // maker.
  ProtocolMessage underAnotherId = from1;
  underAnotherId.getImpl().setSourceParticipantId(2);
  ProtocolMessage otherCiphertext = from1;
  RunBinding binding = from1.getImpl().getRunBinding();
  // Flipping one bit of the digest is enough to point the share at a different ciphertext.
  binding.ciphertextDigest[0] ^= 1;
  otherCiphertext.getImpl().setRunBinding(binding);
  // The hand-over of round 2, readdressed as a share of round 3.
  ProtocolMessage reordered = handOver;
  // Role and destination round now fit the aggregator, but the binding still records round 2.
  reordered.getImpl().setDestinationRole(MP_PLAINTEXT_AGGREGATOR);
  reordered.getImpl().setToBeReceivedOnRound(3);
  // Each bad message is paired with a genuine share, so the call has the two messages round 3
  // expects. For the three altered ones the partner comes from the other participant, which keeps
  // the check for a second message from one sender out of the way.
  const std::vector<std::pair<Case, ProtocolMessage>> toAggregator = {
      {{"replayed share", oldShares[0],
        base + "The message belongs to another run of the protocol"},
       from2},
      {{"share under another id", underAnotherId,
        base + "The message was made by participant 1 and is sent under the id of participant 2."},
       from1},
      {{"share of another ciphertext", otherCiphertext,
        head + "The message belongs to the decryption of another ciphertext"},
       from2},
      {{"reordered", reordered,
        base + "The message was made for round 2 and is resent for round 3."},
       from1},
  };
  for (const auto& [c, partner] : toAggregator) {
    // The genuine partner goes first in the list, and the refusal of the second message must
    // discard the whole call.
    const std::string error =
        errorOf([&] { aggregator.protocol->executeNextRound(out, {partner, c.message}); });
    EXPECT_TRUE(startsWith(error, c.error))
        << c.name;
    EXPECT_EQ(aggregator.protocol->getCurrentRound(), 3) << c.name;
    // Nothing of the partner's share may show up in the output either.
    EXPECT_TRUE(decryptOf(aggregator).getOutputVectorDouble().empty()) << c.name;
  }
  // After four refusals the genuine shares still complete the run, and the output is the second
  // vector, not the first.
  EXPECT_TRUE(aggregator.protocol->executeNextRound(out, shares));
  expectNear(decryptOf(aggregator).getOutputVectorDouble(), second);
}
