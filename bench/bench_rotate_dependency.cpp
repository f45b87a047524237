// Cost of building the rotation map and of decomposing rotations, beside the limit:
// one plain pass over every (offset, step) pair, which any search over the offsets
// must make, and a plain walk of the same number of table entries.
#include "norvanta/hebase/HeUtils.h"
#include "norvanta/hebase/RotateDependencyMapper.h"

#include "BenchUtils.h"

#include <chrono>
#include <iostream>
#include <vector>

using namespace norvanta;
using bench::seconds;

int main()
{
  const int slots = 1 << 16;
  const int reps = 5;
  const std::vector<int> steps = HeUtils::getPowerOf2Rotations(slots);

  RotateDependencyMapper m;
  const double tInit = seconds([&] { m.init(slots, steps); }, reps);

  volatile int64_t sink = 0;
  std::vector<int> table(slots);
  const double tPass = seconds(
      [&] {
        for (int n = 0; n < slots; ++n)
          for (int s : steps)
            table[(n + s) & (slots - 1)] = s;
        sink = sink + table[1];
      },
      reps);

  std::vector<int> out;
  out.reserve(64);
  int64_t appended = 0;
  const double tCompose = seconds(
      [&] {
        for (int r = 0; r < slots; ++r) {
          out.clear();
          m.composeRotate(r, out);
          appended += static_cast<int64_t>(out.size());
        }
      },
      1);
  const double tWalk = seconds(
      [&] {
        int64_t acc = 0;
        for (int64_t i = 0; i < appended; ++i)
          acc += table[i & (slots - 1)];
        sink = sink + acc;
      },
      1);

  std::cout << "rotation map of " << slots << " slots and " << steps.size() << " steps\n";
  std::cout << "  init:                                  " << tInit * 1e3 << " ms\n";
  std::cout << "  reference, one pass over offset x step: " << tPass * 1e3 << " ms (ratio "
            << tInit / tPass << ")\n";
  std::cout << "  composeRotate of every offset:         " << tCompose * 1e3 << " ms for "
            << appended << " steps\n";
  std::cout << "  reference, walking as many entries:    " << tWalk * 1e3 << " ms (ratio "
            << tCompose / tWalk << ")\n";
  return 0;
}
