/*
 * Runs threshold CKKS among several participants inside one process, each with its own context.
 * The init protocol takes six rounds and leaves the participants with joint public, multiplication
 * and rotation keys. The decrypt protocol then combines the key owners' shares so that the
 * plaintext aggregator alone gets the values. Messages travel through per-participant inboxes,
 * filled by one round and read by the next. Besides correct results, the tests check that a
 * refused round leaves keys, round number and outputs as they were, so that it can be repeated
 * with good messages.
 */
#ifdef NORVANTA_HAVE_OPENFHE

#include "OpenFheThresholdTestUtils.h"

#include "hebase/utils/TestHelpers.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/hebase/impl/AbstractDecryptProtocol.h"
#include "norvanta/hebase/impl/AbstractInitProtocol.h"
#include "norvanta/hebase/openfhe/OpenFheCkksDecryptProtocol.h"
#include "norvanta/hebase/openfhe/OpenFheCkksInitProtocol.h"
#include "norvanta/hebase/openfhe/OpenFheDcrtCiphertext.h"
#include "norvanta/hebase/openfhe/OpenFheDcrtPlaintext.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

using namespace norvanta;
using namespace norvanta::openfhetest;
using testutil::errorOf;

namespace {

using CcImpl = lbcrypto::CryptoContextImpl<lbcrypto::DCRTPoly>;

// Participants hold separate key objects, so equality of keys across contexts is judged by their
// serialised bytes rather than by pointers.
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
  // {1, 2, 3} becomes {4, 9, 1}: the expected slots after squareRotate.
  std::vector<double> r(v.size());
  for (size_t i = 0; i < v.size(); ++i)
    r[i] = v[(i + 1) % v.size()] * v[(i + 1) % v.size()];
  return r;
}

// Works on a copy, so c can be decrypted or reused later. The product needs the joint
// multiplication key and the rotation a joint key for step 1, so contexts made with NO_ROTATIONS
// cannot use this.
CTile squareRotate(const CTile& c)
{
  CTile res = c;
  res.multiply(c);
  res.rotate(1);
  return res;
}

// Cuts a decoded vector down to the slots that were filled. A shorter one is padded with zeros, so
// an empty output shows up as a large error instead of a size mismatch.
std::vector<double> firstSlots(std::vector<double> v, size_t n)
{
  v.resize(n);
  return v;
}

// Runs the decryption of `input` (a tile of participant `holder`) with plaintext
// aggregator `pa`, and returns every participant's protocol.
std::map<int, std::shared_ptr<DecryptProtocol>> decrypt(const Parties& parties, int holder, const CTile& input, int pa)
{
  std::map<int, std::shared_ptr<DecryptProtocol>> protocols;
  for (const auto& [id, he] : parties) {
    protocols[id] = std::make_shared<DecryptProtocol>(*he);
    protocols[id]->setPlaintextAggregatorId(pa);
  }
  // Only the holder is given the tile; the other participants start without an input.
  protocols[holder]->setInput(input);
  EXPECT_TRUE(runAll(parties, protocols));
  return protocols;
}

// Tries to decrypt with the participant's own secret key, without the protocol. A result off by
// 0.01 or more and an exception both count as failure, since a single share of the joint key
// yields noise.
bool decryptsAlone(const OpenFheCkksContext& he, const CTile& c, const std::vector<double>& expected)
{
  try {
    PTile p(he);
    Encoder(he).decrypt(p, c);
    return maxError(firstSlots(Encoder(he).decodeDouble(p), expected.size()), expected) < 0.01;
  } catch (const std::exception&) {
    return false; // OpenFHE refuses to decode noise
  }
}

// Makes executeRound callable from a test, so that a round number can be passed directly.
// executeNextRound offers no such choice, as it follows the protocol's own counter.
class Exposed : public OpenFheCkksInitProtocol
{
public:
  using OpenFheCkksInitProtocol::OpenFheCkksInitProtocol;
  using OpenFheCkksInitProtocol::executeRound;
};

class ExposedDecrypt : public OpenFheCkksDecryptProtocol
{
public:
  using OpenFheCkksDecryptProtocol::OpenFheCkksDecryptProtocol;
  using OpenFheCkksDecryptProtocol::executeRound;
};

// Depth 2 is enough for the one multiplication in squareRotate, and the low parameters serve the
// tests that are not about security levels.
HeConfigRequirement small(RotationSetType rot = DEFAULT_ROTATIONS, std::vector<int> steps = {})
{
  return req(1024, 2, 40, 10, 0, rot, steps);
}

} // namespace

// The parameter is the security level handed to req().
class OpenFheThreeParties : public ::testing::TestWithParam<int>
{
};

TEST_P(OpenFheThreeParties, JointKeysComputeAndDecryptOnlyForThePlaintextAggregator)
{
  // The arguments are the participants, the key owners, the initiator and the aggregator, in that
  // order: here all three own a key, 1 initiates and 3 aggregates.
  Parties parties = keyedParties({1, 2, 3}, {1, 2, 3}, 1, 3, req(8192, 5, 50, 10, GetParam(), DEFAULT_ROTATIONS));
  std::set<int> ids;
  std::set<std::string> publicKeys;
  for (const auto& [id, he] : parties) {
    ids.insert(he->getContextId());
    publicKeys.insert(publicKeyBytes(*he));
  }
  // Sets drop duplicates, so a size of one means that all three agree on the context id and on the
  // public key.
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
  for (auto& [id, p] : protocols) {
    // The plaintext aggregator is set again after each reset, before the next run starts. This
    // time participant 1 brings the tile, showing that the holder's role is free to move.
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
  for (int id : {1, 2, 3, 4}) {
    parties[id] = participant(id, {1, 2, 3}, 1, 4, small());
    init[id] = std::make_shared<InitProtocol>(*parties[id]);
  }
  // Participant 4 owns no part of the joint secret key. Its private key handle must be the same
  // after the protocol, while its public key becomes the joint one.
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
  std::map<int, std::shared_ptr<DecryptProtocol>> dec;
  for (const auto& [id, he] : keyOwners) {
    dec[id] = std::make_shared<DecryptProtocol>(*he);
    dec[id]->setPlaintextAggregatorId(4);
  }
  // A participant without a key cannot be its own plaintext aggregator in this protocol, so the
  // shares are collected and fused by hand below.
  EXPECT_THROW(DecryptProtocol(*parties[4]).setPlaintextAggregatorId(4), std::invalid_argument);
  const CTile input = encrypt(*parties[1], v);
  dec[1]->setInput(input);
  std::map<int, std::vector<ProtocolMessage>> inboxes;
  std::vector<ProtocolMessage> sent;
  ASSERT_TRUE(runRound(keyOwners, dec, inboxes));
  // The second round is the one in which the key owners send their decryption shares; sent
  // collects one message from each of the three.
  ASSERT_TRUE(runRound(keyOwners, dec, inboxes, &sent));
  ASSERT_EQ(sent.size(), 3u);
  std::vector<OpenFheCiphertextHandle> partial;
  for (const ProtocolMessage& m : sent)
    partial.push_back(sharesOf(m).getCiphertextsShares().at(0));
  lbcrypto::Plaintext fused;
  // The fusion sums the partial decryptions. Exactly one of them must be a lead share, because
  // only that kind includes the ciphertext's first component; with none or two of them the sum
  // would not be the plaintext.
  parties[1]->getFields().cryptoContext->MultipartyDecryptFusion(partial, &fused);
  EXPECT_LT(maxError(firstSlots(fused->GetRealPackedValue(), v.size()), v), 1e-3);
}

TEST(OpenFheThreshold, OneParticipantInEveryRole)
{
  // One participant is key owner, initiator, aggregator and plaintext aggregator at once, so the
  // protocols must complete with a single share.
  Parties parties = keyedParties({1}, {1}, 1, 1, small());
  const std::vector<double> v = values(1024);
  auto protocols = decrypt(parties, 1, squareRotate(encrypt(*parties[1], v)), 1);
  EXPECT_LT(maxError(firstSlots(protocols[1]->getOutputVectorDouble(), v.size()), squaredRotated(v)), 1e-4);
}

TEST(OpenFheThreshold, RotationModes)
{
  std::vector<ProtocolMessage> sent;
  Parties none = keyedParties({1, 2, 3}, {1, 2, 3}, 1, 3, small(NO_ROTATIONS), &sent);
  for (const ProtocolMessage& m : sent)
    EXPECT_FALSE(sharesOf(m).getEvalRotationKeysShare());
  EXPECT_TRUE(automorphismIndices(*none[1]).empty());
  const std::vector<double> v = values(1024);
  // Without rotation keys the tile is decrypted as encrypted, with no squareRotate before it.
  auto protocols = decrypt(none, 1, encrypt(*none[1], v), 2);
  EXPECT_LT(maxError(firstSlots(protocols[2]->getOutputVectorDouble(), v.size()), v), 1e-3);

  // Only the listed steps get joint keys, and they rotate correctly; here the
  // initiator is also the aggregator, whose key tag becomes the joint one.
  Parties custom = keyedParties({1, 2, 3}, {1, 2, 3}, 1, 1, small(CUSTOM_ROTATIONS, {1, 5}));
  std::vector<uint32_t> expected = {rotationIndex(*custom[1], 1), rotationIndex(*custom[1], 5)};
  // Automorphism indices need not follow the order of the steps, while automorphismIndices returns
  // them ascending from a map, so the expected list is sorted as well.
  std::sort(expected.begin(), expected.end());
  for (const auto& [id, he] : custom)
    EXPECT_EQ(automorphismIndices(*he), expected) << "participant " << id;
  protocols = decrypt(custom, 2, squareRotate(encrypt(*custom[2], v)), 1);
  EXPECT_LT(maxError(firstSlots(protocols[1]->getOutputVectorDouble(), v.size()), squaredRotated(v)), 1e-4);

  // Custom mode with an empty list of steps yields no rotation share where one is expected, and
  // the protocol reports that.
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
  ASSERT_TRUE(runRound(parties, init, inboxes));

  // Round 2 of a key owner, with the initiator's message lacking a share: neither
  // its keys nor the context id change.
  {
    ASSERT_EQ(inboxes[2].size(), 1u);
    // The share is removed from a copy, so the inbox keeps the intact message for the regular
    // second round below.
    ProtocolMessage missing = inboxes[2][0];
    sharesOf(missing).setEvalMultKeyShare(nullptr);
    const int id = parties[2]->getContextId();
    const auto secretKey = parties[2]->getFields().keys.secretKey;
    std::vector<ProtocolMessage> out;
    EXPECT_NE(errorOf<std::invalid_argument>([&] { init[2]->executeNextRound(out, {missing}); })
                  .find("OpenFheCkksInitProtocol::executeRoundTwo - Multiplication key share is null."),
              std::string::npos);
    EXPECT_EQ(parties[2]->getContextId(), id);
    EXPECT_EQ(parties[2]->getFields().keys.secretKey.get(), secretKey.get());
    // The counter must not advance on a refusal, otherwise the repeated round would run as round
    // 3.
    EXPECT_EQ(init[2]->getCurrentRound(), 2);
  }
  ASSERT_TRUE(runRound(parties, init, inboxes));

  // Round 3 of the aggregator, with the key owners' messages.
  InitProtocol& aggregator = *init[3];
  const std::vector<ProtocolMessage> good = inboxes[3];
  // Two messages, from participants 1 and 2: the aggregator is a key owner too but does not send
  // its own share to itself.
  ASSERT_EQ(good.size(), 2u);
  const auto publicKey = parties[3]->getFields().keys.publicKey;
  // OpenFHE's key maps are shared by the whole process, so a refused round that had already
  // inserted keys would show as a larger count.
  const size_t multKeys = CcImpl::GetAllEvalMultKeys().size();
  const size_t rotationKeys = CcImpl::GetAllEvalAutomorphismKeys().size();
  auto unchanged = [&] {
    EXPECT_EQ(aggregator.getCurrentRound(), 3);
    EXPECT_EQ(parties[3]->getFields().keys.publicKey.get(), publicKey.get());
    EXPECT_EQ(CcImpl::GetAllEvalMultKeys().size(), multKeys);
    EXPECT_EQ(CcImpl::GetAllEvalAutomorphismKeys().size(), rotationKeys);
  };
  std::vector<ProtocolMessage> out;
  // Picks the messages by sender, so the test does not depend on the order in which they arrived.
  const ProtocolMessage& fromOne = good[0].getSourceParticipantId() == 1 ? good[0] : good[1];
  const ProtocolMessage& fromTwo = good[0].getSourceParticipantId() == 1 ? good[1] : good[0];

  ProtocolMessage outsider = fromTwo;
  outsider.getImpl().setSourceParticipantId(9);
  EXPECT_NE(errorOf<std::invalid_argument>([&] { aggregator.executeNextRound(out, {fromOne, outsider}); })
                .find("participant 9 is not the KEY-OWNER"),
            std::string::npos);
  // The refusal must not store the first of the two equal messages either, since the next call
  // passes the same message and has to accept it.
  EXPECT_NE(errorOf<std::invalid_argument>([&] { aggregator.executeNextRound(out, {fromOne, fromOne}); })
                .find("A second message from participant 1"),
            std::string::npos);
  unchanged();

  // Returns false while a key owner's message is missing, but keeps the one it got. That is why
  // the calls below pass only participant 2's message and the last of them completes the round.
  EXPECT_FALSE(aggregator.executeNextRound(out, {fromOne})); // too few: waits
  unchanged();
  for (auto [clear, text] : std::vector<std::pair<int, std::string>>{
           {0, "Public key share is null."}, {1, "Multiplication key share is null."},
           {2, "Rotation keys share is null."}}) {
    // Each pass removes one share from a fresh copy. A refused message must not count as
    // participant 2's, or the intact one would later be rejected as a second message.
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
  // A share made under another crypto context is refused before OpenFHE mixes it in.
  ProtocolMessage foreign = fromTwo;
  // The stranger's key is complete but was made with 2048 slots instead of 1024, so a null check
  // alone would let it through.
  sharesOf(foreign).setPublicKeyShare(stranger->getFields().keys.publicKey);
  EXPECT_NE(errorOf<std::invalid_argument>([&] { aggregator.executeNextRound(out, {foreign}); })
                .find("The public key share belongs to another crypto context."),
            std::string::npos);
  unchanged();
  ASSERT_TRUE(aggregator.executeNextRound(out, {fromTwo}));
  ASSERT_EQ(out.size(), 1u);
  for (int id : {1, 2}) {
    std::vector<ProtocolMessage> none;
    ASSERT_TRUE(init[id]->executeNextRound(none, {})); // nothing to do in round 3
    // The aggregator ran round 3 by hand, so its message is also delivered by hand, carried over
    // to each recipient's own context.
    inboxes[id] = {carried(out[0], *parties[id])};
  }
  // The aggregator has used up its messages; left in place, they would be handed to it again in
  // round 4.
  inboxes[3].clear();
  for (int r = 4; r <= 6; ++r)
    ASSERT_TRUE(runRound(parties, init, inboxes));

  // Decryption: a short or null share vector is refused before any fusion.
  const std::vector<double> v = values(1024);
  std::map<int, std::shared_ptr<DecryptProtocol>> dec;
  for (const auto& [id, he] : parties) {
    dec[id] = std::make_shared<DecryptProtocol>(*he);
    dec[id]->setPlaintextAggregatorId(3);
  }
  dec[1]->setInput(squareRotate(encrypt(*parties[1], v)));
  inboxes.clear();
  ASSERT_TRUE(runRound(parties, dec, inboxes));
  ASSERT_TRUE(runRound(parties, dec, inboxes));
  ASSERT_EQ(inboxes[3].size(), 2u);
  ProtocolMessage shortShares = inboxes[3][1];
  // The tile needs a share at index 0, so an empty vector is out of range; the next case has the
  // right length but a null entry.
  sharesOf(shortShares).setCiphertextsShares({});
  EXPECT_THROW(dec[3]->executeNextRound(out, {inboxes[3][0], shortShares}), std::out_of_range);
  ProtocolMessage nullShare = inboxes[3][1];
  sharesOf(nullShare).setCiphertextsShares({nullptr});
  EXPECT_NE(errorOf<std::invalid_argument>([&] { dec[3]->executeNextRound(out, {inboxes[3][0], nullShare}); })
                .find("Ciphertext share 0 is null."),
            std::string::npos);
  EXPECT_TRUE(dec[3]->getOutputVectorDouble().empty());
  // Neither refusal advanced the round or produced output, so the same round succeeds once it is
  // given the full inbox.
  EXPECT_EQ(dec[3]->getCurrentRound(), 3);
  ASSERT_TRUE(dec[3]->executeNextRound(out, inboxes[3]));
  EXPECT_LT(maxError(firstSlots(dec[3]->getOutputVectorDouble(), v.size()), squaredRotated(v)), 1e-4);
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
  // The init protocol ends with round 6, so 7 lies just past its end, and 0 lies below the first
  // round of the decrypt protocol.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { init.executeRound(7, out, {}); }),
            "OpenFheCkksInitProtocol::executeRound - Invalid round number.");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { dec.executeRound(0, out, {}); }),
            "OpenFheCkksDecryptProtocol::executeRound - Invalid round number.");
}

#endif
