/*
 * Creates the simulator's protocols and messages from the context that the base class holds. The
 * two constructors only pass on the kind of access they were given; the creating methods then ask
 * the base for the context they need, and each call makes a separate object.
 */
#include "norvanta/hebase/mockup/MockupMultiPartyUtils.h"
#include "norvanta/hebase/mockup/MockupDecryptProtocol.h"
#include "norvanta/hebase/mockup/MockupInitProtocol.h"
#include "norvanta/hebase/mockup/MockupProtocolMessage.h"

namespace norvanta {

MockupMultiPartyUtils::MockupMultiPartyUtils(const HeContext& he) : MultiPartyUtils(he) {}

MockupMultiPartyUtils::MockupMultiPartyUtils(HeContext* he) : MultiPartyUtils(he) {}

MockupMultiPartyUtils::~MockupMultiPartyUtils() = default;

std::shared_ptr<AbstractInitProtocol> MockupMultiPartyUtils::createAbstractInitProtocol()
{
  // Asks for changeable access, unlike the two const methods below, which manage with the
  // read-only context.
  return std::make_shared<MockupInitProtocol>(getChangeableHeContext());
}

std::shared_ptr<AbstractDecryptProtocol> MockupMultiPartyUtils::createAbstractDecryptProtocol() const
{
  return std::make_shared<MockupDecryptProtocol>(getHeContext());
}

std::shared_ptr<AbstractProtocolMessage> MockupMultiPartyUtils::createAbstractProtocolMessage() const
{
  return std::make_shared<MockupProtocolMessage>(getHeContext());
}

} // namespace norvanta
