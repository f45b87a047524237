/*
 * Holds ciphertext tiles beside the common message state. Cloning goes through the copy
 * constructor, which copies both, and setting shares replaces the earlier vector instead of
 * appending, so only the latest tiles remain.
 */
#include "norvanta/hebase/mockup/MockupProtocolMessage.h"
#include "norvanta/hebase/CTile.h"

namespace norvanta {

MockupProtocolMessage::MockupProtocolMessage(const HeContext& he) : AbstractProtocolMessage(he) {}

MockupProtocolMessage::MockupProtocolMessage(const MockupProtocolMessage& src)
    : AbstractProtocolMessage(src), ciphertextsShares(src.ciphertextsShares)
{
}

MockupProtocolMessage::~MockupProtocolMessage() = default;

std::shared_ptr<AbstractProtocolMessage> MockupProtocolMessage::doClone() const
{
  return std::make_shared<MockupProtocolMessage>(*this);
}

void MockupProtocolMessage::setCiphertextsShares(const std::vector<CTile>& shares)
{
  ciphertextsShares = shares;
}

} // namespace norvanta
