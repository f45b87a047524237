/*
 * Binds the shared round-running interface to a key-generation implementation built over the
 * caller's context, which is taken by non-const reference.
 */
#include "norvanta/math/protocol/InitProtocol.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/protocol/impl/AbstractInitProtocol.h"

namespace norvanta {

InitProtocol::InitProtocol(HeContext& he)
    : Protocol(std::make_shared<AbstractInitProtocol>(he))
{
}

InitProtocol::~InitProtocol() = default;

} // namespace norvanta
