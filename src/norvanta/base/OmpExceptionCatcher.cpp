#include "norvanta/base/OmpExceptionCatcher.h"
#include "norvanta/base/MemoryBudget.h"

#include <omp.h>

namespace norvanta {

thread_local const OmpExceptionCatcher* OmpExceptionCatcher::running = nullptr;

OmpExceptionCatcher::OmpExceptionCatcher() noexcept
    : caller(callerOfThisThread()), enclosing(running), fittedOn(std::this_thread::get_id()),
      threadsBefore(fitThreads(threadsFitted))
{
}

OmpExceptionCatcher::~OmpExceptionCatcher()
{
  // Only on the thread whose count it changed, and while nothing else changed it.
  if (threadsBefore > 0 && std::this_thread::get_id() == fittedOn &&
      omp_get_max_threads() == threadsFitted)
    omp_set_num_threads(threadsBefore);
}

std::thread::id OmpExceptionCatcher::callerOfThisThread() noexcept
{
  return running != nullptr ? running->caller : std::this_thread::get_id();
}

int OmpExceptionCatcher::fitThreads(int& fitted) noexcept
{
  if (omp_in_parallel())
    return 0;
  try {
    const int before = omp_get_max_threads();
    const int fit = MemoryBudget::openMpThreadsThatFit();
    if (fit >= before)
      return 0;
    omp_set_num_threads(fit);
    fitted = fit;
    return before;
  } catch (...) {
    return 0;
  }
}

} // namespace norvanta
