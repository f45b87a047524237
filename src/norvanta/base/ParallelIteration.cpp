/*
 * Reports the start and end of loop iterations to an observer kept per thread; each marker copies
 * the pointer when built, so both reports reach the same observer even if observe() runs in
 * between.
 */
#include "norvanta/base/ParallelIteration.h"

namespace norvanta {

namespace {

thread_local ParallelIteration::Observer* threadObserver = nullptr;

} // namespace

ParallelIteration::Observer::~Observer() = default;

ParallelIteration::ParallelIteration(int loopSize) : observer(threadObserver)
{
  if (observer != nullptr)
    observer->iterationBegins(loopSize);
}

ParallelIteration::~ParallelIteration()
{
  if (observer != nullptr)
    observer->iterationEnds();
}

ParallelIteration::Observer* ParallelIteration::observe(Observer* observer)
{
  Observer* previous = threadObserver;
  threadObserver = observer;
  return previous;
}

} // namespace norvanta
