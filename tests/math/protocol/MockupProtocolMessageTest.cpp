#include "math/protocol/MultiPartyHarness.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/mockup/MockupProtocolMessage.h"

#include <gtest/gtest.h>

using namespace norvanta;

namespace {

MockupProtocolMessage& mockupOf(ProtocolMessage& m)
{
  return dynamic_cast<MockupProtocolMessage&>(m.getImpl());
}

} // namespace

TEST(MockupProtocolMessageTest, PayloadsTravelAndSharesStayBehind)
{
  auto he = makeMockupParticipant(2, {1, 2, 3}, 1, 3);
  Encoder encoder(*he);
  const std::vector<double> values = {1, 2, 3, 4, 5, 6, 7, 8};
  auto tile = std::make_shared<CTile>(*he);
  encoder.encodeEncrypt(*tile, values);

  ProtocolMessage m(*he, PROTOCOL_DECRYPT, MP_KEY_OWNER, 2);
  m.getImpl().setCTile(tile);
  mockupOf(m).setCiphertextsShares({*tile, *tile});

  // Copies are deep: a payload attached to the copy leaves the source alone.
  ProtocolMessage copy = m;
  EXPECT_EQ(mockupOf(copy).getCiphertextsShares().size(), 2u);
  EXPECT_NE(copy.getImpl().getCTile(), m.getImpl().getCTile());
  copy.getImpl().setCTile(nullptr);
  EXPECT_EQ(m.getImpl().getCTile(), tile);

  ProtocolMessage loaded = MultiPartyHarness::load({0, he, nullptr, {}, {}}, MultiPartyHarness::save(m));
  EXPECT_TRUE(mockupOf(loaded).getCiphertextsShares().empty());
  ASSERT_TRUE(loaded.getImpl().getCTile());
  const std::vector<double> decrypted = encoder.decryptDecodeDouble(*loaded.getImpl().getCTile());
  for (size_t i = 0; i < values.size(); ++i)
    EXPECT_NEAR(decrypted[i], values[i], 1e-6);

  // The common part with a tile payload: after the format version and the four
  // header fields, false, false, true and the saved tile.
  std::ostringstream body;
  std::ostringstream savedTile;
  tile->save(savedTile);
  EXPECT_EQ(m.getImpl().save(body), static_cast<std::streamoff>(79 + savedTile.str().size()));
  EXPECT_EQ(body.str().substr(20, 3), std::string("\0\0\1", 3));
}
