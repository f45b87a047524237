#include "math/protocol/MultiPartyHarness.h"
#include "norvanta/math/protocol/DecryptProtocol.h"
#include "norvanta/math/protocol/InitProtocol.h"
#include "norvanta/hebase/impl/AbstractProtocolMessage.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/EncryptedData.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

#include "math/tiletensor/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <functional>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {


// Key owners 1, 2, 3, aggregator 3: each runs a decryption with plaintext aggregator 3.
class TileTensorDecryptProtocolTest : public ::testing::Test
{
protected:
  MultiPartyHarness h;

  void SetUp() override
  {
    for (int id : {1, 2, 3})
      h.participants.push_back({id, makeMockupParticipant(id, {1, 2, 3}, 1, 3), nullptr, {}, {}});
    for (auto& p : h.participants) {
      p.protocol = std::make_shared<DecryptProtocol>(*p.he);
      decryptOf(p).setPlaintextAggregatorId(3);
    }
  }

  // rows x 2 values over tiles of 4 x 2 slots: rows / 4 tiles.
  std::shared_ptr<const CTileTensor> tensor(int holder, int rows, double offset)
  {
    auto t = std::make_shared<CTileTensor>(*h.get(holder).he);
    TTEncoder(*h.get(holder).he).encodeEncrypt(*t, TTShape({4, 2}), counting({rows, 2}, offset));
    return t;
  }
};

} // namespace

TEST_F(TileTensorDecryptProtocolTest, DataSetsAndTensorsDecryptAtTheAggregator)
{
  // Two batches of tensors of 3, 1, 2 and 4 tiles.
  const std::vector<int> rows = {12, 4, 8, 16};
  EncryptedData data(*h.get(2).he);
  for (int b = 0; b < 2; ++b) {
    EncryptedBatch batch(*h.get(2).he);
    for (int i = 0; i < 2; ++i)
      batch.addItem(tensor(2, rows[2 * b + i], 100 * (2 * b + i)));
    data.addBatch(batch);
  }
  decryptOf(h.get(2)).setInput(data);
  ASSERT_TRUE(h.runAll());
  const auto out = decryptOf(h.get(3)).getOutputVectorDoubleTensorCPtr();
  ASSERT_EQ(out.size(), 4u);
  for (int k = 0; k < 4; ++k)
    EXPECT_LT(maxDiff(*out[k], counting({rows[k], 2}, 100 * k)), 1e-6) << k;
  EXPECT_TRUE(decryptOf(h.get(1)).getOutputVectorDoubleTensorCPtr().empty());
  EXPECT_EQ(errorOf([&] { decryptOf(h.get(3)).getOutputDoubleTensor(); }),
            "AbstractDecryptProtocol::getOutputDoubleTensor - protocol was not initialized with "
            "CTileTensor");

  for (auto& p : h.participants) {
    p.protocol->resetProtocol();
    decryptOf(p).setPlaintextAggregatorId(3);
  }
  decryptOf(h.get(1)).setInput(*tensor(1, 8, 7));
  ASSERT_TRUE(h.runAll());
  EXPECT_LT(maxDiff(decryptOf(h.get(3)).getOutputDoubleTensor(), counting({8, 2}, 7)), 1e-6);
}

TEST_F(TileTensorDecryptProtocolTest, RefusedInputsAndPayloads)
{
  DecryptProtocol& holder = decryptOf(h.get(2));
  const std::string otherContext =
      "AbstractDecryptProtocol::setInput - the input belongs to another HE context than the "
      "protocol";
  EXPECT_EQ(errorOf([&] { holder.setInput(*tensor(1, 4, 0)); }), otherContext);
  EncryptedData foreign(*h.get(2).he);
  EncryptedBatch batch(*h.get(2).he);
  batch.addItem(tensor(2, 4, 0));
  foreign.addBatch(batch);
  // A tensor whose tiles belong to another context than the tensor itself.
  CTileTensor mixed = *tensor(2, 8, 0);
  mixed.getTileByFlatIndex(1) = tensor(1, 4, 0)->getTileByFlatIndex(0);
  EXPECT_EQ(errorOf([&] { holder.setInput(mixed); }), otherContext);
  EXPECT_EQ(errorOf([&] { holder.setInput(CTileTensor(*h.get(2).he)); }),
            "AbstractDecryptProtocol::setInput - input is empty");
  EXPECT_EQ(errorOf([&] { holder.setInput(EncryptedData(*h.get(2).he)); }),
            "AbstractDecryptProtocol::setInput - input is empty");
  EXPECT_FALSE(holder.isRole(MP_CIPHERTEXT_HOLDER));
  holder.setInput(foreign);

  // Round 1 everywhere, then a key owner receives, as bytes, a message whose tile
  // tensor is not packed.
  h.runRound();
  h.deliver();
  ProtocolMessage bad(*h.get(2).he, PROTOCOL_DECRYPT, MP_KEY_OWNER, 2);
  TTShape shape({4, 2});
  shape.setOriginalSizes({4, 2});
  bad.getImpl().setCTileTensor(std::make_shared<const CTileTensor>(*h.get(2).he, shape));
  // Bound to the run as its holder binds the hand-over, so that the tensor is what
  // is refused.
  ASSERT_EQ(h.get(1).inbox.size(), 1u);
  RunBinding binding = h.get(1).inbox[0].getImpl().getRunBinding();
  binding.ciphertextDigest = bad.getImpl().payloadDigest();
  bad.getImpl().setRunBinding(binding);
  const ProtocolMessage received = MultiPartyHarness::load(h.get(1), MultiPartyHarness::save(bad));
  ASSERT_TRUE(received.getImpl().getCTileTensor());
  std::vector<ProtocolMessage> out;
  const std::string error =
      errorOf([&] { h.get(1).protocol->executeNextRound(out, {received}); });
  EXPECT_NE(error.find("The message carries a tile tensor that is not packed."), std::string::npos)
      << error;
  EXPECT_EQ(h.get(1).protocol->getCurrentRound(), 2);

  // A message handed over in memory, of the sender's context, is taken into the
  // receiver's context.
  ASSERT_EQ(h.get(1).inbox.size(), 1u);
  ProtocolMessage inMemory(*h.get(2).he, PROTOCOL_DECRYPT, MP_KEY_OWNER, 2);
  inMemory.getImpl().setEncryptedData(std::make_shared<const EncryptedData>(foreign));
  inMemory.getImpl().setRunBinding(h.get(1).inbox[0].getImpl().getRunBinding());
  h.get(1).inbox = {inMemory};
  EXPECT_TRUE(h.runAll());
  EXPECT_EQ(decryptOf(h.get(3)).getOutputVectorDoubleTensorCPtr().size(), 1u);
}

TEST_F(TileTensorDecryptProtocolTest, MessagesCarryBothPayloadsAsBytes)
{
  ProtocolMessage m(*h.get(2).he, PROTOCOL_DECRYPT, MP_KEY_OWNER, 2);
  EncryptedData data(*h.get(2).he);
  EncryptedBatch batch(*h.get(2).he);
  batch.addItem(tensor(2, 8, 1));
  data.addBatch(batch);
  m.getImpl().setEncryptedData(std::make_shared<const EncryptedData>(data));
  m.getImpl().setCTileTensor(tensor(2, 4, 2));
  const std::string bytes = MultiPartyHarness::save(m);
  const ProtocolMessage back = MultiPartyHarness::load(h.get(1), bytes);
  EXPECT_EQ(MultiPartyHarness::save(back), bytes);
  EXPECT_EQ(&back.getImpl().getCTileTensor()->getHeContext(), h.get(1).he.get());
  // A copy shares nothing with its source.
  const ProtocolMessage copy(m);
  EXPECT_NE(copy.getImpl().getCTileTensor().get(), m.getImpl().getCTileTensor().get());
  EXPECT_NE(copy.getImpl().getEncryptedData()->getFirstItem().get(),
            m.getImpl().getEncryptedData()->getFirstItem().get());
  // A truncated message is refused whole.
  ProtocolMessage target(*h.get(1).he);
  std::istringstream shortIn(bytes.substr(0, bytes.size() - 5));
  EXPECT_THROW(target.load(shortIn), std::runtime_error);
  EXPECT_FALSE(target.getImpl().hasPayload());
}

// A participant outside key generation never learns the agreed context id: it loads the
// context a key owner saved after key generation and holds ciphertexts of that context.
// Under its own id it runs round 1 only; the key owners decrypt.
TEST_F(TileTensorDecryptProtocolTest, AParticipantOutsideKeyGenerationHoldsTheCiphertext)
{
  for (auto& p : h.participants)
    p.protocol = std::make_shared<InitProtocol>(*p.he);
  ASSERT_TRUE(h.runAll());
  std::stringstream saved;
  h.get(1).he->save(saved);
  std::shared_ptr<HeContext> outsider = HeContext::getRegisteredHeContext("Mockup_Mockup");
  outsider->load(saved);
  EXPECT_EQ(outsider->getContextId(), h.get(1).he->getContextId());
  EXPECT_THROW(outsider->setOutsideParticipantId(2), std::invalid_argument);
  outsider->setOutsideParticipantId(4);

  for (auto& p : h.participants) {
    p.protocol = std::make_shared<DecryptProtocol>(*p.he);
    decryptOf(p).setPlaintextAggregatorId(3);
  }
  DecryptProtocol holder(*outsider);
  holder.setPlaintextAggregatorId(3);
  CTileTensor t(*outsider);
  TTEncoder(*outsider).encodeEncrypt(t, TTShape({4, 2}), counting({8, 2}, 3));
  holder.setInput(t);
  std::vector<ProtocolMessage> out;
  ASSERT_TRUE(holder.executeNextRound(out, {}));
  ASSERT_EQ(out.size(), 1u);
  const std::string bytes = MultiPartyHarness::save(out[0]);
  h.runRound();
  for (auto& p : h.participants)
    p.inbox.push_back(MultiPartyHarness::load(p, bytes));
  ASSERT_TRUE(h.runAll());
  EXPECT_LT(maxDiff(decryptOf(h.get(3)).getOutputDoubleTensor(), counting({8, 2}, 3)), 1e-6);
}
