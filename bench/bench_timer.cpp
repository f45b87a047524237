// Cost of recording one timing section, beside the limit: the two wall-clock and
// two process-CPU clock reads that every recorded run needs.
#include "norvanta/base/NorvantaTimer.h"

#include <chrono>
#include <iostream>

using namespace norvanta;

namespace {

// Returns the mean over all repetitions, loop included and with no warm-up run. The clock is read
// only before and after the whole loop, so its own cost is spread over reps calls.
template <typename F>
double nanosPerCall(F f, int reps)
{
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < reps; ++i)
    f();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
             .count() /
         reps;
}

} // namespace

int main()
{
  const int reps = 1000000;
  // The object dies at the end of the lambda, so each call times both its construction and its
  // destruction.
  const double tScoped = nanosPerCall([] { NorvantaTimer t("bench::scoped"); }, reps);
  const double tPushPop = nanosPerCall(
      [] {
        // Each push is popped within the same call, so the nesting does not grow over the million
        // repetitions.
        NorvantaTimer::push("bench::stack");
        NorvantaTimer::pop();
      },
      reps);
  volatile int64_t sink = 0;
  const double tClocks = nanosPerCall(
      [&] {
        // The sum has no meaning as a time; storing it in the volatile sink keeps the reads'
        // results in use.
        sink = sink + std::chrono::system_clock::now().time_since_epoch().count() +
               NorvantaTimer::getProcessCPUTime() +
               std::chrono::system_clock::now().time_since_epoch().count() +
               NorvantaTimer::getProcessCPUTime();
      },
      reps);
  std::cout << "one recorded timing section, " << reps << " runs\n";
  std::cout << "  NorvantaTimer object:        " << tScoped << " ns\n";
  std::cout << "  push and pop:                " << tPushPop << " ns\n";
  std::cout << "  reference, the clock reads:  " << tClocks << " ns\n";
  std::cout << "  ratio object / clock reads:  " << tScoped / tClocks << "\n";
  return 0;
}
