/*
 * Turns a context's optional counter into a reference or a MissingCapability exception, so that
 * callers need no null check of their own.
 */
#include "norvanta/hebase/OperationCounter.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/MissingCapability.h"

namespace norvanta {

const OperationCounter& OperationCounter::of(const HeContext& he)
{
  const OperationCounter* counter = he.getOperationCounter();
  if (counter == nullptr)
    throw MissingCapability("Counting operations was asked of a context (" + he.getLibraryName() +
                            ") that counts none; only the simulation contexts count operations");
  return *counter;
}

const OperationCounter& OperationCounter::sizingOf(const HeContext& he)
{
  // A context without a counter already fails here with the counting message; the sizing message
  // below therefore means that a counter exists but sizes nothing.
  const OperationCounter& counter = of(he);
  if (!counter.estimatesObjectSizes())
    throw MissingCapability("Sizing objects was asked of a context (" + he.getLibraryName() +
                            ") that sizes none; only the dry-run context sizes objects");
  return counter;
}

} // namespace norvanta
