// The C++ side of bench_tile_tensor_python.py: the same tile-tensor calls on the
// clear-value simulator, timed in C++, so that the Python script can print the cost
// of its own calls beside them. Prints one line per call: name and median seconds.
// Usage: bench_tile_tensor_calls ADD_REPS BIG_REPS
#include "BenchUtils.h"

#include "norvanta/hebase/HeConfigRequirement.h"
#include "norvanta/hebase/mockup/MockupContext.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

#include <omp.h>

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

using namespace norvanta;

int main(int argc, char** argv)
{
  const int addReps = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int bigReps = argc > 2 ? std::atoi(argv[2]) : 5;
  omp_set_num_threads(1);
  {
    MockupContext he;
    he.init(HeConfigRequirement::insecure(32, 3, 30, 10));
    TTEncoder enc(he);
    DoubleTensor v({4, 8});
    v.setVal(0.5);
    CTileTensor a(he), b(he);
    enc.encodeEncrypt(a, TTShape({4, 8}), v);
    enc.encodeEncrypt(b, TTShape({4, 8}), v);
    // Per-call time of a batch of 100 calls, as the Python side measures it.
    double t = bench::medianSeconds([&] { for (int i = 0; i < 100; ++i) a.add(b); }, addReps / 100) / 100;
    std::printf("add %.9g\n", t);
  }
  {
    MockupContext he;
    he.init(HeConfigRequirement::insecure(1024, 3, 30, 10));
    TTEncoder enc(he);
    DoubleTensor v({1000, 1000});
    for (int i = 0; i < v.size(); ++i)
      v.at(i) = (i % 1000) / 1000.0;
    CTileTensor c(he);
    std::printf("encode_encrypt %.9g\n",
                bench::medianSeconds(
                    [&] {
                      // A new tensor each time that replaces the previous one, as the
                      // Python call returns a new object.
                      CTileTensor fresh(he);
                      enc.encodeEncrypt(fresh, TTShape({32, 32}), v);
                      c = std::move(fresh);
                    },
                    bigReps));
    std::printf("decrypt_decode_double %.9g\n",
                bench::medianSeconds([&] { DoubleTensor r = enc.decryptDecodeDouble(c); }, bigReps));
  }
  return 0;
}
