// Concurrent bootstrapping under the lattigo backend ("N15QP880H16384H32"):
// the wall time of two bootstraps on two threads against one bootstrap alone,
// measured in the same run (target: ratio at most 1.2 on an idle machine).
// Needs several GB: run it alone, e.g. under flock /tmp/heavy.lock.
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

int main()
{
  // Keys and two bootstraps in flight peak near 13 GB.
  double gb = norvanta::bench::availableGb();
  if (gb < 12) {
    std::printf("skipped: needs 12 GB of available memory, %.1f GB available\n", gb);
    return 0;
  }
  HeConfigRequirement req(16384, 10, 31, 20);
  req.bootstrappable = true;
  LattigoContext he;
  he.init(req);
  Encoder enc(he);
  std::vector<double> v(16384, 0.25);
  CTile x(he);
  enc.encodeEncrypt(x, v, 1);

  double one = bench::secondsAfterWarmUp([&] {
    CTile t(x);
    t.bootstrap();
  }, 3);
  double two = bench::seconds([&] {
    CTile a(x), b(x);
    std::thread t1([&] { a.bootstrap(); });
    std::thread t2([&] { b.bootstrap(); });
    t1.join();
    t2.join();
  }, 3);
  std::printf("one bootstrap: %.3f s\n", one);
  std::printf("two bootstraps on two threads: %.3f s\n", two);
  std::printf("ratio: %.2f (target at most 1.2)\n", two / one);
  return 0;
}
