/*
 * Creates an init protocol by asking the context's multi-party utilities for the implementation
 * and handing it to the Protocol base.
 */
#include "norvanta/hebase/InitProtocol.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/impl/AbstractInitProtocol.h"
#include "norvanta/hebase/impl/MultiPartyUtils.h"

namespace norvanta {

InitProtocol::InitProtocol(HeContext& he)
    : Protocol(he.getMultiPartyUtils()->createAbstractInitProtocol())
{
}

InitProtocol::~InitProtocol() = default;

} // namespace norvanta
