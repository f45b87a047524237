/*
 * Hands out a new protocol or message object on each call and keeps no state of its own, so
 * separate runs share only the context passed in.
 */
#include "norvanta/hebase/openfhe/OpenFheCkksMultiParty.h"
#include "norvanta/hebase/openfhe/OpenFheCkksDecryptProtocol.h"
#include "norvanta/hebase/openfhe/OpenFheCkksInitProtocol.h"
#include "norvanta/hebase/openfhe/impl/OpenFheDcrtProtocolMessage.h"

namespace norvanta {

std::shared_ptr<AbstractProtocolMessage> OpenFheCkksMultiParty::createMessage(const HeContext& he) const
{
  return std::make_shared<OpenFheDcrtProtocolMessage>(he);
}

std::unique_ptr<MultiPartyKeyGeneration> OpenFheCkksMultiParty::createKeyGeneration(HeContext& he) const
{
  // Needs a changeable context, since the rounds install the joint keys in it; decryption and
  // messages take a const one.
  return std::make_unique<OpenFheCkksInitProtocol>(he);
}

std::unique_ptr<MultiPartyDecryption> OpenFheCkksMultiParty::createDecryption(const HeContext& he) const
{
  return std::make_unique<OpenFheCkksDecryptProtocol>(he);
}

} // namespace norvanta
