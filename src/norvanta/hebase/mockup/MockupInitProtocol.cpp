#include "norvanta/hebase/mockup/MockupInitProtocol.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/ProtocolMessage.h"

#include <stdexcept>

namespace norvanta {

MockupInitProtocol::MockupInitProtocol(HeContext& he) : AbstractInitProtocol(he)
{
  setTotalNumberOfRounds(6);
}

MockupInitProtocol::~MockupInitProtocol() = default;

ProtocolMessage MockupInitProtocol::newMessage(MultiPartyRole destinationRole) const
{
  return ProtocolMessage(getHeContext(), PROTOCOL_INIT, destinationRole, getCurrentRound() + 1);
}

bool MockupInitProtocol::executeRound(int round, std::vector<ProtocolMessage>& outputMessages,
                                      const std::vector<ProtocolMessage>& inputMessages)
{
  outputMessages.clear();
  switch (round) {
  case 1: {
    if (!isRole(MP_INITIATOR))
      return true;
    if (!validateNumMessages(0, inputMessages))
      return false;
    ProtocolMessage message = newMessage(MP_KEY_OWNER);
    sendMessageToMyself(message);
    outputMessages.push_back(std::move(message));
    return true;
  }
  case 2: {
    if (!isRole(MP_KEY_OWNER))
      return true;
    if (isRole(MP_INITIATOR))
      receiveMessageFromMyself();
    else if (!validateNumMessages(1, inputMessages))
      return false;
    ProtocolMessage message = newMessage(MP_AGGREGATOR);
    if (isRole(MP_AGGREGATOR))
      sendMessageToMyself(message);
    else
      outputMessages.push_back(std::move(message));
    return true;
  }
  case 3:
  case 5: {
    if (!isRole(MP_AGGREGATOR))
      return true;
    if (!validateNumMessages(numSharesForAggregator(), inputMessages))
      return false;
    validateMessagesFromAllKeyOwners(inputMessages);
    if (round == 5 && isRole(MP_KEY_OWNER))
      receiveMessageFromMyself();
    ProtocolMessage message = newMessage(MP_KEY_OWNER);
    if (round == 3 && isRole(MP_KEY_OWNER))
      sendMessageToMyself(message);
    outputMessages.push_back(std::move(message));
    return true;
  }
  case 4: {
    if (!isRole(MP_KEY_OWNER))
      return true;
    if (isRole(MP_AGGREGATOR))
      receiveMessageFromMyself();
    else if (!validateNumMessages(1, inputMessages))
      return false;
    ProtocolMessage message = newMessage(MP_AGGREGATOR);
    if (isRole(MP_AGGREGATOR))
      sendMessageToMyself(message);
    outputMessages.push_back(std::move(message));
    return true;
  }
  case 6: {
    if (!isRole(MP_KEY_OWNER) || isRole(MP_AGGREGATOR))
      return true;
    return validateNumMessages(1, inputMessages);
  }
  default:
    throw std::runtime_error("MockupInitProtocol::executeRound - Invalid round number.");
  }
}

} // namespace norvanta
