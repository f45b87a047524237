/*
 * Takes part in key generation rounds without adding anything to them.
 */
#include "norvanta/hebase/mockup/MockupInitProtocol.h"

namespace norvanta {

std::string MockupInitProtocol::name() const { return "MockupInitProtocol"; }

void MockupInitProtocol::fillRound(const KeyGenerationRound&) {}

} // namespace norvanta
