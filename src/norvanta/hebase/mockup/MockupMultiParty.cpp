/*
 * Creates the simulator's messages, key generation and decryption as new objects owned by the
 * caller. Key generation ignores the context it is given, while the decryption keeps a reference
 * to it, so the context must outlive it.
 */
#include "norvanta/hebase/mockup/MockupMultiParty.h"
#include "norvanta/hebase/mockup/MockupDecryptProtocol.h"
#include "norvanta/hebase/mockup/MockupInitProtocol.h"
#include "norvanta/hebase/mockup/MockupProtocolMessage.h"

namespace norvanta {

std::shared_ptr<AbstractProtocolMessage> MockupMultiParty::createMessage(const HeContext& he) const
{
  return std::make_shared<MockupProtocolMessage>(he);
}

std::unique_ptr<MultiPartyKeyGeneration> MockupMultiParty::createKeyGeneration(HeContext&) const
{
  return std::make_unique<MockupInitProtocol>();
}

std::unique_ptr<MultiPartyDecryption> MockupMultiParty::createDecryption(const HeContext& he) const
{
  return std::make_unique<MockupDecryptProtocol>(he);
}

} // namespace norvanta
