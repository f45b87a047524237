/*
 * Checks the rules that the key generation and decryption protocols apply before messages are
 * exchanged: which contexts they accept, and what must be set first. Decryption needs
 * setPlaintextAggregatorId before round 1, and again after resetProtocol, because a reset drops
 * the role. Fake contexts are enough, as no ciphertext is involved.
 */
#include "math/protocol/impl/FakeMultiPartyContext.h"
#include "base/TestHelpers.h"
#include "norvanta/math/protocol/DecryptProtocol.h"
#include "norvanta/math/protocol/InitProtocol.h"
#include "norvanta/hebase/ProtocolMessage.h"

#include <gtest/gtest.h>

#include <functional>
#include <type_traits>

using namespace norvanta;
using testutil::errorOf;

TEST(ProtocolTest, KindsAndFactoryAccess)
{
  auto he = makeFakeParticipant(1, {1, 2}, 1, 2);
  InitProtocol init(*he);
  DecryptProtocol decrypt(*he);
  EXPECT_EQ(init.getProtocolType(), PROTOCOL_INIT);
  EXPECT_EQ(decrypt.getProtocolType(), PROTOCOL_DECRYPT);
  EXPECT_EQ(decrypt.getTotalNumberOfRounds(), 3);
  EXPECT_EQ(&decrypt.getHeContext(), he.get());

  // Key generation changes the context: a const context cannot run it.
  static_assert(!std::is_constructible_v<InitProtocol, const HeContext&>);
  static_assert(std::is_constructible_v<DecryptProtocol, const HeContext&>);
}

TEST(ProtocolTest, DecryptionNeedsThePlaintextAggregatorEverywhere)
{
  auto he = makeFakeParticipant(1, {1, 2}, 1, 2);
  DecryptProtocol p(*he);
  std::vector<ProtocolMessage> out;
  EXPECT_EQ(errorOf([&] { p.executeNextRound(out, {}); }),
            "AbstractDecryptProtocol::executeRoundOne - Plaintext aggregator ID is not set.");
  // The failed call did not use up round 1, so the same protocol can run it once the id is set.
  EXPECT_EQ(p.getCurrentRound(), 1);
  EXPECT_EQ(errorOf([&] { p.getOutputVectorDouble(); }),
            "AbstractDecryptProtocol::getOutputVectorDouble - protocol was not initialized with "
            "CTile");

  p.setPlaintextAggregatorId(1);
  EXPECT_TRUE(p.isRole(MP_PLAINTEXT_AGGREGATOR));
  // Round 1 expects no messages, so an empty input completes it.
  EXPECT_TRUE(p.executeNextRound(out, {}));
  EXPECT_TRUE(out.empty()); // not the ciphertext holder

  // A reset keeps the id but takes the role away until it is set again.
  p.resetProtocol();
  EXPECT_EQ(p.getCurrentRound(), 1);
  EXPECT_EQ(p.getPlaintextAggregatorId(), 1);
  EXPECT_FALSE(p.isRole(MP_PLAINTEXT_AGGREGATOR));
  // Setting the same id again has an effect: it restores the role.
  p.setPlaintextAggregatorId(1);
  EXPECT_TRUE(p.isRole(MP_PLAINTEXT_AGGREGATOR));
}

TEST(ProtocolTest, APlaintextAggregatorMustBeAKeyOwner)
{
  auto outsider = makeFakeParticipant(5, {1, 2}, 1, 2);
  DecryptProtocol p(*outsider);
  EXPECT_EQ(errorOf([&] { p.setPlaintextAggregatorId(5); }),
            "AbstractProtocol::addRole - plaintext-aggregator which is a non-key-owner is not "
            "supported.");
  // An id of -1 means not set: the refused call left neither the id nor a role behind.
  EXPECT_EQ(p.getPlaintextAggregatorId(), -1);
  EXPECT_TRUE(p.getRoles().empty());
}

TEST(ProtocolTest, ConstructionNeedsAMultiPartyContext)
{
  FakeMultiPartyContext single;
  // The default requirement describes no multi-party setup, and both constructors refuse such a
  // context.
  single.init(HeConfigRequirement());
  EXPECT_EQ(errorOf([&] { InitProtocol p(single); }), "This HE context is not multi-party");
  EXPECT_EQ(errorOf([&] { DecryptProtocol p(single); }), "This HE context is not multi-party");
}
