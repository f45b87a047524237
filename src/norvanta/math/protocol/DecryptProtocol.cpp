/*
 * Gives applications a decryption protocol by forwarding calls to one AbstractDecryptProtocol,
 * created in the constructor and held by the base class. Round execution is inherited from
 * Protocol: the inputs and the aggregator id set here are what those rounds work on, and the
 * output getters read what they leave behind.
 */
#include "norvanta/math/protocol/DecryptProtocol.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/protocol/impl/AbstractDecryptProtocol.h"
#include "norvanta/math/DoubleTensor.h"

namespace norvanta {

DecryptProtocol::DecryptProtocol(const HeContext& he)
    : Protocol(std::make_shared<AbstractDecryptProtocol>(he))
{
}

DecryptProtocol::~DecryptProtocol() = default;

void DecryptProtocol::resetProtocol() { impl->resetProtocol(); }

AbstractDecryptProtocol& DecryptProtocol::getImpl() const
{
  // The base stores a pointer to AbstractProtocol; the cast holds because the constructor put an
  // AbstractDecryptProtocol there.
  return dynamic_cast<AbstractDecryptProtocol&>(*impl);
}

void DecryptProtocol::setPlaintextAggregatorId(int id) { getImpl().setPlaintextAggregatorId(id); }

int DecryptProtocol::getPlaintextAggregatorId() const
{
  return getImpl().getPlaintextAggregatorId();
}

void DecryptProtocol::setInput(const CTile& input) { getImpl().setInput(input); }
void DecryptProtocol::setInput(const CTileTensor& input) { getImpl().setInput(input); }
void DecryptProtocol::setInput(const EncryptedData& input) { getImpl().setInput(input); }

DoubleTensor DecryptProtocol::getOutputDoubleTensor() const
{
  return getImpl().getOutputDoubleTensor();
}

std::vector<std::shared_ptr<const DoubleTensor>>
DecryptProtocol::getOutputVectorDoubleTensorCPtr() const
{
  return getImpl().getOutputVectorDoubleTensorCPtr();
}

std::vector<double> DecryptProtocol::getOutputVectorDouble() const
{
  return getImpl().getOutputVectorDouble();
}

} // namespace norvanta
