/*
 * Runs joint key generation and joint decryption between several participants in one process, and
 * checks both the results and the refusals. Messages pass from round to round through inboxes
 * keyed by participant id, either by runAll() and runRound() or by direct calls of
 * executeNextRound() with altered messages. Key generation must finish before a group can encrypt
 * and decrypt jointly. The refusal tests share one pattern: note the state, hand over a bad
 * message, compare the error and the state, then go on with the good messages to show that the
 * round can still be completed. OpenFHE's evaluation keys sit in static maps that all contexts of
 * the process share, so some tests also count those.
 */
#ifdef NORVANTA_HAVE_OPENFHE

#include "math/protocol/openfhe/OpenFheThresholdTestUtils.h"

#include "base/TestHelpers.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/math/protocol/impl/AbstractDecryptProtocol.h"
#include "norvanta/math/protocol/impl/AbstractInitProtocol.h"
#include "norvanta/hebase/impl/AbstractProtocolMessage.h"
#include "norvanta/hebase/openfhe/OpenFheDcrtCiphertext.h"
#include "norvanta/hebase/openfhe/OpenFheDcrtPlaintext.h"

#include <gtest/gtest.h>

#include <set>
#include <tuple>
#include <sstream>

using namespace norvanta;
using namespace norvanta::openfhetest;
using testutil::errorOf;

namespace {

using CcImpl = lbcrypto::CryptoContextImpl<lbcrypto::DCRTPoly>;

// Participants may hold the joint key as separate OpenFHE objects, so equality is tested on
// serialised bytes and not on pointers.
std::string publicKeyBytes(const OpenFheContext& he)
{
  std::stringstream s;
  lbcrypto::Serial::Serialize(he.getFields().keys.publicKey, s, lbcrypto::SerType::BINARY);
  return s.str();
}

CTile encrypt(const HeContext& he, const std::vector<double>& v)
{
  CTile c(he);
  Encoder(he).encodeEncrypt(c, v);
  return c;
}

// Slot i of the square of `v` rotated by one.
std::vector<double> squaredRotated(const std::vector<double>& v)
{
  std::vector<double> r(v.size());
  // The last slot wraps round to the first: {1, 2, 3} gives {4, 9, 1}.
  for (size_t i = 0; i < v.size(); ++i)
    r[i] = v[(i + 1) % v.size()] * v[(i + 1) % v.size()];
  return r;
}

// Works on a copy, because multiply() and rotate() change their tile in place. It needs a
// multiplication key and the rotation key of step 1, so the tests with NO_ROTATIONS decrypt fresh
// ciphertexts instead.
CTile squareRotate(const CTile& c)
{
  CTile res = c;
  res.multiply(c);
  res.rotate(1);
  return res;
}

std::vector<double> firstSlots(std::vector<double> v, size_t n)
{
  // Drops the slots beyond the expected values. A shorter vector is padded with zeros, so an empty
  // output still has n entries to compare.
  v.resize(n);
  return v;
}

// A decryption protocol of every participant, with plaintext aggregator `pa`.
std::map<int, std::shared_ptr<DecryptProtocol>> decryptProtocols(const Parties& parties, int pa)
{
  std::map<int, std::shared_ptr<DecryptProtocol>> protocols;
  for (const auto& [id, he] : parties) {
    protocols[id] = std::make_shared<DecryptProtocol>(*he);
    protocols[id]->setPlaintextAggregatorId(pa);
  }
  return protocols;
}

// Runs the decryption of `input` (a tile of participant `holder`) with plaintext
// aggregator `pa`, and returns every participant's protocol.
std::map<int, std::shared_ptr<DecryptProtocol>> decrypt(const Parties& parties, int holder, const CTile& input, int pa)
{
  std::map<int, std::shared_ptr<DecryptProtocol>> protocols = decryptProtocols(parties, pa);
  // Only the holder gets an input. Its first round hands the ciphertext on to the others in a
  // message.
  protocols[holder]->setInput(input);
  // EXPECT and not ASSERT: an ASSERT returns without a value, which a function with a result
  // cannot do.
  EXPECT_TRUE(runAll(parties, protocols));
  return protocols;
}

bool decryptsAlone(const OpenFheCkksContext& he, const CTile& c, const std::vector<double>& expected)
{
  try {
    PTile p(he);
    Encoder(he).decrypt(p, c);
    // A participant's own secret key is one share of the joint one, so its decryption gives noise.
    // That shows as an error of 0.01 or more or as an exception, and both count as not decrypted.
    return maxError(firstSlots(Encoder(he).decodeDouble(p), expected.size()), expected) < 0.01;
  } catch (const std::exception&) {
    return false; // OpenFHE refuses to decode noise
  }
}

// The using-declarations take over the base constructors and make executeRound public, so a test
// can ask for a round number of its choice. The class after this one does the same for decryption.
class Exposed : public AbstractInitProtocol
{
public:
  using AbstractInitProtocol::AbstractInitProtocol;
  using AbstractInitProtocol::executeRound;
};

class ExposedDecrypt : public AbstractDecryptProtocol
{
public:
  using AbstractDecryptProtocol::AbstractDecryptProtocol;
  using AbstractDecryptProtocol::executeRound;
};

// Groups made from the same small() arguments have equal parameters. Key shares of one group can
// then be loaded by another, and the protocol's own checks have to tell them apart.
HeConfigRequirement small(RotationSetType rot = DEFAULT_ROTATIONS, std::vector<int> steps = {})
{
  return req(1024, 2, 40, 10, 0, rot, steps);
}

} // namespace

// The parameter is passed to req() as its fifth argument, and the suite runs once with 0 and once
// with 128.
class OpenFheThreeParties : public ::testing::TestWithParam<int>
{
};

TEST_P(OpenFheThreeParties, JointKeysComputeAndDecryptOnlyForThePlaintextAggregator)
{
  // The arguments are the participants, the key owners among them, the initiator and the
  // aggregator. Here all three own a key share, 1 initiates and 3 aggregates.
  Parties parties = keyedParties({1, 2, 3}, {1, 2, 3}, 1, 3, req(8192, 5, 50, 10, GetParam(), DEFAULT_ROTATIONS));
  std::set<int> ids;
  // Equal entries collapse in a set, so a size of 1 means that all participants agree.
  std::set<std::string> publicKeys;
  for (const auto& [id, he] : parties) {
    ids.insert(he->getContextId());
    publicKeys.insert(publicKeyBytes(*he));
  }
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(publicKeys.size(), 1u);

  const std::vector<double> v = values(8192);
  const CTile c = encrypt(*parties[2], v);
  const CTile result = squareRotate(c); // joint relinearisation and rotation keys
  for (const auto& [id, he] : parties)
    EXPECT_FALSE(decryptsAlone(*he, result, squaredRotated(v))) << "participant " << id;

  auto protocols = decrypt(parties, 2, result, 3);
  EXPECT_LT(maxError(firstSlots(protocols[3]->getOutputVectorDouble(), v.size()), squaredRotated(v)), 1e-5);
  EXPECT_TRUE(protocols[1]->getOutputVectorDouble().empty());
  EXPECT_TRUE(protocols[2]->getOutputVectorDouble().empty());

  // After a reset the protocols decrypt another tile.
  const std::vector<double> w = values(8192, 2.0, 5);
  // The same protocol objects are used again. This time participant 1 supplies the tile instead of
  // 2, so no role of the first run may stick.
  for (auto& [id, p] : protocols) {
    p->resetProtocol();
    p->setPlaintextAggregatorId(3);
  }
  protocols[1]->setInput(encrypt(*parties[1], w));
  ASSERT_TRUE(runAll(parties, protocols));
  EXPECT_LT(maxError(firstSlots(protocols[3]->getOutputVectorDouble(), w.size()), w), 1e-5);
}

INSTANTIATE_TEST_SUITE_P(Security, OpenFheThreeParties, ::testing::Values(0, 128));

TEST(OpenFheThreshold, AnAggregatorWithoutAKeyAndTheInitiatorAsLead)
{
  Parties parties;
  std::map<int, std::shared_ptr<InitProtocol>> init;
  // Participant 4 aggregates but is not in the list of key owners {1, 2, 3}.
  for (int id : {1, 2, 3, 4}) {
    parties[id] = participant(id, {1, 2, 3}, 1, 4, small());
    init[id] = std::make_shared<InitProtocol>(*parties[id]);
  }
  // Kept to show that key generation gives participant 4 the joint public key and leaves its own
  // secret key object in place.
  const auto ownSecretKey = parties[4]->getFields().keys.secretKey;
  ASSERT_TRUE(runAll(parties, init));
  EXPECT_EQ(parties[4]->getFields().keys.secretKey.get(), ownSecretKey.get());
  EXPECT_EQ(publicKeyBytes(*parties[4]), publicKeyBytes(*parties[1]));

  // The aggregator computes with the joint keys; the key owners decrypt.
  const std::vector<double> v = values(1024);
  const CTile result = squareRotate(encrypt(*parties[4], v));
  auto protocols = decrypt(parties, 4, result, 2);
  EXPECT_LT(maxError(firstSlots(protocols[2]->getOutputVectorDouble(), v.size()), squaredRotated(v)), 1e-4);

  // With a plaintext aggregator that owns no key the initiator makes the lead
  // share: the three shares fuse to the plaintext.
  Parties keyOwners{{1, parties[1]}, {2, parties[2]}, {3, parties[3]}};
  std::map<int, std::shared_ptr<DecryptProtocol>> dec = decryptProtocols(keyOwners, 4);
  // Participant 4 cannot name itself as plaintext aggregator in its own decryption protocol, as it
  // owns no key share.
  EXPECT_THROW(DecryptProtocol(*parties[4]).setPlaintextAggregatorId(4), std::invalid_argument);
  const CTile input = encrypt(*parties[1], v);
  dec[1]->setInput(input);
  std::map<int, std::vector<ProtocolMessage>> inboxes;
  std::vector<ProtocolMessage> sent;
  ASSERT_TRUE(runRound(keyOwners, dec, inboxes));
  // Only this second round records its messages, so `sent` holds the three decryption shares and
  // not the hand-over of round 1.
  ASSERT_TRUE(runRound(keyOwners, dec, inboxes, &sent));
  ASSERT_EQ(sent.size(), 3u);
  std::vector<OpenFheCiphertextHandle> partial;
  for (const ProtocolMessage& m : sent)
    partial.push_back(sharesOf(m).getCiphertextsShares().at(0));
  lbcrypto::Plaintext fused;
  // Fusion adds up the partial decryptions. Exactly one of them, the lead share, may contain the
  // ciphertext's first component; with none or two the sum would not be the plaintext. A correct
  // result therefore shows that one owner, and no other, made the lead share.
  parties[1]->getFields().cryptoContext->MultipartyDecryptFusion(partial, &fused);
  EXPECT_LT(maxError(firstSlots(fused->GetRealPackedValue(), v.size()), v), 1e-3);
}

TEST(OpenFheThreshold, OneParticipantInEveryRole)
{
  // Participant 1 is the only key owner, initiator, aggregator and plaintext aggregator, so rounds
  // must also complete when no other participant sends anything.
  Parties parties = keyedParties({1}, {1}, 1, 1, small());
  const std::vector<double> v = values(1024);
  auto protocols = decrypt(parties, 1, squareRotate(encrypt(*parties[1], v)), 1);
  EXPECT_LT(maxError(firstSlots(protocols[1]->getOutputVectorDouble(), v.size()), squaredRotated(v)), 1e-4);
}

TEST(OpenFheThreshold, RotationModes)
{
  std::vector<ProtocolMessage> sent;
  Parties none = keyedParties({1, 2, 3}, {1, 2, 3}, 1, 3, small(NO_ROTATIONS), &sent);
  // Without rotations the share is absent, not a present empty map, in every message of the key
  // generation.
  for (const ProtocolMessage& m : sent)
    EXPECT_FALSE(sharesOf(m).getEvalRotationKeysShare());
  EXPECT_TRUE(automorphismIndices(*none[1]).empty());
  const std::vector<double> v = values(1024);
  auto protocols = decrypt(none, 1, encrypt(*none[1], v), 2);
  EXPECT_LT(maxError(firstSlots(protocols[2]->getOutputVectorDouble(), v.size()), v), 1e-3);

  // Only the listed steps get joint keys, and they rotate correctly; here the
  // initiator is also the aggregator, whose key tag becomes the joint one.
  Parties custom = keyedParties({1, 2, 3}, {1, 2, 3}, 1, 1, small(CUSTOM_ROTATIONS, {1, 5}));
  // Keys are stored by automorphism index, not by step, and the indices need not grow with the
  // steps. The expected list is sorted for that reason before it is compared.
  std::vector<uint32_t> expected = {rotationIndex(*custom[1], 1), rotationIndex(*custom[1], 5)};
  std::sort(expected.begin(), expected.end());
  for (const auto& [id, he] : custom)
    EXPECT_EQ(automorphismIndices(*he), expected) << "participant " << id;
  protocols = decrypt(custom, 2, squareRotate(encrypt(*custom[2], v)), 1);
  EXPECT_LT(maxError(firstSlots(protocols[1]->getOutputVectorDouble(), v.size()), squaredRotated(v)), 1e-4);

  // CUSTOM_ROTATIONS with no steps leaves no rotation key to share, and key generation stops with
  // this error.
  EXPECT_EQ(errorOf<std::runtime_error>(
                [&] { keyedParties({1, 2, 3}, {1, 2, 3}, 1, 3, small(CUSTOM_ROTATIONS)); }),
            "Unexpected error - rotation keys share is null.");
}

TEST(OpenFheThreshold, RefusedRoundsChangeNothing)
{
  auto stranger = makeContext(req(2048, 2, 40, 10, 0)); // a context of other parameters
  Parties parties;
  std::map<int, std::shared_ptr<InitProtocol>> init;
  for (int id : {1, 2, 3}) {
    parties[id] = participant(id, {1, 2, 3}, 1, 3, small(CUSTOM_ROTATIONS, {1}));
    init[id] = std::make_shared<InitProtocol>(*parties[id]);
  }
  std::map<int, std::vector<ProtocolMessage>> inboxes;
  // After round 1 the inbox of participant 2 holds the initiator's message, the input of its round
  // 2.
  ASSERT_TRUE(runRound(parties, init, inboxes));

  // Round 2 of a key owner, with the initiator's message lacking a share: neither
  // its keys nor the context id change.
  {
    ASSERT_EQ(inboxes[2].size(), 1u);
    // The share is removed from a copy. The inbox keeps the complete message, with which the real
    // round 2 runs after this block.
    ProtocolMessage missing = inboxes[2][0];
    sharesOf(missing).setEvalMultKeyShare(nullptr);
    // A round that made its own key or took over the context id before it had checked every share
    // would change one of these two values.
    const int id = parties[2]->getContextId();
    const auto secretKey = parties[2]->getFields().keys.secretKey;
    std::vector<ProtocolMessage> out;
    EXPECT_NE(errorOf<std::invalid_argument>([&] { init[2]->executeNextRound(out, {missing}); })
                  .find("OpenFheCkksInitProtocol::executeRoundTwo - Multiplication key share is null."),
              std::string::npos);
    EXPECT_EQ(parties[2]->getContextId(), id);
    EXPECT_EQ(parties[2]->getFields().keys.secretKey.get(), secretKey.get());
    EXPECT_EQ(init[2]->getCurrentRound(), 2);
  }
  ASSERT_TRUE(runRound(parties, init, inboxes));

  // Round 3 of the aggregator, with the key owners' messages.
  InitProtocol& aggregator = *init[3];
  const std::vector<ProtocolMessage> good = inboxes[3];
  ASSERT_EQ(good.size(), 2u);
  const auto publicKey = parties[3]->getFields().keys.publicKey;
  // OpenFHE keeps these keys in static maps by key tag, outside the context object. A joint key
  // stored too early under a new tag would raise a count even where the participant's own fields
  // look untouched.
  const size_t multKeys = CcImpl::GetAllEvalMultKeys().size();
  const size_t rotationKeys = CcImpl::GetAllEvalAutomorphismKeys().size();
  auto unchanged = [&] {
    EXPECT_EQ(aggregator.getCurrentRound(), 3);
    EXPECT_EQ(parties[3]->getFields().keys.publicKey.get(), publicKey.get());
    EXPECT_EQ(CcImpl::GetAllEvalMultKeys().size(), multKeys);
    EXPECT_EQ(CcImpl::GetAllEvalAutomorphismKeys().size(), rotationKeys);
  };
  std::vector<ProtocolMessage> out;
  // The order of the messages in the inbox is not assumed, so the two senders are told apart by
  // id.
  const ProtocolMessage& fromOne = good[0].getSourceParticipantId() == 1 ? good[0] : good[1];
  const ProtocolMessage& fromTwo = good[0].getSourceParticipantId() == 1 ? good[1] : good[0];

  ProtocolMessage outsider = fromTwo;
  outsider.getImpl().setSourceParticipantId(9);
  EXPECT_NE(errorOf<std::invalid_argument>([&] { aggregator.executeNextRound(out, {fromOne, outsider}); })
                .find("participant 9 is not the KEY-OWNER"),
            std::string::npos);
  EXPECT_NE(errorOf<std::invalid_argument>([&] { aggregator.executeNextRound(out, {fromOne, fromOne}); })
                .find("A second message from participant 1"),
            std::string::npos);
  unchanged();

  // Returns false and stays in round 3, but keeps the message: the calls below hand over only
  // participant 2's. It also shows that the refused calls above stored nothing, or this would be a
  // second message from participant 1.
  EXPECT_FALSE(aggregator.executeNextRound(out, {fromOne})); // too few: waits
  unchanged();
  // Each pass takes one share out of a fresh copy of participant 2's message, so the error can
  // name only that share.
  for (auto [clear, text] : std::vector<std::pair<int, std::string>>{
           {0, "Public key share is null."}, {1, "Multiplication key share is null."},
           {2, "Rotation keys share is null."}}) {
    ProtocolMessage missing = fromTwo;
    if (clear == 0)
      sharesOf(missing).setPublicKeyShare(nullptr);
    else if (clear == 1)
      sharesOf(missing).setEvalMultKeyShare(nullptr);
    else
      sharesOf(missing).setEvalRotationKeysShare(nullptr);
    EXPECT_NE(errorOf<std::invalid_argument>([&] { aggregator.executeNextRound(out, {missing}); })
                  .find("OpenFheCkksInitProtocol::executeRoundThree - " + text),
              std::string::npos)
        << text;
    unchanged();
  }
  // Rotation keys for other automorphisms than the steps': OpenFHE would sum only
  // the indices both shares hold, leaving a joint key missing.
  const uint32_t index = rotationIndex(*parties[3], 1);
  const auto key = sharesOf(fromTwo).getEvalRotationKeysShare()->at(index);
  using RotationMap = std::map<uint32_t, OpenFheDcrtProtocolMessage::EvalKeyShare>;
  // The first map has the right number of keys but not the needed index. The second has the needed
  // index and one key too many. Neither a count nor a lookup alone would catch both.
  for (const auto& [keys, text] : std::vector<std::pair<RotationMap, std::string>>{
           {{{index + 2, key}},
            "The rotation keys share has no key for automorphism index " + std::to_string(index) +
                ", which a rotation step needs."},
           {{{index, key}, {index + 2, key}}, "The rotation keys share holds 2 keys, and the rotation steps need 1."}}) {
    ProtocolMessage other = fromTwo;
    sharesOf(other).setEvalRotationKeysShare(std::make_shared<RotationMap>(keys));
    EXPECT_NE(errorOf<std::invalid_argument>([&] { aggregator.executeNextRound(out, {other}); })
                  .find("OpenFheCkksInitProtocol::executeRoundThree - " + text),
              std::string::npos)
        << text;
    unchanged();
  }
  // A share made under another crypto context is refused before OpenFHE mixes it in.
  ProtocolMessage foreign = fromTwo;
  // The key comes from a context made with 2048 instead of 1024.
  sharesOf(foreign).setPublicKeyShare(stranger->getFields().keys.publicKey);
  EXPECT_NE(errorOf<std::invalid_argument>([&] { aggregator.executeNextRound(out, {foreign}); })
                .find("The public key share belongs to another crypto context."),
            std::string::npos);
  unchanged();
  // Participant 2's good message is accepted after all the refused ones, so none of them was kept
  // as its message. Together with the one from participant 1, held since the waiting call, it
  // completes the round.
  ASSERT_TRUE(aggregator.executeNextRound(out, {fromTwo}));
  ASSERT_EQ(out.size(), 1u);
  for (int id : {1, 2}) {
    std::vector<ProtocolMessage> none;
    // The key owners still have to make this call, because their round counters must reach 4 with
    // the aggregator's.
    ASSERT_TRUE(init[id]->executeNextRound(none, {})); // nothing to do in round 3
    inboxes[id] = {carried(out[0], *parties[id])};
  }
  // The aggregator has used up its round-3 messages in the direct calls above. Left in the inbox,
  // they would be handed to it again in round 4.
  inboxes[3].clear();
  for (int r = 4; r <= AbstractInitProtocol::NUM_ROUNDS; ++r)
    ASSERT_TRUE(runRound(parties, init, inboxes));

  // Decryption: a short or null share vector is refused before any fusion.
  const std::vector<double> v = values(1024);
  std::map<int, std::shared_ptr<DecryptProtocol>> dec = decryptProtocols(parties, 3);
  dec[1]->setInput(squareRotate(encrypt(*parties[1], v)));
  inboxes.clear();
  // Round 1 hands the ciphertext over and round 2 makes the decryption shares. The two messages
  // then waiting for participant 3 come from the other owners.
  ASSERT_TRUE(runRound(parties, dec, inboxes));
  ASSERT_TRUE(runRound(parties, dec, inboxes));
  ASSERT_EQ(inboxes[3].size(), 2u);
  ProtocolMessage shortShares = inboxes[3][1];
  sharesOf(shortShares).setCiphertextsShares({});
  // An empty list and a null entry fail in different ways: here std::out_of_range for the missing
  // tile, below std::invalid_argument that names share 0.
  EXPECT_THROW(dec[3]->executeNextRound(out, {inboxes[3][0], shortShares}), std::out_of_range);
  ProtocolMessage nullShare = inboxes[3][1];
  sharesOf(nullShare).setCiphertextsShares({nullptr});
  EXPECT_NE(errorOf<std::invalid_argument>([&] { dec[3]->executeNextRound(out, {inboxes[3][0], nullShare}); })
                .find("Ciphertext share 0 is null."),
            std::string::npos);
  EXPECT_TRUE(dec[3]->getOutputVectorDouble().empty());
  EXPECT_EQ(dec[3]->getCurrentRound(), 3);
  // Takes the same first message that the two refused calls carried, so a refused call must not
  // have recorded it as received.
  ASSERT_TRUE(dec[3]->executeNextRound(out, inboxes[3]));
  EXPECT_LT(maxError(firstSlots(dec[3]->getOutputVectorDouble(), v.size()), squaredRotated(v)), 1e-4);
}

namespace {

// `message`'s sender of `round`, among `sent`.
const ProtocolMessage& sentBy(const std::vector<ProtocolMessage>& sent, int source, int round)
{
  // Returns a reference into `sent`, valid only while that vector lives and is not changed.
  // Callers that alter the message copy it first.
  for (const ProtocolMessage& m : sent)
    if (m.getSourceParticipantId() == source && m.getToBeReceivedOnRound() == round)
      return m;
  throw std::runtime_error("no message of participant " + std::to_string(source) + " for round " +
                           std::to_string(round));
}

// The saved bytes of `message` with the context id of its header rewritten to `id`,
// loaded into `he`: a message of another group that passes the header check.
ProtocolMessage withHeaderContextId(const ProtocolMessage& message, int32_t id, const HeContext& he)
{
  std::stringstream out;
  message.save(out);
  std::string bytes = out.str();
  const int32_t old = message.getContextId();
  const std::string from(reinterpret_cast<const char*>(&old), 4);
  const std::string to(reinterpret_cast<const char*>(&id), 4);
  // Takes the first place where the old id's four bytes occur and accepts it only within the first
  // 64 bytes, since a later match would lie in the shares and not in the header. Old and new id
  // are both four bytes long, so nothing after them moves. The run binding inside the message
  // still names the other group.
  const size_t at = bytes.find(from);
  if (at == std::string::npos || at > 64)
    throw std::runtime_error("no context id in the header");
  bytes.replace(at, 4, to);
  std::stringstream in(bytes);
  ProtocolMessage res(he);
  res.load(in);
  return res;
}

// Keeps the first line, so that exact comparisons do not depend on the lines after it. Without a
// newline find() returns npos and the whole text is kept.
std::string startOf(const std::string& error) { return error.substr(0, error.find('\n')); }

// Key generation of participants 1, 2, 3 (initiator 1, aggregator 3) up to the
// aggregator's round 3, beside the finished key generation of another group of the
// same participants and parameters (initiator 2), whose messages are in otherRun.
struct TwoGroups
{
  // Must stay declared before `others`, whose initializer fills it. Members are initialised in the
  // order of declaration, so in the reverse order the vector would be constructed after it was
  // written to.
  std::vector<ProtocolMessage> otherRun;
  Parties others = keyedParties({1, 2, 3}, {1, 2, 3}, 2, 3, small(NO_ROTATIONS), &otherRun);
  Parties parties;
  std::map<int, std::shared_ptr<InitProtocol>> init;
  std::map<int, std::vector<ProtocolMessage>> inboxes;

  TwoGroups()
  {
    for (int id : {1, 2, 3}) {
      parties[id] = participant(id, {1, 2, 3}, 1, 3, small(NO_ROTATIONS));
      init[id] = std::make_shared<InitProtocol>(*parties[id]);
    }
    // A constructor cannot use gtest's ASSERT macros, so a failed round is reported by an
    // exception, which fails the test that creates the object.
    for (int round = 1; round <= 2; ++round)
      if (!runRound(parties, init, inboxes))
        throw std::runtime_error("key generation did not reach round 3");
  }

  // Owner 2's round-3 share of the other group, its header stamped with this group's
  // context id so that it loads.
  ProtocolMessage foreignShare() const
  {
    // The share is first carried to the other group's own aggregator, where its header id is still
    // right, and only then restamped for this one.
    return withHeaderContextId(carried(sentBy(otherRun, 2, 3), *others.at(3)), parties.at(3)->getContextId(),
                               *parties.at(3));
  }
};

} // namespace

TEST(OpenFheThreshold, ThreeOwnersRefuseDecryptionMessagesOfAnotherRunCiphertextOrGroup)
{
  Parties parties = keyedParties({1, 2, 3}, {1, 2, 3}, 1, 3, small(NO_ROTATIONS));
  Parties others = keyedParties({1, 2, 3}, {1, 2, 3}, 2, 3, small(NO_ROTATIONS)); // another group
  const std::vector<double> v = values(1024);
  const std::vector<double> w = values(1024, 2.0, 5);
  // The public keys as they are before any decryption, compared at the end to show that neither
  // the runs nor the refusals changed them.
  std::map<int, std::string> publicKeys;
  for (const auto& [id, he] : parties)
    publicKeys[id] = publicKeyBytes(*he);

  // A first decryption, whose messages are replayed below.
  std::map<int, std::shared_ptr<DecryptProtocol>> dec = decryptProtocols(parties, 3);
  dec[2]->setInput(encrypt(*parties[2], v));
  std::map<int, std::vector<ProtocolMessage>> inboxes;
  ASSERT_TRUE(runRound(parties, dec, inboxes));
  // A copy, since the next round replaces the inbox. It comes from participant 2, the holder, and
  // was made for round 2.
  const ProtocolMessage oldHandOver = inboxes[1].at(0);
  ASSERT_TRUE(runRound(parties, dec, inboxes));
  const std::vector<ProtocolMessage> oldShares = inboxes[3];
  ASSERT_TRUE(runRound(parties, dec, inboxes));
  EXPECT_LT(maxError(firstSlots(dec[3]->getOutputVectorDouble(), v.size()), v), 1e-3);

  // The second decryption, of another ciphertext.
  for (auto& [id, p] : dec) {
    p->resetProtocol();
    p->setPlaintextAggregatorId(3);
  }
  dec[2]->setInput(encrypt(*parties[2], w));
  inboxes.clear();
  ASSERT_TRUE(runRound(parties, dec, inboxes));
  const ProtocolMessage handOver = inboxes[1].at(0);
  // Only the ciphertext is exchanged for a new encryption. The run binding keeps the digest of the
  // original, and that mismatch is what the check reports.
  ProtocolMessage rewritten = handOver;
  rewritten.getImpl().setCTile(std::make_shared<const CTile>(encrypt(*parties[1], v)));
  // Participant 2 of the other group runs round 1 there, so the sender id, role and round of its
  // message are all plausible to participant 1 here and only the context id differs.
  DecryptProtocol stranger(*others[2]);
  stranger.setPlaintextAggregatorId(3);
  stranger.setInput(encrypt(*others[2], v));
  std::vector<ProtocolMessage> fromStranger;
  stranger.executeNextRound(fromStranger, {});
  // Handed over in memory: its ciphertext, saved, would name the other group's id.
  const ProtocolMessage& crossGroup = fromStranger.at(0);

  const std::string invalid = "The given message is invalid: ";
  struct Case
  {
    std::string name;
    std::vector<ProtocolMessage> messages;
    std::string error;
  };
  std::vector<ProtocolMessage> out;
  for (const Case& c : std::vector<Case>{
           {"replayed hand-over", {oldHandOver},
            invalid + "AbstractDecryptProtocol::validateRunBinding - The message replays decryption run " +
                std::to_string(oldHandOver.getImpl().getRunBinding().runId) +
                ", in which this participant took part already."},
           {"rewritten ciphertext", {rewritten},
            invalid + "AbstractDecryptProtocol::validateRunBinding - The ciphertext of the message does not "
                      "match the digest it carries (" +
                digestPrefix(handOver.getImpl().getRunBinding().ciphertextDigest) +
                "...): the ciphertext was rewritten."},
           {"another group", {crossGroup},
            invalid + "AbstractProtocol::validateRunBinding - The message belongs to another group: it was made "
                      "under context id " +
                std::to_string(others[2]->getContextId()) + ", and this participant's context id is " +
                std::to_string(parties[1]->getContextId()) + "."},
       }) {
    EXPECT_EQ(startOf(errorOf<std::invalid_argument>([&] { dec[1]->executeNextRound(out, c.messages); })),
              c.error)
        << c.name;
    // A refused message must not advance the round, since the real hand-over is still to come from
    // the inbox.
    EXPECT_EQ(dec[1]->getCurrentRound(), 2) << c.name;
  }
  ASSERT_TRUE(runRound(parties, dec, inboxes));

  const std::vector<ProtocolMessage> shares = inboxes[3];
  ASSERT_EQ(shares.size(), 2u);
  const ProtocolMessage& from1 = sentBy(shares, 1, 3);
  const ProtocolMessage& from2 = sentBy(shares, 2, 3);
  // Changes only the visible sender id. The run binding still says that participant 2 made the
  // message, so no owner can count twice under two ids.
  ProtocolMessage underAnotherId = from2;
  underAnotherId.getImpl().setSourceParticipantId(1);
  ProtocolMessage reordered = handOver; // the holder's hand-over, readdressed as its share
  reordered.getImpl().setDestinationRole(MP_PLAINTEXT_AGGREGATOR);
  reordered.getImpl().setToBeReceivedOnRound(3);
  const std::string binding = invalid + "AbstractProtocol::validateRunBinding - ";
  for (const Case& c : std::vector<Case>{
           {"replayed shares", oldShares,
            binding + "The message belongs to another run of the protocol: its run id is " +
                std::to_string(oldShares[0].getImpl().getRunBinding().runId) + ", and this run's is " +
                std::to_string(dec[3]->getRunId()) + "."},
           {"share under another owner's id", {underAnotherId, from2},
            binding + "The message was made by participant 2 and is sent under the id of participant 1."},
           {"reordered", {from1, reordered},
            binding + "The message was made for round 2 and is resent for round 3."},
       }) {
    EXPECT_EQ(startOf(errorOf<std::invalid_argument>([&] { dec[3]->executeNextRound(out, c.messages); })),
              c.error)
        << c.name;
    EXPECT_EQ(dec[3]->getCurrentRound(), 3) << c.name;
    EXPECT_TRUE(dec[3]->getOutputVectorDouble().empty()) << c.name;
  }
  // The untouched shares still fuse to the second ciphertext's values, so none of the refused
  // calls left a message or a partial sum behind.
  ASSERT_TRUE(dec[3]->executeNextRound(out, shares));
  EXPECT_LT(maxError(firstSlots(dec[3]->getOutputVectorDouble(), w.size()), w), 1e-3);
  for (const auto& [id, he] : parties)
    EXPECT_EQ(publicKeyBytes(*he), publicKeys[id]) << id;
}

TEST(OpenFheThreshold, SharesThatDoNotDecryptTogetherAreRefusedInOurWords)
{
  Parties parties = keyedParties({1, 2, 3}, {1, 2, 3}, 1, 3, small(NO_ROTATIONS));
  std::map<int, std::shared_ptr<DecryptProtocol>> dec = decryptProtocols(parties, 3);
  const std::vector<double> v = values(1024);
  dec[2]->setInput(encrypt(*parties[2], v));
  std::map<int, std::vector<ProtocolMessage>> inboxes;
  ASSERT_TRUE(runRound(parties, dec, inboxes));
  ASSERT_TRUE(runRound(parties, dec, inboxes));
  const ProtocolMessage& from1 = sentBy(inboxes[3], 1, 3);
  // Owner 2's message carrying owner 1's share: every field a message check reads is
  // right, and the fused plaintext is noise.
  ProtocolMessage twice = sentBy(inboxes[3], 2, 3);
  // The sum now contains owner 1's share twice and owner 2's not at all, so the masks do not
  // cancel. Sender, round and run are right, which leaves decoding as the first step that can
  // notice.
  sharesOf(twice).setCiphertextsShares(sharesOf(from1).getCiphertextsShares());
  std::vector<ProtocolMessage> out;
  const std::string error =
      errorOf<std::runtime_error>([&] { dec[3]->executeNextRound(out, {from1, twice}); });
  // rfind() with position 0 can match only at the start of the text, so this tests a prefix and
  // leaves the rest of the error open. The 3 key owners are the two senders and the plaintext
  // aggregator itself.
  EXPECT_EQ(error.rfind("OpenFheCkksDecryptProtocol::executeRoundThree - The joint decryption of tile 0 "
                        "of 1 from the shares of 3 key owners cannot be decoded",
                        0),
            0u)
      << error;
  EXPECT_TRUE(saysWhatIsWrongWithTheData(error)) << error;
  EXPECT_EQ(dec[3]->getCurrentRound(), 3);
  EXPECT_TRUE(dec[3]->getOutputVectorDouble().empty());
}

TEST(OpenFheThreshold, KeyGenerationRefusesSharesOfAnotherGroupOwnerOrRound)
{
  TwoGroups g;
  Parties& parties = g.parties;
  auto& init = g.init;
  auto& inboxes = g.inboxes;
  InitProtocol& aggregator = *init[3];
  const std::vector<ProtocolMessage> good = inboxes[3];
  const ProtocolMessage& from1 = sentBy(good, 1, 3);
  const ProtocolMessage& from2 = sentBy(good, 2, 3);
  const auto publicKey = parties[3]->getFields().keys.publicKey;

  const ProtocolMessage crossGroup = g.foreignShare();
  ProtocolMessage underAnotherId = from2;
  underAnotherId.getImpl().setSourceParticipantId(1);
  const std::string binding = "The given message is invalid: AbstractProtocol::validateRunBinding - ";
  std::vector<ProtocolMessage> out;
  // In both cases two messages arrive, as many as the round waits for, so the refusal comes from
  // the binding and not from a missing sender.
  for (const auto& [name, messages, error] : std::vector<std::tuple<std::string, std::vector<ProtocolMessage>, std::string>>{
           {"another group", {from1, crossGroup},
            binding + "The message belongs to another group: it was made under context id " +
                std::to_string(g.others[3]->getContextId()) + ", and this participant's context id is " +
                std::to_string(parties[3]->getContextId()) + "."},
           {"owner 2's share as owner 1's", {underAnotherId, from2},
            binding + "The message was made by participant 2 and is sent under the id of participant 1."},
       }) {
    EXPECT_EQ(startOf(errorOf<std::invalid_argument>([&] { aggregator.executeNextRound(out, messages); })), error)
        << name;
    EXPECT_EQ(aggregator.getCurrentRound(), 3) << name;
    EXPECT_EQ(parties[3]->getFields().keys.publicKey.get(), publicKey.get()) << name;
  }
  // Rounds 3 and 4 now run with the good messages, after which the aggregator's inbox holds the
  // messages for round 5.
  ASSERT_TRUE(runRound(parties, init, inboxes));
  ASSERT_TRUE(runRound(parties, init, inboxes));

  // Round 5: owner 2's share of round 3, resent with its round rewritten.
  ProtocolMessage earlier = from2;
  // The header says round 5 while the run binding keeps the round the message was made for, 3.
  earlier.getImpl().setToBeReceivedOnRound(5);
  const size_t multKeys = CcImpl::GetAllEvalMultKeys().size();
  EXPECT_EQ(startOf(errorOf<std::invalid_argument>(
                [&] { aggregator.executeNextRound(out, {sentBy(inboxes[3], 1, 5), earlier}); })),
            binding + "The message was made for round 3 and is resent for round 5.");
  EXPECT_EQ(aggregator.getCurrentRound(), 5);
  EXPECT_EQ(CcImpl::GetAllEvalMultKeys().size(), multKeys);
  // Starts at 5 again because the refused call did not use up that round.
  for (int round = 5; round <= AbstractInitProtocol::NUM_ROUNDS; ++round)
    ASSERT_TRUE(runRound(parties, init, inboxes)) << round;
  const std::vector<double> v = values(1024);
  auto protocols = decrypt(parties, 1, encrypt(*parties[1], v), 3);
  EXPECT_LT(maxError(firstSlots(protocols[3]->getOutputVectorDouble(), v.size()), v), 1e-3);
}

TEST(OpenFheThreshold, KeyGenerationChecksItsJointKeyBeforeItEnds)
{
  TwoGroups g;
  Parties& parties = g.parties;
  auto& init = g.init;
  auto& inboxes = g.inboxes;

  // Owner 2's share of the other group, rewritten in every field a message check
  // reads: only the key itself can tell.
  const ProtocolMessage& from2 = sentBy(inboxes[3], 2, 3);
  ProtocolMessage forged = g.foreignShare();
  // With the context id already restamped, copying the true message's binding leaves the key
  // material as the only trace of the other group.
  forged.getImpl().setRunBinding(from2.getImpl().getRunBinding());
  // The list copies owner 1's message before the inbox is overwritten. `from2` refers into that
  // inbox, so it must not be used after this line.
  inboxes[3] = {sentBy(inboxes[3], 1, 3), forged};
  // Stops one round short of the end. These rounds all succeed, because the message checks pass
  // and a wrong joint key does not show until something is decrypted with it.
  for (int round = 3; round < AbstractInitProtocol::NUM_ROUNDS; ++round)
    ASSERT_TRUE(runRound(parties, init, inboxes)) << round;

  // The last round fails on every participant, and none keeps a key of the run.
  const std::string tag = parties[3]->getFields().keys.publicKey->GetKeyTag();
  ASSERT_EQ(CcImpl::GetAllEvalMultKeys().count(tag), 1u);
  for (const auto& [id, p] : init) {
    std::vector<ProtocolMessage> out;
    // Each participant is called directly with its own inbox, so that each one's error can be
    // caught and compared. runRound() could not give one error per participant.
    const std::string error = errorOf<std::runtime_error>([&] { p->executeNextRound(out, inboxes[id]); });
    EXPECT_EQ(error.rfind("OpenFheCkksInitProtocol::executeRoundEight - Key generation failed its key check, so "
                          "participant " +
                              std::to_string(id) + " dropped the keys of this run: the key owners' decryption "
                                                   "shares of round 6 do not decrypt what the joint public key "
                                                   "encrypts",
                          0),
              0u)
        << error;
    EXPECT_NE(error.find("a key owner's share of round 1 or 2 came from another group, another key owner or "
                         "another run"),
              std::string::npos)
        << error;
    EXPECT_EQ(p->getCurrentRound(), AbstractInitProtocol::NUM_ROUNDS) << id;
    // Both keys must go: a public key that the owners cannot decrypt for would still let this
    // participant encrypt.
    EXPECT_FALSE(parties[id]->getFields().keys.publicKey) << id;
    EXPECT_FALSE(parties[id]->getFields().keys.secretKey) << id;
  }
  // Clearing the context's fields is not enough, as the evaluation keys live in the static map and
  // have to be removed there too.
  EXPECT_EQ(CcImpl::GetAllEvalMultKeys().count(tag), 0u);
}

TEST(OpenFheThreshold, SharesThatDoNotFitTogetherFailTheDecryptionInItsOwnWords)
{
  Parties parties = keyedParties({1, 2, 3}, {1, 2, 3}, 1, 3, small(NO_ROTATIONS));
  std::map<int, std::shared_ptr<DecryptProtocol>> dec;
  // Each call replaces `dec` with new protocols and runs them up to the plaintext aggregator's
  // round 3. After two calls `dec` belongs to the second run, and only the messages of the first
  // remain.
  auto start = [&](const std::vector<double>& v) {
    dec = decryptProtocols(parties, 3);
    dec[1]->setInput(encrypt(*parties[1], v));
    std::map<int, std::vector<ProtocolMessage>> inboxes;
    EXPECT_TRUE(runRound(parties, dec, inboxes));
    EXPECT_TRUE(runRound(parties, dec, inboxes));
    return inboxes[3];
  };
  const std::vector<ProtocolMessage> earlier = start(values(1024, 2.0, 5));
  const std::vector<ProtocolMessage> shares = start(values(1024));
  // Owner 2's share of the earlier ciphertext, in this run's message.
  ProtocolMessage mixed = sentBy(shares, 2, 3);
  sharesOf(mixed).setCiphertextsShares(sharesOf(sentBy(earlier, 2, 3)).getCiphertextsShares());
  std::vector<ProtocolMessage> out;
  const std::string error =
      errorOf<std::runtime_error>([&] { dec[3]->executeNextRound(out, {sentBy(shares, 1, 3), mixed}); });
  // Compared in full, unlike the prefix tests elsewhere, so a change of the wording must be made
  // here as well.
  EXPECT_EQ(error, "OpenFheCkksDecryptProtocol::executeRoundThree - The joint decryption of tile 0 of 1 from the "
                   "shares of 3 key owners cannot be decoded: the shares do not fit together. Either the key owners' "
                   "keys are not one joint key (key generation went wrong, or a key owner holds keys of another "
                   "run), or a share was altered on its way.");
  EXPECT_TRUE(dec[3]->getOutputVectorDouble().empty());
  EXPECT_EQ(dec[3]->getCurrentRound(), 3);
}

TEST(OpenFheThreshold, InvalidRoundNumbers)
{
  auto he = participant(1, {1}, 1, 1, small(NO_ROTATIONS));
  Exposed init(*he);
  ExposedDecrypt dec(*he);
  std::vector<ProtocolMessage> out;
  // A ProtocolMessage over an OpenFHE CKKS context carries this backend.
  ProtocolMessage pm(*he, PROTOCOL_INIT, MP_KEY_OWNER, 2);
  EXPECT_NO_THROW(sharesOf(pm));
  // The two calls go just past either end of the valid range, NUM_ROUNDS + 1 for key generation
  // and 0 for decryption, because the rounds count from 1.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { init.executeRound(AbstractInitProtocol::NUM_ROUNDS + 1, out, {}); }),
            "OpenFheCkksInitProtocol::executeRound - Invalid round number.");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { dec.executeRound(0, out, {}); }),
            "OpenFheCkksDecryptProtocol::executeRound - Invalid round number.");
}

#endif
