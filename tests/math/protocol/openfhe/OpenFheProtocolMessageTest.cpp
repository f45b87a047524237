/*
 * Checks the byte form of an OpenFHE protocol message and what load, clone and save do to the
 * shares it holds. The tests fill messages from one context that the suite makes once, save them,
 * and read the bytes back or patch them at computed offsets. A saved message is its header, then a
 * presence byte and the data for the public, multiplication and rotation key shares, then counted
 * lists of ciphertexts, digests and findings. The offsets in the tests follow that layout, so a
 * change of the format must change them too.
 */
#ifdef NORVANTA_HAVE_OPENFHE

#include "math/protocol/openfhe/OpenFheThresholdTestUtils.h"

#include "base/TestHelpers.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/openfhe/OpenFheDcrtCiphertext.h"
#include "norvanta/hebase/openfhe/impl/OpenFheIo.h"
#include "norvanta/base/BinIoUtils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

using namespace norvanta;
using namespace norvanta::openfhetest;
using testutil::bytesOf;
using testutil::errorOf;

namespace {

using Message = OpenFheDcrtProtocolMessage;

// Loading makes new OpenFHE objects, so the tests compare shares by these bytes and not by
// pointer. The length also tells where the next field of a saved message starts.
template <typename T>
std::string archiveOf(const T& obj)
{
  std::stringstream s;
  OpenFheIo::save(s, obj);
  return s.str();
}

OpenFheCiphertextHandle encrypted(const OpenFheCkksContext& he, double v)
{
  CTile c(he);
  Encoder(he).encodeEncrypt(c, std::vector<double>{v, -v});
  // The handle is returned by value, so the share outlives the local tile.
  return dynamic_cast<const OpenFheDcrtCiphertext&>(c.getCiphertext()).getHandle().c;
}

// A message with every share: the context's keys, two rotation keys entered in
// descending index, two ciphertext shares, two key digests and two key-check
// findings.
std::shared_ptr<Message> fullMessage(const OpenFheCkksContext& he)
{
  const OpenFheFields& f = he.getFields();
  auto m = std::make_shared<Message>(he);
  m->setProtocolType(PROTOCOL_DECRYPT);
  m->setSourceParticipantId(7);
  m->setDestinationRole(MP_PLAINTEXT_AGGREGATOR);
  m->setToBeReceivedOnRound(3);
  m->setPublicKeyShare(f.keys.publicKey);
  // A key that switches the secret key to itself has the type of a multiplication key share. That
  // is enough here, where it is saved and compared but never used to relinearise.
  m->setEvalMultKeyShare(f.cryptoContext->KeySwitchGen(f.keys.secretKey, f.keys.secretKey));
  auto rot = std::make_shared<std::map<uint32_t, Message::EvalKeyShare>>();
  const auto& all = lbcrypto::CryptoContextImpl<lbcrypto::DCRTPoly>::GetEvalAutomorphismKeyMap(he.getPublicKeyTag());
  for (auto it = all.rbegin(); it != all.rend(); ++it)
    rot->emplace(it->first, it->second);
  m->setEvalRotationKeysShare(rot);
  m->setCiphertextsShares({encrypted(he, 1.5), encrypted(he, 2.5)});
  RunBinding::Digest first{}, second{};
  first.fill(0x11);
  second.fill(0x22);
  m->setKeyDigests({first, second});
  // Each finding is a participant id and a failure number. The ids must ascend and the failures be
  // positive, or load() refuses the message.
  m->setKeyCheckFailures({{2, 1}, {5, 8}});
  return m;
}

class OpenFheProtocolMessageTest : public ::testing::Test
{
protected:
  // Steps 1 and 4 give the context two rotation keys, the number of entries the tests read back
  // from the bytes.
  static void SetUpTestSuite() { he = makeContext(req(1024, 2, 40, 10, 0, CUSTOM_ROTATIONS, {1, 4})); }
  static void TearDownTestSuite() { he.reset(); }
  static std::shared_ptr<OpenFheCkksContext> he;
};

std::shared_ptr<OpenFheCkksContext> OpenFheProtocolMessageTest::he;

} // namespace

TEST_F(OpenFheProtocolMessageTest, EmptyMessageAndEmptyRotationMap)
{
  Message empty(*he);
  EXPECT_FALSE(empty.getPublicKeyShare());
  EXPECT_FALSE(empty.getEvalRotationKeysShare());
  EXPECT_TRUE(empty.getCiphertextsShares().empty());
  std::stringstream header;
  empty.AbstractProtocolMessage::save(header);
  const std::string bytes = bytesOf(empty);
  // 15 = 3 * 1 + 3 * 4: a zero flag for each of the three absent key shares, then zero counts of
  // ciphertexts, digests and findings.
  ASSERT_EQ(bytes.size(), header.str().size() + 15);
  EXPECT_EQ(bytes.substr(header.str().size()), std::string(15, '\0'));

  // A present empty map is a share: it stays present through the saved form.
  empty.setEvalRotationKeysShare(std::make_shared<std::map<uint32_t, Message::EvalKeyShare>>());
  std::stringstream s(bytesOf(empty));
  Message loaded(*he);
  // 19 = 15 + 4: the rotation flag is now set, and a 4-byte count of zero entries follows it.
  EXPECT_EQ(loaded.load(s), static_cast<std::streamoff>(header.str().size() + 19));
  ASSERT_TRUE(loaded.getEvalRotationKeysShare());
  EXPECT_TRUE(loaded.getEvalRotationKeysShare()->empty());
}

TEST_F(OpenFheProtocolMessageTest, SaveLoadCloneAndContent)
{
  auto m = fullMessage(*he);
  std::stringstream s;
  const std::streamoff written = m->save(s);
  EXPECT_EQ(written, static_cast<std::streamoff>(s.str().size()));

  // Rotation entries come out in ascending index, whatever the order of entry.
  std::stringstream header;
  m->AbstractProtocolMessage::save(header);
  // Skips the header, the public and multiplication keys with a flag byte before each, and the
  // rotation flag. The stream then starts at the 4-byte count of entries.
  size_t pos = header.str().size() + 1 + archiveOf(m->getPublicKeyShare()).size() + 1 +
               archiveOf(m->getEvalMultKeyShare()).size() + 1;
  std::stringstream entries(s.str().substr(pos));
  EXPECT_EQ(BinIoUtils::readInt32(entries), 2);
  const uint32_t firstIndex = BinIoUtils::readUint32(entries);
  EXPECT_EQ(firstIndex, m->getEvalRotationKeysShare()->begin()->first);
  EXPECT_LT(firstIndex, m->getEvalRotationKeysShare()->rbegin()->first);

  // A load into a message that holds other shares replaces them all.
  Message loaded(*he);
  // Index 999 is in the target alone, so a load that merged the maps would leave three entries
  // instead of two.
  auto other = std::make_shared<std::map<uint32_t, Message::EvalKeyShare>>();
  (*other)[999] = m->getEvalMultKeyShare();
  loaded.setEvalRotationKeysShare(other);
  EXPECT_EQ(loaded.load(s), written);
  EXPECT_EQ(bytesOf(loaded), s.str());
  EXPECT_EQ(loaded.getSourceParticipantId(), 7);
  EXPECT_EQ(loaded.getEvalRotationKeysShare()->size(), 2u);
  EXPECT_EQ(loaded.getEvalRotationKeysShare()->count(999), 0u);
  EXPECT_NE(loaded.getPublicKeyShare().get(), m->getPublicKeyShare().get()); // new OpenFHE objects
  EXPECT_EQ(archiveOf(loaded.getCiphertextsShares()[1]), archiveOf(m->getCiphertextsShares()[1]));
  EXPECT_EQ(loaded.getKeyDigests(), m->getKeyDigests());
  EXPECT_EQ(loaded.getKeyCheckFailures(), m->getKeyCheckFailures());

  // A clone shares the OpenFHE objects; its own shares change alone.
  auto clone = std::dynamic_pointer_cast<Message>(m->doClone());
  ASSERT_TRUE(clone);
  EXPECT_EQ(clone->getPublicKeyShare().get(), m->getPublicKeyShare().get());
  EXPECT_EQ(clone->getEvalRotationKeysShare().get(), m->getEvalRotationKeysShare().get());
  EXPECT_EQ(clone->getCiphertextsShares()[0].get(), m->getCiphertextsShares()[0].get());
  clone->setPublicKeyShare(nullptr);
  clone->setCiphertextsShares({});
  EXPECT_EQ(clone->getKeyCheckFailures(), m->getKeyCheckFailures());
  clone->setKeyCheckFailures({});
  EXPECT_TRUE(m->getPublicKeyShare());
  EXPECT_EQ(m->getCiphertextsShares().size(), 2u);
  EXPECT_EQ(m->getKeyCheckFailures().size(), 2u);
}

TEST_F(OpenFheProtocolMessageTest, DamagedBytesThrowAndLeaveTheTargetAsItWas)
{
  auto m = fullMessage(*he);
  const std::string good = bytesOf(*m);
  std::stringstream header;
  m->AbstractProtocolMessage::save(header);
  const size_t h = header.str().size();
  const size_t pk = archiveOf(m->getPublicKeyShare()).size();
  const size_t mult = archiveOf(m->getEvalMultKeyShare()).size();
  // Each rotation entry is a 4-byte index followed by the key's archive. The second index
  // therefore lies 4 (count) + 4 (first index) + firstKey bytes after the start of the count.
  const size_t rotCount = h + 1 + pk + 1 + mult + 1;
  const size_t firstKey = archiveOf(m->getEvalRotationKeysShare()->begin()->second).size();
  const size_t secondIndex = rotCount + 4 + 4 + firstKey;
  // After the ciphertexts: two digests and two findings, each with its count.
  const size_t digestCount = good.size() - (4 + 2 * 32 + 4 + 2 * 8);
  const size_t failureCount = digestCount + 4 + 2 * 32;
  const size_t ctCount = digestCount - archiveOf(m->getCiphertextsShares()[0]).size() -
                         archiveOf(m->getCiphertextsShares()[1]).size() - 4;

  auto withInt = [&](size_t at, int32_t v) {
    std::string b = good;
    // Overwrites four bytes in the machine's byte order and keeps the length, so the other offsets
    // stay valid.
    std::memcpy(&b[at], &v, 4);
    return b;
  };
  std::string sameIndexTwice = good;
  std::memcpy(&sameIndexTwice[secondIndex], &good[rotCount + 4], 4);

  struct Case
  {
    std::string name, bytes, error;
  };
  // The cut at digestCount + 4 + 40 passes the first 32-byte digest and ends 8 bytes into digest
  // 1. Offset failureCount + 4 + 8 is the second finding's participant, changed from 5 to 2, and
  // failureCount + 4 + 4 is the first finding's failure number. Cutting 10 bytes off the end
  // leaves 10 of the 20 bytes of findings, so that case ends inside the first finding.
  const std::vector<Case> cases = {
      {"truncated in a key", good.substr(0, h + 1 + pk / 2), ""},
      {"truncated in the last share", good.substr(0, good.size() - 10), ""},
      {"truncated before the count", good.substr(0, ctCount + 2), ""},
      {"negative rotation count", withInt(rotCount, -1), "negative number of rotation keys -1"},
      {"negative ciphertext count", withInt(ctCount, -3), "negative number of ciphertext shares -3"},
      {"forged ciphertext count", withInt(ctCount, 0x7fffffff), ""},
      {"repeated rotation index", sameIndexTwice, "does not follow index"},
      {"truncated in a digest", good.substr(0, digestCount + 4 + 40), "ends inside key digest 1"},
      {"too many digests", withInt(digestCount, 17), "17 key digests, more than the 16 a message can carry"},
      {"negative finding count", withInt(failureCount, -1), "negative number of key-check failures -1"},
      {"findings out of order", withInt(failureCount + 4 + 8, 2), "does not follow that of participant 2"},
      {"a finding that is not positive", withInt(failureCount + 4 + 4, 0), "key-check failure 0 of participant 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Message target(*he);
    // The saved id is 7 and the target starts with id 3 and a key of its own. A load that stored
    // the header or a share before it had read the whole message would show in the checks below.
    target.setSourceParticipantId(3);
    target.setEvalMultKeyShare(m->getEvalMultKeyShare());
    std::stringstream s(c.bytes);
    const std::string error = errorOf<std::runtime_error>([&] { target.load(s); });
    // An empty expected text is found in every string, so for those cases this line is the one
    // that proves a throw.
    EXPECT_NE(error, "<no throw>");
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(target.getSourceParticipantId(), 3);
    EXPECT_EQ(target.getEvalMultKeyShare().get(), m->getEvalMultKeyShare().get());
    EXPECT_FALSE(target.getPublicKeyShare());
    EXPECT_TRUE(target.getCiphertextsShares().empty());
  }
}

TEST_F(OpenFheProtocolMessageTest, SharesOfAnotherCryptoContextAreRefused)
{
  // Made with 2048 where the suite's context has 1024, so the saved keys cannot belong to it.
  auto other = makeContext(req(2048, 2, 40, 10, 0));
  const std::string bytes = bytesOf(*fullMessage(*he));
  Message target(*other);
  target.setSourceParticipantId(3);
  std::stringstream s(bytes);
  EXPECT_NE(errorOf<std::runtime_error>([&] { target.load(s); }).find("not those of this context"),
            std::string::npos);
  EXPECT_EQ(target.getSourceParticipantId(), 3);
  EXPECT_FALSE(target.getPublicKeyShare());
}

TEST_F(OpenFheProtocolMessageTest, NullSharesAreNotSaved)
{
  Message m(*he);
  m.setCiphertextsShares({nullptr});
  std::stringstream s;
  EXPECT_THROW(m.save(s), assert_error);
  // Removes the null ciphertext, so the second throw can come only from the null key in the map.
  m.setCiphertextsShares({});
  auto withNull = std::make_shared<std::map<uint32_t, Message::EvalKeyShare>>();
  (*withNull)[5] = Message::EvalKeyShare();
  m.setEvalRotationKeysShare(withNull);
  EXPECT_THROW(m.save(s), assert_error);
}

#endif
