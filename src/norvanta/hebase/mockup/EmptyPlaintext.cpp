/*
 * Stands for a plaintext without holding values: it follows the chain index and passes each one
 * set here to the context's abortTest, after storing it.
 */
#include "norvanta/hebase/mockup/EmptyPlaintext.h"
#include "norvanta/hebase/mockup/EmptyContext.h"

namespace norvanta {

EmptyPlaintext::EmptyPlaintext(const EmptyContext& he) : TrackingPlaintext(he), emptyContext(he) {}

EmptyPlaintext::~EmptyPlaintext() = default;

std::shared_ptr<AbstractPlaintext> EmptyPlaintext::doClone() const
{
  return std::make_shared<EmptyPlaintext>(*this);
}

void EmptyPlaintext::setChainIndex(int c)
{
  TrackingPlaintext::setChainIndex(c);
  emptyContext.abortTest(c);
}

} // namespace norvanta
