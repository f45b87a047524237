#ifdef NORVANTA_HAVE_OPENFHE

// Key generation's check of the keys it promises: the joint public, relinearisation
// and rotation keys, each participant's installed copy of them, and the key
// owners' secret-key shares. A run either ends with keys that square, rotate and
// decrypt jointly, or fails on every participant, which then keeps no key of it.

#include "math/protocol/openfhe/OpenFheThresholdTestUtils.h"

#include "base/TestHelpers.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/math/protocol/impl/AbstractInitProtocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <iostream>
#include <random>
#include <tuple>

using namespace norvanta;
using namespace norvanta::openfhetest;

namespace {

using CcImpl = lbcrypto::CryptoContextImpl<lbcrypto::DCRTPoly>;
constexpr int LAST_ROUND = AbstractInitProtocol::NUM_ROUNDS;

HeConfigRequirement small() { return req(1024, 2, 40, 10, 0, CUSTOM_ROTATIONS, {1, 3}); }

std::vector<double> squaredRotated(const std::vector<double>& v)
{
  std::vector<double> r(v.size());
  for (size_t i = 0; i < v.size(); ++i)
    r[i] = v[(i + 1) % v.size()] * v[(i + 1) % v.size()];
  return r;
}

// Whether the joint keys work: every key owner encrypts under the public key it
// holds, the sum is squared and rotated, and a joint decryption gives it back.
bool keysWork(const Parties& parties, const std::vector<int>& keyOwners)
{
  const int plaintextAggregator = keyOwners.back();
  const int slots = parties.begin()->second->slotCount();
  const std::vector<double> v = values(slots);
  CTile sum(*parties.at(keyOwners[0]));
  Encoder(*parties.at(keyOwners[0])).encodeEncrypt(sum, v);
  for (size_t i = 1; i < keyOwners.size(); ++i) {
    CTile c(*parties.at(keyOwners[i]));
    Encoder(*parties.at(keyOwners[i])).encodeEncrypt(c, v);
    std::stringstream bytes; // carried to the first key owner
    c.save(bytes);
    CTile carried(*parties.at(keyOwners[0]));
    carried.load(bytes);
    sum.add(carried);
  }
  CTile result = sum;
  result.multiply(sum);
  result.rotate(1);
  std::map<int, std::shared_ptr<DecryptProtocol>> dec;
  for (const auto& [id, he] : parties) {
    dec[id] = std::make_shared<DecryptProtocol>(*he);
    dec[id]->setPlaintextAggregatorId(plaintextAggregator);
  }
  dec[keyOwners[0]]->setInput(result);
  try {
    if (!runAll(parties, dec))
      return false;
  } catch (const std::exception& e) {
    std::cout << "the joint decryption failed: " << e.what() << std::endl;
    return false;
  }
  std::vector<double> expected = v;
  for (double& x : expected)
    x *= static_cast<double>(keyOwners.size());
  std::vector<double> got = dec[plaintextAggregator]->getOutputVectorDouble();
  got.resize(v.size());
  return maxError(got, squaredRotated(expected)) < 1e-3;
}

std::string describe(const KeyGenerationOutcome& o)
{
  std::string res = "finished:";
  for (int id : o.finished)
    res += " " + std::to_string(id);
  for (const auto& [id, e] : o.errors)
    res += "\nparticipant " + std::to_string(id) + " in round " + std::to_string(e.first) + ": " +
           e.second.substr(0, e.second.find('\n'));
  return res;
}

// Requires every participant to have failed the last round with `fragments` in its
// error, and to hold no key of the run.
void expectFailedEverywhere(const Parties& parties, const KeyGenerationOutcome& o,
                            const std::vector<std::string>& fragments, const std::string& name)
{
  EXPECT_TRUE(o.finished.empty()) << name << "\n" << describe(o);
  for (const auto& [id, he] : parties) {
    ASSERT_EQ(o.errors.count(id), 1u) << name << ": participant " << id << "\n" << describe(o);
    const auto& [round, error] = o.errors.at(id);
    EXPECT_EQ(round, LAST_ROUND) << name << ": participant " << id;
    EXPECT_EQ(error.rfind("OpenFheCkksInitProtocol::executeRoundEight - Key generation failed its key check, so "
                          "participant " +
                              std::to_string(id) + " dropped the keys of this run: ",
                          0),
              0u)
        << name << ": " << error;
    for (const std::string& f : fragments)
      EXPECT_NE(error.find(f), std::string::npos) << name << ": participant " << id << " says\n" << error;
    EXPECT_FALSE(he->getFields().keys.publicKey) << name << ": participant " << id;
    EXPECT_FALSE(he->getFields().keys.secretKey) << name << ": participant " << id;
    // A context without keys says so, and writes nothing, when it is saved.
    std::ostringstream saved;
    EXPECT_EQ(testutil::errorOf<std::runtime_error>([&] { he->save(saved); }),
              "This OpenFheContext has no public key to save: a multi-party key generation that failed its key "
              "check dropped the keys of its run. Run key generation again.")
        << name << ": participant " << id;
    EXPECT_TRUE(saved.str().empty()) << name << ": participant " << id;
  }
}

} // namespace

TEST(OpenFheKeyCheck, AnAlteredRelinearisationShareFailsTheRunOnEveryParticipant)
{
  auto [parties, init] = keyGeneration({1, 2, 3}, {1, 2, 3}, 1, 3, small());
  // Owner 2 sends owner 1's share of the final relinearisation key as its own: the
  // joint public key is sound, the joint relinearisation key is not.
  OpenFheDcrtProtocolMessage::EvalKeyShare ownerOnesShare;
  const KeyGenerationOutcome o =
      runKeyGeneration(parties, init, nullptr, [&](int round, int sender, int, ProtocolMessage& m) {
        if (round != 5)
          return;
        if (sender == 1)
          ownerOnesShare = sharesOf(m).getEvalMultKeyShare();
        else if (sender == 2)
          sharesOf(m).setEvalMultKeyShare(ownerOnesShare);
      });
  expectFailedEverywhere(parties, o,
                         {"a product relinearised with the joint relinearisation key does not decrypt to the square",
                          "a key owner's relinearisation share of round 4"},
                         "relinearisation share");
}

TEST(OpenFheKeyCheck, AKeyOwnerHoldingKeysOtherThanTheAggregatorsFailsTheRunOnEveryParticipant)
{
  using Alter = std::function<void(const OpenFheCryptoContext&, OpenFheDcrtProtocolMessage&)>;
  const std::vector<std::tuple<std::string, int, Alter, std::string>> cases = {
      {"public key", 4,
       [](const OpenFheCryptoContext& cc, OpenFheDcrtProtocolMessage& m) {
         m.setPublicKeyShare(cc->KeyGen().publicKey);
       },
       "the joint public key that participant 2 took from the aggregator's (participant 3) message of round 3 is "
       "not the aggregator's own"},
      {"rotation keys", 4,
       [](const OpenFheCryptoContext&, OpenFheDcrtProtocolMessage& m) {
         // The keys of two steps, swapped.
         auto swapped = std::make_shared<std::map<uint32_t, OpenFheDcrtProtocolMessage::EvalKeyShare>>(
             *m.getEvalRotationKeysShare());
         std::swap(swapped->begin()->second, swapped->rbegin()->second);
         m.setEvalRotationKeysShare(swapped);
       },
       "the joint rotation keys that participant 2 took from the aggregator's (participant 3) message of round 3 "
       "are not the aggregator's own"},
      {"relinearisation key", 6,
       [](const OpenFheCryptoContext& cc, OpenFheDcrtProtocolMessage& m) {
         const auto keys = cc->KeyGen();
         m.setEvalMultKeyShare(cc->KeySwitchGen(keys.secretKey, keys.secretKey));
       },
       "the joint relinearisation key that participant 2 took from the aggregator's (participant 3) message of "
       "round 5 is not the aggregator's own"},
  };
  for (const auto& [name, round, alter, finding] : cases) {
    auto [parties, init] = keyGeneration({1, 2, 3}, {1, 2, 3}, 1, 3, small());
    const OpenFheCryptoContext cc = parties[2]->getFields().cryptoContext;
    const KeyGenerationOutcome o =
        runKeyGeneration(parties, init, nullptr, [&](int r, int, int receiver, ProtocolMessage& m) {
          if (r == round && receiver == 2)
            alter(cc, sharesOf(m));
        });
    expectFailedEverywhere(parties, o, {finding}, name);
  }
}

// OpenFHE's own text names its sources, so the failure says what it means for the
// keys instead; OpenFHE's error stays reachable as the nested cause.
TEST(OpenFheKeyCheck, AFusionThatCannotBeDecodedKeepsTheBackendsErrorAsItsCause)
{
  auto [parties, init] = keyGeneration({1, 2, 3}, {1, 2, 3}, 1, 3, small());
  std::map<int, std::vector<ProtocolMessage>> inboxes;
  for (int round = 1; round < LAST_ROUND; ++round)
    ASSERT_TRUE(runRound(parties, init, inboxes)) << round;
  // Participant 2 receives owner 1's decryption shares in the place of owner 2's: what
  // they fuse into is noise.
  ASSERT_EQ(inboxes[2].size(), 1u);
  OpenFheDcrtProtocolMessage& last = sharesOf(inboxes[2][0]);
  std::vector<OpenFheDcrtProtocolMessage::CiphertextShare> forwarded = last.getCiphertextsShares();
  const size_t perOwner = forwarded.size() / 3;
  std::copy(forwarded.begin(), forwarded.begin() + perOwner, forwarded.begin() + perOwner);
  last.setCiphertextsShares(forwarded);

  std::vector<ProtocolMessage> out;
  try {
    init[2]->executeNextRound(out, inboxes[2]);
    FAIL() << "the key check passed";
  } catch (const std::runtime_error& e) {
    const std::string error = e.what();
    EXPECT_NE(error.find("do not decrypt what the joint public key encrypts (the decryption cannot be decoded)"),
              std::string::npos)
        << error;
    EXPECT_EQ(error.find(".cpp"), std::string::npos) << error;
    std::string cause;
    try {
      std::rethrow_if_nested(e);
    } catch (const std::exception& nested) {
      cause = nested.what();
    }
    EXPECT_FALSE(cause.empty()) << "the failure keeps no cause: " << error;
  }
  EXPECT_FALSE(parties[2]->getFields().keys.secretKey);
}

// Bit flips in every message of every round, a seeded sample of positions in each:
// no run ends with keys that do not work. Either every participant finishes, and
// the keys square, rotate and decrypt jointly, or none does (a refused message
// stops its receiver, a failed check fails everyone) — except for a flip in a
// message of the last round, which only its receiver can notice: the others finish.
TEST(OpenFheKeyCheck, NoBitFlipInAnyRoundsMessageEndsKeyGenerationWithUnusableKeys)
{
  struct Config
  {
    std::string name;
    std::vector<int> ids, keyOwners;
    int initiator, aggregator, flipsPerMessage;
  };
  for (const Config& config : std::vector<Config>{{"aggregator owns a key", {1, 2, 3}, {1, 2, 3}, 1, 3, 5},
                                                 {"aggregator owns no key", {1, 2, 3}, {1, 2}, 2, 3, 3}}) {
    // Every message of a run: its round, sender, receiver and size.
    std::vector<std::tuple<int, int, int, size_t>> messages;
    {
      auto [parties, init] = keyGeneration(config.ids, config.keyOwners, config.initiator, config.aggregator, small());
      const KeyGenerationOutcome o = runKeyGeneration(parties, init, [&](int round, int sender, int receiver,
                                                                         std::string& bytes) {
        messages.emplace_back(round, sender, receiver, bytes.size());
      });
      ASSERT_EQ(o.finished.size(), config.ids.size()) << config.name << "\n" << describe(o);
      ASSERT_TRUE(keysWork(parties, config.keyOwners)) << config.name;
    }
    std::set<int> rounds;
    for (const auto& m : messages)
      rounds.insert(std::get<0>(m));
    ASSERT_EQ(rounds.size(), static_cast<size_t>(LAST_ROUND - 1)) << config.name;

    std::mt19937_64 rng(7);
    std::map<std::string, int> tally;
    for (const auto& [round, sender, receiver, size] : messages)
      for (int k = 0; k < config.flipsPerMessage; ++k) {
        const size_t bit = std::uniform_int_distribution<size_t>(0, 8 * size - 1)(rng);
        const std::string flip = config.name + ": bit " + std::to_string(bit) + " of the message of participant " +
                                 std::to_string(sender) + " to participant " + std::to_string(receiver) +
                                 " for round " + std::to_string(round);
        auto [parties, init] =
            keyGeneration(config.ids, config.keyOwners, config.initiator, config.aggregator, small());
        const KeyGenerationOutcome o = runKeyGeneration(
            parties, init, [&, round = round, sender = sender, receiver = receiver](int r, int s, int to,
                                                                                      std::string& bytes) {
              if (r == round && s == sender && to == receiver)
                bytes[bit / 8] = static_cast<char>(bytes[bit / 8] ^ (1 << (bit % 8)));
            });
        for (const auto& [id, e] : o.errors)
          EXPECT_EQ(e.second.find(".cpp"), std::string::npos) << flip << ": a source path reaches the user\n"
                                                              << e.second;
        const bool all = o.finished.size() == config.ids.size();
        if (round < LAST_ROUND)
          EXPECT_TRUE(all || o.finished.empty()) << flip << "\n" << describe(o);
        else
          EXPECT_EQ(o.finished.size() + o.errors.count(receiver), config.ids.size()) << flip << "\n" << describe(o);
        if (all)
          EXPECT_TRUE(keysWork(parties, config.keyOwners)) << flip << "\n" << describe(o);
        const bool failedCheck = !o.errors.empty() && o.errors.begin()->second.first == LAST_ROUND;
        ++tally[all ? "finished with working keys" : failedCheck ? "failed the key check" : "refused a message"];
      }
    std::cout << config.name << ": " << messages.size() << " messages;";
    for (const auto& [outcome, n] : tally)
      std::cout << " " << outcome << ": " << n << ";";
    std::cout << std::endl;
  }
}

#endif
