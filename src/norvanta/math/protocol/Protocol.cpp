/*
 * Forwards the public operations to a shared implementation object, which answers for the round,
 * roles, run id and context. A caller repeats executeNextRound while needsAnotherRound is true,
 * passing in the messages received for the round and delivering those it produces; resetProtocol
 * starts over on the same object.
 */
#include "norvanta/math/protocol/Protocol.h"
#include "norvanta/hebase/ProtocolMessage.h"
#include "norvanta/math/protocol/impl/AbstractProtocol.h"

namespace norvanta {

// Inside the initializer `impl` names the parameter, so it is the argument that is moved from. The
// forwarding methods dereference the pointer without a test, so a derived class must pass a
// non-null one.
Protocol::Protocol(std::shared_ptr<AbstractProtocol> impl) : impl(std::move(impl)) {}

Protocol::~Protocol() = default;

void Protocol::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  impl->debugPrint(title, verbosity, out);
}

void Protocol::resetProtocol() { impl->resetProtocol(); }

bool Protocol::executeNextRound(std::vector<ProtocolMessage>& outputMessages,
                                const std::vector<ProtocolMessage>& inputMessages)
{
  return impl->executeNextRound(outputMessages, inputMessages);
}

bool Protocol::needsAnotherRound() const { return impl->needsAnotherRound(); }

int Protocol::getCurrentRound() const { return impl->getCurrentRound(); }

uint64_t Protocol::getRunId() const { return impl->getRunId(); }

int Protocol::getTotalNumberOfRounds() const { return impl->getTotalNumberOfRounds(); }

std::set<MultiPartyRole> Protocol::getRoles() const { return impl->getRoles(); }

bool Protocol::isRole(MultiPartyRole role) const { return impl->isRole(role); }

ProtocolType Protocol::getProtocolType() const { return impl->getProtocolType(); }

const HeContext& Protocol::getHeContext() const { return impl->getHeContext(); }

bool Protocol::isInputMessageValidForCurrentRound(const ProtocolMessage& message) const
{
  return impl->isInputMessageValidForCurrentRound(message);
}

void Protocol::setVerbosity(Verbosity verbosity) { impl->setVerbosity(verbosity); }

} // namespace norvanta
