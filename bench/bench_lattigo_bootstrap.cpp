// Concurrent bootstrapping under the lattigo backend ("N15QP880H16384H32"):
// the wall time of two bootstraps on two threads against one bootstrap alone,
// measured in the same run (target: ratio at most 1.2 on an idle machine), with the
// time of the keys and the peak memory. Needs several GB: run it alone, e.g. under
// flock ~/.norvanta-heavy.lock. With --short, on the insecure set for tests of the same
// chain on the ring 2^12 (N12QP880H2048H32), one sample each.
//   usage: bench_lattigo_bootstrap [--short]
#include "BenchUtils.h"

#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/lattigo/LattigoContext.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace norvanta;

int main(int argc, char** argv)
{
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const bool quick = bench::shortMode(argc, argv);
  const int slots = quick ? 2048 : 16384;
  // Keys and two bootstraps in flight peak near 13 GB.
  const double need = quick ? 1 : 12;
  double gb = norvanta::bench::availableGb();
  if (gb < need) {
    std::printf("skipped: needs %.0f GB of available memory, %.1f GB available\n", need, gb);
    return 0;
  }
  HeConfigRequirement req =
      quick ? HeConfigRequirement::insecure(slots, 10, 31, 20) : HeConfigRequirement(slots, 10, 31, 20);
  req.bootstrappable = true;
  LattigoContext he;
  const double keys = bench::seconds([&] { he.init(req); }, 1);
  Encoder enc(he);
  std::vector<double> v(slots, 0.25);
  CTile x(he);
  enc.encodeEncrypt(x, v, 1);

  const int reps = quick ? 1 : 3;
  double one = bench::secondsAfterWarmUp([&] {
    CTile t(x);
    t.bootstrap();
  }, reps);
  double two = bench::seconds([&] {
    CTile a(x), b(x);
    std::thread t1([&] { a.bootstrap(); });
    std::thread t2([&] { b.bootstrap(); });
    t1.join();
    t2.join();
  }, reps);
  std::printf("%s, %d slots: keys %.1f s\n", he.getHeConfigRequirement().securityLevel ? "secure" : "insecure",
              slots, keys);
  std::printf("one bootstrap: %.3f s\n", one);
  std::printf("two bootstraps on two threads: %.3f s\n", two);
  std::printf("ratio: %.2f (target at most 1.2)\n", two / one);
  std::printf("peak memory: %.1f GB\n", bench::peakMemoryGb());
  return 0;
}
