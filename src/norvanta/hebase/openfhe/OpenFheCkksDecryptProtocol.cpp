#include "norvanta/hebase/openfhe/OpenFheCkksDecryptProtocol.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/hebase/ProtocolMessage.h"
#include "norvanta/hebase/openfhe/OpenFheCkksContext.h"
#include "norvanta/hebase/openfhe/OpenFheDcrtCiphertext.h"
#include "norvanta/hebase/openfhe/OpenFheDcrtPlaintext.h"
#include "norvanta/hebase/openfhe/impl/OpenFheDcrtProtocolMessage.h"
#include "norvanta/hebase/utils/NorvantaTimer.h"

#include <stdexcept>
#include <string>

namespace norvanta {

namespace {

using Message = OpenFheDcrtProtocolMessage;
using Section = NorvantaTimer::ScopedPush;

const Message& shares(const ProtocolMessage& m) { return dynamic_cast<const Message&>(m.getImpl()); }
Message& shares(ProtocolMessage& m) { return dynamic_cast<Message&>(m.getImpl()); }

// The OpenFHE ciphertexts of the tiles, in order, shared with the tiles.
// @throws std::bad_cast for a tile of another backend.
std::vector<OpenFheCiphertextHandle> extractOpenFheCiphertextsFromCTileVector(const std::vector<CTile>& tiles)
{
  std::vector<OpenFheCiphertextHandle> res;
  res.reserve(tiles.size());
  for (const CTile& tile : tiles)
    res.push_back(dynamic_cast<const OpenFheDcrtCiphertext&>(tile.getCiphertext()).getHandle().c);
  return res;
}

} // namespace

OpenFheCkksDecryptProtocol::OpenFheCkksDecryptProtocol(const HeContext& he) : AbstractDecryptProtocol(he)
{
  setTotalNumberOfRounds(3);
}

OpenFheCkksDecryptProtocol::~OpenFheCkksDecryptProtocol() = default;

bool OpenFheCkksDecryptProtocol::executeRound(int round, std::vector<ProtocolMessage>& outputMessages,
                                              const std::vector<ProtocolMessage>& inputMessages)
{
  switch (round) {
  case 1:
    return executeRoundOne(outputMessages, inputMessages);
  case 2:
    return executeRoundTwo(outputMessages, inputMessages);
  case 3:
    return executeRoundThree(outputMessages, inputMessages);
  default:
    throw std::runtime_error("OpenFheCkksDecryptProtocol::executeRound - Invalid round number.");
  }
}

bool OpenFheCkksDecryptProtocol::isLeadKeyOwner() const
{
  return isPlaintextAggregatorAKeyOwner() ? isRole(MP_PLAINTEXT_AGGREGATOR) : isRole(MP_INITIATOR);
}

bool OpenFheCkksDecryptProtocol::executeRoundTwo(std::vector<ProtocolMessage>& outputMessages,
                                                 const std::vector<ProtocolMessage>& inputMessages)
{
  Section section("OpenFheCkksDecryptProtocol::executeRoundTwo");
  outputMessages.clear();
  const OpenFheFields& f = dynamic_cast<const OpenFheCkksContext&>(getHeContext()).getFields();
  if (!isRole(MP_KEY_OWNER))
    return true;
  if (isRole(MP_CIPHERTEXT_HOLDER)) {
    // The holder decrypts its own input; another holder's input is not its to mix in.
    validateNumMessages(0, inputMessages);
  } else {
    if (!validateNumMessages(1, inputMessages))
      return false;
    loadInputFromMessages(inputMessages);
  }
  std::vector<CTile> tiles;
  transformInputToCTileVector(tiles);
  const std::vector<OpenFheCiphertextHandle> ciphertexts = extractOpenFheCiphertextsFromCTileVector(tiles);

  ProtocolMessage message(getHeContext(), PROTOCOL_DECRYPT, MP_PLAINTEXT_AGGREGATOR, getCurrentRound() + 1);
  const bool lead = isLeadKeyOwner();
  shares(message).setCiphertextsShares(lead ? f.cryptoContext->MultipartyDecryptLead(ciphertexts, f.keys.secretKey)
                                            : f.cryptoContext->MultipartyDecryptMain(ciphertexts, f.keys.secretKey));
  if (lead && isRole(MP_PLAINTEXT_AGGREGATOR))
    sendMessageToMyself(message);
  else
    outputMessages.push_back(std::move(message));
  return true;
}

bool OpenFheCkksDecryptProtocol::executeRoundThree(std::vector<ProtocolMessage>& outputMessages,
                                                   const std::vector<ProtocolMessage>& inputMessages)
{
  Section section("OpenFheCkksDecryptProtocol::executeRoundThree");
  outputMessages.clear();
  const OpenFheFields& f = dynamic_cast<const OpenFheCkksContext&>(getHeContext()).getFields();
  if (!isRole(MP_PLAINTEXT_AGGREGATOR))
    return true;
  const int n = getMultiPartyConfig().numKeyOwners();
  const bool keyOwner = isRole(MP_KEY_OWNER);
  if (!validateNumMessages(keyOwner ? n - 1 : n, inputMessages))
    return false;
  validateMessagesFromAllKeyOwners(inputMessages);

  const ProtocolMessage& firstMessage = keyOwner ? receiveMessageFromMyself() : inputMessages.at(0);
  const size_t firstInput = keyOwner ? 0 : 1;
  std::vector<const ProtocolMessage*> messages{&firstMessage};
  for (size_t i = firstInput; i < inputMessages.size(); ++i)
    messages.push_back(&inputMessages[i]);

  // Every share is checked before any is fused.
  const size_t numTiles = shares(firstMessage).getCiphertextsShares().size();
  for (const ProtocolMessage* m : messages) {
    const std::vector<Message::CiphertextShare>& s = shares(*m).getCiphertextsShares();
    if (s.size() < numTiles)
      throw std::out_of_range("OpenFheCkksDecryptProtocol::executeRoundThree - the message of participant " +
                              std::to_string(m->getSourceParticipantId()) + " carries " + std::to_string(s.size()) +
                              " ciphertext shares, fewer than the " + std::to_string(numTiles) + " of the first");
    for (size_t t = 0; t < numTiles; ++t) {
      if (!s[t])
        invalidMessage(*m, "OpenFheCkksDecryptProtocol::executeRoundThree - Ciphertext share " + std::to_string(t) +
                               " is null.");
      if (!sameCryptoContext(s[t]->GetCryptoContext(), f.cryptoContext))
        invalidMessage(*m, "OpenFheCkksDecryptProtocol::executeRoundThree - Ciphertext share " + std::to_string(t) +
                               " belongs to another crypto context.");
    }
  }

  std::vector<PTile> plaintexts;
  plaintexts.reserve(numTiles);
  for (size_t t = 0; t < numTiles; ++t) {
    std::vector<OpenFheCiphertextHandle> partial;
    partial.reserve(messages.size());
    for (const ProtocolMessage* m : messages)
      partial.push_back(shares(*m).getCiphertextsShares()[t]);
    PTile tile(getHeContext());
    auto& plain = dynamic_cast<OpenFheDcrtPlaintext&>(tile.getPlaintext());
    f.cryptoContext->MultipartyDecryptFusion(partial, &plain.getHandle().p);
    plaintexts.push_back(std::move(tile));
  }
  transformPTileVectorToOutput(plaintexts);
  return true;
}

} // namespace norvanta
