#include "norvanta/hebase/impl/AbstractDecryptProtocol.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/hebase/ProtocolMessage.h"
#include "norvanta/hebase/impl/AbstractProtocolMessage.h"
#include "norvanta/hebase/utils/AlwaysAssert.h"

#include <sstream>
#include <stdexcept>

namespace norvanta {

AbstractDecryptProtocol::AbstractDecryptProtocol(const HeContext& he) : AbstractProtocol(he)
{
  setProtocolType(PROTOCOL_DECRYPT);
}

AbstractDecryptProtocol::~AbstractDecryptProtocol() = default;

void AbstractDecryptProtocol::resetProtocol()
{
  AbstractProtocol::resetProtocol();
  usingCTile = false;
  ctileInput.reset();
  ctileOutput.clear();
  removeAllTempRoles();
}

void AbstractDecryptProtocol::setPlaintextAggregatorId(int id)
{
  // The role is checked first: a refused id is not kept.
  if (id == getMultiPartyConfig().participantId)
    addRole(MP_PLAINTEXT_AGGREGATOR);
  plaintextAggregatorId = id;
}

bool AbstractDecryptProtocol::isPlaintextAggregatorAKeyOwner() const
{
  return getMultiPartyConfig().isIdKeyOwner(plaintextAggregatorId);
}

void AbstractDecryptProtocol::setInput(const CTile& input)
{
  validateNotInit();
  // Refuse an empty input before taking the role, so a refused input leaves the
  // participant as it was.
  if (input.isEmpty())
    throw std::invalid_argument("AbstractDecryptProtocol::setInput - input is empty");
  // The stored copy and the messages made from it refer to the input's context,
  // which this protocol does not keep alive; and only this context's key share
  // takes part in the decryption.
  if (&input.getHeContext() != &getHeContext())
    throw std::invalid_argument("AbstractDecryptProtocol::setInput - the input belongs to "
                                "another HE context than the protocol");
  auto copy = std::make_shared<const CTile>(input);
  addRole(MP_CIPHERTEXT_HOLDER);
  ctileInput = std::move(copy);
  usingCTile = true;
}

void AbstractDecryptProtocol::validateNotInit() const
{
  if (isInit())
    throw std::runtime_error("AbstractDecryptProtocol::validateNotInit - input is already set.");
}

void AbstractDecryptProtocol::validateInit() const
{
  if (!isInit())
    throw std::runtime_error("AbstractDecryptProtocol::validateInit - input is not set.");
}

std::vector<double> AbstractDecryptProtocol::getOutputVectorDouble() const
{
  if (!usingCTile)
    throw std::runtime_error("AbstractDecryptProtocol::getOutputVectorDouble - protocol was not "
                             "initialized with CTile");
  return ctileOutput;
}

bool AbstractDecryptProtocol::executeRoundOne(std::vector<ProtocolMessage>& outputMessages,
                                              const std::vector<ProtocolMessage>& inputMessages)
{
  outputMessages.clear();
  always_assert(inputMessages.size() == 0);
  if (plaintextAggregatorId == -1)
    throw std::runtime_error(
        "AbstractDecryptProtocol::executeRoundOne - Plaintext aggregator ID is not set.");
  if (!isRole(MP_CIPHERTEXT_HOLDER))
    return true;
  validateInit();
  ProtocolMessage message(getHeContext(), PROTOCOL_DECRYPT, MP_KEY_OWNER, getCurrentRound() + 1);
  always_assert(usingCTile);
  message.getImpl().setCTile(ctileInput);
  // The sent message carries its own copy of the input.
  outputMessages.push_back(ProtocolMessage(message));
  return true;
}

void AbstractDecryptProtocol::loadInputFromMessages(const std::vector<ProtocolMessage>& messages)
{
  const ProtocolMessage& message = messages.at(0);
  std::shared_ptr<const CTile> tile = message.getImpl().getCTile();
  if (!tile)
    invalidMessage(message, "The message does not contain encrypted input.");
  // A message handed over in memory may belong to another participant's context,
  // which this protocol does not keep alive although the input and the shares made
  // from it outlive this round. Take the input into this context as a transport
  // would carry it (the context ids must agree).
  if (&tile->getHeContext() != &getHeContext()) {
    std::stringstream carried(std::ios::in | std::ios::out | std::ios::binary);
    tile->save(carried);
    auto own = std::make_shared<CTile>(getHeContext());
    own->load(carried);
    tile = std::move(own);
  }
  ctileInput = std::move(tile);
  usingCTile = true;
}

void AbstractDecryptProtocol::transformInputToCTileVector(std::vector<CTile>& tiles) const
{
  validateInit();
  always_assert(usingCTile);
  tiles.push_back(*ctileInput);
}

void AbstractDecryptProtocol::transformPTileVectorToOutput(const std::vector<PTile>& plaintexts)
{
  validateInit();
  always_assert(usingCTile);
  always_assert(plaintexts.size() == 1);
  ctileOutput = Encoder(getHeContext()).decodeDouble(plaintexts[0]);
}

bool AbstractDecryptProtocol::isParticipantInRole(int id, MultiPartyRole role) const
{
  if (role == MP_PLAINTEXT_AGGREGATOR)
    return id == plaintextAggregatorId;
  return AbstractProtocol::isParticipantInRole(id, role);
}

} // namespace norvanta
