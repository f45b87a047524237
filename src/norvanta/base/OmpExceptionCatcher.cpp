#include "norvanta/base/OmpExceptionCatcher.h"
#include "norvanta/base/MemoryBudget.h"

#include <omp.h>

namespace norvanta {

thread_local const OmpExceptionCatcher* OmpExceptionCatcher::running = nullptr;

namespace {

// Where a catcher left fewer threads in place than were asked for before it (as its
// threads fit under an address-space limit): the count asked for and the count left;
// 0 left: none.
thread_local int askedBeforeFitting = 0;
thread_local int leftByFitting = 0;

} // namespace

OmpExceptionCatcher::OmpExceptionCatcher() noexcept
    : caller(callerOfThisThread()), enclosing(running), fittedOn(std::this_thread::get_id()),
      threadsBefore(fitThreads(threadsFitted))
{
}

OmpExceptionCatcher::~OmpExceptionCatcher()
{
  // Only on the thread whose count it changed, and while nothing else changed it.
  if (threadsBefore <= 0 || std::this_thread::get_id() != fittedOn ||
      omp_get_max_threads() != threadsFitted)
    return;
  // libgomp lets the idle threads beyond a smaller team go, and a later region of the
  // count asked for before (the backends' own regions ask for omp_get_max_threads())
  // starts them again: beyond the limit it ends the process ("Thread creation failed").
  // So the count comes back only as far as its threads fit now, and the next catcher
  // on this thread fits the count asked for again.
  int left = threadsFitted;
  omp_set_num_threads(threadsBefore);
  try {
    left = MemoryBudget::openMpThreadsThatFit();
  } catch (...) {
  }
  if (left < threadsBefore) {
    omp_set_num_threads(left);
    askedBeforeFitting = threadsBefore;
    leftByFitting = left;
  } else {
    leftByFitting = 0;
  }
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
    // The count that an earlier catcher left in place stands for the one asked for
    // before it, unless the caller has set another since.
    const int now = omp_get_max_threads();
    const int before = leftByFitting > 0 && now == leftByFitting ? askedBeforeFitting : now;
    leftByFitting = 0;
    if (before != now)
      omp_set_num_threads(before);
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
