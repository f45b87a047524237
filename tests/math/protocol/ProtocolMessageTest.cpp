/*
 * Checks how a protocol message is saved, loaded, described and refused, using fake participants
 * instead of a protocol run. A message is saved to bytes, which are then loaded unchanged, into a
 * foreign context, with one field patched, or cut short. Saveable::load builds a new object from
 * the class name in the bytes, while the message's own load fills an existing object, which must
 * keep its fields when loading fails. The other tests cover the metadata texts and a context
 * without multi-party support.
 */
#include "math/protocol/impl/FakeMultiPartyContext.h"
#include "base/TestHelpers.h"
#include "norvanta/hebase/ProtocolMessage.h"
#include "norvanta/hebase/impl/AbstractProtocolMessage.h"
#include "norvanta/base/BinIoUtils.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

using namespace norvanta;
using norvanta::testutil::bytesOf;
using testutil::errorOf;

namespace {

class NoMultiPartyContext : public FakeMultiPartyContext
{
public:
  // Goes past the fake's override to the HeContext version, so the context behaves like a backend
  // that offers no multi-party support.
  const MultiPartyBackend& getMultiParty() const override { return HeContext::getMultiParty(); }
};

} // namespace

TEST(ProtocolMessageTest, SavesTheCommonPartAndLoadsByClassName)
{
  auto he = makeFakeParticipant(2, {1, 2, 3}, 1, 3);
  ProtocolMessage m(*he, PROTOCOL_INIT, MP_KEY_OWNER, 3);
  m.getImpl().setContextId(-77);
  RunBinding binding;
  binding.runId = 0x0123456789abcdefULL;
  binding.groupContextId = he->getContextId();
  binding.madeBy = 2;
  binding.madeForRound = 3;
  for (size_t i = 0; i < binding.ciphertextDigest.size(); ++i)
    binding.ciphertextDigest[i] = static_cast<uint8_t>(200 + i);
  m.getImpl().setRunBinding(binding);
  std::ostringstream body;
  // save returns the number of bytes written, so the stream's size is checked against the same
  // figure. 79 is the size without a payload; a tile's saved bytes would come on top.
  EXPECT_EQ(m.getImpl().save(body), 79);
  EXPECT_EQ(body.str().size(), 79u);

  std::istringstream in(bytesOf(m));
  auto loaded = std::dynamic_pointer_cast<ProtocolMessage>(Saveable::load(*he, in));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->getProtocolType(), PROTOCOL_INIT);
  EXPECT_EQ(loaded->getSourceParticipantId(), 2);
  EXPECT_EQ(loaded->getDestinationRole(), MP_KEY_OWNER);
  EXPECT_EQ(loaded->getToBeReceivedOnRound(), 3);
  EXPECT_EQ(loaded->getImpl().getContextId(), -77);
  EXPECT_EQ(loaded->getImpl().getRunBinding(), binding);
  // Two different ids: the message carries -77 as content, while getContextId on the message
  // itself gives the id of the context it was loaded into.
  EXPECT_EQ(loaded->getContextId(), he->getContextId());
  EXPECT_FALSE(loaded->getImpl().getCTile());
  EXPECT_EQ(loaded->getClassNameImpl(), "ProtocolMessage");

  // A context of other key owners has another id: the header check refuses it.
  auto stranger = makeFakeParticipant(2, {1, 2, 4}, 1, 4);
  std::istringstream again(bytesOf(m));
  EXPECT_THROW(Saveable::load(*stranger, again), std::runtime_error);
}

TEST(ProtocolMessageTest, RefusesCorruptBodiesAndKeepsItsFields)
{
  auto he = makeFakeParticipant(2, {1, 2, 3}, 1, 3);
  const ProtocolMessage good(*he, PROTOCOL_DECRYPT, MP_PLAINTEXT_AGGREGATOR, 3);
  const std::string bytes = bytesOf(good);
  // The body is the last 79 bytes, so its start follows from the total without knowing the length
  // of the header before it.
  const size_t body = bytes.size() - 79;

  struct Case
  {
    size_t offset;
    int32_t value;
    std::string error;
  };
  const std::string earlier =
      "AbstractProtocolMessage::load - the message was saved in format version 1, which does "
      "not bind a message to its protocol run; this library reads format version 3 only. Run "
      "the protocol again.";
  const std::vector<Case> cases = {
      // A message of the first format starts with its protocol type, 0 or 1.
      {0, 0, earlier},
      {0, 1, earlier},
      // Version 2 came before the key check's fields.
      {0, 2,
       "AbstractProtocolMessage::load - the message was saved in format version 2, which does "
       "not carry the key check of threshold key generation; this library reads format version "
       "3 only. Run the protocol again."},
      {0, 4,
       "AbstractProtocolMessage::load - unsupported message format version 4; this library "
       "reads format version 3"},
      {4, 2, "AbstractProtocolMessage::load - invalid protocol type 2 in the saved message"},
      {4, -1, "AbstractProtocolMessage::load - invalid protocol type -1 in the saved message"},
      {12, 5, "AbstractProtocolMessage::load - invalid destination role 5 in the saved message"},
  };
  for (const Case& c : cases) {
    std::string bad = bytes;
    std::ostringstream v;
    BinIoUtils::writeInt32(v, c.value);
    // Four bytes replace four, so the length and the other fields stay as saved and only the
    // patched one can cause the error. The entry {12, 5} overwrites body bytes 12 to 15, the
    // destination role, with the first value above the highest role, 4.
    bad.replace(body + c.offset, 4, v.str());
    // Type, role and round all differ from those of good, so a load that stored some fields before
    // failing would show in the metadata.
    ProtocolMessage target(*he, PROTOCOL_INIT, MP_AGGREGATOR, 5);
    std::istringstream in(bad);
    EXPECT_EQ(errorOf([&] { target.load(in); }), c.error);
    EXPECT_EQ(target.getMetadataAsString(true),
              "source_id_2_dest_role_AGGREGATOR_protocol_type_INIT_for_round_5_");
  }

  // The cuts fall inside the first 4-byte field, after four whole fields, and one byte before the
  // end.
  for (size_t cut : {body + 2, body + 16, bytes.size() - 1}) {
    ProtocolMessage target(*he, PROTOCOL_INIT, MP_AGGREGATOR, 5);
    std::istringstream in(bytes.substr(0, cut));
    EXPECT_THROW(target.load(in), std::runtime_error) << cut;
    EXPECT_EQ(target.getProtocolType(), PROTOCOL_INIT);
    EXPECT_EQ(target.getToBeReceivedOnRound(), 5);
  }
}

TEST(ProtocolMessageTest, MetadataTexts)
{
  auto he = makeFakeParticipant(2, {1, 2, 3}, 1, 3);
  ProtocolMessage m(*he, PROTOCOL_INIT, MP_KEY_OWNER, 3);
  EXPECT_EQ(m.getMetadataAsString(true),
            "source_id_2_dest_role_KEY-OWNER_protocol_type_INIT_for_round_3_");
  // A negative round is accepted and printed as it is, unlike the type and role below, which are
  // checked when set.
  m.getImpl().setToBeReceivedOnRound(-4);
  // Values outside the members are refused where they enter; the message keeps its own.
  EXPECT_EQ(errorOf([&] { m.getImpl().setProtocolType(static_cast<ProtocolType>(7)); }),
            "Invalid ProtocolType 7: expected PROTOCOL_INIT (0) or PROTOCOL_DECRYPT (1)");
  EXPECT_EQ(errorOf([&] { m.getImpl().setDestinationRole(static_cast<MultiPartyRole>(-1)); }),
            "Invalid MultiPartyRole -1: expected a value from MP_KEY_OWNER (0) to "
            "MP_PLAINTEXT_AGGREGATOR (4)");
  EXPECT_EQ(m.getMetadataAsString(false),
            "\nMessage metadata:\nSource ID: 2\nDestination role: KEY-OWNER\nProtocol type: "
            "INIT\nTo be received on round #: -4");
  EXPECT_EQ(m.toString(VERBOSITY_NONE), "");
  std::ostringstream out;
  m.debugPrint("round 3", VERBOSITY_LOW, out);
  EXPECT_EQ(out.str(), "ProtocolMessage round 3:" + m.getMetadataAsString(false) + "\n");
}

TEST(ProtocolMessageTest, NeedsABackendWithMultiPartySupport)
{
  // The message constructor already needs the multi-party backend, so the error comes at
  // construction and not at a later save or load.
  NoMultiPartyContext he;
  EXPECT_EQ(errorOf([&] { ProtocolMessage m(he); }),
            "This HeContext cannot provide multi-party protocols");
}
