/*
 * Forwards the steps of a decryption protocol to the backend implementation that the context's
 * multi-party utilities create.
 */
#include "norvanta/hebase/DecryptProtocol.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/impl/AbstractDecryptProtocol.h"
#include "norvanta/hebase/impl/MultiPartyUtils.h"

namespace norvanta {

DecryptProtocol::DecryptProtocol(const HeContext& he)
    : Protocol(he.getMultiPartyUtils()->createAbstractDecryptProtocol())
{
}

DecryptProtocol::~DecryptProtocol() = default;

void DecryptProtocol::resetProtocol() { impl->resetProtocol(); }

AbstractDecryptProtocol& DecryptProtocol::getImpl() const
{
  // The base class holds the implementation under a more general type, so the decryption-specific
  // calls cast it back; the reference form throws std::bad_cast on a mismatch instead of yielding
  // null.
  return dynamic_cast<AbstractDecryptProtocol&>(*impl);
}

void DecryptProtocol::setPlaintextAggregatorId(int id) { getImpl().setPlaintextAggregatorId(id); }

int DecryptProtocol::getPlaintextAggregatorId() const
{
  return getImpl().getPlaintextAggregatorId();
}

void DecryptProtocol::setInput(const CTile& input) { getImpl().setInput(input); }

std::vector<double> DecryptProtocol::getOutputVectorDouble() const
{
  return getImpl().getOutputVectorDouble();
}

} // namespace norvanta
