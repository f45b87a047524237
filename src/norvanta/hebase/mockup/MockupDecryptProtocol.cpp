#include "norvanta/hebase/mockup/MockupDecryptProtocol.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/hebase/ProtocolMessage.h"
#include "norvanta/hebase/mockup/MockupProtocolMessage.h"

#include <stdexcept>

namespace norvanta {

MockupDecryptProtocol::MockupDecryptProtocol(const HeContext& he) : AbstractDecryptProtocol(he)
{
  setTotalNumberOfRounds(3);
}

MockupDecryptProtocol::~MockupDecryptProtocol() = default;

bool MockupDecryptProtocol::executeRound(int round, std::vector<ProtocolMessage>& outputMessages,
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
    throw std::runtime_error("Mockup::executeRound - Invalid round number.");
  }
}

bool MockupDecryptProtocol::executeRoundTwo(std::vector<ProtocolMessage>& outputMessages,
                                            const std::vector<ProtocolMessage>& inputMessages)
{
  outputMessages.clear();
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
  std::vector<CTile> shares;
  transformInputToCTileVector(shares);
  ProtocolMessage message(getHeContext(), PROTOCOL_DECRYPT, MP_PLAINTEXT_AGGREGATOR,
                          getCurrentRound() + 1);
  dynamic_cast<MockupProtocolMessage&>(message.getImpl()).setCiphertextsShares(shares);
  if (isRole(MP_PLAINTEXT_AGGREGATOR))
    sendMessageToMyself(message);
  outputMessages.push_back(std::move(message));
  return true;
}

bool MockupDecryptProtocol::executeRoundThree(std::vector<ProtocolMessage>& outputMessages,
                                              const std::vector<ProtocolMessage>& inputMessages)
{
  outputMessages.clear();
  if (!isRole(MP_PLAINTEXT_AGGREGATOR))
    return true;
  const int n = getMultiPartyConfig().numKeyOwners();
  if (!validateNumMessages(isRole(MP_KEY_OWNER) ? n - 1 : n, inputMessages))
    return false;
  validateMessagesFromAllKeyOwners(inputMessages);
  const auto& own = dynamic_cast<const MockupProtocolMessage&>(receiveMessageFromMyself().getImpl());
  // Simulated shares are the ciphertexts themselves: the own copy alone decrypts.
  const std::vector<CTile>& shares = own.getCiphertextsShares();
  const Encoder encoder(getHeContext());
  std::vector<PTile> plaintexts;
  plaintexts.reserve(shares.size());
  for (const CTile& share : shares) {
    PTile plain(getHeContext());
    encoder.decrypt(plain, share);
    plaintexts.push_back(std::move(plain));
  }
  transformPTileVectorToOutput(plaintexts);
  return true;
}

} // namespace norvanta
