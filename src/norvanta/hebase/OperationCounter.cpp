#include "norvanta/hebase/OperationCounter.h"
#include "norvanta/hebase/HeContext.h"

#include <typeinfo>

namespace norvanta {

const OperationCounter& OperationCounter::of(const HeContext& he)
{
  const OperationCounter* counter = he.getOperationCounter();
  if (counter == nullptr)
    throw std::bad_cast();
  return *counter;
}

const OperationCounter& OperationCounter::sizingOf(const HeContext& he)
{
  const OperationCounter& counter = of(he);
  if (!counter.estimatesObjectSizes())
    throw std::bad_cast();
  return counter;
}

} // namespace norvanta
