/*
 * Dry-run plaintext that submits each chain index it is set to to the context's abort test and
 * takes its size from the measures.
 */
#include "norvanta/hebase/counting/EmptyPlaintext.h"
#include "norvanta/hebase/counting/EmptyContext.h"
#include "norvanta/base/MemoryBudget.h"

#include <stdexcept>

namespace norvanta {

EmptyPlaintext::EmptyPlaintext(const EmptyContext& he) : TrackingPlaintext(he), emptyContext(he) {}

EmptyPlaintext::~EmptyPlaintext() = default;

std::shared_ptr<AbstractPlaintext> EmptyPlaintext::doClone() const
{
  return std::make_shared<EmptyPlaintext>(*this);
}

void EmptyPlaintext::setChainIndex(int c)
{
  // Validation comes first, so an index the base refuses throws before it can raise the abort
  // flag.
  TrackingPlaintext::setChainIndex(c);
  emptyContext.abortTest(c);
}

int64_t EmptyPlaintext::getEstimatedMemoryUsageBytes() const
{
  if (chainIndex < 0)
    return 0;
  try {
    return emptyContext.getEstimatedObjectSize(OperationCounter::OBJ_PTILE, chainIndex);
  } catch (const std::out_of_range&) {
    return static_cast<int64_t>(emptyContext.getCiphertextFloorBytes() / 2);
  }
}

} // namespace norvanta
