/*
 * Builds the multi-party objects over the one context given at construction, and the constructor
 * used decides whether key generation is available.
 */
#include "norvanta/hebase/openfhe/OpenFheCkksMultiPartyUtils.h"
#include "norvanta/hebase/openfhe/OpenFheCkksDecryptProtocol.h"
#include "norvanta/hebase/openfhe/OpenFheCkksInitProtocol.h"
#include "norvanta/hebase/openfhe/impl/OpenFheDcrtProtocolMessage.h"

namespace norvanta {

OpenFheCkksMultiPartyUtils::OpenFheCkksMultiPartyUtils(const HeContext& he) : MultiPartyUtils(he) {}

// Taking a pointer keeps this apart from the read-only overload: passing a reference, even to a
// non-const context, selects read-only access.
OpenFheCkksMultiPartyUtils::OpenFheCkksMultiPartyUtils(HeContext* he) : MultiPartyUtils(he) {}

OpenFheCkksMultiPartyUtils::~OpenFheCkksMultiPartyUtils() = default;

std::shared_ptr<AbstractInitProtocol> OpenFheCkksMultiPartyUtils::createAbstractInitProtocol()
{
  // The access check runs while the argument is evaluated, so read-only utilities throw before a
  // protocol exists.
  return std::make_shared<OpenFheCkksInitProtocol>(getChangeableHeContext());
}

std::shared_ptr<AbstractDecryptProtocol> OpenFheCkksMultiPartyUtils::createAbstractDecryptProtocol() const
{
  return std::make_shared<OpenFheCkksDecryptProtocol>(getHeContext());
}

std::shared_ptr<AbstractProtocolMessage> OpenFheCkksMultiPartyUtils::createAbstractProtocolMessage() const
{
  return std::make_shared<OpenFheDcrtProtocolMessage>(getHeContext());
}

} // namespace norvanta
