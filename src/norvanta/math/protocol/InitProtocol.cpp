#include "norvanta/math/protocol/InitProtocol.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/protocol/impl/AbstractInitProtocol.h"
#include "norvanta/math/protocol/impl/MultiPartyUtils.h"

namespace norvanta {

InitProtocol::InitProtocol(HeContext& he)
    : Protocol(he.getMultiPartyUtils()->createAbstractInitProtocol())
{
}

InitProtocol::~InitProtocol() = default;

} // namespace norvanta
