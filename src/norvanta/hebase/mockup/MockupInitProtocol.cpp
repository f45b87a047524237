#include "norvanta/hebase/mockup/MockupInitProtocol.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/protocol/ProtocolMessage.h"

namespace norvanta {

MockupInitProtocol::MockupInitProtocol(HeContext& he) : AbstractInitProtocol(he)
{
  setTotalNumberOfRounds(NUM_ROUNDS);
}

MockupInitProtocol::~MockupInitProtocol() = default;

std::string MockupInitProtocol::invalidRoundNumberText() const
{
  return "MockupInitProtocol::executeRound - Invalid round number.";
}

void MockupInitProtocol::fillRound(int, const std::vector<const ProtocolMessage*>&,
                                   ProtocolMessage*)
{
}

} // namespace norvanta
